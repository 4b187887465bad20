"""The data folder, its start-up preparation, the legacy migration and the three JSON files."""

import json
import os

import pytest

STORES = [
    ("load_config", "save_config", "config_file"),
    ("load_lancamentos", "save_lancamentos", "lancamentos_file"),
    ("load_historico", "save_historico", "historico_file"),
]

JSON_FORMS = [
    ({}, b"{}"),
    ({"a": {}}, b'{\r\n  "a": {}\r\n}'),
    (
        {"cnpj": "12345678000195", "ult_nsu": "000000000000123", "uf": "MS", "autostart": True},
        b'{\r\n  "cnpj": "12345678000195",\r\n  "ult_nsu": "000000000000123",\r\n'
        b'  "uf": "MS",\r\n  "autostart": true\r\n}',
    ),
    (
        {"k": {"fornecedor": "Açúcar & Café São João", "valor": "1.50", "autorizada": False, "x": None}},
        '{\r\n  "k": {\r\n    "fornecedor": "Açúcar & Café São João",\r\n    "valor": "1.50",\r\n'
        '    "autorizada": false,\r\n    "x": null\r\n  }\r\n}'.encode("utf-8"),
    ),
    # Only the escapes JSON demands; the line break inside a value stays escaped.
    ({"q": 'a"b\\c\nd\te\x01'}, b'{\r\n  "q": "a\\"b\\\\c\\nd\\te\\u0001"\r\n}'),
    ({"lista": [1, "dois"]}, b'{\r\n  "lista": [\r\n    1,\r\n    "dois"\r\n  ]\r\n}'),
]


@pytest.mark.parametrize("value,expected", JSON_FORMS)
@pytest.mark.parametrize("loader,saver,constant", STORES)
def test_saved_files_have_the_exact_text_form(main, value, expected, loader, saver, constant, folder):
    getattr(folder, saver)(value)
    path = getattr(folder, constant)
    with open(path, "rb") as handle:
        assert handle.read() == expected
    assert getattr(folder, loader)() == value
    assert sorted(os.listdir(main.DATA_DIR)) == sorted(
        [os.path.basename(path), "xml", "logs", "danfe_pdf"])


def test_replaced_member_keeps_its_place_and_new_ones_go_last(main, folder):
    historico = {"b": {"n": 1}, "a": {"n": 2}}
    folder.save_historico(historico)
    historico = folder.load_historico()
    historico["b"] = {"n": 3}
    historico["c"] = {"n": 4}
    folder.save_historico(historico)
    with open(folder.historico_file, "rb") as handle:
        assert list(json.loads(handle.read().decode("utf-8"))) == ["b", "a", "c"]


DAMAGED = [
    pytest.param(b"", id="empty"),
    pytest.param(b'{"a": 1', id="cut-short"),
    pytest.param(b"\xff\xfe{\x00}\x00", id="not-utf8"),
    pytest.param(b"[1, 2]", id="array"),
    pytest.param(b"42", id="number"),
    pytest.param(b"null", id="null"),
    pytest.param(b'"texto"', id="string"),
    pytest.param(b"[" * 100_000, id="nested-too-deep"),
]


@pytest.mark.parametrize("content", DAMAGED)
@pytest.mark.parametrize("loader,saver,constant", STORES)
def test_damaged_or_wrong_typed_file_loads_empty_and_is_kept_aside(main, content, loader, saver, constant, folder):
    path = getattr(folder, constant)
    with open(path, "wb") as handle:
        handle.write(content)
    assert getattr(folder, loader)() == {}
    aside = [name for name in os.listdir(main.DATA_DIR) if name.startswith(os.path.basename(path) + ".danificado_")]
    assert len(aside) == 1
    with open(os.path.join(main.DATA_DIR, aside[0]), "rb") as handle:
        assert handle.read() == content


@pytest.mark.parametrize("loader,saver,constant", STORES)
def test_missing_file_loads_empty_without_side_effects(main, loader, saver, constant, folder):
    assert getattr(folder, loader)() == {}
    assert sorted(os.listdir(main.DATA_DIR)) == ["danfe_pdf", "logs", "xml"]


def test_a_byte_order_mark_written_by_an_editor_is_tolerated(main, folder):
    with open(folder.config_file, "wb") as handle:
        handle.write(b'\xef\xbb\xbf{"cnpj": "12345678000195"}')
    assert folder.load_config() == {"cnpj": "12345678000195"}


