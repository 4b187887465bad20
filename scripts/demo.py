"""The Monitor for a newcomer: the real program against the local simulator.

    python3 scripts/demo.py            # the window, until the Monitor ends or Ctrl+C
    python3 scripts/demo.py --smoke    # start everything, wait for the first query's notes, exit 0

Makes a fresh demo folder (dist/demo): a test CA, the simulator's server
certificate and a company's A1 certificate (PKCS#12 with a random password);
serves a set of sample notes from the simulator on loopback; writes the
Monitor's configuration for that company into a data folder of its own
(LOCALAPPDATA points into the demo folder) and keeps the password in a demo
credential store there (PYTHON_KEYRING_BACKEND), so nothing of the machine's
own data folder or keychain is touched. The Monitor reaches the simulator
through TAVRO_DIST_URL, TAVRO_EVENTO_URL and REQUESTS_CA_BUNDLE; TLS is
verified against the test CA, and the national services are never called.

Without a display it starts a virtual one (Xvfb) and says how to look at it.
Without a terminal (CI, a pipe) nobody could be there to end the window, so it
runs the smoke check instead of waiting for ever, unless --window is given.
Ctrl+C (or SIGTERM) stops the Monitor, the simulator and the virtual display.

This module is also the demo's credential store (`DemoKeyring`): the Monitor
imports it through PYTHON_KEYRING_BACKEND=demo.DemoKeyring.
"""

import argparse
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

from keyring.backend import KeyringBackend

PROJECT_ROOT = Path(__file__).resolve().parent.parent
SCRIPTS_DIR = PROJECT_ROOT / "scripts"
MONITOR = PROJECT_ROOT / "package" / "main.py"
DEMO_DIR = PROJECT_ROOT / "dist" / "demo"
MARKER = ".tavro-demo"
KEYRING_FILE_ENV = "TAVRO_DEMO_KEYRING_FILE"

COMPANY_NAME = "EMPRESA DESTINATARIA LTDA"
COMPANY_UF = "MS"
SMOKE_TIMEOUT_SECONDS = 120


class DemoKeyring(KeyringBackend):
    """The demo's credential store: a JSON file in the demo folder, named by TAVRO_DEMO_KEYRING_FILE.

    It holds only the generated test certificate's password, which the demo
    prints anyway; the real program uses the system's own store.
    """

    priority = 1

    def _path(self):
        return os.environ.get(KEYRING_FILE_ENV, "")

    def _entries(self):
        try:
            with open(self._path(), encoding="utf-8") as handle:
                entries = json.load(handle)
        except (OSError, ValueError):
            return {}
        return entries if isinstance(entries, dict) else {}

    def get_password(self, service, username):
        return self._entries().get("%s/%s" % (service, username))

    def set_password(self, service, username, password):
        entries = self._entries()
        entries["%s/%s" % (service, username)] = password
        write_private_json(self._path(), entries)

    def delete_password(self, service, username):
        entries = self._entries()
        entries.pop("%s/%s" % (service, username), None)
        write_private_json(self._path(), entries)


def write_private_json(path, value):
    temporary = str(path) + ".tmp"
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w", encoding="utf-8") as handle:
        json.dump(value, handle, ensure_ascii=False, indent=2)
    os.replace(temporary, path)


# ---------------------------------------------------------------- the demo's world

def fresh_demo_dir(folder):
    """An empty demo folder; an existing one is removed only when the demo made it."""
    folder = Path(folder)
    if folder.exists():
        if not (folder / MARKER).is_file():
            raise SystemExit("%s exists and was not made by the demo; not touching it" % folder)
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    (folder / MARKER).write_text("made by scripts/demo.py; removed at its next run\n", encoding="utf-8")
    return folder


def sample_notes(company_cnpj):
    """The simulator's sample notes, plus the full NF-e of every summary.

    The full NF-e of a summary is held back: the service hands it out, by
    access key, only once the company has registered the "Ciência da Operação"
    event, as the national service does. It agrees with its summary (issuer,
    number, dates, value), so the DANFE shows the note the list shows.
    """
    from sefaz_sim.__main__ import sample_documents, sample_full_notes

    return sample_documents(company_cnpj), sample_full_notes(company_cnpj)


def release_after_event(simulator, held_back):
    """Puts a held-back full NF-e into the company's documents once its event is registered."""
    from sefaz_sim import evento

    answer_by_key = simulator.by_key_documents

    def by_key(company, key):
        if key in held_back and key in evento.state(company).queries_since_event:
            company.add(held_back.pop(key))
        return answer_by_key(company, key)

    simulator.by_key_documents = by_key


