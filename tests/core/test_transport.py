"""The SOAP request, the endpoints, the session with the A1 certificate and the exchange log."""

import hashlib
import os

import pytest
import requests
from lxml import etree
from testbase import COMPANY_CNPJ, official_schema

EXPECTED_REQUEST = (
    b"<?xml version='1.0' encoding='utf-8'?>\n"
    b'<soap12:Envelope xmlns:soap12="http://www.w3.org/2003/05/soap-envelope"><soap12:Body>'
    b'<ns0:nfeDistDFeInteresse xmlns:ns0="http://www.portalfiscal.inf.br/nfe/wsdl/NFeDistribuicaoDFe">'
    b'<ns0:nfeDadosMsg><distDFeInt xmlns="http://www.portalfiscal.inf.br/nfe" versao="1.01"><tpAmb>1</tpAmb>'
    b"<cUFAutor>50</cUFAutor><CNPJ>11222333000181</CNPJ><distNSU><ultNSU>000000000000123</ultNSU></distNSU>"
    b"</distDFeInt></ns0:nfeDadosMsg></ns0:nfeDistDFeInteresse></soap12:Body></soap12:Envelope>"
)


def test_build_soap_bytes(main):
    assert main.build_soap("11222333000181", "123", "50") == EXPECTED_REQUEST


@pytest.mark.parametrize("nsu,ult", [("0", "000000000000000"), ("", "000000000000000"),
                                     ("1234567890123456", "1234567890123456")])
def test_build_soap_fills_the_nsu_to_fifteen_without_cutting(main, nsu, ult):
    root = main.parse_xml(main.build_soap(COMPANY_CNPJ, nsu, "35"))
    assert main.text(root, "ultNSU") == ult


def test_build_soap_message_is_valid_against_the_official_schema(main):
    schema = official_schema("distDFeInt_v1.01.xsd")
    root = main.parse_xml(main.build_soap(COMPANY_CNPJ, "77", "50"))
    message = next(root.iter("{*}distDFeInt"))
    assert schema.validate(etree.fromstring(etree.tostring(message))), schema.error_log


def test_endpoints_default_to_production_and_follow_the_environment(main, monkeypatch):
    monkeypatch.delenv("TAVRO_DIST_URL", raising=False)
    monkeypatch.setenv("TAVRO_EVENTO_URL", "")
    assert main.dist_url() == "https://www1.nfe.fazenda.gov.br/NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx"
    assert main.evento_url() == "https://www.nfe.fazenda.gov.br/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx"
    monkeypatch.setenv("TAVRO_DIST_URL", " https://127.0.0.1:9/d ")
    monkeypatch.setenv("TAVRO_EVENTO_URL", "https://localhost:9/e")
    assert (main.dist_url(), main.evento_url()) == ("https://127.0.0.1:9/d", "https://localhost:9/e")


def test_an_endpoint_without_tls_is_refused(main, monkeypatch):
    monkeypatch.setenv("TAVRO_DIST_URL", "http://127.0.0.1:9/d")
    with pytest.raises(ValueError, match="TAVRO_DIST_URL"):
        main.dist_url()


def _logs(main, folder):
    return sorted(os.listdir(folder.log_dir))


def _exchange(main, folder, session, sefaz):
    return main.soap_exchange(folder.log_dir, session, sefaz.dist_url, main.build_soap(COMPANY_CNPJ, "0", "50"),
                              main.DIST_ACTION, "Borvalix/1.0", "envio_", "resposta_")


