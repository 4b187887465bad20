"""Full XML retrieval (`obter_xml_completo`) and the acknowledgement event,
against the national-service simulator over TLS with the company's A1 file.
"""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest
import requests
from testbase import NFE_SAMPLES_DIR, official_schema

from sefaz_sim import distribution as sim_distribution
from sefaz_sim import evento as sim_evento

NFE_NS = "http://www.portalfiscal.inf.br/nfe"
SAMPLES_DIR = NFE_SAMPLES_DIR / "eventos"
CUF_SP = "35"

BUSCANDO = "Buscando o XML completo na SEFAZ..."
REGISTRANDO = "Registrando Ciência da Operação..."
BLOQUEIO = "A SEFAZ bloqueou temporariamente por consumo indevido. Aguarde uma hora antes de tentar novamente."
NAO_LIBERADO = ("A Ciência da Operação foi registrada, mas a SEFAZ ainda não liberou o XML completo. "
                "Aguarde alguns minutos e clique novamente em Visualizar DANFE.")


def aguardando(attempt):
    return ("progress", f"Aguardando liberação do XML pela SEFAZ ({attempt}/3)...")


class Journal:
    """Progress texts and pauses, in the order the retrieval asked for them; `now` dates its events."""

    def __init__(self, now=None):
        self.entries = []
        self.now = now

    def progress(self, text):
        self.entries.append(("progress", text))

    def sleep(self, seconds):
        self.entries.append(("sleep", seconds))


def request_kinds(sefaz):
    return ["evento" if r.path.startswith("/NFeRecepcaoEvento4") else "chave" for r in sefaz.received]


def log_names(main, folder):
    return sorted(re.sub(r"\d{8}_\d{6}_\d{6}", "STAMP", name) for name in os.listdir(folder.log_dir))


@pytest.fixture
def note(docs):
    """An NF-e addressed to the company: its summary and its full XML."""
    full = docs.proc_nfe(numero=4321)
    return full.key, docs.res_nfe(full.key, numero=4321), full


def retrieve(main, folder, pki, key, journal, progress=True):
    return main.obter_xml_completo(folder, pki.cnpj, pki.company_pfx, pki.password, key, CUF_SP,
                                   progress=journal.progress if progress else None, sleep=journal.sleep,
                                   now=journal.now)


# (case, set-up of the simulator, expected progress and pauses, expected requests)
PATHS = [
    ("by key 138 with the full XML",
     lambda company, key, summary, full: company.add(full),
     [("progress", BUSCANDO)],
     ["chave"]),
    ("by key 138 with the full XML, event registered earlier",
     lambda company, key, summary, full: (company.add_many([summary, full]), sim_evento.acknowledge(company, key)),
     [("progress", BUSCANDO)],
     ["chave"]),
    ("138 summary, event, XML at the first attempt",
     lambda company, key, summary, full: company.add_many([summary, full]),
     [("progress", BUSCANDO), ("progress", REGISTRANDO), aguardando(1), ("sleep", 3)],
     ["chave", "evento", "chave"]),
    ("137, event, XML at the second attempt",
     lambda company, key, summary, full: (company.add_many([summary, full]),
                                          setattr(sim_evento.state(company), "release_on_query", 2),
                                          company.sefaz.interpose(lambda request: sim_distribution.answer(
                                              company.sefaz, "137"))),
     [("progress", BUSCANDO), ("progress", REGISTRANDO), aguardando(1), ("sleep", 3), aguardando(2), ("sleep", 6)],
     ["chave", "evento", "chave", "chave"]),
    ("event already registered (duplicate), XML at the first attempt",
     lambda company, key, summary, full: (company.add_many([summary, full]), sim_evento.acknowledge(company, key),
                                          setattr(sim_evento.state(company), "release_on_query", 2)),
     [("progress", BUSCANDO), ("progress", REGISTRANDO), aguardando(1), ("sleep", 3)],
     ["chave", "evento", "chave"]),
]


