"""The Wine end-to-end harness of the Installer.

One Wine prefix is created per run (under a temporary folder) and shared by
every case; each case gets a fresh workspace with its own fake programs,
record folder and profile folders. Cases are plain functions registered with
@case in any module named cases_*.py beside this file.

The fake programs (fake_program.exe copied as where.exe, powershell.exe,
wscript.exe, ...) record each call as "NNNN.call", numbered in the order of
the calls: the program name, its current folder and its arguments, UTF-8,
each ended by a NUL byte.
"""
import os
import shutil
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

CASES = {}

TITLE = "TAVRO CONSULTA NF E"
INSTALLER_EXE = "TAVRO-CONSULTA-NFE-Instalador.exe"
POWERSHELL_OPTIONS = ["-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"]
PACKAGE_FILES = ["requirements.txt", "main.py", "LEIA-ME.txt"]
CASE_TIMEOUT = 120


def case(fn):
    """Registers a test case: a function taking a Workspace."""
    CASES[fn.__name__] = fn
    return fn


class CaseFailure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise CaseFailure(message)


def check_equal(actual, expected, what):
    if actual != expected:
        raise CaseFailure(f"{what}:\n  expected {expected!r}\n  actual   {actual!r}")


# --- The PowerShell scripts, written independently of the C++ code ----------

def quote_double(value):
    for quote in ("'", "\u2018", "\u2019", "\u201a", "\u201b"):
        value = value.replace(quote, quote * 2)
    return value


def message_script(title, text):
    return ("Add-Type -AssemblyName PresentationFramework;"
            "[System.Windows.MessageBox]::Show('%s','%s') | Out-Null"
            % (quote_double(text), quote_double(title)))


def shortcut_script(shortcut, target, working_dir, description, arguments=""):
    values = [shortcut, target, working_dir, description]
    if arguments:
        values.insert(2, arguments)
    return ("$w=New-Object -ComObject WScript.Shell;$s=$w.CreateShortcut('%s');"
            "$s.TargetPath='%s';" + ("$s.Arguments='%s';" if arguments else "") +
            "$s.WorkingDirectory='%s';$s.Description='%s';"
            "$s.Save()") % tuple(quote_double(v) for v in values)


def message_text(call):
    """The text of a recorded message box call (checks everything else)."""
    check_equal(call.program, "powershell.exe", "program of the message box")
    check_equal(call.args[:4], POWERSHELL_OPTIONS, "PowerShell options")
    check_equal(len(call.args), 5, "PowerShell argument count")
    head, tail = message_script(TITLE, "\0").split("\0")
    script = call.args[4]
    check(script.startswith(head) and script.endswith(tail),
          f"not a message box script: {script!r}")
    return script[len(head):len(script) - len(tail)]


# --- Wine -------------------------------------------------------------------

