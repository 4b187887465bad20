"""End-to-end cases from the interpreter onwards: the whole install with a
fake Python, the launcher and shortcuts it leaves, the failures of pip and
of the download, and the Windows download itself against a loopback server."""
import shutil
import subprocess
import sys
from pathlib import Path

from harness import (INSTALLER_EXE, TITLE, case, check, check_equal,
                     launcher_bytes, message_text, shortcut_script, to_windows)

PYTHON_PREFIX = "Não foi possível preparar o Python: "
REQUIREMENTS_PREFIX = "Não foi possível instalar os componentes necessários: "
LAUNCHER_PREFIX = "Falha ao criar inicialização: "
COMPLETION = ("Instalação concluída!\n\n"
              "O TAVRO CONSULTA NF E foi aberto.\n\n"
              "Depois disso ele iniciará automaticamente com o Windows e ficará "
              "no ícone ao lado do relógio.")
SHORTCUT = "TAVRO CONSULTA NF E.lnk"
PIP_ARGS = ["-m", "pip", "install", "--disable-pip-version-check",
            "--no-warn-script-location", "-r"]
FIXTURE_SERVER = Path(__file__).resolve().parent.parent / "http_fixture_server.py"


def install_fake_python(ws, folder, windowless=True):
    """python.exe (and pythonw.exe) as fakes in `folder`; returns their
    Windows paths."""
    folder.mkdir(parents=True, exist_ok=True)
    ws.add_fake("python.exe", folder)
    if windowless:
        ws.add_fake("pythonw.exe", folder)
    python = to_windows(folder / "python.exe")
    return python, to_windows(folder / ("pythonw.exe" if windowless else "python.exe"))


def expected_launcher(install_dir, windowless):
    return launcher_bytes('Set sh = CreateObject("WScript.Shell")\r\n'
                          f'sh.CurrentDirectory = "{install_dir}"\r\n'
                          f'sh.Run """{windowless}"" ""{install_dir}\\main.py""", 0, False\r\n')


def programs(calls):
    return [c.program for c in calls]


