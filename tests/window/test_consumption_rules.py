"""The window under the distribution service's consumption rules, against the
simulator: answers refused before anything is stored, waits and the key budget
across a restart, the out-of-sequence recovery, the NSU recovered at start.

The window's clock (`clock`) and the simulator's (`sim_clock`) are moved
together where the service's hour must pass on both sides.
"""

import datetime
import os

import pytest
from lxml import etree

from sefaz_sim import HttpReply, distribution

CNPJ = "11222333000181"
HOUR = 61 * 60


@pytest.fixture
def company_window(monitor, pki, sefaz):
    monitor.write("config.json", {"cnpj": CNPJ, "cert": str(pki.company_pfx), "ult_nsu": "000000000000005",
                                  "uf": "SP", "autostart": True})
    app = monitor.start()
    app.password.set(pki.password)
    return monitor


def wait_for_query(monitor):
    monitor.pump(lambda: not monitor.app.query_running)


def restart(monitor, pki):
    monitor.close()
    app = monitor.start()
    app.password.set(pki.password)
    return app


def asked_nsus(sefaz):
    return [int(etree.fromstring(r.body).findtext(".//{*}ultNSU")) for r in sefaz.received
            if b"distNSU" in r.body]


def _with(element_text):
    def change(sefaz, stored):
        ret = distribution.answer(sefaz, "138", 7, 7, stored)
        for name, value in element_text.items():
            ret.find("{%s}%s" % (distribution.NFE_NAMESPACE, name)).text = value
        return ret
    return change


def _doctype_body(sefaz, stored):
    body = sefaz.wrap_result(sefaz.services[distribution.DIST_PATH], _with({})(sefaz, stored))
    return b'<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "b">]>' + body.split(b"?>", 1)[1]


MALFORMED = [
    ("ultNSU below the NSU asked", _with({"ultNSU": "000000000000004"}), "abaixo do NSU pedido"),
    ("ultNSU above maxNSU", _with({"ultNSU": "000000000000009"}), "acima do maxNSU"),
    ("ultNSU not a number", _with({"ultNSU": "00000000000000x"}), "ultNSU que não é um número"),
    ("maxNSU not a number", _with({"maxNSU": "sete"}), "maxNSU que não é um número"),
    ("a 138 page that does not advance", _with({"ultNSU": "000000000000005", "maxNSU": "000000000000009"}),
     "não avança o NSU"),
    ("a DOCTYPE", lambda sefaz, stored: HttpReply(200, _doctype_body(sefaz, stored)),
     "DOCTYPE"),
]


@pytest.mark.parametrize("case, reply, words", MALFORMED, ids=[case for case, _, _ in MALFORMED])
def test_a_malformed_answer_leaves_the_nsu_and_the_stores_untouched(company_window, company, docs, sefaz, boxes,
                                                                     case, reply, words):
    monitor = company_window
    app = monitor.app
    stored = company.add_many([docs.res_nfe(numero=6), docs.res_nfe(numero=7)])
    sefaz.interpose(lambda request: reply(sefaz, stored))
    config_before = monitor.read("config.json")
    app.start_query(manual=True)
    wait_for_query(monitor)

    assert [(kind, title) for kind, title, _ in boxes] == [("showerror", "Erro")]
    assert words in boxes[0][2]
    assert app.ult_nsu.get() == "000000000000005" and monitor.read("config.json") == config_before
    assert not os.path.exists(monitor.main.CompanyFolder(monitor.main.DATA_DIR).historico_file)
    assert os.listdir(monitor.main.CompanyFolder(monitor.main.DATA_DIR).xml_dir) == []
    assert app.tree.get_children("") == ()


def test_the_wait_and_the_key_budget_survive_a_restart(company_window, company, docs, pki, clock, sim_clock,
                                                       sefaz, boxes):
    monitor = company_window
    app = monitor.app
    company.add_many([docs.res_nfe(numero=n) for n in range(1, 9)])
    app.toggle_monitoring()
    wait_for_query(monitor)
    for _ in range(20):
        app.pacing.take_key_query(CNPJ)  # another note's DANFE used the hour's budget
    sent = len(sefaz.received)

    clock.advance(30 * 60)
    app = restart(monitor, pki)
    assert not app.monitoring
    app.auto_begin()  # as an automatic start does
    assert app.monitoring and not app.query_running and len(sefaz.received) == sent
    app.update_countdown()
    assert app.auto_status.get() == ("Monitoramento automático: próxima verificação em 31:00 "
                                     "(intervalo exigido pela SEFAZ)")
    app.start_query(manual=True)
    free_at = (datetime.datetime(2026, 8, 3, 9, 0) + datetime.timedelta(minutes=61)).strftime("%H:%M")
    assert boxes == [("showinfo", "Aguarde", "A SEFAZ só permite nova consulta a partir das %s. Consultar antes "
                      "disso bloqueia a empresa por uma hora." % free_at)]

    iid = next(iid for iid in app.tree.get_children("") if app._row_values[iid][4] == "8")
    app.tree.selection_set(iid)
    app.view_selected_danfe()
    monitor.pump(lambda: not app.danfe_running)
    assert boxes[1] == ("showinfo", "Aguarde", "Limite de 20 consultas por chave em uma hora atingido. "
                        "Nova consulta possível a partir das %s." % free_at)
    assert len(sefaz.received) == sent

    clock.advance(31 * 60)
    sim_clock.advance(HOUR)
    app.update_countdown()
    wait_for_query(monitor)
    assert app.status.get().startswith("Concluído: 0 NF-e")
    assert len(sefaz.received) == sent + 1
    assert len(boxes) == 2


