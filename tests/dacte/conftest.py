"""Fixtures of the DACTE tests: crafted CT-e files and the recording canvas."""
import pytest
from dacte_cte import cte_xml, document_writer, record_drawing


@pytest.fixture
def write_cte(tmp_path):
    """Writes a crafted CT-e (keyword arguments of `cte_xml`, or `raw=` text) and returns its path as text."""
    return document_writer(tmp_path, "cte", cte_xml)


@pytest.fixture
def drawing(main, monkeypatch):
    """The class of the canvas the DACTE draws on, recording what it draws."""
    return record_drawing(main, monkeypatch)
