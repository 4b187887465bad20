"""The single instance between real processes: a second start shows the running window, a
newer version takes over."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest
from testbase import MAIN_PY


@pytest.fixture
def program(tmp_path):
    """Starts the Monitor from its own program folder, on the test's display and data folder."""
    if not os.environ.get("DISPLAY"):
        pytest.skip("no display; run under xvfb-run")
    folder = tmp_path / "programa"
    folder.mkdir()
    script = folder / "main.py"
    shutil.copyfile(MAIN_PY, script)
    data = tmp_path / "dados"
    data.mkdir()
    env = dict(os.environ, LOCALAPPDATA=str(data), PYTHON_KEYRING_BACKEND="keyring.backends.fail.Keyring")
    env.pop("TAVRO_DIST_URL", None)
    started = []

    class Program:
        path = script
        state_file = data / "Quintarel" / "estado_monitor.json"
        environment = env

        def start(self, *argv):
            process = subprocess.Popen([sys.executable, str(script), *argv], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            started.append(process)
            return process

        def running_pid(self):
            try:
                return json.loads(self.state_file.read_text(encoding="utf-8"))["instancia"]["pid"]
            except (OSError, ValueError, KeyError):
                return None

        def wait_until_running(self, process, timeout=20):
            deadline = time.monotonic() + timeout
            while self.running_pid() != process.pid:
                assert process.poll() is None, process.stderr.read().decode()
                assert time.monotonic() < deadline, "the Monitor did not start in time"
                time.sleep(0.1)

    yield Program()
    for process in started:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def window_map_state(title="TAVRO CONSULTA NF E"):
    out = subprocess.run(["xwininfo", "-display", os.environ["DISPLAY"], "-name", title],
                         capture_output=True, text=True)
    for line in out.stdout.splitlines():
        if "Map State:" in line:
            return line.split(":", 1)[1].strip()
    return None


def wait_for(condition, timeout=20):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "not reached in time"
        time.sleep(0.1)


def test_processes_second_start_shows_the_window_and_newer_version_takes_over(program):
    # Started with the system, hidden and not monitoring (nothing configured).
    first = program.start("--background")
    program.wait_until_running(first)
    time.sleep(1.0)
    assert window_map_state() in (None, "IsUnMapped")

    # Another logon start changes nothing; the Desktop shortcut brings the running window up.
    assert program.start("--background").wait(timeout=20) == 0
    assert window_map_state() in (None, "IsUnMapped")
    second = program.start()
    assert second.wait(timeout=20) == 0, second.stderr.read().decode()
    wait_for(lambda: window_map_state() == "IsViewable")
    assert first.poll() is None and program.running_pid() == first.pid

    # The Installer unpacked a new version over the program folder.
    with open(program.path, "a", encoding="utf-8") as handle:
        handle.write("\n# versão nova\n")
    newer = program.start()
    assert first.wait(timeout=20) == 0, first.stderr.read().decode()
    program.wait_until_running(newer)
    assert newer.poll() is None


def run_round(program, script=None):
    """`main.py --consultar` beside the running Monitor, with no display of its own."""
    env = {name: value for name, value in program.environment.items() if name != "DISPLAY"}
    return subprocess.run([sys.executable, str(script or program.path), "--consultar"], env=env,
                          capture_output=True, text=True, encoding="utf-8", timeout=60)


def test_processes_a_round_beside_a_running_monitor(program, tmp_path):
    # A Monitor of this version: the round is its to run; with its monitoring stopped, nothing is queried.
    first = program.start("--background")
    program.wait_until_running(first)
    run = run_round(program)
    assert (run.returncode, run.stdout) == (1, "O monitoramento está parado no monitor em execução; nada foi "
                                               "consultado.\n"), run.stderr
    assert first.poll() is None and program.running_pid() == first.pid
    assert window_map_state() in (None, "IsUnMapped")


def test_processes_a_round_leaves_an_older_monitor_untouched(program, tmp_path):
    # The Monitor running is an older one: the program folder has a newer main.py since it started.
    older = program.start("--background")
    program.wait_until_running(older)
    section = json.loads(program.state_file.read_text(encoding="utf-8"))["instancia"]
    newer = tmp_path / "nova" / "main.py"
    newer.parent.mkdir()
    newer.write_bytes(program.path.read_bytes() + b"\n# versao nova\n")
    run = run_round(program, newer)
    assert run.returncode == 1, run.stderr
    assert run.stdout.startswith("O monitor em execução é de outra versão e não atende a consulta")
    # Asked nothing: neither to show its window nor to quit.
    time.sleep(1.0)
    assert older.poll() is None
    assert json.loads(program.state_file.read_text(encoding="utf-8"))["instancia"] == section
    assert window_map_state() in (None, "IsUnMapped")
