"""TAVRO CONSULTA NF E: monitor of the NF-e that suppliers issue to the company.

The script reads top to bottom in the order the data flows: constants and
helpers, the data folder and its stores, the SOAP transport, document
decoding, the distribution query, the signed acknowledgement event, full
document retrieval, the DANFE, and the window (`App`).
"""


# --------------------------------------------------------------------------
# Constants and shared helpers
# --------------------------------------------------------------------------

import base64
import datetime
import gzip
import json
import os
import re
import shutil

import requests
from lxml import etree
from requests_pkcs12 import Pkcs12Adapter

# The program folder is where this script lies; the data folder lives apart from
# it so that unpacking a new version over the program folder loses nothing.
APP_DIR = os.path.dirname(os.path.realpath(os.path.abspath(__file__)))
DATA_DIR = os.path.join(os.environ.get("LOCALAPPDATA") or APP_DIR, "Quintarel")
CONFIG_FILE = os.path.join(DATA_DIR, "config.json")
LANCAMENTOS_FILE = os.path.join(DATA_DIR, "notas_lancadas.json")
HISTORICO_FILE = os.path.join(DATA_DIR, "historico_notas.json")
XML_DIR = os.path.join(DATA_DIR, "xml")
LOG_DIR = os.path.join(DATA_DIR, "logs")
PDF_DIR = os.path.join(DATA_DIR, "danfe_pdf")

# State abbreviation -> IBGE code sent as cUFAutor.
UF_CODES = {
    "RO": "11", "AC": "12", "AM": "13", "RR": "14", "PA": "15", "AP": "16", "TO": "17",
    "MA": "21", "PI": "22", "CE": "23", "RN": "24", "PB": "25", "PE": "26", "AL": "27",
    "SE": "28", "BA": "29",
    "MG": "31", "ES": "32", "RJ": "33", "SP": "35",
    "PR": "41", "SC": "42", "RS": "43",
    "MS": "50", "MT": "51", "GO": "52", "DF": "53",
}

_NOT_DIGIT = re.compile(r"[^0-9]")
_NOT_KEY_CHAR = re.compile(r"[^0-9A-Za-z]")


def digits(value):
    """The ASCII decimal digits of `value`, in order; None gives ""."""
    if value is None:
        return ""
    return _NOT_DIGIT.sub("", str(value))


def key_chars(value):
    """Reduce an access key or a CNPJ to the characters that identify it.

    CNPJs issued since July 2026 may carry letters A-Z in their first twelve
    places, and so may the issuer field of an access key; keeping only digits
    would silently lose those notes. Keeps ASCII digits and letters, upper-cased,
    after dropping the "NFe" prefix of an infNFe Id. For all-numeric values the
    result equals `digits`.
    """
    if value is None:
        return ""
    value = str(value).strip()
    if value.startswith("NFe"):
        value = value[3:]
    return _NOT_KEY_CHAR.sub("", value).upper()


def _own_texts(element):
    # Text nodes directly inside `element`, in document order: its leading text
    # and the tail behind each child (comments and processing instructions too).
    if element.text is not None:
        yield element.text
    for child in element:
        if child.tail is not None:
            yield child.tail


def text(node, name, default=""):
    """First text directly inside a descendant named `name` (any namespace), stripped.

    Descendants without text are passed over; white space alone gives "".
    """
    if node is None:
        return default
    for element in node.iterdescendants("{*}" + name):
        for chunk in _own_texts(element):
            return chunk.strip()
    return default


def first(node, name):
    """The first descendant element of `node` with local name `name`, or None."""
    if node is None:
        return None
    return next(node.iterdescendants("{*}" + name), None)


def format_date(value):
    """An ISO 8601 date or date-time shown as dd/mm/yyyy HH:MM in its own offset."""
    if not value:
        return ""
    try:
        moment = datetime.datetime.fromisoformat(str(value).replace("Z", "+00:00"))
    except (TypeError, ValueError):
        return value
    return moment.strftime("%d/%m/%Y %H:%M")



# --------------------------------------------------------------------------
# Data folder and stores
# --------------------------------------------------------------------------

def prepare_data_dir():
    """Start-up preparation: the data folder, its three subfolders, the migration.

    Runs from the entry point before the window exists; importing this script
    touches nothing on disk.
    """
    os.makedirs(DATA_DIR, exist_ok=True)
    for folder in (XML_DIR, LOG_DIR, PDF_DIR):
        os.makedirs(folder, exist_ok=True)
    migrate_legacy_data()


