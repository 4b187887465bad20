"""Where each document is handed on (company, month of its note as written, family folder, key),
and the writer that never shows half a file nor overwrites one."""

import errno
import os

import pytest
from sefaz_sim import documents as docs

CNPJ = docs.COMPANY_CNPJ
LETTERS_CNPJ = docs.cnpj_with_check_digits("12ABC34501DE")
# The key says August; the note's own date of issue, as written, says July.
KEY_AUGUST = docs.access_key(aamm="2608", numero=41)
MASKED = "11.222.333/0001-81"


def _note(dh_emi, key=None):
    return docs.proc_nfe(key, numero=41, dh_emi=dh_emi).xml


def _older_layout_note():
    # Layout 2.00 wrote the date of issue alone, in dEmi.
    return _note("2026-07-10T10:15:00-03:00").replace(
        b"<dhEmi>2026-07-10T10:15:00-03:00</dhEmi>", b"<dEmi>2026-06-30</dEmi>")


def _bare_nfe():
    xml = _note("2026-07-10T10:15:00-03:00").decode()
    start, end = xml.index("<NFe"), xml.index("</NFe>") + len("</NFe>")
    return xml[start:end].encode()


def _event(tp_evento="110111", author=docs.SUPPLIER_CNPJ, status="135", n_seq=1):
    xml = docs.proc_evento(KEY_AUGUST, tp_evento=tp_evento, author_cnpj=author, status=status).xml
    return xml.replace(b"<nSeqEvento>1</nSeqEvento>", b"<nSeqEvento>%d</nSeqEvento>" % n_seq).replace(
        b"%s01\"" % KEY_AUGUST.encode(), b"%s%02d\"" % (KEY_AUGUST.encode(), n_seq))


NOTE_NAME = "%s-procNFe.xml" % KEY_AUGUST
CASES = [
    # (case, company CNPJ as given, document, what the register knows of the note's issue, expected path)
    ("late on the 31st in its own offset", CNPJ, _note("2026-07-31T23:30:00-03:00", KEY_AUGUST), "",
     "%s/2026-07/NFe/%s" % (CNPJ, NOTE_NAME)),
    ("an offset east of UTC is not converted", CNPJ, _note("2026-08-01T01:00:00+03:00", KEY_AUGUST), "",
     "%s/2026-08/NFe/%s" % (CNPJ, NOTE_NAME)),
    ("older layout's dEmi", CNPJ, _older_layout_note(), "",
     "%s/2026-06/NFe/%s-procNFe.xml" % (CNPJ, docs.access_key(numero=41))),
    ("company CNPJ typed masked", MASKED, _note("2026-07-10T10:15:00-03:00", KEY_AUGUST), "",
     "%s/2026-07/NFe/%s" % (CNPJ, NOTE_NAME)),
    ("company CNPJ with letters, typed in lower case", LETTERS_CNPJ.lower(),
     _note("2026-07-10T10:15:00-03:00", KEY_AUGUST), "", "%s/2026-07/NFe/%s" % (LETTERS_CNPJ, NOTE_NAME)),
    ("cancellation goes with its note's month", CNPJ, _event(), "31/07/2026 23:30",
     "%s/2026-07/Eventos/110111%s01-procEventoNFe.xml" % (CNPJ, KEY_AUGUST)),
    ("cancellation of an unknown note: the key's YYMM", CNPJ, _event(), "",
     "%s/2026-08/Eventos/110111%s01-procEventoNFe.xml" % (CNPJ, KEY_AUGUST)),
    ("the company's own second confirmation", CNPJ, _event("210200", CNPJ, n_seq=2), "2026-07-10T10:15:00-03:00",
     "%s/2026-07/Eventos/210200%s02-procEventoNFe.xml" % (CNPJ, KEY_AUGUST)),
    ("another's manifestation", CNPJ, _event("210200", docs.SUPPLIER_CNPJ), "", ""),
    ("event the service did not register", CNPJ, _event(status="494"), "", ""),
    ("correction letter", CNPJ, _event("110110"), "", ""),
    ("note summary", CNPJ, docs.res_nfe(KEY_AUGUST).xml, "", ""),
    ("event summary", CNPJ, docs.res_evento(KEY_AUGUST).xml, "", ""),
    ("note without its protocol", CNPJ, _bare_nfe(), "", ""),
]


@pytest.mark.parametrize("company_cnpj, xml, note_emissao, expected", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_each_document_has_its_place(main, company_cnpj, xml, note_emissao, expected):
    assert main.handoff_path(company_cnpj, main.parse_xml(xml), note_emissao) == expected


# ---------------------------------------------------------------- whole files, never overwritten

WRITES = [
    # (case, file at the name, file at the first numbered name, expected state, where the bytes end up)
    ("nothing there", None, None, "novo", "nota.xml"),
    ("same bytes there", b"NOVO", None, "igual", "nota.xml"),
    ("a different file there", b"ANTIGO", None, "mantidos_ambos", "nota_2.xml"),
    ("different, and these bytes already kept beside it", b"ANTIGO", b"NOVO", "igual", "nota_2.xml"),
    ("different, and another beside it", b"ANTIGO", b"OUTRO", "mantidos_ambos", "nota_3.xml"),
]


@pytest.fixture(params=["hard links", "no hard links"])
def link_mode(request, main, monkeypatch):
    if request.param == "no hard links":
        # As on a share whose file system makes no links: the free name is checked, then renamed onto.
        def no_link(*_args, **_kwargs):
            raise OSError(errno.EPERM, "Operation not permitted")
        monkeypatch.setattr(main.os, "link", no_link)
    return request.param


@pytest.mark.parametrize("there, beside, state, name", [case[1:] for case in WRITES], ids=[w[0] for w in WRITES])
def test_a_file_is_never_overwritten(main, tmp_path, link_mode, there, beside, state, name):
    tmp_path = tmp_path / "destino"
    tmp_path.mkdir()
    target = tmp_path / "nota.xml"
    if there is not None:
        target.write_bytes(there)
    if beside is not None:
        (tmp_path / "nota_2.xml").write_bytes(beside)
    before = {path.name: path.read_bytes() for path in tmp_path.iterdir()}

    outcome = main.write_whole_file(str(target), b"NOVO")

    assert (outcome.estado, outcome.caminho) == (state, str(tmp_path / name))
    after = {path.name: path.read_bytes() for path in tmp_path.iterdir()}
    assert after == {**before, name: b"NOVO"}, "an earlier file changed, or a temporary file was left"


def test_a_write_that_fails_leaves_no_file(main, tmp_path, monkeypatch):
    def disk_full(_descriptor):
        raise OSError(errno.ENOSPC, "No space left on device")

    folder = tmp_path / "destino"
    folder.mkdir()
    monkeypatch.setattr(main.os, "fsync", disk_full)
    with pytest.raises(OSError):
        main.write_whole_file(str(folder / "nota.xml"), b"NOVO")
    assert os.listdir(folder) == []
