"""Helpers of the tray tests: held timers, a fake notification area, a window builder."""

import json
import os
import threading
import tkinter as tk

import pytest
from testbase import pump_until

HELD_FROM_MS = 100


class ScheduledTk(tk.Tk):
    """A root window with held timers and a record of whether it was ever mapped."""

    def __init__(self):
        super().__init__()
        self.held = []           # [due_ms, sequence, func, args, ident]
        self.fired = []          # (due_ms, func name) in firing order
        self.virtual_ms = 0
        self.ever_mapped = False
        self._sequence = 0
        self.bind("<Map>", self._on_map, add="+")

    def _on_map(self, event):
        if event.widget is self:
            self.ever_mapped = True

    def after(self, ms, func=None, *args):
        if func is None or ms == "idle" or int(ms) < HELD_FROM_MS:
            return super().after(ms, func, *args)
        self._sequence += 1
        ident = "held#%d" % self._sequence
        self.held.append([self.virtual_ms + int(ms), self._sequence, func, args, ident])
        return ident

    def after_cancel(self, ident):
        if str(ident).startswith("held#"):
            self.held = [entry for entry in self.held if entry[4] != ident]
            return
        super().after_cancel(ident)

    def scheduled(self):
        """(due ms, function name) of the held timers, in due order."""
        return [(due, getattr(func, "__name__", repr(func))) for due, _seq, func, _args, _id in sorted(self.held)]

    def advance(self, ms, pump=None):
        """Fires, in order, every held timer due within `ms` virtual milliseconds."""
        end = self.virtual_ms + ms
        while True:
            due = sorted(entry for entry in self.held if entry[0] <= end)
            if not due:
                break
            entry = due[0]
            self.held.remove(entry)
            self.virtual_ms = entry[0]
            self.fired.append((entry[0], getattr(entry[2], "__name__", repr(entry[2]))))
            entry[2](*entry[3])
            self.update()
            if pump is not None:
                pump()
        self.virtual_ms = end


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


class Window:
    """Builds the `App` once the test has put its files in the data folder."""

    def __init__(self, main):
        self.main = main
        self.root = None
        self.app = None
        self.opened = []

    def write_config(self, **config):
        with open(self.main.CompanyFolder(self.main.DATA_DIR).config_file, "w", encoding="utf-8") as handle:
            json.dump(config, handle, ensure_ascii=False)

    def read_config(self):
        with open(self.main.CompanyFolder(self.main.DATA_DIR).config_file, encoding="utf-8") as handle:
            return json.load(handle)

    def start(self, argv=(), withdrawn=False):
        if not os.environ.get("DISPLAY"):
            pytest.skip("no display; run the window tests under xvfb-run")
        self.root = ScheduledTk()
        if withdrawn:
            self.root.withdraw()
        self.app = self.main.App(self.root, argv=list(argv))
        self.app.open_document = self.opened.append
        self.root.update()
        return self.app

    def pump(self, until, timeout=30.0):
        """Runs the event loop until `until()` holds; fails after `timeout` real seconds."""
        pump_until(self.root, until, timeout)

    def close(self):
        if self.root is not None:
            try:
                self.root.destroy()
            except tk.TclError:
                pass


def status_trail(app):
    """Every text the status line takes from now on."""
    seen = []
    app.status.trace_add("write", lambda *_: seen.append(app.status.get()))
    return seen