def _copy_if_absent(source, target):
    # Never overwrites; a failed copy is dropped (and its partial file removed)
    # so that the next start tries it again.
    if os.path.lexists(target):
        return
    try:
        shutil.copy2(source, target)
    except OSError:
        try:
            if os.path.exists(target):
                os.remove(target)
        except OSError:
            pass


def migrate_legacy_data():
    """Copy data that earlier versions kept beside the program into the data folder."""
    for name in ("config.json", "notas_lancadas.json", "historico_notas.json"):
        source = os.path.join(APP_DIR, name)
        if os.path.isfile(source):
            _copy_if_absent(source, os.path.join(DATA_DIR, name))
    for name in ("xml", "danfe_pdf"):
        source_dir = os.path.join(APP_DIR, name)
        if not os.path.isdir(source_dir):
            continue
        target_dir = os.path.join(DATA_DIR, name)
        try:
            entries = list(os.scandir(source_dir))
        except OSError:
            continue
        for entry in entries:
            try:
                regular = entry.is_file(follow_symlinks=False)
            except OSError:
                continue
            if regular:
                _copy_if_absent(entry.path, os.path.join(target_dir, entry.name))


def json_text(value):
    """The one text form of the data files: 2-space indent, UTF-8 characters as
    themselves, members in insertion order, CRLF line breaks, no final break."""
    return json.dumps(value, indent=2, ensure_ascii=False).replace("\n", "\r\n")


def _set_aside_damaged(path):
    # A damaged store would otherwise be overwritten by the next save with
    # whatever little the program knows at that moment; keep a copy of it.
    stamp = datetime.datetime.now().strftime("%Y%m%d_%H%M%S_%f")
    try:
        shutil.copy2(path, path + ".danificado_" + stamp)
    except OSError:
        pass


def _load_json_map(path):
    if not os.path.exists(path):
        return {}
    try:
        with open(path, "r", encoding="utf-8-sig") as handle:
            value = json.loads(handle.read())
    except (OSError, ValueError):
        _set_aside_damaged(path)
        return {}
    if not isinstance(value, dict):
        _set_aside_damaged(path)
        return {}
    return value


def _write_atomically(path, value):
    # Write a sibling temporary file, flush it to disk, then rename it over the
    # target in one step: a failure at any point leaves the old file whole.
    temporary = os.path.splitext(path)[0] + ".tmp"
    data = json_text(value).encode("utf-8")
    with open(temporary, "wb") as handle:
        handle.write(data)
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(temporary, path)


def load_config():
    """The configuration map; empty when config.json is missing, damaged or not an object."""
    return _load_json_map(CONFIG_FILE)


def save_config(config):
    """Write the configuration through config.tmp, replacing config.json in one rename."""
    _write_atomically(CONFIG_FILE, config)


def load_lancamentos():
    """The launch marks (access key -> booked); empty when missing or damaged."""
    return _load_json_map(LANCAMENTOS_FILE)


def save_lancamentos(lancamentos):
    _write_atomically(LANCAMENTOS_FILE, lancamentos)


def load_historico():
    """The history (access key -> note summary); empty when missing or damaged."""
    return _load_json_map(HISTORICO_FILE)


def save_historico(historico):
    _write_atomically(HISTORICO_FILE, historico)



# --------------------------------------------------------------------------
# SOAP transport and exchange log
# --------------------------------------------------------------------------

NFE_NAMESPACE = "http://www.portalfiscal.inf.br/nfe"
SOAP12_NAMESPACE = "http://www.w3.org/2003/05/soap-envelope"
DIST_WSDL_NAMESPACE = NFE_NAMESPACE + "/wsdl/NFeDistribuicaoDFe"
EVENTO_WSDL_NAMESPACE = NFE_NAMESPACE + "/wsdl/NFeRecepcaoEvento4"
DIST_ACTION = DIST_WSDL_NAMESPACE + "/nfeDistDFeInteresse"
EVENTO_ACTION = EVENTO_WSDL_NAMESPACE + "/nfeRecepcaoEvento"

# Production endpoints of the national environment. Each can be replaced by an
# environment variable (the project's simulator, tests); it is read at every
# exchange, so the setting in force when the request goes out counts.
DIST_URL_PRODUCTION = "https://www1.nfe.fazenda.gov.br/NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx"
EVENTO_URL_PRODUCTION = "https://www.nfe.fazenda.gov.br/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx"
DIST_URL_ENV = "TAVRO_DIST_URL"
EVENTO_URL_ENV = "TAVRO_EVENTO_URL"

