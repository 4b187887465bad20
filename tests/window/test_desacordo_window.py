"""The taker's disagreement with a CT-e from the row menu of a real window: the entries follow
the row, the justification's box asks its own question, the confirmation names the carrier and
the value, the answer shows its protocol, and the withdrawal is offered while it stands."""

import datetime
import os

import pytest
from ctedocs import CARRIER_NAME, cte_record, proc_cte
from window_helpers import select_number

XOBS = "Carga entregue com avarias e fora do prazo combinado"


@pytest.fixture
def cte_window(monitor, pki, sefaz, sim_clock, clock, main):
    from sefaz_sim import cte_evento

    clock.current = datetime.datetime.fromtimestamp(sim_clock())
    key, xml = proc_cte(pki.cnpj)
    path = os.path.join(main.DATA_DIR, "xml", "%s_procCTe_v4.00.xsd.xml" % key)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as handle:
        handle.write(xml)
    cte_evento.know_document(sefaz, xml)
    monitor.write("historico_notas.json", {key: cte_record(key, path, autorizacao="2026-07-10T08:05:00-03:00")})
    monitor.write("config.json", {"cnpj": pki.cnpj, "cert": pki.company_pfx, "ult_nsu": "0", "uf": "SP"})
    monitor.start()
    monitor.app.password.set(pki.password)
    return monitor


def states(menu, *labels):
    return [str(menu.entrycget(menu.index(label), "state")) for label in labels]


def test_disagreement_from_the_row_menu(cte_window, boxes, main, monkeypatch):
    monitor = cte_window
    app = monitor.app
    asked = []

    def typed(dialog, parent):
        labels = [w.cget("text") for w in dialog.dialog.winfo_children()[0].winfo_children()
                  if isinstance(w, main.ttk.Label)]
        asked.append((str(dialog.dialog.title()), labels[0]))
        dialog.text.insert("1.0", XOBS)
        dialog.dialog.update()
        dialog.accept()
        return dialog.result

    monkeypatch.setattr(main.JustificationDialog, "run", typed)
    select_number(monitor, "7")
    app.table.follow_menu()
    menu = app.table.menu
    assert states(menu, "Serviço em desacordo", "Cancelar desacordo", "Confirmar operação") == [
        "normal", "disabled", "disabled"]

    menu.invoke(menu.index("Serviço em desacordo"))
    monitor.pump(lambda: not app.company.desacordos.running and boxes and boxes[-1][0] == "showinfo")
    assert asked == [("Serviço em desacordo",
                      "Por que o serviço do CT-e 7 de %s não foi prestado como consta no documento?" % CARRIER_NAME)]
    question = next(text for kind, _title, text in boxes if kind == "askyesno")
    assert "Transportador: %s" % CARRIER_NAME in question and "Valor do serviço: R$ 1.234,56" in question
    protocolo = monitor.read("historico_notas.json")[app.table.selected_key()]["manifestacao_protocolo"]
    assert boxes[-1][:2] == ("showinfo", "Serviço em desacordo") and "Protocolo %s" % protocolo in boxes[-1][2]
    assert app.status.get() == "Desacordo registrado (protocolo %s)" % protocolo
    assert app.table.cells(app.table.selected_item()).manifestacao == "Em desacordo"

    app.table.follow_menu()
    assert states(menu, "Serviço em desacordo", "Cancelar desacordo") == ["disabled", "normal"]
    menu.invoke(menu.index("Cancelar desacordo"))
    monitor.pump(lambda: not app.company.desacordos.running and boxes[-1][0] == "showinfo"
                 and "cancelamento" in boxes[-1][2])
    assert "protocolo %s" % protocolo in boxes[-2][2]
    assert app.table.cells(app.table.selected_item()).manifestacao == "Sem desacordo"
    app.table.follow_menu()
    assert states(menu, "Serviço em desacordo", "Cancelar desacordo") == ["normal", "disabled"]
