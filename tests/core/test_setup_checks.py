"""The setup checks on their own, without a window: check digits, the CNPJ a
certificate carries, validity dates against a given time, the daily reminder."""

import datetime

import pytest
from datafiles import INVALID_FORMS, form_certificate
from cryptography import x509

from sefaz_sim import pki as pki_module

UTC = datetime.timezone.utc


@pytest.mark.parametrize("cnpj, valid", [
    ("11222333000181", True),
    ("11.222.333/0001-81", True),
    ("11222333000262", True),     # a branch of the same company
    ("12ABC34501DE35", True),     # alphanumeric, letters valued as their code minus 48
    ("12.abc.345/01de-35", True),
    ("11222333000182", False),
    ("11222333000191", False),
    ("12ABC34501DE36", False),
    ("12ABC34501DEA5", False),    # check digits are always digits
    ("1122233300018", False),
    ("", False),
])
def test_cnpj_check_digits(main, cnpj, valid):
    assert main.cnpj_check_digits_ok(cnpj) is valid


def _other_name(value_der):
    return x509.OtherName(x509.ObjectIdentifier("2.16.76.1.3.3"), value_der)


def _certificate(pki, names=(), common_name="EMPRESA"):
    builder = (x509.CertificateBuilder()
               .subject_name(x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, common_name)]))
               .issuer_name(pki.ca.certificate.subject)
               .public_key(pki.company_key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(datetime.datetime(2026, 1, 1, tzinfo=UTC))
               .not_valid_after(datetime.datetime(2027, 1, 1, tzinfo=UTC)))
    if names:
        builder = builder.add_extension(x509.SubjectAlternativeName(list(names)), critical=False)
    return builder.sign(pki.ca.key, pki_module.hashes.SHA256())


@pytest.mark.parametrize("names, common_name, expected", [
    ([_other_name(b"\x13\x0e11222333000181")], "EMPRESA", "11222333000181"),              # PrintableString
    ([_other_name(b"\x0c\x0e12ABC34501DE35")], "EMPRESA", "12ABC34501DE35"),              # UTF8String
    ([_other_name(b"\x04\x0e11222333000181")], "EMPRESA", "11222333000181"),              # OCTET STRING
    ([_other_name(b"\xa0\x10\x13\x0e11222333000181")], "EMPRESA", "11222333000181"),      # inside [0]
    ([_other_name(b"\x13\x0511222")], "EMPRESA:11222333000181", "11222333000181"),       # short: the name counts
    ([], "EMPRESA LTDA:11222333000181", "11222333000181"),
    ([], "EMPRESA LTDA", ""),
    ([x509.DNSName("empresa.example")], "EMPRESA:123", ""),
])
def test_cnpj_that_a_certificate_carries(main, pki, names, common_name, expected):
    assert main.certificate_cnpj(_certificate(pki, names, common_name)) == expected


@pytest.mark.parametrize("data, expected", [
    (None, True),                       # the company's real file
    (b"", False),
    (b"\x30\x03\x02\x01\x03", False),   # version 3, but nothing after it
    (b"-----BEGIN CERTIFICATE-----", False),
    (b"PK\x03\x04" + b"\x00" * 40, False),
])
def test_the_form_of_a_pkcs12_file(main, pki, data, expected):
    if data is None:
        with open(pki.company_pfx, "rb") as handle:
            data = handle.read()
    assert main.looks_like_pkcs12(data) is expected


