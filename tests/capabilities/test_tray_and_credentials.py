"""The notification-area icon, the credential store and what a background start may do."""

import os
import threading
import time

import pytest
from keyring.backend import KeyringBackend
from keyring.backends import fail
import trayfakes

CNPJ = "11222333000181"


def entries_for(store):
    return {user: password for (service, user), password in store.entries.items() if service == "Quintarel"}


# ---------------------------------------------------------------- credential store and background start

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
def test_autostart_needs_all_four_conditions(main, headless, credential_store, tmp_path,
                                             case, changes, stored, cert_kind, expected):
    cert = tmp_path / "empresa.pfx"
    cert.write_bytes(b"pkcs12")
    certs = {"file": str(cert), "missing": str(tmp_path / "nada.pfx"), "folder": str(tmp_path)}
    config = {"cnpj": CNPJ, "cert": certs[cert_kind], "ult_nsu": "0", "uf": "SP", "autostart": True}
    config.update(changes)
    headless.write("config.json", {name: value for name, value in config.items() if value is not None})
    for user, password in stored.items():
        credential_store.set_password("Quintarel", user, password)
    assert main.can_autostart(headless.folder, main.CredentialStore()) is expected


def test_autostart_reads_the_configuration_afresh(main, headless, credential_store, tmp_path):
    cert = tmp_path / "empresa.pfx"
    cert.write_bytes(b"pkcs12")
    credentials = main.CredentialStore()
    assert main.can_autostart(headless.folder, credentials) is False
    headless.write("config.json", {"cnpj": CNPJ, "cert": str(cert), "ult_nsu": "0", "uf": "SP", "autostart": True})
    credential_store.set_password("Quintarel", CNPJ, "s")
    assert main.can_autostart(headless.folder, credentials) is True


@pytest.mark.parametrize("configured, stored, expected", [
    ("11.222.333/0001-81", {CNPJ: "senha da empresa", "default": "outra"}, "senha da empresa"),
    ("12.abc.345/01de-35", {"12ABC34501DE35": "com letras"}, "com letras"),
    ("", {"default": "sem CNPJ"}, "sem CNPJ"),
    ("../-", {"default": "sem CNPJ"}, "sem CNPJ"),
    (CNPJ, {"default": "não é desta empresa"}, ""),
    (CNPJ, {CNPJ: ""}, ""),
])
def test_start_reads_the_password_of_the_cnpj_or_default(headless, credential_store, configured, stored, expected):
    headless.write("config.json", {"cnpj": configured, "cert": "empresa.pfx"})
    for user, password in stored.items():
        credential_store.set_password("Quintarel", user, password)
    headless.start()
    assert headless.form.password == expected
    assert not headless.cycle.monitoring


def test_starting_monitoring_stores_the_password_under_the_new_cnpj(headless, credential_store, pki, monkeypatch):
    credential_store.set_password("Quintarel", "99888777000166", "antiga")
    cert = pki.write_company_pfx("nova-senha.pfx", password="  nova senha  ")
    headless.write("config.json", {"cnpj": "99888777000166", "cert": cert, "ult_nsu": "7", "uf": "SP"})
    headless.start()
    cycle = headless.cycle
    monkeypatch.setattr(cycle, "start_query", lambda manual: None)
    assert headless.form.password == "antiga"
    headless.form.cnpj = "11.222.333/0001-81"
    headless.form.password = "  nova senha  "
    assert cycle.toggle(keep_password=True)
    # Exactly as typed; the old company's entry stays.
    assert entries_for(credential_store) == {"99888777000166": "antiga", CNPJ: "  nova senha  "}
    cycle.stop()

    # Unticked: nothing is stored, the earlier entry is still read at the next start.
    headless.form.cert = pki.write_company_pfx("nao-guardar.pfx", password="não guardar")
    headless.form.password = "não guardar"
    assert cycle.toggle(keep_password=False)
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
def test_monitor_works_without_a_credential_store(main, headless, pki, sefaz, company, docs, feedback,
                                                  monkeypatch, store):
    import keyring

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
    headless.write("config.json", {"cnpj": pki.cnpj, "cert": pki.company_pfx, "ult_nsu": "0", "uf": "SP",
                                   "autostart": True})
    lost = []
    try:
        credentials = main.CredentialStore(on_lost=lambda: lost.append(1))
        began = time.monotonic()
        assert main.saved_password({"cnpj": pki.cnpj}, credentials) == ""
        assert main.can_autostart(headless.folder, credentials) is False
        assert time.monotonic() - began < 5
        assert credentials.available() is False and lost == [1]  # found out once, told once

        # Typed by hand, the password still serves: monitoring starts and the notes arrive.
        headless.start()
        headless.form.password = pki.password
        assert headless.cycle.toggle()
        headless.tick()
        headless.settle()
        assert feedback.boxes == [] and feedback.status.startswith("Concluído: 1 NF-e nova(s)")
    finally:
        release.set()


