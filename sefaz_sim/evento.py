"""The event reception service (NFeRecepcaoEvento4) and the release of the full
NF-e to the recipient after its "Ciência da Operação" (event 210210).

The service is the published bare operation `nfeRecepcaoEventoNF`: nfeDadosMsg
straight in Body, action ".../NFeRecepcaoEvento4/nfeRecepcaoEventoNF". The
older wrapped form or action is answered with the HTTP 500 SOAP fault of an
unknown action.

The batch as a whole is refused, before any event is looked at, for a fault
against the batch's schema (215), a namespace prefix anywhere in it, the
signatures' included (404), or a request not encoded in UTF-8 (402).

Each event of a batch is checked the way the national environment does before
registering it: its XML signature (inclusive C14N 1.0, SHA-1, RSA-SHA1, over
the referenced infEvento of envEvento taken as a document of its own), the
signing certificate against the TLS client certificate of the connection, the
author's CNPJ root against the certificate's (a branch may sign with the head
office's certificate), and the event itself. Answers: 135 for a first
registration of a known NF-e, 136 for a key the service does not hold, 573 for
a repeat, 297/298 for a signature that does not verify or does not follow the
standard, 290 for a signing certificate other than the connection's, 213 for an
author of another CNPJ root, 493 for a detEvento its own type's schema refuses
(the description of another event, a justification on an event other than
210240, none on 210240). Then the general rules of the event service, in
their order: 572 for an Id that does not spell the event's fields, 250 for a
cOrgao other than 91 (the national environment receives these events), 252 for
another environment than production, 489 for an author's CNPJ with wrong check
digits, 236 and 614 to 619 for a key that breaks its rules, 578 for an event
dated more than five minutes ahead of the service's clock, 577 for one dated
before the note's emission, 579 for one dated more than five minutes before
the authorisation of a note issued normally, 575 for an author who is not the
note's recipient (what the national environment knows of the note comes from
`national.note_facts`). The recipient's four events (210200 Confirmação,
210210 Ciência, 210220 Desconhecimento, 210240 Operação não Realizada) follow
the service's rules: 650/651 for a cancelled or denied NF-e, 594 for an
nSeqEvento beyond 1 (Ciência) or 2 (the conclusive ones), 573 for a repeat,
655 for a Ciência after a conclusive answer, 596 after the deadline (10 days
from the authorisation for the Ciência, 180 for the others, and the refusal
names it as the service does: "...: [180 dias]"). A registered
event is distributed to its author under a new NSU as a procEventoNFe and,
after a Ciência, so is the full NF-e held back with `withhold(company, doc)`.
The batch itself answers 128 before the events' own answers, as the real
service does.

The distribution by access key then hands out only the `resNFe` summary of a
key the company knows by its summary until its event is registered, and the
full `procNFe` from the `release_on_query`-th query by key after the event on
(1 by default):

    state(company).release_on_query = 2   # the first query after the event still gets the summary

This module is loaded by the server (`SERVICE_MODULES`) and replaces the
simulator's `by_key_documents`.
"""

import base64
import copy
import dataclasses
import datetime
import hashlib
import threading
import xml.etree.ElementTree as StdET

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from lxml import etree

from . import documents, national
from .server import (BRASILIA, ENCODING_MOTIVO, EVENTO_PATH, NFE_NAMESPACE, PREFIX_MOTIVO, SAFE_PARSER, child_text,
                     data_area_refusal)

WSDL_NAMESPACE = NFE_NAMESPACE + "/wsdl/NFeRecepcaoEvento4"
OPERATION = "nfeRecepcaoEventoNF"
DS = "http://www.w3.org/2000/09/xmldsig#"
C14N_10 = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
ENVELOPED = DS + "enveloped-signature"
CIENCIA = "210210"
SCHEMA_FILE = "envConfRecebto_v1.00.xsd"

