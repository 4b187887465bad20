"""Failures of the queries: a worker that dies, a fault of the program, the first query
after INICIAR, a password changed later, a later page that fails."""

import threading



def read_error_log(main):
    with open(main.ERROR_LOG_FILE, encoding="utf-8") as handle:
        return handle.read()


class Dying(BaseException):
    """Ends a thread past every `except Exception`."""


def test_a_worker_that_dies_clears_the_query_mark(company_desk, main, env, feedback, monkeypatch):
    headless = company_desk
    cycle = headless.cycle
    told = []
    monkeypatch.setattr(threading, "excepthook", lambda args: main.report_thread_exception(None, args)
                        or told.append(args.exc_type))

    def dying(*args, **kwargs):
        raise Dying()

    monkeypatch.setattr(main, "consultar", dying)
    cycle.start_query(manual=False)
    headless.settle()
    assert not cycle.query_running and told == [Dying]
    assert feedback.status == "Falha na consulta: A consulta foi interrompida por um erro interno."
    assert "Dying" in read_error_log(main)
    # The next query can start, once the wait after a failure has passed.
    nothing = main.ResultadoConsulta(notas=[], ult_nsu="0", max_nsu="0", cstat="137")
    monkeypatch.setattr(main, "consultar", lambda *args, **kwargs: nothing)
    env.advance(10 * 60)
    cycle.start_query(manual=False)
    headless.settle()
    assert feedback.status.startswith("Concluído")


def test_a_fault_of_the_program_in_a_job_is_logged_and_told(company_desk, main, feedback, monkeypatch):
    def faulty(*args, **kwargs):
        return {}["nsu"]

    monkeypatch.setattr(main, "consultar", faulty)
    company_desk.cycle.start_query(manual=True)
    company_desk.settle()
    told = "Erro interno (KeyError: 'nsu'); os detalhes foram registrados em " + main.ERROR_LOG_FILE
    assert feedback.boxes == [("showerror", "Erro", told)]
    assert "Erro não tratado (consulta)" in read_error_log(main) and "in faulty" in read_error_log(main)


def test_a_fault_of_the_program_shows_no_secret(company_desk, main, pki, feedback, env, monkeypatch):
    # The box, the status line and the notification are blanked as the error log is.
    def faulty(*args, **kwargs):
        raise TypeError("senha %r recusada" % pki.password)

    monkeypatch.setattr(main, "consultar", faulty)
    cycle = company_desk.cycle
    assert cycle.toggle() is True
    company_desk.tick()
    company_desk.settle()
    env.advance(10 * 60)
    company_desk.tick()
    company_desk.settle()
    shown = [text for _, _, text in feedback.boxes] + feedback.statuses + [text for text, _ in feedback.notices]
    assert any("senha '[omitido]' recusada" in text for text in shown) and len(feedback.notices) == 1
    assert not any(pki.password in text for text in shown)
    assert pki.password not in read_error_log(main)


def test_first_query_shows_its_failure_later_ones_notify_once_per_reason(company_desk, sefaz, env, feedback):
    headless = company_desk
    refused = "O serviço da SEFAZ respondeu com erro (HTTP 503): Service Unavailable"
    sefaz.reply_once(503, b"fora do ar", "text/plain")
    headless.cycle.toggle()
    headless.tick()
    headless.settle()
    assert feedback.boxes == [("showerror", "Erro", refused)]
    assert feedback.status == "Falha na consulta: " + refused

    def automatic_query(status=None, body=b""):
        if status is not None:
            sefaz.reply_once(status, body, "text/plain")
        env.advance(61 * 60)  # past the service's hour after a success, and the wait after a failure
        headless.tick()
        headless.settle()

    automatic_query(503)
    automatic_query(503)
    automatic_query(500)
    assert len(feedback.boxes) == 1
    notices = [text for text, _title in feedback.notices]
    assert notices == ["Falha na consulta: " + refused,
                       "Falha na consulta: O serviço da SEFAZ respondeu com erro (HTTP 500): Internal Server Error"]
    assert feedback.status.startswith("Falha na consulta: O serviço da SEFAZ respondeu com erro (HTTP 500)")
    automatic_query()  # succeeds: the next failure is told again
    automatic_query(503)
    assert [text for text, _title in feedback.notices][2:] == ["Falha na consulta: " + refused]
    assert len(feedback.boxes) == 1


def test_a_wrong_password_in_a_later_query_is_told_in_portuguese(company_desk, pki, env, feedback):
    headless = company_desk
    headless.cycle.toggle()
    headless.tick()
    headless.settle()
    headless.form.password = "trocada"
    env.advance(61 * 60)  # past the service's hour: the failure is the password's, not the wait's
    headless.cycle.start_query(manual=True)
    headless.settle()
    assert feedback.boxes == [("showerror", "Erro", "Não foi possível abrir o certificado A1: a senha está incorreta "
                               "ou o arquivo não é um certificado PKCS#12 (.pfx ou .p12).")]
    assert headless.read("config.json")["cnpj"] == pki.cnpj


def test_first_query_failing_on_a_later_page_keeps_its_notes_and_shows_the_box(company_desk, company, docs, sefaz,
                                                                             feedback):
    headless = company_desk
    company.add_many(docs.res_nfe(numero=n) for n in range(1, 61))
    sefaz.interpose(lambda request: None)  # the first page as the service answers it
    sefaz.reply_once(503, b"<erro/>", "text/plain")
    headless.cycle.toggle()
    headless.tick()
    headless.settle()
    assert [box[:2] for box in feedback.boxes] == [("showerror", "Erro")] and "HTTP 503" in feedback.boxes[0][2]
    assert headless.cycle.ult_nsu == "000000000000050"
    assert len(headless.folder.load_historico()) == 50
