"""Cancelled notes, the recipient's manifestation and its deadlines, against the
national-service simulator."""

import datetime
import os

import pytest
from sefaz_sim import evento as sim_evento

BRASILIA = datetime.timezone(datetime.timedelta(hours=-3))


def query(headless, sim_clock):
    headless.cycle.start_query(manual=False)
    headless.settle()
    # The service's hour after "nothing more" (and a minute's margin), on its clock and on the Monitor's.
    sim_clock.advance(3660)
    headless.env.advance(3660)


def key_of(headless, numero):
    return next(row.key for row in headless.register.rows() if row.record["numero"] == str(numero))


def cells(headless, numero):
    register = headless.register
    row = next(row for row in register.rows() if row.record["numero"] == str(numero))
    values = register.cells(row)
    return {"status": values.lancamento, "manifestacao": values.manifestacao, "xml": values.xml}


def cards(headless):
    counts = headless.register.counts()
    return [counts.total, counts.pendentes, counts.lancadas, counts.canceladas]


def history(headless):
    return headless.read("historico_notas.json")


EVENT_PATH = "/NFeRecepcaoEvento4"


def test_cancellation_after_the_note(company_desk, company, docs, sim_clock, feedback, main):
    headless = company_desk
    first, second = docs.res_nfe(numero=11), docs.res_nfe(numero=12)
    company.add_many([first, second])
    query(headless, sim_clock)
    assert cards(headless) == [2, 2, 0, 0]
    company.add(docs.res_evento(first.key))
    query(headless, sim_clock)
    assert cells(headless, 11)["status"] == "CANCELADA"
    row = next(row for row in headless.register.rows() if row.key == first.key)
    assert main.row_tag(row.record, False) == "cancelada"
    assert cells(headless, 12)["status"] == "PENDENTE"
    assert cards(headless) == [2, 1, 0, 1]
    assert len(headless.register.rows()) == 2  # the event is no row
    record = history(headless)[first.key]
    assert record["cancelada"] is True and record["motivo_cancelamento"] == ""
    assert feedback.boxes == []
    # A later query that brings the summary again keeps the mark.
    headless.cycle.reset_nsu()
    query(headless, sim_clock)
    assert history(headless)[first.key]["cancelada"] is True and cells(headless, 11)["status"] == "CANCELADA"


def test_cancellation_before_the_note(company_desk, company, docs, sim_clock):
    headless = company_desk
    note = docs.res_nfe(numero=21)
    company.add(docs.proc_evento(note.key, justificativa="Erro na emissão da nota"))
    query(headless, sim_clock)
    assert headless.register.rows() == []
    company.add(note)
    query(headless, sim_clock)
    assert cells(headless, 21)["status"] == "CANCELADA"
    record = history(headless)[note.key]
    assert record["cancelada"] is True and record["motivo_cancelamento"] == "Erro na emissão da nota"
    assert headless.read("estado_monitor.json")["cancelamentos"] == {}


def test_summary_saying_cancelled_marks_the_note(company_desk, company, docs, sim_clock):
    headless = company_desk
    note = docs.res_nfe(numero=31)
    company.add(note)
    query(headless, sim_clock)
    company.add(docs.res_nfe(note.key, numero=31, c_sit="3"))
    query(headless, sim_clock)
    assert cells(headless, 31)["status"] == "CANCELADA"


@pytest.mark.parametrize("shown", [True, False])
def test_booked_note_then_cancelled_is_announced(company_desk, company, docs, sim_clock, feedback, shown):
    headless = company_desk
    note = docs.res_nfe(numero=41, emit_name="METALÚRGICA DELTA LTDA")
    company.add(note)
    query(headless, sim_clock)
    headless.register.toggle_mark(key_of(headless, 41))
    feedback.shown = shown
    company.add(docs.res_evento(note.key))
    query(headless, sim_clock)
    text = ("A NF-e 41 de METALÚRGICA DELTA LTDA, já marcada como LANÇADA, foi cancelada pelo emitente. "
            "Cancelada pelo emitente (em 11/07/2026, protocolo 135260000000777). O motivo ainda não é conhecido: "
            "a SEFAZ enviou só o resumo do evento de cancelamento. Revise o lançamento e marque a nota como revisada.")
    # A hidden window shows no box of its own accord; the notification says it all the same.
    assert (("showwarning", "NF-e cancelada", text) in feedback.boxes) is shown
    assert (text, "NF-e cancelada") in feedback.notices
    assert cards(headless) == [1, 0, 0, 1]


