"""Paths and constants shared by the Monitor's tests (importable from every test folder)."""

import time
from pathlib import Path

PROJECT_ROOT = Path(__file__).resolve().parent.parent
MAIN_PY = PROJECT_ROOT / "package" / "main.py"

# The official schemas and public samples the tests read (see fixtures/PROVENANCE.md).
FIXTURES_DIR = PROJECT_ROOT / "fixtures"
XSD_DIR = FIXTURES_DIR / "xsd"
NFE_SAMPLES_DIR = FIXTURES_DIR / "nfe-samples"
# The 50-item sample NF-e, kept with the DANFE tests that read it most.
SAMPLE_NFE_50_ITEMS = PROJECT_ROOT / "tests" / "danfe" / "fixtures" / "DanfeV2Rtc50Itens.xml"


def official_schema(name):
    """The official schema `name`, compiled. A missing file fails the test: a
    schema check is never dropped quietly."""
    from lxml import etree

    path = XSD_DIR / name
    assert path.is_file(), "official schema missing: %s" % path
    return etree.XMLSchema(etree.parse(str(path)))


# The test company of the simulator fixtures.
COMPANY_CNPJ = "11222333000181"


def pump_until(root, until, timeout):
    """Runs a Tk event loop until `until()` holds; fails after `timeout` real seconds.

    A window destroyed on the way (as by "Encerrar monitor") ends the pumping.
    """
    import tkinter

    deadline = time.monotonic() + timeout
    while not until():
        if time.monotonic() > deadline:
            raise AssertionError("the window did not reach the expected state in time")
        root.update()
        time.sleep(0.005)
    try:
        root.update()
    except tkinter.TclError:
        pass
