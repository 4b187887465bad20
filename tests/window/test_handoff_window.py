"""EXPORTAR and IMPORTAR XML driven through the window: the dialog's choices, the work off the
event loop, the boxes at the end and the list refreshed."""

import os
import zipfile

from sefaz_sim import documents as docs
from window_helpers import table_numbers


def test_export_dialog_makes_the_zip_and_offers_the_ciencia(monitor, no_tray, pki, sefaz, company, boxes, tmp_path):
    company.add_many([docs.proc_nfe(numero=1), docs.res_nfe(numero=2, emit_name="SÓ RESUMO LTDA")])
    monitor.write("config.json", {"cnpj": pki.cnpj, "cert": pki.company_pfx, "ult_nsu": "0", "uf": "SP"})
    app = monitor.start()
    app.password.set(pki.password)
    app.company.cycle.start_query(manual=True)
    monitor.pump(lambda: not app.company.cycle.query_running)
    boxes.clear()
    boxes.answer = False  # no Ciência now

    dialog = app.show_export_dialog()
    assert "disabled" in dialog.all_button.state()  # one company: "all" is that one
    destino = tmp_path / "Para o contador"
    destino.mkdir()
    dialog.mes.set("2026-13")
    assert not dialog.export()
    assert boxes[-1][0] == "showerror" and "Mês inválido" in boxes[-1][2]
    dialog.mes.set("2026-07")
    dialog.destino.set(str(destino))
    assert dialog.export()
    assert not dialog.window.winfo_exists()
    monitor.pump(lambda: not app.exports.running and len(boxes) >= 3)

    zip_path = destino / ("%s_2026-07.zip" % pki.cnpj)
    assert zipfile.ZipFile(zip_path).testzip() is None
    assert boxes[1][0] == "showinfo" and str(zip_path) in boxes[1][2]
    assert boxes[2][0] == "askyesno" and "1 nota só com resumo: nº 2 de SÓ RESUMO LTDA" in boxes[2][2]
    assert app.status.get() == "Exportação concluída"


def test_import_from_the_menu_refreshes_the_list(monitor, no_tray, pki, boxes, tmp_path, monkeypatch):
    monitor.write("config.json", {"cnpj": pki.cnpj, "cert": pki.company_pfx, "ult_nsu": "0", "uf": "SP"})
    origem = tmp_path / "XML de 2024"
    origem.mkdir()
    (origem / "nota.xml").write_bytes(docs.proc_nfe(numero=41).xml)
    (origem / "outra.xml").write_bytes(docs.proc_nfe(numero=42, dest_cnpj="33000167000101").xml)
    app = monitor.start()
    assert table_numbers(app) == []
    monkeypatch.setattr(monitor.main.filedialog, "askdirectory", lambda **_options: str(origem))

    app.import_folder()
    monitor.pump(lambda: not app.company.imports.running and boxes)

    assert table_numbers(app) == ["41"]
    assert app.total_text.get() == "1"
    assert boxes[-1][0] == "showinfo"
    assert boxes[-1][2].startswith("Importação concluída: 1 novo, 0 já conhecidos, 1 ignorado, 0 ilegíveis.")
    assert os.path.exists(os.path.join(monitor.folder.xml_dir, "NFe%s_procNFe_v4.00.xsd.xml"
                                       % docs.proc_nfe(numero=41).key))