def test_validity_dates_against_the_given_time(main, pki, tmp_path):
    _key, certificate = pki_module.make_company_certificate(
        pki.ca, "11222333000181", "EMPRESA", key=pki.company_key,
        not_before=datetime.datetime(2026, 1, 10, 12, tzinfo=UTC),
        not_after=datetime.datetime(2026, 6, 30, 15, tzinfo=UTC))
    path = tmp_path / "a1.pfx"
    path.write_bytes(pki_module.pkcs12_bytes(pki.company_key, certificate, "s"))

    def check(moment):
        return main.check_setup("11222333000181", str(path), "s", moment)

    assert check(datetime.datetime(2026, 5, 30, 12, tzinfo=UTC)).warning == ""   # 31 days left
    thirty = check(datetime.datetime(2026, 5, 31, 12, tzinfo=UTC))
    assert thirty.warning.startswith("O certificado A1 vence em 30 dia(s), em 30/06/2026.")
    assert thirty.expires_at == datetime.datetime(2026, 6, 30, 15, tzinfo=UTC)
    assert check(datetime.datetime(2026, 6, 30, 9, tzinfo=UTC)).warning.startswith("O certificado A1 vence hoje")
    with pytest.raises(main.SetupError, match="^O certificado A1 venceu em 30/06/2026"):
        check(datetime.datetime(2026, 6, 30, 15, tzinfo=UTC))
    with pytest.raises(main.SetupError, match="^O certificado A1 só é válido a partir de 10/01/2026"):
        check(datetime.datetime(2026, 1, 10, 11, tzinfo=UTC))


class Sections(dict):
    """A state file held in memory."""

    def load_section(self, name):
        return self.get(name, {})

    def save_section(self, name, value):
        self[name] = value


def test_daily_reminder(main):
    stored = Sections()
    current = []
    reminder = main.ExpiryReminder(stored, reopen=lambda: current[-1] if current else None)
    expires = datetime.datetime(2026, 7, 1, 12, tzinfo=UTC)
    day = datetime.datetime(2026, 6, 20, 12, tzinfo=UTC)
    assert reminder.due(day) == ""   # nothing watched yet
    reminder.watch(expires)
    assert reminder.due(day).startswith("O certificado A1 vence em 11 dia(s)")
    assert reminder.due(day + datetime.timedelta(hours=1)) == ""
    assert reminder.due(day + datetime.timedelta(days=1)).startswith("O certificado A1 vence em 10 dia(s)")
    # A new start on the same day remembers it.
    again = main.ExpiryReminder(Sections(stored))
    again.watch(expires)
    assert again.due(day + datetime.timedelta(days=1)) == ""
    # The file was replaced by a renewed certificate: no more reminders.
    current.append(datetime.datetime(2027, 7, 1, tzinfo=UTC))
    assert reminder.due(day + datetime.timedelta(days=2)) == ""
    assert reminder.expires_at == current[-1]
    assert reminder.due(day + datetime.timedelta(days=3)) == ""


@pytest.mark.parametrize("cnpj, cert, password, expected", INVALID_FORMS + [
    ("11.222.333/0001-81", "pfx", "   ", ("11222333000181", "   ")),  # blanks are a password
    ("12.abc.345/01de-35", "pfx", "x", ("12ABC34501DE35", "x")),
])
def test_the_form_read_as_a_company_setup(main, tmp_path, cnpj, cert, password, expected):
    path = form_certificate(tmp_path, cert)
    pfx = tmp_path / "empresa.pfx"
    if isinstance(expected, str):
        with pytest.raises(ValueError) as caught:
            main.company_setup(cnpj, path, password, "MS")
        assert str(caught.value) == expected
        return
    setup = main.company_setup(cnpj, path, password, "MS")
    assert setup == main.CompanySetup(expected[0], str(pfx), expected[1], "MS")
    assert setup.cuf == "50" and "password" not in repr(setup)
    with pytest.raises(ValueError, match="^UF desconhecida: XX$"):
        _ = main.company_setup(cnpj, path, password, "XX").cuf


@pytest.mark.parametrize("cnpj, cert, missing", [
    ("11222333000181", "/nao/existe/empresa.pfx", False),  # the file need not exist
    ("11.222.333/0001-81", "  c:\\cert.p12  ", False),
    ("12ABC34501DE35", "empresa.pfx", False),
    ("../-", "empresa.pfx", True),                         # punctuation is no CNPJ
    ("11222333000181", "   ", True),
    ("", "empresa.pfx", True),
])
def test_first_use_is_a_cnpj_or_a_certificate_missing(main, cnpj, cert, missing):
    assert main.setup_missing(cnpj, cert) is missing
