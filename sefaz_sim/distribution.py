"""The distribution service (NFeDistribuicaoDFe): documents by NSU and by access key.

By NSU it hands out the company's documents beyond the NSU asked, at most
`page_size` per answer (cStat 138), or 137 when nothing lies beyond. A company
that asks by NSU again within an hour of a 137, on the simulator's clock, is
blocked with 656. By access key (consChNFe) it answers with
`Simulator.by_key_documents(company, key)`, which another module may replace
(the release of the full NF-e after the recipient's acknowledgement event).
"""


from lxml import etree

from . import documents
from .server import DIST_PATH, NFE_NAMESPACE, child_text

WSDL_NAMESPACE = NFE_NAMESPACE + "/wsdl/NFeDistribuicaoDFe"
OPERATION = "nfeDistDFeInteresse"
SCHEMA_FILE = "distDFeInt_v1.01.xsd"
SAFE_WAIT_SECONDS = 3600


MOTIVOS = {
    "137": "Nenhum documento localizado",
    "138": "Documento(s) localizado(s)",
    "215": "Rejeição: Falha no schema XML",
    "593": "Rejeição: CNPJ-Base consultado difere do CNPJ-Base do Certificado Digital",
    "656": ("Rejeição: Consumo Indevido (Deve ser aguardado 1 hora para efetuar nova solicitação caso não "
            "existam mais documentos a serem pesquisados. Tente após 1 hora)"),
}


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
    company = request.company
    if etree.QName(message).localname != "distDFeInt":
        return answer(simulator, "215", motivo=MOTIVOS["215"] + ": distDFeInt esperado")
    schema_errors = simulator.schema_errors(message, SCHEMA_FILE)
    if schema_errors:
        return answer(simulator, "215", motivo=MOTIVOS["215"] + ": " + schema_errors[0])
    if child_text(message, "CNPJ") != company.cnpj:
        return answer(simulator, "593")
    by_nsu = message.find("{%s}distNSU" % NFE_NAMESPACE)
    if by_nsu is not None:
        return _by_nsu(simulator, company, int(child_text(by_nsu, "ultNSU") or "0"))
    by_key = message.find("{%s}consChNFe" % NFE_NAMESPACE)
    if by_key is not None:
        key = child_text(by_key, "chNFe")
        docs = simulator.by_key_documents(company, key)
        if not docs:
            return answer(simulator, "137")
        return answer(simulator, "138", docs=docs)
    return answer(simulator, "215", motivo=MOTIVOS["215"] + ": sem distNSU nem consChNFe")


def _by_nsu(simulator, company, ult_nsu):
    now = simulator.now()
    if company.last_137_at is not None and now - company.last_137_at < SAFE_WAIT_SECONDS:
        return answer(simulator, "656", ult_nsu, company.max_nsu)
    page = company.after(ult_nsu, simulator.page_size)
    if not page:
        company.last_137_at = now
        return answer(simulator, "137", max(ult_nsu, company.max_nsu), company.max_nsu)
    return answer(simulator, "138", page[-1].nsu, company.max_nsu, page)


def all_documents_of_key(company, key):
    return company.for_key(key)


def register(simulator):
    simulator.by_key_documents = all_documents_of_key
    simulator.register_service(DIST_PATH, WSDL_NAMESPACE, OPERATION,
                               lambda request, errors: handle(simulator, request, errors))