# Applies to connecting and to each wait for data, not to the whole exchange.
REQUEST_TIMEOUT_SECONDS = 90


def _endpoint(variable, production):
    url = (os.environ.get(variable) or "").strip()
    if not url:
        return production
    # The certificate is presented only over HTTPS; a plain address would send
    # the company's requests unprotected.
    if not url.lower().startswith("https://"):
        raise ValueError("O endereço em %s deve começar com https://: %s" % (variable, url))
    return url


def dist_url():
    """Address of the distribution service (TAVRO_DIST_URL or production)."""
    return _endpoint(DIST_URL_ENV, DIST_URL_PRODUCTION)


def evento_url():
    """Address of the event reception service v4 (TAVRO_EVENTO_URL or production)."""
    return _endpoint(EVENTO_URL_ENV, EVENTO_URL_PRODUCTION)


def make_session(cert_path, password):
    """An HTTP session that presents the A1 certificate in every HTTPS handshake.

    The PKCS#12 file is read and opened here, so a missing file or a wrong
    password fails before any request. Server verification is the HTTP
    client's default (REQUESTS_CA_BUNDLE selects another trust store).
    """
    session = requests.Session()
    session.mount("https://", Pkcs12Adapter(pkcs12_filename=cert_path, pkcs12_password=password))
    return session


def soap_headers(action, user_agent):
    return {
        "Content-Type": 'application/soap+xml; charset=utf-8; action="%s"' % action,
        "User-Agent": user_agent,
    }


def _log_clock():
    return datetime.datetime.now()


def write_request_log(body, request_prefix, response_prefix):
    """Write the request body to LOG_DIR under a new stamp; give the response log's path.

    Both logs of an exchange share the stamp. Exclusive creation makes sure two
    exchanges within one clock tick never overwrite each other's logs.
    """
    moment = _log_clock()
    while True:
        stamp = moment.strftime("%Y%m%d_%H%M%S_%f")
        request_path = os.path.join(LOG_DIR, request_prefix + stamp + ".xml")
        response_path = os.path.join(LOG_DIR, response_prefix + stamp + ".xml")
        moment += datetime.timedelta(microseconds=1)
        try:
            handle = open(request_path, "xb")
        except FileExistsError:
            continue
        if os.path.exists(response_path):
            handle.close()
            os.remove(request_path)
            continue
        with handle:
            handle.write(body)
        return response_path


def post_soap(session, url, body, action, user_agent, response_log_path):
    """POST a logged request; log the response body before its status is judged.

    An HTTP status from 400 to 599 fails after both logs exist; a connection
    failure or time-out leaves only the request log. Gives the parsed root.
    """
    response = session.post(url, data=body, headers=soap_headers(action, user_agent),
                            timeout=REQUEST_TIMEOUT_SECONDS)
    with open(response_log_path, "wb") as log:
        log.write(response.content)
    response.raise_for_status()
    return parse_xml(response.content)


def soap_exchange(session, url, body, action, user_agent, request_prefix, response_prefix):
    """One logged SOAP 1.2 exchange: request log, POST, response log, status, parse."""
    response_log_path = write_request_log(body, request_prefix, response_prefix)
    return post_soap(session, url, body, action, user_agent, response_log_path)


# --------------------------------------------------------------------------
# Document decoding and note summaries
# --------------------------------------------------------------------------

def xml_parser():
    """A parser for XML from the network or the disk: no entities, no DTD, no network."""
    return etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False, huge_tree=False)


def parse_xml(data):
    """Parse XML bytes safely; give the root element."""
    return etree.fromstring(data, xml_parser())


def parse_xml_file(path):
    """Parse an XML file safely; give the root element."""
    return etree.parse(path, xml_parser()).getroot()


def decode_doc(doc_zip):
    """A docZip element -> (NSU, schema, the document's bytes, its parsed root)."""
    nsu = doc_zip.get("NSU") or ""
    schema = doc_zip.get("schema") or ""
    payload = base64.b64decode((doc_zip.text or "").strip())
    data = gzip.decompress(payload)
    return nsu, schema, data, parse_xml(data)


_UNSAFE_NAME_CHAR = re.compile(r"[^A-Za-z0-9_.\-]")


def xml_file_path(nsu, schema):
    """Path under XML_DIR where a document is saved: NSU_schema.xml, made safe."""
    name = "%s_%s.xml" % (_UNSAFE_NAME_CHAR.sub("_", nsu or ""), _UNSAFE_NAME_CHAR.sub("_", schema or ""))
    return os.path.join(XML_DIR, name)


