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


def _open_request_log(request_prefix, response_prefix):
    # Both logs of an exchange share one stamp. Exclusive creation makes sure
    # two exchanges within one clock tick never overwrite each other's logs.
    moment = _log_clock()
    while True:
        stamp = moment.strftime("%Y%m%d_%H%M%S_%f")
        request_path = os.path.join(LOG_DIR, request_prefix + stamp + ".xml")
        response_path = os.path.join(LOG_DIR, response_prefix + stamp + ".xml")
        try:
            handle = open(request_path, "xb")
        except FileExistsError:
            moment += datetime.timedelta(microseconds=1)
            continue
        if os.path.exists(response_path):
            handle.close()
            os.remove(request_path)
            moment += datetime.timedelta(microseconds=1)
            continue
        return handle, response_path


def soap_exchange(session, url, body, action, user_agent, request_prefix, response_prefix):
    """Post one SOAP 1.2 request, logging both bodies; give the parsed response root.

    The request log is written before the POST and the response log as soon as
    the answer arrives, before its status is judged, so an HTTP error leaves
    both and a connection failure or time-out leaves only the request.
    """
    handle, response_path = _open_request_log(request_prefix, response_prefix)
    with handle:
        handle.write(body)
    response = session.post(url, data=body, headers=soap_headers(action, user_agent),
                            timeout=REQUEST_TIMEOUT_SECONDS)
    with open(response_path, "wb") as log:
        log.write(response.content)
    response.raise_for_status()
    return parse_xml(response.content)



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
    value = (value or "").strip()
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
    session = make_session(cert_path, password)
    rows = []
    seen_keys = set()
    page = 0
    url = dist_url()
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
        if page_nsu:
            current = page_nsu
        # A 138 page that does not move the NSU forward would ask the same
        # question forever; end the query there and let the next one go on.
        if cstat == "137" or int(current) >= max_number or not advanced:
            return rows, current, max_nsu, cstat



# --------------------------------------------------------------------------
# "Ciência da Operação" event
# --------------------------------------------------------------------------

import hashlib  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding, rsa  # noqa: E402
from cryptography.hazmat.primitives.serialization import pkcs12  # noqa: E402

# The event is signed with the XML-Signature algorithms the national service
# still demands: inclusive Canonical XML 1.0, SHA-1 and RSA-SHA1.
XMLDSIG_NS = "http://www.w3.org/2000/09/xmldsig#"
C14N_ALGORITHM = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
ENVELOPED_SIGNATURE_ALGORITHM = XMLDSIG_NS + "enveloped-signature"
RSA_SHA1_ALGORITHM = XMLDSIG_NS + "rsa-sha1"
SHA1_ALGORITHM = XMLDSIG_NS + "sha1"

CIENCIA_TP_EVENTO = "210210"
CIENCIA_DESC_EVENTO = "Ciencia da Operacao"
CIENCIA_C_ORGAO = "91"
CIENCIA_ACCEPTED_CSTATS = ("135", "136", "573")
CIENCIA_USER_AGENT = "Borvalix/1.1"


def _load_pfx_key_cert(cert_path, password):
    """The private key and the certificate of the A1 file; other certificates in it are ignored."""
    with open(cert_path, "rb") as fh:
        data = fh.read()
    key, cert, _others = pkcs12.load_key_and_certificates(data, (password or "").encode("utf-8"))
    if key is None or cert is None:
        raise ValueError("Não foi possível extrair a chave e o certificado do arquivo A1.")
    return key, cert


def _c14n(element):
    # Inclusive C14N of the element where it sits: the namespaces in scope
    # there (the inherited default namespace) are part of what is signed.
    # lxml's C14N of an element inside a larger tree writes a spurious xmlns=""
    # on some descendants, so the element is first lifted into a document of
    # its own; tostring() declares on it every namespace in scope, which is
    # exactly what inclusive C14N puts on the apex element.
    standalone = parse_xml(etree.tostring(element, with_tail=False))
    return etree.tostring(standalone, method="c14n", exclusive=False, with_comments=False)


def _b64(data):
    return base64.b64encode(data).decode("ascii")


