"""docZip decoding, the XML file naming rule, note summaries and the display filter."""

import base64
import gzip
import os
import zlib

import pytest
from lxml import etree
from testbase import NFE_SAMPLES_DIR, SAMPLE_NFE_50_ITEMS

from sefaz_sim import documents

DISTNSU_DIR = NFE_SAMPLES_DIR / "distdfe" / "decoded" / "distNSU"
LETTERS_CNPJ = documents.cnpj_with_check_digits("12ABC34501DE")


def _doc_zip(xml, nsu="000000000000001", schema="resNFe_v1.01.xsd", text=None):
    element = etree.Element("{http://www.portalfiscal.inf.br/nfe}docZip")
    element.set("NSU", nsu)
    element.set("schema", schema)
    element.text = documents.doc_zip_text(xml) if text is None else text
    return element


def test_decode_doc_gives_nsu_schema_exact_bytes_and_root(main):
    doc = documents.proc_nfe(numero=77)
    nsu, schema, data, root = main.decode_doc(_doc_zip(doc.xml, "000000000000042", "procNFe_v4.00.xsd"))
    assert (nsu, schema, data) == ("000000000000042", "procNFe_v4.00.xsd", doc.xml)
    assert etree.QName(root).localname == "nfeProc"


def test_decode_doc_skips_line_breaks_and_characters_outside_base64_even_beyond_ascii(main):
    encoded = documents.doc_zip_text(b"<a>1</a>")
    noisy = "\n  " + "\u00a0\n".join(encoded[i:i + 10] for i in range(0, len(encoded), 10)) + " *é\n"
    element = _doc_zip(b"", text=noisy)
    del element.attrib["NSU"]
    assert main.decode_doc(element)[:3] == ("", "resNFe_v1.01.xsd", b"<a>1</a>")


@pytest.mark.parametrize("text,error", [
    ("QUJD=X", Exception),                                                    # bad padding
    (base64.b64encode(b"not gzip").decode(), zlib.error),
    (base64.b64encode(gzip.compress(b"<a><b></a>")).decode(), etree.XMLSyntaxError),
    ("", etree.XMLSyntaxError),
])
def test_decode_doc_fails_with_the_decoders_error(main, text, error):
    with pytest.raises(error):
        main.decode_doc(_doc_zip(b"", text=text))


@pytest.mark.parametrize("nsu,schema,name", [
    ("000000000000123", "resNFe_v1.01.xsd", "000000000000123_resNFe_v1.01.xsd.xml"),
    ("000000000000123", "proc NFe/v4", "000000000000123_proc_NFe_v4.xml"),
    ("../../etc", "..\\x:y", ".._.._etc_.._x_y.xml"),
    ("", "", "_.xml"),
    ("12", "sçhema-ok_1", "12_s_hema-ok_1.xml"),
])
def test_xml_file_naming_rule(main, nsu, schema, name, folder):
    path = main.xml_file_path(folder.xml_dir, nsu, schema)
    assert os.path.dirname(path) == folder.xml_dir
    assert os.path.basename(path) == name


NOTE = documents.proc_nfe(numero=12)
SUMMARY = documents.res_nfe(numero=13)
CANCELLATION = documents.proc_evento(NOTE.key)


@pytest.mark.parametrize("case, doc, nsu, schema, name", [
    ("by NSU", SUMMARY, "000000000000123", "resNFe_v1.01.xsd", "000000000000123_resNFe_v1.01.xsd.xml"),
    ("by key without NSU", NOTE, None, "procNFe_v4.00.xsd", "NFe%s_procNFe_v4.00.xsd.xml" % NOTE.key),
    ("by key, NSU zero", SUMMARY, "000000000000000", "resNFe_v1.01.xsd", "NFe%s_resNFe_v1.01.xsd.xml" % SUMMARY.key),
    ("event without NSU", CANCELLATION, "", "procEventoNFe_v1.00.xsd",
     "ID110111%s01_procEventoNFe_v1.00.xsd.xml" % NOTE.key),
    ("a summary announced as a full note", SUMMARY, "000000000000007", "procNFe_v4.00.xsd",
     "000000000000007_resNFe_v1.01.xsd.xml"),
    ("a full note announced as a summary", NOTE, "", "resNFe_v1.01.xsd", "NFe%s_procNFe_v4.00.xsd.xml" % NOTE.key),
], ids=lambda value: value if isinstance(value, str) and " " in value else "")
def test_where_a_received_document_goes(main, folder, case, doc, nsu, schema, name):
    element = _doc_zip(doc.xml, nsu or "", schema)
    if nsu is None:
        del element.attrib["NSU"]
    answer = etree.Element("ret")
    answer.append(element)
    avisos = []
    received = main.receive_documents(folder.xml_dir, answer, lambda value: "", avisos)
    assert [os.path.basename(doc.caminho) for doc in received] == [name] and avisos == []
    assert received[0].registro["schema"] in name
    main.write_whole_file(received[0].caminho, received[0].dados)
    # Read as intended by the local search, never as an NSU beyond the last.
    assert main.recover_ult_nsu(folder, {}) == "%015d" % int(nsu if name[0].isdigit() else 0)
    if doc is NOTE:
        assert main.find_full_xml(folder, NOTE.key) == received[0].caminho


