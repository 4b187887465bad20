"""The monitoring cycle against the national-service simulator, on a clock the test moves.

The window's clock (`clock`) drives the countdown and the due times; the
simulator's clock (`sim_clock`) decides when the service blocks the company.
Ticks are run by calling `update_countdown`, as the one-second timer would.
"""

import os

import pytest

CONFIG_KEYS = ["cnpj", "cert", "ult_nsu", "uf", "autostart"]


@pytest.fixture
def company_window(monitor, pki, sefaz):
    """A window configured for the simulator's company, password typed, nothing run yet."""
    monitor.write("config.json", {"cnpj": "11.222.333/0001-81", "cert": "  %s  " % pki.company_pfx,
                                  "ult_nsu": "0", "uf": "SP", "extra": "gone at the first write"})
    app = monitor.start()
    app.password.set(pki.password)
    return monitor


def wait_for_query(monitor):
    monitor.pump(lambda: not monitor.app.query_running)


def config(monitor):
    return monitor.read("config.json")


def listed_numbers(app):
    return [app._row_values[iid][4] for iid in app.tree.get_children("")]


def statuses(app):
    seen = []
    app.status.trace_add("write", lambda *_: seen.append(app.status.get()))
    return seen


@pytest.mark.parametrize("cnpj, cert, password, message", [
    ("1122233300018", "pfx", "x", "Informe um CNPJ com 14 dígitos."),
    ("112223330001812", "pfx", "x", "Informe um CNPJ com 14 dígitos."),
    ("11.222.333/0001-81", "missing", "x", "Selecione o certificado A1 (.pfx ou .p12)."),
    ("11.222.333/0001-81", "folder", "x", "Selecione o certificado A1 (.pfx ou .p12)."),
    ("11.222.333/0001-81", "pfx", "", "Informe a senha do certificado."),
    ("11.222.333/0001-81", "pfx", "   ", None),
    ("12.abc.345/01de-35", "pfx", "x", None),
])
def test_validation(monitor, tmp_path, boxes, cnpj, cert, password, message):
    pfx = tmp_path / "empresa.pfx"
    pfx.write_bytes(b"pkcs12")
    paths = {"pfx": " %s " % pfx, "missing": str(tmp_path / "nada.pfx"), "folder": str(tmp_path)}
    app = monitor.start()
    app.cnpj.set(cnpj)
    app.cert.set(paths[cert])
    app.password.set(password)
    if message is None:
        assert app.validate() == (monitor.main.key_chars(cnpj), str(pfx), "MS")
        return
    with pytest.raises(ValueError) as caught:
        app.validate()
    assert str(caught.value) == message
    app.toggle_monitoring()
    app.start_query(manual=True)
    assert boxes == [("showerror", "Dados inválidos", message)] * 2
    assert not app.monitoring and not app.query_running
    assert not os.path.exists(monitor.main.CompanyFolder(monitor.main.DATA_DIR).config_file)


SERVICE_WAIT = "Monitoramento automático: próxima verificação em %s (intervalo exigido pela SEFAZ)"


def pass_the_services_hour(clock, sim_clock):
    clock.advance(61 * 60)
    sim_clock.advance(61 * 60)


