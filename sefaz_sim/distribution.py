"""The distribution service (NFeDistribuicaoDFe): documents by NSU, by access key
and by single NSU, under the service's validation and consumption rules.

By NSU (distNSU) it hands out the documents addressed to the CNPJ of the
request beyond the NSU asked, at most `page_size` per answer (cStat 138), or
137 when nothing lies beyond. By access key (consChNFe) it answers with
`Simulator.by_key_documents(company, key)`, which another module may replace
(the release of the full NF-e after the recipient's acknowledgement event); by
single NSU (consNSU) with the document of that NSU.

A request is refused, in the order the service checks, for: a schema fault
(215); a namespace prefix in the message (404) or a request not in UTF-8
(402); another environment than production (252); a CNPJ whose check digits
are wrong or that is all zeros (489; letters of an alphanumeric CNPJ count as
their ASCII code minus 48); a CNPJ whose root (first eight positions) is not
the client certificate's (593; a branch may query with the head office's
certificate); an NSU above the CNPJ's maxNSU, by NSU or single NSU (589). A
query by key is refused for a key that breaks its rules (236 check digit, 614
UF, 615 year, 616 month, 617 issuer's CNPJ or CPF, 618 model other than 55,
619 number zero), a note the national environment does not have (217), one
received more than 90 days ago (632), one the CNPJ has no part in (640), one the
company itself issued (641), a cancelled (653) or a denied note (654). What the
national environment knows of a note comes from `national.note_facts`.

Sequence and blocks are kept per 14-character CNPJ of the request
(`Consumption`), on the simulator's clock. A CNPJ is blocked for one hour with
cStat 656 when it
  (a) queries by NSU within one hour after an answer whose ultNSU equals its
      maxNSU (137, or a last page of 138);
  (b) queries by NSU from below the last ultNSU returned to it;
  (c) makes its 21st query by key or single NSU within one hour.
Every query during a block gets the block's 656 again and starts the hour
anew. A 656 carries the last ultNSU returned to the CNPJ and maxNSU 0.

ultNSU and maxNSU: every answer to a query by NSU or single NSU carries them
(the schema demands them; a refusal carries zeros, as the service's own 589
example does, a 656 where the sequence stands). An answer by key carries
neither, as the service's answers by key do (its 640 answer, and the layout
that made both optional); with `company.by_key_without_nsu` its documents come
without their NSU too.
"""

import collections
import datetime
import threading

from lxml import etree

from . import documents, national
from .server import (BRASILIA, DIST_PATH, ENCODING_MOTIVO, NFE_NAMESPACE, PREFIX_MOTIVO, child_text,
                     data_area_refusal)

WSDL_NAMESPACE = NFE_NAMESPACE + "/wsdl/NFeDistribuicaoDFe"
OPERATION = "nfeDistDFeInteresse"
SCHEMA_FILE = "distDFeInt_v1.01.xsd"
SAFE_WAIT_SECONDS = 3600
SINGLE_QUERIES_PER_HOUR = 20
DOWNLOAD_DAYS = 90     # a note can be fetched by key for 90 days after the national environment received it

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
    "217": "Rejeicao: NF-e inexistente para a chave de acesso informada",
    "236": "Rejeicao: Chave de Acesso com digito verificador invalido",
    "402": ENCODING_MOTIVO,
    "404": PREFIX_MOTIVO,
    "252": "Rejeicao: Ambiente informado diverge do Ambiente de recebimento",
    "489": "Rejeicao: CNPJ informado invalido (DV ou zeros)",
    "589": "Rejeicao: Numero do NSU informado superior ao maior NSU da base de dados do Ambiente Nacional",
    "593": "Rejeição: CNPJ-Base consultado difere do CNPJ-Base do Certificado Digital",
    "614": "Rejeicao: Chave de Acesso invalida (Codigo UF invalido)",
    "615": "Rejeicao: Chave de Acesso invalida (Ano menor que 06 ou Ano maior que Ano corrente)",
    "616": "Rejeicao: Chave de Acesso invalida (Mes menor que 1 ou Mes maior que 12)",
    "617": "Rejeicao: Chave de Acesso invalida (CNPJ zerado ou digito invalido)",
    "618": "Rejeicao: Chave de Acesso invalida (modelo diferente de 55)",
    "619": "Rejeicao: Chave de Acesso invalida (numero NF = 0)",
    "632": "Rejeicao: Solicitacao fora de prazo, a NF-e nao esta mais disponivel para download",
    "640": "Rejeicao: CNPJ/CPF do interessado nao possui permissao para consultar esta NF-e",
    "641": "Rejeicao: NF-e indisponivel para o emitente",
    "653": "Rejeicao: NF-e Cancelada, arquivo indisponivel para download",
    "654": "Rejeicao: NF-e Denegada, arquivo indisponivel para download",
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