def start_simulator(folder, company_cnpj):
    from sefaz_sim import Simulator, cte_distribution, pki
    from sefaz_sim.__main__ import sample_cte

    password = secrets.token_urlsafe(12)
    made = pki.build_pki(folder / "pki", company_cnpj, COMPANY_NAME, password)
    # The service runs on the real clock, by which the Monitor dates its events;
    # the sample notes were authorised two days before.
    simulator = Simulator(made.ca_pem, made.server_cert_pem, made.server_key_pem)
    notes, held_back = sample_notes(company_cnpj)
    simulator.company(company_cnpj).add_many(notes)
    release_after_event(simulator, held_back)
    ctes = sample_cte(company_cnpj)
    cte_distribution.publish(simulator, company_cnpj, ctes)
    simulator.start()
    return simulator, made, password, notes, ctes


def listed_count(notes):
    """How many of the sample notes the register lists: authorised NF-e with a number."""
    from lxml import etree

    count = 0
    for note in notes:
        root = etree.fromstring(note.xml)
        name = etree.QName(root).localname
        if (name == "resNFe" and root.findtext("{*}cSitNFe") == "1") or name == "nfeProc":
            count += 1
    return count


def write_monitor_data(local_app_data, company_cnpj, cert_path, password, keyring_file):
    data = local_app_data / "Quintarel"
    data.mkdir(parents=True)
    config = {"cnpj": company_cnpj, "cert": str(cert_path), "ult_nsu": "0", "uf": COMPANY_UF, "autostart": True}
    (data / "config.json").write_text(json.dumps(config, ensure_ascii=False, indent=2), encoding="utf-8")
    # Set up now, as the form would: the company collects its CT-e from the first query, and
    # the question put to companies set up before the CT-e came is not asked.
    (data / "empresa.json").write_text(json.dumps({"cte": {"monitorar": True}}), encoding="utf-8")
    write_private_json(keyring_file, {"Quintarel/%s" % company_cnpj: password})
    return data


# ---------------------------------------------------------------- the display

