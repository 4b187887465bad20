"""The texts a user reads for the technical failures of a query, from real failures."""

import socket
import threading

import pytest
import requests

CNPJ = "11222333000181"


def query_failure(main, folder, pki, password=None, cert=None):
    with pytest.raises(Exception) as caught:
        main.consultar(folder, CNPJ, cert or pki.company_pfx, pki.password if password is None else password, "0", "35")
    return main.user_error_text(caught.value)


@pytest.fixture
def silent_server():
    """A loopback port that accepts connections and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    accepted = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                accepted.append(listener.accept()[0])
            except OSError:
                continue

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield listener.getsockname()[1]
    stop.set()
    thread.join(5)
    for connection in accepted:
        connection.close()
    listener.close()


def closed_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def test_connection_failures(main, pki, monkeypatch, silent_server, folder):
    monkeypatch.setenv("TAVRO_DIST_URL", "https://127.0.0.1:%d/ws" % closed_port())
    assert query_failure(main, folder, pki) == (
        "O serviço 127.0.0.1 recusou a conexão. Tente novamente mais tarde; se continuar, "
        "verifique o firewall ou o proxy.")

    monkeypatch.setattr(main, "REQUEST_TIMEOUT_SECONDS", 0.3)
    monkeypatch.setenv("TAVRO_DIST_URL", "https://127.0.0.1:%d/ws" % silent_server)
    assert query_failure(main, folder, pki) == "O serviço 127.0.0.1 não respondeu a tempo. Tente novamente mais tarde."

    monkeypatch.setenv("TAVRO_DIST_URL", "https://servico-inexistente.invalid/ws")
    assert query_failure(main, folder, pki) == (
        "Não foi possível encontrar o endereço servico-inexistente.invalid. Verifique a conexão com a "
        "internet e as configurações de DNS.")


def test_certificate_file_failures(main, pki, tmp_path, sefaz, folder):
    assert query_failure(main, folder, pki, password="errada") == (
        "Não foi possível abrir o certificado A1: a senha está incorreta ou o arquivo não é um "
        "certificado PKCS#12 (.pfx ou .p12).")
    missing = str(tmp_path / "sumiu.pfx")
    assert query_failure(main, folder, pki, cert=missing) == "Arquivo não encontrado: " + missing


def test_service_faults(main, pki, sefaz, folder):
    fault = (b'<?xml version="1.0"?><soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope">'
             b'<soap:Body><soap:Fault><soap:Code><soap:Value>soap:Receiver</soap:Value></soap:Code>'
             b'<soap:Reason><soap:Text xml:lang="pt">Erro interno do servidor.</soap:Text></soap:Reason>'
             b'</soap:Fault></soap:Body></soap:Envelope>')
    sefaz.reply_once(500, fault)
    assert query_failure(main, folder, pki) == ("O serviço da SEFAZ respondeu com erro (HTTP 500): "
                                                "Erro interno do servidor.")
    sefaz.reply_once(502, b"<html>gateway</html>", "text/html")
    assert query_failure(main, folder, pki) == "O serviço da SEFAZ respondeu com erro (HTTP 502): Bad Gateway"


def test_texts_meant_for_the_user_pass_unchanged(main, pki):
    # The transport's own Portuguese text for a server it cannot verify, and the service's refusals.
    verification = requests.exceptions.SSLError(
        "O certificado do servidor da SEFAZ, emitido por AC Exemplo, não foi reconhecido. Atualize os "
        "certificados do Windows.")
    assert main.user_error_text(verification) == str(verification)
    assert main.user_error_text(RuntimeError("SEFAZ retornou 215: Falha no esquema XML")) == (
        "SEFAZ retornou 215: Falha no esquema XML")
    machinery = requests.exceptions.SSLError(
        "HTTPSConnectionPool(host='www1.nfe.fazenda.gov.br', port=443): Max retries exceeded with url: /x "
        "(Caused by SSLError(SSLCertVerificationError(1, '[SSL: CERTIFICATE_VERIFY_FAILED]')))")
    assert main.user_error_text(machinery).startswith("Falha na conexão segura (TLS) com o serviço SEFAZ")


def test_a_server_that_cannot_be_verified_keeps_the_transports_text(main, pki, sefaz, tmp_path, monkeypatch, folder):
    from sefaz_sim import pki as pki_module

    other_ca = tmp_path / "outra-ac.pem"
    other_ca.write_bytes(pki_module.make_ca("AC QUE NINGUEM USA").pem)
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(other_ca))
    with pytest.raises(main.ServerCertificateError) as caught:
        main.consultar(folder, CNPJ, pki.company_pfx, pki.password, "0", "35")
    assert main.user_error_text(caught.value) == str(caught.value)
    assert "AC TAVRO SIMULADOR" in str(caught.value)
