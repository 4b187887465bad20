"""The notification-area icon, the credential store and the background start."""

import os
import threading
import time

import pytest
from keyring.backend import KeyringBackend
from keyring.backends import fail
from testbase import pump_until
from tray_helpers import ScheduledTk

CNPJ = "11222333000181"
START_TEXT = "Monitoramento iniciado. O sistema ficará trabalhando em segundo plano."
TRAY_MISSING = "sem ícone na área de notificação (fechar a janela encerra o monitor)"
KEYRING_MISSING = "sem cofre de senhas do sistema (a senha não fica salva)"


def entries_for(store):
    return {user: password for (service, user), password in store.entries.items() if service == "Quintarel"}


# ---------------------------------------------------------------- credential store

AUTOSTART_CASES = [
    # (case, configuration changes, stored passwords by user name, cert kind, expected)
    ("everything in place", {}, {CNPJ: "s"}, "file", True),
    ("CNPJ typed with punctuation", {"cnpj": "11.222.333/0001-81"}, {CNPJ: "s"}, "file", True),
    ("CNPJ with letters", {"cnpj": "12.abc.345/01de-35"}, {"12ABC34501DE35": "s"}, "file", True),
    ("autostart absent", {"autostart": None}, {CNPJ: "s"}, "file", False),
    ("autostart false", {"autostart": False}, {CNPJ: "s"}, "file", False),
    ("autostart as text", {"autostart": "true"}, {CNPJ: "s"}, "file", False),
    ("CNPJ of 13 digits", {"cnpj": "1122233300018"}, {"1122233300018": "s"}, "file", False),
    ("certificate missing", {}, {CNPJ: "s"}, "missing", False),
    ("certificate path is a folder", {}, {CNPJ: "s"}, "folder", False),
    ("no stored password", {}, {}, "file", False),
    ("empty stored password", {}, {CNPJ: ""}, "file", False),
    ("password of another CNPJ", {}, {"99888777000166": "s", "default": "s"}, "file", False),
]


@pytest.mark.parametrize("case, changes, stored, cert_kind, expected", AUTOSTART_CASES,
                         ids=[case[0] for case in AUTOSTART_CASES])
def test_autostart_needs_all_four_conditions(window, no_tray, credential_store, tmp_path,
                                             case, changes, stored, cert_kind, expected):
    cert = tmp_path / "empresa.pfx"
    cert.write_bytes(b"pkcs12")
    certs = {"file": str(cert), "missing": str(tmp_path / "nada.pfx"), "folder": str(tmp_path)}
    config = {"cnpj": CNPJ, "cert": certs[cert_kind], "ult_nsu": "0", "uf": "SP", "autostart": True}
    config.update(changes)
    window.write_config(**{name: value for name, value in config.items() if value is not None})
    for user, password in stored.items():
        credential_store.set_password("Quintarel", user, password)
    app = window.start()
    assert app.can_autostart() is expected


def test_autostart_reads_the_configuration_afresh(window, no_tray, credential_store, tmp_path):
    cert = tmp_path / "empresa.pfx"
    cert.write_bytes(b"pkcs12")
    app = window.start()
    assert app.can_autostart() is False
    window.write_config(cnpj=CNPJ, cert=str(cert), ult_nsu="0", uf="SP", autostart=True)
    credential_store.set_password("Quintarel", CNPJ, "s")
    assert app.can_autostart() is True


@pytest.mark.parametrize("configured, stored, expected", [
    ("11.222.333/0001-81", {CNPJ: "senha da empresa", "default": "outra"}, "senha da empresa"),
    ("12.abc.345/01de-35", {"12ABC34501DE35": "com letras"}, "com letras"),
    ("", {"default": "sem CNPJ"}, "sem CNPJ"),
    ("../-", {"default": "sem CNPJ"}, "sem CNPJ"),
    (CNPJ, {"default": "não é desta empresa"}, ""),
    (CNPJ, {CNPJ: ""}, ""),
])
def test_start_reads_the_password_of_the_cnpj_or_default(window, no_tray, credential_store,
                                                         configured, stored, expected):
    window.write_config(cnpj=configured, cert="empresa.pfx")
    for user, password in stored.items():
        credential_store.set_password("Quintarel", user, password)
    app = window.start()
    assert app.password.get() == expected
    assert not app.monitoring


