"""The CT-e authorizers' event service (CTeRecepcaoEventoV4) for the taker's
events: 610110 "Prestação do Serviço em Desacordo" and its cancellation 610111.

Each authorizer (SVRS, SVSP, SP, MG, MS, MT, PR) answers on a path of its own,
named to the Monitor by `TAVRO_CTE_EVENTO_URL_<authorizer>` (see
`Simulator.environment`). The operation is the published document/literal
bare `cteRecepcaoEvento`: `cteDadosMsg` straight in Body holding one
`eventoCTe versao="4.00"` (no batch), action
".../CTeRecepcaoEventoV4/cteRecepcaoEvento"; the answer is `retEventoCTe` in
`cteRecepcaoEventoResult`. Another action gets the SOAP fault of an unknown
action.

What an authorizer knows of a CT-e (its key, authorisation, taker, situation)
comes from `know(simulator, key, ...)` or `know_document(simulator, xml)` for a
procCTe/procCTeOS; a key nobody registered is a CT-e the authorizer does not
hold. The checks run in the order of the MOC CT-e 4.00 (groups C, C-1, D/E,
then the general rules N01-N25 and the rules of each event), each refusal
with the manual's code and text:

    215 schema of eventoCTe_v4.00, 598 a namespace other than the CT-e's,
    404 a namespace prefix, 402 not UTF-8, 410 a key of a UF another
    authorizer serves, 298/297/290 signature, 213 author of another CNPJ
    root than the certificate's, 252 environment, 677 cOrgao other than the
    key's UF, 670 series 890-899, 627 author's CNPJ, 628 Id, 629 tpEvento,
    630 the event's own schema (evPrestDesacordo/evCancPrestDesacordo),
    236 key, 595 model other than 57/67, 631 duplicate (cOrgao + tpEvento +
    key + nSeqEvento), 217 CT-e not held, 755 author not the taker, 634/637
    dated before the issue/authorisation, 635 dated ahead of the clock;
    610110: 636 nSeqEvento above 20, 205 denied, 218 cancelled, 664
    substituted, 787 more than 45 days after the authorisation;
    610111: 636, 664, 866 no registered 610110 under that protocol.

A registered event answers 135 with a protocol of its own.
"""

import copy
import dataclasses
import datetime
import threading
from pathlib import Path

from lxml import etree

from . import documents, national
from .evento import verify_signature
from .server import BRASILIA, SAFE_PARSER, data_area_refusal

CTE_NAMESPACE = "http://www.portalfiscal.inf.br/cte"
DS = "http://www.w3.org/2000/09/xmldsig#"
WSDL_NAMESPACE = CTE_NAMESPACE + "/wsdl/CTeRecepcaoEventoV4"
OPERATION = "cteRecepcaoEvento"
MESSAGE = "cteDadosMsg"
SCHEMA_FILE = "eventoCTe_v4.00.xsd"

DESACORDO = "610110"
CANCELA_DESACORDO = "610111"
# tpEvento -> (root of detEvento, its schema, the description the answer gives)
EVENTOS = {
    DESACORDO: ("evPrestDesacordo", "evPrestDesacordo_v4.00.xsd", "Prestacao do Servico em Desacordo"),
    CANCELA_DESACORDO: ("evCancPrestDesacordo", "evCancPrestDesacordo_v4.00.xsd",
                        "Cancelamento Prestacao do Servico em Desacordo"),
}
DESACORDO_PRAZO_DIAS = 45
MAX_N_SEQ = 20
# The service tolerates five minutes between its clock and the author's.
CLOCK_TOLERANCE_SECONDS = 300

# Each authorizer: the UF code it writes as cOrgao in its answers, its path here.
AUTORIZADORES = {
    "SVRS": ("43", "/svrs/ws/CTeRecepcaoEventoV4/CTeRecepcaoEventoV4.asmx"),
    "SVSP": ("35", "/svsp/CTeWS/WS/CTeRecepcaoEventoV4.asmx"),
    "SP": ("35", "/sp/CTeWS/WS/CTeRecepcaoEventoV4.asmx"),
    "MG": ("31", "/mg/cte/services/CTeRecepcaoEventoV4"),
    "MS": ("50", "/ms/ws/CTeRecepcaoEventoV4"),
    "MT": ("51", "/mt/ctews2/services/CTeRecepcaoEventoV4"),
    "PR": ("41", "/pr/cte4/CTeRecepcaoEventoV4"),
}
ENV_PREFIX = "TAVRO_CTE_EVENTO_URL_"
# The CT-e authorizer of each issuer's UF (by the UF code a key starts with):
# MG, MS, MT, PR and SP their own, SVSP for AP, PE and RR, SVRS for the rest.
_OWN = {"31": "MG", "50": "MS", "51": "MT", "41": "PR", "35": "SP"}
_SVSP = ("16", "26", "14")