def to_windows(path):
    """The Windows form of a host path (Wine maps Z: to the root)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def launcher_bytes(text):
    """The launcher file as Windows Script Host must read it: UTF-16LE with
    its byte-order mark."""
    return b"\xff\xfe" + text.encode("utf-16-le")


class Wine:
    def __init__(self, root):
        self.prefix = Path(root) / "prefix"
        self.env = dict(os.environ)
        # Wine links the prefix's Desktop and other shell folders to those of
        # HOME; a HOME of its own keeps the real user's folders out of reach.
        self.home = Path(root) / "home"
        self.home.mkdir(parents=True, exist_ok=True)
        self.env.update({
            "HOME": str(self.home),
            "WINEPREFIX": str(self.prefix),
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "LC_ALL": "C.UTF-8",
        })
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)

    def boot(self):
        subprocess.run(["wineboot", "-i"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=300)
        # Keep one server for all cases; stopped by shutdown().
        self.server = subprocess.Popen(["wineserver", "-p", "-f"], env=self.env,
                                       stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)

    def import_registry(self, lines, folder):
        """Imports registry settings given as the lines of a .reg file."""
        reg = Path(folder) / "settings.reg"
        text = "Windows Registry Editor Version 5.00\r\n\r\n" + "\r\n".join(lines) + "\r\n"
        reg.write_bytes(b"\xff\xfe" + text.encode("utf-16-le"))
        result = self.run(["reg", "import", to_windows(reg)])
        if result.returncode != 0:
            raise CaseFailure("reg import failed: %r" % result.stderr)

    def reads_unicode_scripts(self, folder):
        """Whether this Wine's script host reads a UTF-16LE script with its
        byte-order mark, as Windows' does (Wine 8 reads every script in the
        ANSI code page)."""
        if not hasattr(self, "_unicode_scripts"):
            probe = Path(folder) / "probe.vbs"
            probe.write_bytes(b"\xff\xfe" + "WScript.Quit 7\r\n".encode("utf-16-le"))
            result = self.run(["cscript.exe", "//nologo", to_windows(probe)])
            self._unicode_scripts = result.returncode == 7
        return self._unicode_scripts

    def system_dir(self):
        """The host path of the prefix's C:\\windows\\system32."""
        return self.prefix / "drive_c" / "windows" / "system32"

    def run(self, argv, timeout=CASE_TIMEOUT):
        return subprocess.run(["wine"] + argv, env=self.env, timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def shutdown(self):
        subprocess.run(["wineserver", "-k"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = getattr(self, "server", None)
        if server is not None:
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()


@dataclass
class Call:
    program: str
    cwd: str
    args: list
    # The variables named in FAKE_RECORD_VARS that were set for this call.
    vars: dict


class Workspace:
    """One case's folders, fake programs and ways to run the installer."""

    def __init__(self, wine, build_dir, package_dir, root):
        self.wine = wine
        self.build_dir = Path(build_dir)
        self.package_dir = Path(package_dir)
        self.root = Path(root)
        self.bin = self.root / "bin"
        self.records = self.root / "records"
        for folder in (self.bin, self.records, self.root / "Local",
                       self.root / "profile", self.root / "Roaming",
                       self.root / "temp"):
            folder.mkdir(parents=True)
        for name in ("where.exe", "powershell.exe", "wscript.exe"):
            self.add_fake(name)
        # The shell folders Windows reports: by default the profile's own,
        # where the environment variables would put them too.
        self.set_shell_folders(self.root / "profile" / "Desktop",
                               self.root / "Roaming" / "Microsoft" / "Windows" /
                               "Start Menu" / "Programs" / "Startup")

    def set_shell_folders(self, desktop, startup):
        """Points the user's Desktop and Startup known folders (the prefix's
        "User Shell Folders") at these host folders, which are created."""
        for folder in (desktop, startup):
            Path(folder).mkdir(parents=True, exist_ok=True)

        def value(name, folder):
            return '"%s"="%s"' % (name, to_windows(folder).replace("\\", "\\\\"))

        self.wine.import_registry(
            ["[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion"
             "\\Explorer\\User Shell Folders]",
             value("Desktop", desktop), value("Startup", startup)], self.root)

    # Fake programs
    def add_fake(self, name, folder=None):
        shutil.copyfile(self.build_dir / "fake_program.exe",
                        Path(folder or self.bin) / name)

    def remove_fake(self, name):
        (self.bin / name).unlink()

    def set_exit_status(self, name, status):
        (self.records / f"{name}.exit").write_text(str(status))

    def set_stdout(self, name, data):
        (self.records / f"{name}.stdout").write_bytes(data)

    def calls(self):
        result = []
        for path in sorted(self.records.glob("*.call")):
            fields = path.read_bytes().decode("utf-8").split("\0")[:-1]
            recorded = path.with_suffix(".vars")
            pairs = (recorded.read_bytes().decode("utf-8").split("\0")[:-1]
                     if recorded.exists() else [])
            variables = dict(pair.split("=", 1) for pair in pairs)
            result.append(Call(fields[0], fields[1], fields[2:], variables))
        return result

    def wait_for_calls(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        calls = self.calls()
        while len(calls) < count and time.monotonic() < deadline:
            time.sleep(0.05)
            calls = self.calls()
        return calls

    # Running
    def default_env(self):
        """Profile folders inside the workspace, fakes first on PATH, and a
        proxy that refuses at once, so nothing ever reaches the network."""
        return {
            "LOCALAPPDATA": to_windows(self.root / "Local"),
            "USERPROFILE": to_windows(self.root / "profile"),
            "APPDATA": to_windows(self.root / "Roaming"),
            "TEMP": to_windows(self.root / "temp"),
            "TMP": to_windows(self.root / "temp"),
            "PATH": to_windows(self.bin) + ";C:\\windows\\system32;C:\\windows",
            "FAKE_RECORD_DIR": to_windows(self.records),
            "HTTPS_PROXY": "http://127.0.0.1:9",
            "HTTP_PROXY": "http://127.0.0.1:9",
        }

    def run_windows(self, program, args=(), env=None, cwd=None):
        """Runs a Windows program through with_env.exe; env values override
        default_env() (None or "" removes a variable)."""
        variables = self.default_env()
        variables.update(env or {})
        argv = [str(self.build_dir / "with_env.exe")]
        if cwd is not None:
            argv += ["--cwd", to_windows(cwd)]
        argv += [f"{k}={v or ''}" for k, v in variables.items()]
        argv += ["--", program] + list(args)
        return self.wine.run(argv)

    def run_installer(self, env=None, cwd=None):
        result = self.run_windows(to_windows(self.build_dir / INSTALLER_EXE),
                                  env=env, cwd=cwd)
        # The Installer always ends with 0: another status is Wine's or the
        # launcher's, and what Wine printed is what tells which.
        wine_said = result.stderr.decode("utf-8", "replace").strip()[-1500:]
        check_equal(result.returncode, 0, "installer exit status" + (
            f" (Wine printed: {wine_said})" if result.returncode and wine_said else ""))
        return result

    def check_package_unpacked(self, install_dir):
        for name in PACKAGE_FILES:
            target = Path(install_dir) / name
            check(target.is_file(), f"{target} was not extracted")
            check((self.package_dir / name).read_bytes() == target.read_bytes(),
                  f"{target} differs from the package")