def test_starting_monitoring_stores_the_password_under_the_new_cnpj(window, no_tray, credential_store, pki,
                                                                    monkeypatch):
    credential_store.set_password("Quintarel", "99888777000166", "antiga")
    cert = pki.write_company_pfx("nova-senha.pfx", password="  nova senha  ")
    window.write_config(cnpj="99888777000166", cert=cert, ult_nsu="7", uf="SP")
    app = window.start()
    monkeypatch.setattr(app, "start_query", lambda manual: None)
    assert app.password.get() == "antiga"
    app.cnpj.set("11.222.333/0001-81")
    app.password.set("  nova senha  ")
    app.toggle_monitoring()
    assert app.monitoring
    # Exactly as typed; the old company's entry stays.
    assert entries_for(credential_store) == {"99888777000166": "antiga", CNPJ: "  nova senha  "}
    app.stop_monitoring()

    # Unticked: nothing is stored, the earlier entry is still read at the next start.
    app.save_password.set(False)
    app.cert.set(pki.write_company_pfx("nao-guardar.pfx", password="não guardar"))
    app.password.set("não guardar")
    app.toggle_monitoring()
    assert app.monitoring
    assert credential_store.get_password("Quintarel", CNPJ) == "  nova senha  "


class BrokenKeyring(KeyringBackend):
    """A store that is there but fails (a locked keychain) or never answers."""

    priority = 1
    hang = None

    def get_password(self, service, username):
        if self.hang is not None:
            self.hang.wait(10)
        raise RuntimeError("cofre bloqueado")

    def set_password(self, service, username, password):
        raise RuntimeError("cofre bloqueado")

    def delete_password(self, service, username):
        raise RuntimeError("cofre bloqueado")


@pytest.mark.parametrize("store", ["no backend", "failing", "not answering"])
def test_monitor_works_without_a_credential_store(window, no_tray, pki, sefaz, company, docs, boxes,
                                                  monkeypatch, store):
    import keyring

    main = window.main
    release = threading.Event()
    if store == "no backend":
        keyring.set_keyring(fail.Keyring())
    else:
        broken = BrokenKeyring()
        if store == "not answering":
            broken.hang = release
            monkeypatch.setattr(main, "SYSTEM_SERVICE_TIMEOUT_SECONDS", 0.2)
        keyring.set_keyring(broken)
    company.add(docs.res_nfe(numero=321))
    window.write_config(cnpj=pki.cnpj, cert=pki.company_pfx, ult_nsu="0", uf="SP", autostart=True)
    try:
        began = time.monotonic()
        app = window.start(argv=["--background"], withdrawn=True)
        assert time.monotonic() - began < 5
        assert app.password.get() == ""
        assert app.can_autostart() is False
        assert window.root.scheduled() == [(2500, "announce_start")]
        # Said once, after the start-up status, with the missing notification area.
        start, _, missing = app.status.get().partition(" — ")
        assert start == "Sistema pronto" and sorted(missing.split("; ")) == sorted([KEYRING_MISSING, TRAY_MISSING])
        assert "disabled" in app.save_password_check.state()

        # Typed by hand, the password still serves: monitoring starts and the notes arrive.
        app.password.set(pki.password)
        app.toggle_monitoring()
        window.pump(lambda: not app.query_running)
        assert app.monitoring and boxes == []
        assert app.status.get().startswith("Concluído: 1 NF-e nova(s)")
    finally:
        release.set()


def test_a_store_that_fails_only_when_writing_is_said_once(window, no_tray, credential_store, pki,
                                                           monkeypatch, boxes):
    window.write_config(cnpj=CNPJ, cert=pki.write_company_pfx("senha-x.pfx", password="x"), ult_nsu="0", uf="SP")
    app = window.start()
    monkeypatch.setattr(app, "start_query", lambda manual: None)
    trail = []
    app.status.trace_add("write", lambda *_: trail.append(app.status.get()))

    def refuse(service, user, password):
        raise RuntimeError("cofre bloqueado")

    monkeypatch.setattr(credential_store, "set_password", refuse)
    app.password.set("x")
    for _ in range(2):
        app.toggle_monitoring()
        assert app.monitoring
        app.stop_monitoring()
    assert trail.count("Sem cofre de senhas do sistema (a senha não fica salva)") == 1
    assert boxes == []
    assert "disabled" in app.save_password_check.state()


