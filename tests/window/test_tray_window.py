"""The window with the notification-area icon, the credential store and a background start."""

import os
import threading
import time

import pytest
import trayfakes
from keyring.backends import fail
from testbase import pump_until

START_TEXT = "Monitoramento iniciado. O sistema ficará trabalhando em segundo plano."
TRAY_MISSING = "sem ícone na área de notificação (fechar a janela encerra o monitor)"
KEYRING_MISSING = "sem cofre de senhas do sistema (a senha não fica salva)"


def configure_company(monitor, pki, credential_store, autostart=True, password=True):
    config = {"cnpj": pki.cnpj, "cert": pki.company_pfx, "ult_nsu": "0", "uf": "SP"}
    if autostart is not None:
        config["autostart"] = autostart
    monitor.write("config.json", config)
    if password:
        credential_store.set_password("Quintarel", pki.cnpj, pki.password)


def run_entry_point(monitor, monkeypatch, argv, drive):
    """Runs the real entry point on a `ScheduledTk`; `drive(root, app)` stands for the event loop."""
    from window_helpers import ScheduledTk

    main = monitor.main
    made = {}

    class DrivenTk(ScheduledTk):
        def mainloop(self, n=0):
            drive(self, made["app"])

    original_app = main.App

    def build(root, argv):
        made["app"] = original_app(root, argv=argv, env=monitor.env())
        return made["app"]

    monkeypatch.setattr(main.tk, "Tk", DrivenTk)
    monkeypatch.setattr(main, "App", build)
    assert main.main(list(argv)) == 0
    return made["app"]


def test_background_start_with_autostart(monitor, tray, pki, sefaz, company, docs, credential_store, monkeypatch):
    if not os.environ.get("DISPLAY"):
        pytest.skip("no display; run the window tests under xvfb-run")
    company.add_many([docs.res_nfe(numero=11), docs.proc_nfe(numero=12)])
    configure_company(monitor, pki, credential_store)
    seen = {}

    def drive(root, app):
        cycle = app.company.cycle
        seen["after_construction"] = (root.scheduled(), root.state(), app.password.get())
        root.advance(799)
        seen["before_800"] = cycle.monitoring
        root.advance(1, pump=lambda: None)
        seen["at_800"] = (cycle.monitoring, cycle.query_running or app.status.get().startswith("Concluído"))
        deadline = time.monotonic() + 30
        while cycle.query_running and time.monotonic() < deadline:
            root.update()
            time.sleep(0.005)
        root.advance(2500 - 800)
        seen["icon"] = tray.icons[0]
        seen["window"] = (root.ever_mapped, root.state())
        seen["fired"] = [name for _due, name in root.fired if name != "schedule_tick"]
        seen["rows"] = [app.table.cells(iid).numero for iid in app.table.tree.get_children("")]
        root.destroy()

    run_entry_point(monitor, monkeypatch, ["--background"], drive)
    assert seen["after_construction"] == (
        [(800, "auto_begin"), (1200, "hide_window"), (2500, "announce_start")], "withdrawn", pki.password)
    assert seen["before_800"] is False
    assert seen["at_800"] == (True, True)
    assert seen["fired"] == ["auto_begin", "hide_window", "announce_start"]
    assert seen["window"] == (False, "withdrawn")
    # The password is stored again and the configuration written when monitoring starts.
    assert credential_store.get_password("Quintarel", pki.cnpj) == pki.password
    assert monitor.read("config.json")["autostart"] is True
    assert monitor.read("config.json")["ult_nsu"] == "000000000000002"
    assert seen["rows"] == ["12", "11"]
    # Monitoring started, but the news of the first query came first: the older
    # start notice no longer follows it.
    assert seen["icon"].notified == [
        ("2 nova(s) NF-e encontrada(s). Abra o Monitor para conferir.", "TAVRO CONSULTA NF E"),
    ]