def _ds(parent, tag, text=None, **attrs):
    child = etree.SubElement(parent, f"{{{XMLDSIG_NS}}}{tag}", **attrs)
    if text is not None:
        child.text = text
    return child


def _sign_inf_evento(inf_evento, key, cert):
    """The enveloped XML-Signature of an infEvento that already sits in its evento."""
    if not isinstance(key, rsa.RSAPrivateKey):
        raise TypeError("A chave privada do certificado A1 não é uma chave RSA e não pode assinar o evento.")
    digest = hashlib.sha1(_c14n(inf_evento)).digest()
    signature = etree.Element(f"{{{XMLDSIG_NS}}}Signature", nsmap={None: XMLDSIG_NS})
    signed_info = _ds(signature, "SignedInfo")
    _ds(signed_info, "CanonicalizationMethod", Algorithm=C14N_ALGORITHM)
    _ds(signed_info, "SignatureMethod", Algorithm=RSA_SHA1_ALGORITHM)
    reference = _ds(signed_info, "Reference", URI="#" + inf_evento.get("Id"))
    transforms = _ds(reference, "Transforms")
    _ds(transforms, "Transform", Algorithm=ENVELOPED_SIGNATURE_ALGORITHM)
    _ds(transforms, "Transform", Algorithm=C14N_ALGORITHM)
    _ds(reference, "DigestMethod", Algorithm=SHA1_ALGORITHM)
    _ds(reference, "DigestValue", _b64(digest))
    # SignedInfo is canonicalised in its final place, after infEvento, so its
    # bytes are exactly those a verifier derives from the finished document.
    inf_evento.getparent().append(signature)
    signature_value = key.sign(_c14n(signed_info), padding.PKCS1v15(), hashes.SHA1())
    _ds(signature, "SignatureValue", _b64(signature_value))
    key_info = _ds(signature, "KeyInfo")
    x509_data = _ds(key_info, "X509Data")
    _ds(x509_data, "X509Certificate", _b64(cert.public_bytes(serialization.Encoding.DER)))
    return signature


def _nfe(parent, tag, text=None, **attrs):
    child = etree.SubElement(parent, f"{{{NFE_NAMESPACE}}}{tag}", **attrs)
    if text is not None:
        child.text = text
    return child


def build_ciencia_event_xml(cnpj, chave, cert_path, password, now=None):
    """The signed envEvento of the recipient's "Ciência da Operação" (210210), as bytes.

    `now` is the local date and time of the event (the clock when omitted).
    """
    key, cert = _load_pfx_key_cert(cert_path, password)
    moment = now if now is not None else datetime.datetime.now().astimezone()
    chave = key_chars(chave)
    env_evento = etree.Element(f"{{{NFE_NAMESPACE}}}envEvento", nsmap={None: NFE_NAMESPACE}, versao="1.00")
    _nfe(env_evento, "idLote", moment.strftime("%Y%m%d%H%M%S"))
    evento = _nfe(env_evento, "evento", versao="1.00")
    inf_evento = _nfe(evento, "infEvento", Id=f"ID{CIENCIA_TP_EVENTO}{chave}01")
    _nfe(inf_evento, "cOrgao", CIENCIA_C_ORGAO)
    _nfe(inf_evento, "tpAmb", "1")
    _nfe(inf_evento, "CNPJ", key_chars(cnpj))
    _nfe(inf_evento, "chNFe", chave)
    _nfe(inf_evento, "dhEvento", moment.isoformat(timespec="seconds"))
    _nfe(inf_evento, "tpEvento", CIENCIA_TP_EVENTO)
    _nfe(inf_evento, "nSeqEvento", "1")
    _nfe(inf_evento, "verEvento", "1.00")
    det_evento = _nfe(inf_evento, "detEvento", versao="1.00")
    _nfe(det_evento, "descEvento", CIENCIA_DESC_EVENTO)
    evento.append(_sign_inf_evento(inf_evento, key, cert))
    return etree.tostring(env_evento, xml_declaration=True, encoding="utf-8")


