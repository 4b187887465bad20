"""The services' validation rules: each refusal of the distribution and event
services with the service's own code and text, for requests written by hand as
a client would send them, posted over HTTPS with the company's certificate."""

import base64
import datetime
import re

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding
from lxml import etree
from testbase import COMPANY_CNPJ

from sefaz_sim import documents

NFE = "http://www.portalfiscal.inf.br/nfe"
DIST_WSDL = NFE + "/wsdl/NFeDistribuicaoDFe"
EVENTO_WSDL = NFE + "/wsdl/NFeRecepcaoEvento4"
DS = "http://www.w3.org/2000/09/xmldsig#"
BRASILIA = datetime.timezone(datetime.timedelta(hours=-3))
ZERO_NSU = "0" * 15
OTHER_CNPJ = documents.cnpj_with_check_digits("998887770001")     # another company, another root
BRANCH_CNPJ = documents.cnpj_with_check_digits("112223330002")    # a branch of the company
LETTERS_CNPJ = documents.cnpj_with_check_digits("12ABC34501DE")   # "12ABC34501DE35", another root


def key(**fields):
    return documents.access_key(**{"numero": 900, **fields})


def wrong_check_digit(valid_key):
    return valid_key[:-1] + str((int(valid_key[-1]) + 1) % 10)


# The company's notes on the service, by name: summaries addressed to it, one
# addressed to another company, one the company itself issued, and the
# authorisation dates the time rules look at (the service's clock reads
# 2026-07-12 09:00 in Brasília).
NOTES = {
    "live": documents.res_nfe(numero=1),
    "cancelled": documents.res_nfe(numero=2, c_sit="3"),
    "denied": documents.res_nfe(numero=3, c_sit="2"),
    "old": documents.res_nfe(numero=4, dh_emi="2026-04-13T08:59:00-03:00"),
    "ninety days": documents.res_nfe(numero=8, dh_emi="2026-04-13T09:01:00-03:00"),
    "late authorisation": documents.res_nfe(numero=5, dh_emi="2026-07-11T08:00:00-03:00",
                                            dh_recbto="2026-07-12T08:00:00-03:00"),
}
OTHERS = {
    "someone else's": documents.res_nfe(numero=6),
    "issued by the company": documents.res_nfe(numero=7, emit_cnpj=COMPANY_CNPJ),
}


@pytest.fixture
def notes(sefaz, company):
    company.add_many(NOTES.values())
    sefaz.company(OTHER_CNPJ).add_many(OTHERS.values())
    return {name: doc.key for name, doc in {**NOTES, **OTHERS}.items()}


def post(main, pki, url, action, envelope):
    with main.make_session(pki.company_pfx, pki.password) as session:
        reply = session.post(url, data=envelope.encode("utf-8"), timeout=30, headers={
            "Content-Type": 'application/soap+xml; charset=utf-8; action="%s"' % action})
    assert reply.status_code == 200
    return etree.fromstring(reply.content)


def fields(element, *names):
    return tuple(element.findtext("{%s}%s" % (NFE, name)) for name in names)


# -- distribution ---------------------------------------------------------------

def dist_request(query, cnpj=COMPANY_CNPJ, tp_amb="1"):
    return ('<?xml version="1.0" encoding="utf-8"?>'
            '<soap12:Envelope xmlns:soap12="http://www.w3.org/2003/05/soap-envelope"><soap12:Body>'
            '<nfeDistDFeInteresse xmlns="%s"><nfeDadosMsg>'
            '<distDFeInt xmlns="%s" versao="1.01"><tpAmb>%s</tpAmb><cUFAutor>35</cUFAutor><CNPJ>%s</CNPJ>%s'
            '</distDFeInt></nfeDadosMsg></nfeDistDFeInteresse></soap12:Body></soap12:Envelope>') % (
        DIST_WSDL, NFE, tp_amb, cnpj, query)


def by_nsu(nsu):
    return "<distNSU><ultNSU>%015d</ultNSU></distNSU>" % nsu


def single(nsu):
    return "<consNSU><NSU>%015d</NSU></consNSU>" % nsu


def by_key(value):
    return "<consChNFe><chNFe>%s</chNFe></consChNFe>" % value


