"""The simulator refuses what the national services refuse: the event request in
any form but the published one, and every query that breaks the distribution
service's consumption rules (cStat 656), seen by a raw client over HTTPS."""

import re

import pytest
from lxml import etree
from testbase import COMPANY_CNPJ, PROJECT_ROOT

from sefaz_sim import distribution, documents
from sefaz_sim import pki as pki_module
from sefaz_sim.__main__ import sample_documents, sample_full_notes

SOAP12 = "http://www.w3.org/2003/05/soap-envelope"
EVENTO_WSDL = "http://www.portalfiscal.inf.br/nfe/wsdl/NFeRecepcaoEvento4"
HOUR = 3600
BRANCH_CNPJ = documents.cnpj_with_check_digits("112223330002")   # same root as the company
OTHER_ROOT_CNPJ = documents.cnpj_with_check_digits("998887770001")


# -- the event request ----------------------------------------------------------

def _event_envelope(main, event_xml, wrapped):
    body = main.build_evento_envelope(main.parse_xml(event_xml))
    if not wrapped:
        return body
    # The form an earlier design used: nfeDadosMsg inside an operation element.
    root = main.parse_xml(body)
    dados = root.find("{%s}Body/{%s}nfeDadosMsg" % (SOAP12, EVENTO_WSDL))
    wrapper = etree.Element("{%s}nfeRecepcaoEvento" % EVENTO_WSDL)
    dados.addprevious(wrapper)
    wrapper.append(dados)
    return etree.tostring(root, xml_declaration=True, encoding="utf-8")


def _fault_text(reply):
    root = etree.fromstring(reply.content)
    assert root.tag == "{%s}Envelope" % SOAP12
    assert root.findtext("{0}Body/{0}Fault/{0}Code/{0}Value".format("{%s}" % SOAP12)) == "soap:Sender"
    return root.findtext("{0}Body/{0}Fault/{0}Reason/{0}Text".format("{%s}" % SOAP12))


OLD_ACTION = EVENTO_WSDL + "/nfeRecepcaoEvento"


@pytest.mark.parametrize("wrapped, action, fault", [
    (False, None, None),
    (True, None, "Server was unable to read request. ---> There is an error in XML document. ---> "
                 "<nfeRecepcaoEvento xmlns='%s'> was not expected." % EVENTO_WSDL),
    (False, OLD_ACTION, "Server did not recognize the value of HTTP Header SOAPAction: %s." % OLD_ACTION),
    (True, OLD_ACTION, "Server did not recognize the value of HTTP Header SOAPAction: %s." % OLD_ACTION),
], ids=["published bare form", "wrapped form", "old action", "wrapped form and old action"])
def test_the_event_service_takes_only_its_published_operation(main, sefaz, pki, company, wrapped, action, fault,
                                                               service_moment):
    summary = company.add(documents.res_nfe(numero=5))
    event_xml = main.build_ciencia_event_xml(pki.cnpj, summary.key, pki.company_pfx, pki.password,
                                             now=service_moment())
    with main.make_session(pki.company_pfx, pki.password) as session:
        reply = session.post(sefaz.evento_url, data=_event_envelope(main, event_xml, wrapped),
                             headers=main.soap_headers(action or main.EVENTO_ACTION, "teste"), timeout=30)
    if fault is not None:
        assert reply.status_code == 500
        assert _fault_text(reply) == fault
        assert company.events == []
        return
    assert reply.status_code == 200
    body = etree.fromstring(reply.content).find("{%s}Body" % SOAP12)
    # The bare operation answers with its result element straight in Body.
    assert [child.tag for child in body] == ["{%s}nfeRecepcaoEventoNFResult" % EVENTO_WSDL]
    assert main.text(body, "cStat") == "128"
    assert main.text(body.find(".//{*}retEvento"), "cStat") == "135"
    assert [event["chNFe"] for event in company.events] == [summary.key]


