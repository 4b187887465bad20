"""The monitoring cycle against the national-service simulator, on a clock the test moves.

The fake env's clock drives the countdown and the due times; the simulator's
clock (`sim_clock`) decides when the service blocks the company. A tick is one
second of the window's timer (`headless.tick`).
"""

import datetime
import os

import pytest
from datafiles import INVALID_FORMS, form_certificate

CONFIG_KEYS = ["cnpj", "cert", "ult_nsu", "uf", "autostart"]
SERVICE_WAIT = "Monitoramento automático: próxima verificação em %s (intervalo exigido pela SEFAZ)"


@pytest.fixture
def company_cycle(headless, pki, sefaz):
    """The simulator's company configured, its password typed, nothing run yet."""
    headless.write("config.json", {"cnpj": "11.222.333/0001-81", "cert": "  %s  " % pki.company_pfx,
                                   "ult_nsu": "0", "uf": "SP", "extra": "gone at the first write"})
    headless.start()
    headless.form.password = pki.password
    return headless


def config(headless):
    return headless.read("config.json")


def pass_the_services_hour(env, sim_clock):
    env.advance(61 * 60)
    sim_clock.advance(61 * 60)


def asked_nsu(main, request):
    return str(int(main.text(main.parse_xml(request.body), "ultNSU")))


@pytest.mark.parametrize("cnpj, cert, password, message", INVALID_FORMS)
def test_an_invalid_form_starts_nothing_and_writes_nothing(headless, feedback, tmp_path, cnpj, cert, password,
                                                           message):
    headless.start()
    headless.form.cnpj = cnpj
    headless.form.cert = form_certificate(tmp_path, cert)
    headless.form.password = password
    assert headless.cycle.toggle() is False
    headless.cycle.start_query(manual=True)
    assert feedback.boxes == [("showerror", "Dados inválidos", message)] * 2
    assert not headless.cycle.monitoring and not headless.cycle.query_running
    assert not os.path.exists(headless.folder.config_file)


def test_cycle_waits_the_services_hour_after_everything_was_fetched(company_cycle, company, docs, env, sim_clock,
                                                                    sefaz, feedback, main):
    headless = company_cycle
    cycle = headless.cycle
    company.add_many([docs.res_nfe(numero=101, emit_name="Alfa Ltda"), docs.res_nfe(numero=102, emit_name="Beta SA")])

    assert cycle.toggle() is True
    assert cycle.monitoring and feedback.cycle_changes == 1
    assert feedback.auto_status == "Monitoramento automático: ativo"
    assert list(config(headless)) == CONFIG_KEYS
    assert config(headless) == {"cnpj": "11222333000181", "cert": headless.form.cert.strip(),
                                "ult_nsu": "0", "uf": "SP", "autostart": True}
    # The first tick finds the query due at once, not after ten minutes.
    assert headless.tick() is True  # and monitoring goes on
    assert cycle.query_running
    assert feedback.auto_status == "Monitoramento automático: consultando agora..."
    headless.settle()

    assert headless.numbers() == ["102", "101"]  # the note received last ends up first
    # The status line speaks of notes and pages, never of 15-digit NSUs.
    assert feedback.statuses[:2] == ["Consultando a SEFAZ...", "Consultando a SEFAZ: lote 1 de documentos..."]
    assert feedback.status == "Concluído: 2 NF-e nova(s). A SEFAZ não tem mais documentos por enquanto."
    # ultNSU = maxNSU: the service demands its hour (and a minute for the clocks).
    assert feedback.auto_status == "Monitoramento automático: próxima verificação em 1 hora"
    assert cycle.ult_nsu == "000000000000002"
    assert config(headless) == {"cnpj": "11222333000181", "cert": headless.form.cert.strip(),
                                "ult_nsu": "000000000000002", "uf": "SP", "autostart": True}
    assert len(headless.read("historico_notas.json")) == 2
    assert headless.register.counts() == (2, 2, 0, 0, 0)
    assert feedback.boxes == [] and feedback.changed[0] is None  # the merge, then what the documents said

    env.advance(1)
    headless.tick()
    assert feedback.auto_status == SERVICE_WAIT % "60:59"
    env.advance(3658)
    headless.tick()
    assert feedback.auto_status == SERVICE_WAIT % "00:01"
    assert not cycle.query_running
    sim_clock.advance(3660)

    # Less than one whole second left: the automatic query starts.
    env.advance(0.5)
    headless.tick()
    assert cycle.query_running
    assert feedback.auto_status == "Monitoramento automático: consultando agora..."
    env.advance(3)
    headless.tick()  # overdue while running: nothing starts, the read-out stays
    assert feedback.auto_status == "Monitoramento automático: consultando agora..."
    headless.settle()

    # Nothing new (137): the hour again; the service was never asked too soon.
    assert feedback.status == "Concluído: 0 NF-e nova(s). A SEFAZ não tem mais documentos por enquanto."
    assert feedback.auto_status == "Monitoramento automático: próxima verificação em 1 hora"
    assert cycle.next_query_at == env.now() + datetime.timedelta(minutes=61)
    assert feedback.boxes == []
    assert [asked_nsu(main, r) for r in sefaz.received] == ["0", "2"]
    logs = headless.folder.log_dir
    assert not any(b"<cStat>656" in open(os.path.join(logs, name), "rb").read() for name in os.listdir(logs))


