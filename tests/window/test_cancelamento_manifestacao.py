"""Cancelled notes, the recipient's manifestation and its deadlines, on a real window
against the national-service simulator."""

import datetime
import os

import pytest
from sefaz_sim import evento as sim_evento

BRASILIA = datetime.timezone(datetime.timedelta(hours=-3))


@pytest.fixture
def company_window(monitor, pki, sefaz):
    monitor.write("config.json", {"cnpj": pki.cnpj, "cert": pki.company_pfx, "ult_nsu": "0", "uf": "SP"})
    app = monitor.start()
    app.password.set(pki.password)
    return monitor


def query(monitor, sim_clock):
    monitor.app.start_query(manual=False)
    monitor.pump(lambda: not monitor.app.query_running)
    monitor.root.update()
    # The service's hour after "nothing more" (and a minute's margin), on its clock and on the Monitor's.
    sim_clock.advance(3660)
    monitor.clock.advance(3660)


def row(app, numero):
    return next(iid for iid in app.tree.get_children("") if app._row_values[iid][4] == str(numero))


def cells(app, numero):
    values = app._row_values[row(app, numero)]
    return dict(zip(("status", "manifestacao", "xml"), (values[8], values[10], values[11]), strict=True))


def cards(app):
    return [v.get() for v in (app.total_text, app.pending_text, app.launched_text, app.canceled_text)]


def history(monitor):
    return monitor.read("historico_notas.json")


def test_cancellation_after_the_note(company_window, company, docs, sim_clock, boxes):
    app = company_window.app
    first, second = docs.res_nfe(numero=11), docs.res_nfe(numero=12)
    company.add_many([first, second])
    query(company_window, sim_clock)
    assert cards(app) == ["2", "2", "0", "0"]
    company.add(docs.res_evento(first.key))
    query(company_window, sim_clock)
    iid = row(app, 11)
    assert cells(app, 11)["status"] == "CANCELADA" and app.tree.item(iid, "tags") == ("cancelada",)
    assert cells(app, 12)["status"] == "PENDENTE"
    assert cards(app) == ["2", "1", "0", "1"]
    assert len(app.tree.get_children("")) == 2  # the event is no row
    record = history(company_window)[first.key]
    assert record["cancelada"] is True and record["motivo_cancelamento"] == ""
    assert boxes == []
    # A later query that brings the summary again keeps the mark.
    app.reset_nsu()
    query(company_window, sim_clock)
    assert history(company_window)[first.key]["cancelada"] is True and cells(app, 11)["status"] == "CANCELADA"


def test_cancellation_before_the_note(company_window, company, docs, sim_clock):
    app = company_window.app
    note = docs.res_nfe(numero=21)
    company.add(docs.proc_evento(note.key, justificativa="Erro na emissão da nota"))
    query(company_window, sim_clock)
    assert app.tree.get_children("") == ()
    company.add(note)
    query(company_window, sim_clock)
    assert cells(app, 21)["status"] == "CANCELADA"
    record = history(company_window)[note.key]
    assert record["cancelada"] is True and record["motivo_cancelamento"] == "Erro na emissão da nota"
    assert company_window.read("estado_monitor.json")["cancelamentos"] == {}


def test_summary_saying_cancelled_marks_the_note(company_window, company, docs, sim_clock):
    app = company_window.app
    note = docs.res_nfe(numero=31)
    company.add(note)
    query(company_window, sim_clock)
    company.add(docs.res_nfe(note.key, numero=31, c_sit="3"))
    query(company_window, sim_clock)
    assert cells(app, 31)["status"] == "CANCELADA"


def test_booked_note_then_cancelled_is_announced(company_window, company, docs, sim_clock, boxes):
    app = company_window.app
    note = docs.res_nfe(numero=41, emit_name="METALÚRGICA DELTA LTDA")
    company.add(note)
    query(company_window, sim_clock)
    app.tree.selection_set(row(app, 41))
    app.toggle_lancamento()
    notices = []
    app.notify = lambda text, title: notices.append((title, text))
    company.add(docs.res_evento(note.key))
    query(company_window, sim_clock)
    text = "A NF-e 41 de METALÚRGICA DELTA LTDA, já marcada como LANÇADA, foi cancelada pelo emitente. " \
           "Revise o lançamento."
    assert ("showwarning", "NF-e cancelada", text) in boxes
    assert ("NF-e cancelada", text) in notices
    assert cards(app) == ["1", "0", "0", "1"]


