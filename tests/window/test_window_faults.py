"""Faults of the window: acts the user did not ask for, a start that a history
record could stop, failures and errors that vanished."""

import json
import os
import threading

import pytest

ROW_HEIGHT = 42


@pytest.fixture
def listed(monitor, note):
    """A window listing two notes, the older one selected; DANFE requests recorded."""
    monitor.write("historico_notas.json", {record["chave"]: record for record in (note(1, 101), note(2, 102))})
    app = monitor.start()
    requests = []
    app.view_selected_danfe = lambda event=None: requests.append(app.get_selected_key()) or "break"
    older = app.tree.get_children("")[1]
    app.tree.selection_set(older)
    monitor.root.update()
    return app, requests


def double_click(tree, x, y):
    for _ in range(2):
        tree.event_generate("<ButtonPress-1>", x=x, y=y)
        tree.event_generate("<ButtonRelease-1>", x=x, y=y)
    tree.update()


@pytest.mark.parametrize("target, acts", [
    ("first row", True),
    ("heading", False),
    ("column separator in the heading", False),
    ("empty area below the rows", False),
])
def test_double_click_acts_only_on_a_row(monitor, listed, target, acts):
    app, requests = listed
    tree = app.tree
    first_row = tree.get_children("")[0]
    top = tree.bbox(first_row)[1]
    width_of_date = int(tree.column("emissao", "width"))
    x, y = {
        "first row": (300, top + ROW_HEIGHT // 2),
        "heading": (300, top // 2),
        "column separator in the heading": (width_of_date, top // 2),
        "empty area below the rows": (300, tree.winfo_height() - 10),
    }[target]
    selected_before = app.get_selected_key()
    double_click(tree, x, y)
    if acts:
        # The row under the pointer is the one acted on.
        assert requests == [app._row_values[first_row][monitor.main.KEY_CELL]]
    else:
        assert requests == []
        assert app.get_selected_key() == selected_before


def test_absurd_history_fields_do_not_stop_the_start(monitor, note):
    absurd = dict(note(901, 1, "Absurdo"), nsu="9" * 5000)
    history = {
        "A": absurd,
        "B": note(7, 2, "Normal"),
        "C": note(["lista"], 3, {"nome": "dicionário"}, valor=12.5, serie=None, situacao=False),
        "D": "não é um registro",
        "E": note(8, {"n": 1}),
    }
    monitor.write("historico_notas.json", history)
    app = monitor.start()
    rows = [app._row_values[iid] for iid in app.tree.get_children("")]
    # An NSU that is no NSU sorts as 0, after the others; the wrong types are shown as text.
    assert [row[2] for row in rows] == ["Fornecedor Exemplo Ltda", "Normal", "Absurdo", "{'nome': 'dicionário'}"]
    assert rows[0][4] == "{'n': 1}"
    assert rows[3][6] == "12.5" and rows[3][7] == "False" and rows[3][5] == ""
    assert app.total_text.get() == "4"


def test_a_window_that_cannot_be_built_is_told(main, monkeypatch):
    if not os.environ.get("DISPLAY"):
        pytest.skip("no display; run the window tests under xvfb-run")
    shown = []
    monkeypatch.setattr(main, "_show_startup_failure", shown.append)

    def broken(self):
        raise KeyError("nsu")

    monkeypatch.setattr(main.App, "restore_historico", broken)
    assert main.main([]) == 1
    assert shown == ["Não foi possível abrir o monitor: 'nsu'\n\nOs detalhes foram registrados em "
                     + main.ERROR_LOG_FILE]
    with open(main.ERROR_LOG_FILE, encoding="utf-8") as handle:
        logged = handle.read()
    assert "Erro não tratado (início)" in logged and "restore_historico" in logged and "KeyError" in logged
    # The instance lock is given back: the next start is the Monitor again.
    instance = main.MonitorInstance("outra", find_seconds=0)
    assert instance.claim(None) == main.MonitorInstance.PRIMARY
    instance.release()


def read_error_log(main):
    with open(main.ERROR_LOG_FILE, encoding="utf-8") as handle:
        return handle.read()


def test_callback_and_thread_errors_reach_the_log_without_the_password(monitor, pki, monkeypatch):
    main = monitor.main
    app = monitor.start()
    app.cnpj.set(pki.cnpj)
    app.cert.set(pki.company_pfx)
    app.password.set("segredo-da-empresa")
    app.validate()
    monkeypatch.setattr(threading, "excepthook", lambda args: main.report_thread_exception(app, args))

    def callback():
        raise RuntimeError("falhou com segredo-da-empresa")

    monitor.root.after(0, callback)
    monitor.pump(lambda: app.status.get().startswith("Ocorreu um erro interno"))
    assert app.status.get() == main.INTERNAL_ERROR_TEXT % main.ERROR_LOG_FILE
    app.status.set("Sistema pronto")

    def thread_body():
        raise ValueError("-----BEGIN PRIVATE KEY-----\nMIIabc\n-----END PRIVATE KEY-----")

    worker = threading.Thread(target=thread_body, name="tarefa-de-teste")
    worker.start()
    worker.join()
    monitor.pump(lambda: app.status.get().startswith("Ocorreu um erro interno"))
    logged = read_error_log(main)
    assert "Erro não tratado (janela)" in logged and "in callback" in logged
    assert "Erro não tratado (linha de execução tarefa-de-teste)" in logged and "thread_body" in logged
    assert "segredo-da-empresa" not in logged and "falhou com [omitido]" in logged
    assert "MIIabc" not in logged and "[chave privada omitida]" in logged


def test_error_log_is_bounded_and_rotated(main, monkeypatch):
    monkeypatch.setattr(main, "ERROR_LOG_MAX_BYTES", 2000)
    log = main.ErrorLog()
    for number in range(40):
        try:
            raise RuntimeError("erro %d " % number + "x" * 100)
        except RuntimeError as exc:
            assert log.record("teste", type(exc), exc, exc.__traceback__)
    names = sorted(os.listdir(os.path.dirname(main.ERROR_LOG_FILE)))
    assert names == ["erros.log", "erros.log.1", "erros.log.2", "erros.log.3"]
    assert all(os.path.getsize(os.path.join(main.CompanyFolder(main.DATA_DIR).log_dir, name)) <= 2000 for name in names)
    assert "erro 39" in read_error_log(main)


class Dying(BaseException):
    """Ends a thread past every `except Exception`."""


def test_a_worker_that_dies_clears_the_query_mark(monitor, pki, monkeypatch):
    main = monitor.main
    app = monitor.start()
    monkeypatch.setattr(threading, "excepthook", lambda args: main.report_thread_exception(app, args))

    def dying(*args, **kwargs):
        raise Dying()

    monkeypatch.setattr(main, "consultar", dying)
    app.cnpj.set(pki.cnpj)
    app.cert.set(pki.company_pfx)
    app.password.set(pki.password)
    app.start_query(manual=False)
    monitor.pump(lambda: not app.query_running)
    monitor.pump(lambda: app.status.get().startswith("Ocorreu um erro interno"))
    assert "Dying" in read_error_log(main)
    # The next query can start, once the wait after a failure has passed.
    nothing = main.ResultadoConsulta(notas=[], ult_nsu="0", max_nsu="0", cstat="137")
    monkeypatch.setattr(main, "consultar", lambda *args, **kwargs: nothing)
    monitor.clock.advance(10 * 60)
    app.start_query(manual=False)
    monitor.pump(lambda: app.status.get().startswith("Concluído"))


def test_a_fault_of_the_program_in_a_job_is_logged_and_told(monitor, pki, monkeypatch, boxes):
    main = monitor.main

    def faulty(*args, **kwargs):
        return {}["nsu"]

    monkeypatch.setattr(main, "consultar", faulty)
    app = monitor.start()
    app.cnpj.set(pki.cnpj)
    app.cert.set(pki.company_pfx)
    app.password.set(pki.password)
    app.start_query(manual=True)
    monitor.pump(lambda: not app.query_running)
    told = "Erro interno (KeyError: 'nsu'); os detalhes foram registrados em " + main.ERROR_LOG_FILE
    assert boxes == [("showerror", "Erro", told)]
    assert "Erro não tratado (consulta)" in read_error_log(main) and "in faulty" in read_error_log(main)


# ---------------------------------------------------------------- failures of the queries after INICIAR

@pytest.fixture
def company_app(monitor, pki, sefaz):
    monitor.write("config.json", {"cnpj": pki.cnpj, "cert": pki.company_pfx, "ult_nsu": "0", "uf": "SP"})
    app = monitor.start()
    app.password.set(pki.password)
    notices = []

    class Icon:
        def notify(self, text, title):
            notices.append(text)

    app.tray_icon = Icon()
    return app, notices


def test_first_query_shows_its_failure_later_ones_notify_once_per_reason(monitor, company_app, sefaz, clock,
                                                                        boxes):
    app, notices = company_app
    refused = "O serviço da SEFAZ respondeu com erro (HTTP 503): Service Unavailable"
    sefaz.reply_once(503, b"fora do ar", "text/plain")
    app.toggle_monitoring()
    monitor.pump(lambda: not app.query_running)
    assert boxes == [("showerror", "Erro", refused)]
    assert app.status.get() == "Falha na consulta: " + refused

    def automatic_query(status=None, body=b""):
        if status is not None:
            sefaz.reply_once(status, body, "text/plain")
        clock.advance(61 * 60)  # past the service's hour after a success, and the wait after a failure
        app.update_countdown()
        monitor.pump(lambda: not app.query_running)

    automatic_query(503)
    automatic_query(503)
    automatic_query(500)
    assert len(boxes) == 1
    assert notices == ["Falha na consulta: " + refused,
                       "Falha na consulta: O serviço da SEFAZ respondeu com erro (HTTP 500): Internal Server Error"]
    assert app.status.get().startswith("Falha na consulta: O serviço da SEFAZ respondeu com erro (HTTP 500)")
    automatic_query()  # succeeds: the next failure is told again
    automatic_query(503)
    assert notices[2:] == ["Falha na consulta: " + refused]
    assert len(boxes) == 1


def test_a_wrong_password_in_a_later_query_is_told_in_portuguese(monitor, company_app, pki, clock, boxes):
    app, notices = company_app
    app.toggle_monitoring()
    monitor.pump(lambda: not app.query_running)
    app.password.set("trocada")
    clock.advance(61 * 60)  # past the service's hour: the failure is the password's, not the wait's
    app.start_query(manual=True)
    monitor.pump(lambda: not app.query_running)
    assert boxes == [("showerror", "Erro", "Não foi possível abrir o certificado A1: a senha está incorreta ou "
                      "o arquivo não é um certificado PKCS#12 (.pfx ou .p12).")]
    stored = json.loads(open(monitor.main.CompanyFolder(monitor.main.DATA_DIR).config_file, encoding="utf-8").read())
    assert stored["cnpj"] == pki.cnpj



def test_first_query_failing_on_a_later_page_keeps_its_notes_and_shows_the_box(monitor, company_app, company, docs,
                                                                             sefaz, boxes):
    app, _notices = company_app
    company.add_many(docs.res_nfe(numero=n) for n in range(1, 61))
    sefaz.interpose(lambda request: None)  # the first page as the service answers it
    sefaz.reply_once(503, b"<erro/>", "text/plain")
    app.toggle_monitoring()
    monitor.pump(lambda: not app.query_running)
    assert [box[:2] for box in boxes] == [("showerror", "Erro")] and "HTTP 503" in boxes[0][2]
    assert app.ult_nsu.get() == "000000000000050"
    assert len(monitor.main.CompanyFolder(monitor.main.DATA_DIR).load_historico()) == 50