def save_doc_xml(nsu, schema, data):
    """Write the document's bytes as received under the naming rule; give the path."""
    path = xml_file_path(nsu, schema)
    with open(path, "wb") as handle:
        handle.write(data)
    return path


def numero_da_chave(chave):
    """The NF-e number carried in places 26-34 of an access key, without leading zeros."""
    key = key_chars(chave)
    if len(key) != 44:
        return ""
    field = key[25:34]
    if not field.isdigit():
        return ""
    return str(int(field))


_SITUACOES = {"2": "Denegada", "3": "Cancelada"}
_ROW_NAMES = ("chNFe", "infNFe", "ide", "emit", "xNome", "CNPJ", "CPF", "dhEmi", "dEmi", "vNF", "nProt",
              "cSitNFe", "protNFe")


def _first_of_each(node, names):
    # One walk instead of one per name: a page holds 50 documents, each read
    # for about a dozen names. Same rules as `first` and `text`.
    elements, texts = {}, {}
    for element in node.iterdescendants(*["{*}" + name for name in names]):
        name = element.tag.rpartition("}")[2]
        elements.setdefault(name, element)
        if name not in texts:
            for chunk in _own_texts(element):
                texts[name] = chunk.strip()
                break
    return elements, texts


def extract_row(nsu, schema, root):
    """The note summary of a document (summary, full NF-e, event...), without `arquivo`."""
    elements, texts = _first_of_each(root, _ROW_NAMES)
    chave = texts.get("chNFe", "")
    if not chave:
        inf_nfe = elements.get("infNFe")
        chave = (inf_nfe.get("Id") or "").replace("NFe", "") if inf_nfe is not None else ""

    numero = serie = ""
    if "ide" in elements:
        _, ide_texts = _first_of_each(elements["ide"], ("nNF", "serie"))
        numero, serie = ide_texts.get("nNF", ""), ide_texts.get("serie", "")
    if not numero:
        numero = numero_da_chave(chave)

    fornecedor = texts.get("xNome", "")
    if "emit" in elements:
        _, emit_texts = _first_of_each(elements["emit"], ("xNome", "CNPJ", "CPF"))
        fornecedor = emit_texts.get("xNome") or fornecedor
        cnpj = emit_texts.get("CNPJ") or emit_texts.get("CPF", "")
    else:
        cnpj = texts.get("CNPJ") or texts.get("CPF", "")

    situacao_code = texts.get("cSitNFe", "")
    prot_status = text(elements["protNFe"], "cStat") if "protNFe" in elements else ""
    autorizada = situacao_code == "1" or prot_status in ("100", "150")
    if autorizada:
        situacao = "Autorizada"
    elif situacao_code:
        situacao = _SITUACOES.get(situacao_code, situacao_code)
    else:
        situacao = "Não autorizada"

    return {
        "nsu": nsu,
        "schema": schema,
        "chave": chave,
        "numero": numero,
        "serie": serie,
        "fornecedor": fornecedor or "Fornecedor não informado",
        "cnpj": cnpj,
        "emissao": format_date(texts.get("dhEmi") or texts.get("dEmi", "")),
        "valor": texts.get("vNF", ""),
        "protocolo": texts.get("nProt", ""),
        "situacao": situacao,
        "autorizada": autorizada,
    }


def passes_display_filter(row, seen_keys):
    """Whether a query returns this summary; a returned key joins `seen_keys`.

    Keys are compared reduced by `key_chars`, so a supplier whose CNPJ has
    letters keeps its 44-character key.
    """
    if not row.get("autorizada"):
        return False
    key = key_chars(row.get("chave"))
    if len(key) != 44 or not digits(row.get("numero")) or key in seen_keys:
        return False
    seen_keys.add(key)
    return True



# --------------------------------------------------------------------------
# Distribution query by NSU
# --------------------------------------------------------------------------

DIST_USER_AGENT = "Borvalix/1.0"
BLOQUEIO_656_MESSAGE = ("A SEFAZ bloqueou temporariamente por consumo indevido. "
                        "Aguarde e tente novamente mais tarde.")


def build_dist_envelope(content):
    """The SOAP 1.2 envelope of the distribution service around a distDFeInt.

    Serialised as the service expects: XML declaration, one line break, the
    envelope on one line, soap12 on Envelope, the WSDL namespace under ns0 and
    no prefix from distDFeInt down.
    """
    envelope = etree.Element("{%s}Envelope" % SOAP12_NAMESPACE, nsmap={"soap12": SOAP12_NAMESPACE})
    body = etree.SubElement(envelope, "{%s}Body" % SOAP12_NAMESPACE)
    operation = etree.SubElement(body, "{%s}nfeDistDFeInteresse" % DIST_WSDL_NAMESPACE,
                                 nsmap={"ns0": DIST_WSDL_NAMESPACE})
    message = etree.SubElement(operation, "{%s}nfeDadosMsg" % DIST_WSDL_NAMESPACE)
    message.append(content)
    return etree.tostring(envelope, xml_declaration=True, encoding="utf-8")


