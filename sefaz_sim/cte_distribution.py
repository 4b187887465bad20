"""The CT-e distribution service (CTeDistribuicaoDFe): documents by NSU and by
single NSU, under the service's validation and consumption rules.

The service is the NF-e one's sibling (its own WSDL namespace, `cteDadosMsg`
instead of `nfeDadosMsg`, layout 1.00 of `distDFeInt` in the CT-e namespace)
with no query by access key and no summaries: every CT-e, CT-e OS, GTV-e and
event reaches the parties whole. Each CNPJ has its own NSU sequence here,
apart from its NF-e one (`documents_of(simulator, cnpj)`), and its own
consumption record: a block on one service never touches the other.

A request is refused, in the order the service checks, for: a schema fault
(215: `cUFAutor` missing, a CNPJ of another form, neither distNSU nor consNSU);
a namespace prefix (404) or a request not in UTF-8 (402); another environment
than production (252); a CNPJ with wrong check digits (489); a CNPJ whose root
is not the client certificate's (593); an NSU above the CNPJ's maxNSU (589).
The consumption rules are the NF-e service's (`distribution.Consumption`): an
hour after an answer with nothing more, never below the last ultNSU, at most
20 single-NSU queries an hour; a 656 carries where the sequence stands.
"""

import datetime
from pathlib import Path

from lxml import etree

from . import cte_evento, documents
from .distribution import MOTIVOS as NFE_MOTIVOS
from .distribution import Consumption, fill_answer
from .server import BRASILIA, CTE_DIST_PATH, CompanyState, data_area_refusal

CTE_NAMESPACE = "http://www.portalfiscal.inf.br/cte"
WSDL_NAMESPACE = CTE_NAMESPACE + "/wsdl/CTeDistribuicaoDFe"
OPERATION = "cteDistDFeInteresse"
MESSAGE_NAME = "cteDadosMsg"
SCHEMA_FILE = "distDFeInt_v1.00.xsd"
XSD_DIR = Path(__file__).resolve().parent.parent / "fixtures" / "xsd-cte"

# The NF-e service's texts, with the CT-e's own where they name the document.
MOTIVOS = dict(NFE_MOTIVOS)
MOTIVOS.update({
    "137": "Nenhum documento localizado",
    "138": "Documento localizado",
})


def documents_of(simulator, cnpj):
    """The CT-e documents the service holds for `cnpj`, by their own NSU (a `CompanyState`)."""
    company = simulator.company(cnpj)
    with simulator._lock:
        return company.extra.setdefault("cte", CompanyState(cnpj))


def publish(simulator, cnpj, docs):
    """Put CT-e documents on `cnpj`'s sequence and make their authorizers hold the CT-e and
    CT-e OS among them, as the real services do: what the distribution hands out is what the
    authorizer authorised, so the taker's events about it are judged on the same facts."""
    stored = documents_of(simulator, cnpj).add_many(docs)
    for doc in docs:
        if doc.schema.startswith(("procCTe_", "procCTeOS_")):
            cte_evento.know_document(simulator, doc.xml)
    return stored


def consumption(company):
    return company.extra.setdefault("consumo_cte", Consumption())


def _child_text(element, name):
    found = element.find("{%s}%s" % (CTE_NAMESPACE, name))
    return (found.text or "").strip() if found is not None else ""


def answer(simulator, cstat, ult_nsu=0, max_nsu=0, docs=(), motivo=None):
    """A retDistDFeInt of layout 1.00; the layout demands ultNSU and maxNSU in every answer and
    writes dhResp without an offset."""
    ret = etree.Element("{%s}retDistDFeInt" % CTE_NAMESPACE, nsmap={None: CTE_NAMESPACE})
    ret.set("versao", "1.00")
    moment = datetime.datetime.fromtimestamp(simulator.now(), BRASILIA).replace(microsecond=0, tzinfo=None)
    values = [("tpAmb", "1"), ("verAplic", "SIMULADOR_1.0"), ("cStat", cstat),
              ("xMotivo", motivo if motivo is not None else MOTIVOS.get(cstat, "")),
              ("dhResp", moment.isoformat()), ("ultNSU", "%015d" % ult_nsu), ("maxNSU", "%015d" % max_nsu)]
    fill_answer(ret, CTE_NAMESPACE, values, docs)
    return ret


def _number(text):
    return int(text) if text.isdigit() else 0


def handle(simulator, request, schema_errors):
    message = request.message
    if etree.QName(message).text != "{%s}distDFeInt" % CTE_NAMESPACE:
        return answer(simulator, "215", motivo=MOTIVOS["215"] + ": distDFeInt esperado")
    errors = simulator.schema_errors(message, SCHEMA_FILE, XSD_DIR)
    if errors:
        return answer(simulator, "215", motivo=MOTIVOS["215"] + ": " + errors[0])
    form = data_area_refusal(request)
    if form:
        return answer(simulator, form)
    if _child_text(message, "tpAmb") != "1":
        return answer(simulator, "252")
    cnpj = _child_text(message, "CNPJ")
    if cnpj and not documents.cnpj_is_valid(cnpj):
        return answer(simulator, "489")
    if cnpj[:8] != request.cnpj[:8]:
        return answer(simulator, "593")
    held = documents_of(simulator, cnpj)
    rules = consumption(simulator.company(cnpj))
    dist = message.find("{%s}distNSU" % CTE_NAMESPACE)
    with rules.lock:
        now = simulator.now()
        if dist is not None:
            asked = _number(_child_text(dist, "ultNSU"))
            refusal = rules.refuse_by_nsu(now, asked)
            if refusal:
                ult = rules.last_ult_nsu if rules.last_ult_nsu is not None else asked
                return answer(simulator, "656", ult, 0, motivo=refusal)
            if asked > held.max_nsu:
                return answer(simulator, "589")
            page = held.after(asked, simulator.page_size)
            max_nsu = held.max_nsu
            ult = page[-1].nsu if page else max(asked, max_nsu)
            rules.answered_by_nsu(now, ult, max_nsu)
            return answer(simulator, "138" if page else "137", ult, max_nsu, page)
        refusal = rules.refuse_single(now)
        if refusal:
            ult = rules.last_ult_nsu if rules.last_ult_nsu is not None else 0
            return answer(simulator, "656", ult, 0, motivo=refusal)
    asked = _number(_child_text(message.find("{%s}consNSU" % CTE_NAMESPACE), "NSU"))
    if asked > held.max_nsu:
        return answer(simulator, "589")
    docs = held.at(asked)
    return answer(simulator, "138" if docs else "137", asked, held.max_nsu, docs)


def register(simulator):
    simulator.register_service(CTE_DIST_PATH, WSDL_NAMESPACE, OPERATION,
                               lambda request, errors: handle(simulator, request, errors),
                               message_name=MESSAGE_NAME, family="cte")
