"""A stand-in for the notification-area library (pystray): what the Monitor asks of it, recorded."""

import threading


class FakeIcon:
    """What the Monitor asks of a pystray icon, recorded."""

    run_error = None

    def __init__(self, name, image, title, menu):
        self.name, self.image, self.title, self.menu = name, image, title, menu
        self.notified = []
        self.running = threading.Event()
        self.stopped = threading.Event()
        self.thread = None

    def run(self):
        self.thread = threading.current_thread()
        self.running.set()
        if self.run_error is not None:
            raise self.run_error
        self.stopped.wait(30)

    def stop(self):
        self.stopped.set()

    def notify(self, text, title):
        self.notified.append((text, title))


class FakeMenuItem:
    def __init__(self, text, action, default=False):
        self.text, self.action, self.default = text, action, default


class FakeMenu:
    SEPARATOR = FakeMenuItem("-", None)

    def __init__(self, *items):
        self.items = items


class FakeTray:
    """Stands for the pystray module: `Icon`, `Menu`, `MenuItem`; `icons` made so far."""

    Menu = FakeMenu
    MenuItem = FakeMenuItem

    def __init__(self):
        self.icons = []
        self.run_error = None

    def Icon(self, *args):  # noqa: N802 - the library's name
        icon = FakeIcon(*args)
        icon.run_error = self.run_error
        self.icons.append(icon)
        return icon


def install(main, monkeypatch):
    """The fake library in place of the real one, with a notification area always there."""
    fake = FakeTray()
    monkeypatch.setattr(main, "tray_host_available", lambda: True)
    monkeypatch.setattr(main, "load_tray_backend", lambda: fake)
    return fake


TRAY_FAILURES = ["cannot create", "loop fails", "no notification area"]


def fail(main, fake, monkeypatch, failure):
    """The notification area failing in one of the TRAY_FAILURES ways."""
    if failure == "cannot create":
        monkeypatch.setattr(fake, "Icon", lambda *args: (_ for _ in ()).throw(OSError("sem bandeja")))
    elif failure == "loop fails":
        fake.run_error = RuntimeError("DBus fora do ar")
    else:
        monkeypatch.setattr(main, "tray_host_available", lambda: False)