def test_manual_refresh_during_the_services_wait_sends_nothing(company_cycle, company, docs, env, sim_clock,
                                                               sefaz, feedback):
    headless = company_cycle
    cycle = headless.cycle
    company.add(docs.res_nfe(numero=5))
    started = env.now()
    cycle.start_query(manual=True)
    headless.settle()
    feedback.boxes.clear()
    sent = len(sefaz.received)

    env.advance(20 * 60)
    cycle.start_query(manual=True)
    assert not cycle.query_running and len(sefaz.received) == sent
    until = started + datetime.timedelta(minutes=61)
    assert feedback.boxes == [("showinfo", "Aguarde", "A SEFAZ só permite nova consulta a partir das %s. Consultar "
                               "antes disso bloqueia a empresa por uma hora." % until.strftime("%H:%M"))]

    # Started meanwhile, monitoring waits for the same moment, and says why.
    cycle.toggle()
    headless.tick()
    assert not cycle.query_running and cycle.next_query_at == until
    assert feedback.auto_status == SERVICE_WAIT % "41:00"

    pass_the_services_hour(env, sim_clock)
    headless.tick()
    headless.settle()
    assert feedback.status.startswith("Concluído: 0 NF-e")
    assert len(sefaz.received) == sent + 1 and len(feedback.boxes) == 1


def test_manual_query_with_monitoring_off(company_cycle, company, docs, feedback):
    headless = company_cycle
    cycle = headless.cycle
    company.add(docs.res_nfe(numero=7))
    cycle.start_query(manual=True)
    assert feedback.status == "Consultando a SEFAZ..."
    cycle.start_query(manual=True)  # a second press while the first runs
    cycle.start_query(manual=False)  # an automatic request is dropped without a word
    assert feedback.boxes == [("showinfo", "Consulta em andamento", "Aguarde a consulta atual terminar.")]
    headless.settle()
    assert feedback.boxes[1:] == [("showinfo", "Consulta concluída", "Foram adicionadas 1 NF-e nova(s).")]
    assert feedback.auto_statuses == []  # it still reads "Monitoramento automático: parado"
    assert cycle.next_query_at is None and headless.tick() is False  # no tick goes on
    assert list(config(headless)) == CONFIG_KEYS and config(headless)["autostart"] is True
    assert headless.numbers() == ["7"]


@pytest.mark.parametrize("monitoring", [True, False])
def test_failures_show_a_box_when_manual_or_unattended(company_cycle, sefaz, env, feedback, monitoring):
    headless = company_cycle
    cycle = headless.cycle
    if monitoring:
        cycle.toggle()
        headless.tick()
        headless.settle()  # 137 on an empty company
        env.advance(61 * 60)  # the service's hour (its own clock does not count the 503s)
    before = config(headless)
    sefaz.reply_once(503, b"Servico indisponivel", "text/plain")
    cycle.start_query(manual=True)
    headless.settle()
    assert [(kind, title) for kind, title, _ in feedback.boxes] == [("showerror", "Erro")]
    assert feedback.boxes[0][2] == "O serviço da SEFAZ respondeu com erro (HTTP 503): Service Unavailable"
    assert feedback.status == "Falha na consulta: " + feedback.boxes[0][2]
    assert config(headless) == before
    if monitoring:
        assert feedback.auto_status == "Falha: nova tentativa automática em 10 minutos"
        assert cycle.next_query_at == env.now() + datetime.timedelta(minutes=10)
        # The same failure in an automatic query shows no box.
        sefaz.reply_once(503, b"Servico indisponivel", "text/plain")
        env.advance(600)
        headless.tick()
        headless.settle()
        assert len(feedback.boxes) == 1
    else:
        assert cycle.next_query_at is None