# ---------------------------------------------------------------- background start

def configure_company(window, pki, credential_store, autostart=True, password=True):
    config = {"cnpj": pki.cnpj, "cert": pki.company_pfx, "ult_nsu": "0", "uf": "SP"}
    if autostart is not None:
        config["autostart"] = autostart
    window.write_config(**config)
    if password:
        credential_store.set_password("Quintarel", pki.cnpj, pki.password)


def run_entry_point(window, monkeypatch, argv, drive):
    """Runs the real entry point on a `ScheduledTk`; `drive(root, app)` stands for the event loop."""
    main = window.main
    made = {}

    class DrivenTk(ScheduledTk):
        def mainloop(self, n=0):
            drive(self, made["app"])

    original_app = main.App

    def build(root, argv):
        made["app"] = original_app(root, argv=argv)
        made["app"].open_document = window.opened.append
        return made["app"]

    monkeypatch.setattr(main.tk, "Tk", DrivenTk)
    monkeypatch.setattr(main, "App", build)
    assert main.main(list(argv)) == 0
    return made["app"]


def test_background_start_with_autostart(window, tray, pki, sefaz, company, docs, credential_store, monkeypatch):
    if not os.environ.get("DISPLAY"):
        pytest.skip("no display; run the window tests under xvfb-run")
    company.add_many([docs.res_nfe(numero=11), docs.proc_nfe(numero=12)])
    configure_company(window, pki, credential_store)
    seen = {}

    def drive(root, app):
        seen["after_construction"] = (root.scheduled(), root.state(), app.password.get())
        root.advance(799)
        seen["before_800"] = app.monitoring
        root.advance(1, pump=lambda: None)
        seen["at_800"] = (app.monitoring, app.query_running or app.status.get().startswith("Concluído"))
        deadline = time.monotonic() + 30
        while app.query_running and time.monotonic() < deadline:
            root.update()
            time.sleep(0.005)
        root.advance(2500 - 800)
        seen["icon"] = tray.icons[0]
        seen["window"] = (root.ever_mapped, root.state())
        seen["fired"] = [name for _due, name in root.fired if name != "schedule_tick"]
        seen["rows"] = [app._row_values[iid][4] for iid in app.tree.get_children("")]
        root.destroy()

    run_entry_point(window, monkeypatch, ["--background"], drive)
    assert seen["after_construction"] == (
        [(800, "auto_begin"), (1200, "hide_window"), (2500, "announce_start")], "withdrawn", pki.password)
    assert seen["before_800"] is False
    assert seen["at_800"] == (True, True)
    assert seen["fired"] == ["auto_begin", "hide_window", "announce_start"]
    assert seen["window"] == (False, "withdrawn")
    # The password is stored again and the configuration written when monitoring starts.
    assert credential_store.get_password("Quintarel", pki.cnpj) == pki.password
    assert window.read_config()["autostart"] is True and window.read_config()["ult_nsu"] == "000000000000002"
    assert seen["rows"] == ["12", "11"]
    # Monitoring started, but the news of the first query came first: the older
    # start notice no longer follows it.
    assert seen["icon"].notified == [
        ("2 nova(s) NF-e encontrada(s). Abra o Monitor para conferir.", "TAVRO CONSULTA NF E"),
    ]


def test_background_start_announces_monitoring_when_it_started(window, tray, pki, sefaz, credential_store,
                                                                monkeypatch):
    if not os.environ.get("DISPLAY"):
        pytest.skip("no display; run the window tests under xvfb-run")
    configure_company(window, pki, credential_store)
    seen = {}

    def drive(root, app):
        root.advance(800)
        pump_until(root, lambda: not app.query_running, 30)  # nothing new: no notification of its own
        root.advance(2500 - 800)
        seen["notified"] = list(tray.icons[0].notified)
        seen["monitoring"] = app.monitoring
        root.destroy()

    run_entry_point(window, monkeypatch, ["--background"], drive)
    assert seen == {"notified": [(START_TEXT, "TAVRO CONSULTA NF E")], "monitoring": True}