def ask(main, pki, sefaz, request):
    root = post(main, pki, sefaz.dist_url, main.DIST_ACTION, request)
    return root.find(".//{%s}retDistDFeInt" % NFE)


KEY_TEXTS = {
    "236": "Rejeicao: Chave de Acesso com digito verificador invalido",
    "614": "Rejeicao: Chave de Acesso invalida (Codigo UF invalido)",
    "615": "Rejeicao: Chave de Acesso invalida (Ano menor que 06 ou Ano maior que Ano corrente)",
    "616": "Rejeicao: Chave de Acesso invalida (Mes menor que 1 ou Mes maior que 12)",
    "617": "Rejeicao: Chave de Acesso invalida (CNPJ zerado ou digito invalido)",
    "618": "Rejeicao: Chave de Acesso invalida (modelo diferente de 55)",
    "619": "Rejeicao: Chave de Acesso invalida (numero NF = 0)",
}
NOT_FOUND = "Rejeicao: NF-e inexistente para a chave de acesso informada"

def with_prefix(request):
    # distDFeInt under a prefix of the right namespace: the schema still holds.
    return request.replace('<distDFeInt xmlns="%s"' % NFE, '<nfe:distDFeInt xmlns:nfe="%s" xmlns="%s"' % (NFE, NFE)
                           ).replace("</distDFeInt>", "</nfe:distDFeInt>")


def in_latin1(request):
    return request.replace('encoding="utf-8"', 'encoding="ISO-8859-1"')


PREFIX_TEXT = "Rejeição: Uso de prefixo de namespace não permitido"
ENCODING_TEXT = "Rejeição: XML da área de dados com codificação diferente de UTF-8"