@pytest.mark.parametrize("loader,saver,constant", STORES)
def test_a_failed_save_leaves_the_previous_file_whole(main, monkeypatch, loader, saver, constant, folder):
    getattr(folder, saver)({"ult_nsu": "000000000000777"})
    path = getattr(folder, constant)
    with open(path, "rb") as handle:
        before = handle.read()

    def disk_full(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(main.os, "fsync", disk_full)
    with pytest.raises(OSError, match="No space left"):
        getattr(folder, saver)({"ult_nsu": "000000000000999"})
    with open(path, "rb") as handle:
        assert handle.read() == before
    monkeypatch.undo()
    # The leftover temporary file is simply overwritten by the next save.
    getattr(folder, saver)({"ult_nsu": "1"})
    assert getattr(folder, loader)() == {"ult_nsu": "1"}


def test_importing_touches_nothing_on_disk(load_monitor, tmp_path):
    root = tmp_path / "LocalAppData"
    main = load_monitor(localappdata=root, prepare=False)
    assert main.DATA_DIR == os.path.join(str(root), "Quintarel")
    assert os.listdir(root) == []


def test_start_up_creates_the_data_folder_and_subfolders(load_monitor, tmp_path):
    root = tmp_path / "deep" / "er"
    main = load_monitor(localappdata=root)
    assert main.DATA_DIR == os.path.join(str(root), "Quintarel")
    folder = main.CompanyFolder(main.DATA_DIR)
    for path in (folder.xml_dir, folder.log_dir, folder.pdf_dir):
        assert os.path.isdir(path)
    main.prepare_data_dir()  # a second start finds everything in place


@pytest.mark.parametrize("localappdata", ["", None], ids=["empty", "unset"])
def test_without_localappdata_the_data_folder_is_inside_the_program_folder(load_monitor, tmp_path, localappdata):
    app_dir = tmp_path / "TAVROConsultaNFE"
    app_dir.mkdir()
    (app_dir / "config.json").write_bytes(b'{"uf": "SP"}')
    main = load_monitor(localappdata=localappdata, app_dir=app_dir)
    assert main.APP_DIR == str(app_dir.resolve())
    assert main.DATA_DIR == os.path.join(main.APP_DIR, "Quintarel")
    assert main.CompanyFolder(main.DATA_DIR).load_config() == {"uf": "SP"}


def _write(path, content, mtime=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def test_migration_copies_what_is_missing_and_never_overwrites(load_monitor, tmp_path):
    app_dir = tmp_path / "TAVROConsultaNFE"
    old = 1_600_000_000
    _write(app_dir / "config.json", b'{"cnpj": "velho"}', old)
    _write(app_dir / "notas_lancadas.json", b'{"k": true}', old)
    _write(app_dir / "historico_notas.json", b"{}", old)
    _write(app_dir / "xml" / "1_resNFe.xml", b"<a/>", old)
    _write(app_dir / "xml" / "2_procNFe.xml", b"<novo/>", old + 10)
    _write(app_dir / "xml" / "sub" / "3_x.xml", b"<sub/>")
    _write(app_dir / "danfe_pdf" / "nota.pdf", b"%PDF", old)
    _write(app_dir / "logs" / "envio_1.xml", b"<log/>")
    data = tmp_path / "LocalAppData" / "Quintarel"
    _write(data / "historico_notas.json", b'{"mantido": {}}')
    _write(data / "xml" / "2_procNFe.xml", b"<antigo/>", old - 10)

    main = load_monitor(app_dir=app_dir)

    assert (data / "config.json").read_bytes() == b'{"cnpj": "velho"}'
    assert os.stat(data / "config.json").st_mtime == old
    assert (data / "notas_lancadas.json").read_bytes() == b'{"k": true}'
    assert (data / "historico_notas.json").read_bytes() == b'{"mantido": {}}'
    assert (data / "xml" / "1_resNFe.xml").read_bytes() == b"<a/>"
    assert (data / "xml" / "2_procNFe.xml").read_bytes() == b"<antigo/>"  # newer source, still kept
    assert not (data / "xml" / "sub").exists()
    assert (data / "danfe_pdf" / "nota.pdf").read_bytes() == b"%PDF"
    assert os.listdir(data / "logs") == []
    # Sources stay where they were.
    assert (app_dir / "config.json").exists() and (app_dir / "xml" / "1_resNFe.xml").exists()

    # A data file deleted from the data folder comes back at the next start.
    os.remove(data / "config.json")
    os.remove(data / "xml" / "1_resNFe.xml")
    main.prepare_data_dir()
    assert (data / "config.json").read_bytes() == b'{"cnpj": "velho"}'
    assert (data / "xml" / "1_resNFe.xml").read_bytes() == b"<a/>"


def test_a_failed_copy_is_skipped_and_the_rest_goes_on(load_monitor, tmp_path, monkeypatch):
    app_dir = tmp_path / "TAVROConsultaNFE"
    _write(app_dir / "config.json", b"{}")
    _write(app_dir / "historico_notas.json", b'{"a": {}}')
    main = load_monitor(app_dir=app_dir, prepare=False)
    real_copy = main.shutil.copy2

    def flaky_copy(source, target):
        if source.endswith("config.json"):
            with open(target, "wb") as handle:
                handle.write(b"{")  # a partial copy
            raise OSError(5, "I/O error")
        return real_copy(source, target)

    monkeypatch.setattr(main.shutil, "copy2", flaky_copy)
    main.prepare_data_dir()
    folder = main.CompanyFolder(main.DATA_DIR)
    assert not os.path.exists(folder.config_file)  # no half file that would block the next try
    assert folder.load_historico() == {"a": {}}
