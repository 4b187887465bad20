"""Older XMLs brought in from a folder or a ZIP: the company's documents stored once, as fetched
ones are, and entered in the register; everyone else's listed and skipped; bad input refused."""

import io
import os
import zipfile

import pytest
from handoff_helpers import first_company, xml_dir
from sefaz_sim import documents as docs

CNPJ = docs.COMPANY_CNPJ
OTHER_CNPJ = "33000167000101"
CAP = 64 * 1024


def _bare(full):
    xml = full.xml.decode()
    return xml[xml.index("<NFe"):xml.index("</NFe>") + len("</NFe>")].encode()


@pytest.fixture
def folder(main, receiver, tmp_path, monkeypatch):
    """An accountant's folder of old XMLs, with everything a real one holds besides."""
    monkeypatch.setattr(main, "MAX_IMPORT_FILE_BYTES", CAP)
    known = docs.proc_nfe(numero=1)
    summary_only = docs.res_nfe(numero=2)
    receiver.receive(known, summary_only)
    new = docs.proc_nfe(numero=3)
    from_zip = docs.proc_nfe(numero=4)
    unknown_bare = docs.proc_nfe(numero=5)
    root = tmp_path / "XMLs antigos de 2024"
    for name, data in {
        # Sorted before the notes: the cancellation's note comes later in the same import.
        "eventos/cancelamento.xml": docs.proc_evento(new.key).xml,
        "notas/nova.xml": new.xml,
        "notas/conhecida.xml": known.xml,
        "notas/sem_protocolo_de_nota_conhecida.xml": _bare(docs.proc_nfe(summary_only.key, numero=2)),
        "notas/sem_protocolo.xml": _bare(unknown_bare),
        "notas/outra_empresa.xml": docs.proc_nfe(numero=6, dest_cnpj=OTHER_CNPJ).xml,
        "resumo.xml": docs.res_nfe(numero=7).xml,
        "lixo.xml": b"\x00\x01 isto nao e XML",
        "doctype.xml": (b'<?xml version="1.0"?><!DOCTYPE nfeProc [<!ENTITY x "y">]>'
                        b'<nfeProc xmlns="http://www.portalfiscal.inf.br/nfe">&x;</nfeProc>'),
        "grande.xml": b"<a>" + b" " * CAP + b"</a>",
        "DANFE.pdf": b"%PDF-1.4",
    }.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    outside = tmp_path / "fora_da_pasta.xml"
    outside.write_bytes(docs.proc_nfe(numero=8).xml)
    os.symlink(outside, root / "atalho.xml")
    nested = io.BytesIO()
    with zipfile.ZipFile(nested, "w") as inner:
        inner.writestr("x.xml", new.xml)
    with zipfile.ZipFile(root / "antigas.zip", "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("../../fora.xml", from_zip.xml)
        archive.writestr("bomba.xml", b"<a>" + b"0" * (50 * CAP) + b"</a>")
        archive.writestr("dentro.zip", nested.getvalue())
        archive.writestr("evento_de_outra.xml", docs.proc_evento(docs.access_key(numero=9)).xml)
    return root, {"new": new.key, "from_zip": from_zip.key, "summary_only": summary_only.key,
                  "unknown_bare": unknown_bare.key, "known": known.key}


def _import(main, receiver, origem):
    return main.import_xmls(str(origem), [CNPJ], xml_dir(main), receiver.historico)


def test_an_import_counts_stores_once_and_enters_the_register(main, receiver, folder, tmp_path):
    origem, keys = folder
    stored_before = set(os.listdir(xml_dir(main)))

    result = _import(main, receiver, origem)

    assert (result.novos, result.ja_conhecidos, result.ignorados, result.ilegiveis) == (5, 1, 3, 5)
    assert sorted(result.lista_ignorados) == [
        ("antigas.zip:evento_de_outra.xml",
         "evento %s de uma NF-e que não é desta empresa" % docs.access_key(numero=9)),
        ("notas/outra_empresa.xml", "NF-e %s de outro destinatário (33.000.167/0001-01)"
         % docs.access_key(numero=6)),
        ("resumo.xml", "não é uma NF-e, um CT-e nem um evento deles")]
    assert sorted(name for name, _reason in result.lista_ilegiveis) == [
        "antigas.zip:bomba.xml", "antigas.zip:dentro.zip", "doctype.xml", "grande.xml", "lixo.xml"]
    assert "DOCTYPE" in dict(result.lista_ilegiveis)["doctype.xml"]
    added = set(os.listdir(xml_dir(main))) - stored_before
    assert len(added) == 5 and all(name.startswith(("NFe", "ID")) for name in added)
    assert not (tmp_path / "fora.xml").exists() and not (origem.parent / "fora.xml").exists()
    # Never read as an NSU by the recovery of the last NSU.
    assert main.recover_ult_nsu(first_company(main), {}) == "%015d" % receiver.nsu

    applied = main.apply_import(receiver.historico, result, receiver.obligations)

    historico = receiver.historico
    assert sorted(applied.novas) == sorted([keys["new"], keys["from_zip"], keys["unknown_bare"]])
    assert applied.canceladas == [keys["new"]]
    assert main.is_cancelada(historico[keys["new"]]) and main.has_full_xml(historico[keys["new"]])
    assert main.find_full_xml(first_company(main), keys["from_zip"]) == historico[keys["from_zip"]]["arquivo"]
    # A note known by its summary takes the file without protocol as its full XML, and stays authorised.
    assert main.has_full_xml(historico[keys["summary_only"]])
    assert historico[keys["summary_only"]]["situacao"] == "Autorizada"
    assert historico[keys["unknown_bare"]]["situacao"] == "Sem protocolo de autorização"
    assert all(main._KeptRow.listed(historico[key]) for key in keys.values())


def test_importing_again_stores_nothing_twice(main, receiver, folder):
    origem, _keys = folder
    main.apply_import(receiver.historico, _import(main, receiver, origem), receiver.obligations)
    stored = sorted(os.listdir(xml_dir(main)))

    again = _import(main, receiver, origem)

    assert (again.novos, again.ja_conhecidos, again.registros, again.arquivos) == (0, 6, {}, [])
    assert sorted(os.listdir(xml_dir(main))) == stored


def test_a_zip_alone_is_imported_and_a_bad_origin_refused(main, receiver, folder):
    origem, keys = folder
    result = _import(main, receiver, origem / "antigas.zip")
    assert (result.novos, result.ignorados, result.ilegiveis) == (1, 1, 2)
    assert list(result.registros) == [keys["from_zip"]]
    with pytest.raises(ValueError, match="não é uma pasta nem um arquivo ZIP"):
        _import(main, receiver, origem / "resumo.xml")
    not_a_zip = origem / "quebrado.zip"
    not_a_zip.write_bytes(b"PK\x03\x04 cortado")
    broken = _import(main, receiver, not_a_zip)
    assert broken.lista_ilegiveis[0].motivo.startswith("não é um arquivo ZIP legível")