def test_a_name_is_never_overwritten(main, folder):
    first = main.save_doc_xml(folder.xml_dir, "1", "resNFe", b"<a/>")
    assert main.save_doc_xml(folder.xml_dir, "1", "resNFe", b"<a/>") == first
    second = main.save_doc_xml(folder.xml_dir, "1", "resNFe", b"<b/>")
    assert os.path.basename(second) == "1_resNFe_2.xml"
    assert open(first, "rb").read() == b"<a/>" and open(second, "rb").read() == b"<b/>"


@pytest.mark.parametrize("key,expected", [
    ("35170307705364000116550010000158771254375877", "15877"),
    ("3517030770536400011655001000000007" + "1254375877", "7"),
    ("3517030770536400011655001000000000" + "1254375877", "0"),
    ("NFe35170307705364000116550010000158771254375877", "15877"),
    ("3517030770536400011655001000015877125437587", ""),    # 43 characters
    ("", ""),
    (documents.access_key(cnpj=LETTERS_CNPJ, numero=987654321), "987654321"),
])
def test_numero_da_chave(main, key, expected):
    assert main.numero_da_chave(key) == expected


def _sample(name):
    return (DISTNSU_DIR / name).read_bytes()


def _full_sample():
    return SAMPLE_NFE_50_ITEMS.read_bytes()


NO_NAME = b'<resEvento xmlns="http://www.portalfiscal.inf.br/nfe"><CPF>12345678909</CPF><chNFe> </chNFe></resEvento>'
ID_ONLY = documents.proc_nfe(numero=55).xml.replace(b"<chNFe>", b"<x>").replace(b"</chNFe>", b"</x>")
D_EMI = (b'<NFe xmlns="http://www.portalfiscal.inf.br/nfe"><infNFe Id="NFe%s"><ide><nNF></nNF><serie>2</serie>'
         b"<dEmi>2009-04-01</dEmi></ide><dest><xNome>DESTINO</xNome><CNPJ>11222333000181</CNPJ></dest>"
         b"<emit><xNome/><CNPJ> </CNPJ><CPF>12345678909</CPF></emit></infNFe></NFe>"
         % documents.access_key(numero=31).encode())

# (id, document bytes, expected fields)
EXTRACT_CASES = [
    ("sample resNFe", lambda: _sample("000000000006762_resNFe_v1.01.xsd.xml"), {
        "chave": "35170307705364000116550010000158771254375877", "numero": "15877", "serie": "",
        "fornecedor": "COGERAL COMERCIO E LAMINACAO DE ACOS EM GERAL LTDA", "cnpj": "07705364000116",
        "emissao": "17/03/2017 14:52", "valor": "3290.20", "protocolo": "135170169434440",
        "situacao": "Autorizada", "autorizada": True}),
    ("sample resEvento", lambda: _sample("000000000006765_resEvento_v1.01.xsd.xml"), {
        "chave": "35170349607369000156550010000229181075748770", "fornecedor": "Fornecedor não informado",
        "cnpj": "33683111000107", "emissao": "", "valor": "", "situacao": "Não autorizada", "autorizada": False}),
    ("sample procNFe 50 items", _full_sample, {
        "chave": "35261212345678000195550010000001241000001244", "numero": "124", "serie": "1",
        "fornecedor": "EMPRESA EXEMPLO LTDA", "cnpj": "12345678000195", "valor": "51755.22",
        "situacao": "Autorizada", "autorizada": True}),
    ("procNFe status 150", lambda: documents.proc_nfe(numero=9, status="150").xml, {
        "numero": "9", "serie": "1", "fornecedor": "FORNECEDOR EXEMPLO LTDA", "cnpj": documents.SUPPLIER_CNPJ,
        "emissao": "10/07/2026 10:15", "valor": "2288.90", "situacao": "Autorizada", "autorizada": True}),
    ("procNFe denied by protocol", lambda: documents.proc_nfe(numero=9, status="302").xml, {
        "situacao": "Não autorizada", "autorizada": False}),
    ("procNFe without protocol", lambda: documents.proc_nfe(numero=9, with_protocol=False).xml, {
        "protocolo": "", "situacao": "Não autorizada", "autorizada": False}),
    ("resNFe cancelled", lambda: documents.res_nfe(numero=3, c_sit="3").xml, {
        "numero": "3", "situacao": "Cancelada", "autorizada": False}),
    ("resNFe denied", lambda: documents.res_nfe(numero=3, c_sit="2").xml, {
        "situacao": "Denegada", "autorizada": False}),
    ("resNFe unknown situation", lambda: documents.res_nfe(numero=3, c_sit="7").xml, {
        "situacao": "7", "autorizada": False}),
    ("cancellation event", lambda: documents.proc_evento(documents.access_key(numero=4)).xml, {
        "numero": "4", "situacao": "Não autorizada", "autorizada": False}),
    ("key from infNFe Id", lambda: ID_ONLY, {
        "chave": documents.access_key(numero=55), "numero": "55"}),
    ("no xNome, CPF issuer, blank key", lambda: NO_NAME, {
        "chave": "", "numero": "", "fornecedor": "Fornecedor não informado", "cnpj": "12345678909"}),
    ("dEmi, empty nNF, emit without name, blank CNPJ", lambda: D_EMI, {
        "numero": "31", "serie": "2", "emissao": "01/04/2009 00:00", "fornecedor": "DESTINO",
        "cnpj": "12345678909"}),
    ("CPF issuer in full NF-e", lambda: documents.proc_nfe(numero=8, emit_cpf="12345678909",
                                                           emit_name="JOÃO").xml, {
        "cnpj": "12345678909", "fornecedor": "JOÃO", "autorizada": True}),
    ("supplier with letters in its CNPJ", lambda: documents.res_nfe(numero=12, emit_cnpj=LETTERS_CNPJ).xml, {
        "chave": documents.access_key(cnpj=LETTERS_CNPJ, numero=12), "numero": "12", "cnpj": LETTERS_CNPJ,
        "autorizada": True}),
]