@case
def full_install_runs_every_step_in_order(ws):
    # A folder with a space and an accent, as a real user name may give.
    python, pythonw = install_fake_python(ws, ws.root / "Usuário Py" / "Python311")
    ws.set_stdout("where.exe", (python + "\r\n" + to_windows(ws.root / "other.exe")
                                + "\r\n").encode("utf-8"))
    ws.run_installer()
    calls = ws.wait_for_calls(7)

    install_dir = to_windows(ws.root / "Local" / "TAVROConsultaNFE")
    launcher = install_dir + "\\iniciar_tavro.vbs"
    desktop = to_windows(ws.root / "profile") + "\\Desktop\\" + SHORTCUT
    startup = (to_windows(ws.root / "Roaming")
               + "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\" + SHORTCUT)

    # wscript.exe is not waited for, so it may record before or after the
    # final box; everything else runs strictly in turn.
    waited = [c for c in calls if c.program != "wscript.exe"]
    check_equal(programs(waited),
                ["where.exe", "python.exe", "python.exe", "powershell.exe",
                 "powershell.exe", "powershell.exe"], "programs in order")
    where, ensurepip, pip, desktop_call, startup_call, box = waited
    check_equal(where.args, ["python.exe"], "where.exe arguments")
    check_equal(ensurepip.args, ["-m", "ensurepip", "--upgrade"], "ensurepip arguments")
    check_equal(ensurepip.cwd, where.cwd, "ensurepip inherits the current folder")
    check_equal(pip.args, PIP_ARGS + [install_dir + "\\requirements.txt"], "pip arguments")
    check_equal(pip.cwd, install_dir, "pip's working folder")
    check_equal(desktop_call.args[4],
                shortcut_script(desktop, launcher, install_dir, TITLE),
                "Desktop shortcut script")
    check_equal(startup_call.args[4],
                shortcut_script(startup, pythonw, install_dir,
                                TITLE + " - iniciar com o Windows",
                                f'"{install_dir}\\main.py" --background'),
                "Startup shortcut script")
    check_equal(message_text(box), COMPLETION, "completion message")

    starts = [c for c in calls if c.program == "wscript.exe"]
    check_equal(len(starts), 1, "wscript.exe runs")
    check_equal(starts[0].args, [launcher], "wscript.exe gets the launcher path")

    written = (ws.root / "Local" / "TAVROConsultaNFE" / "iniciar_tavro.vbs").read_bytes()
    check_equal(written, expected_launcher(install_dir, pythonw), "launcher bytes")
    ws.check_package_unpacked(ws.root / "Local" / "TAVROConsultaNFE")


@case
def pip_failure_shows_message_three_and_stops(ws):
    python, _ = install_fake_python(ws, ws.root / "Python")
    ws.set_stdout("where.exe", (python + "\r\n").encode("utf-8"))
    ws.set_exit_status("python.exe", 1)  # ensurepip fails too, and is ignored
    ws.run_installer()
    calls = ws.calls()
    check_equal(programs(calls),
                ["where.exe", "python.exe", "python.exe", "powershell.exe"],
                "programs run (pip still runs after ensurepip failed)")
    check_equal(calls[2].args[:3], ["-m", "pip", "install"], "the second run is pip")
    check_equal(message_text(calls[3]), REQUIREMENTS_PREFIX + "exit status 1",
                "failure message")
    check(not (ws.root / "Local" / "TAVROConsultaNFE" / "iniciar_tavro.vbs").exists(),
          "no launcher after a failed pip")


@case
def launcher_that_cannot_be_written_shows_message_four(ws):
    # A folder where the launcher file should go.
    (ws.root / "Local" / "TAVROConsultaNFE" / "iniciar_tavro.vbs").mkdir(parents=True)
    python, _ = install_fake_python(ws, ws.root / "Python")
    ws.set_stdout("where.exe", (python + "\r\n").encode("utf-8"))
    ws.run_installer()
    calls = ws.calls()
    check_equal(programs(calls),
                ["where.exe", "python.exe", "python.exe", "powershell.exe"],
                "programs run (no shortcut, no start)")
    text = message_text(calls[3])
    check(text.startswith(LAUNCHER_PREFIX) and len(text) > len(LAUNCHER_PREFIX),
          f"message 4 expected, got {text!r}")


@case
def interpreter_in_localappdata_without_pythonw(ws):
    # where.exe finds nothing; the per-user Python 3.12 folder holds only
    # python.exe, so the launcher runs python.exe itself, still hidden.
    ws.set_exit_status("where.exe", 1)
    ws.set_stdout("where.exe", b"INFO: Could not find files for the given pattern(s).\r\n")
    python, _ = install_fake_python(
        ws, ws.root / "Local" / "Programs" / "Python" / "Python312", windowless=False)
    ws.run_installer()
    calls = ws.wait_for_calls(7)
    pythons = [c for c in calls if c.program == "python.exe"]
    check_equal(len(pythons), 2, "ensurepip and pip")
    install_dir = to_windows(ws.root / "Local" / "TAVROConsultaNFE")
    written = (ws.root / "Local" / "TAVROConsultaNFE" / "iniciar_tavro.vbs").read_bytes()
    check_equal(written, expected_launcher(install_dir, python), "launcher bytes")
    boxes = [c for c in calls if c.program == "powershell.exe"]
    check_equal(message_text(boxes[-1]), COMPLETION, "completion message")


@case
def download_failure_shows_message_two_and_runs_nothing(ws):
    # No interpreter anywhere: the download starts, through HTTPS_PROXY,
    # which the workspace points at a closed port.
    ws.set_exit_status("where.exe", 1)
    ws.run_installer()
    calls = ws.calls()
    check_equal(programs(calls), ["where.exe", "powershell.exe"], "programs run")
    check_equal(message_text(calls[1]),
                PYTHON_PREFIX + "download: não foi possível conectar ao servidor",
                "failure message")
    check(not (ws.root / "temp" / "tavro-python-installer.exe").exists(),
          "nothing is written when the download fails")


@case
def untrusted_download_server_shows_message_two(ws):
    # HTTPS_PROXY leads to the loopback server, which opens the tunnel to
    # "www.python.org" and answers with a self-signed certificate.
    ws.set_exit_status("where.exe", 1)
    with FixtureServer() as proxy:
        ws.run_installer(env={"HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}"})
    check_refused_as_untrusted(ws)


def check_refused_as_untrusted(ws):
    """The run ended at the download with the server's certificate refused."""
    calls = ws.calls()
    check_equal(programs(calls), ["where.exe", "powershell.exe"], "programs run")
    # Windows names the untrusted root; Wine reports a failed secure channel.
    check(message_text(calls[1]) in (
        PYTHON_PREFIX + "download: o certificado do servidor não é válido",
        PYTHON_PREFIX + "download: falha na conexão segura com o servidor"),
        f"failure message: {message_text(calls[1])!r}")
    check(not (ws.root / "temp" / "tavro-python-installer.exe").exists(),
          "nothing is written from an untrusted server")


class FixtureServer:
    """http_fixture_server.py on loopback for the length of a `with`."""

    def __init__(self, *options):
        self.process = subprocess.Popen(
            [sys.executable, str(FIXTURE_SERVER), *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.process.stdout.readline().decode()
        check(line.startswith("PORT "), f"fixture server did not start: {line!r}")
        self.port = line.split()[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.stdin.close()
        self.process.terminate()
        self.process.wait(timeout=10)


CERT_EXTENSIONS = """
[root]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign
subjectKeyIdentifier=hash
[signer]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
"""


def signed_programs(folder, program):
    """A test root (root.der) and `program` signed under it as psf.exe (by
    "Python Software Foundation"), other.exe (by another name) and
    tampered.exe (psf.exe changed after signing). None without osslsigncode."""
    if not shutil.which("osslsigncode"):
        print("note: osslsigncode missing, signer checks skipped", flush=True)
        return None
    folder.mkdir()
    config = folder / "x509.cnf"
    config.write_text(CERT_EXTENSIONS)

    def run(*argv):
        subprocess.run(argv, check=True, capture_output=True, cwd=folder)

    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=TAVRO Test Root", "-keyout", "root.key", "-out", "root.pem",
        "-config", str(config), "-extensions", "root")
    run("openssl", "x509", "-in", "root.pem", "-outform", "der", "-out", "root.der")
    for name, signer in (("psf", "Python Software Foundation"),
                         ("other", "Python Software Foundation Fan Club")):
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj",
            f"/O={signer}/CN={signer}", "-keyout", f"{name}.key", "-out", f"{name}.csr")
        run("openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", "root.pem",
            "-CAkey", "root.key", "-CAcreateserial", "-days", "1", "-out", f"{name}.pem",
            "-extfile", str(config), "-extensions", "signer")
        run("osslsigncode", "sign", "-certs", f"{name}.pem", "-key", f"{name}.key",
            "-in", str(Path(program).resolve()), "-out", f"{name}.exe")
    tampered = bytearray((folder / "psf.exe").read_bytes())
    tampered[1024] ^= 0xFF
    (folder / "tampered.exe").write_bytes(bytes(tampered))
    return folder


def run_download_check(ws, *args):
    result = ws.run_windows(to_windows(ws.build_dir / "download_check.exe"),
                            list(args), env={"HTTPS_PROXY": "", "HTTP_PROXY": ""})
    output = result.stdout.decode("utf-8", "replace")
    check_equal(result.returncode, 0, f"download_check {args[0]} failures\n" + output)


@case
def windows_download_checks(ws):
    scratch = ws.root / "scratch"
    scratch.mkdir()
    with FixtureServer() as http, FixtureServer("--tls") as https:
        run_download_check(ws, "download", http.port, https.port, to_windows(scratch))


@case
def windows_signer_checks(ws):
    signed = signed_programs(ws.root / "signed", ws.build_dir / "fake_program.exe")
    if signed:
        run_download_check(ws, "signed-untrusted", to_windows(signed))
        run_download_check(ws, "signed-trusted", to_windows(signed))


@case
def dlls_planted_beside_the_installer_are_never_loaded(ws):
    # The installer usually runs from the Downloads folder, where a web page
    # may have dropped a file named like a system DLL. Wine is told to prefer
    # such files for this program, as Windows' search order does for DLLs
    # that are not among its known ones. (crypt32 keeps Wine's own order:
    # Wine looks for the imports of its built-in winhttp in the program's
    # folder too, which Windows does not once the search is restricted.)
    downloads = ws.root / "downloads"
    downloads.mkdir()
    installer_name = "TAVRO-baixado.exe"
    shutil.copyfile(ws.build_dir / INSTALLER_EXE, downloads / installer_name)
    planted = ["winhttp", "wintrust", "crypt32"]
    key = f"HKCU\\Software\\Wine\\AppDefaults\\{installer_name}\\DllOverrides"
    for name in planted:
        shutil.copyfile(ws.build_dir / "planted.dll", downloads / f"{name}.dll")
    for name in ("winhttp", "wintrust"):
        added = ws.wine.run(["reg", "add", key, "/v", name, "/d",
                             "native,builtin", "/f"])
        check_equal(added.returncode, 0, "registry override")
    ws.set_exit_status("where.exe", 1)
    result = ws.run_windows(to_windows(downloads / installer_name))
    check_equal(result.returncode, 0, "installer exit status")
    for name in planted:
        check(not (downloads / f"{name}.dll.loaded").exists(),
              f"the planted {name}.dll was loaded")
    calls = ws.calls()
    check_equal(programs(calls), ["where.exe", "powershell.exe"], "programs run")
    check_equal(message_text(calls[1]),
                PYTHON_PREFIX + "download: não foi possível conectar ao servidor",
                "failure message")
