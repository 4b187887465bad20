"""End-to-end cases of the Windows a Brazilian company really has: a user
folder with accents, an apostrophe and spaces, Desktop and Startup folders
that Windows reports elsewhere, no VBScript, and a proxy set only in
Windows' own settings."""
import struct
import time

from cases_python import (COMPLETION, SHORTCUT, FixtureServer, check_refused_as_untrusted,
                          expected_launcher, install_fake_python, programs,
                          run_download_check)
from harness import TITLE, case, check, check_equal, message_text, shortcut_script, to_windows

USER = "João D'Ávila Conceição"
STARTUP_DESCRIPTION = TITLE + " - iniciar com o Windows"
CONNECTIONS_KEY = ("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"
                   "\\Connections")
NO_PROXY_VARIABLES = {"HTTPS_PROXY": "", "HTTP_PROXY": ""}


class UserProfile:
    """A profile under the user's name, with its Desktop moved into OneDrive
    and a Startup folder under another name than the environment implies."""

    def __init__(self, ws):
        self.profile = ws.root / "Users" / USER
        self.local = self.profile / "AppData" / "Local"
        self.roaming = self.profile / "AppData" / "Roaming"
        self.desktop = self.profile / "OneDrive" / "Área de Trabalho"
        self.startup = self.profile / "Menu Iniciar" / "Inicializar"
        self.install_dir = self.local / "TAVROConsultaNFE"
        ws.set_shell_folders(self.desktop, self.startup)

    def env(self):
        return {"LOCALAPPDATA": to_windows(self.local),
                "USERPROFILE": to_windows(self.profile),
                "APPDATA": to_windows(self.roaming)}


def shortcut_calls(calls):
    boxes = [c for c in calls if c.program == "powershell.exe"]
    check_equal(len(boxes), 3, "PowerShell runs (two shortcuts, one box)")
    check_equal(message_text(boxes[2]), COMPLETION, "completion message")
    return boxes[0].args[4], boxes[1].args[4]