def build_dist_dfe_int(cnpj, cuf_autor):
    """distDFeInt with tpAmb, cUFAutor and CNPJ; the caller adds distNSU or consChNFe."""
    dist = etree.Element("{%s}distDFeInt" % NFE_NAMESPACE, nsmap={None: NFE_NAMESPACE})
    dist.set("versao", "1.01")
    for name, value in (("tpAmb", "1"), ("cUFAutor", cuf_autor), ("CNPJ", key_chars(cnpj))):
        etree.SubElement(dist, "{%s}%s" % (NFE_NAMESPACE, name)).text = value
    return dist


def build_soap(cnpj, nsu, cuf_autor):
    """Request bytes of one page of the distribution query from `nsu`."""
    dist = build_dist_dfe_int(cnpj, cuf_autor)
    dist_nsu = etree.SubElement(dist, "{%s}distNSU" % NFE_NAMESPACE)
    etree.SubElement(dist_nsu, "{%s}ultNSU" % NFE_NAMESPACE).text = str(nsu).zfill(15)
    return build_dist_envelope(dist)


def _whole_nsu(value, what):
    value = "" if value is None else str(value).strip()
    if not re.fullmatch(r"[0-9]*", value):
        raise ValueError("%s não é um número válido: \"%s\"." % (what, value))
    return int(value or "0")


def consultar(cnpj, cert_path, password, ult_nsu, cuf_autor, progress=None):
    """Fetch every document beyond `ult_nsu`, page by page.

    Saves each document under XML_DIR and gives (summaries that pass the
    display filter, NSU reached, highest NSU of the last page, last code).
    Any failure raises and gives nothing back; files already written stay.
    """
    current = str(_whole_nsu(ult_nsu, "O último NSU informado"))
    url = dist_url()
    with make_session(cert_path, password) as session:
        return _consultar_pages(session, url, cnpj, current, cuf_autor, progress)


def _consultar_pages(session, url, cnpj, current, cuf_autor, progress):
    rows = []
    seen_keys = set()
    page = 0
    while True:
        page += 1
        if progress is not None:
            progress("Consultando lote %d a partir do NSU %s..." % (page, current.zfill(15)))
        body = build_soap(cnpj, current, cuf_autor)
        root = soap_exchange(session, url, body, DIST_ACTION, DIST_USER_AGENT, "envio_", "resposta_")

        cstat = text(root, "cStat")
        motivo = text(root, "xMotivo")
        page_nsu = text(root, "ultNSU") or current
        max_nsu = text(root, "maxNSU") or page_nsu
        if cstat == "656":
            raise RuntimeError(BLOQUEIO_656_MESSAGE)
        if cstat not in ("137", "138"):
            raise RuntimeError("SEFAZ retornou %s: %s" % (cstat, motivo))
        page_number = _whole_nsu(page_nsu, "O ultNSU da resposta da SEFAZ")
        max_number = _whole_nsu(max_nsu, "O maxNSU da resposta da SEFAZ")

        for doc_zip in root.iterdescendants("{*}docZip"):
            nsu, schema, data, doc_root = decode_doc(doc_zip)
            path = save_doc_xml(nsu, schema, data)
            row = extract_row(nsu, schema, doc_root)
            row["arquivo"] = path
            if passes_display_filter(row, seen_keys):
                rows.append(row)

        advanced = page_number > int(current)
        current = page_nsu
        # A 138 page that does not move the NSU forward would ask the same
        # question forever; end the query there and let the next one go on.
        if cstat == "137" or int(current) >= max_number or not advanced:
            return rows, current, max_nsu, cstat


# --------------------------------------------------------------------------
# "Ciência da Operação" event
# --------------------------------------------------------------------------



# --------------------------------------------------------------------------
# Query by access key and full document retrieval
# --------------------------------------------------------------------------



# --------------------------------------------------------------------------
# DANFE
# --------------------------------------------------------------------------



# --------------------------------------------------------------------------
# Window, notes register, monitoring cycle and tray
# --------------------------------------------------------------------------



# --------------------------------------------------------------------------
# Entry point
# --------------------------------------------------------------------------