@pytest.mark.parametrize("make,expected", [c[1:] for c in EXTRACT_CASES], ids=[c[0] for c in EXTRACT_CASES])
def test_extract_row(main, make, expected):
    root = main.parse_xml(make())
    row = main.extract_row("000000000000009", "algum.xsd", root)
    assert row["nsu"] == "000000000000009" and row["schema"] == "algum.xsd"
    assert set(row) == {"nsu", "schema", "chave", "numero", "serie", "fornecedor", "cnpj", "emissao", "valor",
                        "protocolo", "situacao", "autorizada"}
    assert {name: row[name] for name in expected} == expected


def test_every_sample_summary_of_a_real_page_is_read(main):
    passed = []
    for path in sorted(DISTNSU_DIR.glob("*.xml")):
        root = main.parse_xml(path.read_bytes())
        row = main.extract_row("1", "x", root)
        assert len(row["chave"]) == 44 and row["numero"] == main.numero_da_chave(row["chave"])
        passed.append((etree.QName(root).localname, main.passes_display_filter(row, set())))
    assert {kind for kind, ok in passed if ok} == {"resNFe"}
    assert {kind for kind, ok in passed if not ok} == {"resEvento"}


KEY = "35170307705364000116550010000158771254375877"


@pytest.mark.parametrize("row,passes", [
    ({"autorizada": True, "chave": KEY, "numero": "15877"}, True),
    ({"autorizada": False, "chave": KEY, "numero": "15877"}, False),
    ({"autorizada": True, "chave": KEY[:-1], "numero": "15877"}, False),
    ({"autorizada": True, "chave": KEY, "numero": "s/n"}, False),
    ({"autorizada": True, "chave": "NFe" + KEY, "numero": "1"}, True),
    ({"autorizada": True, "chave": documents.access_key(cnpj=LETTERS_CNPJ), "numero": "1"}, True),
    ({}, False),
])
def test_display_filter(main, row, passes):
    seen = set()
    assert main.passes_display_filter(row, seen) is passes
    assert (len(seen) == 1) is passes
    if passes:  # the same key later in the query is a duplicate
        assert main.passes_display_filter(dict(row), seen) is False


SECRET = "segredo-que-nao-pode-vazar"


@pytest.fixture
def secret_file(tmp_path):
    path = tmp_path / "segredo.txt"
    path.write_text(SECRET)
    return path


def _hostile(secret_file, inner):
    return ('<?xml version="1.0"?>\n<!DOCTYPE r [<!ENTITY xxe SYSTEM "file://%s">'
            '<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">]>\n%s'
            % (secret_file, inner)).encode()


def test_a_document_with_a_doctype_is_refused(main, secret_file):
    xml = _hostile(secret_file, (
        '<resNFe xmlns="http://www.portalfiscal.inf.br/nfe"><chNFe>&xxe;%s</chNFe><CNPJ>&xxe;</CNPJ>'
        "<xNome>&xxe;&lol2;</xNome><dhEmi>&xxe;</dhEmi><vNF>&xxe;</vNF><nProt>&lol2;</nProt>"
        "<cSitNFe>1</cSitNFe></resNFe>") % KEY)
    for data in (xml, xml.decode().encode("utf-16")):
        with pytest.raises(ValueError) as raised:
            main.decode_doc(_doc_zip(data, nsu="&xxe;", schema="resNFe"))
        assert str(raised.value) == main.ERR_DOCTYPE_DOCUMENTO
        assert SECRET not in str(raised.value)


def test_parsers_load_no_dtd_and_no_file(main, secret_file, tmp_path):
    path = tmp_path / "doc.xml"
    path.write_bytes(_hostile(secret_file, "<r><a>&xxe;</a><b>&lol2;</b></r>"))
    root = main.parse_xml(path.read_bytes())
    assert main.text(root, "a") == "" and main.text(root, "b") == ""
    assert SECRET.encode() not in etree.tostring(root)
