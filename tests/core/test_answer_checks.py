"""What the transport and the distribution query refuse or survive, against the
simulator over HTTPS: redirects, oversized bodies and documents, the overall
deadline, unreadable documents, the page bound, deleted folders, durability."""

import base64
import gzip
import http.server
import os
import shutil
import ssl
import threading
import time
import tracemalloc
import zlib
from types import SimpleNamespace

import pytest
import requests
from testbase import COMPANY_CNPJ

from sefaz_sim import documents
from sefaz_sim.distribution import answer


def _run(main, folder, pki, nsu="0", pacing=None):
    return main.consultar(folder, COMPANY_CNPJ, pki.company_pfx, pki.password, nsu, "50", pacing=pacing)


def _bomb(size):
    compressor = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    chunk = b"\0" * (1 << 20)
    parts = [compressor.compress(chunk) for _ in range(size >> 20)]
    return b"".join(parts) + compressor.flush()


@pytest.fixture
def redirecting_server(pki):
    """An HTTPS server that answers every POST with a 307 to the address it is given."""
    target = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):  # noqa: N802 - http.server's naming
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            self.send_response(307)
            self.send_header("Location", target["url"])
            self.send_header("Content-Length", "0")
            self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pki.server_cert_pem, pki.server_key_pem)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield target, "https://127.0.0.1:%d/NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx" % server.server_address[1]
    server.shutdown()
    server.server_close()


def test_a_redirect_is_not_followed(main, pki, sefaz, company, monkeypatch, redirecting_server, folder):
    company.add(documents.res_nfe(numero=1))
    target, url = redirecting_server
    target["url"] = sefaz.dist_url
    monkeypatch.setenv("TAVRO_DIST_URL", url)
    with pytest.raises(RuntimeError) as raised:
        _run(main, folder, pki)
    assert str(raised.value) == main.ERR_REDIRECIONAMENTO.format(status=307, location=sefaz.dist_url)
    assert sefaz.received == [] and os.listdir(folder.xml_dir) == []


def test_a_body_over_the_cap_is_refused_and_never_read_whole(main, pki, sefaz, company, monkeypatch, folder):
    company.add_many(documents.res_nfe(numero=n) for n in range(1, 31))
    monkeypatch.setattr(main, "MAX_RESPONSE_BYTES", 4 * 1024)
    with pytest.raises(RuntimeError) as raised:
        _run(main, folder, pki)
    assert str(raised.value) == main.ERR_RESPOSTA_GRANDE
    assert os.listdir(folder.xml_dir) == []
    # Refused from its declared length: nothing of it reached the log.
    response_log = [name for name in os.listdir(folder.log_dir) if name.startswith("resposta_")]
    assert len(response_log) == 1
    assert os.path.getsize(os.path.join(folder.log_dir, response_log[0])) <= 4 * 1024


def test_a_body_without_length_is_cut_at_the_cap(main, monkeypatch):
    class Response:
        headers = {}

        def iter_content(self, size):
            while True:
                yield b"x" * size

    monkeypatch.setattr(main, "MAX_RESPONSE_BYTES", 100 * 1024)

    class Log:
        written = 0

        def write(self, piece):
            Log.written += len(piece)

    with pytest.raises(RuntimeError, match="64 MiB"):
        main._read_capped_body(Response(), Log())
    assert Log.written <= 100 * 1024