def answer(simulator, cstat, ult_nsu=None, max_nsu=None, docs=(), motivo=None, with_nsu=True):
    """A retDistDFeInt element; NSUs as whole numbers (None leaves the element out).
    `with_nsu` False hands the documents out without their NSU attribute."""
    ret = etree.Element("{%s}retDistDFeInt" % NFE_NAMESPACE, nsmap={None: NFE_NAMESPACE})
    ret.set("versao", "1.01")
    values = [("tpAmb", "1"), ("verAplic", "SIMULADOR_1.0"), ("cStat", cstat),
              ("xMotivo", motivo if motivo is not None else MOTIVOS.get(cstat, "")),
              ("dhResp", simulator.now_text())]
    if ult_nsu is not None:
        values.append(("ultNSU", "%015d" % ult_nsu))
    if max_nsu is not None:
        values.append(("maxNSU", "%015d" % max_nsu))
    fill_answer(ret, NFE_NAMESPACE, values, docs, with_nsu)
    return ret


def fill_answer(ret, namespace, values, docs, with_nsu=True):
    """A retDistDFeInt's (name, text) children and its lote of docZip, in `namespace`."""
    for name, value in values:
        # xMotivo holds at most 255 characters; a schema fault's detail can run longer.
        etree.SubElement(ret, "{%s}%s" % (namespace, name)).text = value[:255] if name == "xMotivo" else value
    if docs:
        lote = etree.SubElement(ret, "{%s}loteDistDFeInt" % namespace)
        for doc in docs:
            doc_zip = etree.SubElement(lote, "{%s}docZip" % namespace)
            if with_nsu:
                doc_zip.set("NSU", doc.nsu_text)
            doc_zip.set("schema", doc.schema)
            doc_zip.text = documents.doc_zip_text(doc.xml)


def _query(message):
    """The kind of query ("nsu", "single", "key" or None) and the group holding it."""
    for kind, name in (("nsu", "distNSU"), ("single", "consNSU"), ("key", "consChNFe")):
        group = message.find("{%s}%s" % (NFE_NAMESPACE, name))
        if group is not None:
            return kind, group
    return None, None


def _number(text):
    return int(text) if text.isdigit() else 0


def handle(simulator, request, schema_errors):
    # Registered without schemas (`schema_errors` is always empty): the message
    # is validated here, once it is known to be a distDFeInt.
    message = request.message
    kind, group = _query(message)
    # A refusal of a query by key carries no NSUs; any other carries zeros.
    zeros = {} if kind == "key" else {"ult_nsu": 0, "max_nsu": 0}
    if etree.QName(message).localname != "distDFeInt":
        return answer(simulator, "215", motivo=MOTIVOS["215"] + ": distDFeInt esperado", **zeros)
    schema_errors = simulator.schema_errors(message, SCHEMA_FILE)
    if schema_errors:
        return answer(simulator, "215", motivo=MOTIVOS["215"] + ": " + schema_errors[0], **zeros)
    if kind is None:
        return answer(simulator, "215", motivo=MOTIVOS["215"] + ": sem distNSU, consNSU nem consChNFe", **zeros)
    form = data_area_refusal(request)
    if form:
        return answer(simulator, form, **zeros)
    if child_text(message, "tpAmb") != "1":
        return answer(simulator, "252", **zeros)   # this is the production environment
    cnpj = child_text(message, "CNPJ")
    if cnpj and not documents.cnpj_is_valid(cnpj):
        return answer(simulator, "489", **zeros)
    if cnpj[:8] != request.cnpj[:8]:
        return answer(simulator, "593", **zeros)
    company = simulator.company(cnpj)
    rules = consumption(company)
    with rules.lock:
        now = simulator.now()
        if kind == "nsu":
            asked = _number(child_text(group, "ultNSU"))
            refusal = rules.refuse_by_nsu(now, asked)
            if refusal:
                return _blocked_answer(simulator, rules, refusal, asked)
            if asked > company.max_nsu:
                return answer(simulator, "589", **zeros)
            ret, ult_nsu, max_nsu = _by_nsu(simulator, company, asked)
            rules.answered_by_nsu(now, ult_nsu, max_nsu)
            return ret
        refusal = rules.refuse_single(now)
        if refusal:
            return _blocked_answer(simulator, rules, refusal, 0)
    if kind == "single":
        asked = _number(child_text(group, "NSU"))
        if asked > company.max_nsu:
            return answer(simulator, "589", **zeros)
        docs = company.at(asked)
        return answer(simulator, "138" if docs else "137", asked, company.max_nsu, docs)
    key = child_text(group, "chNFe")
    refusal = _by_key_refusal(simulator, cnpj, key)
    if refusal:
        return answer(simulator, refusal)
    docs = simulator.by_key_documents(company, key)
    return answer(simulator, "138" if docs else "137", docs=docs, with_nsu=not company.by_key_without_nsu)


def _by_key_refusal(simulator, cnpj, key):
    """The service's refusal of a query by `key` from `cnpj`, or None."""
    now = simulator.now()
    fault = documents.key_fault(key, _year(now))
    if fault:
        return fault
    facts = national.note_facts(simulator, key)
    if not facts.known:
        return "217"
    received = facts.authorised_at or facts.emitted_at
    if received is not None and now - received > DOWNLOAD_DAYS * 86400:
        return "632"
    # Parties are matched by CNPJ root: a branch may ask for its head office's notes.
    if not any(party[:8] == cnpj[:8] for party in facts.parties if len(party) == 14):
        return "641" if facts.emitter[:8] == cnpj[:8] else "640"
    if facts.situation == "cancelada":
        return "653"
    if facts.situation == "denegada":
        return "654"
    return None


def _year(seconds):
    return datetime.datetime.fromtimestamp(seconds, BRASILIA).year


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
