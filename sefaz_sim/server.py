"""The HTTPS server of the simulator and the SOAP 1.2 plumbing shared by its services.

A `Simulator` listens on loopback with TLS, demands a client certificate issued
by its CA and takes the company's CNPJ from it. Each service is registered
with `register_service` (path, WSDL namespace, operation, handler, schemas);
the handler receives a `SoapRequest` and gives back the result element, which
the server wraps in the SOAP response, or an `HttpReply` to answer something
else. The state of each company (documents by NSU, events, the consumption
rules) lives in `CompanyState`, reached with `Simulator.company(cnpj)`.
"""

import collections
import dataclasses
import datetime
import http.server
import importlib
import os
import socket
import ssl
import threading
import time
from pathlib import Path

from cryptography import x509
from lxml import etree

from . import documents
from .pki import cnpj_from_certificate

SOAP12_NAMESPACE = "http://www.w3.org/2003/05/soap-envelope"
NFE_NAMESPACE = documents.NFE_NAMESPACE
# Reads XML from the network: no entities, no DTD, nothing fetched.
SAFE_PARSER = etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False)


def child_text(element, name):
    """Stripped text of the child `name` (NF-e namespace) of `element`, or ""."""
    found = element.find("{%s}%s" % (NFE_NAMESPACE, name))
    return (found.text or "").strip() if found is not None else ""


def data_area_refusal(request):
    """The code the services give a message whose data area breaks the form every
    NF-e message keeps, or None: "404" for a namespace prefix on any element of
    the message (the signature's included) or on an attribute (only a prefix
    puts an attribute in a namespace), "402" for a request not encoded in
    UTF-8. Both are checked after the schema, as the services list them."""
    if any(element.prefix or any(name.startswith("{") for name in element.attrib)
           for element in request.message.iter(etree.Element)):
        return "404"
    if (request.envelope.getroottree().docinfo.encoding or "").upper() != "UTF-8":
        return "402"
    return None


PREFIX_MOTIVO = "Rejeição: Uso de prefixo de namespace não permitido"
ENCODING_MOTIVO = "Rejeição: XML da área de dados com codificação diferente de UTF-8"


# Each module registers its services with `register(simulator)`; a module that
# does not exist (yet) is passed over.
SERVICE_MODULES = ("sefaz_sim.distribution", "sefaz_sim.evento", "sefaz_sim.cte_distribution",
                   "sefaz_sim.cte_evento")

DEFAULT_XSD_DIR = Path(__file__).resolve().parent.parent / "fixtures" / "xsd"
BRASILIA = datetime.timezone(datetime.timedelta(hours=-3))


class FakeClock:
    """A clock that moves only when told to: `advance(seconds)`.

    It starts on 2026-07-12 at 09:00 in Brasília, two days after the date the
    document makers give a note by default, so that an event dated by this
    clock comes after the note's emission and within its deadlines."""

    def __init__(self, start=1_783_857_600.0):
        self.now = float(start)
        self._lock = threading.Lock()

    def __call__(self):
        with self._lock:
            return self.now

    def advance(self, seconds):
        with self._lock:
            self.now += seconds


class RecentList(list):
    """A list that keeps only its last `limit` items, so that a simulator running
    for weeks of simulated time holds a bounded record of what it saw."""

    def __init__(self, limit):
        super().__init__()
        self.limit = limit

    def append(self, item):
        super().append(item)
        if len(self) > self.limit:
            del self[:len(self) - self.limit]


@dataclasses.dataclass
class HttpReply:
    status: int
    body: bytes
    content_type: str = "application/soap+xml; charset=utf-8"


@dataclasses.dataclass
class StoredDocument:
    nsu: int
    key: str
    schema: str
    xml: bytes

    @property
    def nsu_text(self):
        return "%015d" % self.nsu