@pytest.mark.parametrize("case, setup, journal_expected, requests_expected", PATHS, ids=[p[0] for p in PATHS])
def test_retrieval_paths(main, sefaz, company, pki, note, case, setup, journal_expected, requests_expected, folder,
                         service_moment):
    key, summary, full = note
    company.sefaz = sefaz
    setup(company, key, summary, full)
    journal = Journal(service_moment)
    path = retrieve(main, folder, pki, key, journal)
    assert journal.entries == journal_expected
    assert request_kinds(sefaz) == requests_expected
    assert Path(path).read_bytes() == full.xml
    assert os.path.dirname(path) == folder.xml_dir and path.endswith("_procNFe_v4.00.xsd.xml")
    # Every by-key query presents itself as version 1.1, on the distribution action.
    for request in sefaz.received:
        assert request.user_agent == "Borvalix/1.1"
    # A later retrieval finds the saved file without asking the service.
    sefaz.received.clear()
    again = Journal(service_moment)
    assert retrieve(main, folder, pki, key, again) == path
    assert again.entries == [] and sefaz.received == []


def test_second_attempt_leaves_logs_and_summary(main, sefaz, company, pki, note, folder, service_moment):
    key, summary, full = note
    company.add_many([summary, full])
    sim_evento.state(company).release_on_query = 2
    journal = Journal(service_moment)
    retrieve(main, folder, pki, key, journal)
    assert journal.entries[-2:] == [aguardando(2), ("sleep", 6)]
    assert log_names(main, folder) == sorted(["envio_chave_STAMP.xml"] * 3 + ["resposta_chave_STAMP.xml"] * 3
                                     + ["envio_ciencia_STAMP.xml", "resposta_ciencia_STAMP.xml"])
    # The summary of the first answer stays saved beside the full XML, and the Ciência sent is kept whole.
    assert sorted(os.listdir(folder.xml_dir)) == ["000000000000001_resNFe_v1.01.xsd.xml",
                                                "000000000000002_procNFe_v4.00.xsd.xml",
                                                "ID210210%s01_procEventoNFe_v1.00.xsd.xml" % key]


def test_without_progress_the_same_exchanges_happen(main, sefaz, company, pki, note, folder, service_moment):
    key, summary, full = note
    company.add_many([summary, full])
    sim_evento.state(company).release_on_query = 2
    journal = Journal(service_moment)
    retrieve(main, folder, pki, key, journal, progress=False)
    assert journal.entries == [("sleep", 3), ("sleep", 6)]
    assert request_kinds(sefaz) == ["chave", "evento", "chave", "chave"]


def test_never_released(main, sefaz, company, pki, note, folder, service_moment):
    key, summary, full = note
    company.add_many([summary, full])
    sim_evento.state(company).release_on_query = 99
    journal = Journal(service_moment)
    with pytest.raises(RuntimeError) as raised:
        retrieve(main, folder, pki, key, journal)
    assert str(raised.value) == NAO_LIBERADO
    assert journal.entries == [("progress", BUSCANDO), ("progress", REGISTRANDO), aguardando(1), ("sleep", 3),
                               aguardando(2), ("sleep", 6), aguardando(3), ("sleep", 10)]
    assert request_kinds(sefaz) == ["chave", "evento", "chave", "chave", "chave"]


@pytest.mark.parametrize("blocked_query", [1, 2, 3, 4])
def test_block_656_at_any_query_ends_the_retrieval(main, sefaz, company, pki, note, blocked_query, folder,
                                                   service_moment):
    key, summary, full = note
    company.add_many([summary, full])
    sim_evento.state(company).release_on_query = 99
    # Requests in order: query 1, the event, queries 2, 3 and 4.
    position = 1 if blocked_query == 1 else blocked_query + 1
    for _ in range(position - 1):
        sefaz.interpose(lambda request: None)
    sefaz.interpose(lambda request: sim_distribution.answer(sefaz, "656"))
    journal = Journal(service_moment)
    with pytest.raises(RuntimeError) as raised:
        retrieve(main, folder, pki, key, journal)
    assert str(raised.value) == BLOQUEIO
    assert len(sefaz.received) == position