@pytest.fixture
def trickling_server(pki):
    """An HTTPS server that answers 200 and then sends its body one byte every 0.2 s, for a minute."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def do_POST(self):  # noqa: N802 - http.server's naming
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            self.send_response(200)
            self.send_header("Content-Type", "application/soap+xml; charset=utf-8")
            self.end_headers()
            try:
                for _ in range(300):
                    self.wfile.write(b" ")
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pki.server_cert_pem, pki.server_key_pem)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield "https://127.0.0.1:%d/NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx" % server.server_address[1]
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("service", ["silent", "trickling"])
def test_the_exchange_has_an_overall_deadline_and_leaves_no_thread(main, pki, sefaz, monkeypatch, folder,
                                                                    trickling_server, service):
    monkeypatch.setattr(main, "EXCHANGE_DEADLINE_SECONDS", 1)
    if service == "silent":
        sefaz.stall_once()
    else:
        monkeypatch.setenv("TAVRO_DIST_URL", trickling_server)
    started = time.monotonic()
    with pytest.raises(RuntimeError) as raised:
        _run(main, folder, pki)
    assert time.monotonic() - started < 1 + 5
    assert str(raised.value) == main.ERR_PRAZO_ESGOTADO
    assert [thread for thread in threading.enumerate() if thread.name == "troca-soap"] == []


def test_a_docZip_bomb_is_refused_at_the_byte_cap_without_holding_more(main):
    bomb = _bomb(160 << 20)
    element = main.etree.Element("docZip", NSU="000000000000001", schema="resNFe_v1.01.xsd")
    element.text = base64.b64encode(bomb).decode()
    tracemalloc.start()
    try:
        with pytest.raises(ValueError) as raised:
            main.decode_doc(element)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert str(raised.value) == main.ERR_DOCUMENTO_GRANDE
    assert peak < main.MAX_DOCUMENT_BYTES + (8 << 20)


def test_gzip_of_several_members_decodes_whole(main):
    data = gzip.compress(b"<a>") + gzip.compress(b"1</a>")
    assert main.gunzip_capped(data, 1000) == b"<a>1</a>"
    with pytest.raises(ValueError):
        main.gunzip_capped(gzip.compress(b"x" * 1001), 1000)


def test_unreadable_documents_are_kept_aside_and_the_query_goes_on(main, pki, sefaz, company, folder):
    company.add(documents.res_nfe(numero=1))
    company.add(b"<broken", schema="resNFe_v1.01.xsd")
    bomb = company.add(documents.res_nfe(numero=3))
    company.add(documents.res_nfe(numero=4))
    original = documents.doc_zip_text

    def with_bomb(xml):
        return base64.b64encode(_bomb(80 << 20)).decode() if xml == bomb.xml else original(xml)

    documents.doc_zip_text = with_bomb
    try:
        result = _run(main, folder, pki)
    finally:
        documents.doc_zip_text = original
    assert [row["numero"] for row in result.notas] == ["1", "4"]
    assert (result.ult_nsu, result.cstat) == ("000000000000004", "138")
    kept = sorted(name for name in os.listdir(folder.xml_dir) if name.endswith(".docZip"))
    assert kept == ["000000000000002_resNFe_v1.01.xsd_NAO_DECODIFICADO.docZip",
                    "000000000000003_resNFe_v1.01.xsd_NAO_DECODIFICADO.docZip"]
    raw = main.parse_xml(open(os.path.join(folder.xml_dir, kept[0]), "rb").read())
    assert gzip.decompress(base64.b64decode(raw.text)) == b"<broken"
    assert len(result.avisos) == 2
    assert "NSU 000000000000002" in result.avisos[0] and kept[0] in result.avisos[0]
    assert main.ERR_DOCUMENTO_GRANDE in result.avisos[1]


def test_a_docZip_whose_nsu_cannot_be_believed_is_kept_and_the_page_stored(main, pki, sefaz, company, folder):
    stored = company.add_many(documents.res_nfe(numero=n) for n in range(1, 4))
    strays = [SimpleNamespace(nsu_text="0", schema="resNFe_v1.01.xsd", xml=documents.res_nfe(numero=n).xml)
              for n in (8, 9)]

    def page(request):
        ret = answer(sefaz, "138", 3, 3, [stored[0], stored[1], stored[1], stored[2]] + strays)
        zips = ret.findall(".//{*}docZip")
        zips[4].set("NSU", "9" * 300)                 # "File name too long" once
        zips[5].set("NSU", "000000000000099")         # beyond the page's ultNSU
        return ret

    sefaz.interpose(page)
    result = _run(main, folder, pki)
    assert [row["numero"] for row in result.notas] == ["1", "2", "3"]
    assert result.ult_nsu == "000000000000003"
    kept = sorted(name for name in os.listdir(folder.xml_dir) if name.endswith(".docZip"))
    assert len(kept) == 3 and all(name.startswith("docZip_recusado_") for name in kept)
    assert [aviso.split(", ")[1] for aviso in result.avisos] == [
        "repetido no mesmo lote", "que não é um NSU válido",
        "fora do lote pedido (NSU 000000000000001 a 000000000000003)"]
    assert all(any(name in aviso for name in kept) for aviso in result.avisos)
    assert len(result.avisos[1]) < 400  # the NSU is shown cut short


def test_a_query_stops_at_its_page_bound_and_the_next_goes_on(main, pki, sefaz, company, monkeypatch, folder):
    company.add_many(documents.res_nfe(numero=n) for n in range(1, 6))
    sefaz.page_size = 1
    monkeypatch.setattr(main, "MAX_PAGES_PER_QUERY", 2)
    pacing = main.QueryPacing(folder, clock=sefaz.clock)
    result = _run(main, folder, pki, pacing=pacing)
    rows, nsu, max_nsu, cstat = result.notas, result.ult_nsu, result.max_nsu, result.cstat
    assert (len(rows), nsu, max_nsu, cstat) == (2, "000000000000002", "000000000000005", "138")
    assert pacing.nsu_due(COMPANY_CNPJ) == (sefaz.clock(), False)  # due at the next tick
    result = _run(main, folder, pki, nsu=nsu, pacing=pacing)
    rows, nsu = result.notas, result.ult_nsu
    assert (len(rows), nsu) == (2, "000000000000004")


def test_data_subfolders_deleted_while_running_are_made_again(main, pki, company, folder):
    company.add(documents.res_nfe(numero=1))
    shutil.rmtree(folder.xml_dir)
    shutil.rmtree(folder.log_dir)
    rows = _run(main, folder, pki).notas
    assert os.path.isfile(rows[0]["arquivo"]) and len(os.listdir(folder.log_dir)) == 2


def test_a_page_that_fails_its_checks_after_another_keeps_the_first(main, pki, sefaz, company, folder):
    stored = company.add_many(documents.res_nfe(numero=n) for n in range(1, 5))
    sefaz.interpose(lambda request: answer(sefaz, "138", 2, 4, stored[:2]))
    sefaz.interpose(lambda request: answer(sefaz, "138", 9, 4, stored[2:]))
    with pytest.raises(main.ConsultaInterrompida, match="acima do maxNSU") as raised:
        _run(main, folder, pki)
    rows, nsu = raised.value.result.notas, raised.value.result.ult_nsu
    assert ([row["numero"] for row in rows], nsu) == (["1", "2"], "000000000000002")
    assert sorted(os.listdir(folder.xml_dir)) == ["000000000000001_resNFe_v1.01.xsd.xml",
                                                "000000000000002_resNFe_v1.01.xsd.xml"]


@pytest.mark.parametrize("case, reply, wait, demanded", [
    ("rejection without NSUs", lambda s: answer(s, "593"), 600, False),
    ("rejection saying nothing more", lambda s: answer(s, "999", 3, 3), 3660, True),
    ("everything fetched", lambda s: answer(s, "138", 3, 3), 3660, True),
    ("nothing new", lambda s: answer(s, "137", 3, 3), 3660, True),
    ("ultNSU above maxNSU", lambda s: answer(s, "138", 4, 3), 600, False),
    ("block", lambda s: answer(s, "656", 3, 0, motivo="Rejeicao: Consumo Indevido"), 3660, True),
    ("HTTP 503", lambda s: main_http(503), 600, False),
], ids=lambda value: value if isinstance(value, str) else "")
def test_each_outcome_sets_the_next_due_time(main, pki, sefaz, case, reply, wait, demanded, folder):
    pacing = main.QueryPacing(folder, clock=sefaz.clock)
    sefaz.interpose(lambda request: reply(sefaz))
    if case in ("everything fetched", "nothing new"):
        _run(main, folder, pki, pacing=pacing)
    else:
        with pytest.raises((RuntimeError, requests.HTTPError)):
            _run(main, folder, pki, pacing=pacing)
    assert pacing.nsu_due(COMPANY_CNPJ) == (sefaz.clock() + wait, demanded)


def main_http(status):
    from sefaz_sim import HttpReply

    return HttpReply(status, b"indisponivel", "text/plain")