def build_evento_envelope(env_evento):
    """The SOAP 1.2 envelope of the event service around a signed envEvento.

    envEvento keeps its own default namespace and everything below it stays as
    signed: no prefix, no added white space.
    """
    envelope = etree.Element(f"{{{SOAP12_NAMESPACE}}}Envelope", nsmap={"soap12": SOAP12_NAMESPACE})
    body = etree.SubElement(envelope, f"{{{SOAP12_NAMESPACE}}}Body")
    operation = etree.SubElement(body, f"{{{EVENTO_WSDL_NAMESPACE}}}nfeRecepcaoEvento",
                                 nsmap={"ns0": EVENTO_WSDL_NAMESPACE})
    message = etree.SubElement(operation, f"{{{EVENTO_WSDL_NAMESPACE}}}nfeDadosMsg")
    message.append(env_evento)
    return etree.tostring(envelope, xml_declaration=True, encoding="utf-8")


class _SessionOpenedAtPost:
    # The event's request is logged before the certificate is opened for the
    # connection; this stands in for the session until the POST itself.
    def __init__(self, cert_path, password):
        self._cert_path = cert_path
        self._password = password

    def post(self, *args, **kwargs):
        with make_session(self._cert_path, self._password) as session:
            return session.post(*args, **kwargs)


def enviar_ciencia_operacao(cnpj, cert_path, password, chave):
    """Register the event; give (cStat, xMotivo) when accepted (135, 136, 573), raise otherwise."""
    event_xml = build_ciencia_event_xml(cnpj, chave, cert_path, password)
    request = build_evento_envelope(parse_xml(event_xml))
    response = soap_exchange(_SessionOpenedAtPost(cert_path, password), evento_url(), request, EVENTO_ACTION,
                             CIENCIA_USER_AGENT, "envio_ciencia_", "resposta_ciencia_")
    # The batch answer carries its own cStat (128, "lote processado") before
    # the event's; only the one inside retEvento says whether it was registered.
    answer = first(response, "retEvento")
    if answer is None:
        answer = response
    cstat = text(answer, "cStat")
    motivo = text(answer, "xMotivo")
    if cstat not in CIENCIA_ACCEPTED_CSTATS:
        raise RuntimeError(f"Não foi possível registrar a Ciência da Operação. SEFAZ retornou {cstat}: {motivo}")
    return cstat, motivo



# --------------------------------------------------------------------------
# Query by access key and full document retrieval
# --------------------------------------------------------------------------

import glob  # noqa: E402
import time  # noqa: E402

DIST_CHAVE_USER_AGENT = "Borvalix/1.1"
RETRY_PAUSES_SECONDS = (3, 6, 10)

MSG_BUSCANDO_SEFAZ = "Buscando o XML completo na SEFAZ..."
MSG_REGISTRANDO_CIENCIA = "Registrando Ciência da Operação..."
MSG_AGUARDANDO_LIBERACAO = "Aguardando liberação do XML pela SEFAZ ({attempt}/3)..."
ERR_CHAVE_BLOQUEIO = (
    "A SEFAZ bloqueou temporariamente por consumo indevido. Aguarde uma hora antes de tentar novamente."
)
ERR_XML_NAO_LIBERADO = (
    "A Ciência da Operação foi registrada, mas a SEFAZ ainda não liberou o XML completo. "
    "Aguarde alguns minutos e clique novamente em Visualizar DANFE."
)

# Everything a key reduction drops: the local search compares the key with a
# file's bytes stripped of these, so separators or lower case in an Id cannot
# hide a match.
_NOT_KEY_BYTES = bytes(b for b in range(256) if not chr(b).isascii() or not chr(b).isalnum())


def build_dist_chave_soap(cnpj, chave, cuf_autor):
    """Request bytes of the distribution query for one access key (consChNFe)."""
    dist = build_dist_dfe_int(cnpj, cuf_autor)
    cons = _nfe(dist, "consChNFe")
    _nfe(cons, "chNFe", str(chave))
    return build_dist_envelope(dist)


def _full_xml_key(root):
    # The key a document answers for as a full NF-e, or None for summaries and
    # events, which hold no infNFe.
    inf_nfe = first(root, "infNFe")
    if inf_nfe is None:
        return None
    return key_chars(inf_nfe.get("Id"))