def _document_key(xml):
    try:
        root = etree.fromstring(xml, etree.XMLParser(resolve_entities=False, no_network=True))
    except etree.XMLSyntaxError:
        return ""  # tests feed broken documents on purpose
    key = next((e.text for e in root.iter("{*}chNFe") if e.text), None)
    if key is None:
        inf = next(root.iter("{*}infNFe"), None)
        key = (inf.get("Id") or "")[3:] if inf is not None else ""
    return key.strip()


class CompanyState:
    """What the service holds for one company."""

    def __init__(self, cnpj):
        self.cnpj = cnpj
        self.documents = []          # StoredDocument, NSU ascending
        self.events = []             # events registered by the company (event reception service)
        self.extra = {}              # room for the services' per-company state (consumption rules, events)
        # The service may hand out a document by access key without its NSU (the
        # attribute is optional since 2022): when set, answers by key carry none.
        self.by_key_without_nsu = False
        self._lock = threading.Lock()

    def add(self, doc, schema=None, nsu=None):
        """Store a document (a `documents.Doc` or XML bytes) under the next NSU, or `nsu`."""
        if isinstance(doc, (bytes, bytearray)):
            xml, key, doc_schema = bytes(doc), _document_key(doc), schema
        else:
            xml, key, doc_schema = doc.xml, doc.key, schema or doc.schema
        with self._lock:
            number = nsu if nsu is not None else self.max_nsu + 1
            stored = StoredDocument(number, key, doc_schema or "", xml)
            self.documents.append(stored)
            self.documents.sort(key=lambda d: d.nsu)
            return stored

    def add_many(self, docs):
        return [self.add(doc) for doc in docs]

    @property
    def max_nsu(self):
        return self.documents[-1].nsu if self.documents else 0

    def after(self, nsu, limit):
        with self._lock:
            return [d for d in self.documents if d.nsu > nsu][:limit]

    def at(self, nsu):
        with self._lock:
            return [d for d in self.documents if d.nsu == nsu]

    def for_key(self, key):
        with self._lock:
            return [d for d in self.documents if d.key == key]


@dataclasses.dataclass
class SoapRequest:
    """One request as the service saw it."""
    path: str
    headers: dict
    body: bytes
    certificate: object = None       # the client's x509.Certificate
    cnpj: str = ""                   # the CNPJ carried by the certificate
    envelope: object = None          # parsed Envelope
    message: object = None           # the only child of nfeDadosMsg
    company: CompanyState = None
    service: object = None

    @property
    def user_agent(self):
        return self.headers.get("User-Agent", "")


@dataclasses.dataclass
class Service:
    path: str
    wsdl_namespace: str
    operation: str
    handler: object
    schemas: dict                    # local name of the message root -> XSD file name
    bare: bool = False               # nfeDadosMsg straight in Body, no operation element
    message_name: str = "nfeDadosMsg"  # the element holding the message (cteDadosMsg for CT-e)
    family: str = "nfe"              # "nfe" or "cte": whose requests it records and interposes

    @property
    def action(self):
        return self.wsdl_namespace + "/" + self.operation


def soap_fault(code, reason):
    envelope = etree.Element("{%s}Envelope" % SOAP12_NAMESPACE, nsmap={"soap": SOAP12_NAMESPACE})
    body = etree.SubElement(envelope, "{%s}Body" % SOAP12_NAMESPACE)
    fault = etree.SubElement(body, "{%s}Fault" % SOAP12_NAMESPACE)
    code_el = etree.SubElement(etree.SubElement(fault, "{%s}Code" % SOAP12_NAMESPACE),
                               "{%s}Value" % SOAP12_NAMESPACE)
    code_el.text = "soap:" + code
    text_el = etree.SubElement(etree.SubElement(fault, "{%s}Reason" % SOAP12_NAMESPACE),
                               "{%s}Text" % SOAP12_NAMESPACE)
    text_el.set("{http://www.w3.org/XML/1998/namespace}lang", "pt-BR")
    text_el.text = reason
    return etree.tostring(envelope, xml_declaration=True, encoding="utf-8")


def fault_reply(status, code, reason):
    return HttpReply(status, soap_fault(code, reason))