# (case, request from the note keys, cStat, xMotivo, ultNSU and maxNSU: None where absent)
DIST_REFUSALS = [
    ("namespace prefix", lambda k: with_prefix(dist_request(by_nsu(0))), "404", PREFIX_TEXT, ZERO_NSU),
    ("namespace prefix, by key", lambda k: with_prefix(dist_request(by_key(k["live"]))), "404", PREFIX_TEXT, None),
    ("prefixed attribute", lambda k: dist_request(by_nsu(0)).replace(
        'versao="1.01"', 'versao="1.01" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
        'xsi:schemaLocation="%s distDFeInt_v1.01.xsd"' % NFE), "404", PREFIX_TEXT, ZERO_NSU),
    ("ISO-8859-1", lambda k: in_latin1(dist_request(by_nsu(0))), "402", ENCODING_TEXT, ZERO_NSU),
    ("homologation environment", lambda k: dist_request(by_nsu(0), tp_amb="2"),
     "252", "Rejeicao: Ambiente informado diverge do Ambiente de recebimento", ZERO_NSU),
    ("CNPJ check digit", lambda k: dist_request(by_nsu(0), cnpj="11222333000182"),
     "489", "Rejeicao: CNPJ informado invalido (DV ou zeros)", ZERO_NSU),
    ("CNPJ of zeros", lambda k: dist_request(by_nsu(0), cnpj="0" * 14),
     "489", "Rejeicao: CNPJ informado invalido (DV ou zeros)", ZERO_NSU),
    ("letters, wrong check digit", lambda k: dist_request(by_nsu(0), cnpj=LETTERS_CNPJ[:-1] + "6"),
     "489", "Rejeicao: CNPJ informado invalido (DV ou zeros)", ZERO_NSU),
    # Letters count as their code minus 48: this one is valid, and of another root.
    ("letters, right check digits", lambda k: dist_request(by_nsu(0), cnpj=LETTERS_CNPJ),
     "593", "Rejeição: CNPJ-Base consultado difere do CNPJ-Base do Certificado Digital", ZERO_NSU),
    ("another root, by key", lambda k: dist_request(by_key(k["live"]), cnpj=OTHER_CNPJ),
     "593", "Rejeição: CNPJ-Base consultado difere do CNPJ-Base do Certificado Digital", None),
    ("by NSU above maxNSU", lambda k: dist_request(by_nsu(len(NOTES) + 1)),
     "589", "Rejeicao: Numero do NSU informado superior ao maior NSU da base de dados do Ambiente Nacional",
     ZERO_NSU),
    ("single NSU above maxNSU", lambda k: dist_request(single(len(NOTES) + 1)),
     "589", "Rejeicao: Numero do NSU informado superior ao maior NSU da base de dados do Ambiente Nacional",
     ZERO_NSU),
    ("key check digit", lambda k: dist_request(by_key(wrong_check_digit(k["live"]))), "236", KEY_TEXTS["236"], None),
    ("key UF", lambda k: dist_request(by_key(key(cuf="00"))), "614", KEY_TEXTS["614"], None),
    ("key year before 2006", lambda k: dist_request(by_key(key(aamm="0512"))), "615", KEY_TEXTS["615"], None),
    ("key year ahead", lambda k: dist_request(by_key(key(aamm="2701"))), "615", KEY_TEXTS["615"], None),
    ("key month", lambda k: dist_request(by_key(key(aamm="2613"))), "616", KEY_TEXTS["616"], None),
    ("key issuer's CNPJ", lambda k: dist_request(by_key(key(cnpj="07705364000117"))), "617", KEY_TEXTS["617"],
     None),
    ("key issuer's CPF", lambda k: dist_request(by_key(key(cnpj="00012345678900", serie=920))), "617",
     KEY_TEXTS["617"], None),
    ("key model", lambda k: dist_request(by_key(key(mod="65"))), "618", KEY_TEXTS["618"], None),
    ("key number", lambda k: dist_request(by_key(key(numero=0))), "619", KEY_TEXTS["619"], None),
    ("unknown note", lambda k: dist_request(by_key(key())), "217", NOT_FOUND, None),
    ("received more than 90 days ago", lambda k: dist_request(by_key(k["old"])),
     "632", "Rejeicao: Solicitacao fora de prazo, a NF-e nao esta mais disponivel para download", None),
    ("a note of another company", lambda k: dist_request(by_key(k["someone else's"])),
     "640", "Rejeicao: CNPJ/CPF do interessado nao possui permissao para consultar esta NF-e", None),
    ("a note the company issued", lambda k: dist_request(by_key(k["issued by the company"])),
     "641", "Rejeicao: NF-e indisponivel para o emitente", None),
    ("cancelled", lambda k: dist_request(by_key(k["cancelled"])),
     "653", "Rejeicao: NF-e Cancelada, arquivo indisponivel para download", None),
    ("denied", lambda k: dist_request(by_key(k["denied"])),
     "654", "Rejeicao: NF-e Denegada, arquivo indisponivel para download", None),
]


@pytest.mark.parametrize("case, request_of, cstat, motivo, nsu", DIST_REFUSALS, ids=[c[0] for c in DIST_REFUSALS])
def test_the_distribution_service_refuses(main, pki, sefaz, notes, case, request_of, cstat, motivo, nsu):
    ret = ask(main, pki, sefaz, request_of(notes))
    assert fields(ret, "cStat", "xMotivo", "ultNSU", "maxNSU") == (cstat, motivo, nsu, nsu)
    assert ret.find("{%s}loteDistDFeInt" % NFE) is None


# The edges the rules leave open: (case, request, cStat, ultNSU, maxNSU)
DIST_ACCEPTED = [
    ("received 90 days ago less a minute", lambda k: dist_request(by_key(k["ninety days"])), "138", None, None),
    ("by NSU from maxNSU", lambda k: dist_request(by_nsu(len(NOTES))), "137", "%015d" % len(NOTES),
     "%015d" % len(NOTES)),
    ("single NSU at maxNSU", lambda k: dist_request(single(len(NOTES))), "138", "%015d" % len(NOTES),
     "%015d" % len(NOTES)),
]


@pytest.mark.parametrize("case, request_of, cstat, ult_nsu, max_nsu", DIST_ACCEPTED,
                         ids=[c[0] for c in DIST_ACCEPTED])
def test_the_distribution_service_answers_at_the_edges(main, pki, sefaz, notes, case, request_of, cstat, ult_nsu,
                                                       max_nsu):
    ret = ask(main, pki, sefaz, request_of(notes))
    assert fields(ret, "cStat", "ultNSU", "maxNSU") == (cstat, ult_nsu, max_nsu)


