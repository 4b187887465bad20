"""The signed "Ciência da Operação" event document.

The signature is checked by an outside verifier (xmlsec1) on the exact bytes
the Monitor produces, and its digest against the canonical form written out
by hand from those bytes.
"""

import base64
import datetime
import hashlib
import re

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.serialization import Encoding
from lxml import etree
from testbase import needs_xmlsec1, official_schema, xmlsec1_verify

NFE_NS = "http://www.portalfiscal.inf.br/nfe"
DS_NS = "http://www.w3.org/2000/09/xmldsig#"
KEY = "35261212345678000195550010000001241000001244"
# An issuer with an alphanumeric CNPJ (1A2B3C4D5E6F34) puts letters into the
# key, in its 12 first positions only: check digits stay digits.
KEY_WITH_LETTERS = "3526121A2B3C4D5E6F34550010000001241000001241"
SAO_PAULO = datetime.timezone(datetime.timedelta(hours=-3))

@pytest.fixture
def event(main, event_pki):
    """The event bytes for KEY, built at a fixed Brazilian local time."""
    moment = datetime.datetime(2026, 5, 10, 14, 3, 22, tzinfo=SAO_PAULO)
    return main.build_ciencia_event_xml(event_pki.cnpj, KEY, event_pki.pfx, event_pki.password, now=moment)


def _inf_evento_text(xml_bytes):
    return re.search(rb"<infEvento .*?</infEvento>", xml_bytes).group(0)


def _reindent(xml_bytes):
    root = etree.fromstring(xml_bytes)
    etree.indent(root)
    return etree.tostring(root, xml_declaration=True, encoding="utf-8")


@needs_xmlsec1
@pytest.mark.parametrize(
    "change, valid",
    [
        ("as built", True),
        ("CNPJ changed after signing", False),
        ("indented after signing", False),
        ("SignedInfo changed after signing", False),
    ],
)
def test_outside_verifier_accepts_only_the_untouched_event(event, event_pki, tmp_path, change, valid):
    altered = {
        "as built": lambda b: b,
        "CNPJ changed after signing": lambda b: b.replace(b"<CNPJ>12345678000195<", b"<CNPJ>12345678000196<"),
        "indented after signing": _reindent,
        "SignedInfo changed after signing": lambda b: b.replace(b"#rsa-sha1", b"#rsa-sha256"),
    }[change](event)
    assert altered != event or change == "as built"
    ok, output = xmlsec1_verify(altered, event_pki.ca_pem, tmp_path, NFE_NS)
    assert ok is valid, output


@needs_xmlsec1
def test_alphanumeric_key_is_signed_as_is(main, event_pki, tmp_path):
    event = main.build_ciencia_event_xml(event_pki.cnpj, KEY_WITH_LETTERS, event_pki.pfx, event_pki.password)
    root = etree.fromstring(event)
    inf = root.find(f".//{{{NFE_NS}}}infEvento")
    assert inf.get("Id") == "ID210210" + KEY_WITH_LETTERS + "01"
    assert len(inf.get("Id")) == 54
    assert inf.findtext(f"{{{NFE_NS}}}chNFe") == KEY_WITH_LETTERS
    ok, output = xmlsec1_verify(event, event_pki.ca_pem, tmp_path, NFE_NS)
    assert ok, output


def test_document_layout(event, event_pki):
    head, _, body = event.partition(b"\n")
    assert head == b"<?xml version='1.0' encoding='utf-8'?>"
    # No white space between any two elements and no line break anywhere.
    assert b"\n" not in body and b"\r" not in body and not re.search(rb">\s+<", body)
    root = etree.fromstring(event)
    assert root.nsmap == {None: NFE_NS}
    assert [child.tag for child in root] == [f"{{{NFE_NS}}}idLote", f"{{{NFE_NS}}}evento"]
    assert root.findtext(f"{{{NFE_NS}}}idLote") == "20260510140322"
    evento = root[1]
    inf, signature = list(evento)
    assert signature.tag == f"{{{DS_NS}}}Signature" and signature.nsmap[None] == DS_NS
    assert inf.get("Id") == "ID210210" + KEY + "01" and len(inf.get("Id")) == 54
    assert [(etree.QName(e).localname, e.text) for e in inf.iter() if e is not inf] == [
        ("cOrgao", "91"), ("tpAmb", "1"), ("CNPJ", event_pki.cnpj), ("chNFe", KEY),
        ("dhEvento", "2026-05-10T14:03:22-03:00"), ("tpEvento", "210210"), ("nSeqEvento", "1"),
        ("verEvento", "1.00"), ("detEvento", None), ("descEvento", "Ciencia da Operacao"),
    ]
    assert inf.find(f"{{{NFE_NS}}}detEvento").get("versao") == "1.00"
    assert [etree.QName(e).localname for e in signature.iter()] == [
        "Signature", "SignedInfo", "CanonicalizationMethod", "SignatureMethod", "Reference", "Transforms",
        "Transform", "Transform", "DigestMethod", "DigestValue", "SignatureValue", "KeyInfo", "X509Data",
        "X509Certificate",
    ]
    algorithms = [e.get("Algorithm") for e in signature.iter() if e.get("Algorithm")]
    c14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
    assert algorithms == [c14n, DS_NS + "rsa-sha1", DS_NS + "enveloped-signature", c14n, DS_NS + "sha1"]
    assert signature.find(f".//{{{DS_NS}}}Reference").get("URI") == "#" + inf.get("Id")
    certificate = signature.findtext(f".//{{{DS_NS}}}X509Certificate")
    assert base64.b64decode(certificate, validate=True) == event_pki.cert.public_bytes(Encoding.DER)


