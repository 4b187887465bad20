"""Real Tk windows for the window tests, on the display that xvfb-run gives.

`monitor` builds the `App` of a freshly loaded Monitor (its own data folder)
on a new root window, with a clock that only the test moves and with every
message box recorded instead of waiting for a click.
"""

import datetime
import json
import os

import pytest
from testbase import pump_until


class ManualClock:
    """Local wall-clock time that moves only when the test says so."""

    def __init__(self, start=datetime.datetime(2026, 8, 3, 9, 0, 0)):
        self.current = start

    def __call__(self):
        return self.current

    def advance(self, seconds):
        self.current += datetime.timedelta(seconds=seconds)


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(value, handle, ensure_ascii=False, indent=2)


def read_json(path):
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


@pytest.fixture
def clock():
    return ManualClock()


class Monitor:
    """Builds the window once the test has put its files in the data folder."""

    def __init__(self, main, clock):
        self.main = main
        self.clock = clock
        self.root = None
        self.app = None

    def write(self, name, value):
        write_json(os.path.join(self.main.DATA_DIR, name), value)

    def read(self, name):
        return read_json(os.path.join(self.main.DATA_DIR, name))

    def start(self, argv=()):
        if not os.environ.get("DISPLAY"):
            pytest.skip("no display; run the window tests under xvfb-run")
        self.root = self.main.tk.Tk()
        self.app = self.main.App(self.root, argv=list(argv), clock=self.clock)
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


@pytest.fixture
def monitor(main, clock, boxes):
    window = Monitor(main, clock)
    yield window
    window.close()


def digits_of(value):
    return "".join(ch for ch in str(value) if ch.isdigit())


def make_note(nsu, numero, fornecedor="Fornecedor Exemplo Ltda", emissao="03/08/2026 10:00", key=None, **fields):
    """A history record as the register stores it; the key follows from the number unless given."""
    if key is None:
        key = "5026080770536400011655001%09d1%08d0" % (int(digits_of(numero) or 0), int(digits_of(nsu) or 0) % 10**8)
    record = {
        "nsu": "%015d" % nsu if isinstance(nsu, int) else nsu,
        "chave": key,
        "cnpj": "07705364000116",
        "fornecedor": fornecedor,
        "emissao": emissao,
        "numero": str(numero),
        "serie": "1",
        "valor": "150.00",
        "situacao": "Autorizada",
        "arquivo": "",
        "autorizada": True,
    }
    record.update(fields)
    return record


@pytest.fixture
def note():
    return make_note