def test_exchange_logs_both_bodies_with_one_stamp_and_sends_soap12_headers(main, sefaz, pki, folder):
    session = main.make_session(pki.company_pfx, pki.password)
    root = _exchange(main, folder, session, sefaz)
    assert main.text(root, "cStat") == "137"
    request_log, response_log = _logs(main, folder)
    assert request_log.startswith("envio_") and response_log.startswith("resposta_")
    assert request_log[len("envio_"):] == response_log[len("resposta_"):]
    stamp = request_log[len("envio_"):-len(".xml")]
    assert len(stamp) == 22 and stamp[8] == "_" and stamp[15] == "_" and stamp.replace("_", "").isdigit()
    seen = sefaz.received[-1]
    with open(os.path.join(folder.log_dir, request_log), "rb") as handle:
        assert handle.read() == seen.body
    assert seen.headers["Content-Type"] == (
        'application/soap+xml; charset=utf-8; action="http://www.portalfiscal.inf.br/nfe/wsdl/'
        'NFeDistribuicaoDFe/nfeDistDFeInteresse"')
    assert seen.user_agent == "Borvalix/1.0"
    assert seen.cnpj == COMPANY_CNPJ
    with open(os.path.join(folder.log_dir, response_log), "rb") as handle:
        assert b"<cStat>137</cStat>" in handle.read()


def test_two_exchanges_in_one_clock_tick_keep_both_logs(main, sefaz, pki, monkeypatch, folder):
    monkeypatch.setattr(main, "_log_clock", lambda: main.datetime.datetime(2026, 7, 1, 8, 0, 0, 999999))
    session = main.make_session(pki.company_pfx, pki.password)
    sefaz.reply_once(200, b"<a><cStat>1</cStat></a>")
    sefaz.reply_once(200, b"<a><cStat>2</cStat></a>")
    _exchange(main, folder, session, sefaz)
    _exchange(main, folder, session, sefaz)
    assert _logs(main, folder) == ["envio_20260701_080000_999999.xml", "envio_20260701_080001_000000.xml",
                           "resposta_20260701_080000_999999.xml", "resposta_20260701_080001_000000.xml"]


def test_http_500_fails_after_both_logs(main, sefaz, pki, folder):
    fault = b'<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope"><soap:Body><soap:Fault/>'
    fault += b"</soap:Body></soap:Envelope>"
    sefaz.reply_once(500, fault)
    session = main.make_session(pki.company_pfx, pki.password)
    with pytest.raises(requests.HTTPError, match="500"):
        _exchange(main, folder, session, sefaz)
    request_log, response_log = _logs(main, folder)
    with open(os.path.join(folder.log_dir, response_log), "rb") as handle:
        assert handle.read() == fault


SOAP12_FAULT = (b'<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope"><soap:Body><soap:Fault>'
                b'<soap:Code><soap:Value>soap:Receiver</soap:Value></soap:Code><soap:Reason>'
                b'<soap:Text xml:lang="pt">Servidor indisponivel  para manutencao</soap:Text></soap:Reason>'
                b'</soap:Fault></soap:Body></soap:Envelope>')
SOAP11_FAULT = (b'<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault>'
                b'<faultcode>s:Client</faultcode><faultstring>Server was unable to read request</faultstring>'
                b'</s:Fault></s:Body></s:Envelope>')


# What proxies, portals and broken services really send with HTTP 200: (case, body, the text's beginning).
NOT_AN_ANSWER = [
    ("web page", b"<html>manuten", "A SEFAZ (ou um proxy ou portal no caminho) respondeu com uma página HTML"),
    ("portal page with doctype", b"\n<!DOCTYPE html>\n<html><head><title>Login</title></head></html>",
     "A SEFAZ (ou um proxy ou portal no caminho) respondeu com uma página HTML"),
    ("XML cut short", b"<retDistDFeInt><cStat>138</cStat><loteDistDFeInt><docZip",
     "A resposta da SEFAZ não é um XML válido (erro na linha 1, coluna"),
    ("SOAP 1.2 fault", SOAP12_FAULT,
     "A SEFAZ respondeu com uma falha SOAP: Servidor indisponivel para manutencao."),
    ("SOAP 1.1 fault", SOAP11_FAULT, "A SEFAZ respondeu com uma falha SOAP: Server was unable to read request."),
    ("empty body", b"", "A SEFAZ respondeu sem conteúdo."),
    ("no cStat", b"<retDistDFeInt><ultNSU>1</ultNSU></retDistDFeInt>",
     "A resposta da SEFAZ não traz o código de situação (cStat) e não pôde ser entendida."),
]