def test_refused_event_ends_the_retrieval(main, sefaz, company, pki, docs, sim_clock, folder, service_moment):
    # Eleven days after its authorisation the summary still comes by key, but the
    # Ciência's ten days are over.
    late = docs.res_nfe(numero=77)
    company.add(late)
    sim_clock.advance(11 * 86400)
    journal = Journal(service_moment)
    with pytest.raises(RuntimeError) as raised:
        retrieve(main, folder, pki, late.key, journal)
    assert str(raised.value) == ("Não foi possível registrar a Ciência da Operação. O prazo para registrar este "
                                 "evento terminou. SEFAZ retornou 596: "
                                 + sim_evento.MOTIVOS["596"] + ": [10 dias]")
    assert journal.entries == [("progress", BUSCANDO), ("progress", REGISTRANDO)]
    assert request_kinds(sefaz) == ["chave", "evento"]


def test_other_by_key_code_is_an_error(main, sefaz, pki, note, folder, service_moment):
    key, _, _ = note
    sefaz.interpose(lambda request: sim_distribution.answer(sefaz, "640", motivo="Rejeição: sem permissão"))
    with pytest.raises(RuntimeError) as raised:
        retrieve(main, folder, pki, key, Journal(service_moment))
    assert str(raised.value) == ("Esta empresa não é parte desta NF-e; a SEFAZ não permite que ela baixe o XML. "
                                 "SEFAZ retornou 640: Rejeição: sem permissão")


