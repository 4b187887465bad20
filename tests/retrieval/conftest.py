"""Certificates made for the event and retrieval tests.

`event_pki` is a small CA with a company certificate under it, written as the
PEM files an outside verifier needs and as PKCS#12 files in the shapes the
Monitor must accept or refuse.
"""

import datetime
from pathlib import Path
from types import SimpleNamespace

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import NameOID

EVENT_CNPJ = "12345678000195"
# A password outside ASCII shows that it is opened by its UTF-8 bytes.
EVENT_PASSWORD = "señha-A1"


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _certificate(subject, issuer, public_key, signing_key, ca):
    now = datetime.datetime.now(datetime.timezone.utc)
    return (
        x509.CertificateBuilder()
        .subject_name(_name(subject))
        .issuer_name(_name(issuer))
        .public_key(public_key)
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=365))
        .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
        .sign(signing_key, hashes.SHA256())
    )


def _pfx(path, key, cert, cas=None):
    data = pkcs12.serialize_key_and_certificates(
        b"a1", key, cert, cas,
        serialization.BestAvailableEncryption(EVENT_PASSWORD.encode("utf-8")),
    )
    Path(path).write_bytes(data)
    return str(path)


@pytest.fixture(scope="session")
def event_pki(tmp_path_factory):
    folder = tmp_path_factory.mktemp("event-pki")
    ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca_cert = _certificate("AC Teste Eventos", "AC Teste Eventos", ca_key.public_key(), ca_key, True)
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    cert = _certificate(f"EMPRESA TESTE:{EVENT_CNPJ}", "AC Teste Eventos", key.public_key(), ca_key, False)
    ec_key = ec.generate_private_key(ec.SECP256R1())
    ec_cert = _certificate("EMPRESA EC", "AC Teste Eventos", ec_key.public_key(), ca_key, False)

    ca_pem = folder / "ca.pem"
    ca_pem.write_bytes(ca_cert.public_bytes(serialization.Encoding.PEM))
    cert_pem = folder / "empresa.pem"
    cert_pem.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    return SimpleNamespace(
        cnpj=EVENT_CNPJ,
        password=EVENT_PASSWORD,
        key=key,
        cert=cert,
        ca_pem=str(ca_pem),
        cert_pem=str(cert_pem),
        # The company certificate with its CA behind it, as A1 files usually come.
        pfx=_pfx(folder / "empresa.pfx", key, cert, [ca_cert]),
        pfx_without_key=_pfx(folder / "sem-chave.pfx", None, cert),
        pfx_only_cas=_pfx(folder / "so-ac.pfx", None, None, [ca_cert]),
        pfx_ec=_pfx(folder / "ec.pfx", ec_key, ec_cert),
    )
