"""Start-up and the main window: layout, first use, close box, background start."""

import os
import shutil
import signal
import subprocess
import sys
import time

import pytest


def packed_order(app):
    return app.config_frame.master.pack_slaves()


def panel_directly_above_search(app):
    order = packed_order(app)
    return app.config_frame in order and order.index(app.config_frame) == order.index(app.filters_frame) - 1


def test_first_start_without_configuration(monitor):
    app = monitor.start()
    root = monitor.root
    assert root.title() == "TAVRO CONSULTA NF E"
    assert (root.winfo_width(), root.winfo_height()) == (1280, 760)
    assert root.minsize() == (1040, 640)
    assert panel_directly_above_search(app)
    assert app.uf.get() == "MS"
    assert app.uf_combo.get() == "MS"
    assert app.ult_nsu.get() == "0"
    assert [v.get() for v in (app.total_text, app.pending_text, app.launched_text, app.filtered_text)] == ["0"] * 4
    # A session without a notification area (Xvfb) says so after these words.
    assert app.status.get().startswith("Sistema pronto")
    assert app.auto_status.get() == "Monitoramento automático: parado"
    assert app.btn.cget("text") == "INICIAR MONITORAMENTO"
    assert app.btn_lancamento.cget("text") == "MARCAR COMO LANÇADA"
    assert app.background_mode is False
    assert not app.company.cycle.monitoring and not app.company.cycle.query_running
    assert not os.path.exists(monitor.folder.config_file)


@pytest.mark.parametrize("config, panel_shown", [
    ({"cnpj": "11222333000181", "cert": "/nao/existe/empresa.pfx"}, False),
    ({"cnpj": "../-", "cert": "empresa.pfx"}, True),
])
def test_first_use_shows_the_configuration_panel(monitor, config, panel_shown):
    monitor.write("config.json", dict(config, ult_nsu="000000000000042", uf="SP"))
    app = monitor.start()
    assert app.config_panel_shown() is panel_shown
    assert app.ult_nsu.get() == "000000000000042"
    assert app.uf.get() == "SP"


def test_configuration_panel_returns_above_the_search_panel(monitor):
    monitor.write("config.json", {"cnpj": "11222333000181", "cert": "empresa.pfx"})
    app = monitor.start()
    assert not app.config_panel_shown()
    for _ in range(2):
        app.toggle_config_panel()
        monitor.root.update()
        assert panel_directly_above_search(app)
        app.toggle_config_panel()
        monitor.root.update()
        assert not app.config_panel_shown()


def test_table_columns_and_growth(monitor, note):
    monitor.write("historico_notas.json", {"k": note(1, 1)})
    app = monitor.start()
    tree = app.table.tree
    assert tree.cget("columns") == ("nsu", "emissao", "fornecedor", "cnpj", "numero", "serie", "valor",
                                    "situacao", "lancamento", "chave", "manifestacao", "xml", "prazo", "doc",
                                    "papel")
    shown = ("doc", "emissao", "numero", "serie", "fornecedor", "cnpj", "valor", "lancamento", "manifestacao", "xml")
    assert tuple(tree.cget("displaycolumns")) == shown
    assert [tree.heading(c, "text") for c in tree.cget("displaycolumns")] == [
        "DOC", "DATA", "Nº NF", "SÉRIE", "FORNECEDOR", "CNPJ", "VALOR", "STATUS", "MANIFESTAÇÃO", "XML"]
    for column in ("nsu", "situacao", "chave", "papel"):
        assert (tree.column(column, "width"), tree.column(column, "minwidth")) == (0, 0)
    assert [str(v) for v in monitor.root.tk.splitlist(tree.cget("show"))] == ["headings"]
    assert str(tree.cget("selectmode")) == "extended"

    before = {c: tree.column(c, "width") for c in shown}
    height_before = tree.winfo_height()
    monitor.root.geometry("1500x900")
    monitor.root.update()
    after = {c: tree.column(c, "width") for c in shown}
    assert after["fornecedor"] > before["fornecedor"]
    assert {c: w for c, w in after.items() if c != "fornecedor"} == {
        c: w for c, w in before.items() if c != "fornecedor"}
    assert tree.winfo_height() > height_before