def test_cycle_waits_the_services_hour_after_everything_was_fetched(
        company_window, company, docs, clock, sim_clock, sefaz, boxes):
    monitor = company_window
    app = monitor.app
    company.add_many([docs.res_nfe(numero=101, emit_name="Alfa Ltda"), docs.res_nfe(numero=102, emit_name="Beta SA")])
    seen = statuses(app)

    app.toggle_monitoring()
    # The first query starts at once, not after ten minutes.
    assert app.query_running and app.monitoring
    assert app.btn.cget("text") == "PARAR MONITORAMENTO"
    assert app.auto_status.get() == "Monitoramento automático: consultando agora..."
    assert app.timer_job is not None
    assert list(config(monitor)) == CONFIG_KEYS
    assert config(monitor) == {"cnpj": "11222333000181", "cert": app.cert.get().strip(),
                               "ult_nsu": "0", "uf": "SP", "autostart": True}
    wait_for_query(monitor)

    assert listed_numbers(app) == ["102", "101"]  # the note received last ends up first
    assert seen[:2] == ["Consultando a SEFAZ...", "Consultando lote 1 a partir do NSU 000000000000000..."]
    assert app.status.get() == "Concluído: 2 NF-e nova(s) com número. NSU 000000000000002/000000000000002"
    # ultNSU = maxNSU: the service demands its hour (and a minute for the clocks).
    assert app.auto_status.get() == "Monitoramento automático: próxima verificação em 1 hora"
    assert app.ult_nsu.get() == "000000000000002"
    assert config(monitor) == {"cnpj": "11222333000181", "cert": app.cert.get().strip(),
                               "ult_nsu": "000000000000002", "uf": "SP", "autostart": True}
    assert len(monitor.read("historico_notas.json")) == 2
    assert [app.total_text.get(), app.pending_text.get(), app.filtered_text.get()] == ["2", "2", "2"]
    assert boxes == []

    clock.advance(1)
    app.update_countdown()
    assert app.auto_status.get() == SERVICE_WAIT % "60:59"
    clock.advance(3658)
    app.update_countdown()
    assert app.auto_status.get() == SERVICE_WAIT % "00:01"
    assert not app.query_running
    sim_clock.advance(3660)

    # Less than one whole second left: the automatic query starts.
    clock.advance(0.5)
    app.update_countdown()
    assert app.query_running
    assert app.auto_status.get() == "Monitoramento automático: consultando agora..."
    clock.advance(3)
    app.update_countdown()  # overdue while running: nothing, the read-out stays
    assert app.auto_status.get() == "Monitoramento automático: consultando agora..."
    wait_for_query(monitor)

    # Nothing new (137): the hour again; the service was never asked too soon.
    assert app.status.get() == "Concluído: 0 NF-e nova(s) com número. NSU 000000000000002/000000000000002"
    assert app.auto_status.get() == "Monitoramento automático: próxima verificação em 1 hora"
    assert app.next_query_at == clock() + monitor.main.datetime.timedelta(minutes=61)
    assert boxes == []
    assert [main_text(monitor, r) for r in sefaz.received] == ["0", "2"]
    logs = app.folder.log_dir
    assert not any(b"<cStat>656" in open(os.path.join(logs, name), "rb").read() for name in os.listdir(logs))


def main_text(monitor, request):
    return str(int(monitor.main.text(monitor.main.parse_xml(request.body), "ultNSU")))


def test_manual_refresh_during_the_services_wait_sends_nothing(company_window, company, docs, clock, sim_clock,
                                                               sefaz, boxes):
    monitor = company_window
    app = monitor.app
    company.add(docs.res_nfe(numero=5))
    app.start_query(manual=True)
    wait_for_query(monitor)
    boxes.clear()
    sent = len(sefaz.received)

    clock.advance(20 * 60)
    app.start_query(manual=True)
    assert not app.query_running and len(sefaz.received) == sent
    until = (monitor.main.datetime.datetime(2026, 8, 3, 9, 0) + monitor.main.datetime.timedelta(minutes=61))
    assert boxes == [("showinfo", "Aguarde", "A SEFAZ só permite nova consulta a partir das %s. Consultar antes "
                      "disso bloqueia a empresa por uma hora." % until.strftime("%H:%M"))]

    # Started meanwhile, monitoring waits for the same moment, and says why.
    app.toggle_monitoring()
    assert not app.query_running and app.next_query_at == until
    app.update_countdown()
    assert app.auto_status.get() == SERVICE_WAIT % "41:00"

    pass_the_services_hour(clock, sim_clock)
    app.update_countdown()
    wait_for_query(monitor)
    assert app.status.get().startswith("Concluído: 0 NF-e")
    assert len(sefaz.received) == sent + 1 and len(boxes) == 1


def test_manual_query_with_monitoring_off(company_window, company, docs, boxes):
    monitor = company_window
    app = monitor.app
    company.add(docs.res_nfe(numero=7))
    app.start_query(manual=True)
    assert app.status.get() == "Consultando a SEFAZ..."
    app.start_query(manual=True)  # a second press while the first runs
    app.start_query(manual=False)  # an automatic request is dropped without a word
    assert boxes == [("showinfo", "Consulta em andamento", "Aguarde a consulta atual terminar.")]
    wait_for_query(monitor)
    assert boxes[1:] == [("showinfo", "Consulta concluída",
                          "Foram adicionadas 1 NF-e nova(s) com número.\nÚltimo NSU: 000000000000001")]
    assert app.auto_status.get() == "Monitoramento automático: parado"
    assert app.next_query_at is None and app.timer_job is None
    assert list(config(monitor)) == CONFIG_KEYS and config(monitor)["autostart"] is True
    assert listed_numbers(app) == ["7"]