def unknown_action_reply(action):
    # What an ASMX service answers to an action none of its operations has:
    # HTTP 500 with a SOAP 1.2 Sender fault in the framework's own words.
    return fault_reply(500, "Sender", "Server did not recognize the value of HTTP Header SOAPAction: %s."
                       % (action or ""))


def unreadable_request_reply(element):
    # An operation reached by its action whose Body holds something other than
    # what it declares (its wrapper element, or nfeDadosMsg for a bare one):
    # the framework's deserialiser gives up.
    name = etree.QName(element) if element is not None else None
    found = "<%s xmlns='%s'>" % (name.localname, name.namespace or "") if name is not None else "Body vazio"
    return fault_reply(500, "Sender", "Server was unable to read request. ---> There is an error in XML "
                       "document. ---> %s was not expected." % found)


def _parse_content_type(value):
    parts = [p.strip() for p in (value or "").split(";")]
    params = {}
    for part in parts[1:]:
        if "=" in part:
            name, _, val = part.partition("=")
            params[name.strip().lower()] = val.strip().strip('"')
    return parts[0].lower(), params


class _TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, simulator):
        self.simulator = simulator
        family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.address_family = family
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # connects and stays silent holds up nobody else.
        request.settimeout(30)
        try:
            tls = self.simulator.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self.simulator.handshake_failures.append(str(error))
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "SefazSimulador/1.0"
    timeout = 30

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def _send(self, reply):
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(len(reply.body)))
        self.end_headers()
        self.wfile.write(reply.body)

    def do_GET(self):  # noqa: N802 - http.server's naming
        self._send(fault_reply(405, "Sender", "Use POST."))

    def do_POST(self):  # noqa: N802 - http.server's naming
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        der = self.connection.getpeercert(binary_form=True)
        certificate = x509.load_der_x509_certificate(der) if der else None
        request = SoapRequest(path=self.path, headers=dict(self.headers.items()), body=body,
                              certificate=certificate,
                              cnpj=cnpj_from_certificate(certificate) if certificate else "")
        try:
            reply = self.server.simulator.handle(request)
        except Exception as error:  # a fault the client can see beats a dropped connection
            self.server.simulator.errors.append(error)
            reply = fault_reply(500, "Receiver", "Erro interno do simulador: %r" % (error,))
        if reply is None:  # a stalled answer: the client gives up first
            self.close_connection = True
            return
        self._send(reply)