def test_stopping_during_a_query(company_cycle, company, docs, sefaz, env, sim_clock, feedback):
    headless = company_cycle
    cycle = headless.cycle
    company.add(docs.res_nfe(numero=31))
    cycle.toggle()
    headless.tick()
    assert cycle.query_running
    cycle.toggle()  # stop while the query is in flight
    assert not cycle.monitoring and cycle.next_query_at is None
    assert feedback.auto_status == "Monitoramento automático: parado"
    headless.settle()
    assert headless.numbers() == ["31"]
    assert "31" in [r["numero"] for r in headless.read("historico_notas.json").values()]
    assert config(headless)["ult_nsu"] == "000000000000001"
    assert cycle.next_query_at is None
    assert feedback.auto_status == "Monitoramento automático: parado"
    assert feedback.boxes == []

    # A failure of a query whose monitoring was stopped meanwhile is shown.
    pass_the_services_hour(env, sim_clock)
    cycle.toggle()
    headless.tick()
    sefaz.reply_once(500, b"falha", "text/plain")
    cycle.stop()
    headless.settle()
    assert [(kind, title) for kind, title, _ in feedback.boxes] == [("showerror", "Erro")]
    assert cycle.next_query_at is None


@pytest.mark.parametrize("supplier_search", ["", "beta"])
def test_listed_notes_are_not_added_twice_but_their_records_are_replaced(headless, pki, sefaz, company, docs, note,
                                                                         feedback, supplier_search, main):
    known = docs.res_nfe(numero=500, emit_name="Alfa Antiga", valor="10.00")
    old = note(3, 500, "Alfa Antiga", key=known.key, valor="10.00", arquivo="/velho/3.xml")
    headless.write("config.json", {"cnpj": pki.cnpj, "cert": pki.company_pfx, "ult_nsu": "0", "uf": "SP"})
    headless.write("historico_notas.json", {known.key: old})
    headless.write("notas_lancadas.json", {known.key: True})
    headless.start()
    headless.form.password = pki.password
    company.add_many([docs.res_nfe(numero=500, emit_name="Alfa Nova", valor="12.34", key=known.key),
                      docs.res_nfe(numero=501, emit_name="Beta Nova")])
    headless.cycle.start_query(manual=False)
    headless.settle()

    assert feedback.status.startswith("Concluído: 1 NF-e nova(s).")
    assert feedback.notices == [("1 nova(s) NF-e encontrada(s). Abra o Monitor para conferir.",
                                 "TAVRO CONSULTA NF E")]
    stored = headless.read("historico_notas.json")
    assert list(stored)[0] == known.key  # replaced in its place
    assert stored[known.key]["fornecedor"] == "Alfa Nova" and stored[known.key]["valor"] == "12.34"
    assert stored[known.key]["arquivo"].endswith(".xml") and stored[known.key]["arquivo"] != "/velho/3.xml"
    assert len(stored) == 2
    # A note hidden by the search is no new note either.
    expected = ["501"] if supplier_search else ["501", "500"]
    assert headless.numbers(main.register_search(fornecedor=supplier_search)) == expected
    assert headless.numbers() == ["501", "500"]
    counts = headless.register.counts()
    assert (counts.total, counts.lancadas) == (2, 1)
    row = next(row for row in headless.register.rows() if row.record["numero"] == "500")
    assert row.record["fornecedor"] == "Alfa Nova" and headless.register.is_launched(row.key)


def test_invalid_form_at_a_tick_stops_monitoring(company_cycle, env, feedback):
    headless = company_cycle
    cycle = headless.cycle
    cycle.toggle()
    headless.tick()
    headless.settle()
    headless.form.password = ""
    env.advance(3660)
    assert headless.tick() is False  # the timer stops
    assert feedback.boxes == [("showerror", "Dados inválidos", "Informe a senha do certificado.")]
    assert not cycle.monitoring and cycle.next_query_at is None
    assert feedback.auto_status == "Monitoramento automático: parado"


