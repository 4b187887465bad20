"""Whose trust decides that a service is genuine: Windows' own store through
truststore, or the HTTP client's list; and the Portuguese text when the server
cannot be verified. Every case reaches the real simulator over HTTPS with the
client certificate demanded."""

import ssl

import pytest
import requests
import truststore
from cryptography import x509
from testbase import COMPANY_CNPJ


def _exchange(main, folder, session, sefaz):
    return main.soap_exchange(folder.log_dir, session, sefaz.dist_url, main.build_soap(COMPANY_CNPJ, "0", "50"),
                              main.DIST_ACTION, "Borvalix/1.0", "envio_", "resposta_")


def _ca_name(pki):
    with open(pki.ca_pem, "rb") as handle:
        certificate = x509.load_pem_x509_certificate(handle.read())
    return certificate.subject.get_attributes_for_oid(x509.NameOID.COMMON_NAME)[0].value


@pytest.mark.parametrize("platform", ["linux", "win32"])
def test_a_ca_bundle_in_requests_ca_bundle_is_used_as_today_on_every_platform(main, sefaz, pki, monkeypatch,
                                                                             platform, folder):
    monkeypatch.setattr(main.sys, "platform", platform)
    assert not main.uses_system_trust_store()
    session = main.make_session(pki.company_pfx, pki.password)
    adapter = session.get_adapter(sefaz.dist_url)
    assert not isinstance(adapter.ssl_context, truststore.SSLContext)
    assert main.text(_exchange(main, folder, session, sefaz), "cStat") == "137"


def test_windows_verifies_with_truststore_and_still_presents_the_a1_certificate(main, sefaz, pki, monkeypatch, folder):
    monkeypatch.setattr(main.sys, "platform", "win32")
    monkeypatch.delenv("REQUESTS_CA_BUNDLE")
    # Off Windows truststore verifies with OpenSSL's default store, which
    # SSL_CERT_FILE names: here the simulator's CA stands for a root that the
    # company installed in Windows.
    monkeypatch.setenv("SSL_CERT_FILE", pki.ca_pem)
    assert main.uses_system_trust_store()
    session = main.make_session(pki.company_pfx, pki.password)
    adapter = session.get_adapter(sefaz.dist_url)
    assert isinstance(adapter.ssl_context, truststore.SSLContext)
    assert adapter.ssl_context.verify_mode == ssl.CERT_REQUIRED and adapter.ssl_context.check_hostname
    # The simulator refuses a handshake without the company's certificate.
    assert main.text(_exchange(main, folder, session, sefaz), "cStat") == "137"
    assert sefaz.received[-1].body


def test_a_wrong_password_fails_the_windows_path_before_any_request(main, sefaz, pki, monkeypatch):
    monkeypatch.setattr(main.sys, "platform", "win32")
    monkeypatch.delenv("REQUESTS_CA_BUNDLE")
    with pytest.raises(ValueError):
        main.make_session(pki.company_pfx, "senha errada")
    assert not sefaz.received


@pytest.mark.parametrize("platform", ["linux", "win32"])
def test_an_unverifiable_server_is_named_by_its_issuer_in_portuguese(main, sefaz, pki, monkeypatch, platform, folder):
    # The client trusts nothing that issued the simulator's certificate: its
    # bundled list off Windows, the (empty) system store on the Windows path.
    monkeypatch.setattr(main.sys, "platform", platform)
    monkeypatch.delenv("REQUESTS_CA_BUNDLE")
    monkeypatch.setenv("SSL_CERT_FILE", "/nonexistent/ca.pem")
    monkeypatch.setenv("SSL_CERT_DIR", "/nonexistent")
    session = main.make_session(pki.company_pfx, pki.password)
    with pytest.raises(main.ServerCertificateError) as raised:
        _exchange(main, folder, session, sefaz)
    text = str(raised.value)
    assert text == main.untrusted_server_text(sefaz.dist_url, _ca_name(pki))
    assert text.startswith("Não foi possível confirmar a identidade do servidor 127.0.0.1: ")
    assert 'emitido por "%s"' % _ca_name(pki) in text
    assert "Atualize os certificados do Windows" in text
    assert isinstance(raised.value, requests.exceptions.SSLError)
    assert not sefaz.received, "nothing may be posted to a server that was not verified"
    assert [name.split("_")[0] for name in sorted(main.os.listdir(folder.log_dir))] == ["envio"]


def test_other_tls_failures_keep_their_own_error(main):
    refused = ssl.SSLError(1, "[SSL: TLSV1_ALERT_UNKNOWN_CA] tlsv1 alert unknown ca")
    refused.reason = "TLSV1_ALERT_UNKNOWN_CA"  # ssl's own reason is a text
    assert not main._is_verification_failure(requests.exceptions.SSLError(refused))
    wrapped = requests.exceptions.SSLError(ssl.SSLCertVerificationError(1, "certificate verify failed"))
    assert main._is_verification_failure(wrapped)


def test_an_issuer_that_cannot_be_read_is_still_explained(main):
    assert main.presented_issuer("https://127.0.0.1:9/x") == ""
    text = main.untrusted_server_text("https://nfe.example.gov.br/ws", "")
    assert "nfe.example.gov.br" in text and main.UNKNOWN_ISSUER in text