MOTIVOS = {
    "128": "Lote de evento processado",
    "135": "Evento registrado e vinculado a NF-e",
    "136": "Evento registrado, mas não vinculado a NF-e",
    "213": "Rejeição: CNPJ-Base do Autor difere do CNPJ-Base do Certificado Digital",
    "236": "Rejeição: Chave de Acesso com dígito verificador inválido",
    "250": "Rejeição: UF diverge da UF autorizadora",
    "215": "Rejeição: Falha no schema XML",
    "290": "Rejeição: Certificado Assinatura inválido",
    "297": "Rejeição: Assinatura difere do calculado",
    "298": "Rejeição: Assinatura difere do padrão do Projeto",
    "252": "Rejeição: Ambiente informado diverge do Ambiente de recebimento",
    "402": ENCODING_MOTIVO,
    "404": PREFIX_MOTIVO,
    "489": "Rejeição: CNPJ informado inválido (DV ou zeros)",
    "491": "Rejeição: O tpEvento informado inválido",
    "493": "Rejeição: Evento não atende o Schema XML específico",
    "572": "Rejeição: Erro Atributo ID do evento não corresponde a concatenação dos campos (“ID” + tpEvento + "
           "chNFe + nSeqEvento)",
    "573": "Rejeição: Duplicidade de Evento",
    "575": "Rejeição: O autor do evento diverge do destinatário da NF-e",
    "577": "Rejeição: A data do evento não pode ser menor que a data de emissão da NF-e",
    "578": "Rejeição: A data do evento não pode ser maior que a data do processamento",
    "579": "Rejeição: A data do evento não pode ser menor que a data de autorização para NF-e não emitida em "
           "contingência",
    "594": "Rejeição: O número de sequência do evento informado é maior que o permitido",
    "596": "Rejeição: Evento apresentado após o prazo permitido para o evento",
    "614": "Rejeição: Chave de Acesso inválida (Código UF inválido)",
    "615": "Rejeição: Chave de Acesso inválida (Ano < 06 ou Ano maior que Ano corrente)",
    "616": "Rejeição: Chave de Acesso inválida (Mês < 1 ou Mês > 12)",
    "617": "Rejeição: Chave de Acesso inválida (CNPJ/CPF zerado ou dígito inválido)",
    "618": "Rejeição: Chave de Acesso inválida (modelo diferente de 55/65)",
    "619": "Rejeição: Chave de Acesso inválida (número NF = 0)",
    "650": "Rejeição: Evento de \"Ciência da Emissão\" para NF-e Cancelada ou Denegada",
    "651": "Rejeição: Evento de \"Desconhecimento da Operação\" para NF-e Cancelada ou Denegada",
    "655": "Rejeição: Evento de Ciência da Emissão informado após a manifestação final do destinatário",
}

# The recipient's events: tpEvento -> (descEvento, highest nSeqEvento, days after the
# note's authorisation within which the service takes it). Each conclusive
# answer may be given twice; the last one registered counts.
MANIFESTACOES = {
    "210200": ("Confirmacao da Operacao", 2, 180),
    CIENCIA: ("Ciencia da Operacao", 1, 10),
    "210220": ("Desconhecimento da Operacao", 2, 180),
    "210240": ("Operacao nao Realizada", 2, 180),
}
CONCLUSIVOS = ("210200", "210220", "210240")
SCHEMA_PROC_EVENTO = "procEventoNFe_v1.00.xsd"



@dataclasses.dataclass
class CienciaState:
    """Per company: the acknowledged keys, how soon the full NF-e is released,
    the recipient's events registered and the full NF-e still held back."""
    release_on_query: int = 1
    # key -> number of queries by that key since its event was registered
    queries_since_event: dict = dataclasses.field(default_factory=dict)
    # key -> {tpEvento: highest nSeqEvento registered}
    registered: dict = dataclasses.field(default_factory=dict)
    # key -> the full NF-e the service hands the recipient only after its Ciência
    withheld: dict = dataclasses.field(default_factory=dict)
    lock: threading.Lock = dataclasses.field(default_factory=threading.Lock)


def state(company):
    return company.extra.setdefault("ciencia", CienciaState())


def acknowledge(company, key):
    """Mark `key` as acknowledged earlier (by this or another program)."""
    ciencia = state(company)
    with ciencia.lock:
        ciencia.queries_since_event.setdefault(key, 0)
        ciencia.registered.setdefault(key, {}).setdefault(CIENCIA, 1)


def withhold(company, doc):
    """A full NF-e the service holds for the company but distributes by NSU only after its Ciência."""
    ciencia = state(company)
    with ciencia.lock:
        ciencia.withheld[doc.key] = doc


# -- signature ---------------------------------------------------------------

