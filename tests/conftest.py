"""Fixtures shared by every Monitor test.

Importing the Monitor
---------------------
`package/main.py` is one script whose path constants (``APP_DIR``,
``DATA_DIR`` ...) are computed once, at import, from ``LOCALAPPDATA`` and from
the script's own folder; ``folder`` is the first company's folder in it
(``main.CompanyFolder(main.DATA_DIR)``). To give every test its
own data folder reliably, the ``main`` fixture sets ``LOCALAPPDATA`` to a fresh
temporary folder and executes the script anew as the module ``main`` (also put
into ``sys.modules["main"]``), then runs the start-up preparation
(``prepare_data_dir``) so that ``xml``, ``logs`` and ``danfe_pdf`` exist.
Every constant derived from the data folder, including any added later in the
script, therefore points into the test's temporary folder; nothing is
monkeypatched and the real data folder is never touched.

``load_monitor(...)`` is the factory behind it, for tests that need another
set-up: an empty or unset ``LOCALAPPDATA``, or the script copied into a
program folder of the test's choosing (``app_dir``) so that ``APP_DIR`` is that
folder, as for the migration of data left by earlier versions.

The national-service simulator
------------------------------
``pki`` (session-wide) holds a test CA, a server certificate for
127.0.0.1/localhost and the company's password-protected A1 PKCS#12 file, plus
a few certificates that must be refused. ``sim_clock`` is the simulator's clock,
moved only by the test. ``sefaz`` starts the simulator (``sefaz_sim``) on a free
loopback port and points the Monitor at it through ``TAVRO_DIST_URL``,
``TAVRO_EVENTO_URL`` and ``REQUESTS_CA_BUNDLE``; TLS verification stays on.
``sefaz.company(pki.cnpj)`` is the company's state on the simulator (documents
by NSU, registered events, the consumption rules of the distribution service).
Documents are made with ``sefaz_sim.documents`` (also exported as the ``docs``
fixture). The simulator's clock starts two days after the date the document
makers give a note by default. The Monitor dates its events by its own clock
(``Env.now``), which the capability tests start at the simulator's moment, as a
PC whose clock agrees with the service's; a test that sends events itself dates
them with ``service_moment()``.
"""

import datetime
import functools
import gc
import importlib.util
import os
import shutil
import sys
import time
from pathlib import Path

import pytest
from testbase import COMPANY_CNPJ, MAIN_PY, PROJECT_ROOT, XSD_DIR

if str(PROJECT_ROOT) not in sys.path:
    sys.path.insert(0, str(PROJECT_ROOT))

BRASILIA = datetime.timezone(datetime.timedelta(hours=-3))
# The tests run as on a PC in Brasília: the Monitor's local clock (naive times, an
# event's offset) reads as the service's, whatever zone the machine running them is in.
os.environ["TZ"] = "<-03>3"
if hasattr(time, "tzset"):
    time.tzset()


def load_main_module(script=MAIN_PY):
    """Execute the Monitor script afresh as module ``main`` and return it."""
    spec = importlib.util.spec_from_file_location("main", str(script))
    module = importlib.util.module_from_spec(spec)
    sys.modules["main"] = module
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def load_monitor(tmp_path, monkeypatch):
    """Factory: ``load_monitor(localappdata=<path>|""|None, app_dir=None, prepare=True)``.

    ``localappdata`` defaults to ``tmp_path/"LocalAppData"``; ``""`` sets the
    variable empty and ``None`` removes it (the data folder then lies inside the
    program folder). ``app_dir`` copies main.py there first, so that ``APP_DIR``
    is that folder. ``prepare`` runs the start-up preparation of the data folder.
    """
    default_root = tmp_path / "LocalAppData"

    def load(localappdata=default_root, app_dir=None, prepare=True):
        if localappdata is None:
            monkeypatch.delenv("LOCALAPPDATA", raising=False)
        else:
            if localappdata:
                Path(localappdata).mkdir(parents=True, exist_ok=True)
            monkeypatch.setenv("LOCALAPPDATA", str(localappdata))
        script = MAIN_PY
        if app_dir is not None:
            Path(app_dir).mkdir(parents=True, exist_ok=True)
            script = Path(app_dir) / "main.py"
            shutil.copyfile(MAIN_PY, script)
        module = load_main_module(script)
        if prepare:
            module.prepare_data_dir()
        return module

    yield load
    sys.modules.pop("main", None)


@pytest.fixture
def main(load_monitor):
    """The Monitor module with a fresh, prepared data folder under tmp_path."""
    return load_monitor()


@pytest.fixture
def folder(main):
    """The first company's folder: the prepared data folder itself."""
    return main.CompanyFolder(main.DATA_DIR)


