"""The Monitor's capabilities with no window: one company wired as the window wires it.

`env` is the process seams with fakes where the process would be met: a wall
clock that only the test moves, real threads whose calls to the event loop
wait in its queue until the test drains it (`settle`), pauses and opened
documents recorded. `feedback` records what would reach the screen: statuses,
boxes, notifications, "notes changed"; questions answer `feedback.answer`. `headless` builds the company
once the test has put its files in the data folder; its `form` stands for the
window's configuration panel. No Tk root and no Tk variable exists here.
"""

import datetime
import os
import threading
import time
from types import SimpleNamespace

import pytest
from datafiles import make_note, read_json, write_json

from offices import OTHER

from sefaz_sim import pki as pki_module


def fake_env(main, start=datetime.datetime(2026, 8, 3, 9, 0, 0)):
    """The process seams for tests: `main.Env` with a clock the test moves (`advance`), the
    certificate clock at `certificate_moment` (None: the real time), pauses and opened
    documents recorded (an opener that fails with `open_error`), and `settle`."""

    class FakeEnv(main.Env):
        def __init__(self):
            self.current = start
            self.certificate_moment = None
            self.slept, self.opened, self.threads = [], [], []
            self.open_error = None
            super().__init__(clock=lambda: self.current, certificate_clock=self._certificate_now,
                             sleep=self.slept.append, opener=self._open)

        def advance(self, seconds):
            self.current += datetime.timedelta(seconds=seconds)

        def _certificate_now(self):
            return self.certificate_moment or datetime.datetime.now(datetime.timezone.utc)

        def _open(self, path):
            if self.open_error is not None:
                raise self.open_error
            self.opened.append(path)

        def start_thread(self, target, *args, name):
            thread = threading.Thread(target=target, args=args, name=name, daemon=True)
            self.threads.append(thread)
            thread.start()

        def settle(self, until=None, timeout=30.0):
            """Runs the posted calls until `until()` holds or, without it, until every thread
            started has ended and nothing is left to run; fails after `timeout` real seconds."""
            deadline = time.monotonic() + timeout
            while True:
                self.run_posted()
                idle = not any(thread.is_alive() for thread in self.threads) and self._posted.empty()
                if (until() if until is not None else idle):
                    return
                assert time.monotonic() < deadline, "the jobs did not end in time"
                time.sleep(0.002)

    return FakeEnv()


class Boxes(list):
    """Message boxes as (kind, title, text); yes/no questions answer `answer`."""

    answer = True


class RecordingFeedback:
    """What the capabilities put before the user, recorded (see `main.Feedback`)."""

    def __init__(self):
        self.statuses = []
        self.auto_statuses = []
        self.boxes = Boxes()
        self.notices = []       # (text, title)
        self.typed = []         # what ask_justification and ask_secret answer, in turn; None once used up
        self.justification_asked = []  # (title, note named)
        self.asked = []         # the secrets asked for, as (title, prompt)
        self.companies_changed = []  # the companies whose selector entry was told to change
        self.dont_ask = False   # ticked in the question with "Não perguntar novamente"
        self.shown = True
        self.changed = []       # the keys of every "notes changed", None for notes added
        self.cycle_changes = 0

    @property
    def status(self):
        return self.statuses[-1] if self.statuses else ""

    @property
    def auto_status(self):
        return self.auto_statuses[-1] if self.auto_statuses else ""

    @property
    def answer(self):
        return self.boxes.answer

    @answer.setter
    def answer(self, value):
        self.boxes.answer = value

    def set_status(self, text):
        self.statuses.append(text)

    def set_auto_status(self, text):
        self.auto_statuses.append(text)

    def message(self, kind, title, text):
        self.boxes.append((kind, title, text))
        return self.boxes.answer if kind == "askyesno" else None

    def ask_dont_ask(self, title, text):
        self.boxes.append(("askyesno", title, text))
        return self.boxes.answer, bool(self.boxes.answer and self.dont_ask)

    def confirm(self, title, text):
        self.boxes.append(("confirm", title, text))
        return self.boxes.answer

    def ask_justification(self, title, note, prompt=None):
        self.justification_asked.append((title, note))
        return self.typed.pop(0) if self.typed else None

    def ask_secret(self, title, prompt):
        self.asked.append((title, prompt))
        return self.typed.pop(0) if self.typed else None

    def notify(self, text, title):
        self.notices.append((text, title))

    def window_shown(self):
        return self.shown

    def notes_changed(self, keys=None):
        self.changed.append(None if keys is None else list(keys))

    def cycle_changed(self):
        self.cycle_changes += 1

    def company_changed(self, company):
        self.companies_changed.append(company)