def autorizador_of(cuf):
    """The authorizer that serves CT-e issued in the UF of code `cuf`."""
    if cuf in _OWN:
        return _OWN[cuf]
    return "SVSP" if cuf in _SVSP else "SVRS"


MOTIVOS = {
    "135": "Evento registrado e vinculado a CT-e",
    "205": "Rejeição: CTe está denegado na base de dados da SEFAZ",
    "213": "Rejeição: CNPJ-Base do Emitente difere do CNPJ-Base do Certificado Digital",
    "215": "Rejeição: Falha no schema XML",
    "217": "Rejeição: CTe não consta na base de dados da SEFAZ",
    "218": "Rejeição: CTe já está cancelado na base de dados da SEFAZ",
    "236": "Rejeição: Chave de Acesso inválida",
    "252": "Rejeição: Ambiente informado diverge do Ambiente de recebimento",
    "290": "Rejeição: Certificado Assinatura inválido",
    "297": "Rejeição: Assinatura difere do calculado",
    "298": "Rejeição: Assinatura difere do padrão do Projeto",
    "402": "Rejeição: XML da área de dados com codificação diferente de UTF-8",
    "404": "Rejeição: Uso de prefixo de namespace não permitido",
    "410": "Rejeição: UF não atendida pelo WebService",
    "595": "Rejeição: Chave de acesso inválida (modelo diferente de 57 ou 67)",
    "598": "Rejeição: Usar somente o namespace padrão do CTe",
    "627": "Rejeição: CNPJ do autor do evento inválido",
    "628": "Rejeição: Erro Atributo ID do evento não corresponde a concatenação dos campos (“ID” + tpEvento + "
           "chCTe + nSeqEvento)",
    "629": "Rejeição: O tpEvento informado inválido",
    "630": "Rejeição: Falha no Schema XML específico para o evento",
    "631": "Rejeição: Duplicidade de evento",
    "634": "Rejeição: A data do evento não pode ser menor que a data de emissão do CTe",
    "635": "Rejeição: A data do evento não pode ser maior que a data do processamento",
    "636": "Rejeição: O número sequencial do evento é maior que o permitido",
    "637": "Rejeição: A data do evento não pode ser menor que a data de autorização do CTe",
    "664": "Rejeição: Evento não permitido para CTe Substituído",
    "670": "Rejeição: Série utilizada não permitida no webservice",
    "677": "Rejeição: Órgão de recepção do evento inválido",
    "755": "Rejeição: Autor do evento prestação do serviço em desacordo deve ser o tomador do serviço do CTe",
    "787": "Rejeição: Data do evento de Prestação do Serviço em desacordo deve ocorrer em até 45 dias da "
           "autorização do CTe",
    "866": "Rejeição:Protocolo do evento a ser cancelado não existe, não está associado ao CTe ou já está "
           "cancelado",
}
# What 236 names as the key's fault (the manual's "[Motivo: ...]").
_KEY_FAULTS = {"236": "DV inválido", "614": "UF inválida", "615": "Ano inválido", "616": "Mês inválido",
               "617": "CNPJ/CPF zerado ou inválido", "618": "Modelo inválido", "619": "Número zerado"}


@dataclasses.dataclass
class CteFacts:
    """What an authorizer holds of one CT-e. Moments are seconds (the simulator's clock)."""
    key: str
    autorizado_em: float
    tomador: str                     # the taker's CNPJ (or CPF)
    emitido_em: float = None
    situacao: str = "autorizado"     # "autorizado", "cancelado" or "denegado"
    substituido: bool = False
    protocolo_cancelamento: str = ""
    cancelado_em: float = None


@dataclasses.dataclass
class RegisteredEvent:
    tp_evento: str
    n_seq: int
    protocolo: str
    registrado_em: str
    xml: bytes
    cancelado: bool = False          # a 610110 its 610111 cancelled


@dataclasses.dataclass
class CteEventState:
    """The authorizers' CT-e and registered taker's events, by key."""
    ctes: dict = dataclasses.field(default_factory=dict)      # key -> CteFacts
    events: dict = dataclasses.field(default_factory=dict)    # key -> [RegisteredEvent]
    served: list = dataclasses.field(default_factory=list)    # (authorizer, cStat) of each answer
    serial: int = 0
    lock: threading.Lock = dataclasses.field(default_factory=threading.Lock)


