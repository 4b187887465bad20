"""The folder an ERP reads: every full document handed on by key and month, nothing lost while
the folder cannot be reached, a different file under the same name kept."""

import json
import os

import pytest
from handoff_helpers import xml_dir
from sefaz_sim import documents as docs

CNPJ = docs.COMPANY_CNPJ
JULY = "2026-07-10T10:15:00-03:00"


def _folder(main, destino, receiver):
    return main.IntegrationFolder(
        str(destino), CNPJ, os.path.join(main.DATA_DIR, main.INTEGRATION_PENDING_FILE),
        note_emissao=lambda key: main._field_text(receiver.historico.get(key, {}), "emissao"))


def _tree(folder):
    return {os.path.relpath(os.path.join(top, name), folder).replace(os.sep, "/")
            for top, _dirs, names in os.walk(folder) for name in names}


@pytest.fixture
def received(receiver):
    """A summary and the full note of the 31st of July (late in its own offset), its cancellation,
    and a note known only by its summary."""
    summary, full = docs.note_pair(numero=11, emit_name="FORNECEDOR A", valor="1234.56",
                                   dh_emi="2026-07-31T23:30:00-03:00")
    only_summary = docs.res_nfe(numero=12)
    cancel = docs.proc_evento(full.key)
    paths = receiver.receive(summary, full, only_summary, cancel)
    return paths, full.key


def _expected(key):
    return {"%s/2026-07/NFe/%s-procNFe.xml" % (CNPJ, key),
            "%s/2026-07/Eventos/110111%s01-procEventoNFe.xml" % (CNPJ, key)}


def test_full_documents_reach_the_folder_summaries_never(main, receiver, received, tmp_path):
    paths, key = received
    destino = tmp_path / "ERP com espaço e acentuação"
    destino.mkdir()
    report = _folder(main, destino, receiver).hand_on(paths)
    assert set(report.escritos) == _tree(destino) == _expected(key)
    stored = {os.path.basename(path): open(path, "rb").read() for path in paths}
    assert (destino / CNPJ / "2026-07" / "NFe" / ("%s-procNFe.xml" % key)).read_bytes() in stored.values()

    again = _folder(main, destino, receiver).hand_on(paths)
    assert (again.escritos, again.iguais, again.aguardando) == ([], 2, 0)


@pytest.mark.parametrize("obstacle", ["folder not there yet", "a file where a folder should be"])
def test_an_unreachable_folder_keeps_the_documents_waiting_across_a_restart(main, receiver, received, tmp_path,
                                                                           obstacle):
    paths, key = received
    destino = tmp_path / "compartilhamento"
    if obstacle == "a file where a folder should be":
        destino.mkdir()
        (destino / CNPJ).write_bytes(b"")

    report = _folder(main, destino, receiver).hand_on(paths)
    assert report.escritos == [] and report.aguardando == 2
    assert "não está acessível" in report.falha

    restarted = _folder(main, destino, receiver)
    assert restarted.pending_text() == "2 documentos aguardando a pasta de integração"
    if obstacle == "a file where a folder should be":
        (destino / CNPJ).unlink()
    else:
        destino.mkdir()
    report = restarted.flush()
    assert set(report.escritos) == _tree(destino) == _expected(key)
    assert (report.aguardando, restarted.pending_text()) == (0, "")
    with open(os.path.join(main.DATA_DIR, main.INTEGRATION_PENDING_FILE), encoding="utf-8") as handle:
        assert json.load(handle) == {"documentos": []}


def test_a_different_file_under_the_same_name_is_kept_and_reported(main, receiver, received, tmp_path):
    paths, key = received
    destino = tmp_path / "erp"
    note = destino / CNPJ / "2026-07" / "NFe" / ("%s-procNFe.xml" % key)
    note.parent.mkdir(parents=True)
    note.write_bytes(b"<editado pelo ERP/>")

    report = _folder(main, destino, receiver).hand_on(paths)

    assert note.read_bytes() == b"<editado pelo ERP/>"
    kept = note.with_name("%s-procNFe_2.xml" % key)
    assert report.mantidos_ambos == [(_relpath(note, destino), str(kept))]
    assert kept.read_bytes().startswith(b"<nfeProc")


def _relpath(path, folder):
    return os.path.relpath(path, folder).replace(os.sep, "/")


def test_fill_hands_on_everything_already_stored(main, receiver, received, tmp_path):
    _paths, key = received
    older = docs.proc_nfe(numero=5, dh_emi="2026-05-02T08:00:00-03:00")
    receiver.receive(older)
    destino = tmp_path / "erp"
    destino.mkdir()
    folder = _folder(main, destino, receiver)
    stored = main.StoredDocuments(xml_dir(main), os.path.join(main.DATA_DIR, main.STORED_INDEX_FILE)).scan()

    report = folder.fill(stored)

    assert set(report.escritos) == _tree(destino) == _expected(key) | {
        "%s/2026-05/NFe/%s-procNFe.xml" % (CNPJ, older.key)}


def test_a_waiting_document_whose_file_is_gone_is_dropped_and_named(main, receiver, received, tmp_path):
    paths, _key = received
    folder = _folder(main, tmp_path / "ainda_nao", receiver)
    folder.hand_on(paths)
    os.remove(paths[1])
    (tmp_path / "ainda_nao").mkdir()
    report = folder.flush()
    assert report.sem_origem == [paths[1]] and len(report.escritos) == 1 and report.aguardando == 0


def test_a_damaged_waiting_list_names_no_place_outside_the_folder(main, receiver, tmp_path):
    stored = receiver.receive(docs.proc_nfe(numero=3))[0]
    pending = os.path.join(main.DATA_DIR, main.INTEGRATION_PENDING_FILE)
    with open(pending, "w", encoding="utf-8") as handle:
        json.dump({"documentos": [{"arquivo": stored, "destino": ["..", "..", "..", "fora.xml"]},
                                  {"arquivo": stored, "destino": [CNPJ, "2026-07", "NFe", "C:fora.xml"]},
                                  "lixo"]}, handle)
    destino = tmp_path / "erp"
    destino.mkdir()
    assert _folder(main, destino, receiver).flush().escritos == []
    with open(pending, "w", encoding="utf-8") as handle:
        handle.write("{cortado")
    assert _folder(main, destino, receiver).pending_count == 0
    assert os.listdir(destino) == [] and not (tmp_path / "fora.xml").exists()