def test_cancelled_summary_only_note_is_not_fetched(company_desk, company, docs, sim_clock, sefaz, feedback):
    headless = company_desk
    note = docs.res_nfe(numero=51)
    company.add_many([note, docs.res_evento(note.key)])
    query(headless, sim_clock)
    sefaz.received.clear()
    headless.company.danfe.request(key_of(headless, 51))
    headless.settle()
    assert sefaz.received == []
    assert feedback.boxes[-1][1] == "Não foi possível gerar o DANFE" and "653" in feedback.boxes[-1][2]


@pytest.mark.parametrize("answer", [False, True])
def test_manifestation_is_confirmed_first_and_shown(company_desk, company, docs, sim_clock, sefaz, feedback, answer):
    headless = company_desk
    manifestations = headless.company.manifestations
    note = docs.res_nfe(numero=61, emit_name="COMERCIAL ÉPSILON LTDA")
    company.add(note)
    query(headless, sim_clock)
    sefaz.received.clear()
    feedback.answer = answer
    manifestations.request(key_of(headless, 61), "210200")
    question = feedback.boxes[0]
    assert question[0] == "askyesno" and "Confirmação da Operação da NF-e 61 de COMERCIAL ÉPSILON LTDA" in question[2]
    if not answer:
        assert sefaz.received == [] and not manifestations.running
        return
    headless.settle()
    # The protocol and the moment the service gave, in the message, the status line and the row's detail.
    record = history(headless)[note.key]
    protocolo = record["manifestacao_protocolo"]
    assert len(protocolo) == 15 and record["manifestacao_registro"].startswith("2026-07-12T")
    assert feedback.boxes[-1] == ("showinfo", "Manifestação do destinatário",
                                  "A SEFAZ registrou a Confirmação da Operação da NF-e 61 de COMERCIAL ÉPSILON LTDA."
                                  "\n\nProtocolo %s, registrado em 12/07/2026 10:01." % protocolo)
    assert feedback.status == "Confirmação da Operação registrada (protocolo %s)" % protocolo
    assert "Manifestação: Confirmada em 12/07/2026 10:01, protocolo %s" % protocolo in headless.register.details(
        note.key)
    assert cells(headless, 61)["manifestacao"] == "Confirmada"
    assert record["manifestacao"] == "Confirmada" and record["manifestacao_em"]
    # A second one of the same kind goes out with nSeqEvento 2; a third is never sent.
    manifestations.request(note.key, "210200")
    headless.settle()
    sefaz.received.clear()
    feedback.boxes.clear()
    manifestations.request(note.key, "210200")
    assert sefaz.received == [] and feedback.boxes == [
        ("showwarning", "Manifestação do destinatário",
         "Esta NF-e já tem duas manifestações deste tipo, o máximo que a SEFAZ aceita.")]


def test_manifestation_guards(company_desk, company, docs, sim_clock, sefaz, feedback):
    headless = company_desk
    manifestations = headless.company.manifestations
    company.add(docs.res_nfe(numero=62))
    query(headless, sim_clock)
    sefaz.received.clear()
    manifestations.request("", "210200")
    manifestations.running = True
    manifestations.request(key_of(headless, 62), "210200")
    manifestations.running = False
    headless.form.password = ""
    manifestations.request(key_of(headless, 62), "210200")
    assert feedback.boxes == [
        ("showinfo", "Manifestação do destinatário", "Selecione uma NF-e na lista."),
        ("showinfo", "Manifestação do destinatário", "Aguarde o envio da manifestação atual."),
        ("showerror", "Dados inválidos", "Informe a senha do certificado."),
    ]
    assert sefaz.received == []