@pytest.mark.parametrize("without_nsu", [False, True], ids=["with NSU", "without NSU"])
def test_a_document_by_key_may_come_without_its_nsu(main, pki, sefaz, company, docs, without_nsu):
    full = docs.proc_nfe(numero=8)
    stored = company.add(full)
    company.by_key_without_nsu = without_nsu
    ret = ask(main, pki, sefaz, dist_request(by_key(full.key)))
    assert fields(ret, "cStat", "ultNSU", "maxNSU") == ("138", None, None)
    (doc_zip,) = ret.iter("{%s}docZip" % NFE)
    assert doc_zip.get("NSU") == (None if without_nsu else stored.nsu_text)
    assert doc_zip.get("schema") == "procNFe_v4.00.xsd"
    assert main.decode_doc(doc_zip)[2] == full.xml
    # Pages by NSU always carry it.
    (paged,) = ask(main, pki, sefaz, dist_request(by_nsu(0))).iter("{%s}docZip" % NFE)
    assert paged.get("NSU") == stored.nsu_text


# -- events ---------------------------------------------------------------------

def moment(seconds):
    return datetime.datetime.fromtimestamp(seconds, BRASILIA).isoformat()


DESCRICOES = {"210200": "Confirmacao da Operacao", "210210": "Ciencia da Operacao",
              "210220": "Desconhecimento da Operacao", "210240": "Operacao nao Realizada"}


def signed_batch(main, pki, chaves, dh_evento, cnpj=COMPANY_CNPJ, c_orgao="91", tp_evento="210210", det=None):
    """An envEvento of one event per key, each signed with the company's certificate;
    `det` replaces the content of detEvento (its description by default)."""
    det = det if det is not None else "<descEvento>%s</descEvento>" % DESCRICOES[tp_evento]
    eventos = "".join(
        ('<evento versao="1.00"><infEvento Id="ID%s%s01"><cOrgao>%s</cOrgao><tpAmb>1</tpAmb><CNPJ>%s</CNPJ>'
         '<chNFe>%s</chNFe><dhEvento>%s</dhEvento><tpEvento>%s</tpEvento><nSeqEvento>1</nSeqEvento>'
         '<verEvento>1.00</verEvento><detEvento versao="1.00">%s</detEvento></infEvento></evento>')
        % (tp_evento, chave, c_orgao, cnpj, chave, dh_evento, tp_evento, det) for chave in chaves)
    env = etree.fromstring('<envEvento xmlns="%s" versao="1.00"><idLote>1</idLote>%s</envEvento>' % (NFE, eventos))
    signing_key, certificate = main._load_pfx_key_cert(pki.company_pfx, pki.password)
    for evento in env.iter("{%s}evento" % NFE):
        evento.append(main._sign_inf_evento(evento.find("{%s}infEvento" % NFE), signing_key, certificate))
    return env


def evento_envelope(env, encoding="utf-8"):
    return ('<?xml version="1.0" encoding="%s"?>'
            '<soap12:Envelope xmlns:soap12="http://www.w3.org/2003/05/soap-envelope"><soap12:Body>'
            '<nfeDadosMsg xmlns="%s">%s</nfeDadosMsg></soap12:Body></soap12:Envelope>') % (
        encoding, EVENTO_WSDL, etree.tostring(env, encoding="unicode"))


def evento_request(main, pki, chave, dh_evento, cnpj=COMPANY_CNPJ, c_orgao="91"):
    return evento_envelope(signed_batch(main, pki, [chave], dh_evento, cnpj=cnpj, c_orgao=c_orgao))


EVENT_KEY_TEXTS = {
    "236": "Rejeição: Chave de Acesso com dígito verificador inválido",
    "614": "Rejeição: Chave de Acesso inválida (Código UF inválido)",
    "617": "Rejeição: Chave de Acesso inválida (CNPJ/CPF zerado ou dígito inválido)",
    "618": "Rejeição: Chave de Acesso inválida (modelo diferente de 55/65)",
}