def consultar_por_chave(cnpj, cert_path, password, chave, cuf_autor):
    """Ask the distribution service for one key; give the saved full XML's path, or None.

    Documents of the answer are saved in order up to the first full NF-e of
    the key; those after it are left alone.
    """
    session = make_session(cert_path, password)
    request = build_dist_chave_soap(cnpj, chave, cuf_autor)
    response = soap_exchange(session, dist_url(), request, DIST_ACTION, DIST_CHAVE_USER_AGENT,
                             "envio_chave_", "resposta_chave_")
    cstat = text(response, "cStat")
    motivo = text(response, "xMotivo")
    if cstat == "656":
        raise RuntimeError(ERR_CHAVE_BLOQUEIO)
    if cstat not in ("137", "138"):
        raise RuntimeError(f"SEFAZ retornou {cstat}: {motivo}")
    if cstat == "137":
        return None
    wanted = key_chars(chave)
    for doc_zip in response.iterdescendants("{*}docZip"):
        nsu, schema, data, root = decode_doc(doc_zip)
        path = save_doc_xml(nsu, schema, data)
        if _full_xml_key(root) == wanted:
            return path
    return None


def _may_hold_key(data, key):
    # A cheap test before parsing: False only when no parse of these bytes can
    # yield an infNFe Id that reduces to `key`.
    if key in data:
        return True
    head = data[:4]
    if b"\x00" in head or not data.lstrip(b"\xef\xbb\xbf \t\r\n").startswith(b"<"):
        # Not an ASCII-compatible encoding (UTF-16, UTF-32, EBCDIC): only the
        # parser can tell.
        return True
    if b"&#" in data or b"<!ENTITY" in data:
        # A character reference or an entity can spell the key out.
        return True
    return key in data.translate(None, _NOT_KEY_BYTES).upper()


def find_full_xml(chave):
    """Path of a saved full XML (infNFe) of the key in XML_DIR, in listing order, or None."""
    wanted = key_chars(chave)
    if not wanted:
        return None
    wanted_bytes = wanted.encode("ascii")
    for path in glob.glob(os.path.join(glob.escape(XML_DIR), "*.xml")):
        try:
            with open(path, "rb") as fh:
                data = fh.read()
            if not _may_hold_key(data, wanted_bytes):
                continue
            root = parse_xml(data)
        except (OSError, ValueError, etree.LxmlError):
            continue
        if _full_xml_key(root) == wanted:
            return path
    return None


def obter_xml_completo(cnpj, cert_path, password, chave, cuf_autor, progress=None, sleep=time.sleep):
    """Path of the full XML of the key: saved file, query by key, or the event and up to three
    more queries after pauses of 3, 6 and 10 seconds (taken through `sleep`). Never gives None.
    """
    def report(message):
        if progress is not None:
            progress(message)

    found = find_full_xml(chave)
    if found:
        return found
    report(MSG_BUSCANDO_SEFAZ)
    found = consultar_por_chave(cnpj, cert_path, password, chave, cuf_autor)
    if found:
        return found
    report(MSG_REGISTRANDO_CIENCIA)
    enviar_ciencia_operacao(cnpj, cert_path, password, chave)
    for attempt, pause in enumerate(RETRY_PAUSES_SECONDS, start=1):
        report(MSG_AGUARDANDO_LIBERACAO.format(attempt=attempt))
        sleep(pause)
        found = consultar_por_chave(cnpj, cert_path, password, chave, cuf_autor)
        if found:
            return found
    raise RuntimeError(ERR_XML_NAO_LIBERADO)



# --------------------------------------------------------------------------
# DANFE
# --------------------------------------------------------------------------

# Paragraph styles of the DANFE: (name, font size, leading, alignment), where
# alignment 0 is left, 1 centred and 2 right.
DANFE_PARAGRAPH_STYLES = (
    ("DanfeNormal", 7.2, 9, 0),
    ("DanfeSmall", 6.3, 7.4, 0),
    ("DanfeCenter", 7.2, 9, 1),
    ("DanfeRight", 7.2, 9, 2),
)
DANFE_GAP = " &nbsp;&nbsp; "
DANFE_PRODUCT_COLUMNS = (
    # (header label, width in mm, row style)
    ("CÓDIGO", 16, "DanfeSmall"),
    ("DESCRIÇÃO", 52, "DanfeSmall"),
    ("NCM", 14, "DanfeSmall"),
    ("CFOP", 12, "DanfeSmall"),
    ("UN", 9, "DanfeSmall"),
    ("QTD.", 16, "DanfeRight"),
    ("V. UNIT.", 18, "DanfeRight"),
    ("V. TOTAL", 18, "DanfeRight"),
    ("BC ICMS", 18, "DanfeRight"),
    ("V. ICMS", 18, "DanfeRight"),
)
# A plain decimal number, optionally with an exponent; anything else (grouped
# Brazilian amounts, "nan", "1_000") is not an amount and prints as written.
_DECIMAL_NUMBER = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
_INFINITIES = (float("inf"), float("-inf"))


