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


def press_iniciar(headless, cnpj, path, password):
    """The company with the form filled in and INICIAR pressed; gives whether monitoring started."""
    headless.start()
    headless.form.cnpj = cnpj
    headless.form.cert = path
    headless.form.password = password
    return headless.cycle.toggle()


@pytest.mark.parametrize("case, cnpj, cert, password, message", REFUSED, ids=[case[0] for case in REFUSED])
def test_refused_setup_stores_nothing(headless, certificates, credential_store, feedback, case, cnpj, cert, password,
                                      message):
    credential_store.set_password("Quintarel", CNPJ, GOOD_PASSWORD)
    path, file_password = certificates[cert]
    assert press_iniciar(headless, cnpj, path, password or file_password) is False
    assert feedback.boxes == [("showerror", "Dados inválidos", message.format(expired=certificates["expired on"]))]
    assert not headless.cycle.monitoring and headless.tick() is False
    assert not os.path.exists(headless.folder.config_file)
    # The password that worked before is still the one stored.
    assert credential_store.entries == {("Quintarel", CNPJ): GOOD_PASSWORD}


ACCEPTED = [
    ("the company's own certificate", CNPJ, "good"),
    ("a branch with the head office's certificate", "11.222.333/0002-62", "good"),
    ("the CNPJ only in the certificate's name", CNPJ, "CNPJ in the name only"),
    ("a CNPJ with letters typed in lower case", "12.abc.345/01de-35", "letters"),
]


@pytest.mark.parametrize("case, cnpj, cert", ACCEPTED, ids=[case[0] for case in ACCEPTED])
def test_accepted_setup_stores_and_starts(headless, main, certificates, credential_store, feedback, case, cnpj, cert):
    path, password = certificates[cert]
    assert press_iniciar(headless, cnpj, path, password) is True
    assert feedback.boxes == []
    assert headless.cycle.monitoring and headless.cycle.next_query_at == headless.env.now()
    typed = main.key_chars(cnpj)
    assert credential_store.entries == {("Quintarel", typed): password}
    assert headless.read("config.json")["cnpj"] == typed


def test_expiring_certificate_warns_now_and_once_a_day(headless, main, certificates, feedback, env, monkeypatch):
    path, password = certificates["expiring"]
    headless.start()
    headless.form.cnpj, headless.form.cert, headless.form.password = CNPJ, path, password
    expires = main.check_setup(CNPJ, path, password, _utc_now()).expires_at
    today = _utc_now()
    # The query itself is not what is looked at here.
    monkeypatch.setattr(headless.cycle, "start_query", lambda manual: None)
    assert headless.cycle.toggle() is True
    warning = ("O certificado A1 vence em 10 dia(s), em %s. Renove-o e selecione o novo arquivo para que "
               "o monitoramento não pare." % _day(expires))
    assert feedback.boxes == [("showwarning", "Certificado perto do vencimento", warning)]

    # Told today already: the ticks of today say nothing more.
    headless.tick()
    headless.tick()
    assert feedback.notices == []
    # The next day one notification, once.
    env.certificate_moment = today + datetime.timedelta(days=1)
    headless.tick()
    headless.tick()
    assert len(feedback.notices) == 1 and feedback.notices[0][0].startswith("O certificado A1 vence em 9 dia(s), em ")
    # The day is kept across starts: a new start on the same day does not repeat it.
    assert headless.folder.load_section("certificado") == {
        "aviso_vencimento": (today + datetime.timedelta(days=1)).astimezone().date().isoformat()}


def test_an_unattended_start_shows_no_warning_box(headless, certificates, feedback, monkeypatch):
    path, password = certificates["expiring"]
    headless.start()
    headless.form.cnpj, headless.form.cert, headless.form.password = CNPJ, path, password
    monkeypatch.setattr(headless.cycle, "start_query", lambda manual: None)
    assert headless.cycle.toggle(unattended=True) is True
    assert feedback.boxes == []
    # Nobody read it yet: the first tick tells it as a notification.
    headless.tick()
    assert len(feedback.notices) == 1 and feedback.notices[0][0].startswith("O certificado A1 vence em 10 dia(s)")
