"""Fixtures of the DANFE tests: crafted NF-e files and the PDF reader."""
import pytest
from danfe_nfe import PdfReadBack, document_writer, nfe_xml, record_drawing


@pytest.fixture
def write_nfe(tmp_path):
    """Writes a crafted NF-e (keyword arguments of `nfe_xml`, or `raw=` text) and returns its path as text."""
    return document_writer(tmp_path, "nfe", nfe_xml)


@pytest.fixture
def read_pdf():
    return PdfReadBack


@pytest.fixture
def drawing(main, monkeypatch):
    """The class of the canvas the DANFE draws on, recording what it draws; after a
    DANFE, `drawing.last` holds the drawn texts and lines."""
    return record_drawing(main, monkeypatch)
