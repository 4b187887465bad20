"""The CT-e distribution service: the request as its schema and WSDL publish it, the
simulator's refusals in the service's codes, and the CT-e query's pages decoded and
stored beside the NF-e, against the simulator over HTTPS with the client certificate."""

import os

import pytest
from lxml import etree
from testbase import COMPANY_CNPJ, FIXTURES_DIR

from sefaz_sim import cte_distribution, documents
from sefaz_sim.cte_documents import (CARRIER_CNPJ, OTHER_CNPJ, SHIPPER_CNPJ, Party, proc_cte, proc_cte_os,
                                     proc_evento_cte, proc_gtve)

CTE_XSD = FIXTURES_DIR / "xsd-cte"
CTE = "{http://www.portalfiscal.inf.br/cte}"
WSDL = "{http://www.portalfiscal.inf.br/cte/wsdl/CTeDistribuicaoDFe}"
SOAP = "{http://www.w3.org/2003/05/soap-envelope}"
ACTION = "http://www.portalfiscal.inf.br/cte/wsdl/CTeDistribuicaoDFe/cteDistDFeInteresse"
ME = Party(COMPANY_CNPJ, "EMPRESA DESTINATÁRIA LTDA")
THEM = Party(OTHER_CNPJ, "OUTRA EMPRESA SA")
LETTERS_CNPJ = documents.cnpj_with_check_digits("12ABC34501DE")


def cte_schema(name):
    path = CTE_XSD / name
    assert path.is_file(), "official schema missing: %s" % path
    return etree.XMLSchema(etree.parse(str(path)))


@pytest.fixture
def cte_company(sefaz, pki):
    """The company's CT-e on the simulator (an NSU sequence of their own)."""
    return cte_distribution.documents_of(sefaz, pki.cnpj)


def _query(main, folder, pki, nsu="0", pacing=None, journal=None):
    return main.consultar_cte(folder, pki.cnpj, pki.company_pfx, pki.password, nsu, "50", pacing=pacing,
                              journal=journal)


@pytest.mark.parametrize("cnpj", [COMPANY_CNPJ, LETTERS_CNPJ])
def test_the_request_is_the_wsdls_form_and_its_message_the_schemas(main, cnpj):
    body = main.build_cte_soap(cnpj, "123", "35")
    assert body.startswith(b"<?xml version='1.0' encoding='utf-8'?>\n<soap12:Envelope")
    envelope = etree.fromstring(body)
    [operation] = envelope.find(SOAP + "Body")
    assert operation.tag == WSDL + "cteDistDFeInteresse"
    [message] = operation
    assert message.tag == WSDL + "cteDadosMsg"
    [dist] = message
    assert cte_schema("distDFeInt_v1.00.xsd").validate(etree.fromstring(etree.tostring(dist)))
    assert [(etree.QName(e).localname, e.text) for e in dist.iter() if e.text] == [
        ("tpAmb", "1"), ("cUFAutor", "35"), ("CNPJ", cnpj), ("ultNSU", "000000000000123")]
    assert b'<distDFeInt xmlns="http://www.portalfiscal.inf.br/cte" versao="1.00"><tpAmb>' in body
    single = etree.fromstring(main.build_cte_single_nsu_soap(cnpj, "7", "35")).find(".//" + CTE + "distDFeInt")
    assert cte_schema("distDFeInt_v1.00.xsd").validate(etree.fromstring(etree.tostring(single)))
    assert single.findtext(CTE + "consNSU/" + CTE + "NSU") == "000000000000007"


def test_the_query_goes_to_its_own_address_with_the_services_action(main, pki, sefaz, cte_company, folder):
    _query(main, folder, pki)
    [request] = sefaz.received_cte
    assert request.path == "/CTeDistribuicaoDFe/CTeDistribuicaoDFe.asmx"
    assert request.headers["Content-Type"] == 'application/soap+xml; charset=utf-8; action="%s"' % ACTION
    assert not sefaz.received  # the NF-e service heard nothing
    assert main.CTE_DIST_URL_PRODUCTION == "https://www1.cte.fazenda.gov.br/CTeDistribuicaoDFe/CTeDistribuicaoDFe.asmx"
    assert main.CTE_DIST_URL_HOMOLOGATION == "https://hom1.cte.fazenda.gov.br/CTeDistribuicaoDFe/CTeDistribuicaoDFe.asmx"


