"""The month's export: one ZIP with the month's tree, the listing as CSV and as a spreadsheet,
the DANFEs when asked; what it names and what it refuses; the documents that arrive later."""

import csv
import errno
import io
import os
import shutil
import subprocess
import threading
import types
import zipfile

import pytest
from handoff_helpers import xml_dir, zip_names
from lxml import etree
from sefaz_sim import documents as docs

CNPJ = docs.COMPANY_CNPJ
LETTERS_CNPJ = docs.cnpj_with_check_digits("12ABC34501DE")
HEADER = ["Chave", "Número", "Série", "Emissão", "CNPJ Emitente", "Emitente", "UF", "Valor", "Situação",
          "Manifestação", "Lançada", "XML"]
AWKWARD_NAME = 'METALÚRGICA "AÇO; FORTE"\nLTDA'


@pytest.fixture
def july(receiver):
    """July's notes as the register knows them, and one of August's first minutes."""
    booked_summary, booked = docs.note_pair(numero=11, emit_name=AWKWARD_NAME, valor="1234.56")
    booked = booked._replace(xml=booked.xml.replace(b"<UF>SP</UF>", b"<UF>PR</UF>", 1))  # issuer in Paraná
    only_summary = docs.res_nfe(numero=12, emit_cnpj=LETTERS_CNPJ, emit_name="FORNECEDOR ALFA", valor="99.90")
    formula = docs.res_nfe(numero=13, emit_name="=HYPERLINK(\"http://x\")", valor="10.00")
    cancelled = docs.proc_nfe(numero=14, emit_name="FORNECEDOR CANCELOU")
    confirmed = docs.proc_nfe(numero=15, emit_name="FORNECEDOR CONFIRMADO")
    last_minute = docs.proc_nfe(numero=16, dh_emi="2026-07-31T23:30:00-03:00")
    august = docs.proc_nfe(numero=17, dh_emi="2026-08-01T00:30:00-03:00")
    receiver.receive(booked_summary, booked, only_summary, formula, cancelled, confirmed, last_minute, august,
                     docs.proc_evento(cancelled.key),
                     docs.proc_evento(confirmed.key, tp_evento="210200", author_cnpj=CNPJ))
    receiver.lancamentos[booked.key] = True
    return types.SimpleNamespace(booked=booked.key, only_summary=only_summary.key, formula=formula.key,
                                 cancelled=cancelled.key, confirmed=confirmed.key, last_minute=last_minute.key,
                                 august=august.key)


def _tree(keys, events=()):
    return (["%s/2026-07/NFe/%s-procNFe.xml" % (CNPJ, key) for key in keys]
            + ["%s/2026-07/Eventos/%s%s01-procEventoNFe.xml" % (CNPJ, tp, key) for tp, key in events])


def _listing(zip_path, name):
    with zipfile.ZipFile(zip_path) as archive:
        return archive.read(name)


def test_the_zip_holds_the_months_tree_the_listings_and_names_the_summaries(receiver, july, tmp_path):
    destino = tmp_path / "Exportações do mês"
    destino.mkdir()
    result = receiver.export(destino).run()

    assert result.arquivo == str(destino / ("%s_2026-07.zip" % CNPJ))
    assert zip_names(result.arquivo) == sorted(
        _tree([july.booked, july.cancelled, july.confirmed, july.last_minute],
              [("110111", july.cancelled), ("210200", july.confirmed)])
        + ["notas_%s_2026-07.csv" % CNPJ, "notas_%s_2026-07.xlsx" % CNPJ])
    assert (result.notas, result.xml, result.eventos) == (6, 6, 2)
    assert sorted(result.so_resumo) == sorted([july.only_summary, july.formula])
    assert "2 notas só com resumo: " in result.mensagem
    assert "nº 12 de FORNECEDOR ALFA" in result.mensagem and "nº 13 de =HYPERLINK" in result.mensagem
    assert os.listdir(destino) == ["%s_2026-07.zip" % CNPJ]