def _c14n(element):
    # The element's subtree as a document of its own, with the namespaces in
    # scope declared on it (lxml writes them), canonicalised by the standard
    # library: for these namespace-plain documents C14N 2.0 and inclusive
    # C14N 1.0 give the same bytes.
    text = etree.tostring(element, with_tail=False, encoding="unicode")
    return StdET.canonicalize(text, with_comments=False).encode("utf-8")


def _ds(parent, path):
    return parent.find(path.replace("ds:", "{%s}" % DS))


def verify_signature(evento, connection_certificate, namespace=NFE_NAMESPACE):
    """None when the evento's signature holds and was made with the connection's
    certificate; otherwise the rejection code. `namespace` is the family's (the
    CT-e's eventoCTe is signed the same way)."""
    inf = evento.find("{%s}infEvento" % namespace)
    signature = _ds(evento, "ds:Signature")
    if inf is None or signature is None:
        return "298"
    signed_info = _ds(signature, "ds:SignedInfo")
    reference = _ds(signature, "ds:SignedInfo/ds:Reference")
    if signed_info is None or reference is None:
        return "298"
    algorithms = [
        (_ds(signed_info, "ds:CanonicalizationMethod"), C14N_10),
        (_ds(signed_info, "ds:SignatureMethod"), DS + "rsa-sha1"),
        (_ds(reference, "ds:DigestMethod"), DS + "sha1"),
    ]
    transforms = reference.findall("{%s}Transforms/{%s}Transform" % (DS, DS))
    if any(node is None or node.get("Algorithm") != wanted for node, wanted in algorithms):
        return "298"
    if [t.get("Algorithm") for t in transforms] != [ENVELOPED, C14N_10]:
        return "298"
    if reference.get("URI") != "#" + (inf.get("Id") or "") or inf.find(".//{%s}Signature" % DS) is not None:
        return "297"
    try:
        digest = base64.b64decode(_ds(reference, "ds:DigestValue").text or "", validate=True)
        value = base64.b64decode(_ds(signature, "ds:SignatureValue").text or "", validate=True)
        der = base64.b64decode(_ds(signature, "ds:KeyInfo/ds:X509Data/ds:X509Certificate").text or "",
                               validate=True)
        certificate = x509.load_der_x509_certificate(der)
    except (AttributeError, ValueError):
        return "298"
    if hashlib.sha1(_c14n(inf)).digest() != digest:
        return "297"
    public_key = certificate.public_key()
    if not isinstance(public_key, rsa.RSAPublicKey):
        return "298"
    try:
        public_key.verify(value, _c14n(signed_info), padding.PKCS1v15(), hashes.SHA1())
    except InvalidSignature:
        return "297"
    own = connection_certificate.public_bytes(serialization.Encoding.DER) if connection_certificate else b""
    if der != own:
        return "290"
    return None


# -- the service -------------------------------------------------------------



# The service takes an event dated up to five minutes ahead of its clock, and
# one dated up to five minutes before the note's authorisation.
CLOCK_TOLERANCE_SECONDS = 300
AN_ORGAO = "91"   # the recipient's events are received by the national environment


def _general_refusal(simulator, inf, author, key, facts):
    """The service's refusal of an event by its general rules, in their order, or None."""
    if child_text(inf, "cOrgao") != AN_ORGAO:
        return "250"
    if child_text(inf, "tpAmb") != "1":
        return "252"  # this is the production environment
    if not documents.cnpj_is_valid(author):
        return "489"
    now = simulator.now()
    fault = documents.key_fault(key, datetime.datetime.fromtimestamp(now, BRASILIA).year, models=("55", "65"))
    if fault:
        return fault
    when = national.moment(child_text(inf, "dhEvento"))
    if when is not None and when > now + CLOCK_TOLERANCE_SECONDS:
        return "578"
    if not facts.known:
        return None
    if when is not None and facts.emitted_at is not None and when < facts.emitted_at:
        return "577"
    normal_issue = key[34] == "1"
    if (when is not None and normal_issue and facts.authorised_at is not None
            and when < facts.authorised_at - CLOCK_TOLERANCE_SECONDS):
        return "579"
    if author not in facts.recipients:
        return "575"
    return None