def test_damaged_file_does_not_stop_the_local_search(main, sefaz, pki, note, folder, service_moment):
    key, _, full = note
    Path(folder.xml_dir, "000000000000001_procNFe_v4.00.xsd.xml").write_bytes(full.xml[: len(full.xml) // 2])
    Path(folder.xml_dir, "000000000000002_procNFe_v4.00.xsd.xml").write_bytes(full.xml)
    journal = Journal(service_moment)
    path = retrieve(main, folder, pki, key, journal)
    assert path == os.path.join(folder.xml_dir, "000000000000002_procNFe_v4.00.xsd.xml")
    assert journal.entries == [] and sefaz.received == []


@pytest.mark.parametrize("cstat, returns_the_file", [("138", True), ("137", False)])
def test_by_key_saves_documents_only_up_to_the_match(main, sefaz, company, pki, docs, note, cstat,
                                                      returns_the_file, folder):
    key, summary, full = note
    later = docs.proc_nfe(numero=9999)
    sefaz.interpose(lambda request: sim_distribution.answer(sefaz, cstat, docs=[
        company.add(summary), company.add(full), company.add(later)]))
    path = main.consultar_por_chave(folder, pki.cnpj, pki.company_pfx, pki.password, key, CUF_SP)
    # "Nothing found" stays the answer, but what came with it is kept.
    saved = os.path.join(folder.xml_dir, "000000000000002_procNFe_v4.00.xsd.xml")
    assert path == (saved if returns_the_file else None)
    assert Path(saved).read_bytes() == full.xml
    assert sorted(os.listdir(folder.xml_dir)) == ["000000000000001_resNFe_v1.01.xsd.xml",
                                                "000000000000002_procNFe_v4.00.xsd.xml"]


# -- the event exchange ---------------------------------------------------------

needs_xmlsec1 = pytest.mark.skipif(shutil.which("xmlsec1") is None, reason="xmlsec1 is not installed")


@needs_xmlsec1
def test_event_sent_verifies_with_an_outside_verifier(main, sefaz, company, pki, note, tmp_path, folder,
                                                      service_moment):
    key, summary, _ = note
    company.add(summary)
    answer = main.enviar_ciencia_operacao(folder, pki.cnpj, pki.company_pfx, pki.password, key, now=service_moment())
    assert answer[:2] == ("135", "Evento registrado e vinculado a NF-e")
    (request,) = sefaz.received
    (logged,) = Path(folder.log_dir).glob("envio_ciencia_*.xml")
    assert logged.read_bytes() == request.body
    assert request.user_agent == "Borvalix/1.1"
    assert request.headers["Content-Type"] == (
        'application/soap+xml; charset=utf-8; action="%s/wsdl/NFeRecepcaoEvento4/nfeRecepcaoEventoNF"' % NFE_NS)
    head, _, envelope = request.body.partition(b"\n")
    assert head == b"<?xml version='1.0' encoding='utf-8'?>" and b"\n" not in envelope
    # The published bare operation: nfeDadosMsg straight in Body.
    assert envelope.startswith(b'<soap12:Envelope xmlns:soap12="http://www.w3.org/2003/05/soap-envelope">'
                               b'<soap12:Body><ns0:nfeDadosMsg xmlns:ns0="%s/wsdl/NFeRecepcaoEvento4"><envEvento '
                               % NFE_NS.encode())
    assert envelope.endswith(b"</envEvento></ns0:nfeDadosMsg></soap12:Body></soap12:Envelope>")
    # envEvento travels as a document of its own inside nfeDadosMsg.
    env_evento = re.search(rb"<envEvento .*</envEvento>", envelope).group(0)
    assert env_evento.startswith(b'<envEvento xmlns="%s" versao="1.00"><idLote>' % NFE_NS.encode())
    document = tmp_path / "envEvento.xml"
    document.write_bytes(b'<?xml version="1.0" encoding="utf-8"?>\n' + env_evento)
    result = subprocess.run(["xmlsec1", "--verify", "--trusted-pem", pki.ca_pem,
                             "--enabled-reference-uris", "same-doc",
                             "--id-attr:Id", f"{NFE_NS}:infEvento", str(document)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr


def _ret_env_evento(batch, event=None, event_motivo="Motivo do evento"):
    inner = ""
    if event is not None:
        inner = (f'<retEvento versao="1.00"><infEvento><tpAmb>1</tpAmb><cStat>{event}</cStat>'
                 f"<xMotivo>{event_motivo}</xMotivo></infEvento></retEvento>")
    batch_xml = f"<cStat>{batch}</cStat><xMotivo>Lote de evento processado</xMotivo>" if batch else ""
    return (f'<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope">'
            f'<soap:Body><retEnvEvento xmlns="{NFE_NS}" versao="1.00"><idLote>1</idLote>{batch_xml}{inner}'
            f"</retEnvEvento></soap:Body></soap:Envelope>").encode()


def _sample(name):
    return (SAMPLES_DIR / name).read_bytes()


# (case, answer body, pair returned or error text)
EVENT_ANSWERS = [
    ("135 after batch 128", lambda: _ret_env_evento("128", "135", "Evento registrado e vinculado a NF-e"),
     ("135", "Evento registrado e vinculado a NF-e")),
    ("136", lambda: _ret_env_evento("128", "136", "Evento registrado, mas não vinculado a NF-e"),
     ("136", "Evento registrado, mas não vinculado a NF-e")),
    ("573 duplicate", lambda: _ret_env_evento("128", "573", "Rejeição: Duplicidade de evento"),
     ("573", "Rejeição: Duplicidade de evento")),
    ("refused after batch 128", lambda: _ret_env_evento("128", "650", "Rejeição: NF-e cancelada"),
     "Não foi possível registrar a Ciência da Operação. A NF-e está cancelada ou denegada; a SEFAZ não aceita "
     "este evento. SEFAZ retornou 650: Rejeição: NF-e cancelada"),
    ("no retEvento, batch code judged", lambda: _ret_env_evento("573"),
     ("573", "Lote de evento processado")),
    ("no retEvento, batch refused", lambda: _ret_env_evento("215"),
     "Não foi possível registrar a Ciência da Operação. SEFAZ retornou 215: Lote de evento processado"),
    ("no cStat at all", lambda: _ret_env_evento(None), re.compile(
        r"^A resposta da SEFAZ não traz o código de situação \(cStat\) e não pôde ser entendida\. A resposta "
        r"recebida foi guardada em .+resposta_ciencia_[0-9_]+\.xml\.$")),
    # The published answer's protocol and moment of registration travel with it.
    ("published answer 135", lambda: _sample("retEnvEvento_cStat128_retEvento135.xml"),
     ("135", "Evento registrado e vinculado a NF-e", "135170002269169", "2017-05-17T11:45:33-03:00")),
    ("published answer 155", lambda: _sample("retEnvEvento_cStat128_retEvento155.xml"), re.compile(
        r"^Não foi possível registrar a Ciência da Operação\. SEFAZ retornou 155: .+")),
]


@pytest.mark.parametrize("case, body, outcome", EVENT_ANSWERS, ids=[a[0] for a in EVENT_ANSWERS])
def test_event_answers(main, sefaz, pki, note, case, body, outcome, folder, service_moment):
    key, _, _ = note
    sefaz.reply_once(200, body())
    if isinstance(outcome, tuple):
        answer = main.enviar_ciencia_operacao(folder, pki.cnpj, pki.company_pfx, pki.password, key,
                                              now=service_moment())
        assert answer[:len(outcome)] == outcome
        return
    with pytest.raises(RuntimeError) as raised:
        main.enviar_ciencia_operacao(folder, pki.cnpj, pki.company_pfx, pki.password, key, now=service_moment())
    if isinstance(outcome, str):
        assert str(raised.value) == outcome
    else:
        assert outcome.match(str(raised.value))


def test_event_http_error_keeps_both_logs(main, sefaz, pki, note, folder, service_moment):
    key, _, _ = note
    sefaz.reply_once(500, b"<falha>erro interno</falha>")
    with pytest.raises(requests.HTTPError) as raised:
        main.enviar_ciencia_operacao(folder, pki.cnpj, pki.company_pfx, pki.password, key, now=service_moment())
    assert "500" in str(raised.value)
    assert log_names(main, folder) == ["envio_ciencia_STAMP.xml", "resposta_ciencia_STAMP.xml"]
    (response,) = Path(folder.log_dir).glob("resposta_ciencia_*.xml")
    assert response.read_bytes() == b"<falha>erro interno</falha>"


# -- the simulator's own checks of the event ------------------------------------

def _post_event(main, pki, sefaz, event_bytes):
    from lxml import etree

    body = main.build_evento_envelope(etree.fromstring(event_bytes))
    session = main.make_session(pki.company_pfx, pki.password)
    reply = session.post(sefaz.evento_url, data=body, headers=main.soap_headers(main.EVENTO_ACTION, "teste"),
                         timeout=30)
    root = etree.fromstring(reply.content)
    ret = next(root.iter(f"{{{NFE_NS}}}retEvento"))
    return next(ret.iter(f"{{{NFE_NS}}}cStat")).text


def test_simulator_refuses_tampered_or_foreign_signatures(main, sefaz, company, pki, note, event_pki, service_moment):
    key, summary, _ = note
    company.add(summary)
    good = main.build_ciencia_event_xml(pki.cnpj, key, pki.company_pfx, pki.password, now=service_moment())
    tampered = good.replace(b"<nSeqEvento>1</nSeqEvento>", b"<nSeqEvento>2</nSeqEvento>")
    # Signed correctly, but with a certificate other than the connection's.
    foreign = main.build_ciencia_event_xml(pki.cnpj, key, event_pki.pfx, event_pki.password, now=service_moment())
    assert _post_event(main, pki, sefaz, tampered) == "297"
    assert _post_event(main, pki, sefaz, foreign) == "290"
    assert company.events == []
    assert _post_event(main, pki, sefaz, good) == "135"
    assert _post_event(main, pki, sefaz, good) == "573"
    assert [event["chNFe"] for event in company.events] == [key]


# -- requests and the order of their steps --------------------------------------

def test_request_by_key(main, note):
    key, _, _ = note
    body = main.build_dist_chave_soap("11222333000181", key, "50")
    assert body == (
        b"<?xml version='1.0' encoding='utf-8'?>\n"
        b'<soap12:Envelope xmlns:soap12="http://www.w3.org/2003/05/soap-envelope"><soap12:Body>'
        b'<ns0:nfeDistDFeInteresse xmlns:ns0="http://www.portalfiscal.inf.br/nfe/wsdl/NFeDistribuicaoDFe">'
        b'<ns0:nfeDadosMsg><distDFeInt xmlns="http://www.portalfiscal.inf.br/nfe" versao="1.01"><tpAmb>1</tpAmb>'
        b"<cUFAutor>50</cUFAutor><CNPJ>11222333000181</CNPJ><consChNFe><chNFe>" + key.encode()
        + b"</chNFe></consChNFe></distDFeInt></ns0:nfeDadosMsg></ns0:nfeDistDFeInteresse></soap12:Body>"
        b"</soap12:Envelope>")
    from lxml import etree

    dist = next(etree.fromstring(body).iter(f"{{{NFE_NS}}}distDFeInt"))
    schema = official_schema("distDFeInt_v1.01.xsd")
    assert schema.validate(etree.fromstring(etree.tostring(dist))), schema.error_log


@pytest.mark.parametrize("operation, request_prefix, logged_before_session", [
    ("event", "envio_ciencia_", True),
    ("by key", "envio_chave_", False),
])
def test_session_opened_in_its_place(main, sefaz, company, pki, note, monkeypatch,
                                     operation, request_prefix, logged_before_session, folder, service_moment):
    key, summary, _ = note
    company.add(summary)
    seen = []
    sessions = []
    real_make_session = main.make_session

    def watching_make_session(cert_path, password):
        seen.append(any(name.startswith(request_prefix) for name in os.listdir(folder.log_dir)))
        sessions.append(real_make_session(cert_path, password))
        return sessions[-1]

    monkeypatch.setattr(main, "make_session", watching_make_session)
    if operation == "event":
        main.enviar_ciencia_operacao(folder, pki.cnpj, pki.company_pfx, pki.password, key, now=service_moment())
    else:
        main.consultar_por_chave(folder, pki.cnpj, pki.company_pfx, pki.password, key, CUF_SP)
    assert seen == [logged_before_session]
    # No session outlives its operation: its connections are closed once it ends.
    (session,) = sessions
    assert all(not adapter.poolmanager.pools for adapter in session.adapters.values())


def test_note_of_a_supplier_with_letters_in_its_cnpj(main, sefaz, pki, docs, folder, service_moment):
    company = sefaz.company(pki.cnpj)
    supplier = docs.cnpj_with_check_digits("12ABC34501DE")
    full = docs.proc_nfe(numero=55, emit_cnpj=supplier)
    company.add_many([docs.res_nfe(full.key, numero=55, emit_cnpj=supplier), full])
    journal = Journal(service_moment)
    path = retrieve(main, folder, pki, full.key, journal)
    assert Path(path).read_bytes() == full.xml
    assert request_kinds(sefaz) == ["chave", "evento", "chave"]
    assert [event["chNFe"] for event in company.events] == [full.key]
    assert main.find_full_xml(folder, full.key.lower()) == path


def test_answers_by_key_without_nsu_never_overwrite_each_other(main, sefaz, company, pki, docs, folder):
    # The service may hand documents out by key with no NSU (or NSU 0): two notes, two files.
    company.by_key_without_nsu = True
    first, second = docs.proc_nfe(numero=71), docs.proc_nfe(numero=72)
    company.add_many([first, second])
    paths = [main.consultar_por_chave(folder, pki.cnpj, pki.company_pfx, pki.password, full.key, CUF_SP)
             for full in (first, second)]
    assert [os.path.basename(path) for path in paths] == ["NFe%s_procNFe_v4.00.xsd.xml" % full.key
                                                          for full in (first, second)]
    for path, full in zip(paths, (first, second), strict=True):
        assert open(path, "rb").read() == full.xml
        assert main.find_full_xml(folder, full.key) == path
    assert main.recover_ult_nsu(folder, {}) == "0" * 15
