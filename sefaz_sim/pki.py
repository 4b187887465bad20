"""Certificates for the simulator and its tests: a CA, a TLS server
certificate and the company's A1 certificate as a password-protected PKCS#12.

Brazilian A1 certificates carry the holder's CNPJ twice: in the subject's
common name as "NAME:CNPJ" and in the ICP-Brasil otherName 2.16.76.1.3.3 of
subjectAltName. `make_company_certificate` writes both (or either), and
`cnpj_from_certificate` reads them back, the otherName first.
"""

import dataclasses
import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

ICP_BRASIL_CNPJ_OID = x509.ObjectIdentifier("2.16.76.1.3.3")


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


def _name(common_name, organisation="ICP-Brasil TESTE"):
    return x509.Name([
        x509.NameAttribute(NameOID.COUNTRY_NAME, "BR"),
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, organisation),
        x509.NameAttribute(NameOID.COMMON_NAME, common_name),
    ])


@dataclasses.dataclass
class CertificateAuthority:
    key: object
    certificate: x509.Certificate

    @property
    def pem(self):
        return self.certificate.public_bytes(serialization.Encoding.PEM)

    def issue(self, subject, public_key, extensions, days=730, not_before=None, not_after=None):
        start = not_before or (_now() - datetime.timedelta(days=1))
        builder = (x509.CertificateBuilder()
                   .subject_name(subject)
                   .issuer_name(self.certificate.subject)
                   .public_key(public_key)
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(start)
                   .not_valid_after(not_after or (start + datetime.timedelta(days=days))))
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(self.key.public_key()), critical=False)
        for extension, critical in extensions:
            builder = builder.add_extension(extension, critical=critical)
        return builder.sign(self.key, hashes.SHA256())


def make_ca(common_name="AC TAVRO SIMULADOR"):
    """A self-signed CA (EC P-256: quick to make, only the company key must be RSA)."""
    key = ec.generate_private_key(ec.SECP256R1())
    subject = _name(common_name)
    start = _now() - datetime.timedelta(days=1)
    certificate = (x509.CertificateBuilder()
                   .subject_name(subject)
                   .issuer_name(subject)
                   .public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(start)
                   .not_valid_after(start + datetime.timedelta(days=3650))
                   .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                   .add_extension(x509.KeyUsage(
                       digital_signature=True, content_commitment=False, key_encipherment=False,
                       data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                       encipher_only=False, decipher_only=False), critical=True)
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
                   .sign(key, hashes.SHA256()))
    return CertificateAuthority(key, certificate)


def make_server_certificate(ca, hosts=("127.0.0.1", "localhost", "::1")):
    """Key and certificate for the simulator's HTTPS server, valid for `hosts`."""
    key = ec.generate_private_key(ec.SECP256R1())
    names = []
    for host in hosts:
        try:
            names.append(x509.IPAddress(ipaddress.ip_address(host)))
        except ValueError:
            names.append(x509.DNSName(host))
    certificate = ca.issue(_name(hosts[0], "SEFAZ SIMULADOR"), key.public_key(), [
        (x509.BasicConstraints(ca=False, path_length=None), True),
        (x509.SubjectAlternativeName(names), False),
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False),
    ])
    return key, certificate


def _der_printable_string(value):
    data = value.encode("ascii")
    if len(data) >= 128:
        raise ValueError("value too long")
    return bytes([0x13, len(data)]) + data


def make_company_certificate(ca, cnpj, name, key=None, cnpj_in_cn=True, cnpj_in_san=True,
                             not_before=None, not_after=None):
    """An A1 e-CNPJ certificate: RSA 2048, the CNPJ as ICP-Brasil certificates carry it."""
    key = key or rsa.generate_private_key(public_exponent=65537, key_size=2048)
    common_name = "%s:%s" % (name, cnpj) if cnpj_in_cn else name
    extensions = [
        (x509.BasicConstraints(ca=False, path_length=None), True),
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH, ExtendedKeyUsageOID.EMAIL_PROTECTION]), False),
    ]
    if cnpj_in_san:
        extensions.append((x509.SubjectAlternativeName([
            x509.OtherName(ICP_BRASIL_CNPJ_OID, _der_printable_string(cnpj)),
        ]), False))
    certificate = ca.issue(_name(common_name), key.public_key(), extensions,
                           not_before=not_before, not_after=not_after)
    return key, certificate