def state(simulator):
    return simulator.cte_eventos


def know(simulator, key, *, autorizado_em, tomador, emitido_em=None, situacao="autorizado", substituido=False):
    """Make the authorizers hold a CT-e: its key, authorisation (seconds or an ISO text), taker."""
    facts = CteFacts(key, _seconds(autorizado_em), tomador, _seconds(emitido_em), situacao, substituido)
    with state(simulator).lock:
        state(simulator).ctes[key] = facts
    return facts


def _seconds(value):
    if value is None or isinstance(value, (int, float)):
        return value
    return national.moment(value)


def _child(element, name):
    found = element.find("{%s}%s" % (CTE_NAMESPACE, name)) if element is not None else None
    return (found.text or "").strip() if found is not None else ""


def taker_of(inf_cte):
    """The taker's CNPJ (or CPF) of a CT-e's infCte: toma3 names a party, toma4 (or CT-e OS's toma) gives it."""
    ide = inf_cte.find("{%s}ide" % CTE_NAMESPACE)
    toma3 = ide.find("{%s}toma3" % CTE_NAMESPACE) if ide is not None else None
    if toma3 is not None:
        party = {"0": "rem", "1": "exped", "2": "receb", "3": "dest"}.get(_child(toma3, "toma"), "")
        holder = inf_cte.find("{%s}%s" % (CTE_NAMESPACE, party)) if party else None
    else:
        holder = ide.find("{%s}toma4" % CTE_NAMESPACE) if ide is not None else None
        if holder is None:
            holder = inf_cte.find("{%s}toma" % CTE_NAMESPACE)
    return _child(holder, "CNPJ") or _child(holder, "CPF")


def know_document(simulator, xml):
    """Make the authorizers hold the CT-e (or CT-e OS) of a procCTe/procCTeOS document."""
    root = etree.fromstring(xml, SAFE_PARSER)
    inf_cte = next(root.iter("{%s}infCte" % CTE_NAMESPACE))
    prot = next(root.iter("{%s}infProt" % CTE_NAMESPACE), None)
    key = (inf_cte.get("Id") or "")[3:]
    ide = inf_cte.find("{%s}ide" % CTE_NAMESPACE)
    return know(simulator, key, autorizado_em=_child(prot, "dhRecbto") or _child(ide, "dhEmi"),
                tomador=taker_of(inf_cte), emitido_em=_child(ide, "dhEmi"))


def registered(simulator, key):
    """The taker's events registered for a CT-e, in order."""
    with state(simulator).lock:
        return list(state(simulator).events.get(key, []))


# -- the checks ------------------------------------------------------------------


def _foreign_namespace(message):
    return any(etree.QName(element).namespace not in (CTE_NAMESPACE, DS)
               for element in message.iter(etree.Element))


def _schema_errors(simulator, element, file_name):
    # The CT-e schemas sit beside the NF-e ones, in their own folder (the two
    # families publish files of the same names with other contents).
    if simulator.xsd_dir is None:
        return []
    folder = Path(simulator.xsd_dir).parent / "xsd-cte"
    key = "cte/" + file_name
    with simulator._lock:
        schema = simulator._schemas.get(key)
        if schema is None:
            path = folder / file_name
            if not path.is_file():
                raise FileNotFoundError("XSD oficial não encontrado: %s" % path)
            schema = simulator._schemas[key] = etree.XMLSchema(etree.parse(str(path)))
    copy_ = etree.fromstring(etree.tostring(element), SAFE_PARSER)
    if schema.validate(copy_):
        return []
    return [str(error.message) for error in schema.error_log]


def _form_refusal(simulator, request, message):
    """Groups C and C-1, D and E: the message's form, the authorizer, the signature; (cStat, detail)."""
    if etree.QName(message).localname != "eventoCTe" or etree.QName(message).namespace != CTE_NAMESPACE:
        return "215", "eventoCTe esperado"
    errors = _schema_errors(simulator, message, SCHEMA_FILE)
    if errors:
        return "215", errors[0]
    if _foreign_namespace(message):
        return "598", ""
    form = data_area_refusal(request)
    if form:
        return form, ""
    return None, ""