def test_cancelled_summary_only_note_is_not_fetched(company_window, company, docs, sim_clock, sefaz, boxes):
    app = company_window.app
    note = docs.res_nfe(numero=51)
    company.add_many([note, docs.res_evento(note.key)])
    query(company_window, sim_clock)
    app.tree.selection_set(row(app, 51))
    sefaz.received.clear()
    app.view_selected_danfe()
    company_window.pump(lambda: not app.danfe_running)
    assert sefaz.received == []
    assert boxes[-1][1] == "Não foi possível gerar o DANFE" and "653" in boxes[-1][2]


def test_older_history_loads_unchanged(monitor, note):
    old = {note(1, 1)["chave"]: note(1, 1), note(2, 2)["chave"]: note(2, 2, schema="procNFe_v4.00.xsd")}
    monitor.write("historico_notas.json", old)
    path = os.path.join(monitor.main.DATA_DIR, "historico_notas.json")
    before = open(path, "rb").read()
    app = monitor.start()
    assert cells(app, 1) == {"status": "PENDENTE", "manifestacao": "", "xml": "Resumo"}
    assert cells(app, 2) == {"status": "PENDENTE", "manifestacao": "", "xml": "Completo"}
    assert cards(app) == ["2", "2", "0", "0"]
    assert open(path, "rb").read() == before


@pytest.mark.parametrize("answer", [False, True])
def test_manifestation_is_confirmed_first_and_shown(company_window, company, docs, sim_clock, sefaz, boxes, answer):
    app = company_window.app
    note = docs.res_nfe(numero=61, emit_name="COMERCIAL ÉPSILON LTDA")
    company.add(note)
    query(company_window, sim_clock)
    app.tree.selection_set(row(app, 61))
    sefaz.received.clear()
    boxes.answer = answer
    app.manifest_selected("210200")
    question = boxes[0]
    assert question[0] == "askyesno" and "Confirmação da Operação da NF-e 61 de COMERCIAL ÉPSILON LTDA" in question[2]
    if not answer:
        assert sefaz.received == [] and not app.manifestacao_running
        return
    company_window.pump(lambda: not app.manifestacao_running)
    assert boxes[-1] == ("showinfo", "Manifestação do destinatário", "A SEFAZ registrou a Confirmação da Operação.")
    assert cells(app, 61)["manifestacao"] == "Confirmada"
    record = history(company_window)[note.key]
    assert record["manifestacao"] == "Confirmada" and record["manifestacao_em"]
    # A second one of the same kind goes out with nSeqEvento 2; a third is never sent.
    app.manifest_selected("210200")
    company_window.pump(lambda: not app.manifestacao_running)
    sefaz.received.clear()
    boxes.clear()
    app.manifest_selected("210200")
    assert sefaz.received == [] and boxes == [
        ("showwarning", "Manifestação do destinatário",
         "Esta NF-e já tem duas manifestações deste tipo, o máximo que a SEFAZ aceita.")]


def test_refused_event_is_explained_and_never_sent_again(company_window, company, docs, sim_clock, sefaz, boxes):
    app = company_window.app
    note = docs.res_nfe(numero=71)
    company.add(note)
    query(company_window, sim_clock)
    app.tree.selection_set(row(app, 71))
    company.add(docs.res_nfe(note.key, numero=71, c_sit="2"))  # denied since: the service refuses (650)
    app.manifest_selected("210200")
    company_window.pump(lambda: not app.manifestacao_running)
    assert boxes[-1][0] == "showerror" and "cancelada ou denegada" in boxes[-1][2] and "650" in boxes[-1][2]
    sefaz.received.clear()
    boxes.clear()
    app.manifest_selected("210200")
    assert sefaz.received == [] and "não será enviado de novo" in boxes[0][2]


def test_justification_asked_and_checked(company_window, company, docs, sim_clock, sefaz, boxes, monkeypatch):
    app = company_window.app
    note = docs.res_nfe(numero=81)
    company.add(note)
    query(company_window, sim_clock)
    app.tree.selection_set(row(app, 81))
    answers = iter(["curta", "  Mercadoria recusada na portaria  "])
    monkeypatch.setattr(company_window.main.simpledialog, "askstring", lambda *a, **k: next(answers))
    app.manifest_selected("210240")
    company_window.pump(lambda: not app.manifestacao_running)
    assert boxes[0] == ("showerror", "Justificativa inválida",
                        "A justificativa deve ter de 15 a 255 caracteres (tem 5).")
    sent = sefaz.received[-1].message
    assert sent.findtext(".//{http://www.portalfiscal.inf.br/nfe}xJust") == "Mercadoria recusada na portaria"
    assert cells(app, 81)["manifestacao"] == "Não realizada"