def test_background_start_announces_monitoring_when_it_started(monitor, tray, pki, sefaz, credential_store,
                                                                monkeypatch):
    if not os.environ.get("DISPLAY"):
        pytest.skip("no display; run the window tests under xvfb-run")
    configure_company(monitor, pki, credential_store)
    seen = {}

    def drive(root, app):
        root.advance(800)
        pump_until(root, lambda: not app.company.cycle.query_running, 30)  # nothing new: no notification of its own
        root.advance(2500 - 800)
        seen["notified"] = list(tray.icons[0].notified)
        seen["monitoring"] = app.company.cycle.monitoring
        root.destroy()

    run_entry_point(monitor, monkeypatch, ["--background"], drive)
    assert seen == {"notified": [(START_TEXT, "TAVRO CONSULTA NF E")], "monitoring": True}


@pytest.mark.parametrize("autostart, password", [(None, True), (False, True), (True, False)])
def test_background_start_without_autostart(monitor, tray, pki, credential_store, monkeypatch, autostart, password):
    if not os.environ.get("DISPLAY"):
        pytest.skip("no display; run the window tests under xvfb-run")
    configure_company(monitor, pki, credential_store, autostart=autostart, password=password)
    seen = {}

    def drive(root, app):
        seen["scheduled"] = root.scheduled()
        root.advance(5000)
        seen["state"] = (root.ever_mapped, root.state(), app.company.cycle.monitoring, app.company.cycle.query_running)
        seen["notified"] = list(tray.icons[0].notified)
        root.destroy()

    run_entry_point(monitor, monkeypatch, ["--background"], drive)
    assert seen["scheduled"] == [(2500, "announce_start")]
    assert seen["state"] == (False, "withdrawn", False, False)
    # Monitoring did not start, so it is not announced.
    assert seen["notified"] == []


def test_ordinary_start_shows_the_window_and_waits(monitor, tray, pki, credential_store, monkeypatch):
    if not os.environ.get("DISPLAY"):
        pytest.skip("no display; run the window tests under xvfb-run")
    configure_company(monitor, pki, credential_store)
    seen = {}

    def drive(root, app):
        seen["scheduled"] = root.scheduled()
        root.advance(5000)
        root.update()
        seen["state"] = (root.state(), app.company.cycle.monitoring, app.password.get(), app.btn.cget("text"))
        seen["notified"] = list(tray.icons[0].notified)
        seen["status"] = app.status.get()
        root.destroy()

    run_entry_point(monitor, monkeypatch, [], drive)
    assert seen["scheduled"] == []
    assert seen["state"] == ("normal", False, pki.password, "INICIAR MONITORAMENTO")
    # The icon is there: nothing to tell of the notification area; no start notification.
    assert seen["notified"] == [] and seen["status"] == "Sistema pronto"


def test_without_a_credential_store_the_box_is_disabled_and_it_is_said(monitor, no_tray, pki, credential_store):
    import keyring

    keyring.set_keyring(fail.Keyring())
    configure_company(monitor, pki, credential_store, password=False)
    app = monitor.start(argv=["--background"], scheduled=True, withdrawn=True)
    assert app.password.get() == ""
    assert monitor.root.scheduled() == [(2500, "announce_start")]
    # Said once, after the start-up status, with the missing notification area.
    start, _, missing = app.status.get().partition(" — ")
    assert start == "Sistema pronto" and sorted(missing.split("; ")) == sorted([KEYRING_MISSING, TRAY_MISSING])
    assert "disabled" in app.save_password_check.state()


def test_a_store_that_fails_when_writing_disables_the_box_and_is_said_once(monitor, no_tray, credential_store, pki,
                                                                         monkeypatch, boxes):
    monitor.write("config.json", {"cnpj": pki.cnpj, "cert": pki.write_company_pfx("senha-x.pfx", password="x"),
                                  "ult_nsu": "0", "uf": "SP"})
    app = monitor.start()
    monkeypatch.setattr(app.company.cycle, "start_query", lambda manual: None)
    trail = []
    app.status.trace_add("write", lambda *_: trail.append(app.status.get()))

    def refuse(service, user, password):
        raise RuntimeError("cofre bloqueado")

    monkeypatch.setattr(credential_store, "set_password", refuse)
    app.password.set("x")
    for _ in range(2):
        app.toggle_monitoring()
        assert app.company.cycle.monitoring
        app.toggle_monitoring()
    assert trail.count("Sem cofre de senhas do sistema (a senha não fica salva)") == 1
    assert boxes == []
    assert "disabled" in app.save_password_check.state()