def _envelope(message, operation="cteDistDFeInteresse", holder="cteDadosMsg"):
    return ('<?xml version="1.0" encoding="utf-8"?><soap12:Envelope xmlns:soap12="http://www.w3.org/2003/05/'
            'soap-envelope"><soap12:Body><%s xmlns="http://www.portalfiscal.inf.br/cte/wsdl/CTeDistribuicaoDFe">'
            "<%s>%s</%s></%s></soap12:Body></soap12:Envelope>" % (operation, holder, message, holder, operation)
            ).encode("utf-8")


def _message(cnpj=COMPANY_CNPJ, tp_amb="1", cuf="<cUFAutor>50</cUFAutor>", query="<distNSU><ultNSU>000000000000000"
             "</ultNSU></distNSU>", ns='xmlns="http://www.portalfiscal.inf.br/cte"', prefix=""):
    return ('<{p}distDFeInt {ns} versao="1.00"><{p}tpAmb>{a}</{p}tpAmb>{c}<{p}CNPJ>{j}</{p}CNPJ>{q}'
            "</{p}distDFeInt>").format(p=prefix, ns=ns, a=tp_amb, c=cuf, j=cnpj, q=query)


# What the service answers to what it refuses: the HTTP status, and the cStat of a
# retDistDFeInt or a text of the SOAP fault.
REFUSALS = [
    ("another action", dict(action=ACTION.replace("cteDist", "nfeDist")), 500, "did not recognize"),
    ("the NF-e message element", dict(body=_envelope(_message(), holder="nfeDadosMsg")), 400,
     "cteDadosMsg"),
    ("the NF-e operation", dict(body=_envelope(_message(), operation="nfeDistDFeInteresse")), 500,
     "unable to read request"),
    ("no cUFAutor", dict(body=_envelope(_message(cuf=""))), 200, "215"),
    ("the NF-e namespace", dict(body=_envelope(_message(ns='xmlns="http://www.portalfiscal.inf.br/nfe"'))), 200,
     "215"),
    ("neither distNSU nor consNSU", dict(body=_envelope(_message(query=""))), 200, "215"),
    ("a query by key", dict(body=_envelope(_message(query="<consChCTe><chCTe>%s</chCTe></consChCTe>" % ("3" * 44)))),
     200, "215"),
    ("a namespace prefix", dict(body=_envelope(_message(ns='xmlns:c="http://www.portalfiscal.inf.br/cte"', prefix="c:",
                                                        cuf="<c:cUFAutor>50</c:cUFAutor>",
                                                        query="<c:distNSU><c:ultNSU>000000000000000</c:ultNSU>"
                                                              "</c:distNSU>"))), 200, "404"),
    ("an ultNSU of 14 digits", dict(body=_envelope(_message(query="<distNSU><ultNSU>00000000000000</ultNSU>"
                                                                  "</distNSU>"))), 200, "215"),
    ("a UF code of no UF", dict(body=_envelope(_message(cuf="<cUFAutor>99</cUFAutor>"))), 200, "215"),
    ("not UTF-8", dict(body=_envelope(_message()).replace(b'encoding="utf-8"', b'encoding="ISO-8859-1"')), 200,
     "402"),
    ("homologation", dict(body=_envelope(_message(tp_amb="2"))), 200, "252"),
    ("wrong check digits", dict(body=_envelope(_message(cnpj=COMPANY_CNPJ[:12] + "00"))), 200, "489"),
    ("another CNPJ root", dict(body=_envelope(_message(cnpj=OTHER_CNPJ))), 200, "593"),
    ("an NSU above maxNSU", dict(body=_envelope(_message(query="<distNSU><ultNSU>000000000000009</ultNSU>"
                                                               "</distNSU>"))), 200, "589"),
]


@pytest.mark.parametrize("case, change, status, expected", REFUSALS, ids=[case[0] for case in REFUSALS])
def test_the_service_refuses_in_its_own_codes(main, pki, sefaz, cte_company, case, change, status, expected):
    body = change.get("body") or _envelope(_message())
    action = change.get("action", ACTION)
    with main.make_session(pki.company_pfx, pki.password) as session:
        response = session.post(sefaz.cte_dist_url, data=body, timeout=30, headers={
            "Content-Type": 'application/soap+xml; charset=utf-8; action="%s"' % action})
    assert response.status_code == status
    if status != 200:
        assert expected in response.text
        return
    answer = etree.fromstring(response.content).find(".//" + CTE + "retDistDFeInt")
    assert answer.findtext(CTE + "cStat") == expected
    assert cte_schema("retDistDFeInt_v1.00.xsd").validate(etree.fromstring(etree.tostring(answer)))
    assert not cte_company.documents