@pytest.mark.parametrize("monitoring", [True, False])
def test_failures_show_a_box_when_manual_or_unattended(company_window, sefaz, clock, boxes, monitoring):
    monitor = company_window
    app = monitor.app
    if monitoring:
        app.toggle_monitoring()
        wait_for_query(monitor)  # 137 on an empty company
        clock.advance(61 * 60)  # the service's hour (its own clock does not count the 503s)
        before = config(monitor)
    else:
        before = config(monitor)
    sefaz.reply_once(503, b"Servico indisponivel", "text/plain")
    app.start_query(manual=True)
    wait_for_query(monitor)
    assert [(kind, title) for kind, title, _ in boxes] == [("showerror", "Erro")]
    assert boxes[0][2] == "O serviço da SEFAZ respondeu com erro (HTTP 503): Service Unavailable"
    assert app.status.get() == "Falha na consulta: " + boxes[0][2]
    assert config(monitor) == before
    if monitoring:
        assert app.auto_status.get() == "Falha: nova tentativa automática em 10 minutos"
        assert app.next_query_at == clock() + monitor.main.datetime.timedelta(minutes=10)
        # The same failure in an automatic query shows no box.
        sefaz.reply_once(503, b"Servico indisponivel", "text/plain")
        clock.advance(600)
        app.update_countdown()
        wait_for_query(monitor)
        assert len(boxes) == 1
    else:
        assert app.next_query_at is None


def test_stopping_during_a_query(company_window, company, docs, sefaz, clock, sim_clock, boxes):
    monitor = company_window
    app = monitor.app
    company.add(docs.res_nfe(numero=31))
    app.toggle_monitoring()
    assert app.query_running
    app.toggle_monitoring()  # stop while the query is in flight
    assert app.btn.cget("text") == "SALVAR E INICIAR"
    assert app.timer_job is None and app.next_query_at is None
    wait_for_query(monitor)
    assert listed_numbers(app) == ["31"]
    assert "31" in [r["numero"] for r in monitor.read("historico_notas.json").values()]
    assert config(monitor)["ult_nsu"] == "000000000000001"
    assert app.next_query_at is None
    assert app.auto_status.get() == "Monitoramento automático: parado"
    assert boxes == []

    # A failure of a query whose monitoring was stopped meanwhile is shown.
    pass_the_services_hour(clock, sim_clock)
    app.toggle_monitoring()
    sefaz.reply_once(500, b"falha", "text/plain")
    app.stop_monitoring()
    wait_for_query(monitor)
    assert [(kind, title) for kind, title, _ in boxes] == [("showerror", "Erro")]
    assert app.next_query_at is None


@pytest.mark.parametrize("supplier_search", ["", "beta"])
def test_listed_notes_are_not_added_twice_but_their_records_are_replaced(
        company_window, company, docs, note, pki, supplier_search):
    monitor = company_window
    known = docs.res_nfe(numero=500, emit_name="Alfa Antiga", valor="10.00")
    old = note(3, 500, "Alfa Antiga", key=known.key, valor="10.00", arquivo="/velho/3.xml")
    monitor.write("historico_notas.json", {known.key: old})
    monitor.write("notas_lancadas.json", {known.key: True})
    monitor.close()
    monitor.start()
    app = monitor.app
    app.password.set(pki.password)
    company.add_many([docs.res_nfe(numero=500, emit_name="Alfa Nova", valor="12.34", key=known.key),
                      docs.res_nfe(numero=501, emit_name="Beta Nova")])

    class Icon:
        def __init__(self):
            self.shown = []

        def notify(self, text, title):
            self.shown.append((text, title))

    app.tray_icon = Icon()
    app.filter_supplier.set(supplier_search)
    app.apply_filters()
    app.start_query(manual=False)
    wait_for_query(monitor)

    assert app.status.get().startswith("Concluído: 1 NF-e nova(s) com número.")
    assert app.tray_icon.shown == [("1 nova(s) NF-e encontrada(s). Abra o Monitor para conferir.",
                                    "TAVRO CONSULTA NF E")]
    stored = monitor.read("historico_notas.json")
    assert list(stored)[0] == known.key  # replaced in its place
    assert stored[known.key]["fornecedor"] == "Alfa Nova" and stored[known.key]["valor"] == "12.34"
    assert stored[known.key]["arquivo"].endswith(".xml") and stored[known.key]["arquivo"] != "/velho/3.xml"
    assert len(stored) == 2
    expected = ["501"] if supplier_search else ["501", "500"]
    assert listed_numbers(app) == expected
    app.clear_filters()
    assert listed_numbers(app) == ["501", "500"]
    assert [app.total_text.get(), app.launched_text.get()] == ["2", "1"]
    row = next(v for v in app._row_values.values() if v[4] == "500")
    assert row[2] == "Alfa Nova" and row[8] == "LANÇADA"



def test_invalid_form_at_a_tick_stops_monitoring(company_window, clock, boxes):
    monitor = company_window
    app = monitor.app
    app.toggle_monitoring()
    wait_for_query(monitor)
    app.password.set("")
    clock.advance(3660)
    app.schedule_tick()
    assert boxes == [("showerror", "Dados inválidos", "Informe a senha do certificado.")]
    assert not app.monitoring and app.timer_job is None and app.next_query_at is None
    assert app.btn.cget("text") == "SALVAR E INICIAR"
    assert app.auto_status.get() == "Monitoramento automático: parado"