def test_the_csv_reads_back_in_excels_dialect(receiver, july, tmp_path):
    data = _listing(receiver.export(tmp_path).run().arquivo, "notas_%s_2026-07.csv" % CNPJ)

    assert data.startswith(b"\xef\xbb\xbf")
    assert data.endswith(b"\r\n") and b"\n" not in data.replace(b"\r\n", b"").replace(b"\nLTDA", b"")
    rows = list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline=""), delimiter=";"))
    assert rows[0] == HEADER
    by_key = {row[0]: dict(zip(HEADER, row, strict=True)) for row in rows[1:]}
    assert set(by_key) == {july.booked, july.only_summary, july.formula, july.cancelled, july.confirmed,
                           july.last_minute}
    assert by_key[july.booked] == {
        "Chave": july.booked, "Número": "11", "Série": "1", "Emissão": "10/07/2026",
        "CNPJ Emitente": "07.705.364/0001-16", "Emitente": AWKWARD_NAME, "UF": "PR", "Valor": "1.234,56",
        "Situação": "Autorizada", "Manifestação": "", "Lançada": "Sim", "XML": "Completo"}
    summary = by_key[july.only_summary]
    assert (summary["CNPJ Emitente"], summary["UF"], summary["Série"], summary["Valor"], summary["XML"],
            summary["Lançada"]) == ("12.ABC.345/01DE-35", "SP", "1", "99,90", "Resumo", "Não")
    assert by_key[july.formula]["Emitente"] == "'=HYPERLINK(\"http://x\")"
    assert by_key[july.cancelled]["Situação"] == "Cancelada"
    assert by_key[july.confirmed]["Manifestação"] == "Confirmada"
    assert by_key[july.last_minute]["Emissão"] == "31/07/2026"


def _fods_cells(fods_path):
    # (value type, value, text shown) of every cell, row by row, as LibreOffice read the file.
    table = "{urn:oasis:names:tc:opendocument:xmlns:table:1.0}"
    office = "{urn:oasis:names:tc:opendocument:xmlns:office:1.0}"
    paragraph = "{urn:oasis:names:tc:opendocument:xmlns:text:1.0}p"
    rows = []
    for row in etree.parse(str(fods_path)).iter(table + "table-row"):
        cells = [(cell.get(office + "value-type"), cell.get(office + "value") or cell.get(office + "date-value"),
                  "\n".join("".join(line.itertext()).strip() for line in cell.iter(paragraph)))
                 for cell in row.iter(table + "table-cell")]
        if any(cell[0] for cell in cells):
            rows.append(cells)
    return rows


def test_the_spreadsheet_cells_read_back_through_libreoffice(receiver, july, tmp_path):
    soffice = shutil.which("soffice")
    assert soffice, "LibreOffice is missing: run scripts/setup.sh"
    workbook = tmp_path / "notas.xlsx"
    workbook.write_bytes(_listing(receiver.export(tmp_path).run().arquivo, "notas_%s_2026-07.xlsx" % CNPJ))
    subprocess.run([soffice, "--headless", "-env:UserInstallation=file://%s" % (tmp_path / "perfil"),
                    "--convert-to", "fods", "--outdir", str(tmp_path), str(workbook)],
                   check=True, capture_output=True, timeout=120)

    rows = _fods_cells(tmp_path / "notas.fods")
    assert [cell[2] for cell in rows[0][:12]] == HEADER
    booked = next(row for row in rows if row[0][2] == july.booked)
    key, number, series, issued, cnpj, name, uf, value = booked[:8]
    assert key == ("string", None, july.booked)                    # 44 characters, not 3,52E+43
    assert cnpj == ("string", None, "07.705.364/0001-16")
    assert number[:2] == ("float", "11") and series[:2] == ("float", "1")
    assert issued[:2] == ("date", "2026-07-10") and issued[2] == "10/07/2026"
    # A number with thousands grouped and two decimals: 1.234,56 in a Brazilian Excel.
    assert value[:2] == ("float", "1234.56") and value[2] in ("1,234.56", "1.234,56")
    assert (name[2], uf[2]) == (AWKWARD_NAME, "PR")
    formula = next(row for row in rows if row[0][2] == july.formula)
    assert formula[5] == ("string", None, "=HYPERLINK(\"http://x\")")
    letters = next(row for row in rows if row[0][2] == july.only_summary)
    assert letters[4] == ("string", None, "12.ABC.345/01DE-35")


def test_a_month_without_notes_gives_the_header_and_says_so(receiver, july, tmp_path):
    result = receiver.export(tmp_path, "2026-03").run()
    assert zip_names(result.arquivo) == ["notas_%s_2026-03.csv" % CNPJ, "notas_%s_2026-03.xlsx" % CNPJ]
    assert _listing(result.arquivo, "notas_%s_2026-03.csv" % CNPJ) == ("\ufeff" + ";".join(HEADER) + "\r\n").encode()
    assert result.mensagem.startswith("Nenhuma NF-e de 03/2026 no registro de 11.222.333/0001-81.")
    assert (result.notas, result.so_resumo) == (0, [])