def test_the_consumption_rules_are_the_nfe_services_and_apart_from_them(main, pki, sefaz, cte_company, company,
                                                                        sim_clock, folder):
    cte_company.add_many(proc_cte(numero=n) for n in range(1, 4))
    assert _query(main, folder, pki).cstat == "138"
    # Nothing more: within the hour the CT-e service blocks, while the NF-e service answers.
    with pytest.raises(main.SefazBloqueio) as blocked:
        _query(main, folder, pki, nsu="3")
    assert blocked.value.ult_resposta == "000000000000003"
    assert main.consultar(folder, pki.cnpj, pki.company_pfx, pki.password, "0", "50").cstat == "137"
    sim_clock.advance(1800)
    with pytest.raises(main.SefazBloqueio):  # a query during the block starts its hour again
        _query(main, folder, pki, nsu="3")
    sim_clock.advance(3600)
    with pytest.raises(main.SefazBloqueio) as behind:  # below the last ultNSU returned: out of sequence
        _query(main, folder, pki, nsu="1")
    assert behind.value.ult_nsu == "000000000000003"


def test_a_page_carries_at_most_fifty_documents(main, pki, sefaz, cte_company, folder):
    cte_company.add_many(proc_cte(numero=n) for n in range(1, 121))
    result = _query(main, folder, pki)
    assert (result.ult_nsu, result.max_nsu, result.cstat) == ("000000000000120", "000000000000120", "138")
    assert len(sefaz.received_cte) == 3
    assert len(result.registros) == 120


def test_pages_of_cte_cte_os_and_events_are_decoded_and_kept_beside_the_nfe(main, pki, sefaz, cte_company, company,
                                                                            docs, folder):
    nfe_keys = [docs.access_key(numero=n) for n in (41, 42)]
    road = proc_cte(numero=10, chaves_nfe=nfe_keys, valor="480.15")
    water = proc_cte(numero=11, modal="03", toma4=ME, dest=THEM)
    substitute = proc_cte(numero=12, tp_cte="3", substitui=road.key, valor="470.00")
    os_doc = proc_cte_os(numero=5, valor="1200.00")
    cancel = proc_evento_cte(water.key)
    gtve = proc_gtve(numero=6)
    cte_company.add_many([road, water, substitute, os_doc, cancel, gtve])
    company.add(docs.res_nfe(numero=41))  # NSU 1 on the NF-e service too
    main.consultar(folder, pki.cnpj, pki.company_pfx, pki.password, "0", "50")
    result = _query(main, folder, pki, journal=main.QueryJournal(os.path.join(folder.path, main.CTE_JOURNAL_FILE)))

    names = sorted(os.listdir(folder.xml_dir))
    assert names == ["000000000000001_resNFe_v1.01.xsd.xml",
                     "CTe_000000000000001_procCTe_v4.00.xsd.xml", "CTe_000000000000002_procCTe_v4.00.xsd.xml",
                     "CTe_000000000000003_procCTe_v4.00.xsd.xml", "CTe_000000000000004_procCTeOS_v4.00.xsd.xml",
                     "CTe_000000000000005_procEventoCTe_v4.00.xsd.xml", "CTe_000000000000006_procGTVe_v4.00.xsd.xml"]
    for stored in cte_company.documents:
        path = os.path.join(folder.xml_dir, "CTe_%s_%s.xml" % (stored.nsu_text, stored.schema))
        with open(path, "rb") as handle:
            assert handle.read() == stored.xml
    records = {record["chave"]: record for record in result.registros}
    assert list(records) == [road.key, water.key, substitute.key, os_doc.key, gtve.key]
    assert (records[gtve.key]["modelo"], records[gtve.key]["papel"]) == ("64", "destinatário, tomador")
    assert records[road.key] == {
        "nsu": "000000000000001", "schema": "procCTe_v4.00.xsd", "modelo": "57", "chave": road.key, "numero": "10",
        "serie": "1", "fornecedor": "TRANSPORTADORA RODOVIA LTDA", "cnpj": CARRIER_CNPJ,
        "emissao": "10/07/2026 08:30", "valor": "480.15", "protocolo": "135260000100001", "situacao": "Autorizada",
        "autorizada": True, "papel": "destinatário, tomador", "chaves_nfe": " ".join(nfe_keys), "tpCTe": "0",
        "substitui": "", "arquivo": os.path.join(folder.xml_dir, "CTe_000000000000001_procCTe_v4.00.xsd.xml")}
    assert (records[substitute.key]["tpCTe"], records[substitute.key]["substitui"]) == ("3", road.key)
    assert (records[os_doc.key]["modelo"], records[os_doc.key]["papel"], records[os_doc.key]["valor"]) == (
        "67", "tomador", "1200.00")
    assert result.fatos == [{"tipo": "cancelamento", "chave": water.key, "fonte": "evento",
                             "motivo": "Servico nao realizado pelo transportador",
                             "em": "2026-07-11T09:00:00-03:00", "protocolo": "135260000100778"}]
    assert main.CTE_DIST_URL_ENV == "TAVRO_CTE_DIST_URL"