def wait_for_program(ws, name, timeout=30):
    """The calls of `name`, once there is one: programs started without
    waiting record a little later."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = [c for c in ws.calls() if c.program == name]
        if found:
            return found
        time.sleep(0.1)
    return []


@case
def accented_user_folder_install_starts_the_monitor(ws):
    # Where Wine's script host reads Unicode scripts as Windows' does, the
    # real one runs the launcher, which must reach the interpreter and the
    # install folder under the user's name; elsewhere the launcher is judged
    # by its bytes and its start by the call of wscript.exe.
    user = UserProfile(ws)
    python, pythonw = install_fake_python(ws, user.local / "Programs" / "Python" / "Python311")
    ws.set_exit_status("where.exe", 1)
    real_script_host = ws.wine.reads_unicode_scripts(ws.root)
    if real_script_host:
        ws.remove_fake("wscript.exe")
    else:
        print("note: this Wine's script host reads no UTF-16 script; the launcher "
              "is checked by its bytes", flush=True)
    ws.run_installer(env=user.env())

    install_dir = to_windows(user.install_dir)
    launcher = install_dir + "\\iniciar_tavro.vbs"
    written = (user.install_dir / "iniciar_tavro.vbs").read_bytes()
    check_equal(written, expected_launcher(install_dir, pythonw), "launcher bytes")
    check(written.startswith(b"\xff\xfe"), "the launcher starts with the UTF-16LE mark")

    desktop, startup = shortcut_calls(ws.calls())
    check_equal(desktop, shortcut_script(to_windows(user.desktop) + "\\" + SHORTCUT, launcher,
                                         install_dir, TITLE), "Desktop shortcut script")
    check_equal(startup, shortcut_script(to_windows(user.startup) + "\\" + SHORTCUT, pythonw,
                                         install_dir, STARTUP_DESCRIPTION,
                                         f'"{install_dir}\\main.py" --background'),
                "Startup shortcut script")

    if not real_script_host:
        check_equal([c.args for c in wait_for_program(ws, "wscript.exe")], [[launcher]],
                    "wscript.exe runs the launcher")
        return
    started = wait_for_program(ws, "pythonw.exe")
    check_equal(len(started), 1, "interpreter runs started by the launcher")
    check_equal(started[0].args, [install_dir + "\\main.py"], "the Monitor's arguments")
    check_equal(started[0].cwd.rstrip("\\"), install_dir, "the Monitor's working folder")


@case
def without_vbscript_shortcuts_and_first_start_run_the_interpreter(ws):
    # VBScript removed as Windows lets one remove it: its engine is gone from
    # the system folder.
    engine = ws.wine.system_dir() / "vbscript.dll"
    saved = engine.read_bytes()
    engine.unlink()
    try:
        user = UserProfile(ws)
        python, pythonw = install_fake_python(ws, ws.root / "Python 311")
        ws.set_stdout("where.exe", (python + "\r\n").encode("utf-8"))
        ws.run_installer(env=user.env())
        started = wait_for_program(ws, "pythonw.exe")
    finally:
        engine.write_bytes(saved)

    install_dir = to_windows(user.install_dir)
    check_equal((user.install_dir / "iniciar_tavro.vbs").read_bytes(),
                expected_launcher(install_dir, pythonw), "the launcher is still written")
    desktop, startup = shortcut_calls(ws.calls())
    check_equal(desktop, shortcut_script(to_windows(user.desktop) + "\\" + SHORTCUT, pythonw,
                                         install_dir, TITLE, f'"{install_dir}\\main.py"'),
                "Desktop shortcut script")
    check_equal(startup, shortcut_script(to_windows(user.startup) + "\\" + SHORTCUT, pythonw,
                                         install_dir, STARTUP_DESCRIPTION,
                                         f'"{install_dir}\\main.py" --background'),
                "Startup shortcut script")
    check("wscript.exe" not in programs(ws.calls()), "wscript.exe must not be started")
    check_equal(len(started), 1, "first start")
    check_equal(started[0].args, [install_dir + "\\main.py"], "the Monitor's arguments")
    check_equal(started[0].cwd.rstrip("\\"), install_dir, "the Monitor's working folder")


class SystemProxy:
    """The user's proxy as Windows' settings hold it (the connection settings
    that WinHttpGetIEProxyConfigForCurrentUser reads), for a `with`."""

    def __init__(self, ws, server):
        self.ws = ws
        proxy = server.encode("ascii")
        flags = 0x1 | 0x2  # direct allowed, a proxy given
        self.blob = (struct.pack("<III", 0x46, 0, flags) + struct.pack("<I", len(proxy)) + proxy
                     + struct.pack("<I", 0) + struct.pack("<I", 0))

    def __enter__(self):
        result = self.ws.wine.run(["reg", "add", CONNECTIONS_KEY, "/v", "DefaultConnectionSettings",
                                   "/t", "REG_BINARY", "/d", self.blob.hex(), "/f"])
        check_equal(result.returncode, 0, "proxy settings written")
        return self

    def __exit__(self, *exc):
        self.ws.wine.run(["reg", "delete", CONNECTIONS_KEY, "/v", "DefaultConnectionSettings", "/f"])


@case
def pip_goes_out_through_the_system_proxy(ws):
    python, _ = install_fake_python(ws, ws.root / "Python")
    ws.set_stdout("where.exe", (python + "\r\n").encode("utf-8"))
    env = dict(NO_PROXY_VARIABLES, FAKE_RECORD_VARS="HTTPS_PROXY;HTTP_PROXY")
    with SystemProxy(ws, "proxy.corp.test:3128"):
        ws.run_installer(env=env)
    pythons = [c for c in ws.calls() if c.program == "python.exe"]
    check_equal(len(pythons), 2, "ensurepip and pip")
    check_equal(pythons[1].args[:3], ["-m", "pip", "install"], "the second run is pip")
    check_equal(pythons[1].vars, {"HTTPS_PROXY": "http://proxy.corp.test:3128",
                                  "HTTP_PROXY": "http://proxy.corp.test:3128"},
                "pip's proxy variables")
    check_equal(pythons[0].vars, {}, "ensurepip needs no proxy")


@case
def download_goes_out_through_the_system_proxy(ws):
    # The loopback server, as the proxy of Windows' settings, opens the tunnel
    # to www.python.org and answers with a certificate no one trusts: the
    # refusal shows that the download took the system's way out.
    ws.set_exit_status("where.exe", 1)
    with FixtureServer() as proxy, SystemProxy(ws, f"127.0.0.1:{proxy.port}"):
        ws.run_installer(env=NO_PROXY_VARIABLES)
    check_refused_as_untrusted(ws)


@case
def a_proxy_asking_for_credentials_gets_a_clear_text(ws):
    # Checked over plain HTTP: Wine's WinHTTP fails a refused CONNECT as a
    # broken secure channel instead of reporting the proxy's 407.
    scratch = ws.root / "scratch"
    scratch.mkdir()
    with FixtureServer("--proxy-auth") as proxy:
        run_download_check(ws, "proxy-auth", proxy.port, to_windows(scratch))