def deadline_days(simulator, tp_evento):
    """The days from the authorisation within which the service takes this event."""
    return MANIFESTACOES[tp_evento][2]


def _motivo(simulator, cstat, tp_evento):
    # The service names the deadline in force in its refusal for lateness.
    if cstat == "596" and tp_evento in MANIFESTACOES:
        return "%s: [%d dias]" % (MOTIVOS[cstat], deadline_days(simulator, tp_evento))
    return MOTIVOS.get(cstat, "")


def _rule_refusal(simulator, company, key, tp_evento, n_seq, facts):
    """The service's refusal of a recipient's event by the rules of these events, or None."""
    _desc, max_seq, _days = MANIFESTACOES[tp_evento]
    if not 1 <= n_seq <= max_seq:
        return "594"
    if facts.situation != "autorizada":
        return "651" if tp_evento == "210220" else "650"
    registered = state(company).registered.get(key, {})
    if registered.get(tp_evento, 0) >= n_seq:
        return "573"
    if tp_evento == CIENCIA and any(registered.get(tp) for tp in CONCLUSIVOS):
        return "655"
    if (facts.authorised_at is not None
            and simulator.now() - facts.authorised_at > deadline_days(simulator, tp_evento) * 86400):
        return "596"
    return None


def _register(simulator, company, evento, key, tp_evento, n_seq, cstat):
    ciencia = state(company)
    with ciencia.lock:
        registered = ciencia.registered.setdefault(key, {})
        if registered.get(tp_evento, 0) >= n_seq:
            return "573"
        registered[tp_evento] = n_seq
        if tp_evento == CIENCIA:
            ciencia.queries_since_event.setdefault(key, 0)
    company.events.append({
        "tpEvento": tp_evento, "nSeqEvento": n_seq, "chNFe": key, "cStat": cstat, "when": simulator.now(),
        "xml": etree.tostring(evento),
    })
    return cstat


def _distribute(simulator, company, evento, key, tp_evento, n_seq, cstat):
    # As the service does: the company's own event, and after its Ciência the
    # full NF-e held back until then, each under a new NSU.
    proc = etree.Element("{%s}procEventoNFe" % NFE_NAMESPACE, nsmap={None: NFE_NAMESPACE})
    proc.set("versao", "1.00")
    proc.append(copy.deepcopy(evento))
    _ret_evento(simulator, proc, cstat, key, len(company.events), tp_evento, n_seq)
    company.add(etree.tostring(proc, xml_declaration=True, encoding="utf-8"), schema=SCHEMA_PROC_EVENTO)
    if tp_evento == CIENCIA:
        ciencia = state(company)
        with ciencia.lock:
            full = ciencia.withheld.pop(key, None)
        if full is not None:
            company.add(full)


def _judge(simulator, request, evento):
    inf = evento.find("{%s}infEvento" % NFE_NAMESPACE)
    failure = verify_signature(evento, request.certificate)
    if failure:
        return failure, "", "", 0
    key = child_text(inf, "chNFe")
    tp_evento = child_text(inf, "tpEvento")
    n_seq = int(child_text(inf, "nSeqEvento") or "0")
    if tp_evento not in MANIFESTACOES:
        return "491", key, tp_evento, n_seq
    author = child_text(inf, "CNPJ")
    # The author is the certificate's company or one of its branches: the same CNPJ root.
    if author[:8] != request.cnpj[:8]:
        return "213", key, tp_evento, n_seq
    # The batch's schema lets any of the four descriptions and an optional
    # justification through; each event's own schema fixes both.
    if simulator.schema_errors(inf.find("{%s}detEvento" % NFE_NAMESPACE), "e%s_v1.00.xsd" % tp_evento):
        return "493", key, tp_evento, n_seq
    if inf.get("Id") != "ID%s%s%02d" % (tp_evento, key, n_seq):
        return "572", key, tp_evento, n_seq
    facts = national.note_facts(simulator, key)
    company = simulator.company(author)
    refusal = (_general_refusal(simulator, inf, author, key, facts)
               or _rule_refusal(simulator, company, key, tp_evento, n_seq, facts))
    if refusal:
        return refusal, key, tp_evento, n_seq
    cstat = _register(simulator, company, evento, key, tp_evento, n_seq, "135" if facts.known else "136")
    if cstat in ("135", "136"):
        _distribute(simulator, company, evento, key, tp_evento, n_seq, cstat)
    return cstat, key, tp_evento, n_seq


