"""The distribution service (NFeDistribuicaoDFe): documents by NSU, by access key
and by single NSU, under the service's consumption rules.

By NSU (distNSU) it hands out the documents addressed to the CNPJ of the
request beyond the NSU asked, at most `page_size` per answer (cStat 138), or
137 when nothing lies beyond. By access key (consChNFe) it answers with
`Simulator.by_key_documents(company, key)`, which another module may replace
(the release of the full NF-e after the recipient's acknowledgement event); by
single NSU (consNSU) with the document of that NSU.

The CNPJ of the request must share its root (first eight positions) with the
CNPJ of the client certificate (593 otherwise): a branch may query with the
head office's certificate. Sequence and blocks are kept per 14-character CNPJ
of the request (`Consumption`), on the simulator's clock. A CNPJ is blocked for
one hour with cStat 656 when it
  (a) queries by NSU within one hour after an answer whose ultNSU equals its
      maxNSU (137, or a last page of 138);
  (b) queries by NSU from below the last ultNSU returned to it;
  (c) makes its 21st query by key or single NSU within one hour.
Every query during a block gets the block's 656 again and starts the hour
anew. A 656 carries the last ultNSU returned to the CNPJ and maxNSU 0.
"""

import collections
import threading

from lxml import etree

from . import documents
from .server import DIST_PATH, NFE_NAMESPACE, child_text

WSDL_NAMESPACE = NFE_NAMESPACE + "/wsdl/NFeDistribuicaoDFe"
OPERATION = "nfeDistDFeInteresse"
SCHEMA_FILE = "distDFeInt_v1.01.xsd"
SAFE_WAIT_SECONDS = 3600
SINGLE_QUERIES_PER_HOUR = 20

# The service's own texts (it writes them without accents).
MOTIVO_656_NOTHING_MORE = ("Rejeicao: Consumo Indevido (Deve ser aguardado 1 hora para efetuar nova solicitacao "
                           "caso nao existam mais documentos a serem pesquisados. Tente apos 1 hora)")
MOTIVO_656_SEQUENCE = ("Rejeicao: Consumo Indevido (Deve ser utilizado o ultNSU nas solicitacoes subsequentes. "
                       "Tente apos 1 hora)")
MOTIVO_656_SINGLE_LIMIT = "Rejeicao: Consumo Indevido (Ultrapassou o limite de 20 consultas por hora)"


MOTIVOS = {
    "137": "Nenhum documento localizado",
    "138": "Documento(s) localizado(s)",
    "215": "Rejeição: Falha no schema XML",
    "593": "Rejeição: CNPJ-Base consultado difere do CNPJ-Base do Certificado Digital",
    "656": MOTIVO_656_NOTHING_MORE,
}


class Consumption:
    """What the service remembers of one CNPJ's use of it: a few values and at
    most `SINGLE_QUERIES_PER_HOUR` times, whatever the length of the run."""

    def __init__(self):
        self.last_ult_nsu = None      # the ultNSU last returned to a query by NSU
        self.nothing_more_at = None   # when an answer last had ultNSU == maxNSU
        self.blocked_at = None        # start of the block's hour, moved by every query during it
        self.block_motivo = ""
        self.single_queries = collections.deque()  # times of the queries by key or NSU of the last hour
        self.lock = threading.Lock()

    def _block(self, now, motivo):
        self.blocked_at = now
        self.block_motivo = motivo
        return motivo

    def _blocked(self, now):
        if self.blocked_at is not None and now - self.blocked_at < SAFE_WAIT_SECONDS:
            return self._block(now, self.block_motivo)
        return None

    def refuse_by_nsu(self, now, asked):
        """The 656 reason for a query by NSU from `asked` now, or None when it may go on."""
        motivo = self._blocked(now)
        if motivo:
            return motivo
        if self.nothing_more_at is not None and now - self.nothing_more_at < SAFE_WAIT_SECONDS:
            return self._block(now, MOTIVO_656_NOTHING_MORE)
        if self.last_ult_nsu is not None and asked < self.last_ult_nsu:
            return self._block(now, MOTIVO_656_SEQUENCE)
        return None

    def answered_by_nsu(self, now, ult_nsu, max_nsu):
        self.last_ult_nsu = ult_nsu
        self.nothing_more_at = now if ult_nsu >= max_nsu else None

    def refuse_single(self, now):
        """The 656 reason for a query by key or single NSU now, or None (the query is counted)."""
        motivo = self._blocked(now)
        if motivo:
            return motivo
        while self.single_queries and now - self.single_queries[0] >= SAFE_WAIT_SECONDS:
            self.single_queries.popleft()
        if len(self.single_queries) >= SINGLE_QUERIES_PER_HOUR:
            return self._block(now, MOTIVO_656_SINGLE_LIMIT)
        self.single_queries.append(now)
        return None


