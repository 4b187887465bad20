"""Fixtures of the DACTE tests: crafted CT-e files and the recording canvas."""
import pytest
from dacte_cte import cte_xml, recording_canvas


@pytest.fixture
def write_cte(tmp_path):
    """Writes a crafted CT-e (keyword arguments of `cte_xml`, or `raw=` text) and returns its path as text."""
    counter = iter(range(1_000_000))

    def write(raw=None, **options):
        path = tmp_path / f"cte_{next(counter)}.xml"
        path.write_text(cte_xml(**options) if raw is None else raw, encoding="utf-8")
        return str(path)

    return write


@pytest.fixture
def drawing(main, monkeypatch):
    """The class of the canvas the DACTE draws on, recording what it draws."""
    fonts = main._danfe_fonts()
    recording = recording_canvas(fonts.Canvas)
    monkeypatch.setattr(fonts, "Canvas", recording)
    return recording