def test_an_out_of_sequence_block_resumes_from_the_services_nsu(company_window, company, docs, pki, clock,
                                                                sim_clock, sefaz, boxes):
    monitor = company_window
    app = monitor.app
    company.add_many([docs.res_nfe(numero=n) for n in range(1, 11)])
    # Another program used the certificate: the service's sequence stands at 8.
    distribution.consumption(company).last_ult_nsu = 8
    app.toggle_monitoring()
    wait_for_query(monitor)
    expected = ("A SEFAZ bloqueou a consulta por uma hora: o NSU pedido está fora de sequência (outro programa "
                "usou o certificado desta empresa, ou o CNPJ mudou). A consulta continuará do NSU 000000000000008 "
                "a partir das 10:01.")
    assert app.status.get() == expected
    assert app.auto_status.get() == "Falha: nova tentativa automática em 1 hora"
    # The first query after INICIAR shows its failure in a box as well.
    assert app.ult_nsu.get() == "000000000000005" and boxes == [("showerror", "Erro", expected)]

    clock.advance(30 * 60)
    sim_clock.advance(30 * 60)
    app = restart(monitor, pki)
    app.toggle_monitoring()
    assert not app.query_running
    clock.advance(31 * 60)
    sim_clock.advance(31 * 60)
    app.update_countdown()
    wait_for_query(monitor)
    assert asked_nsus(sefaz) == [5, 8]
    assert app.ult_nsu.get() == "000000000000010"
    assert sorted(app._row_values[iid][4] for iid in app.tree.get_children("")) == ["10", "9"]
    assert monitor.main.CompanyFolder(monitor.main.DATA_DIR).load_section("consultas")[CNPJ].get("retomar_nsu") is None


def test_a_last_nsu_that_is_not_a_number_is_recovered(monitor, main, note):
    os.makedirs(main.CompanyFolder(main.DATA_DIR).xml_dir, exist_ok=True)
    open(os.path.join(main.CompanyFolder(main.DATA_DIR).xml_dir, "000000000000031_resNFe_v1.01.xsd.xml"), "wb").close()
    monitor.write("historico_notas.json", {"k": note(27, 1)})
    monitor.write("config.json", {"cnpj": CNPJ, "cert": "", "ult_nsu": "3l", "uf": "SP", "autostart": True})
    app = monitor.start()
    assert app.ult_nsu.get() == "000000000000031"
    assert app.status.get().startswith('O último NSU salvo ("3l") não é um número; a consulta continuará do NSU '
                                       "000000000000031")


def test_reset_nsu_is_confirmed_and_forgets_a_resume_point(company_window, boxes):
    monitor = company_window
    app = monitor.app
    app.pacing.record_block(CNPJ, "000000000000008")
    boxes.answer = False
    app.reset_nsu()
    assert app.pacing.start_nsu(CNPJ, "0") == "000000000000008"
    boxes.answer = True
    app.reset_nsu()
    text = boxes[-1][2]
    assert "uma hora" in text and "90 dias" in text and "fora de sequência" in text
    assert app.ult_nsu.get() == "0" and app.pacing.start_nsu(CNPJ, "0") == "0"


def test_documents_and_history_reach_the_disk_before_the_new_nsu(company_window, company, docs, monkeypatch):
    monitor = company_window
    main = monitor.main
    company.add_many([docs.res_nfe(numero=n) for n in range(1, 9)])
    flushed = []
    real_fsync = os.fsync

    def fsync(descriptor):
        flushed.append(os.path.basename(os.readlink("/proc/self/fd/%d" % descriptor)))
        real_fsync(descriptor)

    monkeypatch.setattr(main.os, "fsync", fsync)
    monitor.app.start_query(manual=True)
    wait_for_query(monitor)
    assert monitor.read("config.json")["ult_nsu"] == "000000000000008"
    config_at = flushed.index("config.tmp")
    assert {"000000000000006_resNFe_v1.01.xsd.xml", "000000000000008_resNFe_v1.01.xsd.xml",
            "historico_notas.tmp"} <= set(flushed[:config_at])