def test_the_monitor_registers_the_event_in_the_published_form(main, sefaz, pki, company, folder, service_moment):
    summary = company.add(documents.res_nfe(numero=6))
    answer = main.enviar_ciencia_operacao(folder, pki.cnpj, pki.company_pfx, pki.password, summary.key,
                                          now=service_moment())
    assert answer[:2] == ("135", "Evento registrado e vinculado a NF-e")
    # The protocol and the moment the service registered the event travel with its answer.
    assert re.fullmatch(r"[0-9]{15}", answer.protocolo) and answer.registrado_em.startswith("2026-07-12T09:00")
    (request,) = sefaz.received
    assert request.headers["Content-Type"].endswith('action="%s/nfeRecepcaoEventoNF"' % EVENTO_WSDL)


@pytest.mark.parametrize("field, value, cstat", [
    ("Id", "ID210210%s02", "572"),   # the Id must spell tpEvento + chNFe + nSeqEvento
    ("tpAmb", "2", "252"),            # a homologation event at the production service
], ids=["Id", "tpAmb"])
def test_the_event_service_refuses_an_event_that_contradicts_itself(main, sefaz, pki, company, field, value, cstat):
    summary = company.add(documents.res_nfe(numero=7))
    env = main.parse_xml(main.build_ciencia_event_xml(pki.cnpj, summary.key, pki.company_pfx, pki.password))
    evento = env.find("{*}evento")
    inf = evento.find("{*}infEvento")
    if field == "Id":
        inf.set("Id", value % summary.key)
    else:
        inf.find("{*}" + field).text = value
    # Signed again, so that only the rule under test can refuse it.
    evento.remove(evento.find("{http://www.w3.org/2000/09/xmldsig#}Signature"))
    key, cert = main._load_pfx_key_cert(pki.company_pfx, pki.password)
    evento.append(main._sign_inf_evento(inf, key, cert))
    with main.make_session(pki.company_pfx, pki.password) as session:
        reply = session.post(sefaz.evento_url, data=main.build_evento_envelope(env),
                             headers=main.soap_headers(main.EVENTO_ACTION, "teste"), timeout=30)
    ret = etree.fromstring(reply.content).find(".//{*}retEvento")
    assert main.text(ret, "cStat") == cstat
    assert company.events == []


def test_the_distribution_service_keeps_its_wrapped_form(main, sefaz, pki):
    wsdl = main.DIST_WSDL_NAMESPACE
    root = main.parse_xml(main.build_soap(COMPANY_CNPJ, "0", "50"))
    wrapper = root.find("{%s}Body/{%s}nfeDistDFeInteresse" % (SOAP12, wsdl))
    wrapper.addprevious(wrapper[0])   # nfeDadosMsg straight in Body, as the event service wants it
    wrapper.getparent().remove(wrapper)
    with main.make_session(pki.company_pfx, pki.password) as session:
        reply = session.post(sefaz.dist_url, data=etree.tostring(root, xml_declaration=True, encoding="utf-8"),
                             headers=main.soap_headers(main.DIST_ACTION, "teste"), timeout=30)
    assert reply.status_code == 500
    assert _fault_text(reply).endswith("<nfeDadosMsg xmlns='%s'> was not expected." % wsdl)
    assert sefaz.received == []


# -- the distribution service's consumption rules ------------------------------