def consumption(company):
    return company.extra.setdefault("consumo", Consumption())


def answer(simulator, cstat, ult_nsu=None, max_nsu=None, docs=(), motivo=None):
    """A retDistDFeInt element; NSUs as whole numbers (None leaves the element out)."""
    ret = etree.Element("{%s}retDistDFeInt" % NFE_NAMESPACE, nsmap={None: NFE_NAMESPACE})
    ret.set("versao", "1.01")
    values = [("tpAmb", "1"), ("verAplic", "SIMULADOR_1.0"), ("cStat", cstat),
              ("xMotivo", motivo if motivo is not None else MOTIVOS.get(cstat, "")),
              ("dhResp", simulator.now_text())]
    if ult_nsu is not None:
        values.append(("ultNSU", "%015d" % ult_nsu))
    if max_nsu is not None:
        values.append(("maxNSU", "%015d" % max_nsu))
    for name, value in values:
        etree.SubElement(ret, "{%s}%s" % (NFE_NAMESPACE, name)).text = value
    if docs:
        lote = etree.SubElement(ret, "{%s}loteDistDFeInt" % NFE_NAMESPACE)
        for doc in docs:
            doc_zip = etree.SubElement(lote, "{%s}docZip" % NFE_NAMESPACE)
            doc_zip.set("NSU", doc.nsu_text)
            doc_zip.set("schema", doc.schema)
            doc_zip.text = documents.doc_zip_text(doc.xml)
    return ret


def handle(simulator, request, schema_errors):
    # Registered without schemas (`schema_errors` is always empty): the message
    # is validated here, once it is known to be a distDFeInt.
    message = request.message
    if etree.QName(message).localname != "distDFeInt":
        return answer(simulator, "215", motivo=MOTIVOS["215"] + ": distDFeInt esperado")
    schema_errors = simulator.schema_errors(message, SCHEMA_FILE)
    if schema_errors:
        return answer(simulator, "215", motivo=MOTIVOS["215"] + ": " + schema_errors[0])
    cnpj = child_text(message, "CNPJ")
    if cnpj[:8] != request.cnpj[:8]:
        return answer(simulator, "593")
    company = simulator.company(cnpj)
    rules = consumption(company)
    by_nsu = message.find("{%s}distNSU" % NFE_NAMESPACE)
    by_key = message.find("{%s}consChNFe" % NFE_NAMESPACE)
    single_nsu = message.find("{%s}consNSU" % NFE_NAMESPACE)
    with rules.lock:
        now = simulator.now()
        if by_nsu is not None:
            asked = int(child_text(by_nsu, "ultNSU") or "0")
            refusal = rules.refuse_by_nsu(now, asked)
            if refusal:
                return _blocked_answer(simulator, rules, refusal, asked)
            ret, ult_nsu, max_nsu = _by_nsu(simulator, company, asked)
            rules.answered_by_nsu(now, ult_nsu, max_nsu)
            return ret
        if by_key is None and single_nsu is None:
            return answer(simulator, "215", motivo=MOTIVOS["215"] + ": sem distNSU, consNSU nem consChNFe")
        refusal = rules.refuse_single(now)
        if refusal:
            return _blocked_answer(simulator, rules, refusal, 0)
    if by_key is not None:
        docs = simulator.by_key_documents(company, child_text(by_key, "chNFe"))
    else:
        docs = company.at(int(child_text(single_nsu, "NSU") or "0"))
    if not docs:
        return answer(simulator, "137")
    return answer(simulator, "138", docs=docs)


def _blocked_answer(simulator, rules, motivo, asked):
    # Since 2022 the service tells a blocked CNPJ where its sequence stands.
    ult_nsu = rules.last_ult_nsu if rules.last_ult_nsu is not None else asked
    return answer(simulator, "656", ult_nsu, 0, motivo=motivo)


def _by_nsu(simulator, company, ult_nsu):
    """The answer from `ult_nsu` with the ultNSU and maxNSU it carries."""
    page = company.after(ult_nsu, simulator.page_size)
    max_nsu = company.max_nsu
    if not page:
        last = max(ult_nsu, max_nsu)
        return answer(simulator, "137", last, max_nsu), last, max_nsu
    return answer(simulator, "138", page[-1].nsu, max_nsu, page), page[-1].nsu, max_nsu


def all_documents_of_key(company, key):
    return company.for_key(key)


def register(simulator):
    simulator.by_key_documents = all_documents_of_key
    simulator.register_service(DIST_PATH, WSDL_NAMESPACE, OPERATION,
                               lambda request, errors: handle(simulator, request, errors))
