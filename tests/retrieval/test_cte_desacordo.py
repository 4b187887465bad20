"""The taker's disagreement with a CT-e (610110) and its withdrawal (610111).

The signed eventoCTe is checked by xmlsec1 and against the official CT-e
schemas; the authorizer is chosen by the key's UF; the simulator's
authorizers, over HTTPS with the client certificate, refuse what the MOC CT-e
says they refuse.
"""

import datetime
import os
import re

import pytest
from ctedocs import CARRIER_NAME, cte_key, proc_cte
from lxml import etree
from testbase import FIXTURES_DIR, needs_xmlsec1, xmlsec1_verify

CTE_NS = "http://www.portalfiscal.inf.br/cte"
DS_NS = "http://www.w3.org/2000/09/xmldsig#"
SAO_PAULO = datetime.timezone(datetime.timedelta(hours=-3))
MOMENT = datetime.datetime(2026, 7, 12, 9, 0, 0, tzinfo=SAO_PAULO)
XOBS = "Mercadoria entregue com avaria e fora do prazo"

def cte_schema(name):
    path = FIXTURES_DIR / "xsd-cte" / name
    assert path.is_file(), path
    return etree.XMLSchema(etree.parse(str(path)))


# -- the event document ----------------------------------------------------------


@pytest.fixture
def desacordo_xml(main, event_pki):
    return main.build_evento_cte_xml(event_pki.cnpj, cte_key(cuf="26"), "610110", XOBS, event_pki.pfx,
                                     event_pki.password, now=MOMENT)


def test_desacordo_layout_and_schemas(main, desacordo_xml, event_pki):
    root = etree.fromstring(desacordo_xml)
    assert root.tag == f"{{{CTE_NS}}}eventoCTe" and root.get("versao") == "4.00" and root.nsmap == {None: CTE_NS}
    inf, signature = list(root)
    key = cte_key(cuf="26")
    assert inf.get("Id") == "ID610110" + key + "001" and len(inf.get("Id")) == 55
    assert [(etree.QName(e).localname, e.text) for e in inf.iter() if e is not inf] == [
        ("cOrgao", "26"), ("tpAmb", "1"), ("CNPJ", event_pki.cnpj), ("chCTe", key),
        ("dhEvento", "2026-07-12T09:00:00-03:00"), ("tpEvento", "610110"), ("nSeqEvento", "1"),
        ("detEvento", None), ("evPrestDesacordo", None), ("descEvento", "Prestação do Serviço em Desacordo"),
        ("indDesacordoOper", "1"), ("xObs", XOBS)]
    assert inf.find(f"{{{CTE_NS}}}detEvento").get("versaoEvento") == "4.00"
    assert signature.tag == f"{{{DS_NS}}}Signature"
    assert b"\n" not in desacordo_xml.partition(b"\n")[2]
    schema = cte_schema("eventoCTe_v4.00.xsd")
    assert schema.validate(root), schema.error_log
    specific = cte_schema("evPrestDesacordo_v4.00.xsd")
    assert specific.validate(etree.fromstring(etree.tostring(root.find(f".//{{{CTE_NS}}}evPrestDesacordo")))), \
        specific.error_log


def test_withdrawal_layout_and_schemas(main, event_pki):
    key = cte_key(cuf="31")
    xml = main.build_evento_cte_xml(event_pki.cnpj, key, "610111", "135260000000999", event_pki.pfx,
                                    event_pki.password, n_seq=2, now=MOMENT)
    root = etree.fromstring(xml)
    inf = root[0]
    assert inf.get("Id") == "ID610111" + key + "002"
    assert inf.findtext(f"{{{CTE_NS}}}cOrgao") == "31" and inf.findtext(f"{{{CTE_NS}}}nSeqEvento") == "2"
    cancel = root.find(f".//{{{CTE_NS}}}evCancPrestDesacordo")
    assert [(etree.QName(e).localname, e.text) for e in cancel] == [
        ("descEvento", "Cancelamento Prestação do Serviço em Desacordo"), ("nProtEvPrestDes", "135260000000999")]
    assert cte_schema("eventoCTe_v4.00.xsd").validate(root)
    assert cte_schema("evCancPrestDesacordo_v4.00.xsd").validate(etree.fromstring(etree.tostring(cancel)))


@needs_xmlsec1
@pytest.mark.parametrize("change, valid", [
    ("as built", True),
    ("taker changed after signing", False),
    ("observation changed after signing", False),
])
def test_outside_verifier(desacordo_xml, event_pki, tmp_path, change, valid):
    altered = {
        "as built": lambda b: b,
        "taker changed after signing": lambda b: b.replace(b"<CNPJ>12345678000195<", b"<CNPJ>12345678000276<"),
        "observation changed after signing": lambda b: b.replace(b"avaria", b"atraso"),
    }[change](desacordo_xml)
    ok, output = xmlsec1_verify(altered, event_pki.ca_pem, tmp_path, CTE_NS)
    assert ok is valid, output


