"""Fixtures of the DANFE tests: crafted NF-e files and the PDF reader."""
import pytest
from danfe_nfe import PdfReadBack, nfe_xml, recording_canvas


@pytest.fixture
def write_nfe(tmp_path):
    """Writes a crafted NF-e (keyword arguments of `nfe_xml`, or `raw=` text) and returns its path as text."""
    counter = iter(range(1_000_000))

    def write(raw=None, **options):
        path = tmp_path / f"nfe_{next(counter)}.xml"
        path.write_text(nfe_xml(**options) if raw is None else raw, encoding="utf-8")
        return str(path)

    return write


@pytest.fixture
def read_pdf():
    return PdfReadBack


@pytest.fixture
def drawing(main, monkeypatch):
    """The class of the canvas the DANFE draws on, recording what it draws; after a
    DANFE, `drawing.last` holds the drawn texts and lines."""
    fonts = main._danfe_fonts()
    recording = recording_canvas(fonts.Canvas)
    monkeypatch.setattr(fonts, "Canvas", recording)
    return recording
