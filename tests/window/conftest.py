"""Real Tk windows for the window tests, on the display that xvfb-run gives.

`monitor` builds the `App` of a freshly loaded Monitor (its own data folder) on a
new root window, with a wall clock that only the test moves, documents opened
recorded (`monitor.opened`) and every message box recorded instead of waiting
for a click. `monitor.start(scheduled=True)` builds it on a `ScheduledTk`, whose
timers of 100 ms or more are held for the test to fire in order on a virtual
clock (`advance`), so the 800, 1200 and 2500 ms steps of a background start run
without waiting; shorter ones (the event loop's draining of posted calls) stay
real. `tray` puts a fake notification-area library in place, `no_tray` none.
"""

import pytest
from datafiles import make_note
import trayfakes
from window_helpers import ManualClock, Monitor


@pytest.fixture
def clock():
    return ManualClock()


@pytest.fixture
def monitor(main, clock, boxes):
    window = Monitor(main, clock)
    yield window
    window.close()


@pytest.fixture
def note():
    return make_note


@pytest.fixture
def tray(main, monkeypatch):
    """A notification area that is always there (the fake library)."""
    return trayfakes.install(main, monkeypatch)


@pytest.fixture
def no_tray(main, monkeypatch):
    monkeypatch.setattr(main, "tray_host_available", lambda: False)
