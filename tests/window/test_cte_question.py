"""The one question a company set up before the CT-e came gets when the window opens."""

import json
import os

from datafiles import write_json
from offices import BRANCH, HEAD_OFFICE


def _company(main, cnpj, sidecar, first=False):
    folder = main.DATA_DIR if first else os.path.join(main.DATA_DIR, "empresas", cnpj)
    os.makedirs(folder, exist_ok=True)
    write_json(os.path.join(folder, "config.json"),
               {"cnpj": cnpj, "cert": "/certificados/a1.pfx", "ult_nsu": "000000000000120", "uf": "SP",
                "autostart": True})
    write_json(os.path.join(folder, "empresa.json"), sidecar)
    return folder


def test_each_company_from_before_is_asked_once_and_the_answer_kept(monitor, boxes, main):
    first = _company(main, HEAD_OFFICE, {"nome": "Matriz"}, first=True)
    branch = _company(main, BRANCH, {"nome": "Filial", "cte": {"monitorar": True}})
    boxes.cte_answer = True
    app = monitor.start()
    monitor.pump(lambda: boxes.cte_questions)
    assert len(boxes.cte_questions) == 1 and "Matriz" in boxes.cte_questions[0]
    assert "outro programa" in boxes.cte_questions[0] and boxes == []
    with open(os.path.join(first, "empresa.json"), encoding="utf-8") as handle:
        assert json.load(handle) == {"nome": "Matriz", "cte": {"monitorar": True}}
    with open(os.path.join(branch, "empresa.json"), encoding="utf-8") as handle:
        assert json.load(handle)["cte"] == {"monitorar": True}
    assert all(company.cte.enabled for company in app.companies.listed_monitors())

    # Opened again: nobody is asked.
    monitor.close()
    monitor.start()
    monitor.root.update()
    assert len(boxes.cte_questions) == 1