def test_awaiting_filter_and_deadline_notice(monitor, note, clock):
    awaiting = note(1, 1, manifestacao="Ciência", autorizacao="2026-02-19T10:00:00-03:00")
    answered = note(2, 2, manifestacao="Confirmada", autorizacao="2026-02-20T10:00:00-03:00")
    later = note(3, 3, manifestacao="Ciência", autorizacao="2026-07-01T10:00:00-03:00")
    monitor.write("historico_notas.json", {r["chave"]: r for r in (awaiting, answered, later)})
    app = monitor.start()
    app.only_awaiting.set(True)
    app.apply_filters()
    shown = {app._row_values[iid][4]: app._row_values[iid][12] for iid in app.tree.get_children("")}
    assert shown == {"1": "18/08/2026", "3": "28/12/2026"}
    assert "prazo" in app.tree.cget("displaycolumns")
    notices = []
    app.notify = lambda text, title: notices.append((title, text))
    app.announce_deadlines()  # 03/08/2026: note 1 is due in 15 days
    assert notices == [("Prazo de manifestação",
                        "A NF-e 1 de Fornecedor Exemplo Ltda aguarda manifestação conclusiva até 18/08/2026.")]
    app.announce_deadlines()
    assert len(notices) == 1  # once
    clock.advance(140 * 86400)
    app.announce_deadlines()
    assert [text.split(" de ")[0] for _title, text in notices[1:]] == ["A NF-e 3"]
    app.clear_filters()
    assert "prazo" not in app.tree.cget("displaycolumns") and len(app.tree.get_children("")) == 3


def test_danfe_asks_before_the_ciencia(company_window, company, docs, sim_clock, sefaz, boxes, monkeypatch):
    app = company_window.app
    note = docs.res_nfe(numero=91)
    company.add(note)
    query(company_window, sim_clock)
    app.danfe_sleep = lambda seconds: None
    app.tree.selection_set(row(app, 91))
    asked = []
    monkeypatch.setattr(company_window.main, "ask_yes_no_dont_ask",
                        lambda parent, title, text: asked.append(text) or (False, False))
    sefaz.received.clear()
    app.view_selected_danfe()
    company_window.pump(lambda: not app.danfe_running)
    assert asked == [app.CIENCIA_QUESTION]
    assert [r.path.startswith("/NFeRecepcaoEvento4") for r in sefaz.received] == [False]
    assert "depois da Ciência da Operação" in boxes[-1][2]
    # "Sim" with "Não perguntar novamente": the Ciência goes out, and the question is not asked again.
    monkeypatch.setattr(company_window.main, "ask_yes_no_dont_ask",
                        lambda parent, title, text: asked.append(text) or (True, True))
    company.add(docs.proc_nfe(note.key, numero=91))
    app.view_selected_danfe()
    company_window.pump(lambda: not app.danfe_running)
    assert len(asked) == 2 and cells(app, 91)["manifestacao"] == "Ciência"
    assert app.obligations.option("nao_perguntar_ciencia")
    assert company_window.read("estado_monitor.json")["opcoes"]["nao_perguntar_ciencia"] is True


def test_automatic_ciencia_brings_the_full_note_by_nsu(company_window, company, docs, sim_clock, sefaz):
    app = company_window.app
    app.auto_ciencia.set(True)
    app._toggle_auto_ciencia()
    notes = [docs.res_nfe(numero=n, dh_emi="2026-08-01T10:00:00-03:00") for n in range(100, 123)]
    company.add_many(notes)
    # The notes are recent by the window's clock (03/08/2026 09:00); the service's
    # clock reads the same moment, so that the Ciência is dated after their emission.
    sim_clock.advance(company_window.clock().replace(tzinfo=BRASILIA).timestamp() - sim_clock())
    for summary in notes:
        sim_evento.withhold(company, docs.proc_nfe(summary.key, numero=int(summary.key[25:34])))
    query(company_window, sim_clock)
    company_window.pump(lambda: not app.manifestacao_running)
    events = [r for r in sefaz.received if r.path.startswith("/NFeRecepcaoEvento4")]
    assert [len(r.message.findall("{http://www.portalfiscal.inf.br/nfe}evento")) for r in events] == [20, 3]
    assert {cells(app, n)["manifestacao"] for n in range(100, 123)} == {"Ciência"}
    assert {cells(app, n)["xml"] for n in range(100, 123)} == {"Resumo"}
    query(company_window, sim_clock)
    assert {cells(app, n)["xml"] for n in range(100, 123)} == {"Completo"}
    record = history(company_window)[notes[0].key]
    assert "procNFe" in os.path.basename(record["arquivo"])
    assert company_window.main.find_full_xml(notes[0].key) == record["arquivo"]
    # Nothing left to acknowledge: the next cycle sends no event.
    before = len(sefaz.received)
    query(company_window, sim_clock)
    assert not [r for r in sefaz.received[before:] if r.path.startswith("/NFeRecepcaoEvento4")]
    # Its DANFE opens from disk, with no query by key.
    opened = []
    app.open_document = opened.append
    sefaz.received.clear()
    app.tree.selection_set(row(app, 100))
    app.view_selected_danfe()
    company_window.pump(lambda: opened)
    assert sefaz.received == [] and opened[0].endswith("DANFE_%s.pdf" % notes[0].key)


