"""A simulator of the national NF-e web services, for the Monitor's tests and
for trying the Monitor by hand (`python3 -m sefaz_sim --help`).

Layout
------
- `server`: the HTTPS server (client certificate demanded, CNPJ taken from it),
  the SOAP 1.2 checks (content type, action, envelope), schema validation,
  `CompanyState` (documents by NSU, `events`, `extra`) and `Simulator`.
- `distribution`: the distribution service, by NSU and by access key, with its
  validation rules.
- `evento`: the event reception service and its rules for the recipient's events.
- `national`: what the national environment knows of a note (issued, authorised,
  cancelled, its recipient and parties), from the documents every company holds.
- `cte_distribution`: the CT-e distribution service (CTeDistribuicaoDFe), by NSU
  and single NSU, with an NSU sequence and consumption record of its own per
  CNPJ (`cte_distribution.documents_of(simulator, cnpj)` holds its documents).
- `cte_documents`: makers of procCTe (road or waterway, normal, complement or
  substitute, the company in any party's place, taker by toma3 or toma4),
  procCTeOS, procGTVe and procEventoCTe documents of layout 4.00.
- `documents`: makers of resNFe, procNFe (layout 4.00), resEvento and
  procEventoNFe documents, access keys and CNPJs with check digits and their
  checks, docZip.
- `pki`: the CA, the server certificate and the company's A1 PKCS#12.

Adding a service
----------------
Write a module with `register(simulator)` and name it in
`server.SERVICE_MODULES` (``sefaz_sim.evento`` is already named there and is
loaded when it exists). `register` calls::

    simulator.register_service(EVENTO_PATH, wsdl_namespace, "nfeRecepcaoEventoNF",
                               handler, schemas={"envEvento": "envEvento_v1.00.xsd"}, bare=True)

``bare=True`` declares a document/literal bare operation (nfeDadosMsg straight
in Body, as the event service publishes); without it the operation is wrapped
(``Body/<operation>/nfeDadosMsg``, as the distribution service publishes). A
request with another action, or a body of the other form, gets an HTTP 500
SOAP fault in the words an ASMX service uses.

`handler(request, schema_errors)` gets a `SoapRequest` (``request.message`` is
the element inside nfeDadosMsg, ``request.company`` the `CompanyState` of the
certificate's CNPJ, ``request.cnpj`` that CNPJ) and the schema errors of the
message (empty when valid or when the simulator checks no schemas); it returns the
result element, which the server wraps as ``<operation>Response/<operation>Result``
(a bare operation: ``<operation>Result`` alone), or an `HttpReply`.
``simulator.schema_errors(message, xsd_name)`` checks a message against the
official schemas of ``fixtures/xsd``, which take the alphanumeric CNPJ and keys
with its letters. The distribution and event services register without
``schemas`` and call it themselves, after checking which message they got.
A CT-e service registers with ``message_name="cteDadosMsg"`` and ``family="cte"``:
its requests are recorded in ``simulator.received_cte`` (the NF-e services' in
``simulator.received``), and answers interposed with ``family="cte"`` are its own.
Per-company state goes in ``company.events`` or ``company.extra``;
``company.by_key_without_nsu = True`` makes the answers by key hand out
documents without their NSU. The answer
by access key is ``simulator.by_key_documents(company, key)``, a function that
a module may replace (for instance to hand out the full NF-e only after the
recipient's acknowledgement event).
"""

from .server import CTE_DIST_PATH, DIST_PATH, EVENTO_PATH, CompanyState, FakeClock, HttpReply, Simulator, SoapRequest

__all__ = ["CTE_DIST_PATH", "DIST_PATH", "EVENTO_PATH", "CompanyState", "FakeClock", "HttpReply", "Simulator",
           "SoapRequest"]
