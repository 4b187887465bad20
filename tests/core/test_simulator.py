"""The national-service simulator itself: what it demands of a request and what it answers."""

import os
import re
import subprocess
import sys

import pytest
import requests
from lxml import etree
from testbase import COMPANY_CNPJ, PROJECT_ROOT, XSD_DIR

from sefaz_sim import documents
from sefaz_sim import pki as pki_module

DIST_ACTION = "http://www.portalfiscal.inf.br/nfe/wsdl/NFeDistribuicaoDFe/nfeDistDFeInteresse"


def _post(main, pki, sefaz, body, content_type=None):
    session = main.make_session(pki.company_pfx, pki.password)
    headers = {"Content-Type": content_type or 'application/soap+xml; charset=utf-8; action="%s"' % DIST_ACTION}
    return session.post(sefaz.dist_url, data=body, headers=headers, timeout=10)


@pytest.mark.parametrize("content_type,status", [
    ("text/xml; charset=utf-8", 415),                                  # SOAP 1.1 media type
    ("application/soap+xml; charset=utf-8", 500),                      # no action
    ('application/soap+xml; charset=utf-8; action="urn:outra"', 500),
])
def test_soap12_content_type_and_action_are_demanded(main, pki, sefaz, content_type, status):
    response = _post(main, pki, sefaz, main.build_soap(COMPANY_CNPJ, "0", "50"), content_type)
    assert response.status_code == status
    assert b"Fault" in response.content
    assert sefaz.received == []


def test_a_request_against_the_schema_is_refused_with_215(main, pki, sefaz):
    if not XSD_DIR.is_dir():
        pytest.skip("official schemas not available")
    body = main.build_soap(COMPANY_CNPJ, "0", "50").replace(b"<tpAmb>1</tpAmb>", b"<tpAmb>3</tpAmb>")
    root = main.parse_xml(_post(main, pki, sefaz, body).content)
    assert main.text(root, "cStat") == "215"
    assert "tpAmb" in main.text(root, "xMotivo")


def test_pages_hold_at_most_fifty_documents(main, pki, sefaz, company):
    company.add_many(documents.res_nfe(numero=n) for n in range(1, 52))
    root = main.parse_xml(_post(main, pki, sefaz, main.build_soap(COMPANY_CNPJ, "0", "50")).content)
    assert len(list(root.iter("{*}docZip"))) == 50
    assert (main.text(root, "ultNSU"), main.text(root, "maxNSU")) == ("000000000000050", "000000000000051")


def test_a_client_without_certificate_is_refused(sefaz, pki):
    with pytest.raises(requests.exceptions.ConnectionError):
        requests.post(sefaz.dist_url, data=b"<a/>", verify=pki.ca_pem, timeout=5)
    assert sefaz.received == []


def _by_key(main, pki, sefaz, key):
    dist = main.build_dist_dfe_int(COMPANY_CNPJ, "50")
    cons = etree.SubElement(dist, "{%s}consChNFe" % main.NFE_NAMESPACE)
    etree.SubElement(cons, "{%s}chNFe" % main.NFE_NAMESPACE).text = key
    return main.parse_xml(_post(main, pki, sefaz, main.build_dist_envelope(dist)).content)


LETTERS_KEY = documents.access_key(cnpj=documents.cnpj_with_check_digits("12ABC34501DE"), numero=3)


@pytest.mark.parametrize("key,cstat", [
    (LETTERS_KEY, "138"),                 # letters of an alphanumeric CNPJ are taken
    (LETTERS_KEY.lower(), "215"),         # lower case is not a key
    (LETTERS_KEY[:-1], "215"),            # nor are 43 characters
])
def test_a_key_with_letters_passes_the_official_schema(main, pki, sefaz, company, key, cstat):
    if not XSD_DIR.is_dir():
        pytest.skip("official schemas not available")
    company.add(documents.proc_nfe(LETTERS_KEY, numero=3))
    assert main.text(_by_key(main, pki, sefaz, key), "cStat") == cstat


def test_query_by_access_key(main, pki, sefaz, company):
    doc = documents.proc_nfe(numero=9)
    company.add_many([documents.res_nfe(numero=8), doc])
    root = _by_key(main, pki, sefaz, doc.key)
    assert main.text(root, "cStat") == "138"
    (zipped,) = root.iter("{*}docZip")
    assert main.decode_doc(zipped)[2] == doc.xml
    # A key the national environment does not hold is refused (217).
    assert main.text(_by_key(main, pki, sefaz, documents.access_key(numero=1)), "cStat") == "217"


@pytest.mark.parametrize("in_cn,in_san", [(True, True), (True, False), (False, True), (False, False)])
def test_the_cnpj_is_read_from_the_certificate(pki, in_cn, in_san):
    cnpj = documents.cnpj_with_check_digits("12ABC34501DE")
    _, certificate = pki_module.make_company_certificate(
        pki.ca, cnpj, "EMPRESA", key=pki.company_key, cnpj_in_cn=in_cn, cnpj_in_san=in_san)
    assert pki_module.cnpj_from_certificate(certificate) == (cnpj if in_cn or in_san else "")


def test_the_company_file_is_an_rsa_2048_pkcs12_protected_by_its_password(pki):
    from cryptography.hazmat.primitives.serialization import pkcs12

    with open(pki.company_pfx, "rb") as handle:
        data = handle.read()
    with pytest.raises(ValueError):
        pkcs12.load_key_and_certificates(data, b"")
    key, certificate, _ = pkcs12.load_key_and_certificates(data, pki.password.encode())
    assert key.key_size == 2048
    assert pki_module.cnpj_from_certificate(certificate) == COMPANY_CNPJ


def test_the_command_line_serves_sample_notes_to_the_monitor(main, tmp_path, monkeypatch):
    process = subprocess.Popen(
        [sys.executable, "-m", "sefaz_sim", "--pasta", str(tmp_path / "sim"), "--porta", "0"],
        cwd=str(PROJECT_ROOT), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        lines = [process.stdout.readline() for _ in range(6)]
        settings = dict(re.findall(r"^export (\w+)=(.*)$", "".join(lines), re.M))
        pfx = re.search(r"^Certificado A1: (.*)$", "".join(lines), re.M).group(1)
        password = re.search(r"^Senha: (.*)$", "".join(lines), re.M).group(1)
        for name, value in settings.items():
            monkeypatch.setenv(name, value)
        rows, nsu, max_nsu, cstat = main.consultar(COMPANY_CNPJ, pfx, password, "0", "50")
    finally:
        process.terminate()
        process.wait(10)
    assert set(settings) == {"TAVRO_DIST_URL", "TAVRO_EVENTO_URL", "REQUESTS_CA_BUNDLE"}
    assert os.path.isabs(settings["REQUESTS_CA_BUNDLE"])
    assert cstat == "138" and nsu == max_nsu == "000000000000008"
    assert [row["numero"] for row in rows] == ["101", "102", "103", "106", "107"]