def test_a_store_that_fails_only_when_writing_is_said_once(main, credential_store, monkeypatch):
    lost = []
    credentials = main.CredentialStore(on_lost=lambda: lost.append(1))

    def refuse(service, user, password):
        raise RuntimeError("cofre bloqueado")

    monkeypatch.setattr(credential_store, "set_password", refuse)
    for _ in range(2):
        credentials.store(CNPJ, "x")
    assert lost == [1] and credentials.available() is False
    assert credentials.read(CNPJ) == ""


# ---------------------------------------------------------------- the icon

@pytest.fixture
def tray(main, monkeypatch):
    """A notification area that is always there (the fake library)."""
    return trayfakes.install(main, monkeypatch)


def presence(main, env, folder, lost=None):
    shown, ended = [], []
    made = main.TrayPresence(env, folder, show_window=lambda: shown.append(1), end_program=lambda: ended.append(1),
                             on_lost=(lambda: lost.append(1)) if lost is not None else None)
    return made, shown, ended


def test_icon_is_made_and_runs_on_its_own_thread(main, env, headless, tray):
    made, _shown, _ended = presence(main, env, headless.folder)
    assert made.start() is True
    icon = tray.icons[0]
    assert made.icon is icon
    assert (icon.name, icon.title) == ("TAVROConsultaNFe", "TAVRO CONSULTA NF E • ativo em segundo plano")
    assert icon.running.wait(5)
    assert icon.thread is not threading.main_thread() and icon.thread.daemon
    made.notify("texto", "título")
    assert icon.notified == [("texto", "título")] and made.notifications == 1
    made.quit()
    env.settle()


def test_icon_appears_where_the_platform_cannot_encode_the_bullet(main, env, headless, tray, monkeypatch):
    made_icon = tray.Icon

    def latin1_icon(name, image, title, menu):
        title.encode("latin-1")  # as X11 names a window: the bullet has no place there
        return made_icon(name, image, title, menu)

    monkeypatch.setattr(tray, "Icon", latin1_icon)
    made, _shown, _ended = presence(main, env, headless.folder)
    assert made.start() is True
    assert made.icon.title == "TAVRO CONSULTA NF E - ativo em segundo plano"
    made.quit()
    env.settle()


@pytest.mark.parametrize("pixels", [16, 20, 24])
def test_icon_is_legible_where_the_notification_area_shows_it(main, pixels):
    """As the system scales the icon down: a blue square whose white "NF" spans at least
    60 % of its height, the two letters apart, the corners see-through."""
    image = main.tray_image_at(pixels).convert("RGBA")
    assert image.size == (pixels, pixels)
    white = [[min(image.getpixel((x, y))[:3]) >= 200 and image.getpixel((x, y))[3] == 255 for x in range(pixels)]
             for y in range(pixels)]
    rows = [y for y in range(pixels) if any(white[y])]
    assert (rows[-1] - rows[0] + 1) / pixels >= 0.6
    columns = [x for x in range(pixels) if any(white[y][x] for y in range(pixels))]
    # Two letters: a run of white columns, a gap, another run.
    runs = sum(1 for x in columns if x - 1 not in columns)
    assert runs == 2
    assert image.getpixel((0, 0))[3] < 128 and image.getpixel((pixels // 2, 0))[3] == 255
    red, green, blue, _alpha = image.getpixel((pixels // 2, 1))
    assert blue > 200 and red < 80


@pytest.mark.parametrize("failure", trayfakes.TRAY_FAILURES)
def test_a_notification_area_that_fails_leaves_no_icon(main, env, headless, tray, monkeypatch, failure):
    lost = []
    made, _shown, _ended = presence(main, env, headless.folder, lost)
    trayfakes.fail(main, tray, monkeypatch, failure)
    started = made.start()
    env.settle()
    assert made.icon is None
    # What the window learns: at once when there was none, from the icon's loop when it went.
    assert (started, lost) == ((True, [1]) if failure == "loop fails" else (False, []))
    made.notify("texto", "título")  # nothing to show it: ignored
    if failure == "no notification area":
        assert tray.icons == []


@pytest.mark.parametrize("platform, env_vars, probes, expected", [
    ("win32", {}, (False, False), True),
    ("darwin", {"DISPLAY": ":0"}, (True, True), False),
    ("linux", {"PYSTRAY_BACKEND": "xorg"}, (False, False), True),
    ("linux", {"DISPLAY": ":0"}, (True, False), True),
    ("linux", {"DISPLAY": ":0"}, (False, True), True),
    ("linux", {"DISPLAY": ":0"}, (False, False), False),
    ("linux", {"DISPLAY": ":0"}, ("error", "error"), False),
])
def test_tray_host_probe(main, monkeypatch, platform, env_vars, probes, expected):
    monkeypatch.setattr(main.sys, "platform", platform)
    monkeypatch.delenv("PYSTRAY_BACKEND", raising=False)
    for name, value in env_vars.items():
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


def test_without_a_display_no_tray_host_is_found(main, monkeypatch):
    # No X server and no StatusNotifier host: no icon rather than a library logging errors forever.
    monkeypatch.setattr(main.sys, "platform", "linux")
    monkeypatch.delenv("PYSTRAY_BACKEND", raising=False)
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.setattr(main, "_status_notifier_watched", lambda: False)
    assert main.tray_host_available() is False
    assert os.environ.get("DISPLAY") is None