def test_company_cnpj_with_letters_is_kept_whole(headless, pki, feedback):
    from sefaz_sim import pki as pki_module

    _key, certificate = pki_module.make_company_certificate(pki.ca, "12ABC34501DE35", "EMPRESA ALFA",
                                                            key=pki.company_key)
    headless.start()
    headless.form.cnpj = "12.abc.345/01de-35"
    headless.form.cert = pki.write_company_pfx("alfanumerico.pfx", certificate=certificate)
    headless.form.password = pki.password
    assert headless.cycle.toggle() is True
    assert feedback.boxes == [] and headless.cycle.monitoring
    assert config(headless)["cnpj"] == "12ABC34501DE35"


def test_history_that_cannot_be_saved_stays_in_the_journal(company_cycle, sefaz, company, docs, feedback, main):
    from sefaz_sim import distribution

    headless = company_cycle
    cycle = headless.cycle
    stored = company.add_many([docs.res_nfe(numero=1), docs.res_nfe(numero=2)])
    blocker = os.path.join(headless.main.DATA_DIR, "historico_notas.tmp")
    os.mkdir(blocker)
    # The answer is the test's own, outside the service's sequence: what is
    # checked here is only where the notes are kept when the history is not saved.
    sefaz.interpose(lambda request: distribution.answer(sefaz, "138", 2, 2, stored))
    cycle.start_query(manual=True)
    headless.settle()
    assert [(kind, title) for kind, title, _ in feedback.boxes] == [("showerror", "Erro ao salvar")]
    assert "historico_notas" in feedback.boxes[0][2]
    assert not cycle.query_running
    assert headless.numbers() == ["2", "1"]  # nothing lost on screen
    # The query's journal holds them on disk: the NSU goes on from where they reached.
    assert cycle.ult_nsu == "000000000000002" and config(headless)["ult_nsu"] == "000000000000002"
    assert not os.path.exists(headless.folder.historico_file)

    # Once the disk takes it again, the next start puts them in the history.
    os.rmdir(blocker)
    headless.restart()
    assert headless.numbers() == ["2", "1"]
    assert len(headless.read("historico_notas.json")) == 2
    assert headless.cycle.notice == main.MSG_CONSULTA_RETOMADA.format(n=2)
    headless.restart()
    assert headless.cycle.notice == "" and headless.numbers() == ["2", "1"]


def test_configuration_that_cannot_be_saved_stops_nothing_else(company_cycle, company, docs, feedback):
    headless = company_cycle
    cycle = headless.cycle
    company.add(docs.res_nfe(numero=9))
    os.mkdir(os.path.join(headless.main.DATA_DIR, "config.tmp"))
    assert cycle.toggle() is False  # monitoring cannot keep its NSU: it does not start
    assert [(kind, title) for kind, title, _ in feedback.boxes] == [("showerror", "Erro ao salvar")]
    assert not cycle.monitoring and not cycle.query_running

    cycle.start_query(manual=True)
    headless.settle()
    assert [title for _, title, _ in feedback.boxes] == ["Erro ao salvar", "Erro ao salvar"]
    assert "config" in feedback.boxes[1][2]
    assert len(headless.read("historico_notas.json")) == 1
    assert cycle.ult_nsu == "000000000000001"  # the history holds the notes; the next query goes on


@pytest.mark.parametrize("recorded, wait_minutes, wait_words", [
    ("block", 61, "1 hora"),
    ("everything fetched", 61, "1 hora"),
    ("more pages", 10, "10 minutos"),
    ("nothing", 10, "10 minutos"),
])
def test_a_failure_waits_what_the_service_demands_or_ten_minutes(headless, main, env, feedback, tmp_path,
                                                                 recorded, wait_minutes, wait_words):
    headless.write("config.json", {"cnpj": "11222333000181"})
    headless.start()
    pacing = headless.company.pacing
    if recorded == "block":
        pacing.record_block("11222333000181")
    elif recorded == "everything fetched":
        pacing.record_nsu_answer("11222333000181", "138", "000000000000009", "000000000000009")
    elif recorded == "more pages":
        pacing.record_nsu_answer("11222333000181", "138", "000000000000009", "000000000000090")
    cycle = headless.cycle
    cycle.monitoring = True
    cycle.query_running = True
    setup = main.CompanySetup("11222333000181", str(tmp_path / "c.pfx"), "x", "SP")
    cycle.finished(main.QueryOutcome(setup, manual=False, error="SEFAZ retornou 999: Rejeição"))
    assert not cycle.query_running
    assert cycle.next_query_at == env.now() + datetime.timedelta(minutes=wait_minutes)
    assert feedback.auto_status == "Falha: nova tentativa automática em " + wait_words
    assert feedback.boxes == []
