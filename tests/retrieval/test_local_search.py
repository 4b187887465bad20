"""The local search for a saved full XML (`find_full_xml`).

The search skips files whose bytes cannot hold the key before parsing them;
every case is also checked against a plain search that parses every file, so
the shortcut can never lose a document the parser would find.
"""

import base64
import glob
import os
from pathlib import Path

import pytest
from lxml import etree

KEY = "35260707705364000116550010000000011000079328"
OTHER_KEY = "35260707705364000116550010000000021000158357"
KEY_WITH_LETTERS = "3526071A2B3C4D5E6F7G55001000000124100000124X"
NS = "http://www.portalfiscal.inf.br/nfe"


def full(id_value, extra=""):
    return (f'<?xml version="1.0" encoding="UTF-8"?><nfeProc xmlns="{NS}" versao="4.00"><NFe>'
            f'<infNFe Id="{id_value}" versao="4.00"><ide><nNF>1</nNF></ide>{extra}</infNFe></NFe>'
            f"<protNFe><infProt><cStat>100</cStat></infProt></protNFe></nfeProc>").encode()


def summary(key):
    return f'<resNFe xmlns="{NS}" versao="1.01"><chNFe>{key}</chNFe><cSitNFe>1</cSitNFe></resNFe>'.encode()


def spelt_with_references(key):
    return "".join(f"&#{ord(c)};" for c in key)


def in_utf7(key):
    """A full XML declared as UTF-7 whose Id writes every key character in UTF-7's base64 form."""
    spelt = "".join("+" + base64.b64encode(c.encode("utf-16-be")).decode().rstrip("=") + "-" for c in key)
    return full("NFe" + spelt).replace(b'encoding="UTF-8"', b'encoding="UTF-7"')


ENTITY_DOC = (f'<?xml version="1.0"?><!DOCTYPE nfeProc [<!ENTITY a "{KEY[:20]}"><!ENTITY b "{KEY[20:]}">]>'
              f'<nfeProc xmlns="{NS}"><NFe><infNFe Id="NFe&a;&b;"/></NFe></nfeProc>').encode()

# (case, files in the xml folder, key searched, name of the file expected or None)
CASES = [
    ("full XML saved", {"1_procNFe.xml": full("NFe" + KEY)}, KEY, "1_procNFe.xml"),
    ("only the summary saved", {"1_resNFe.xml": summary(KEY)}, KEY, None),
    ("full XML of another note", {"1_procNFe.xml": full("NFe" + OTHER_KEY, f"<infCpl>Ref {KEY}</infCpl>")},
     KEY, None),
    ("damaged file beside the full XML",
     {"0_damaged.xml": b"<nfeProc><infNFe Id=\"NFe" + KEY.encode() + b'">', "1_procNFe.xml": full("NFe" + KEY)},
     KEY, "1_procNFe.xml"),
    ("damaged file alone", {"0_damaged.xml": b"\x1f\x8b not xml " + KEY.encode()}, KEY, None),
    ("empty file", {"0_empty.xml": b""}, KEY, None),
    ("not an .xml name", {"1_procNFe.xml.bak": full("NFe" + KEY), "2_procNFe.txt": full("NFe" + KEY)}, KEY, None),
    ("key with letters", {"1_procNFe.xml": full("NFe" + KEY_WITH_LETTERS)}, KEY_WITH_LETTERS, "1_procNFe.xml"),
    ("Id with lower-case letters", {"1_procNFe.xml": full("NFe" + KEY_WITH_LETTERS[:6] + KEY_WITH_LETTERS[6:].lower())},
     KEY_WITH_LETTERS, "1_procNFe.xml"),
    ("Id with separators", {"1_procNFe.xml": full("NFe " + " ".join(KEY[i:i + 4] for i in range(0, 44, 4)))},
     KEY, "1_procNFe.xml"),
    ("Id spelt with character references", {"1_procNFe.xml": full("NFe" + spelt_with_references(KEY))},
     KEY, "1_procNFe.xml"),
    ("Id built from entities", {"1_procNFe.xml": ENTITY_DOC}, KEY, "1_procNFe.xml"),
    ("UTF-7 file, key in base64", {"1_procNFe.xml": in_utf7(KEY)}, KEY, "1_procNFe.xml"),
    ("UTF-16 file", {"1_procNFe.xml": full("NFe" + KEY).decode().replace("UTF-8", "UTF-16").encode("utf-16")},
     KEY, "1_procNFe.xml"),
    ("key searched with its Id prefix and mask", {"1_procNFe.xml": full("NFe" + KEY)},
     "NFe" + " ".join(KEY[i:i + 4] for i in range(0, 44, 4)), "1_procNFe.xml"),
    ("empty key", {"1_procNFe.xml": full("NFe")}, "", None),
]


def parse_every_file(main, folder, chave):
    """The search as plainly described: parse each *.xml file in listing order."""
    wanted = main.key_chars(chave)
    for path in glob.glob(os.path.join(glob.escape(folder.xml_dir), "*.xml")):
        try:
            with open(path, "rb") as handle:
                root = main.parse_xml(handle.read())
        except (OSError, etree.LxmlError):
            continue
        inf_nfe = next(root.iterdescendants("{*}infNFe"), None)
        if inf_nfe is not None and main.key_chars(inf_nfe.get("Id")) == wanted:
            return path
    return None


@pytest.mark.parametrize("case, files, chave, expected", CASES, ids=[c[0] for c in CASES])
def test_local_search(main, case, files, chave, expected, folder):
    for name, data in files.items():
        Path(folder.xml_dir, name).write_bytes(data)
    found = main.find_full_xml(folder, chave)
    assert found == (os.path.join(folder.xml_dir, expected) if expected else None)
    if chave:
        assert found == parse_every_file(main, folder, chave)


def test_unreadable_entries_and_subfolders_are_passed_over(main, folder):
    Path(folder.xml_dir, "0_pasta.xml").mkdir()
    sub = Path(folder.xml_dir, "antigos")
    sub.mkdir()
    (sub / "1_procNFe.xml").write_bytes(full("NFe" + KEY))
    assert main.find_full_xml(folder, KEY) is None
    Path(folder.xml_dir, "2_procNFe.xml").write_bytes(full("NFe" + KEY))
    assert main.find_full_xml(folder, KEY) == os.path.join(folder.xml_dir, "2_procNFe.xml")


def test_entity_bomb_is_skipped(main, folder):
    entities = "".join('<!ENTITY l%d "%s">' % (i, ("&l%d;" % (i - 1)) * 10 if i else KEY) for i in range(10))
    bomb = f'<!DOCTYPE nfeProc [{entities}]><nfeProc xmlns="{NS}"><infNFe Id="&l9;"/></nfeProc>'.encode()
    Path(folder.xml_dir, "0_bomb.xml").write_bytes(bomb)
    assert main.find_full_xml(folder, KEY) is None
