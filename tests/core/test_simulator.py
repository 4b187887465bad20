"""The national-service simulator itself: what it demands of a request and what it answers."""

import os
import re
import subprocess
import sys

import pytest
import requests
from lxml import etree
from testbase import COMPANY_CNPJ, PROJECT_ROOT, XSD_DIR, official_schema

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
    body = main.build_soap(COMPANY_CNPJ, "0", "50").replace(b"<tpAmb>1</tpAmb>", b"<tpAmb>3</tpAmb>")
    root = main.parse_xml(_post(main, pki, sefaz, body).content)
    assert main.text(root, "cStat") == "215"
    assert "tpAmb" in main.text(root, "xMotivo")


XS = "{http://www.w3.org/2001/XMLSchema}"
# The schemas the simulator and the tests validate against; every other file is included by them.
TOP_LEVEL_SCHEMAS = ["distDFeInt_v1.01.xsd", "e210200_v1.00.xsd", "e210210_v1.00.xsd", "e210220_v1.00.xsd",
                     "e210240_v1.00.xsd", "envConfRecebto_v1.00.xsd", "envEvento_v1.00.xsd",
                     "procEventoNFe_v1.00.xsd", "resEvento_v1.01.xsd", "resNFe_v1.01.xsd", "retDistDFeInt_v1.01.xsd"]


def test_every_official_schema_resolves_in_its_folder_and_compiles():
    files = {path.name for path in XSD_DIR.glob("*.xsd")}
    included = {reference.get("schemaLocation") for name in files
                for reference in etree.parse(str(XSD_DIR / name)).iter(XS + "include", XS + "import")}
    assert included <= files
    assert sorted(files - included) == TOP_LEVEL_SCHEMAS
    for name in TOP_LEVEL_SCHEMAS:
        official_schema(name)


def test_a_schema_that_is_not_there_is_an_error_not_a_dropped_check(main, pki, tmp_path, monkeypatch):
    from sefaz_sim import Simulator

    with pytest.raises(FileNotFoundError):
        Simulator(pki.ca_pem, pki.server_cert_pem, pki.server_key_pem, xsd_dir=tmp_path / "nao_existe")
    simulator = Simulator(pki.ca_pem, pki.server_cert_pem, pki.server_key_pem, xsd_dir=tmp_path)
    simulator.start()
    for name, value in simulator.environment(pki.ca_pem).items():
        monkeypatch.setenv(name, value)
    try:
        response = _post(main, pki, simulator, main.build_soap(COMPANY_CNPJ, "0", "50"))
    finally:
        simulator.stop()
    assert response.status_code == 500
    assert [type(error) for error in simulator.errors] == [FileNotFoundError]


LETTERS_CNPJ = documents.cnpj_with_check_digits("12ABC34501DE")
LETTERS_KEY = documents.access_key(cnpj=LETTERS_CNPJ, numero=3)


@pytest.mark.parametrize("schema,make", [
    ("resNFe_v1.01.xsd", lambda: documents.res_nfe(numero=5)),
    ("resNFe_v1.01.xsd", lambda: documents.res_nfe(LETTERS_KEY, numero=3, emit_cnpj=LETTERS_CNPJ)),
    ("resEvento_v1.01.xsd", lambda: documents.res_evento(documents.access_key())),
    ("resEvento_v1.01.xsd", lambda: documents.res_evento(LETTERS_KEY, author_cnpj=LETTERS_CNPJ)),
], ids=["resNFe", "resNFe letters", "resEvento", "resEvento letters"])
def test_the_summaries_the_simulator_hands_out_pass_the_official_schema(schema, make):
    validator = official_schema(schema)
    assert validator.validate(etree.fromstring(make().xml)), validator.error_log


@pytest.mark.parametrize("count", [0, 2], ids=["137", "138"])
def test_the_distribution_answer_passes_the_official_schema(main, pki, sefaz, company, count):
    company.add_many(documents.res_nfe(numero=n) for n in range(1, count + 1))
    root = main.parse_xml(_post(main, pki, sefaz, main.build_soap(COMPANY_CNPJ, "0", "50")).content)
    answer = next(root.iter("{*}retDistDFeInt"))
    validator = official_schema("retDistDFeInt_v1.01.xsd")
    assert validator.validate(etree.fromstring(etree.tostring(answer))), validator.error_log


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


@pytest.mark.parametrize("key,cstat", [
    (LETTERS_KEY, "138"),                 # letters of an alphanumeric CNPJ are taken
    (LETTERS_KEY.lower(), "215"),         # lower case is not a key
    (LETTERS_KEY[:-1], "215"),            # nor are 43 characters
    (LETTERS_KEY[:18] + "A" + LETTERS_KEY[19:], "215"),  # the CNPJ's check digits stay digits
])
def test_a_key_with_letters_passes_the_official_schema(main, pki, sefaz, company, key, cstat):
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


def test_the_command_line_serves_sample_notes_to_the_monitor(main, tmp_path, monkeypatch, folder):
    process = subprocess.Popen(
        [sys.executable, "-m", "sefaz_sim", "--pasta", str(tmp_path / "sim"), "--porta", "0"],
        cwd=str(PROJECT_ROOT), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        lines = [process.stdout.readline()]
        while lines[-1] and not lines[-1].startswith("Senha:"):
            lines.append(process.stdout.readline())
        settings = dict(re.findall(r"^export (\w+)=(.*)$", "".join(lines), re.M))
        pfx = re.search(r"^Certificado A1: (.*)$", "".join(lines), re.M).group(1)
        password = re.search(r"^Senha: (.*)$", "".join(lines), re.M).group(1)
        for name, value in settings.items():
            monkeypatch.setenv(name, value)
        result = main.consultar(folder, COMPANY_CNPJ, pfx, password, "0", "50")
        rows, nsu, max_nsu, cstat = result.notas, result.ult_nsu, result.max_nsu, result.cstat
    finally:
        process.terminate()
        process.wait(10)
    assert set(settings) == {"TAVRO_DIST_URL", "TAVRO_EVENTO_URL", "TAVRO_CTE_DIST_URL", "REQUESTS_CA_BUNDLE"} | {
        "TAVRO_CTE_EVENTO_URL_" + autorizador for autorizador in ("SVRS", "SVSP", "SP", "MG", "MS", "MT", "PR")}
    assert os.path.isabs(settings["REQUESTS_CA_BUNDLE"])
    assert cstat == "138" and nsu == max_nsu == "000000000000008"
    assert [row["numero"] for row in rows] == ["101", "102", "103", "104", "106", "107"]  # 104 is the cancelled one