def display_usable(display):
    if not display:
        return False
    try:
        return subprocess.run(["xdpyinfo", "-display", display], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        # Without xdpyinfo there is no way to ask: trust the variable.
        return True


def start_virtual_display():
    """Xvfb on a free display number (it picks one itself); gives (process, ":N")."""
    if shutil.which("Xvfb") is None:
        raise SystemExit("no display and no Xvfb: run scripts/setup.sh first")
    read_end, write_end = os.pipe()
    process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24",
                                "-nolisten", "tcp"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 15
    with os.fdopen(read_end, "rb") as pipe:
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = pipe.read(1)
            if not chunk:
                break
            number += chunk
    if not number.strip().isdigit():
        stop_process(process)
        raise SystemExit("Xvfb did not start")
    return process, ":" + number.strip().decode()


def stop_process(process, grace=5):
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except OSError:
        process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            process.kill()
        process.wait()


# ---------------------------------------------------------------- running

def monitor_environment(simulator, made, local_app_data, keyring_file, display):
    env = dict(os.environ)
    env.update(simulator.environment(made.ca_pem))
    env.update({
        "LOCALAPPDATA": str(local_app_data),
        "PYTHON_KEYRING_BACKEND": "demo.DemoKeyring",
        KEYRING_FILE_ENV: str(keyring_file),
        "PYTHONPATH": os.pathsep.join(filter(None, [str(SCRIPTS_DIR), os.environ.get("PYTHONPATH")])),
        "DISPLAY": display,
    })
    return env


def history_size(data):
    try:
        with open(data / "historico_notas.json", encoding="utf-8") as handle:
            return len(json.load(handle))
    except (OSError, ValueError, TypeError):
        return 0


def history_families(data):
    """How many NF-e and how many CT-e family documents the Monitor's history holds."""
    try:
        with open(data / "historico_notas.json", encoding="utf-8") as handle:
            records = list(json.load(handle).values())
    except (OSError, ValueError, TypeError, AttributeError):
        return 0, 0
    cte = sum(1 for record in records if isinstance(record, dict) and record.get("modelo", "55") != "55")
    return len(records) - cte, cte


def saved_nsu(data):
    try:
        with open(data / "config.json", encoding="utf-8-sig") as handle:
            return str(json.load(handle).get("ult_nsu", "0"))
    except (OSError, ValueError, TypeError, AttributeError):
        return "0"


def saved_cte_nsu(data):
    try:
        with open(data / "empresa.json", encoding="utf-8-sig") as handle:
            return str(json.load(handle)["cte"].get("ult_nsu", "0"))
    except (OSError, ValueError, TypeError, AttributeError, KeyError):
        return "0"


def wait_for_notes(monitor, data, expected, timeout):
    """True once the Monitor's history holds the expected notes and CT-e and the queries that
    brought them have saved their NSUs (the history goes to disk first); False when it ends or
    time runs out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if history_size(data) >= expected and saved_nsu(data).strip("0") and saved_cte_nsu(data).strip("0"):
            return True
        if monitor.poll() is not None:
            return False
        time.sleep(0.2)
    return False


def print_intro(simulator, made, password, data, display, virtual, smoke):
    lines = [
        "TAVRO CONSULTA NF E: demo against the local simulator (the national services are not called)",
        "  simulator:    %s" % simulator.base_url,
        "  certificate:  %s (password %s)" % (made.company_pfx, password),
        "  data folder:  %s" % data,
        "  display:      %s%s" % (display, " (virtual)" if virtual else ""),
    ]
    if virtual:
        lines += [
            "  To see the virtual display: x11vnc -display %s -localhost -nopw (apt-get install x11vnc)," % display,
            "  then a VNC viewer on localhost:5900; or a snapshot: import -display %s -window root shot.png" % display,
        ]
    if not smoke:
        lines += [
            "",
            'In the window: press "INICIAR MONITORAMENTO" (the password is filled in from the demo\'s',
            'credential store) and the notes arrive; select one and press "MARCAR COMO LANÇADA";',
            'double-click one for its DANFE (a summary goes through the "Ciência da Operação" event first).',
            "Ctrl+C here stops the Monitor and the simulator.",
        ]
    print("\n".join(lines), flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="scripts/demo.py", description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", default=os.environ.get("TAVRO_DEMO_SMOKE") == "1",
                        help="start everything, wait until the first query lists the notes, exit 0")
    parser.add_argument("--window", action="store_true",
                        help="show the window even without a terminal (it runs until the Monitor ends)")
    parser.add_argument("--timeout", type=float, default=SMOKE_TIMEOUT_SECONDS,
                        help="seconds the smoke check waits for the notes (default %(default)s)")
    parser.add_argument("--dir", default=str(DEMO_DIR), help="demo folder, made afresh (default %(default)s)")
    args = parser.parse_args(argv)

    sys.path.insert(0, str(PROJECT_ROOT))
    from sefaz_sim import documents

    def stop_on_signal(signum, frame):
        raise KeyboardInterrupt

    # SIGINT too: a shell starts background jobs with it ignored, and Ctrl+C must still stop the demo.
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop_on_signal)

    folder = fresh_demo_dir(args.dir)
    company_cnpj = documents.COMPANY_CNPJ
    simulator = xvfb = monitor = monitor_log = None
    try:
        display = os.environ.get("DISPLAY", "")
        virtual = not display_usable(display)
        if virtual:
            xvfb, display = start_virtual_display()
        smoke = args.smoke
        if not smoke and not args.window and not sys.stdin.isatty():
            print("No terminal: this run is the smoke check (--window shows the window all the same).")
            smoke = True

        simulator, made, password, notes, ctes = start_simulator(folder, company_cnpj)
        local_app_data = folder / "LocalAppData"
        keyring_file = folder / "credenciais-demo.json"
        data = write_monitor_data(local_app_data, company_cnpj, made.company_pfx, password, keyring_file)
        # Every CT-e document but the cancellation (an event) is a row of its own.
        expected = listed_count(notes) + sum(1 for cte in ctes if not cte.schema.startswith("procEvento"))
        print_intro(simulator, made, password, data, display, virtual, smoke)

        # The smoke check uses the background start: the Monitor begins monitoring by itself.
        command = [sys.executable, str(MONITOR)] + (["--background"] if smoke else [])
        monitor_log = open(folder / "monitor-stderr.txt", "wb")
        monitor = subprocess.Popen(command, env=monitor_environment(simulator, made, local_app_data, keyring_file,
                                                                    display),
                                   stdin=subprocess.DEVNULL, stdout=monitor_log, stderr=monitor_log,
                                   start_new_session=True)
        if smoke:
            if wait_for_notes(monitor, data, expected, args.timeout):
                nfe, cte = history_families(data)
                print("smoke: the first query listed %d NF-e and %d CT-e; stopping" % (nfe, cte), flush=True)
                return 0
            print("smoke: the notes did not arrive (Monitor %s); its output:" % (
                "ended with %s" % monitor.returncode if monitor.poll() is not None else "still running"))
            monitor_log.flush()
            print((folder / "monitor-stderr.txt").read_text(encoding="utf-8", errors="replace")[-4000:])
            return 1
        returncode = monitor.wait()
        print("The Monitor ended (status %s); stopping the simulator." % returncode)
        return 0 if returncode == 0 else 1
    except KeyboardInterrupt:
        print("\nStopping the Monitor and the simulator.", flush=True)
        return 130
    finally:
        stop_process(monitor)
        if monitor_log is not None:
            monitor_log.close()
        if simulator is not None:
            simulator.stop()
        stop_process(xvfb)


if __name__ == "__main__":
    sys.exit(main())