def test_refused_event_is_explained_and_never_sent_again(company_desk, company, docs, sim_clock, sefaz, feedback):
    headless = company_desk
    manifestations = headless.company.manifestations
    note = docs.res_nfe(numero=71)
    company.add(note)
    query(headless, sim_clock)
    company.add(docs.res_nfe(note.key, numero=71, c_sit="2"))  # denied since: the service refuses (650)
    manifestations.request(note.key, "210200")
    headless.settle()
    assert feedback.boxes[-1][0] == "showerror" and "cancelada ou denegada" in feedback.boxes[-1][2]
    assert "650" in feedback.boxes[-1][2]
    sefaz.received.clear()
    feedback.boxes.clear()
    manifestations.request(note.key, "210200")
    assert sefaz.received == [] and "não será enviado de novo" in feedback.boxes[0][2]


def test_justification_asked_and_checked(company_desk, company, docs, sim_clock, sefaz, feedback):
    headless = company_desk
    note = docs.res_nfe(numero=81)
    company.add(note)
    query(headless, sim_clock)
    feedback.typed = ["curta", "  Mercadoria recusada\n  na portaria  "]
    headless.company.manifestations.request(note.key, "210240")
    headless.settle()
    # The box names the note; what was typed on several lines goes as one.
    assert feedback.justification_asked == [("Operação não realizada", "NF-e 81 de FORNECEDOR EXEMPLO LTDA")] * 2
    assert feedback.boxes[0] == ("showerror", "Justificativa inválida",
                                 "A justificativa deve ter de 15 a 255 caracteres (tem 5).")
    # The final question repeats the justification.
    kind, _title, question = feedback.boxes[1]
    assert kind == "askyesno" and "Justificativa: Mercadoria recusada na portaria" in question
    sent = sefaz.received[-1].message
    assert sent.findtext(".//{http://www.portalfiscal.inf.br/nfe}xJust") == "Mercadoria recusada na portaria"
    assert cells(headless, 81)["manifestacao"] == "Não realizada"
    # Giving up the justification sends nothing.
    sefaz.received.clear()
    headless.company.manifestations.request(note.key, "210240")
    assert sefaz.received == [] and not headless.company.manifestations.running


def test_danfe_asks_before_the_ciencia(company_desk, company, docs, sim_clock, sefaz, feedback, main):
    headless = company_desk
    note = docs.res_nfe(numero=91)
    company.add(note)
    query(headless, sim_clock)
    feedback.answer = False
    sefaz.received.clear()
    headless.company.danfe.request(note.key)
    headless.settle()
    assert feedback.boxes[0] == ("askyesno", "Ciência da Operação", main.CIENCIA_QUESTION)
    assert [r.path.startswith(EVENT_PATH) for r in sefaz.received] == [False]
    assert "depois da Ciência da Operação" in feedback.boxes[-1][2]
    # "Sim" with "Não perguntar novamente": the Ciência goes out, and the question is not asked again.
    feedback.answer, feedback.dont_ask = True, True
    company.add(docs.proc_nfe(note.key, numero=91))
    headless.company.danfe.request(note.key)
    headless.settle()
    assert [box[1] for box in feedback.boxes].count("Ciência da Operação") == 2
    assert cells(headless, 91)["manifestacao"] == "Ciência"
    assert headless.register.obligations.option("nao_perguntar_ciencia")
    assert headless.read("estado_monitor.json")["opcoes"]["nao_perguntar_ciencia"] is True