def _general_refusal(simulator, autorizador, request, inf, key, tp_evento, n_seq):
    author = _child(inf, "CNPJ")
    if _child(inf, "tpAmb") != "1":
        return "252"  # the production environment
    if _child(inf, "cOrgao") != key[:2]:
        return "677"
    if key[22:25].isdigit() and 890 <= int(key[22:25]) <= 899:
        return "670"
    if author and not documents.cnpj_is_valid(author):
        return "627"
    if inf.get("Id") != "ID%s%s%03d" % (tp_evento, key, n_seq):
        return "628"
    if tp_evento not in EVENTOS:
        return "629"
    root_name, schema, _desc = EVENTOS[tp_evento]
    det = inf.find("{%s}detEvento" % CTE_NAMESPACE)
    specific = list(det) if det is not None else []
    if (det is None or det.get("versaoEvento") != "4.00" or len(specific) != 1
            or etree.QName(specific[0]).localname != root_name
            or _schema_errors(simulator, specific[0], schema)):
        return "630"
    return None


def _key_refusal(simulator, key):
    year = datetime.datetime.fromtimestamp(simulator.now(), BRASILIA).year
    fault = documents.key_fault(key, year, models=("57", "67", "64"))
    if fault:
        return "236", _KEY_FAULTS[fault]
    if key[20:22] not in ("57", "67"):
        return "595", ""
    return None, ""


def _duplicate(simulator, key, tp_evento, n_seq):
    # The duplicate is the same cOrgao + tpEvento + key + nSeqEvento; cOrgao is the key's UF here.
    for event in registered(simulator, key):
        if event.tp_evento == tp_evento and event.n_seq == n_seq:
            return event
    return None


def _cte_refusal(simulator, inf, key, facts):
    """Rules N19-N25 against the CT-e the authorizer holds."""
    if facts is None:
        return "217"
    author = _child(inf, "CNPJ") or _child(inf, "CPF")
    if author != facts.tomador:
        return "755"
    when = national.moment(_child(inf, "dhEvento"))
    if when is not None and facts.emitido_em is not None and when < facts.emitido_em - CLOCK_TOLERANCE_SECONDS:
        return "634"
    if when is not None and when < facts.autorizado_em - CLOCK_TOLERANCE_SECONDS:
        return "637"
    if when is not None and when > simulator.now() + CLOCK_TOLERANCE_SECONDS:
        return "635"
    return None


def _event_refusal(simulator, inf, key, tp_evento, n_seq, facts):
    if n_seq > MAX_N_SEQ:
        return "636"
    if tp_evento == DESACORDO:
        if facts.situacao == "denegado":
            return "205"
        if facts.situacao == "cancelado":
            return "218"
        if facts.substituido:
            return "664"
        if simulator.now() - facts.autorizado_em > DESACORDO_PRAZO_DIAS * 86400:
            return "787"
        return None
    if facts.substituido:
        return "664"
    protocolo = _child(inf.find(".//{%s}evCancPrestDesacordo" % CTE_NAMESPACE), "nProtEvPrestDes")
    if not any(event.tp_evento == DESACORDO and event.protocolo == protocolo and not event.cancelado
               for event in registered(simulator, key)):
        return "866"
    return None


def _moment_text(seconds):
    return datetime.datetime.fromtimestamp(seconds, BRASILIA).replace(microsecond=0).isoformat()


def _motivo(cstat, detail="", facts=None, duplicate=None):
    motivo = MOTIVOS.get(cstat, "")
    if cstat == "215" and detail:
        return "%s: %s" % (motivo, detail)
    if cstat == "236" and detail:
        return "%s [Motivo: %s]" % (motivo, detail)
    if cstat == "631" and duplicate is not None:
        return "%s [nProt:%s][dhRegEvento: %s]" % (motivo, duplicate.protocolo, duplicate.registrado_em)
    if cstat == "218" and facts is not None and facts.protocolo_cancelamento:
        return "%s [nProt:%s][dhCanc: %s]." % (motivo, facts.protocolo_cancelamento,
                                             _moment_text(facts.cancelado_em or facts.autorizado_em))
    return motivo


def _register(simulator, message, key, tp_evento, n_seq, c_orgao, autorizador):
    ours = state(simulator)
    with ours.lock:
        for event in ours.events.get(key, []):
            if event.tp_evento == tp_evento and event.n_seq == n_seq:
                return None, event
        ours.serial += 1
        year = datetime.datetime.fromtimestamp(simulator.now(), BRASILIA).year % 100
        protocolo = "1%s%02d%010d" % (c_orgao, year, ours.serial)
        event = RegisteredEvent(tp_evento, n_seq, protocolo, simulator.now_text(), etree.tostring(message))
        if tp_evento == CANCELA_DESACORDO:
            cancelled = _child(message.find(".//{%s}evCancPrestDesacordo" % CTE_NAMESPACE), "nProtEvPrestDes")
            for earlier in ours.events.get(key, []):
                if earlier.tp_evento == DESACORDO and earlier.protocolo == cancelled:
                    earlier.cancelado = True
        ours.events.setdefault(key, []).append(event)
    return event, None