def test_ciencia_refused_on_the_danfe_path_is_not_sent_again(company_window, company, docs, sim_clock, sefaz,
                                                             boxes):
    app = company_window.app
    note = docs.res_nfe(numero=95)
    company.add(note)
    query(company_window, sim_clock)
    app.obligations.set_option("nao_perguntar_ciencia", True)
    app.danfe_sleep = lambda seconds: None
    sim_clock.advance(11 * 86400)  # the Ciência's ten days are over: the service refuses the event
    app.tree.selection_set(row(app, 95))
    app.view_selected_danfe()
    company_window.pump(lambda: not app.danfe_running)
    assert "SEFAZ retornou 596" in boxes[-1][2]
    sefaz.received.clear()
    app.view_selected_danfe()
    company_window.pump(lambda: not app.danfe_running)
    assert [r.path.startswith("/NFeRecepcaoEvento4") for r in sefaz.received] == [False]
    assert "não foi registrada" in boxes[-1][2]


@pytest.mark.parametrize("tick, button, expected", [
    (True, "Sim", (True, True)),
    (False, "Sim", (True, False)),
    (True, "Não", (False, False)),
])
def test_question_with_dont_ask_again(main, tick, button, expected):
    if not os.environ.get("DISPLAY"):
        pytest.skip("no display; run the window tests under xvfb-run")
    root = main.tk.Tk()
    try:
        def answer():
            dialog = next(w for w in root.winfo_children() if isinstance(w, main.tk.Toplevel))
            widgets = [dialog]
            while widgets:
                widget = widgets.pop()
                widgets.extend(widget.winfo_children())
                if isinstance(widget, main.ttk.Checkbutton) and tick:
                    widget.invoke()
            buttons = [w for w in dialog.winfo_children()[0].winfo_children()[-1].winfo_children()]
            next(b for b in buttons if b.cget("text") == button).invoke()

        root.after(200, answer)
        assert main.ask_yes_no_dont_ask(root, "Ciência da Operação", "Registrar agora?") == expected
    finally:
        root.destroy()


def test_no_question_when_the_service_hands_the_full_note_over(company_window, company, docs, sim_clock, sefaz,
                                                               boxes):
    app = company_window.app
    note = docs.res_nfe(numero=96)
    company.add(note)
    query(company_window, sim_clock)
    # Another program registered the Ciência: the service answers the query by key with the full NF-e.
    sim_evento.acknowledge(company, note.key)
    company.add(docs.proc_nfe(note.key, numero=96))
    opened = []
    app.open_document = opened.append
    app.tree.selection_set(row(app, 96))
    app.view_selected_danfe()
    company_window.pump(lambda: opened)
    assert boxes == [] and cells(app, 96)["xml"] == "Completo"


def test_danfe_of_a_cancelled_note_says_so(company_window, company, docs, sim_clock, sefaz):
    import shutil
    import subprocess

    if shutil.which("pdftotext") is None:
        pytest.skip("poppler's pdftotext is needed to read the PDF")
    app = company_window.app
    full, live = docs.proc_nfe(numero=97), docs.proc_nfe(numero=98)
    company.add_many([full, live, docs.proc_evento(full.key)])
    query(company_window, sim_clock)
    opened = []
    app.open_document = opened.append
    sefaz.received.clear()
    for count, numero in enumerate((97, 98), start=1):
        app.tree.selection_set(row(app, numero))
        app.view_selected_danfe()
        company_window.pump(lambda count=count: not app.danfe_running and len(opened) == count)
    assert sefaz.received == []
    texts = [subprocess.run(["pdftotext", path, "-"], capture_output=True, text=True, check=True).stdout
             for path in opened]
    assert ["CANCELADA" in text for text in texts] == [True, False]