class RawClient:
    """Posts distribution requests as the test builds them and reads the answer's
    cStat, xMotivo, ultNSU and maxNSU: no rule of the Monitor in the way."""

    def __init__(self, main, sefaz, pfx, password, cnpj=COMPANY_CNPJ):
        self.main, self.sefaz, self.cnpj = main, sefaz, cnpj
        self.session = main.make_session(pfx, password)

    def post(self, dist):
        reply = self.session.post(self.sefaz.dist_url, data=self.main.build_dist_envelope(dist),
                                  headers=self.main.soap_headers(self.main.DIST_ACTION, "teste"), timeout=30)
        reply.raise_for_status()
        root = self.main.parse_xml(reply.content)
        return tuple(self.main.text(root, name) for name in ("cStat", "xMotivo", "ultNSU", "maxNSU"))

    def by_nsu(self, nsu):
        return self.post(_dist(self.main, self.cnpj, "distNSU", "ultNSU", "%015d" % nsu))

    def by_key(self, key):
        return self.post(_dist(self.main, self.cnpj, "consChNFe", "chNFe", key))

    def single_nsu(self, nsu):
        return self.post(_dist(self.main, self.cnpj, "consNSU", "NSU", "%015d" % nsu))

    def close(self):
        self.session.close()


def _dist(main, cnpj, group, name, value):
    dist = main.build_dist_dfe_int(cnpj, "50")
    etree.SubElement(etree.SubElement(dist, "{%s}%s" % (main.NFE_NAMESPACE, group)),
                     "{%s}%s" % (main.NFE_NAMESPACE, name)).text = value
    return dist


@pytest.fixture
def client(main, sefaz, pki):
    raw = RawClient(main, sefaz, pki.company_pfx, pki.password)
    yield raw
    raw.close()


def _nsu(value):
    return "%015d" % value


NOTHING_MORE = distribution.MOTIVO_656_NOTHING_MORE
SEQUENCE = distribution.MOTIVO_656_SEQUENCE
SINGLE_LIMIT = distribution.MOTIVO_656_SINGLE_LIMIT
KEY = documents.access_key(numero=1)

# Each case: documents held, then steps (seconds to wait first, the query, the
# (cStat, xMotivo or None, ultNSU, maxNSU) expected; None skips a field).
RULES = [
    ("again within the hour after 137", 0, [
        (0, ("nsu", 0), ("137", None, _nsu(0), _nsu(0))),
        (HOUR - 1, ("nsu", 0), ("656", NOTHING_MORE, _nsu(0), _nsu(0))),
    ]),
    ("again within the hour after a last 138 page", 2, [
        (0, ("nsu", 0), ("138", None, _nsu(2), _nsu(2))),
        (600, ("nsu", 2), ("656", NOTHING_MORE, _nsu(2), _nsu(0))),
    ]),
    ("from below the last ultNSU", 60, [
        (0, ("nsu", 0), ("138", None, _nsu(50), _nsu(60))),
        (0, ("nsu", 0), ("656", SEQUENCE, _nsu(50), _nsu(0))),
        # After the hour the sequence resumes from the ultNSU the 656 carried.
        (HOUR, ("nsu", 50), ("138", None, _nsu(60), _nsu(60))),
    ]),
    ("the 21st query by key within an hour", 1, [
        *[(60, ("key", KEY), ("138", None, None, None))] * 20,
        (HOUR - 20 * 60, ("key", KEY), ("656", SINGLE_LIMIT, _nsu(0), _nsu(0))),
    ]),
    ("the 21st query by key or single NSU", 1, [
        *[(0, ("key", KEY), ("138", None, None, None))] * 10,
        *[(0, ("single", 1), ("138", None, None, None))] * 10,
        (0, ("single", 1), ("656", SINGLE_LIMIT, _nsu(0), _nsu(0))),
    ]),
    ("following the sequence and the hour is never blocked", 60, [
        (0, ("nsu", 0), ("138", None, _nsu(50), _nsu(60))),
        (0, ("nsu", 50), ("138", None, _nsu(60), _nsu(60))),
        (HOUR, ("nsu", 60), ("137", None, _nsu(60), _nsu(60))),
        # Queries by key stay open during the hour after ultNSU = maxNSU.
        *[(0, ("key", KEY), ("138", None, None, None))] * 20,
        (HOUR, ("nsu", 60), ("137", None, _nsu(60), _nsu(60))),
        *[(0, ("key", KEY), ("138", None, None, None))] * 20,
    ]),
]