@pytest.mark.parametrize("autostart, password", [(None, True), (False, True), (True, False)])
def test_background_start_without_autostart(window, tray, pki, credential_store, monkeypatch, autostart, password):
    if not os.environ.get("DISPLAY"):
        pytest.skip("no display; run the window tests under xvfb-run")
    configure_company(window, pki, credential_store, autostart=autostart, password=password)
    seen = {}

    def drive(root, app):
        seen["scheduled"] = root.scheduled()
        root.advance(5000)
        seen["state"] = (root.ever_mapped, root.state(), app.monitoring, app.query_running)
        seen["notified"] = list(tray.icons[0].notified)
        root.destroy()

    run_entry_point(window, monkeypatch, ["--background"], drive)
    assert seen["scheduled"] == [(2500, "announce_start")]
    assert seen["state"] == (False, "withdrawn", False, False)
    # Monitoring did not start, so it is not announced.
    assert seen["notified"] == []


def test_ordinary_start_shows_the_window_and_waits(window, tray, pki, credential_store, monkeypatch):
    if not os.environ.get("DISPLAY"):
        pytest.skip("no display; run the window tests under xvfb-run")
    configure_company(window, pki, credential_store)
    seen = {}

    def drive(root, app):
        seen["scheduled"] = root.scheduled()
        root.advance(5000)
        root.update()
        seen["state"] = (root.state(), app.monitoring, app.password.get(), app.btn.cget("text"))
        seen["notified"] = list(tray.icons[0].notified)
        root.destroy()

    run_entry_point(window, monkeypatch, [], drive)
    assert seen["scheduled"] == []
    assert seen["state"] == ("normal", False, pki.password, "INICIAR MONITORAMENTO")
    assert seen["notified"] == []


# ---------------------------------------------------------------- the icon

def test_icon_is_made_and_runs_on_its_own_thread(window, tray):
    app = window.start()
    icon = tray.icons[0]
    assert app.tray_icon is icon
    assert (icon.name, icon.title) == ("TAVROConsultaNFe", "TAVRO CONSULTA NF E • ativo em segundo plano")
    assert icon.running.wait(5)
    assert icon.thread is not threading.main_thread() and icon.thread.daemon
    assert app.status.get() == "Sistema pronto"
    # Without "--background" there is no start notification.
    assert window.root.scheduled() == []


def test_icon_image(main):
    from PIL import Image

    image = main.draw_tray_image()
    assert (image.size, image.mode) == ((64, 64), "RGB")
    background, blue = (0x0F, 0x1A, 0x32), (0x31, 0x5E, 0xFB)
    assert image.getpixel((0, 0)) == background and image.getpixel((63, 63)) == background
    # Corners rounded with radius 14: the box's corner pixel is background, its edges are blue.
    assert image.getpixel((5, 5)) == background and image.getpixel((59, 59)) == background
    assert image.getpixel((5, 32)) == blue and image.getpixel((59, 32)) == blue
    assert image.getpixel((32, 5)) == blue and image.getpixel((32, 59)) == blue
    assert image.getpixel((4, 32)) == background and image.getpixel((60, 32)) == background
    # "NF" in the default font (anti-aliased): near-white pixels from (16, 20) on, none left of it.
    def whitish(box):
        return [colour for _count, colour in image.crop(box).getcolors(4096) if min(colour) > 200]

    assert whitish((16, 20, 40, 36)) and not whitish((6, 6, 15, 58)) and not whitish((6, 6, 58, 19))
    assert isinstance(image, Image.Image)


def test_icon_menu_with_the_real_library(window, no_tray, monkeypatch):
    pystray = pytest.importorskip("pystray")
    app = window.start()
    menu = app._tray_menu(pystray)
    items = list(menu.items)
    assert [item.text for item in items if item is not pystray.Menu.SEPARATOR] == [
        "Abrir TAVRO CONSULTA NF E", "Abrir DANFEs", "Abrir XMLs", "Encerrar monitor"]
    assert [item.default for item in items] == [True, False, False, False, False, False]
    assert items[1] is pystray.Menu.SEPARATOR and items[4] is pystray.Menu.SEPARATOR

    class Icon:
        stopped = False

        def stop(self):
            self.stopped = True

    icon = Icon()
    app.tray_icon = icon
    # Menu entries run on the icon's thread: the folders open there, the window waits for the event loop.
    window.root.withdraw()
    window.root.update()
    run_on_icon_thread(lambda: items[2](icon))
    run_on_icon_thread(lambda: items[3](icon))
    window.pump(lambda: len(window.opened) == 2)
    assert sorted(window.opened) == sorted([app.folder.pdf_dir, app.folder.xml_dir])
    run_on_icon_thread(lambda: items[0](icon))
    assert window.root.state() == "withdrawn"
    window.pump(lambda: window.root.state() == "normal")

    run_on_icon_thread(lambda: items[5](icon))
    assert icon.stopped
    window.pump(lambda: not root_exists(window.root))