# (case, note, changes to the event: dhEvento in seconds from the service's
# clock or as text, author's CNPJ, cOrgao; cStat and xMotivo)
EVENT_REFUSALS = [
    ("cOrgao of a state", "live", {"c_orgao": "35"}, "250", "Rejeição: UF diverge da UF autorizadora"),
    ("author's check digits", "live", {"cnpj": "11222333000182"},
     "489", "Rejeição: CNPJ informado inválido (DV ou zeros)"),
    ("key check digit", lambda k: wrong_check_digit(k["live"]), {}, "236", EVENT_KEY_TEXTS["236"]),
    ("key UF", lambda k: key(cuf="99"), {}, "614", EVENT_KEY_TEXTS["614"]),
    ("key issuer", lambda k: key(cnpj="0" * 14), {}, "617", EVENT_KEY_TEXTS["617"]),
    ("key model", lambda k: key(mod="57"), {}, "618", EVENT_KEY_TEXTS["618"]),
    ("dated six minutes ahead", "live", {"dh_evento": 360},
     "578", "Rejeição: A data do evento não pode ser maior que a data do processamento"),
    ("dated before the emission", "live", {"dh_evento": "2026-07-10T10:14:59-03:00"},
     "577", "Rejeição: A data do evento não pode ser menor que a data de emissão da NF-e"),
    ("dated six minutes before the authorisation", "late authorisation", {"dh_evento": "2026-07-12T07:54:00-03:00"},
     "579", "Rejeição: A data do evento não pode ser menor que a data de autorização para NF-e não emitida em "
            "contingência"),
    ("author not the recipient", "someone else's", {},
     "575", "Rejeição: O autor do evento diverge do destinatário da NF-e"),
    ("a branch for the head office's note", "live", {"cnpj": BRANCH_CNPJ},
     "575", "Rejeição: O autor do evento diverge do destinatário da NF-e"),
    # Within the five minutes' tolerance of each clock rule the event is taken.
    ("dated four minutes ahead", "live", {"dh_evento": 240}, "135", "Evento registrado e vinculado a NF-e"),
    ("four minutes before the authorisation", "late authorisation", {"dh_evento": "2026-07-12T07:56:00-03:00"},
     "135", "Evento registrado e vinculado a NF-e"),
]


@pytest.mark.parametrize("case, note, changes, cstat, motivo", EVENT_REFUSALS, ids=[c[0] for c in EVENT_REFUSALS])
def test_the_event_service_refuses(main, pki, sefaz, sim_clock, notes, case, note, changes, cstat, motivo):
    chave = note(notes) if callable(note) else notes[note]
    dh_evento = changes.get("dh_evento", 0)
    if isinstance(dh_evento, int):
        dh_evento = moment(sim_clock() + dh_evento)
    envelope = evento_request(main, pki, chave, dh_evento, cnpj=changes.get("cnpj", COMPANY_CNPJ),
                              c_orgao=changes.get("c_orgao", "91"))
    root = post(main, pki, sefaz.evento_url, main.EVENTO_ACTION, envelope)
    assert fields(root.find(".//{%s}retEnvEvento" % NFE), "cStat") == ("128",)
    ret = root.find(".//{%s}retEvento/{%s}infEvento" % (NFE, NFE))
    assert fields(ret, "cStat", "xMotivo", "chNFe") == (cstat, motivo, chave)
    registered = [event["chNFe"] for company in sefaz.companies.values() for event in company.events]
    assert registered == ([chave] if cstat == "135" else [])


def ds_prefixed(main, pki, env):
    """Every signature under the prefix "ds", signed again: the events stay signed
    right, only the form of the message is wrong."""
    for evento in env.iter("{%s}evento" % NFE):
        old = evento.find("{%s}Signature" % DS)
        text = etree.tostring(old, encoding="unicode").replace(' xmlns="%s"' % DS, ' xmlns:ds="%s"' % DS)
        new = etree.fromstring(re.sub(r"<(/?)(?=[A-Za-z])", r"<\1ds:", text))
        evento.replace(old, new)
        value = pki.company_key.sign(main._c14n(new.find("{%s}SignedInfo" % DS)), padding.PKCS1v15(), hashes.SHA1())
        new.find("{%s}SignatureValue" % DS).text = base64.b64encode(value).decode("ascii")
    return env


