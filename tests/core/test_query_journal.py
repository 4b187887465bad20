"""The query's journal: every page on disk before the next request, a torn tail
recognised and dropped, the files of folded pages made durable, documents made
again from it."""

import base64
import os
import zlib

import pytest
from testbase import COMPANY_CNPJ

from sefaz_sim import HttpReply, documents


def _run(main, folder, pki, nsu="0"):
    return main.consultar(folder, COMPANY_CNPJ, pki.company_pfx, pki.password, nsu, "50",
                          journal=folder.journal)


def test_each_page_is_on_disk_before_the_next_request(main, pki, sefaz, company, monkeypatch, folder):
    company.add_many(documents.res_nfe(numero=n) for n in range(1, 6))
    sefaz.page_size = 2
    events = []
    real_fsync, real_exchange = os.fsync, main.soap_exchange

    def fsync(descriptor):
        events.append(("disco", os.path.basename(os.readlink("/proc/self/fd/%d" % descriptor))))
        real_fsync(descriptor)

    def exchange(*args):
        events.append(("pedido", main.text(main.parse_xml(args[3]), "ultNSU")))
        return real_exchange(*args)

    monkeypatch.setattr(main.os, "fsync", fsync)
    monkeypatch.setattr(main, "soap_exchange", exchange)
    result = _run(main, folder, pki)
    assert [row["numero"] for row in result.notas] == ["1", "2", "3", "4", "5"]
    assert events == [("disco", "diario_consulta.txt"), ("pedido", "000000000000000"), ("disco", "diario_consulta.txt"),
                      ("pedido", "000000000000002"), ("disco", "diario_consulta.txt"),
                      ("pedido", "000000000000004"), ("disco", "diario_consulta.txt")]
    entries = folder.journal.read()[0]
    assert [(entry["t"], entry.get("ult"), entry.get("segue")) for entry in entries] == [
        ("pedido", None, None), ("lote", "000000000000002", True), ("lote", "000000000000004", True),
        ("lote", "000000000000005", False)]
    for entry in entries[1:]:
        for kept in entry["arquivos"]:
            with open(os.path.join(folder.xml_dir, kept["nome"]), "rb") as handle:
                assert handle.read() == base64.b64decode(kept["dados"])
        assert [record["arquivo"] for record in entry["registros"]] == [
            os.path.join(folder.xml_dir, kept["nome"]) for kept in entry["arquivos"]]
    assert not [name for name in os.listdir(folder.xml_dir) if not name.endswith(".xml")]


LINES = [{"t": "pedido", "nsu": "000000000000000"}, {"t": "lote", "ult": "000000000000002", "segue": True},
         {"t": "incorporado"}]


@pytest.mark.parametrize("case, damage, whole", [
    ("cut in the last line", lambda data: data[:-7], 2),
    ("last line without its break", lambda data: data[:-1], 2),
    ("a byte changed in the second line", lambda data: data.replace(b"000000000000002", b"000000000000003"), 1),
    ("a length beyond the end", lambda data: data + b"000000ff 00000000 {}\n", 3),
    ("garbage after the lines", lambda data: data + b"\x00\x00\x00\x00", 3),
    ("a line that is no map", lambda data: data + b"00000002 %08x []\n" % zlib.crc32(b"[]"), 3),
], ids=lambda value: value if isinstance(value, str) else "")
def test_a_torn_tail_is_dropped_and_the_journal_goes_on(main, folder, case, damage, whole):
    data = b"".join(main.journal_line(entry) for entry in LINES)
    with open(folder.journal.path, "wb") as handle:
        handle.write(damage(data))
    assert folder.journal.read()[0] == LINES[:whole]
    assert folder.journal.repair() == LINES[:whole]
    folder.journal.append({"t": "pedido", "nsu": "000000000000009"})
    assert folder.journal.read()[0] == LINES[:whole] + [{"t": "pedido", "nsu": "000000000000009"}]


def test_settling_makes_folded_files_durable_and_keeps_the_page_on_the_wire(main, pki, sefaz, company, monkeypatch,
                                                                             folder):
    company.add_many(documents.res_nfe(numero=n) for n in range(1, 5))
    sefaz.page_size = 2
    sefaz.interpose(lambda request: None)
    sefaz.interpose(lambda request: HttpReply(503, b"indisponivel", "text/plain"))
    with pytest.raises(main.ConsultaInterrompida):
        _run(main, folder, pki)  # the second page's request went out, its answer never came
    folder.journal.append({"t": "incorporado"})
    assert folder.journal.pages().no_ar == 2
    synced = []
    real_fsync = os.fsync
    monkeypatch.setattr(main.os, "fsync", lambda fd: synced.append(os.readlink("/proc/self/fd/%d" % fd))
                        or real_fsync(fd))
    pages = folder.journal.settle(folder.xml_dir)
    assert {os.path.basename(path) for path in synced} >= {"000000000000001_resNFe_v1.01.xsd.xml",
                                                            "000000000000002_resNFe_v1.01.xsd.xml"}
    assert folder.journal.read()[0] == [{"t": "pedido", "nsu": "000000000000002"}]
    assert pages == main.JournalPages([], [], 2)


@pytest.mark.parametrize("before, kept_at", [
    ("missing", "000000000000001_resNFe_v1.01.xsd.xml"),
    ("zeroed", "000000000000001_resNFe_v1.01.xsd.xml"),
    ("another document", "000000000000001_resNFe_v1.01.xsd_2.xml"),
    ("whole", "000000000000001_resNFe_v1.01.xsd.xml"),
])
def test_documents_are_made_again_from_the_journal(main, pki, sefaz, company, folder, before, kept_at):
    doc = company.add(documents.res_nfe(numero=1))
    _run(main, folder, pki)
    path = os.path.join(folder.xml_dir, "000000000000001_resNFe_v1.01.xsd.xml")
    if before == "missing":
        os.remove(path)
    elif before != "whole":
        with open(path, "wb") as handle:
            handle.write(b"\0" * len(doc.xml) if before == "zeroed" else b"<outro/>")
    answers = folder.journal.pages().novos
    where = main.restore_journal_files(folder.xml_dir, answers)
    records, facts = main.journal_records(answers, where)
    with open(os.path.join(folder.xml_dir, kept_at), "rb") as handle:
        assert handle.read() == doc.xml
    assert records[0]["arquivo"] == facts[0]["arquivo"] == os.path.join(folder.xml_dir, kept_at)