def test_company_cnpj_with_letters_is_kept_whole(monitor, pki, boxes, monkeypatch):
    from sefaz_sim import pki as pki_module

    _key, certificate = pki_module.make_company_certificate(pki.ca, "12ABC34501DE35", "EMPRESA ALFA",
                                                            key=pki.company_key)
    app = monitor.start()
    monkeypatch.setattr(app, "start_query", lambda manual: None)
    app.cnpj.set("12.abc.345/01de-35")
    app.cert.set(pki.write_company_pfx("alfanumerico.pfx", certificate=certificate))
    app.password.set(pki.password)
    app.toggle_monitoring()
    assert boxes == [] and app.monitoring
    assert config(monitor)["cnpj"] == "12ABC34501DE35"


def test_history_that_cannot_be_saved_keeps_the_nsu(company_window, sefaz, company, docs, clock, boxes):
    from sefaz_sim import distribution

    monitor = company_window
    app = monitor.app
    stored = company.add_many([docs.res_nfe(numero=1), docs.res_nfe(numero=2)])
    blocker = os.path.join(monitor.main.DATA_DIR, "historico_notas.tmp")
    os.mkdir(blocker)
    before = config(monitor)
    # The first answer is the test's own, outside the service's sequence: the
    # service blocks a repeated query from below an ultNSU it returned (and any
    # query by NSU within the hour after ultNSU = maxNSU), and what is checked
    # here is only that the Monitor keeps its NSU when the history is not saved.
    sefaz.interpose(lambda request: distribution.answer(sefaz, "138", 2, 2, stored))
    app.start_query(manual=True)
    wait_for_query(monitor)
    assert [(kind, title) for kind, title, _ in boxes] == [("showerror", "Erro ao salvar")]
    assert "historico_notas" in boxes[0][2]
    assert not app.query_running
    assert listed_numbers(app) == ["2", "1"]  # nothing lost on screen
    assert app.ult_nsu.get() == "0" and config(monitor) == before
    assert not os.path.exists(monitor.main.CompanyFolder(monitor.main.DATA_DIR).historico_file)

    # Once the disk takes it again the same documents come back, are not listed twice, and are saved.
    os.rmdir(blocker)
    clock.advance(61 * 60)
    app.start_query(manual=True)
    wait_for_query(monitor)
    assert boxes[-1] == ("showinfo", "Consulta concluída",
                         "Foram adicionadas 0 NF-e nova(s) com número.\nÚltimo NSU: 000000000000002")
    assert listed_numbers(app) == ["2", "1"]
    assert len(monitor.read("historico_notas.json")) == 2
    assert config(monitor)["ult_nsu"] == "000000000000002"


def test_configuration_that_cannot_be_saved_stops_nothing_else(company_window, company, docs, boxes):
    monitor = company_window
    app = monitor.app
    company.add(docs.res_nfe(numero=9))
    os.mkdir(os.path.join(monitor.main.DATA_DIR, "config.tmp"))
    app.toggle_monitoring()  # monitoring cannot keep its NSU: it does not start
    assert [(kind, title) for kind, title, _ in boxes] == [("showerror", "Erro ao salvar")]
    assert not app.monitoring and not app.query_running

    app.start_query(manual=True)
    wait_for_query(monitor)
    assert [title for _, title, _ in boxes] == ["Erro ao salvar", "Erro ao salvar"]
    assert "config" in boxes[1][2]
    assert len(monitor.read("historico_notas.json")) == 1
    assert app.ult_nsu.get() == "000000000000001"  # the history holds the notes; the next query goes on


@pytest.mark.parametrize("recorded, wait_minutes, wait_words", [
    ("block", 61, "1 hora"),
    ("everything fetched", 61, "1 hora"),
    ("more pages", 10, "10 minutos"),
    ("nothing", 10, "10 minutos"),
])
def test_a_failure_waits_what_the_service_demands_or_ten_minutes(monitor, clock, boxes, recorded, wait_minutes,
                                                                 wait_words):
    app = monitor.start()
    app.cnpj.set("11222333000181")
    pacing = app.pacing
    if recorded == "block":
        pacing.record_block("11222333000181")
    elif recorded == "everything fetched":
        pacing.record_nsu_answer("11222333000181", "138", "000000000000009", "000000000000009")
    elif recorded == "more pages":
        pacing.record_nsu_answer("11222333000181", "138", "000000000000009", "000000000000090")
    app.monitoring = True
    app.query_running = True
    app.fail("SEFAZ retornou 999: Rejeição", False)
    assert not app.query_running
    assert app.next_query_at == clock() + monitor.main.datetime.timedelta(minutes=wait_minutes)
    assert app.auto_status.get() == "Falha: nova tentativa automática em " + wait_words
    assert boxes == []