SCHEMA_TEXT = "Rejeição: Falha no schema XML"
SPECIFIC_SCHEMA_TEXT = "Rejeição: Evento não atende o Schema XML específico"
CONFIRMACAO = "<descEvento>Confirmacao da Operacao</descEvento>"
NAO_REALIZADA = "<descEvento>Operacao nao Realizada</descEvento>"
JUSTIFICATIVA = "<xJust>Mercadoria devolvida sem entrada no estoque</xJust>"

# (case, how the batch departs from one signed Ciência of a live note: "events"
# (how many), "dh" (dhEvento as text), "tp_evento", "det", "cnpj", "prefix",
# "encoding"; the batch's cStat and the start of its xMotivo; the event's
# cStat and xMotivo, None for a batch refused whole)
EVENT_FORM_REFUSALS = [
    ("21 events", {"events": 21}, "215", SCHEMA_TEXT, None),
    ("dhEvento without its offset", {"dh": "2026-07-12T09:00:00"}, "215", SCHEMA_TEXT, None),
    ("justification of 14 characters", {"tp_evento": "210240", "det": NAO_REALIZADA + "<xJust>%s</xJust>" % ("a" * 14)},
     "215", SCHEMA_TEXT, None),
    ("signature under a prefix", {"prefix": True}, "404", PREFIX_TEXT, None),
    ("ISO-8859-1", {"encoding": "ISO-8859-1"}, "402", ENCODING_TEXT, None),
    ("the Ciência's description on a Confirmação",
     {"tp_evento": "210200", "det": "<descEvento>Ciencia da Operacao</descEvento>"},
     "128", "", ("493", SPECIFIC_SCHEMA_TEXT)),
    ("a justification on a Confirmação", {"tp_evento": "210200", "det": CONFIRMACAO + JUSTIFICATIVA},
     "128", "", ("493", SPECIFIC_SCHEMA_TEXT)),
    ("an Operação não Realizada without justification", {"tp_evento": "210240", "det": NAO_REALIZADA},
     "128", "", ("493", SPECIFIC_SCHEMA_TEXT)),
    ("an author of another CNPJ root", {"cnpj": OTHER_CNPJ},
     "128", "", ("213", "Rejeição: CNPJ-Base do Autor difere do CNPJ-Base do Certificado Digital")),
    # The same event in its right form is taken.
    ("an Operação não Realizada with its justification", {"tp_evento": "210240", "det": NAO_REALIZADA + JUSTIFICATIVA},
     "128", "Lote de evento processado", ("135", "Evento registrado e vinculado a NF-e")),
]


@pytest.mark.parametrize("case, changes, batch_cstat, batch_motivo, event", EVENT_FORM_REFUSALS,
                         ids=[c[0] for c in EVENT_FORM_REFUSALS])
def test_the_event_service_refuses_a_message_out_of_form(main, pki, sefaz, sim_clock, notes, case, changes,
                                                         batch_cstat, batch_motivo, event):
    chaves = [key(numero=n) for n in range(1, changes["events"] + 1)] if "events" in changes else [notes["live"]]
    env = signed_batch(main, pki, chaves, changes.get("dh", moment(sim_clock())),
                       cnpj=changes.get("cnpj", COMPANY_CNPJ), tp_evento=changes.get("tp_evento", "210210"),
                       det=changes.get("det"))
    if changes.get("prefix"):
        ds_prefixed(main, pki, env)
    root = post(main, pki, sefaz.evento_url, main.EVENTO_ACTION,
                evento_envelope(env, encoding=changes.get("encoding", "utf-8")))
    batch = root.find(".//{%s}retEnvEvento" % NFE)
    assert fields(batch, "cStat") == (batch_cstat,)
    assert batch.findtext("{%s}xMotivo" % NFE).startswith(batch_motivo)
    assert len(batch.findtext("{%s}xMotivo" % NFE)) <= 255  # xMotivo's own limit, a schema fault's detail cut
    answers = [fields(ret, "cStat", "xMotivo") for ret in batch.iterfind("{%s}retEvento/{%s}infEvento" % (NFE, NFE))]
    assert answers == ([event] if event else [])
    registered = [event["chNFe"] for company in sefaz.companies.values() for event in company.events]
    assert registered == (chaves if event and event[0] == "135" else [])