def _judge(simulator, autorizador, request):
    """(cStat, xMotivo, key, tpEvento, nSeqEvento, the registered event or None)."""
    message = request.message
    cstat, detail = _form_refusal(simulator, request, message)
    inf = message.find("{%s}infEvento" % CTE_NAMESPACE) if cstat != "215" else None
    key = _child(inf, "chCTe")
    tp_evento = _child(inf, "tpEvento")
    n_seq_text = _child(inf, "nSeqEvento")
    n_seq = int(n_seq_text) if n_seq_text.isdigit() else 0
    if cstat:
        return cstat, _motivo(cstat, detail), key, tp_evento, n_seq, None
    if autorizador_of(key[:2]) != autorizador:
        return "410", _motivo("410"), key, tp_evento, n_seq, None
    # Signatures are checked on eventoCTe as a document of its own, as it is carried inside cteDadosMsg.
    standalone = copy.deepcopy(message)
    failure = verify_signature(standalone, request.certificate, namespace=CTE_NAMESPACE)
    if failure:
        return failure, _motivo(failure), key, tp_evento, n_seq, None
    author = _child(inf, "CNPJ")
    if author and author[:8] != request.cnpj[:8]:
        return "213", _motivo("213"), key, tp_evento, n_seq, None
    refusal = _general_refusal(simulator, autorizador, request, inf, key, tp_evento, n_seq)
    if refusal:
        return refusal, _motivo(refusal), key, tp_evento, n_seq, None
    refusal, detail = _key_refusal(simulator, key)
    if refusal:
        return refusal, _motivo(refusal, detail), key, tp_evento, n_seq, None
    duplicate = _duplicate(simulator, key, tp_evento, n_seq)
    if duplicate is not None:
        return "631", _motivo("631", duplicate=duplicate), key, tp_evento, n_seq, None
    with state(simulator).lock:
        facts = state(simulator).ctes.get(key)
    refusal = (_cte_refusal(simulator, inf, key, facts)
               or _event_refusal(simulator, inf, key, tp_evento, n_seq, facts))
    if refusal:
        return refusal, _motivo(refusal, facts=facts), key, tp_evento, n_seq, None
    event, duplicate = _register(simulator, standalone, key, tp_evento, n_seq, AUTORIZADORES[autorizador][0],
                                 autorizador)
    if event is None:
        return "631", _motivo("631", duplicate=duplicate), key, tp_evento, n_seq, None
    return "135", _motivo("135"), key, tp_evento, n_seq, event


def _element(parent, name, value):
    child = etree.SubElement(parent, "{%s}%s" % (CTE_NAMESPACE, name))
    child.text = value
    return child


def answer(simulator, autorizador, cstat, motivo, key="", tp_evento="", n_seq=0, event=None):
    """The retEventoCTe of one event; the registration's fields only for a registered one."""
    ret = etree.Element("{%s}retEventoCTe" % CTE_NAMESPACE, nsmap={None: CTE_NAMESPACE})
    ret.set("versao", "4.00")
    inf = etree.SubElement(ret, "{%s}infEvento" % CTE_NAMESPACE)
    for name, value in (("tpAmb", "1"), ("verAplic", "SIMULADOR_" + autorizador),
                        ("cOrgao", AUTORIZADORES[autorizador][0]), ("cStat", cstat), ("xMotivo", motivo[:255])):
        _element(inf, name, value)
    if event is not None:
        _element(inf, "chCTe", key)
        _element(inf, "tpEvento", tp_evento)
        _element(inf, "xEvento", EVENTOS[tp_evento][2])
        _element(inf, "nSeqEvento", str(n_seq))
        _element(inf, "dhRegEvento", event.registrado_em)
        _element(inf, "nProt", event.protocolo)
    return ret


def handle(simulator, autorizador, request):
    cstat, motivo, key, tp_evento, n_seq, event = _judge(simulator, autorizador, request)
    with state(simulator).lock:
        state(simulator).served.append((autorizador, cstat))
    return answer(simulator, autorizador, cstat, motivo, key, tp_evento, n_seq, event)



def register(simulator):
    simulator.cte_eventos = CteEventState()
    for autorizador, (_c_orgao, path) in AUTORIZADORES.items():
        simulator.register_service(path, WSDL_NAMESPACE, OPERATION,
                                   lambda request, errors, who=autorizador: handle(simulator, who, request),
                                   bare=True, message_name=MESSAGE, family="cte")
        simulator.variables[ENV_PREFIX + autorizador] = path