@pytest.mark.parametrize("case, held, steps", RULES, ids=[rule[0] for rule in RULES])
def test_consumption_rules(client, company, sim_clock, case, held, steps):
    company.add_many(documents.res_nfe(numero=n, key=KEY if n == 1 else None) for n in range(1, held + 1))
    queries = {"nsu": client.by_nsu, "key": client.by_key, "single": client.single_nsu}
    for number, (wait, (kind, value), expected) in enumerate(steps, 1):
        sim_clock.advance(wait)
        got = queries[kind](value)
        assert [g if e is not None else None for g, e in zip(got, expected, strict=True)] == list(expected), (
            "step %d" % number)


@pytest.mark.parametrize("trigger", ["nothing more", "single limit"])
def test_every_query_during_a_block_starts_its_hour_again(client, company, sim_clock, trigger):
    company.add(documents.res_nfe(numero=1, key=KEY))
    if trigger == "nothing more":
        assert client.by_nsu(0)[0] == "138"
        blocked, motivo = (lambda: client.by_nsu(1)), NOTHING_MORE
    else:
        for _ in range(20):
            assert client.by_key(KEY)[0] == "138"
        blocked, motivo = (lambda: client.by_key(KEY)), SINGLE_LIMIT
    assert blocked()[:2] == ("656", motivo)
    for _ in range(3):
        sim_clock.advance(HOUR - 1)
        assert blocked()[:2] == ("656", motivo)
    # The CNPJ is blocked for every kind of query, which starts the hour again too.
    sim_clock.advance(HOUR - 1)
    assert client.single_nsu(1)[:2] == ("656", motivo)
    sim_clock.advance(HOUR - 1)
    assert client.by_nsu(1)[:2] == ("656", motivo)
    sim_clock.advance(HOUR)
    assert client.by_nsu(1)[0] == "137"
    assert client.by_key(KEY)[0] == "138"


def test_a_branch_queries_with_the_head_office_certificate(main, sefaz, pki, client, company, sim_clock, folder,
                                                           service_moment):
    branch = sefaz.company(BRANCH_CNPJ)
    branch.add_many([documents.res_nfe(numero=7), documents.res_nfe(numero=8)])
    company.add(documents.res_nfe(numero=1, key=KEY))
    as_branch = RawClient(main, sefaz, pki.company_pfx, pki.password, cnpj=BRANCH_CNPJ)
    try:
        # Each CNPJ has its own documents, sequence and blocks.
        assert as_branch.by_nsu(0) == ("138", "Documento(s) localizado(s)", _nsu(2), _nsu(2))
        assert client.by_nsu(0) == ("138", "Documento(s) localizado(s)", _nsu(1), _nsu(1))
        assert as_branch.by_nsu(2)[:2] == ("656", NOTHING_MORE)
        assert client.by_key(KEY)[0] == "138"
        sim_clock.advance(HOUR - 1)
        assert as_branch.by_key(KEY)[:2] == ("656", NOTHING_MORE)
        sim_clock.advance(1)
        assert client.by_nsu(1)[:3] == ("137", "Nenhum documento localizado", _nsu(1))
        assert as_branch.by_nsu(2)[:2] == ("656", NOTHING_MORE)   # its hour started again at its last query
    finally:
        as_branch.close()
    # The event of a branch, signed with the head office's certificate.
    key = branch.documents[0].key
    assert main.enviar_ciencia_operacao(folder, BRANCH_CNPJ, pki.company_pfx, pki.password, key,
                                        now=service_moment()).cstat == "135"
    assert [event["chNFe"] for event in branch.events] == [key] and company.events == []


