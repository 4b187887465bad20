"""What the window tests share: a clock the test moves, a root with held timers, the window builder."""

import datetime
import os
import tkinter as tk

import pytest
from datafiles import read_json, write_json
from testbase import pump_until

HELD_FROM_MS = 100


class ManualClock:
    """Local wall-clock time that moves only when the test says so."""

    def __init__(self, start=datetime.datetime(2026, 8, 3, 9, 0, 0)):
        self.current = start

    def __call__(self):
        return self.current

    def advance(self, seconds):
        self.current += datetime.timedelta(seconds=seconds)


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


class Monitor:
    """Builds the window once the test has put its files in the data folder."""

    def __init__(self, main, clock):
        self.main = main
        self.clock = clock
        self.folder = main.CompanyFolder(main.DATA_DIR)
        self.opened = []
        self.root = None
        self.app = None

    def write(self, name, value):
        write_json(os.path.join(self.main.DATA_DIR, name), value)

    def read(self, name):
        return read_json(os.path.join(self.main.DATA_DIR, name))

    def env(self):
        return self.main.Env(clock=self.clock, opener=self.opened.append)

    def start(self, argv=(), scheduled=False, withdrawn=False):
        if not os.environ.get("DISPLAY"):
            pytest.skip("no display; run the window tests under xvfb-run")
        self.root = ScheduledTk() if scheduled else tk.Tk()
        if withdrawn:
            self.root.withdraw()
        self.app = self.main.App(self.root, argv=list(argv), env=self.env())
        self.root.update()
        return self.app

    def pump(self, until, timeout=20.0):
        """Runs the event loop until `until()` holds; fails after `timeout` real seconds."""
        pump_until(self.root, until, timeout)

    def close(self):
        if self.root is not None:
            try:
                self.root.destroy()
            except Exception:
                pass



def table_numbers(app):
    """The numbers of the notes the table holds as items, in order."""
    return [app.table.cells(iid).numero for iid in app.table.tree.get_children("")]


def select_number(monitor, numero):
    app = monitor.app
    for iid in app.table.tree.get_children(""):
        if app.table.cells(iid).numero == numero:
            app.table.tree.selection_set(iid)
            monitor.root.update()
            return iid
    raise AssertionError("note %s is not listed" % numero)