def test_automatic_ciencia_brings_the_full_note_by_nsu(company_desk, company, docs, sim_clock, sefaz, env, main):
    headless = company_desk
    assert headless.company.manifestations.set_auto_ciencia(True) is True
    notes = [docs.res_nfe(numero=n, dh_emi="2026-08-01T10:00:00-03:00") for n in range(100, 123)]
    company.add_many(notes)
    # Two days after the notes, by the Monitor's clock and the service's alike, so that
    # the Ciência is dated after their emission and within its days.
    moment = datetime.datetime(2026, 8, 3, 9, 0)
    env.advance((moment - env.now()).total_seconds())
    sim_clock.advance(moment.replace(tzinfo=BRASILIA).timestamp() - sim_clock())
    for summary in notes:
        sim_evento.withhold(company, docs.proc_nfe(summary.key, numero=int(summary.key[25:34])))
    query(headless, sim_clock)
    events = [r for r in sefaz.received if r.path.startswith(EVENT_PATH)]
    assert [len(r.message.findall("{http://www.portalfiscal.inf.br/nfe}evento")) for r in events] == [20, 3]
    assert {cells(headless, n)["manifestacao"] for n in range(100, 123)} == {"Ciência"}
    assert {cells(headless, n)["xml"] for n in range(100, 123)} == {"Resumo"}
    query(headless, sim_clock)
    assert {cells(headless, n)["xml"] for n in range(100, 123)} == {"Completo"}
    record = history(headless)[notes[0].key]
    assert "procNFe" in os.path.basename(record["arquivo"])
    assert main.find_full_xml(headless.company.folder, notes[0].key) == record["arquivo"]
    # Nothing left to acknowledge: the next cycle sends no event.
    before = len(sefaz.received)
    query(headless, sim_clock)
    assert not [r for r in sefaz.received[before:] if r.path.startswith(EVENT_PATH)]
    # Its DANFE opens from disk, with no query by key.
    sefaz.received.clear()
    headless.company.danfe.request(notes[0].key)
    headless.settle()
    assert sefaz.received == [] and env.opened[0].endswith("DANFE_%s.pdf" % notes[0].key)


def test_the_automatic_ciencia_option_that_cannot_be_saved_is_told(company_desk, feedback, monkeypatch):
    obligations = company_desk.register.obligations

    def refuse(name, value):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(obligations, "_save", refuse)
    assert company_desk.company.manifestations.set_auto_ciencia(True) is True  # on for this run
    assert [(kind, title) for kind, title, _ in feedback.boxes] == [("showerror", "Erro ao salvar")]


def test_ciencia_refused_on_the_danfe_path_is_not_sent_again(company_desk, company, docs, sim_clock, sefaz, feedback):
    headless = company_desk
    note = docs.res_nfe(numero=95)
    company.add(note)
    query(headless, sim_clock)
    headless.register.obligations.set_option("nao_perguntar_ciencia", True)
    sim_clock.advance(11 * 86400)  # the Ciência's ten days are over: the service refuses the event
    headless.company.danfe.request(note.key)
    headless.settle()
    assert "SEFAZ retornou 596" in feedback.boxes[-1][2]
    sefaz.received.clear()
    headless.company.danfe.request(note.key)
    headless.settle()
    assert [r.path.startswith(EVENT_PATH) for r in sefaz.received] == [False]
    assert "não foi registrada" in feedback.boxes[-1][2]


def test_no_question_when_the_service_hands_the_full_note_over(company_desk, company, docs, sim_clock, feedback, env):
    headless = company_desk
    note = docs.res_nfe(numero=96)
    company.add(note)
    query(headless, sim_clock)
    # Another program registered the Ciência: the service answers the query by key with the full NF-e.
    sim_evento.acknowledge(company, note.key)
    company.add(docs.proc_nfe(note.key, numero=96))
    headless.company.danfe.request(note.key)
    headless.settle()
    assert env.opened and feedback.boxes == [] and cells(headless, 96)["xml"] == "Completo"


def test_danfe_of_a_cancelled_note_says_so(company_desk, company, docs, sim_clock, sefaz, env):
    import shutil
    import subprocess

    if shutil.which("pdftotext") is None:
        pytest.skip("poppler's pdftotext is needed to read the PDF")
    headless = company_desk
    full, live = docs.proc_nfe(numero=97), docs.proc_nfe(numero=98)
    company.add_many([full, live, docs.proc_evento(full.key)])
    query(headless, sim_clock)
    sefaz.received.clear()
    for key in (full.key, live.key):
        headless.company.danfe.request(key)
        headless.settle()
    assert sefaz.received == [] and len(env.opened) == 2
    texts = [subprocess.run(["pdftotext", path, "-"], capture_output=True, text=True, check=True).stdout
             for path in env.opened]
    assert ["CANCELADA" in text for text in texts] == [True, False]