def test_smallest_window_scrolls_the_table_sideways_rather_than_cutting_columns(monitor, note):
    longest = note(1, 123456789, "Fornecedor de nome longo " * 3, cnpj="12ABC34501DE35", valor="1234567.89",
                   cancelada=True, manifestacao="Não realizada")
    monitor.write("notas_lancadas.json", {longest["chave"]: True})
    awaiting = note(2, 2, manifestacao="Ciência", autorizacao="2026-01-02T10:00:00-03:00")
    monitor.write("historico_notas.json", {longest["chave"]: longest, awaiting["chave"]: awaiting})
    app = monitor.start()
    tree, root = app.table.tree, monitor.root
    root.geometry("1040x640")
    font = main_font(app)
    for card, numero, columns in (("a_manifestar", "2", ("prazo",)), ("", "123456789", (
            "emissao", "numero", "serie", "cnpj", "valor", "lancamento", "manifestacao", "xml"))):
        app.choose_card(card)
        root.update()
        shown = tree.cget("displaycolumns")
        widths = {column: int(tree.column(column, "width")) for column in shown}
        assert all(widths[column] >= int(tree.column(column, "minwidth")) for column in shown)
        assert sum(widths.values()) > tree.winfo_width() and app.table.sideways.winfo_ismapped()
        # Each cell's longest text fits its column.
        iid = next(iid for iid in tree.get_children("") if tree.set(iid, "numero") == numero)
        for column in columns:
            assert font.measure(str(tree.set(iid, column))) + 8 <= widths[column], column
    tree.xview_moveto(1.0)
    root.update()
    assert float(tree.xview()[1]) == 1.0 and float(tree.xview()[0]) > 0.0
    # Wide enough, the bar goes and the supplier takes the room.
    root.geometry("1600x900")
    root.update()
    assert not app.table.sideways.winfo_ismapped()


def main_font(app):
    from tkinter import font

    return font.Font(root=app.root, font=(app.ui_font, 10))


def test_smallest_window_keeps_the_status_line(monitor, note):
    monitor.write("historico_notas.json", {"k": note(1, 1)})
    app = monitor.start()
    monitor.root.geometry("1040x640")
    monitor.root.update()
    footer = app.footer
    assert footer.winfo_ismapped() and footer.winfo_height() > 10
    assert footer.winfo_y() + footer.winfo_height() <= footer.master.winfo_height()
    assert app.table.tree.winfo_height() > 42


def shows_whole(label):
    return label.winfo_reqwidth() <= label.winfo_width() and label.winfo_reqheight() <= label.winfo_height()


@pytest.mark.parametrize("geometry", ["1040x640", "1280x760"])
def test_every_read_out_shows_whole(monitor, note, geometry):
    monitor.write("historico_notas.json", {"k": note(1, 1)})
    app = monitor.start()
    monitor.root.geometry(geometry)
    monitor.root.update()
    bar_height, table_top = app.action_bar.winfo_height(), app.table.tree.winfo_rooty()
    app.status.set("Histórico carregado: 20000 NF-e. Aguardando novas notas. — sem cofre de senhas do sistema "
                   "(a senha não fica salva); sem ícone na área de notificação (fechar a janela encerra o monitor)")
    read_out, more = app.auto_status_label, app.more_button
    for countdown in ("Monitoramento automático: próxima verificação em 09:59",
                      "Monitoramento automático: próxima verificação em 60:59 (intervalo exigido pela SEFAZ)",
                      "Falha: nova tentativa automática em 10 minutos"):
        app.auto_status.set(countdown)
        monitor.root.update()
        assert shows_whole(read_out) and shows_whole(app.footer)
        assert read_out.winfo_x() >= more.winfo_x() + more.winfo_width()
        assert read_out.winfo_x() + read_out.winfo_width() <= read_out.master.winfo_width()
        # The countdown never moves the table.
        assert (app.action_bar.winfo_height(), app.table.tree.winfo_rooty()) == (bar_height, table_top)
        assert countdown.endswith(read_out.cget("text")[1:])
    # The launch button's text changes its width: the read-out follows.
    app.btn_lancamento.configure(text="MARCAR 12 COMO LANÇADAS")
    monitor.root.update()
    assert shows_whole(read_out) and read_out.winfo_x() >= more.winfo_x() + more.winfo_width()
    assert app.action_bar.winfo_height() == bar_height