def test_a_date_range_crosses_months(receiver, july, main, tmp_path):
    import datetime

    period = main.date_range_period(datetime.date(2026, 7, 31), datetime.date(2026, 8, 1))
    result = receiver.export(tmp_path, period).run()
    label = "%s_2026-07-31_a_2026-08-01" % CNPJ
    assert zip_names(result.arquivo) == sorted(
        _tree([july.last_minute]) + ["%s/2026-08/NFe/%s-procNFe.xml" % (CNPJ, july.august),
                                     "notas_%s.csv" % label, "notas_%s.xlsx" % label])
    assert result.arquivo.endswith(label + ".zip")


@pytest.mark.parametrize("month", ["2026-13", "26-07", "julho", "", "1999-12"])
def test_a_bad_month_is_refused_in_portuguese(main, month):
    with pytest.raises(ValueError, match="Mês inválido"):
        main.month_period(month)


def _disk_full(_descriptor):
    raise OSError(errno.ENOSPC, "No space left on device")


@pytest.mark.parametrize("case", ["missing folder", "a file, not a folder", "disk full"])
def test_a_destination_that_cannot_be_written(main, receiver, july, tmp_path, monkeypatch, case):
    destino = tmp_path / "saida"
    if case == "a file, not a folder":
        destino.write_bytes(b"")
    elif case == "disk full":
        destino.mkdir()
        monkeypatch.setattr(main.os, "fsync", _disk_full)
    with pytest.raises(main.ExportError) as raised:
        receiver.export(destino).run()
    expected = "Não foi possível gravar a exportação em" if case == "disk full" else "não existe"
    assert expected in str(raised.value)
    if case == "disk full":
        assert os.listdir(destino) == []
        assert main._load_json_map(os.path.join(main.DATA_DIR, main.EXPORTS_FILE)) == {}


def test_two_exports_at_once_to_the_same_destination(receiver, july, tmp_path):
    exports = [receiver.export(tmp_path), receiver.export(tmp_path), receiver.export(tmp_path, "2026-08")]
    results, errors = [None] * 3, []

    def run(index):
        try:
            results[index] = exports[index].run()
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(index,)) for index in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert errors == []
    assert sorted(os.listdir(tmp_path)) == sorted(["%s_2026-07.zip" % CNPJ, "%s_2026-08.zip" % CNPJ, "LocalAppData"])
    assert len(zip_names(results[0].arquivo)) == 8 and len(zip_names(results[2].arquivo)) == 3


def _files_of(folder):
    return {entry.name: (entry.stat().st_size, entry.stat().st_mtime_ns) for entry in os.scandir(folder)}


def test_the_export_reads_a_snapshot_and_changes_nothing_stored(main, receiver, july, tmp_path):
    export = receiver.export(tmp_path, danfe=True)
    stored_before, pdfs_before = _files_of(xml_dir(main)), _files_of(main.PDF_DIR)
    # A query finishes while the export runs: a new note, a cancellation, a mark.
    later = docs.proc_nfe(numero=21)
    receiver.receive(later, docs.proc_evento(july.booked))
    receiver.lancamentos[july.confirmed] = True
    stored_between = _files_of(xml_dir(main))

    result = export.run()

    rows = list(csv.reader(io.StringIO(_listing(result.arquivo, "notas_%s_2026-07.csv" % CNPJ).decode("utf-8-sig"),
                                       newline=""), delimiter=";"))
    by_key = {row[0]: row for row in rows[1:]}
    assert later.key not in by_key
    assert by_key[july.booked][8] == "Autorizada" and by_key[july.confirmed][10] == "Não"
    assert zip_names(result.arquivo) == sorted(
        _tree([july.booked, july.cancelled, july.confirmed, july.last_minute],
              [("110111", july.cancelled), ("210200", july.confirmed)])
        + ["DANFE/%s.pdf" % key for key in (july.booked, july.cancelled, july.confirmed, july.last_minute)]
        + ["notas_%s_2026-07.csv" % CNPJ, "notas_%s_2026-07.xlsx" % CNPJ])
    assert _files_of(xml_dir(main)) == stored_between and set(stored_before) < set(stored_between)
    assert _files_of(main.PDF_DIR) == pdfs_before