class Simulator:
    """The national NF-e services on loopback.

    `clock` gives the service's time in seconds (`FakeClock` for tests);
    `xsd_dir` holds the official schemas requests are validated against (None:
    no schema check); a folder or a schema that is not there is an error, never
    a check quietly dropped;
    `page_size` is the most documents one distribution answer carries.
    """

    def __init__(self, ca_pem, server_cert_pem, server_key_pem, clock=time.time, xsd_dir=DEFAULT_XSD_DIR,
                 page_size=50, host="127.0.0.1", port=0):
        self.clock = clock
        self.page_size = page_size
        self.xsd_dir = Path(xsd_dir) if xsd_dir else None
        if self.xsd_dir is not None and not self.xsd_dir.is_dir():
            raise FileNotFoundError("pasta dos XSD oficiais não encontrada: %s" % self.xsd_dir)
        self.host = host
        self.port = port
        self.services = {}
        # Environment variables that point a client at a service of this simulator: name -> path.
        self.variables = {}
        self.companies = {}
        self.received = RecentList(1000)          # the latest SoapRequests that reached an NF-e service
        self.received_cte = RecentList(1000)      # the same for the CT-e services
        self.handshake_failures = RecentList(100)
        self.errors = RecentList(100)             # exceptions raised by service handlers
        self._interposed = {"nfe": collections.deque(), "cte": collections.deque()}
        self._schemas = {}
        self._lock = threading.Lock()
        self.release = threading.Event()  # ends stalled answers
        self.tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls_context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.tls_context.load_cert_chain(server_cert_pem, server_key_pem)
        self.tls_context.load_verify_locations(ca_pem)
        self.tls_context.verify_mode = ssl.CERT_REQUIRED
        self._server = None
        self._thread = None
        for name in SERVICE_MODULES:
            try:
                module = importlib.import_module(name)
            except ModuleNotFoundError as error:
                if error.name == name:
                    continue
                raise
            module.register(self)

    # -- services and state ------------------------------------------------

    def register_service(self, path, wsdl_namespace, operation, handler, schemas=None, bare=False,
                         message_name="nfeDadosMsg", family="nfe"):
        """`bare`: the operation is document/literal bare, its nfeDadosMsg sits in Body
        and its answer is `<operation>Result` straight in Body. `message_name` is the
        element that holds the message (the CT-e services call it cteDadosMsg); `family` ("nfe"
        or "cte") says where its requests are recorded (`received` or `received_cte`) and which
        interposed answers they take."""
        self.services[path] = Service(path, wsdl_namespace, operation, handler, dict(schemas or {}), bare,
                                      message_name, family)

    def company(self, cnpj):
        with self._lock:
            if cnpj not in self.companies:
                self.companies[cnpj] = CompanyState(cnpj)
            return self.companies[cnpj]

    def documents_of_key(self, key):
        """(CNPJ of the holder, StoredDocument) for every document of `key` any company holds."""
        with self._lock:
            companies = list(self.companies.values())
        return [(company.cnpj, doc) for company in companies for doc in company.for_key(key)]

    def now(self):
        return self.clock()

    def now_text(self):
        moment = datetime.datetime.fromtimestamp(self.clock(), BRASILIA).replace(microsecond=0)
        return moment.isoformat()

    def interpose(self, answer, family="nfe"):
        """Answer the next request to a service of `family` ("nfe": the NF-e services, "cte":
        the CT-e ones) with `answer(request)` instead of the service.

        `answer` gives an `HttpReply`, a result element, or None to let the
        service answer after all. Interposed answers are used in order, one each.
        """
        self._interposed[family].append(answer)

    def reply_once(self, status, body, content_type="application/soap+xml; charset=utf-8", family="nfe"):
        self.interpose(lambda request: HttpReply(status, body, content_type), family)

    def stall_once(self, family="nfe"):
        """The next request of `family` gets no answer until the simulator stops."""
        def stall(request):
            self.release.wait(60)
            return "stall"
        self.interpose(stall, family)

    def schema(self, file_name, folder=None):
        """The compiled official schema, or None when the simulator checks no schemas.
        `folder` names another folder of official schemas beside `xsd_dir` (the CT-e's)."""
        if self.xsd_dir is None:
            return None
        base = self.xsd_dir if folder is None else Path(folder)
        if not (base / file_name).is_file():
            raise FileNotFoundError("XSD oficial não encontrado: %s" % (base / file_name))
        with self._lock:
            if (base, file_name) not in self._schemas:
                self._schemas[(base, file_name)] = etree.XMLSchema(etree.parse(str(base / file_name)))
            return self._schemas[(base, file_name)]

    def schema_errors(self, element, file_name, folder=None):
        """Errors of `element` against the official schema, or [] (also when no schemas are checked)."""
        schema = self.schema(file_name, folder)
        if schema is None:
            return []
        # Validated as a document of its own, without the envelope around it.
        copy = etree.fromstring(etree.tostring(element), SAFE_PARSER)
        if schema.validate(copy):
            return []
        return [str(error.message) for error in schema.error_log]

    # -- requests ----------------------------------------------------------

    def handle(self, request):
        service = self.services.get(request.path.split("?", 1)[0])
        if service is None:
            return fault_reply(404, "Sender", "Serviço inexistente: %s" % request.path)
        request.service = service
        media_type, params = _parse_content_type(request.headers.get("Content-Type"))
        if media_type != "application/soap+xml":
            return fault_reply(415, "Sender", "Content-Type deve ser application/soap+xml (SOAP 1.2).")
        if params.get("action") != service.action:
            return unknown_action_reply(params.get("action"))
        if not request.cnpj:
            return fault_reply(403, "Sender", "Certificado sem CNPJ.")
        try:
            envelope = etree.fromstring(request.body, etree.XMLParser(
                resolve_entities=False, no_network=True, load_dtd=False))
        except etree.XMLSyntaxError as error:
            return fault_reply(400, "Sender", "XML mal formado: %s" % error)
        body = envelope.find("{%s}Body" % SOAP12_NAMESPACE)
        if envelope.tag != "{%s}Envelope" % SOAP12_NAMESPACE or body is None:
            return fault_reply(400, "Sender", "Envelope SOAP 1.2 sem Body.")
        if service.bare:
            dados = body.find("{%s}%s" % (service.wsdl_namespace, service.message_name))
            if dados is None:
                return unreadable_request_reply(next(iter(body), None))
        else:
            operation = body.find("{%s}%s" % (service.wsdl_namespace, service.operation))
            if operation is None:
                return unreadable_request_reply(next(iter(body), None))
            dados = operation.find("{%s}%s" % (service.wsdl_namespace, service.message_name))
        children = list(dados) if dados is not None else []
        if len(children) != 1:
            return fault_reply(400, "Sender", "%s deve conter uma mensagem." % service.message_name)
        request.envelope = envelope
        request.message = children[0]
        request.company = self.company(request.cnpj)
        (self.received_cte if service.family == "cte" else self.received).append(request)

        answer = None
        interposed = self._interposed[service.family]
        if interposed:
            answer = interposed.popleft()(request)
        if answer == "stall":
            return None
        if answer is None:
            local = etree.QName(request.message).localname
            errors = self.schema_errors(request.message, service.schemas[local]) if local in service.schemas else []
            answer = service.handler(request, errors)
        if isinstance(answer, HttpReply):
            return answer
        return HttpReply(200, self.wrap_result(service, answer))

    def wrap_result(self, service, result):
        envelope = etree.Element("{%s}Envelope" % SOAP12_NAMESPACE, nsmap={"soap": SOAP12_NAMESPACE})
        body = etree.SubElement(envelope, "{%s}Body" % SOAP12_NAMESPACE)
        if service.bare:
            holder = body
        else:
            holder = etree.SubElement(body, "{%s}%sResponse" % (service.wsdl_namespace, service.operation),
                                      nsmap={None: service.wsdl_namespace})
        result_tag = "{%s}%sResult" % (service.wsdl_namespace, service.operation)
        etree.SubElement(holder, result_tag, nsmap={None: service.wsdl_namespace}).append(result)
        return etree.tostring(envelope, xml_declaration=True, encoding="utf-8")

    # -- life cycle --------------------------------------------------------

    def start(self):
        self._server = _TlsServer((self.host, self.port), _Handler, self)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="sefaz-sim", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.release.set()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(5)
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def base_url(self):
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "https://%s:%d" % (host, self.port)

    def url(self, path):
        return self.base_url + path

    @property
    def dist_url(self):
        return self.url(DIST_PATH)

    @property
    def evento_url(self):
        return self.url(EVENTO_PATH)

    @property
    def cte_dist_url(self):
        return self.url(CTE_DIST_PATH)

    def environment(self, ca_pem):
        """Variables that point the Monitor at this simulator."""
        return {
            "TAVRO_DIST_URL": self.dist_url,
            "TAVRO_EVENTO_URL": self.evento_url,
            "TAVRO_CTE_DIST_URL": self.cte_dist_url,
            **{name: self.url(path) for name, path in self.variables.items()},
            "REQUESTS_CA_BUNDLE": os.fspath(ca_pem),
        }


DIST_PATH = "/NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx"
EVENTO_PATH = "/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx"
CTE_DIST_PATH = "/CTeDistribuicaoDFe/CTeDistribuicaoDFe.asmx"