@pytest.mark.parametrize("launched, pointer_colour", [(False, "#ef6671"), (True, "#22c477")])
def test_launch_button_takes_its_pointer_colour_where_plain_buttons_light_only_when_pressed(
        monitor, note, launched, pointer_colour):
    record = note(1, 1)
    monitor.write("historico_notas.json", {record["chave"]: record})
    monitor.write("notas_lancadas.json", {record["chave"]: launched})
    app = monitor.start()
    # Windows' own behaviour of plain buttons: entering one changes nothing unless it is pressed.
    monitor.root.tk.eval("proc ::tk::ButtonEnter w {set ::tk::Priv(window) $w}")
    app.table.tree.selection_set(app.table.tree.get_children("")[0])
    monitor.root.update()
    button = app.btn_lancamento
    button.event_generate("<Enter>")
    monitor.root.update()
    assert str(button.cget("state")) == "active"
    assert button.cget("activebackground") == pointer_colour and button.cget("activeforeground") == "white"
    button.event_generate("<Leave>")
    monitor.root.update()
    assert str(button.cget("state")) == "normal"


def theme_grey_pixels(widget, where=lambda x, y, width, height: True):
    """Pixels of the light greys the theme draws with by default, in a widget as shown on screen."""
    from PIL import Image

    path = os.path.join(os.path.dirname(__import__("main").DATA_DIR), "widget-%s.png" % widget.winfo_id())
    subprocess.run(["import", "-window", str(widget.winfo_id()), path], check=True, capture_output=True)
    with Image.open(path) as image:
        image = image.convert("RGB")
        width, height = image.size
        return sum(1 for x in range(width) for y in range(height)
                   if where(x, y, width, height) and min(image.getpixel((x, y))) >= 170)


def edge(x, y, width, height):
    return min(x, y, width - 1 - x, height - 1 - y) < 2


def test_table_scroll_bar_entries_and_drop_down_keep_the_dark_colours(monitor, note):
    if shutil.which("import") is None:
        pytest.skip("ImageMagick's import is needed to read the screen")
    monitor.write("historico_notas.json", {"k": note(1, 1)})
    app = monitor.start()
    monitor.root.update()
    scrollbar = app.table.scrollbar
    assert theme_grey_pixels(app.table.tree, edge) == 0
    assert theme_grey_pixels(scrollbar) == 0
    assert theme_grey_pixels(app.filter_entries[0], edge) == 0
    # The drop-down's edge and its arrow button; its text is light on purpose.
    assert theme_grey_pixels(app.uf_combo, lambda x, y, width, height: edge(x, y, width, height) or x > width - 24) == 0


def test_close_box_hides_only_with_an_icon_to_bring_the_window_back(monitor):
    class Icon:
        stopped = False

        def stop(self):
            self.stopped = True

    app = monitor.start()
    app.tray.icon = Icon()
    press_close_box(monitor.root)
    monitor.root.update()
    assert monitor.root.state() == "withdrawn"
    assert not app.tray.icon.stopped

    # No icon: hiding would leave a process nobody can reach, so the close box ends it.
    app.tray.icon = None
    press_close_box(monitor.root)
    monitor.pump(lambda: not _exists(monitor.root))


def press_close_box(root):
    root.tk.eval(root.protocol("WM_DELETE_WINDOW"))


def _exists(root):
    try:
        return bool(root.winfo_exists())
    except Exception:
        return False


