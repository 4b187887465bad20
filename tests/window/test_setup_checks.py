"""INICIAR checks the form locally before anything is stored or monitored.

Every certificate here is a real PKCS#12 file, issued by the simulator's test
CA to the company's key. The credential store holds the good password from an
earlier start, so a refused setup must leave it as it was.
"""

import datetime
import os

import pytest

from sefaz_sim import pki as pki_module

CNPJ = "11222333000181"
BRANCH = "11222333000262"        # same root, another establishment
OTHER_COMPANY = "11444777000161"
GOOD_PASSWORD = "senha antiga e boa"


def _utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


@pytest.fixture(scope="module")
def certificates(pki, tmp_path_factory):
    """Certificate files by name: (path, password)."""
    folder = tmp_path_factory.mktemp("certificados")
    now = _utc_now()

    def issue(name, cnpj=CNPJ, **options):
        _key, certificate = pki_module.make_company_certificate(pki.ca, cnpj, "EMPRESA TESTE", key=pki.company_key,
                                                                **options)
        path = folder / (name + ".pfx")
        path.write_bytes(pki_module.pkcs12_bytes(pki.company_key, certificate, pki.password))
        return str(path), pki.password

    expired_at = now.replace(microsecond=0) - datetime.timedelta(days=2)
    made = {
        "good": (pki.company_pfx, pki.password),
        "expired": issue("vencido", not_before=now - datetime.timedelta(days=400), not_after=expired_at),
        "expired on": _day(expired_at),
        "expiring": issue("vencendo", not_after=now + datetime.timedelta(days=10)),
        "other company": issue("outra", cnpj=OTHER_COMPANY),
        "CNPJ in the name only": issue("so-nome", cnpj_in_san=False),
        "no CNPJ": issue("sem-cnpj", cnpj_in_san=False, cnpj_in_cn=False),
        "letters": issue("alfanumerico", cnpj="12ABC34501DE35"),
    }
    pem = folder / "certificado.pem"
    pem.write_bytes(pki.company_certificate.public_bytes(pki_module.serialization.Encoding.PEM))
    made["PEM"] = (str(pem), pki.password)
    made["missing"] = (str(folder / "nao-existe.pfx"), pki.password)
    return made


def _day(moment):
    return moment.astimezone().strftime("%d/%m/%Y")


REFUSED = [
    # (case, typed CNPJ, certificate, password or None for the file's own, expected message or a fragment)
    ("wrong password", CNPJ, "good", "senha errada",
     "Senha do certificado incorreta: a senha informada não abre o arquivo empresa.pfx. "
     "Confira a senha (letras maiúsculas e minúsculas são diferentes)."),
    ("not a PKCS#12 file", CNPJ, "PEM", None,
     "O arquivo certificado.pem não é um certificado A1 (arquivo PKCS#12, .pfx ou .p12)."),
    ("missing file", CNPJ, "missing", None, "Selecione o certificado A1 (.pfx ou .p12)."),
    ("expired", CNPJ, "expired", None, "O certificado A1 venceu em {expired}. Selecione um certificado válido."),
    ("wrong check digits", "11.222.333/0001-82", "good", None,
     "O CNPJ 11.222.333/0001-82 não é válido: confira os dígitos verificadores."),
    ("wrong check digit of a CNPJ with letters", "12.ABC.345/01DE-36", "letters", None,
     "O CNPJ 12.ABC.345/01DE-36 não é válido: confira os dígitos verificadores."),
    ("another company's certificate", CNPJ, "other company", None,
     "O certificado é da empresa de CNPJ 11.444.777/0001-61, não da empresa de CNPJ 11.222.333/0001-81. "
     "Selecione o certificado A1 desta empresa (ou da sua matriz)."),
    ("a certificate without a CNPJ", CNPJ, "no CNPJ", None,
     "O certificado não traz o CNPJ de uma empresa. Selecione o certificado A1 (e-CNPJ) da empresa "
     "11.222.333/0001-81."),
]