class Headless:
    """One company's capabilities as the window wires them, with the test's form."""

    def __init__(self, main, env, feedback):
        self.main = main
        self.env = env
        self.feedback = feedback
        self.form = SimpleNamespace(cnpj="", cert="", password="", uf="MS")
        self.company = None

    @property
    def folder(self):
        return self.main.CompanyFolder(self.main.DATA_DIR)

    def write(self, name, value):
        write_json(os.path.join(self.main.DATA_DIR, name), value)

    def read(self, name):
        return read_json(os.path.join(self.main.DATA_DIR, name))

    def read_setup(self):
        form = self.form
        return self.main.company_setup(form.cnpj, form.cert, form.password, form.uf)

    def start(self):
        """What the window does at start-up: the company built from its folder, the form
        filled from the configuration and the credential store, the register listed."""
        main = self.main
        self.scheduler = main.QueryScheduler()
        self.credentials = main.CredentialStore()
        self.company = main.CompanyMonitor(self.folder, self.env, self.feedback, self.scheduler, self.credentials,
                                           self.read_setup)
        config = self.company.config
        self.form.cnpj = main.config_text(config, "cnpj", "")
        self.form.cert = main.config_text(config, "cert", "")
        self.form.uf = main.config_text(config, "uf", "MS")
        self.form.password = main.saved_password(config, self.credentials)
        self.company.register.restore()
        self.company.rebuild.at_start()
        return self.company

    def restart(self, password=None):
        """A new start from the same data folder; `password`, when given, typed in the form."""
        self.settle()
        self.form = SimpleNamespace(cnpj="", cert="", password="", uf="MS")
        company = self.start()
        if password is not None:
            self.form.password = password
        return company

    def configure(self, pki, ult_nsu="0"):
        """The simulator's company configured (UF SP), started, its password typed."""
        self.write("config.json", {"cnpj": pki.cnpj, "cert": str(pki.company_pfx), "ult_nsu": ult_nsu, "uf": "SP",
                                   "autostart": True})
        self.start()
        self.form.password = pki.password
        return self

    @property
    def cycle(self):
        return self.company.cycle

    @property
    def register(self):
        return self.company.register

    def tick(self):
        """One second of the window's timer."""
        return self.scheduler.tick()

    def settle(self, until=None, timeout=30.0):
        self.env.settle(until, timeout)

    def numbers(self, search=None):
        """The numbers of the notes the register lists for a search (all of them without one), in order."""
        return [row.record["numero"] for row in self.register.search(search)]


@pytest.fixture
def env(main, request):
    """The process seams; with the simulator's clock in the test, the PC's clock starts where the
    service's stands (events are dated by it), and the test moves both."""
    if "sim_clock" in request.fixturenames:
        return fake_env(main, start=datetime.datetime.fromtimestamp(request.getfixturevalue("sim_clock")()))
    return fake_env(main)


@pytest.fixture
def feedback():
    return RecordingFeedback()


@pytest.fixture
def headless(main, env, feedback):
    made = Headless(main, env, feedback)
    yield made
    env.settle(timeout=60)


@pytest.fixture
def note():
    return make_note


@pytest.fixture
def company_desk(headless, pki, sefaz):
    """The simulator's company configured from NSU 0, its password typed, nothing run yet."""
    return headless.configure(pki)


@pytest.fixture(scope="module")
def other_pfx(pki, tmp_path_factory):
    """Another company's own A1 certificate (another CNPJ root), from the simulator's CA."""
    key, certificate = pki_module.make_company_certificate(pki.ca, OTHER, "PADARIA PÃO DE MEL LTDA")
    path = tmp_path_factory.mktemp("outra") / "outra.pfx"
    path.write_bytes(pki_module.pkcs12_bytes(key, certificate, "senha da padaria"))
    return str(path), "senha da padaria"


@pytest.fixture(scope="module")
def expired_pfx(pki, tmp_path_factory):
    now = datetime.datetime.now(datetime.timezone.utc)
    key, certificate = pki_module.make_company_certificate(
        pki.ca, OTHER, "PADARIA PÃO DE MEL LTDA", not_before=now - datetime.timedelta(days=400),
        not_after=now - datetime.timedelta(days=3))
    path = tmp_path_factory.mktemp("vencido") / "vencido.pfx"
    path.write_bytes(pki_module.pkcs12_bytes(key, certificate, "senha da padaria"))
    return str(path)


class Office:
    """The companies of the test's data folder, wired as the window wires them."""

    def __init__(self, main, env, feedback, credential_store):
        self.main, self.env, self.feedback, self.store = main, env, feedback, credential_store
        self.monitors = None

    def write(self, cnpj, cert, password=None, first=False, uf="SP", **config):
        folder = self.main.DATA_DIR if first else os.path.join(self.main.DATA_DIR, "empresas", cnpj)
        os.makedirs(folder, exist_ok=True)
        write_json(os.path.join(folder, "config.json"),
                   dict({"cnpj": cnpj, "cert": cert, "ult_nsu": "0", "uf": uf, "autostart": True}, **config))
        if password is not None:
            self.store.entries[("Quintarel", cnpj)] = password
        return folder

    def load(self):
        main = self.main
        self.monitors = main.CompanyMonitors(main.Companies(main.DATA_DIR), self.env, self.feedback,
                                             main.CredentialStore()).load()
        return self.monitors

    def __getitem__(self, cnpj):
        return next(monitor for monitor in self.monitors.listed_monitors() if monitor.cnpj == cnpj)

    def tick(self):
        return self.monitors.tick()

    def settle(self, until=None):
        self.env.settle(until)

    def config(self, cnpj):
        return read_json(self[cnpj].folder.config_file)


@pytest.fixture
def office(main, env, feedback, credential_store):
    """Several companies wired as the window wires them (`CompanyMonitors`), the recording
    feedback standing for the window; `office.write` puts a company folder in place."""
    made = Office(main, env, feedback, credential_store)
    yield made
    env.settle(timeout=60)