def pkcs12_bytes(key, certificate, password, name="empresa", cas=()):
    encryption = (serialization.BestAvailableEncryption(password.encode("utf-8"))
                  if password else serialization.NoEncryption())
    return pkcs12.serialize_key_and_certificates(
        name.encode("utf-8"), key, certificate, list(cas) or None, encryption)


def _der_string_value(data):
    # One DER TLV whose content is a string (PrintableString, UTF8String, IA5String
    # or OCTET STRING, as different issuers write it); short or long length form.
    if len(data) < 2:
        return ""
    length = data[1]
    offset = 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[2:2 + count], "big")
        offset = 2 + count
    return data[offset:offset + length].decode("latin-1")


def cnpj_from_certificate(certificate):
    """The holder's CNPJ: the ICP-Brasil otherName, else what follows ':' in the CN."""
    try:
        alternative = certificate.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    except x509.ExtensionNotFound:
        alternative = []
    for name in alternative:
        if isinstance(name, x509.OtherName) and name.type_id == ICP_BRASIL_CNPJ_OID:
            value = "".join(c for c in _der_string_value(name.value) if c.isascii() and c.isalnum()).upper()
            if value:
                return value
    for attribute in certificate.subject.get_attributes_for_oid(NameOID.COMMON_NAME):
        if ":" in attribute.value:
            value = attribute.value.rsplit(":", 1)[1]
            value = "".join(c for c in value if c.isascii() and c.isalnum()).upper()
            if value:
                return value
    return ""


def _write(path, data):
    with open(path, "wb") as handle:
        handle.write(data)
    return str(path)


@dataclasses.dataclass
class SimulatorPki:
    """Files of one simulator set-up, all in `folder`."""
    folder: str
    cnpj: str
    company_name: str
    password: str
    ca_pem: str          # trust store for the Monitor (REQUESTS_CA_BUNDLE)
    server_cert_pem: str
    server_key_pem: str
    company_pfx: str     # the company's A1 certificate
    ca: CertificateAuthority = None
    company_key: object = None
    company_certificate: x509.Certificate = None

    def write_company_pfx(self, file_name, certificate=None, key=None, password=None):
        """Another PKCS#12 of the same company (other password, other certificate...)."""
        key = key or self.company_key
        certificate = certificate or self.company_certificate
        data = pkcs12_bytes(key, certificate, self.password if password is None else password)
        return _write(os.path.join(self.folder, file_name), data)


def build_pki(folder, cnpj, company_name, password, hosts=("127.0.0.1", "localhost", "::1")):
    """Make a CA, the server's certificate and the company's A1 file in `folder`."""
    os.makedirs(folder, exist_ok=True)
    ca = make_ca()
    server_key, server_certificate = make_server_certificate(ca, hosts)
    company_key, company_certificate = make_company_certificate(ca, cnpj, company_name)
    return SimulatorPki(
        folder=str(folder), cnpj=cnpj, company_name=company_name, password=password,
        ca_pem=_write(os.path.join(folder, "ca.pem"), ca.pem),
        server_cert_pem=_write(os.path.join(folder, "servidor.pem"),
                               server_certificate.public_bytes(serialization.Encoding.PEM)),
        server_key_pem=_write(os.path.join(folder, "servidor-chave.pem"), server_key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())),
        company_pfx=_write(os.path.join(folder, "empresa.pfx"),
                           pkcs12_bytes(company_key, company_certificate, password)),
        ca=ca, company_key=company_key, company_certificate=company_certificate,
    )