def money_br(value):
    """An amount in Brazilian form: 1234.5 -> "1.234,50"; a non-number comes back as it was."""
    if value is None or not str(value).strip():
        value = "0"
    candidate = str(value).replace(",", ".").strip()
    if not _DECIMAL_NUMBER.fullmatch(candidate):
        return value
    amount = float(candidate)
    if amount in _INFINITIES:  # an exponent beyond the double's range
        return value
    # The fixed-point print rounds the double itself: 2.675 is 2.67499... and gives 2,67.
    return f"{amount:,.2f}".translate(str.maketrans(",.", ".,"))


def format_cnpj_cpf(value):
    """A CNPJ (letters allowed in it) or CPF with its mask; any other length as its bare characters."""
    chars = key_chars(value)
    if len(chars) == 14:
        return f"{chars[:2]}.{chars[2:5]}.{chars[5:8]}/{chars[8:12]}-{chars[12:]}"
    if len(chars) == 11 and chars.isdigit():
        return f"{chars[:3]}.{chars[3:6]}.{chars[6:9]}-{chars[9:]}"
    return chars


def _danfe_value(value):
    """A value from the XML as paragraph markup: printed literally, white space folded."""
    folded = " ".join(str(value).split())
    return folded.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _danfe_cell(label, value):
    return f"<b>{label}</b><br/>{_danfe_value(value)}"


def _danfe_group(node, name):
    """The first child of `node` with this local name; without one, `node` itself stands in."""
    return next(node.iterchildren("{*}" + name), node)


def _danfe_joined(group, names, separator):
    return separator.join(part for part in (text(group, name) for name in names) if part)


class _DanfeKit:
    """reportlab's pieces and the four paragraph styles, loaded on the first DANFE
    so that the window starts without paying for the PDF library."""

    def __init__(self):
        from reportlab.lib import colors
        from reportlab.lib.pagesizes import A4
        from reportlab.lib.styles import ParagraphStyle
        from reportlab.lib.units import mm
        from reportlab.platypus import Paragraph, SimpleDocTemplate, Spacer, Table, TableStyle

        self.colors, self.A4, self.mm = colors, A4, mm
        self.Paragraph, self.SimpleDocTemplate, self.Spacer = Paragraph, SimpleDocTemplate, Spacer
        self.Table, self.TableStyle = Table, TableStyle
        self.styles = {
            name: ParagraphStyle(
                name, fontName="Helvetica", fontSize=size, leading=leading, alignment=alignment,
                leftIndent=0, rightIndent=0, firstLineIndent=0, spaceBefore=0, spaceAfter=0,
                textColor=colors.black,
            )
            for name, size, leading, alignment in DANFE_PARAGRAPH_STYLES
        }


def _danfe_parse(xml_path):
    """The document's root element, parsed safely. Python opens the file so that a
    data folder below a user name with accents reads the same on every system."""
    with open(xml_path, "rb") as handle:
        return parse_xml(handle.read())


def _danfe_table(rl, rows, widths_mm, commands, **options):
    """A table whose cells are paragraphs: `rows` holds (style name, markup) pairs."""
    data = [[rl.Paragraph(markup, rl.styles[style]) for style, markup in row] for row in rows]
    return rl.Table(data, colWidths=[width * rl.mm for width in widths_mm], style=rl.TableStyle(commands), **options)