# The company in each place of a CT-e: the parties it is, the taker named by toma3 or toma4.
ROLES = [
    ("remetente, taker the sender", dict(rem=ME, dest=THEM, toma="remetente"), "remetente, tomador"),
    ("destinatário only", dict(rem=THEM, dest=ME, toma="remetente"), "destinatário"),
    ("expedidor", dict(rem=THEM, dest=THEM, exped=ME, toma="destinatário"), "expedidor"),
    ("recebedor, taker the receiver", dict(rem=THEM, dest=THEM, receb=ME, toma="recebedor"), "recebedor, tomador"),
    ("taker by toma4 only", dict(rem=THEM, dest=THEM, toma4=ME), "tomador"),
    ("every place", dict(rem=ME, dest=ME, exped=ME, receb=ME, toma="expedidor"),
     "remetente, destinatário, expedidor, recebedor, tomador"),
    ("a branch of the company", dict(rem=THEM, dest=Party(documents.cnpj_with_check_digits(COMPANY_CNPJ[:8] + "0002"),
                                                          "FILIAL"), toma="destinatário"), "destinatário, tomador"),
]


@pytest.mark.parametrize("case, parties, papel", ROLES, ids=[case[0] for case in ROLES])
def test_the_record_names_the_companys_roles(main, case, parties, papel):
    doc = proc_cte(**parties)
    row = main.extract_cte_row("000000000000001", doc.schema, main.parse_xml(doc.xml), COMPANY_CNPJ)
    assert row["papel"] == papel
    assert (row["fornecedor"], row["cnpj"], row["modelo"]) == ("TRANSPORTADORA RODOVIA LTDA", CARRIER_CNPJ, "57")


@pytest.mark.parametrize("doc, papel", [
    (proc_gtve(toma="remetente"), "destinatário"),
    (proc_gtve(rem=ME, toma="remetente"), "remetente, destinatário, tomador"),
    (proc_gtve(dest=THEM, toma_terceiro=ME), "tomador"),
    (proc_cte_os(toma=THEM), ""),
], ids=["GTV-e recipient", "GTV-e sender and taker", "GTV-e third-party taker", "CT-e OS of another taker"])
def test_the_record_names_the_roles_in_cte_os_and_gtve(main, doc, papel):
    row = main.extract_cte_row("000000000000001", doc.schema, main.parse_xml(doc.xml), COMPANY_CNPJ)
    assert row["papel"] == papel and row["autorizada"]


def test_a_refused_or_other_event_marks_nothing(main):
    key = proc_cte().key
    for doc in (proc_evento_cte(key, status="573"), proc_evento_cte(key, tp_evento="610110")):
        root = main.parse_xml(doc.xml.replace(b"<cStat>573</cStat>", b"<cStat>999</cStat>"))
        row = main.extract_cte_row("000000000000009", doc.schema, root, SHIPPER_CNPJ)
        assert not row["autorizada"] and main.cte_document_fact(row, root) is None


SIMULATOR_DOCUMENTS = [
    proc_cte(chaves_nfe=[documents.access_key(numero=1)]), proc_cte(modal="03", toma4=ME, dest=THEM),
    proc_cte(tp_cte="1", complementa=proc_cte().key), proc_cte(tp_cte="3", substitui=proc_cte().key),
    proc_cte(rem=ME, exped=THEM, receb=THEM, dest=THEM, toma="remetente", emit_cnpj=LETTERS_CNPJ),
    proc_cte_os(), proc_gtve(), proc_gtve(toma_terceiro=ME), proc_evento_cte(proc_cte().key),
]


@pytest.mark.parametrize("doc", SIMULATOR_DOCUMENTS, ids=lambda doc: doc.schema)
def test_the_simulators_documents_are_the_official_layout(doc):
    schema = cte_schema(doc.schema)
    assert schema.validate(etree.fromstring(doc.xml)), schema.error_log