@pytest.mark.parametrize("case, body, text", NOT_AN_ANSWER, ids=[case for case, _, _ in NOT_AN_ANSWER])
def test_an_answer_that_is_no_answer_of_the_service_is_told_in_portuguese(main, sefaz, pki, folder, case, body,
                                                                           text):
    sefaz.reply_once(200, body, "text/html" if b"html" in body else "application/soap+xml; charset=utf-8")
    session = main.make_session(pki.company_pfx, pki.password)
    with pytest.raises(RuntimeError) as raised:
        _exchange(main, folder, session, sefaz)
    request_log, response_log = _logs(main, folder)
    assert str(raised.value).startswith(text)
    assert str(raised.value).endswith("A resposta recebida foi guardada em %s."
                                      % os.path.join(folder.log_dir, response_log))
    with open(os.path.join(folder.log_dir, response_log), "rb") as handle:
        assert handle.read() == body


def test_a_refused_answer_leaves_one_mebibyte_in_the_log_and_notes_the_rest(main, sefaz, pki, folder):
    body = b"<html>" + bytes(range(256)) * (3 * 4096)   # 3 MiB and a little
    sefaz.reply_once(200, body, "text/html")
    session = main.make_session(pki.company_pfx, pki.password)
    with pytest.raises(RuntimeError, match="página HTML"):
        _exchange(main, folder, session, sefaz)
    with open(os.path.join(folder.log_dir, _logs(main, folder)[1]), "rb") as handle:
        kept = handle.read()
    rest = body[1024 * 1024:]
    assert kept.startswith(body[:1024 * 1024])
    assert kept[1024 * 1024:] == ("\n<!-- Resposta recusada: %d bytes além do primeiro MiB não foram guardados "
                                  "(SHA-256 %s). -->\n" % (len(rest), hashlib.sha256(rest).hexdigest())).encode("utf-8")


def test_a_stalled_service_times_out_leaving_only_the_request_log(main, sefaz, pki, monkeypatch, folder):
    monkeypatch.setattr(main, "REQUEST_TIMEOUT_SECONDS", 0.3)
    sefaz.stall_once()
    session = main.make_session(pki.company_pfx, pki.password)
    with pytest.raises(requests.Timeout):
        _exchange(main, folder, session, sefaz)
    assert [name[:6] for name in _logs(main, folder)] == ["envio_"]


def test_a_wrong_password_fails_before_any_request(main, sefaz, pki, folder):
    with pytest.raises(ValueError):
        main.consultar(folder, COMPANY_CNPJ, pki.company_pfx, "senha errada", "0", "50")
    assert sefaz.received == [] and _logs(main, folder) == []


def test_a_missing_certificate_file_fails_before_any_request(main, sefaz, tmp_path, folder):
    with pytest.raises(FileNotFoundError):
        main.consultar(folder, COMPANY_CNPJ, str(tmp_path / "nada.pfx"), "x", "0", "50")
    assert sefaz.received == [] and _logs(main, folder) == []


def test_a_certificate_from_an_unknown_authority_is_refused_by_the_service(main, sefaz, pki, folder):
    session = main.make_session(pki.foreign_pfx, pki.password)
    with pytest.raises(requests.exceptions.SSLError):
        _exchange(main, folder, session, sefaz)
    assert sefaz.received == [] and [name[:6] for name in _logs(main, folder)] == ["envio_"]


def test_the_server_certificate_is_verified(main, sefaz, pki, monkeypatch, folder):
    monkeypatch.delenv("REQUESTS_CA_BUNDLE")
    monkeypatch.delenv("CURL_CA_BUNDLE", raising=False)
    session = main.make_session(pki.company_pfx, pki.password)
    with pytest.raises(requests.exceptions.SSLError, match="identidade do servidor 127.0.0.1"):
        _exchange(main, folder, session, sefaz)
    assert sefaz.received == []