def test_danfes_are_drawn_by_two_processes_the_cancelled_one_marked(main, receiver, july, tmp_path):
    export = receiver.export(tmp_path, danfe=True)
    export.workers = 2
    progress = []
    result = export.run(progress.append)

    pdfs = [name for name in zip_names(result.arquivo) if name.startswith("DANFE/")]
    assert pdfs == sorted("DANFE/%s.pdf" % key for key in (july.booked, july.cancelled, july.confirmed,
                                                            july.last_minute))
    assert result.danfes == 4 and "Gerando DANFE 4 de 4..." in progress
    for key in (july.cancelled, july.booked):
        pdf = tmp_path / ("%s.pdf" % key)
        pdf.write_bytes(_listing(result.arquivo, "DANFE/%s.pdf" % key))
        shown = subprocess.run(["pdftotext", str(pdf), "-"], capture_output=True, text=True, check=True).stdout
        assert ("CANCELADA" in shown) == (key == july.cancelled)


def test_documents_that_arrive_after_the_export_are_offered_as_a_supplement(main, receiver, july, tmp_path):
    assert main.late_arrivals(CNPJ, xml_dir(main), main.DATA_DIR, receiver.historico) == []
    receiver.export(tmp_path).run()
    receiver.export(tmp_path, "2026-08").run()
    assert main.late_arrivals(CNPJ, xml_dir(main), main.DATA_DIR, receiver.historico) == []

    # The full XML of a July note known only by its summary, a cancellation of a note already
    # exported, and a note of September (a month not exported).
    full = docs.proc_nfe(july.only_summary, numero=12, emit_cnpj=LETTERS_CNPJ, emit_name="FORNECEDOR ALFA")
    receiver.receive(full, docs.proc_evento(july.booked), docs.proc_nfe(numero=30, dh_emi="2026-09-02T10:00:00-03:00"))

    late = main.late_arrivals(CNPJ, xml_dir(main), main.DATA_DIR, receiver.historico)
    assert [(item.periodo.rotulo, item.notas, item.eventos) for item in late] == [
        ("2026-07", [july.only_summary], ["110111%s01" % july.booked])]

    supplement = receiver.export(tmp_path, complemento=True).run()
    assert supplement.mensagem.startswith("Complemento 1 da exportação de 07/2026 concluído: 2 notas, 2 XML (1 evento)")
    label = "%s_2026-07_complemento_1" % CNPJ
    assert supplement.arquivo == str(tmp_path / (label + ".zip"))
    assert zip_names(supplement.arquivo) == sorted(
        _tree([july.only_summary], [("110111", july.booked)]) + ["notas_%s.csv" % label, "notas_%s.xlsx" % label])
    assert main.late_arrivals(CNPJ, xml_dir(main), main.DATA_DIR, receiver.historico) == []
    nothing = receiver.export(tmp_path, complemento=True).run()
    assert (nothing.arquivo, nothing.mensagem) == ("", "Nenhum documento novo de 07/2026 desde a última exportação.")
    with pytest.raises(main.ExportError, match="ainda não foi exportado"):
        receiver.export(tmp_path, "2026-09", complemento=True).run()


class _PoolThatBreaks:
    """A process pool that draws the first DANFE and then dies, as a worker killed by the system."""

    def __init__(self, max_workers):
        self.shut = False

    def map(self, function, jobs, chunksize=1):
        from concurrent.futures.process import BrokenProcessPool

        yield function(jobs[0])
        raise BrokenProcessPool("a worker died")

    def shutdown(self, wait=True, cancel_futures=False):
        self.shut = True


def test_a_broken_pool_leaves_every_danfe_under_its_own_key(main, receiver, july, tmp_path, monkeypatch):
    import concurrent.futures

    monkeypatch.setattr(concurrent.futures, "ProcessPoolExecutor", _PoolThatBreaks)
    keys = [july.booked, july.cancelled, july.confirmed]
    jobs = [(receiver.historico[key]["arquivo"], False) for key in keys]
    for key, (pdf, error, kind) in zip(keys, main.render_danfes(jobs, workers=2), strict=True):
        assert kind == "DANFE"
        assert error is None
        path = tmp_path / "danfe.pdf"
        path.write_bytes(pdf)
        shown = subprocess.run(["pdftotext", str(path), "-"], capture_output=True, text=True, check=True).stdout
        assert " ".join(key[i:i + 4] for i in range(0, 44, 4)) in shown