def test_more_menu_opens_at_the_pointer(monitor):
    app = monitor.start()
    popped = []
    app.more_menu.tk_popup = lambda x, y: popped.append((x, y))
    app.show_more_menu()
    assert popped == [monitor.root.winfo_pointerxy()]
    labels = [app.more_menu.entrycget(i, "label") if app.more_menu.type(i) != "separator" else None
              for i in range(app.more_menu.index("end") + 1)]
    # Rebuilding and resetting the NSU stand apart from the everyday actions, under "Manutenção".
    assert labels == ["Exportar...", "Importar XML de uma pasta...", "Importar XML de um ZIP...", None,
                      "Abrir pasta de XML", "Abrir pasta de DANFEs", None, "Confirmar operação",
                      "Desconhecer operação", "Operação não realizada", None, "Manutenção"]
    assert [app.maintenance_menu.entrycget(i, "label") for i in (0, 1)] == [
        "Reconstruir a lista a partir dos XML", "Reiniciar NSU (avançado)..."]


def test_a_damaged_history_is_rebuilt_in_the_window_and_told(monitor, main, boxes):
    from sefaz_sim import documents

    os.makedirs(monitor.folder.xml_dir, exist_ok=True)
    for n in range(1, 4):
        doc = documents.res_nfe(numero=n)
        with open(os.path.join(monitor.folder.xml_dir, "%015d_resNFe_v1.01.xsd.xml" % n), "wb") as handle:
            handle.write(doc.xml)
    with open(monitor.folder.historico_file, "w", encoding="utf-8") as handle:
        handle.write('{"3526')
    app = monitor.start()
    monitor.pump(lambda: boxes)
    assert boxes[0][:2] == ("showinfo", "Lista reconstruída") and "historico_notas.json.danificado_" in boxes[0][2]
    # (A machine without a notification area adds so to the line.)
    assert app.status.get().startswith("A lista foi reconstruída a partir de 3 documento(s) XML: 3 NF-e.")
    assert [app.table.cells(iid).numero for iid in app.table.tree.get_children("")] == ["3", "2", "1"]
    assert app.total_text.get() == "3"


# ---------------------------------------------------------------- the real entry point

def _window_map_state(display, title):
    out = subprocess.run(["xwininfo", "-display", display, "-name", title], capture_output=True, text=True)
    for line in out.stdout.splitlines():
        if "Map State:" in line:
            return line.split(":", 1)[1].strip()
    return None


@pytest.mark.parametrize("argv, hidden", [([], False), (["--background"], True), (["-x", "--background"], True)])
def test_entry_point_starts_the_window(main, tmp_path, argv, hidden):
    display = os.environ.get("DISPLAY")
    if not display:
        pytest.skip("no display; run the window tests under xvfb-run")
    env = dict(os.environ, LOCALAPPDATA=str(tmp_path / "app-data"))
    (tmp_path / "app-data").mkdir()
    process = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(main.__file__), "main.py"), *argv],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    data = tmp_path / "app-data" / "Quintarel"
    try:
        deadline = time.monotonic() + 15
        state = None
        while time.monotonic() < deadline and process.poll() is None:
            state = _window_map_state(display, "TAVRO CONSULTA NF E")
            if state == "IsViewable" or (hidden and data.is_dir()):
                break
            time.sleep(0.1)
        if hidden:
            time.sleep(1.5)  # built by now, and it must stay hidden
            assert _window_map_state(display, "TAVRO CONSULTA NF E") in (None, "IsUnMapped")
        else:
            assert state == "IsViewable"
        assert process.poll() is None, process.stderr.read().decode()
        # The three folders, and what marks the one running Monitor.
        assert sorted(os.listdir(data)) == ["danfe_pdf", "estado_monitor.json", "logs", "monitor.lock", "xml"]
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=10)


def test_data_folder_that_cannot_be_made_is_reported(load_monitor, tmp_path, monkeypatch):
    if not os.environ.get("DISPLAY"):
        pytest.skip("no display; run the window tests under xvfb-run")
    app_data = tmp_path / "app-data"
    app_data.mkdir()
    (app_data / "Quintarel").write_text("a file where the data folder should be")
    main = load_monitor(localappdata=str(app_data), prepare=False)
    shown = []
    monkeypatch.setattr(main.messagebox, "showerror", lambda title, text, **_: shown.append((title, text)))
    assert main.main([]) == 1
    assert len(shown) == 1 and shown[0][0] == "TAVRO CONSULTA NF E"
    assert shown[0][1].startswith("Não foi possível preparar a pasta de dados %s." % main.DATA_DIR)
