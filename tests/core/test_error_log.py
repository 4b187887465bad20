"""The error log of unexpected failures: bounded and rotated."""

import os


def read_error_log(main):
    with open(main.ERROR_LOG_FILE, encoding="utf-8") as handle:
        return handle.read()


def test_error_log_is_bounded_and_rotated(main, monkeypatch):
    monkeypatch.setattr(main, "ERROR_LOG_MAX_BYTES", 2000)
    log = main.ErrorLog()
    for number in range(40):
        try:
            raise RuntimeError("erro %d " % number + "x" * 100)
        except RuntimeError as exc:
            assert log.record("teste", type(exc), exc, exc.__traceback__)
    names = sorted(os.listdir(os.path.dirname(main.ERROR_LOG_FILE)))
    assert names == ["erros.log", "erros.log.1", "erros.log.2", "erros.log.3"]
    assert all(os.path.getsize(os.path.join(os.path.dirname(main.ERROR_LOG_FILE), name)) <= 2000 for name in names)
    assert "erro 39" in read_error_log(main)