def press_iniciar(monitor, cnpj, path, password):
    """The window with the form filled in and INICIAR pressed; gives the app and the queries it started."""
    app = monitor.start()
    started = []
    app.start_query = lambda manual: started.append(manual)
    app.cnpj.set(cnpj)
    app.cert.set(path)
    app.password.set(password)
    app.toggle_monitoring()
    return app, started


@pytest.mark.parametrize("case, cnpj, cert, password, message", REFUSED, ids=[case[0] for case in REFUSED])
def test_refused_setup_stores_nothing(monitor, certificates, credential_store, boxes, case, cnpj, cert, password,
                                      message):
    credential_store.set_password("Quintarel", CNPJ, GOOD_PASSWORD)
    path, file_password = certificates[cert]
    app, started = press_iniciar(monitor, cnpj, path, password or file_password)
    assert boxes == [("showerror", "Dados inválidos", message.format(expired=certificates["expired on"]))]
    assert not app.monitoring and started == []
    assert not os.path.exists(monitor.main.CompanyFolder(monitor.main.DATA_DIR).config_file)
    # The password that worked before is still the one stored.
    assert credential_store.entries == {("Quintarel", CNPJ): GOOD_PASSWORD}


ACCEPTED = [
    ("the company's own certificate", CNPJ, "good"),
    ("a branch with the head office's certificate", "11.222.333/0002-62", "good"),
    ("the CNPJ only in the certificate's name", CNPJ, "CNPJ in the name only"),
    ("a CNPJ with letters typed in lower case", "12.abc.345/01de-35", "letters"),
]


@pytest.mark.parametrize("case, cnpj, cert", ACCEPTED, ids=[case[0] for case in ACCEPTED])
def test_accepted_setup_stores_and_starts(monitor, certificates, credential_store, boxes, case, cnpj, cert):
    path, password = certificates[cert]
    app, started = press_iniciar(monitor, cnpj, path, password)
    assert boxes == []
    assert app.monitoring and started == [False]
    typed = monitor.main.key_chars(cnpj)
    assert credential_store.entries == {("Quintarel", typed): password}
    assert monitor.read("config.json")["cnpj"] == typed


def test_expiring_certificate_warns_now_and_once_a_day(monitor, certificates, boxes, tray_notices):
    path, password = certificates["expiring"]
    app = monitor.start()
    app.start_query = lambda manual: None
    app.cnpj.set(CNPJ)
    app.cert.set(path)
    app.password.set(password)
    expires = app.check_setup(CNPJ, path).expires_at
    today = _utc_now()
    app.toggle_monitoring()
    warning = ("O certificado A1 vence em 10 dia(s), em %s. Renove-o e selecione o novo arquivo para que "
               "o monitoramento não pare." % _day(expires))
    assert app.monitoring
    assert boxes == [("showwarning", "Certificado perto do vencimento", warning)]

    # Told today already: the ticks of today say nothing more.
    app.schedule_tick()
    app.schedule_tick()
    assert tray_notices == []
    # The next day one notification, once.
    app.certificate_clock = lambda: today + datetime.timedelta(days=1)
    app.schedule_tick()
    app.schedule_tick()
    assert len(tray_notices) == 1 and tray_notices[0][0].startswith("O certificado A1 vence em 9 dia(s), em ")
    # The day is kept across starts: a new window on the same day does not repeat it.
    assert monitor.main.CompanyFolder(monitor.main.DATA_DIR).load_section("certificado") == {
        "aviso_vencimento": (today + datetime.timedelta(days=1)).astimezone().date().isoformat()}


@pytest.fixture
def tray_notices(monitor, monkeypatch):
    shown = []
    original_start = monitor.start

    def start(*args, **kwargs):
        app = original_start(*args, **kwargs)

        class Icon:
            def notify(self, text, title):
                shown.append((text, title))

        app.tray_icon = Icon()
        return app

    monkeypatch.setattr(monitor, "start", start)
    return shown
