"""The start/stop button, the one-second timer and the read-outs of the monitoring cycle,
on a real window against the simulator."""

import os

import pytest


@pytest.fixture
def company_window(monitor, pki, sefaz):
    monitor.write("config.json", {"cnpj": pki.cnpj, "cert": pki.company_pfx, "ult_nsu": "0", "uf": "SP"})
    app = monitor.start()
    app.password.set(pki.password)
    return monitor


def test_the_button_starts_and_stops_the_timer_and_the_read_outs_follow(company_window, company, docs, clock,
                                                                       boxes):
    monitor = company_window
    app = monitor.app
    company.add_many([docs.res_nfe(numero=1), docs.res_nfe(numero=2)])
    assert app.btn.cget("text") == "INICIAR MONITORAMENTO"
    app.btn.invoke()
    # The first tick runs at once and starts the first query.
    assert app.btn.cget("text") == "PARAR MONITORAMENTO" and app.timer_job is not None
    assert app.auto_status.get() == "Monitoramento automático: consultando agora..."
    assert app.status.get() == "Consultando a SEFAZ..."
    monitor.pump(lambda: not app.company.cycle.query_running)
    assert app.ult_nsu.get() == "000000000000002"  # the "Último NSU:" read-out
    assert app.auto_status.get() == "Monitoramento automático: próxima verificação em 1 hora"
    assert app.total_text.get() == "2" and len(app.table.tree.get_children("")) == 2
    clock.advance(1)
    app.schedule_tick()
    assert app.auto_status.get() == ("Monitoramento automático: próxima verificação em 60:59 "
                                     "(intervalo exigido pela SEFAZ)")
    app.btn.invoke()
    assert app.btn.cget("text") == "SALVAR E INICIAR" and app.timer_job is None
    assert app.auto_status.get() == "Monitoramento automático: parado"
    assert boxes == []


def test_an_invalid_form_at_a_tick_stops_the_timer(company_window, clock, boxes):
    monitor = company_window
    app = monitor.app
    app.toggle_monitoring()
    monitor.pump(lambda: not app.company.cycle.query_running)
    app.password.set("")
    clock.advance(3660)
    app.schedule_tick()
    assert boxes == [("showerror", "Dados inválidos", "Informe a senha do certificado.")]
    assert app.timer_job is None and app.btn.cget("text") == "SALVAR E INICIAR"
    assert app.auto_status.get() == "Monitoramento automático: parado"


@pytest.mark.parametrize("answer, nsu", [(False, "000000000000042"), (True, "0")])
def test_reset_nsu_from_the_more_menu_asks_with_no_as_its_default(company_window, main, monkeypatch, answer, nsu):
    app = company_window.app
    app.company.cycle.ult_nsu = "000000000000042"
    app.cycle_changed()
    asked = []
    monkeypatch.setattr(main.messagebox, "askyesno",
                        lambda title, text, **options: asked.append((title, text, options)) or answer)
    app.maintenance_menu.invoke(1)  # MAIS > Manutenção > "Reiniciar NSU (avançado)..."
    ((title, text, options),) = asked
    assert (title, text) == ("Reiniciar NSU", main.RESET_NSU_QUESTION)
    assert options["default"] == "no" and options["icon"] == "warning"
    assert app.ult_nsu.get() == nsu


def test_a_recovered_last_nsu_is_told_and_shown(monitor, note):
    os.makedirs(monitor.folder.xml_dir, exist_ok=True)
    open(os.path.join(monitor.folder.xml_dir, "000000000000031_resNFe_v1.01.xsd.xml"), "wb").close()
    monitor.write("historico_notas.json", {"k": note(27, 1)})
    monitor.write("config.json", {"cnpj": "11222333000181", "cert": "", "ult_nsu": "3l", "uf": "SP"})
    app = monitor.start()
    assert app.ult_nsu.get() == "000000000000031"
    assert app.status.get().startswith('O último NSU salvo ("3l") não é um número; a consulta continuará do NSU '
                                       "000000000000031")
