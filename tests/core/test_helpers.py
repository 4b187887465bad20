"""Shared helpers: digits, the key/CNPJ reducer, text lookup by local name, dates, UF codes."""

import pytest
from lxml import etree


@pytest.mark.parametrize("value,expected", [
    (None, ""),
    ("", ""),
    ("12.345.678/0001-95", "12345678000195"),
    (123, "123"),
    ("١٢٣4", "4"),  # only ASCII digits count
    ("AB12CD", "12"),
])
def test_digits(main, value, expected):
    assert main.digits(value) == expected


@pytest.mark.parametrize("value,expected", [
    (None, ""),
    ("12.345.678/0001-95", "12345678000195"),
    ("12.abc.345/01de-35", "12ABC34501DE35"),
    ("NFe50260712ABC34501DE35550010000001231000001230", "50260712ABC34501DE35550010000001231000001230"),
    (" NFe3526 ", "3526"),
    ("ação-ß9", "AO9"),  # letters outside A-Z never enter
])
def test_key_chars(main, value, expected):
    assert main.key_chars(value) == expected


@pytest.mark.parametrize("value", ["35170307705364000116550010000158771254375877", "12.345.678/0001-95", "", None])
def test_key_chars_equals_digits_for_numeric_values(main, value):
    assert main.key_chars(value) == main.digits(value)


DOC = b"""<r xmlns="urn:a" xmlns:b="urn:b">
  <x/>
  <b:x>  first  </b:x>
  <x>second</x>
  <w>   </w>
  <m><!-- note -->after comment</m>
  <y><z>inner</z>tail of z</y>
  <r>nested root name</r>
  <n><n>inner</n>outer</n>
  <o><p/>after p<o>later</o></o>
</r>"""


@pytest.mark.parametrize("name,default,expected", [
    ("x", "", "first"),            # an element without text is passed over, any namespace counts
    ("w", "d", ""),                # white space alone is empty, not the default
    ("nope", "", ""),
    ("nope", "padrão", "padrão"),
    ("m", "", "after comment"),
    ("y", "", "tail of z"),        # text directly inside, not the child's
    ("r", "", "nested root name"),  # strictly below the node
    ("n", "", "inner"),            # first in document order, though inside its namesake
    ("o", "", "after p"),
])
def test_text(main, name, default, expected):
    root = etree.fromstring(DOC)
    assert main.text(root, name, default) == expected
    # The one-walk reader behind note summaries gives the same.
    assert main._first_of_each(root, (name,))[1].get(name, default) == expected


def test_text_of_no_node_is_the_default(main):
    assert main.text(None, "x", "d") == "d"


@pytest.mark.parametrize("value,expected", [
    ("2024-05-10T14:03:22-03:00", "10/05/2024 14:03"),
    ("2024-05-10T14:03:22Z", "10/05/2024 14:03"),
    ("2024-05-10", "10/05/2024 00:00"),
    ("2024-12-31T23:59:59.123+05:30", "31/12/2024 23:59"),
    ("", ""),
    (None, ""),
    ("ontem", "ontem"),
    ("2024-13-40", "2024-13-40"),
])
def test_format_date(main, value, expected):
    assert main.format_date(value) == expected


def test_uf_codes(main):
    assert len(main.UF_CODES) == 27
    assert main.UF_CODES["MS"] == "50"
    assert main.UF_CODES["SP"] == "35"
    assert main.UF_CODES["DF"] == "53"
    assert all(len(code) == 2 and code.isdigit() for code in main.UF_CODES.values())


@pytest.mark.parametrize("area, expected", [
    # (x, y, width, height) of the work area -> (width, height, x, y, least width, least height)
    ((0, 0, 1366, 728), (1280, 690, 35, 0, 1040, 640)),      # a laptop's screen less a 40-pixel taskbar
    ((0, 40, 1366, 728), (1280, 690, 35, 40, 1040, 640)),    # the taskbar at the top
    ((0, 0, 1920, 1040), (1280, 760, 312, 121, 1040, 640)),  # room for the whole design
    ((0, 0, 1024, 728), (1008, 690, 0, 0, 1008, 640)),       # narrower than the least width
    ((1366, 0, 1280, 984), (1264, 760, 1366, 93, 1040, 640)),  # a second screen at the right
])
def test_the_window_fits_the_work_area(main, area, expected):
    assert main.window_geometry(main.WorkArea(*area)) == expected