def test_digest_covers_inf_evento_with_its_inherited_namespace(event):
    serialised = _inf_evento_text(event)
    # Every element inside infEvento has text, so its serialisation is already
    # canonical except for the namespace it inherits from envEvento.
    canonical = serialised.replace(b"<infEvento ", f'<infEvento xmlns="{NFE_NS}" '.encode(), 1)
    digest_value = re.search(rb"<DigestValue>([^<]*)</DigestValue>", event).group(1)
    assert base64.b64decode(digest_value) == hashlib.sha1(canonical).digest()
    assert base64.b64decode(digest_value) != hashlib.sha1(serialised).digest()


def test_signature_value_signs_canonical_signed_info(event, event_pki):
    signed_info = re.search(rb"<SignedInfo>.*?</SignedInfo>", event).group(0)
    # Canonical form: the default namespace on SignedInfo, empty elements as tag pairs.
    canonical = re.sub(rb"<(\w+)([^<>]*)/>", rb"<\1\2></\1>", signed_info)
    canonical = canonical.replace(b"<SignedInfo>", f'<SignedInfo xmlns="{DS_NS}">'.encode(), 1)
    value = re.search(rb"<SignatureValue>([^<]*)</SignatureValue>", event).group(1)
    assert b"\n" not in value
    event_pki.cert.public_key().verify(base64.b64decode(value), canonical, padding.PKCS1v15(), hashes.SHA1())


@pytest.mark.parametrize("schema", ["envEvento_v1.00.xsd", "envConfRecebto_v1.00.xsd"])
def test_event_validates_against_the_official_schema(event, schema):
    validator = official_schema(schema)
    document = etree.fromstring(event)
    assert validator.validate(document), validator.error_log


def test_clock_read_at_building_sets_lot_and_event_time(main, event_pki):
    before = datetime.datetime.now().replace(microsecond=0)
    event = main.build_ciencia_event_xml(event_pki.cnpj, KEY, event_pki.pfx, event_pki.password)
    after = datetime.datetime.now()
    root = etree.fromstring(event)
    id_lote = root.findtext(f"{{{NFE_NS}}}idLote")
    dh_evento = root.findtext(f".//{{{NFE_NS}}}dhEvento")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d", dh_evento)
    assert before <= datetime.datetime.strptime(id_lote, "%Y%m%d%H%M%S") <= after
    local = datetime.datetime.fromisoformat(dh_evento)
    assert local.utcoffset() == datetime.datetime.now().astimezone().utcoffset()


@pytest.mark.parametrize(
    "which, password, error, message",
    [
        ("missing", None, FileNotFoundError, None),
        ("pfx", "senha errada", ValueError, None),
        ("pfx_without_key", None, ValueError, "Não foi possível extrair a chave e o certificado do arquivo A1."),
        ("pfx_only_cas", None, ValueError, "Não foi possível extrair a chave e o certificado do arquivo A1."),
        ("pfx_ec", None, TypeError, None),
    ],
)
def test_certificate_problems_stop_the_event(main, event_pki, tmp_path, which, password, error, message):
    path = str(tmp_path / "nao-existe.pfx") if which == "missing" else getattr(event_pki, which)
    with pytest.raises(error) as raised:
        main.build_ciencia_event_xml(event_pki.cnpj, KEY, path, password or event_pki.password)
    if message is not None:
        assert str(raised.value) == message


def test_key_and_certificate_come_from_the_pkcs12(main, event_pki):
    key, cert = main._load_pfx_key_cert(event_pki.pfx, event_pki.password)
    assert cert == event_pki.cert
    assert key.private_numbers() == event_pki.key.private_numbers()