def test_a_summary_saying_cancelled_is_listed_as_cancelled(company_desk, company, docs, sim_clock, main):
    # The note reaches the company only as a summary whose situation says cancelled.
    headless = company_desk
    company.add_many([docs.res_nfe(numero=33, c_sit="3"), docs.res_nfe(numero=34)])
    query(headless, sim_clock)
    assert cells(headless, 33)["status"] == "CANCELADA" and cells(headless, 34)["status"] == "PENDENTE"
    assert cards(headless) == [2, 1, 0, 1]
    key = key_of(headless, 33)
    record = history(headless)[key]
    assert record["cancelada"] is True and record["situacao"] == "Cancelada"
    assert main.cancellation_text(record).endswith(
        "A data, o protocolo e o motivo ainda não são conhecidos: a SEFAZ enviou só o resumo da nota, com a "
        "situação cancelada.")
    # It is never booked.
    assert headless.register.press_launch([key]) is None and not headless.register.is_launched(key)


@pytest.mark.parametrize("source, said", [
    ("summary of the event", "Cancelada pelo emitente (em 11/07/2026, protocolo 135260000000777). O motivo ainda "
                             "não é conhecido: a SEFAZ enviou só o resumo do evento de cancelamento."),
    ("full event", "Cancelada pelo emitente (em 11/07/2026, protocolo 135260000000778). Motivo: Mercadoria "
                   "faturada em duplicidade"),
    ("summary of the note", "Cancelada pelo emitente. A data, o protocolo e o motivo ainda não são conhecidos"),
])
def test_the_alert_of_a_booked_note_cancelled_says_what_is_known(company_desk, company, docs, sim_clock, feedback,
                                                                 source, said):
    headless = company_desk
    note = docs.res_nfe(numero=42)
    company.add(note)
    query(headless, sim_clock)
    headless.register.toggle_mark(note.key)
    company.add({"summary of the event": lambda: docs.res_evento(note.key),
                 "full event": lambda: docs.proc_evento(note.key, justificativa="Mercadoria faturada em duplicidade"),
                 "summary of the note": lambda: docs.res_nfe(note.key, numero=42, c_sit="3")}[source]())
    query(headless, sim_clock)
    ((text, title),) = [notice for notice in feedback.notices if notice[1] == "NF-e cancelada"]
    assert said in text and text.endswith("Revise o lançamento e marque a nota como revisada.")
    assert cells(headless, 42)["status"] == "CANCELADA — estava lançada"
    assert headless.read("notas_lancadas.json")[note.key] is True
    assert cards(headless) == [1, 0, 0, 1]


def test_the_full_event_completes_what_the_summary_said(company_desk, company, docs, sim_clock):
    headless = company_desk
    note = docs.res_nfe(numero=43)
    company.add_many([note, docs.res_evento(note.key)])
    query(headless, sim_clock)
    company.add(docs.proc_evento(note.key, justificativa="Pedido cancelado pelo cliente"))
    query(headless, sim_clock)
    # A summary of the event coming again later does not take the reason away.
    company.add(docs.res_evento(note.key, prot="135260000000999"))
    query(headless, sim_clock)
    record = history(headless)[note.key]
    assert (record["motivo_cancelamento"], record["protocolo_cancelamento"], record["cancelamento_completo"]) == (
        "Pedido cancelado pelo cliente", "135260000000778", "evento")


@pytest.mark.parametrize("tp_evento, word", [("210220", "DESCONHECIDA"), ("210240", "NÃO REALIZADA")])
def test_a_note_the_company_disowns_leaves_the_pending_ones(company_desk, company, docs, sim_clock, feedback,
                                                           tp_evento, word):
    headless = company_desk
    company.add_many([docs.res_nfe(numero=63), docs.res_nfe(numero=64)])
    query(headless, sim_clock)
    feedback.typed = ["Mercadoria recusada na portaria"]
    headless.company.manifestations.request(key_of(headless, 63), tp_evento)
    headless.settle()
    assert cells(headless, 63)["status"] == word and cells(headless, 64)["status"] == "PENDENTE"
    assert cards(headless) == [2, 1, 0, 0]
    name = {"210220": "Desconhecimento da Operação registrado", "210240": "Operação não Realizada registrada"}
    assert feedback.status.startswith(name[tp_evento] + " (protocolo ")
