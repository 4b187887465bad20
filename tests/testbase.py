"""Paths and constants shared by the Monitor's tests (importable from every test folder)."""

import shutil
import subprocess
import time
from pathlib import Path

import pytest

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


# The outside signature verifier the event tests hand signed documents to.
needs_xmlsec1 = pytest.mark.skipif(shutil.which("xmlsec1") is None, reason="xmlsec1 is not installed")

def xmlsec1_verify(xml_bytes, ca_pem, tmp_path, namespace):
    """Runs xmlsec1 on an event document whose `infEvento` (in `namespace`) is signed;
    the certificate in KeyInfo must chain to `ca_pem`. Returns (verified, its output)."""
    doc = tmp_path / "evento.xml"
    doc.write_bytes(xml_bytes)
    result = subprocess.run(
        ["xmlsec1", "--verify", "--trusted-pem", ca_pem, "--enabled-reference-uris", "same-doc",
         "--id-attr:Id", f"{namespace}:infEvento", str(doc)],
        capture_output=True, text=True, timeout=60,
    )
    return result.returncode == 0, result.stdout + result.stderr