def _danfe_boxed(rl, box, inner, valign, padding):
    return [
        ("BOX", (0, 0), (-1, -1), box, rl.colors.black),
        ("INNERGRID", (0, 0), (-1, -1), inner, rl.colors.black),
        ("VALIGN", (0, 0), (-1, -1), valign),
        ("LEFTPADDING", (0, 0), (-1, -1), padding),
        ("RIGHTPADDING", (0, 0), (-1, -1), padding),
        ("TOPPADDING", (0, 0), (-1, -1), padding),
        ("BOTTOMPADDING", (0, 0), (-1, -1), padding),
    ]


def _danfe_title(rl, title):
    return rl.Paragraph(f"<b>{title}</b>", rl.styles["DanfeSmall"])


def _danfe_header(rl, note):
    issuer = "<br/>".join((
        f"<b>{_danfe_value(note['emit_nome'])}</b>",
        _danfe_value(note["emit_endereco"]),
        f"{_danfe_value(note['emit_cidade'])} CEP {_danfe_value(note['emit_cep'])}",
        f"CNPJ/CPF: {_danfe_value(note['emit_doc'])}",
        f"IE: {_danfe_value(note['emit_ie'])}",
    ))
    title = "<br/>".join((
        "<b>DANFE</b>", "Documento Auxiliar da", "Nota Fiscal Eletrônica", "",
        "<b>0 - ENTRADA&nbsp;&nbsp; 1 - SAÍDA</b>", "",
        f"<b>Nº {_danfe_value(note['numero'])}</b>",
        f"SÉRIE {_danfe_value(note['serie'])}",
    ))
    grouped_key = " ".join(note["chave"][start:start + 4] for start in range(0, 44, 4))
    key = "<br/>".join((
        "<b>CHAVE DE ACESSO</b>", f'<font size="9">{grouped_key}</font>', "",
        "Consulta de autenticidade no portal nacional da NF-e", "",
        "<b>PROTOCOLO DE AUTORIZAÇÃO</b>",
        f"{_danfe_value(note['protocolo'])} {_danfe_value(note['protocolo_data'])}",
    ))
    commands = _danfe_boxed(rl, 0.8, 0.5, "MIDDLE", 4)
    row = [("DanfeNormal", issuer), ("DanfeCenter", title), ("DanfeCenter", key)]
    return [_danfe_table(rl, [row], (82, 42, 70), commands), rl.Spacer(1, 2 * rl.mm)]


def _danfe_operation(rl, note):
    row = [
        ("DanfeNormal", _danfe_cell("NATUREZA DA OPERAÇÃO", note["natureza"])),
        ("DanfeNormal", _danfe_cell("INSCRIÇÃO ESTADUAL", note["emit_ie"])),
        ("DanfeNormal", _danfe_cell("CNPJ/CPF", note["emit_doc"])),
    ]
    commands = _danfe_boxed(rl, 0.6, 0.4, "TOP", 3)
    return [_danfe_table(rl, [row], (100, 47, 47), commands), rl.Spacer(1, 2 * rl.mm)]


def _danfe_recipient(rl, note):
    def bold(label, value):
        return f"{DANFE_GAP}<b>{label}</b> {_danfe_value(value)}"

    district = _danfe_cell("BAIRRO / DISTRITO", note["dest_bairro"]) + bold("CEP", note["dest_cep"])
    phone = _danfe_cell("FONE/FAX", note["dest_fone"]) + bold("UF", note["dest_uf"]) + bold("IE", note["dest_ie"])
    cells = [
        [_danfe_cell("NOME / RAZÃO SOCIAL", note["dest_nome"]), _danfe_cell("CNPJ/CPF", note["dest_doc"]),
         _danfe_cell("DATA DE EMISSÃO", note["emissao"])],
        [_danfe_cell("ENDEREÇO", note["dest_endereco"]), district,
         _danfe_cell("DATA SAÍDA/ENTRADA", note["saida"])],
        [_danfe_cell("MUNICÍPIO", note["dest_municipio"]), phone, "<b>HORA SAÍDA/ENTRADA</b><br/>"],
    ]
    rows = [[("DanfeNormal", cell) for cell in row] for row in cells]
    commands = _danfe_boxed(rl, 0.6, 0.4, "TOP", 3)
    return [
        _danfe_title(rl, "DESTINATÁRIO / REMETENTE"),
        _danfe_table(rl, rows, (88, 71, 35), commands),
        rl.Spacer(1, 2 * rl.mm),
    ]