def test_the_start_fills_the_password_field(monitor, no_tray, credential_store):
    monitor.write("config.json", {"cnpj": "11.222.333/0001-81", "cert": "empresa.pfx"})
    credential_store.set_password("Quintarel", "11222333000181", "senha da empresa")
    app = monitor.start()
    assert app.password.get() == "senha da empresa" and not app.company.cycle.monitoring


def run_on_icon_thread(action):
    thread = threading.Thread(target=action)
    thread.start()
    thread.join(5)


def root_exists(root):
    try:
        return bool(root.winfo_exists())
    except Exception:
        return False


def test_icon_menu_with_the_real_library(monitor, no_tray):
    pystray = pytest.importorskip("pystray")
    app = monitor.start()
    items = list(app.tray.menu(pystray).items)
    assert [item.text for item in items if item is not pystray.Menu.SEPARATOR] == [
        "Abrir TAVRO CONSULTA NF E", "Abrir DANFEs", "Abrir XMLs", "Encerrar monitor"]
    assert [item.default for item in items] == [True, False, False, False, False, False]
    assert items[1] is pystray.Menu.SEPARATOR and items[4] is pystray.Menu.SEPARATOR

    class Icon:
        stopped = False

        def stop(self):
            self.stopped = True

    icon = Icon()
    app.tray.icon = icon
    # Menu entries run on the icon's thread: the folders open there, the window waits for the event loop.
    monitor.root.withdraw()
    monitor.root.update()
    run_on_icon_thread(lambda: items[2](icon))
    run_on_icon_thread(lambda: items[3](icon))
    monitor.pump(lambda: len(monitor.opened) == 2)
    assert sorted(monitor.opened) == sorted([monitor.folder.pdf_dir, monitor.folder.xml_dir])
    run_on_icon_thread(lambda: items[0](icon))
    assert monitor.root.state() == "withdrawn"
    monitor.pump(lambda: monitor.root.state() == "normal")

    run_on_icon_thread(lambda: items[5](icon))
    assert icon.stopped
    monitor.pump(lambda: not root_exists(monitor.root))


def test_close_box_hides_and_the_icon_brings_the_window_back(monitor, tray):
    app = monitor.start()
    app.filter_supplier.set("alfa")
    monitor.root.tk.eval(monitor.root.protocol("WM_DELETE_WINDOW"))
    monitor.root.update()
    assert monitor.root.state() == "withdrawn"
    default = next(item for item in tray.icons[0].menu.items if item.default)
    run_on_icon_thread(default.action)
    monitor.pump(lambda: monitor.root.state() == "normal")
    assert app.filter_supplier.get() == "alfa"


def test_quit_during_a_query_ends_at_once(monitor, tray):
    app = monitor.start()
    icon = tray.icons[0]
    app.company.cycle.query_running = True  # a query that would take minutes
    quit_entry = [item for item in icon.menu.items if item.text == "Encerrar monitor"][0]
    run_on_icon_thread(quit_entry.action)
    assert icon.stopped.is_set()
    monitor.pump(lambda: not root_exists(monitor.root), timeout=5)


@pytest.mark.parametrize("failure", trayfakes.TRAY_FAILURES)
def test_a_notification_area_that_fails_leaves_the_window_reachable(monitor, tray, main, monkeypatch, failure):
    trayfakes.fail(main, tray, monkeypatch, failure)
    app = monitor.start()
    monitor.pump(lambda: app.tray.icon is None and TRAY_MISSING in app.status.get().lower())
    if failure != "loop fails":
        assert app.status.get() == "Sistema pronto — " + TRAY_MISSING
    # Nothing could bring a hidden window back, so the close box ends the program.
    monitor.root.tk.eval(monitor.root.protocol("WM_DELETE_WINDOW"))
    monitor.pump(lambda: not root_exists(monitor.root))
