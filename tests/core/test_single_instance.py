"""One Monitor at a time: a second start hands over, a newer version takes over,
a Monitor that died leaves nothing in the way."""

import os
import subprocess
import sys
import threading
import time

import pytest


def instance(main, version="v1", **options):
    options.setdefault("find_seconds", 0.5)
    options.setdefault("takeover_seconds", 2)
    return main.MonitorInstance(version, **options)


@pytest.fixture
def running(main):
    """The running Monitor's instance, recording the commands it is given."""
    first = instance(main)
    assert first.claim() == main.MonitorInstance.PRIMARY
    commands = []
    first.serve(commands.append)
    yield first, commands
    first.release()


def test_second_start_hands_over_and_ends(main, running):
    first, commands = running
    second = instance(main)
    assert second.claim(main.SHOW_COMMAND) == main.MonitorInstance.HANDED_OVER
    assert commands == ["mostrar"]
    # A background start (the logon one) asks nothing of the window.
    assert instance(main).claim(None) == main.MonitorInstance.HANDED_OVER
    assert commands == ["mostrar"]


def test_command_before_the_window_exists_waits_for_it(main):
    first = instance(main)
    assert first.claim() == main.MonitorInstance.PRIMARY
    try:
        assert instance(main).claim(main.SHOW_COMMAND) == main.MonitorInstance.HANDED_OVER
        commands = []
        first.serve(commands.append)
        assert commands == ["mostrar"]
    finally:
        first.release()


def test_newer_version_asks_the_running_one_to_quit_and_takes_its_place(main, running):
    first, commands = running
    first.serve(lambda command: (commands.append(command), threading.Timer(0.3, first.release).start()))
    newer = instance(main, "v2")
    try:
        assert newer.claim(main.SHOW_COMMAND) == main.MonitorInstance.PRIMARY
        assert commands == ["encerrar"]
        assert main.load_state_section(main.MONITOR_STATE_FILE, "instancia")["versao"] == "v2"
    finally:
        newer.release()


def test_an_older_version_that_does_not_quit_is_told(main, running):
    first, commands = running
    newer = instance(main, "v2", takeover_seconds=0.5)
    assert newer.claim(main.SHOW_COMMAND) == main.MonitorInstance.OLD_STAYED
    assert commands == ["encerrar"]


def test_a_running_monitor_that_does_not_answer(main, running):
    first, commands = running
    first._stop_listening(first._listener)
    began = time.monotonic()
    assert instance(main).claim(main.SHOW_COMMAND) == main.MonitorInstance.RUNNING
    assert time.monotonic() - began < 3


def test_commands_need_the_token(main, running):
    first, commands = running
    section = main.load_state_section(main.MONITOR_STATE_FILE, "instancia")
    for token in ("0" * 32, "çã" * 16, ""):
        assert not instance(main)._send(dict(section, token=token), main.QUIT_COMMAND)
    assert commands == []
    # Still answering the right token after the bad ones.
    assert instance(main)._send(section, main.SHOW_COMMAND) and commands == ["mostrar"]


def test_a_monitor_that_died_leaves_no_lock(main, tmp_path):
    # What a killed Monitor leaves: its section with a port nobody answers, a
    # different version, and the lock file; the lock itself died with it.
    holder = subprocess.Popen([sys.executable, "-c", (
        "import fcntl, sys, time\n"
        "handle = open(sys.argv[1], 'a+b')\n"
        "fcntl.flock(handle.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
        "print('locked', flush=True)\n"
        "time.sleep(60)\n"), main.INSTANCE_LOCK_FILE], stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline().strip() == b"locked"
        main.save_state_section(main.MONITOR_STATE_FILE, "instancia",
                                {"porta": 9, "token": "x", "versao": "antiga", "pid": holder.pid})
        assert instance(main, find_seconds=0.2).claim(None) == main.MonitorInstance.RUNNING
    finally:
        holder.kill()
        holder.wait()
    began = time.monotonic()
    fresh = instance(main)
    assert fresh.claim(main.SHOW_COMMAND) == main.MonitorInstance.PRIMARY
    fresh.release()
    # Well under the time a start waits for a running Monitor to answer: nobody was asked.
    assert time.monotonic() - began < main.INSTANCE_FIND_SECONDS / 2


def test_a_start_during_a_round_with_no_window_waits_for_it_and_asks_it_nothing(main):
    round_ = instance(main, "v1")
    assert round_.claim_round() is True
    assert main.load_state_section(main.MONITOR_STATE_FILE, "instancia") == {"rodada": True, "pid": os.getpid()}
    # Neither a start of this version nor a newer one may ask the round to show a window or to quit.
    for version in ("v1", "v2"):
        began = time.monotonic()
        assert instance(main, version, round_seconds=0.4).claim(main.SHOW_COMMAND) == main.MonitorInstance.ROUND
        assert time.monotonic() - began >= 0.4
    threading.Timer(0.3, round_.release).start()
    start = instance(main, "v2", round_seconds=5)
    try:
        assert start.claim(main.SHOW_COMMAND) == main.MonitorInstance.PRIMARY
    finally:
        start.release()


def test_a_round_beside_a_running_monitor_of_another_version_asks_it_nothing(main, running):
    first, commands = running
    said = []
    assert instance(main, "v2").ask_round(said.append) == 1
    assert said == [main.ROUND_OTHER_VERSION_TEXT] and commands == []
    # Another round that holds the folder is not asked either.
    main.save_state_section(main.MONITOR_STATE_FILE, "instancia", {"rodada": True, "pid": 1})
    said.clear()
    assert instance(main, "v1").ask_round(said.append) == 1
    assert said == [main.ROUND_ELSEWHERE_TEXT] and commands == []


def test_a_running_monitor_not_ready_for_a_round_refuses_it(main, running):
    first, commands = running  # serves commands but no round yet (its window is being built)
    said = []
    assert instance(main, "v1").ask_round(said.append) == 1
    assert said == [main.ROUND_REFUSED_TEXT] and commands == []


def test_a_round_finds_the_folder_free(main):
    round_ = instance(main, "v1")
    try:
        assert round_.ask_round(lambda text: None) is None
        assert round_.claim_round() is True
        assert instance(main, "v1", round_seconds=0.3).claim(None) == main.MonitorInstance.ROUND
    finally:
        round_.release()
