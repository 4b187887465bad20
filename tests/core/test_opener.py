"""The system's opener of documents and folders: one absolute argument, its verdict when it
fails, and an opener that stays with its viewer."""

import os
import sys
import time

import pytest


@pytest.fixture
def fake_opener(tmp_path, monkeypatch):
    """A stand-in `xdg-open` first on PATH; `fake_opener(script_body)` writes it."""
    if sys.platform in ("win32", "darwin"):
        pytest.skip("xdg-open is the Linux opener")
    folder = tmp_path / "bin"
    folder.mkdir()
    monkeypatch.setenv("PATH", str(folder) + os.pathsep + os.environ.get("PATH", ""))

    def write(body):
        script = folder / "xdg-open"
        script.write_text("#!/bin/sh\n" + body + "\n")
        script.chmod(0o755)
        return folder

    return write


def test_opener_gets_the_path_as_one_absolute_argument(main, fake_opener, tmp_path, monkeypatch):
    record = tmp_path / "args.txt"
    fake_opener('for a in "$@"; do printf "%%s\\n" "$a" >> "%s"; done' % record)
    monkeypatch.chdir(tmp_path)
    odd = "-x $(touch pwned) 'a\" b.pdf"
    main.open_with_default_app(odd)
    assert record.read_text().splitlines() == [str(tmp_path / odd)]
    assert not (tmp_path / "pwned").exists()


@pytest.mark.parametrize("stderr, expected", [
    ('echo "xdg-open: no method available for opening" >&2',
     "xdg-open terminou com o código 3: xdg-open: no method available for opening"),
    # Only the verdict, not every browser tried before it.
    ('for b in firefox chromium lynx; do echo "xdg-open: $b: not found" >&2; done; '
     'echo "xdg-open: no method available" >&2',
     "xdg-open terminou com o código 3: xdg-open: no method available"),
    ("printf 'x%.0s' $(seq 300) >&2", "xdg-open terminou com o código 3: " + "x" * 199 + "…"),
    ("true", "xdg-open terminou com o código 3"),
], ids=["verdict", "many-lines", "long", "silent"])
def test_opener_failure_carries_its_verdict(main, fake_opener, stderr, expected):
    fake_opener(stderr + "; exit 3")
    with pytest.raises(OSError) as caught:
        main.open_with_default_app("/tmp/nota.pdf")
    assert str(caught.value) == expected


def test_opener_that_stays_with_its_viewer_counts_as_started(main, fake_opener, monkeypatch):
    fake_opener("sleep 5")
    monkeypatch.setattr(main, "OPENER_CHECK_SECONDS", 0.3)
    began = time.monotonic()
    main.open_with_default_app("/tmp/nota.pdf")
    assert time.monotonic() - began < 3


def test_missing_opener_is_an_error(main, tmp_path, monkeypatch):
    if sys.platform in ("win32", "darwin"):
        pytest.skip("xdg-open is the Linux opener")
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(OSError):
        main.open_with_default_app("/tmp/nota.pdf")