def _danfe_tax(rl, note):
    totals = note["totais"]
    row = [
        ("DanfeRight", _danfe_cell("BASE ICMS", totals["vBC"])),
        ("DanfeRight", _danfe_cell("VALOR ICMS", totals["vICMS"])),
        ("DanfeRight", _danfe_cell("BASE ICMS ST", totals["vBCST"])),
        ("DanfeRight", _danfe_cell("VALOR ICMS ST", totals["vST"])),
        ("DanfeRight", _danfe_cell("VALOR PRODUTOS", totals["vProd"])),
        ("DanfeRight", f"<b>VALOR TOTAL NF<br/>{_danfe_value(totals['vNF'])}</b>"),
    ]
    commands = _danfe_boxed(rl, 0.6, 0.4, "BOTTOM", 3)
    return [
        _danfe_title(rl, "CÁLCULO DO IMPOSTO"),
        _danfe_table(rl, [row], (32.3,) * 6, commands),
        rl.Spacer(1, 2 * rl.mm),
    ]


def _danfe_products(rl, note):
    header = [("DanfeCenter", f"<b>{label}</b>") for label, _width, _style in DANFE_PRODUCT_COLUMNS]
    styles = [style for _label, _width, style in DANFE_PRODUCT_COLUMNS]
    rows = [header] + [
        [(style, _danfe_value(value)) for style, value in zip(styles, item, strict=True)] for item in note["itens"]
    ]
    grey = rl.colors.Color(128 / 255, 128 / 255, 128 / 255)
    commands = [
        ("BOX", (0, 0), (-1, -1), 0.6, rl.colors.black),
        ("INNERGRID", (0, 0), (-1, -1), 0.25, grey),
        ("BACKGROUND", (0, 0), (-1, 0), rl.colors.Color(232 / 255, 232 / 255, 232 / 255)),
        ("VALIGN", (0, 0), (-1, -1), "TOP"),
        ("LEFTPADDING", (0, 0), (-1, -1), 2),
        ("RIGHTPADDING", (0, 0), (-1, -1), 2),
        ("TOPPADDING", (0, 0), (-1, -1), 2),
        ("BOTTOMPADDING", (0, 0), (-1, -1), 2),
    ]
    widths = [width for _label, width, _style in DANFE_PRODUCT_COLUMNS]
    return [
        _danfe_title(rl, "DADOS DOS PRODUTOS / SERVIÇOS"),
        _danfe_table(rl, rows, widths, commands, repeatRows=1, splitByRow=1, splitInRow=0),
        rl.Spacer(1, 2 * rl.mm),
    ]


def _danfe_additional(rl, note):
    if not note["info_complementar"]:
        return []
    commands = [
        ("BOX", (0, 0), (-1, -1), 0.6, rl.colors.black),
        ("LEFTPADDING", (0, 0), (-1, -1), 4),
        ("RIGHTPADDING", (0, 0), (-1, -1), 4),
        ("TOPPADDING", (0, 0), (-1, -1), 4),
        ("BOTTOMPADDING", (0, 0), (-1, -1), 4),
    ]
    cell = ("DanfeSmall", _danfe_cell("DADOS ADICIONAIS", note["info_complementar"]))
    return [_danfe_table(rl, [[cell]], (194,), commands)]


def _danfe_item(det):
    prod = _danfe_group(det, "prod")
    imposto = _danfe_group(det, "imposto")
    return (
        text(prod, "cProd"), text(prod, "xProd"), text(prod, "NCM"), text(prod, "CFOP"),
        text(prod, "uCom"), text(prod, "qCom"),
        money_br(text(prod, "vUnCom")), money_br(text(prod, "vProd")),
        money_br(text(imposto, "vBC")), money_br(text(imposto, "vICMS")),
    )