def test_another_company_certificate_is_refused(main, sefaz, pki, tmp_path, folder, service_moment):
    key, certificate = pki_module.make_company_certificate(pki.ca, OTHER_ROOT_CNPJ, "OUTRA EMPRESA LTDA")
    other_pfx = tmp_path / "outra.pfx"
    other_pfx.write_bytes(pki_module.pkcs12_bytes(key, certificate, "outra"))
    sefaz.company(COMPANY_CNPJ).add(documents.res_nfe(numero=1, key=KEY))
    other = RawClient(main, sefaz, str(other_pfx), "outra")
    try:
        assert other.by_nsu(0)[:2] == ("593", distribution.MOTIVOS["593"])
        assert other.by_key(KEY)[:2] == ("593", distribution.MOTIVOS["593"])
    finally:
        other.close()
    with pytest.raises(RuntimeError, match="SEFAZ retornou 213"):
        main.enviar_ciencia_operacao(folder, COMPANY_CNPJ, str(other_pfx), "outra", KEY, now=service_moment())


# -- long runs and sample notes ---------------------------------------------------

def test_what_the_service_remembers_stays_bounded():
    rules = distribution.Consumption()
    now = 0.0
    for _ in range(2000):       # a query by key every 3 minutes for four days: 20 an hour, never more
        now += 180
        assert rules.refuse_single(now) is None
        assert len(rules.single_queries) <= distribution.SINGLE_QUERIES_PER_HOUR


def test_the_record_of_requests_keeps_only_the_latest(client, sefaz, sim_clock):
    sefaz.received.limit = 5
    for _ in range(8):
        client.by_nsu(0)
        sim_clock.advance(HOUR)
    assert len(sefaz.received) == 5


def test_the_sample_summaries_agree_with_their_full_notes(main):
    summaries = {doc.key: doc for doc in sample_documents(COMPANY_CNPJ) if doc.schema.startswith("resNFe")}
    full_notes = sample_full_notes(COMPANY_CNPJ)
    authorised = {key for key, doc in summaries.items() if b"<cSitNFe>1</cSitNFe>" in doc.xml}
    assert set(full_notes) == authorised and len(authorised) == 3

    def row(doc):
        fields = main.extract_row("1", doc.schema, main.parse_xml(doc.xml))
        return {name: fields[name] for name in ("chave", "numero", "fornecedor", "cnpj", "emissao", "valor",
                                                "protocolo", "situacao")}

    for key in authorised:
        assert row(summaries[key]) == row(full_notes[key])
        assert b"<dest><CNPJ>%s</CNPJ>" % COMPANY_CNPJ.encode() in full_notes[key].xml


def test_the_demo_danfe_shows_the_note_its_list_shows(main, tmp_path, monkeypatch, folder):
    monkeypatch.syspath_prepend(str(PROJECT_ROOT / "scripts"))
    import demo

    simulator, made, password, _, _ = demo.start_simulator(tmp_path, COMPANY_CNPJ)
    try:
        for name, value in simulator.environment(made.ca_pem).items():
            monkeypatch.setenv(name, value)
        result = main.consultar(folder, COMPANY_CNPJ, made.company_pfx, password, "0", "50")
        rows = result.notas
        summaries = [row for row in rows if row["schema"].startswith("resNFe")]
        # The cancelled note is listed too; the service keeps its full XML to itself.
        assert [(row["numero"], row["autorizada"]) for row in summaries] == [
            ("101", True), ("103", True), ("104", False), ("107", True)]
        for row in (row for row in summaries if row["autorizada"]):
            # Through the acknowledgement event, as a double-click on the row does.
            path = main.obter_xml_completo(folder, COMPANY_CNPJ, made.company_pfx, password, row["chave"], "50",
                                           sleep=lambda seconds: None)  # the demo runs on the real clock
            with open(path, "rb") as handle:
                full = main.extract_row(row["nsu"], row["schema"], main.parse_xml(handle.read()))
            assert {name: full[name] for name in ("chave", "numero", "fornecedor", "cnpj", "emissao", "valor")} == {
                name: row[name] for name in ("chave", "numero", "fornecedor", "cnpj", "emissao", "valor")}
    finally:
        simulator.stop()
