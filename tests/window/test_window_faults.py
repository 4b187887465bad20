"""Faults of the window: a start that cannot build it, and errors of callbacks and threads."""

import os
import threading

import pytest


def read_error_log(main):
    with open(main.ERROR_LOG_FILE, encoding="utf-8") as handle:
        return handle.read()


def test_a_window_that_cannot_be_built_is_told(main, monkeypatch):
    if not os.environ.get("DISPLAY"):
        pytest.skip("no display; run the window tests under xvfb-run")
    shown = []
    monkeypatch.setattr(main, "_show_startup_failure", shown.append)

    def broken(self):
        raise KeyError("nsu")

    monkeypatch.setattr(main.NotesRegister, "restore", broken)
    assert main.main([]) == 1
    assert shown == ["Não foi possível abrir o monitor: 'nsu'\n\nOs detalhes foram registrados em "
                     + main.ERROR_LOG_FILE]
    logged = read_error_log(main)
    assert "Erro não tratado (início)" in logged and "in broken" in logged and "KeyError" in logged
    # The instance lock is given back: the next start is the Monitor again.
    instance = main.MonitorInstance("outra", find_seconds=0)
    assert instance.claim(None) == main.MonitorInstance.PRIMARY
    instance.release()


def test_callback_and_thread_errors_reach_the_log_without_the_password(monitor, pki, monkeypatch):
    main = monitor.main
    app = monitor.start()
    app.cnpj.set(pki.cnpj)
    app.cert.set(pki.company_pfx)
    app.password.set("segredo-da-empresa")
    app.read_setup()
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