COMPANY_NAME = "EMPRESA DESTINATÁRIA LTDA"
PFX_PASSWORD = "s3nh@ A1 çé"


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """The simulator's CA and server certificate and the company's A1 file (RSA 2048).

    Also ``pki.foreign_pfx``: the same company's key in a certificate from a CA
    the simulator does not trust.
    """
    from sefaz_sim import pki as pki_module

    folder = tmp_path_factory.mktemp("pki")
    result = pki_module.build_pki(folder, COMPANY_CNPJ, COMPANY_NAME, PFX_PASSWORD)
    foreign_ca = pki_module.make_ca("AC DESCONHECIDA")
    _, foreign_certificate = pki_module.make_company_certificate(
        foreign_ca, COMPANY_CNPJ, COMPANY_NAME, key=result.company_key)
    result.foreign_pfx = result.write_company_pfx("estrangeiro.pfx", certificate=foreign_certificate)
    return result


@pytest.fixture
def sim_clock():
    """The simulator's clock; only ``sim_clock.advance(seconds)`` moves it."""
    from sefaz_sim import FakeClock

    return FakeClock()


@pytest.fixture
def sefaz(pki, sim_clock, monkeypatch):
    """The simulator running on a free loopback port, the Monitor pointed at it.

    Sets TAVRO_DIST_URL, TAVRO_EVENTO_URL and REQUESTS_CA_BUNDLE for the test;
    validates requests against the official schemas of ``fixtures/xsd``.
    An exception inside a service handler reaches the client as an HTTP 500
    fault and fails the test at teardown.
    """
    from sefaz_sim import Simulator

    simulator = Simulator(pki.ca_pem, pki.server_cert_pem, pki.server_key_pem, clock=sim_clock,
                          xsd_dir=XSD_DIR)
    simulator.start()
    for name, value in simulator.environment(pki.ca_pem).items():
        monkeypatch.setenv(name, value)
    yield simulator
    simulator.stop()
    assert not simulator.errors, "the simulator failed while answering: %r" % simulator.errors


@pytest.fixture
def service_moment(sim_clock):
    """The simulator's clock as a moment in Brasília: the date a PC whose clock agrees with the
    service's gives an event (``now=`` of the event makers)."""
    return lambda: datetime.datetime.fromtimestamp(sim_clock(), BRASILIA)


@pytest.fixture
def company(sefaz, pki):
    """The company's state on the simulator: ``company.add(docs.res_nfe(...))``."""
    return sefaz.company(pki.cnpj)


@pytest.fixture
def docs():
    """Document makers (``sefaz_sim.documents``)."""
    from sefaz_sim import documents

    return documents



@functools.cache  # one class: keyring registers every backend class it sees
def _memory_keyring_class():
    from keyring.backend import KeyringBackend

    class MemoryKeyring(KeyringBackend):
        """A credential store held in memory: ``entries`` maps (service, user) to the password."""

        priority = 1

        def __init__(self):
            super().__init__()
            self.entries = {}

        def get_password(self, service, username):
            return self.entries.get((service, username))

        def set_password(self, service, username, password):
            self.entries[(service, username)] = password

        def delete_password(self, service, username):
            self.entries.pop((service, username), None)

    return MemoryKeyring


@pytest.fixture(autouse=True)
def credential_store(monkeypatch):
    """Every test gets an empty in-memory credential store (``keyring.set_keyring``),
    so that no test reads or writes the real one of the machine that runs it:
    the Monitor stores the certificate password whenever monitoring starts."""
    import keyring
    import keyring.core

    monkeypatch.setattr(keyring.core, "_keyring_backend", None)  # put back after the test
    store = _memory_keyring_class()()
    keyring.set_keyring(store)
    yield store
    # A window's Tk variables must be freed on the main thread: left to the
    # collector, they may go on a helper thread of the next test, where Tk refuses.
    gc.collect()


class Boxes(list):
    """Message boxes shown (see the `boxes` fixture), as (kind, title, text); yes/no questions answer `answer`.

    The one question a company set up before the CT-e came gets at start ("Consultar também os
    CT-e?") is kept apart in `cte_questions` and answered `cte_answer` (No unless a test says
    otherwise), so that a test of something else sees only its own boxes."""

    answer = True
    cte_answer = False

    def __init__(self):
        super().__init__()
        self.cte_questions = []


@pytest.fixture
def boxes(main, monkeypatch):
    """Records every message box instead of showing it."""
    shown = Boxes()
    for kind in ("showinfo", "showwarning", "showerror"):
        monkeypatch.setattr(main.messagebox, kind,
                            lambda title, text, _kind=kind, **_options: shown.append((_kind, title, text)))

    def ask(title, text, **_options):
        if title == main.CTE_QUESTION_TITLE:
            shown.cte_questions.append(text)
            return shown.cte_answer
        shown.append(("askyesno", title, text))
        return shown.answer

    monkeypatch.setattr(main.messagebox, "askyesno", ask)
    # The question with a "Não perguntar novamente" box: answered like a yes/no, never ticked.
    monkeypatch.setattr(main, "ask_yes_no_dont_ask",
                        lambda _parent, title, text: shown.append(("askyesno", title, text)) or (shown.answer, False))
    return shown