def _danfe_note(root, inf_nfe, chave):
    """Every value the DANFE prints, read from the invoice's groups."""
    ide = _danfe_group(inf_nfe, "ide")
    emit = _danfe_group(inf_nfe, "emit")
    dest = _danfe_group(inf_nfe, "dest")
    totals = first(inf_nfe, "ICMSTot")
    totals = inf_nfe if totals is None else totals
    ender_emit = _danfe_group(emit, "enderEmit")
    ender_dest = _danfe_group(dest, "enderDest")
    protocol = first(root, "protNFe")
    return {
        "chave": chave,
        "numero": text(ide, "nNF"),
        "serie": text(ide, "serie"),
        "natureza": text(ide, "natOp"),
        "emissao": format_date(text(ide, "dhEmi") or text(ide, "dEmi")),
        "saida": format_date(text(ide, "dhSaiEnt") or text(ide, "dSaiEnt")),
        "protocolo": text(protocol, "nProt"),
        "protocolo_data": format_date(text(protocol, "dhRecbto")),
        "emit_nome": text(emit, "xNome"),
        "emit_ie": text(emit, "IE"),
        "emit_doc": format_cnpj_cpf(text(emit, "CNPJ") or text(emit, "CPF")),
        "emit_endereco": _danfe_joined(ender_emit, ("xLgr", "nro", "xBairro"), ", "),
        "emit_cidade": _danfe_joined(ender_emit, ("xMun", "UF"), " - "),
        "emit_cep": text(ender_emit, "CEP"),
        "dest_nome": text(dest, "xNome"),
        "dest_ie": text(dest, "IE"),
        "dest_doc": format_cnpj_cpf(text(dest, "CNPJ") or text(dest, "CPF")),
        "dest_endereco": _danfe_joined(ender_dest, ("xLgr", "nro", "xCpl"), ", "),
        "dest_bairro": text(ender_dest, "xBairro"),
        "dest_cep": text(ender_dest, "CEP"),
        "dest_municipio": text(ender_dest, "xMun"),
        "dest_fone": text(ender_dest, "fone"),
        "dest_uf": text(ender_dest, "UF"),
        "totais": {name: money_br(text(totals, name)) for name in ("vBC", "vICMS", "vBCST", "vST", "vProd", "vNF")},
        "itens": [_danfe_item(det) for det in inf_nfe.iterchildren("{*}det")],
        "info_complementar": text(inf_nfe, "infCpl"),
    }


def generate_danfe_pdf(xml_path):
    """Draws the DANFE of a full NF-e XML file into the DANFE folder and returns the PDF's path."""
    if not xml_path or not os.path.isfile(xml_path):
        raise ValueError("O arquivo XML desta NF-e não foi encontrado.")
    root = _danfe_parse(xml_path)
    inf_nfe = first(root, "infNFe")
    if inf_nfe is None:
        raise ValueError("Esta nota possui somente o resumo da SEFAZ. O DANFE exige o XML completo da NF-e.")
    chave = key_chars(inf_nfe.get("Id", ""))
    if len(chave) != 44:
        raise ValueError("Não foi possível identificar a chave de acesso no XML completo.")
    note = _danfe_note(root, inf_nfe, chave)

    rl = _DanfeKit()
    # The folder is made at start-up, but the user may have removed it since
    # through "Abrir DANFEs"; a missing folder is no reason to fail the DANFE.
    os.makedirs(PDF_DIR, exist_ok=True)
    pdf_path = os.path.join(PDF_DIR, f"DANFE_{chave}.pdf")
    story = (
        _danfe_header(rl, note) + _danfe_operation(rl, note) + _danfe_recipient(rl, note)
        + _danfe_tax(rl, note) + _danfe_products(rl, note) + _danfe_additional(rl, note)
    )
    if isinstance(story[-1], rl.Spacer):
        # Nothing follows the products table: a space that no longer fits under a
        # table filling the page would only start a blank page.
        story.pop()
    margin = 8 * rl.mm
    document = rl.SimpleDocTemplate(
        pdf_path, pagesize=rl.A4, leftMargin=margin, rightMargin=margin, topMargin=margin, bottomMargin=margin,
        title=f"DANFE {chave}", subject="Documento Auxiliar da Nota Fiscal Eletrônica",
    )
    document.build(story)
    return pdf_path


# --------------------------------------------------------------------------
# Window, notes register, monitoring cycle and tray
# --------------------------------------------------------------------------



# --------------------------------------------------------------------------
# Entry point
# --------------------------------------------------------------------------
