"""Real Tk windows for the tray, background start and DANFE view tests.

`ScheduledTk` is a root window whose timers of 100 ms or more are held for the
test to fire in order on a virtual clock (`advance`), so the 800, 1200 and
2500 ms steps of a background start run without waiting; shorter ones (the
event loop's own queue of calls from other threads) stay real. `FakeTray` is a
stand-in for the notification-area library. Message boxes are recorded.
"""

import pytest
from tray_helpers import FakeTray, Window


@pytest.fixture
def tray(main, monkeypatch):
    """A notification area that is always there (the fake library)."""
    fake = FakeTray()
    monkeypatch.setattr(main, "tray_host_available", lambda: True)
    monkeypatch.setattr(main, "load_tray_backend", lambda: fake)
    return fake


@pytest.fixture
def no_tray(main, monkeypatch):
    monkeypatch.setattr(main, "tray_host_available", lambda: False)


@pytest.fixture
def window(main, boxes):
    made = Window(main)
    yield made
    made.close()