@pytest.mark.parametrize("xobs", ["curta demais", "x" * 256, "linha um\nlinha dois com texto",
                                  "emoji 😀 não vale aqui"])
def test_observation_refused_before_signing(main, event_pki, xobs):
    with pytest.raises(ValueError, match="justificativa"):
        main.build_evento_cte_xml(event_pki.cnpj, cte_key(), "610110", xobs, event_pki.pfx, event_pki.password)


# -- the authorizer of each UF -----------------------------------------------------

AUTHORIZERS = [
    ("RS", "SVRS"), ("SC", "SVRS"), ("BA", "SVRS"), ("RJ", "SVRS"), ("GO", "SVRS"), ("AM", "SVRS"), ("DF", "SVRS"),
    ("AP", "SVSP"), ("PE", "SVSP"), ("RR", "SVSP"),
    ("SP", "SP"), ("MG", "MG"), ("MS", "MS"), ("MT", "MT"), ("PR", "PR"),
]


@pytest.mark.parametrize("uf, autorizador", AUTHORIZERS)
def test_authorizer_by_the_issuers_uf(main, uf, autorizador):
    from sefaz_sim import cte_evento

    key = cte_key(cuf=main.UF_CODES[uf])
    assert main.cte_autorizador(key) == autorizador
    assert cte_evento.autorizador_of(key[:2]) == autorizador  # the simulator serves by the same table


def test_every_uf_has_an_authorizer_and_addresses(main, monkeypatch):
    for code in main.UF_CODES.values():
        autorizador = main.cte_autorizador(code + "0" * 42)
        assert main.cte_evento_url(autorizador).startswith("https://")
        assert main.cte_evento_url(autorizador, homologacao=True) != main.cte_evento_url(autorizador)
    assert main.cte_evento_url("SVRS") == \
        "https://cte.svrs.rs.gov.br/ws/CTeRecepcaoEventoV4/CTeRecepcaoEventoV4.asmx"
    monkeypatch.setenv("TAVRO_CTE_EVENTO_URL_MG", "https://127.0.0.1:9/mg")
    assert main.cte_evento_url("MG") == "https://127.0.0.1:9/mg"
    monkeypatch.setenv("TAVRO_CTE_EVENTO_URL_MG", "http://127.0.0.1:9/mg")
    with pytest.raises(ValueError, match="https://"):
        main.cte_evento_url("MG")
    with pytest.raises(ValueError, match="UF"):
        main.cte_autorizador("99" + "0" * 42)


# -- what the Monitor refuses before sending ------------------------------------------


@pytest.mark.parametrize("case, cte_args, now, expected", [
    ("the taker, on the last minute", {}, datetime.datetime(2026, 8, 24, 8, 5, tzinfo=SAO_PAULO), None),
    ("45 days and a minute after", {}, datetime.datetime(2026, 8, 24, 8, 6, tzinfo=SAO_PAULO),
     "prazo para registrar o desacordo deste CT-e terminou em 24/08/2026 08:05"),
    ("recipient, not the taker", {"tomador": "remetente"}, MOMENT, "não é a tomadora"),
    ("another company is the taker", {"tomador": "outro", "taker_cnpj": "11444777000161"}, MOMENT,
     "a tomadora é 11.444.777/0001-61"),
    ("a GTV-e", {"mod": "64"}, MOMENT, "só pode ser registrado para CT-e e CT-e OS"),
    ("no authorisation", {"with_protocol": False}, MOMENT, "autorização de uso"),
])
def test_refusals_before_sending(main, folder, case, cte_args, now, expected):
    from testbase import COMPANY_CNPJ

    _key, xml = proc_cte(COMPANY_CNPJ, **cte_args)
    servico = main.DesacordoServico(folder, COMPANY_CNPJ, "nenhum.pfx", "", clock=lambda: now)
    if expected is None:
        cte, xobs = servico.verificar(xml, "  " + XOBS + "  ")
        assert (cte.transportador, cte.valor, xobs) == (CARRIER_NAME, "1234.56", XOBS)
        return
    with pytest.raises(ValueError, match=re.escape(expected)):
        servico.registrar(xml, XOBS)
    assert not [name for name in os.listdir(folder.log_dir) if "desacordo" in name]  # nothing sent


def test_cte_os_taker_given_in_full(main):
    from testbase import COMPANY_CNPJ

    _key, xml = proc_cte(COMPANY_CNPJ, mod="67", tomador="outro", taker_cnpj=COMPANY_CNPJ)
    cte = main.cte_do_tomador(xml)
    assert (cte.modelo, cte.tomador) == ("67", COMPANY_CNPJ)
    assert main.desacordo_recusa(cte, COMPANY_CNPJ, MOMENT) is None