def run_on_icon_thread(action):
    thread = threading.Thread(target=action)
    thread.start()
    thread.join(5)


def root_exists(root):
    try:
        return bool(root.winfo_exists())
    except Exception:
        return False


def test_close_box_hides_and_the_icon_brings_the_window_back(window, tray):
    app = window.start()
    app.filter_supplier.set("alfa")
    window.root.tk.eval(window.root.protocol("WM_DELETE_WINDOW"))
    window.root.update()
    assert window.root.state() == "withdrawn"
    default = next(item for item in tray.icons[0].menu.items if item.default)
    run_on_icon_thread(default.action)
    window.pump(lambda: window.root.state() == "normal")
    assert app.filter_supplier.get() == "alfa"


def test_quit_during_a_query_ends_at_once(window, tray, monkeypatch):
    app = window.start()
    icon = tray.icons[0]
    app.query_running = True  # a query that would take minutes
    quit_entry = [item for item in icon.menu.items if item.text == "Encerrar monitor"][0]
    run_on_icon_thread(quit_entry.action)
    assert icon.stopped.is_set()
    window.pump(lambda: not root_exists(window.root), timeout=5)


@pytest.mark.parametrize("failure", ["cannot create", "loop fails"])
def test_a_notification_area_that_fails_leaves_the_window_reachable(window, tray, monkeypatch, failure):
    if failure == "cannot create":
        monkeypatch.setattr(tray, "Icon", lambda *args: (_ for _ in ()).throw(OSError("sem bandeja")))
    else:
        tray.run_error = RuntimeError("DBus fora do ar")
    app = window.start()
    window.pump(lambda: app.tray_icon is None and TRAY_MISSING in app.status.get().lower())
    if failure == "cannot create":
        assert app.status.get() == "Sistema pronto — " + TRAY_MISSING
    # Nothing could bring a hidden window back, so the close box ends the program.
    window.root.tk.eval(window.root.protocol("WM_DELETE_WINDOW"))
    window.pump(lambda: not root_exists(window.root))


def test_without_a_tray_host_no_icon_is_made(window, main, monkeypatch):
    if os.environ.get("PYSTRAY_BACKEND") or main._xembed_tray_owned():
        pytest.skip("this display has a notification area")
    loaded = []
    monkeypatch.setattr(main, "load_tray_backend", lambda: loaded.append(1))
    app = window.start()
    assert main.tray_host_available() is False
    assert app.tray_icon is None and loaded == []
    assert app.status.get() == "Sistema pronto — " + TRAY_MISSING
    app.notify("texto", "título")  # nothing to show it: ignored


@pytest.mark.parametrize("platform, env, probes, expected", [
    ("win32", {}, (False, False), True),
    ("darwin", {"DISPLAY": ":0"}, (True, True), False),
    ("linux", {"PYSTRAY_BACKEND": "xorg"}, (False, False), True),
    ("linux", {"DISPLAY": ":0"}, (True, False), True),
    ("linux", {"DISPLAY": ":0"}, (False, True), True),
    ("linux", {"DISPLAY": ":0"}, (False, False), False),
    ("linux", {"DISPLAY": ":0"}, ("error", "error"), False),
])
def test_tray_host_probe(main, monkeypatch, platform, env, probes, expected):
    monkeypatch.setattr(main.sys, "platform", platform)
    monkeypatch.delenv("PYSTRAY_BACKEND", raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)

    def probe(answer):
        def run():
            if answer == "error":
                raise OSError("barramento fora do ar")
            return answer
        return run

    monkeypatch.setattr(main, "_xembed_tray_owned", probe(probes[0]))
    monkeypatch.setattr(main, "_status_notifier_watched", probe(probes[1]))
    assert main.tray_host_available() is expected