def _element(parent, name, text):
    child = etree.SubElement(parent, "{%s}%s" % (NFE_NAMESPACE, name))
    child.text = text
    return child


def _ret_evento(simulator, parent, cstat, key, serial, tp_evento=CIENCIA, n_seq=1):
    ret = etree.SubElement(parent, "{%s}retEvento" % NFE_NAMESPACE)
    ret.set("versao", "1.00")
    inf = etree.SubElement(ret, "{%s}infEvento" % NFE_NAMESPACE)
    description = MANIFESTACOES.get(tp_evento, ("Evento",))[0]
    for name, value in (("tpAmb", "1"), ("verAplic", "SIMULADOR_1.0"), ("cOrgao", "91"), ("cStat", cstat),
                        ("xMotivo", _motivo(simulator, cstat, tp_evento)), ("chNFe", key),
                        ("tpEvento", tp_evento or CIENCIA),
                        ("xEvento", description), ("nSeqEvento", str(n_seq or 1)),
                        ("dhRegEvento", simulator.now_text())):
        _element(inf, name, value)
    if cstat in ("135", "136"):
        _element(inf, "nProt", "891%012d" % serial)


def answer(simulator, id_lote, cstat, motivo=None):
    """A retEnvEvento with the batch's own code (no retEvento yet)."""
    ret = etree.Element("{%s}retEnvEvento" % NFE_NAMESPACE, nsmap={None: NFE_NAMESPACE})
    ret.set("versao", "1.00")
    motivo = motivo if motivo is not None else MOTIVOS.get(cstat, "")
    for name, value in (("idLote", id_lote), ("tpAmb", "1"), ("verAplic", "SIMULADOR_1.0"), ("cOrgao", "91"),
                        ("cStat", cstat), ("xMotivo", motivo[:255])):
        _element(ret, name, value)
    return ret


def handle(simulator, request, schema_errors):
    # Registered without schemas (`schema_errors` is always empty): the batch
    # is validated here, once it is known to be an envEvento.
    message = request.message
    id_lote = child_text(message, "idLote")
    if etree.QName(message).localname != "envEvento":
        return answer(simulator, id_lote, "215", MOTIVOS["215"] + ": envEvento esperado")
    schema_errors = simulator.schema_errors(message, SCHEMA_FILE)
    if schema_errors:
        return answer(simulator, id_lote, "215", MOTIVOS["215"] + ": " + schema_errors[0])
    form = data_area_refusal(request)
    if form:
        return answer(simulator, id_lote, form)
    # Signatures are checked on envEvento as a document of its own, as it is
    # carried inside nfeDadosMsg: the envelope's namespaces are not part of it.
    standalone = copy.deepcopy(message)
    ret = answer(simulator, id_lote, "128")
    for evento in standalone.findall("{%s}evento" % NFE_NAMESPACE):
        cstat, key, tp_evento, n_seq = _judge(simulator, request, evento)
        _ret_evento(simulator, ret, cstat, key, len(request.company.events), tp_evento, n_seq)
    return ret


# -- release of the full NF-e by key -----------------------------------------

def _is_full(doc):
    return next(etree.fromstring(doc.xml, SAFE_PARSER).iter("{*}infNFe"), None) is not None


def by_key_documents(company, key):
    """The documents a query by `key` hands out.

    A note the company knows by its summary (`resNFe`) is the case the event is
    for: the summary until the event is registered, the full NF-e from the
    `release_on_query`-th query after it. A key held only in full is handed out
    as it is.
    """
    docs = company.for_key(key)
    summaries = [d for d in docs if d.schema.startswith("resNFe")]
    if not summaries:
        return docs
    full = [d for d in docs if _is_full(d)]
    ciencia = state(company)
    with ciencia.lock:
        if key in ciencia.queries_since_event:
            ciencia.queries_since_event[key] += 1
            if full and ciencia.queries_since_event[key] >= ciencia.release_on_query:
                return full
    return summaries


def register(simulator):
    simulator.by_key_documents = by_key_documents
    simulator.register_service(EVENTO_PATH, WSDL_NAMESPACE, OPERATION,
                               lambda request, errors: handle(simulator, request, errors), bare=True)
