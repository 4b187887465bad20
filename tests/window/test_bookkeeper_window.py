"""The register as a bookkeeper works in it on a real window: cancelled notes listed and
never booked, the trace of a booked note cancelled and its review, the cards as filters,
several rows to one PDF, the manifestation's protocol, the justification's box, and the
window on an office laptop's screen."""

import json
import datetime
import os
import shutil
import subprocess
import sys
import textwrap

import pytest
from window_helpers import select_number, table_numbers


@pytest.fixture
def company_window(monitor, pki, sefaz, sim_clock, clock):
    # The PC's clock agrees with the service's: the events the window sends are dated by it.
    clock.current = datetime.datetime.fromtimestamp(sim_clock())
    monitor.write("config.json", {"cnpj": pki.cnpj, "cert": pki.company_pfx, "ult_nsu": "0", "uf": "SP"})
    monitor.start()
    monitor.app.password.set(pki.password)
    return monitor


def query(monitor, sim_clock, clock):
    app = monitor.app
    app.company.cycle.start_query(manual=True)
    monitor.pump(lambda: not app.company.cycle.query_running)
    sim_clock.advance(3660)
    clock.advance(3660)


def row_of(app, numero):
    tree = app.table.tree
    iid = next(iid for iid in tree.get_children("") if app.table.cells(iid).numero == numero)
    return tree.set(iid, "lancamento"), tree.item(iid, "tags")[0]


def cards(app):
    return [var.get() for var in (app.total_text, app.pending_text, app.launched_text, app.cancelled_text,
                                  app.awaiting_text, app.filtered_text)]


def test_a_cancelled_summary_is_listed_and_never_booked(company_window, company, docs, sim_clock, clock, boxes):
    monitor = company_window
    app = monitor.app
    company.add_many([docs.res_nfe(numero=104, c_sit="3", emit_name="NOTA CANCELADA LTDA"), docs.res_nfe(numero=105)])
    query(monitor, sim_clock, clock)
    boxes.clear()
    assert table_numbers(app) == ["105", "104"]
    assert row_of(app, "104") == ("CANCELADA", "cancelada")
    assert cards(app) == ["2", "1", "0", "1", "0", "2"]
    select_number(monitor, "104")
    assert app.btn_lancamento.cget("text") == "CANCELADA"
    app.btn_lancamento.invoke()
    assert boxes == [("showinfo", "Status de lançamento",
                      "Esta NF-e foi cancelada pelo emitente e não pode ser lançada.")]
    marks = monitor.read("notas_lancadas.json") if os.path.exists(monitor.folder.lancamentos_file) else {}
    assert True not in marks.values()
    assert row_of(app, "104") == ("CANCELADA", "cancelada") and cards(app)[2] == "0"


def test_a_booked_note_cancelled_keeps_its_trace_until_reviewed(company_window, company, docs, sim_clock, clock,
                                                                boxes):
    monitor = company_window
    app = monitor.app
    note = docs.res_nfe(numero=106, emit_name="METALÚRGICA DELTA LTDA")
    company.add(note)
    query(monitor, sim_clock, clock)
    select_number(monitor, "106")
    app.btn_lancamento.invoke()
    assert row_of(app, "106") == ("LANÇADA", "lancada") and cards(app)[2] == "1"
    company.add(docs.proc_evento(note.key, justificativa="Pedido cancelado pelo cliente"))
    query(monitor, sim_clock, clock)
    # Announced with its reason, date and protocol; the row keeps the booking's trace, out of LANÇADAS.
    kind, title, alert = boxes[-1]
    assert (kind, title) == ("showwarning", "NF-e cancelada") and "Motivo: Pedido cancelado pelo cliente" in alert
    assert row_of(app, "106") == ("CANCELADA — estava lançada", "cancelada_a_revisar")
    assert cards(app)[2:4] == ["0", "1"]
    select_number(monitor, "106")
    assert app.btn_lancamento.cget("text") == "MARCAR COMO REVISADA"
    app.btn_lancamento.invoke()
    assert row_of(app, "106") == ("CANCELADA — lançada, revisada", "cancelada")
    assert app.status.get() == "NF-e 106 marcada como revisada" and app.btn_lancamento.cget("text") == "REVISADA"
    assert monitor.read("notas_lancadas.json")[note.key] is True
    assert monitor.read("historico_notas.json")[note.key]["revisada"] is True


def test_the_cards_filter_the_table(monitor, note):
    records = [note(1, 1), note(2, 2), note(3, 3, cancelada=True),
               note(4, 4, manifestacao="Ciência", autorizacao="2026-07-20T10:00:00-03:00")]
    monitor.write("historico_notas.json", {r["chave"]: r for r in records})
    monitor.write("notas_lancadas.json", {records[1]["chave"]: True})
    app = monitor.start()
    for card, numbers, status in (
            ("pendentes", ["4", "1"], "Exibindo 2 nota(s) do cartão PENDENTES."),
            ("lancadas", ["2"], "Exibindo 1 nota(s) do cartão LANÇADAS."),
            ("canceladas", ["3"], "Exibindo 1 nota(s) do cartão CANCELADAS."),
            ("a_manifestar", ["4"], "Exibindo 1 nota(s) do cartão A MANIFESTAR.")):
        frame, caption, _count = app.cards[card]
        caption.event_generate("<Button-1>")  # a click anywhere on the card
        monitor.root.update()
        assert table_numbers(app) == numbers and app.status.get() == status
        assert str(frame.cget("style")) == "CardActive.TFrame" and app.filtered_text.get() == str(len(numbers))
        # The deadline takes the place of the manifestation (a Ciência for each of these notes).
        shown = app.table.tree.cget("displaycolumns")
        assert ("prazo" in shown, "manifestacao" in shown) == ((True, False) if card == "a_manifestar"
                                                                else (False, True))
    # The deadline says how far off it is.
    assert app.table.tree.set(app.table.tree.get_children("")[0], "prazo") == "16/01/2027 (faltam 166 dias)"
    # The same card again, or TOTAL DE NOTAS, lists every note.
    app.cards["a_manifestar"][0].event_generate("<Button-1>")
    monitor.root.update()
    assert table_numbers(app) == ["4", "3", "2", "1"]
    assert all(str(frame.cget("style")) == "Card.TFrame" for frame, _cap, _num in app.cards.values())
    app.filter_nf.set("3")
    app.choose_card("canceladas")
    assert app.status.get() == "Exibindo 1 nota(s) do cartão CANCELADAS conforme os filtros."
    app.clear_filters()
    assert app.card == "" and table_numbers(app) == ["4", "3", "2", "1"]


def test_several_rows_to_one_pdf_and_marked_together(company_window, company, docs, sim_clock, clock, boxes, main):
    if shutil.which("pdftotext") is None:
        pytest.skip("poppler's pdftotext is needed to read the PDF")
    monitor = company_window
    app = monitor.app
    notes = [docs.proc_nfe(numero=n, emit_name="FORNECEDOR %d" % n) for n in (201, 202, 203)]
    company.add_many(notes)
    query(monitor, sim_clock, clock)
    boxes.clear()
    tree = app.table.tree
    tree.selection_set(tree.get_children("")[:2])
    monitor.root.update()
    assert app.table.selected_keys() == [notes[2].key, notes[1].key]
    assert app.btn_lancamento.cget("text") == "MARCAR 2 COMO LANÇADAS"
    app.btn_lancamento.invoke()
    assert app.status.get() == "2 NF-e marcadas como LANÇADAS" and app.btn_lancamento.cget("text") == "2 JÁ LANÇADAS"
    app.view_selected_danfe()
    monitor.pump(lambda: monitor.opened)
    (pdf,) = monitor.opened
    text = subprocess.run(["pdftotext", pdf, "-"], capture_output=True, text=True, check=True).stdout
    grouped = [" ".join(note.key[i:i + 4] for i in range(0, 44, 4)) for note in notes]
    assert [key in text for key in grouped] == [False, True, True]
    assert text.index(grouped[2]) < text.index(grouped[1]) and boxes == []


def test_the_manifestation_protocol_is_shown(company_window, company, docs, sim_clock, clock, boxes):
    monitor = company_window
    app = monitor.app
    company.add(docs.res_nfe(numero=301, emit_name="COMERCIAL ÉPSILON LTDA"))
    query(monitor, sim_clock, clock)
    boxes.clear()
    select_number(monitor, "301")
    app.table.follow_menu()
    menu = app.table.menu
    assert menu.entrycget(menu.index("Confirmar operação"), "state") == "normal"
    menu.invoke(menu.index("Confirmar operação"))
    monitor.pump(lambda: not app.company.manifestations.running and len(boxes) >= 2)
    protocolo = monitor.read("historico_notas.json")[app.table.selected_key()]["manifestacao_protocolo"]
    assert boxes[-1][:2] == ("showinfo", "Manifestação do destinatário") and "Protocolo %s" % protocolo in boxes[-1][2]
    assert app.status.get() == "Confirmação da Operação registrada (protocolo %s)" % protocolo
    # The row's detail names it too, and the very same answer is not offered again.
    app.show_details()
    assert boxes[-1][:2] == ("showinfo", "Detalhes da NF-e") and "protocolo %s" % protocolo in boxes[-1][2]
    app.table.follow_menu()
    assert menu.entrycget(menu.index("Confirmar operação"), "state") == "disabled"
    assert menu.entrycget(menu.index("Desconhecer operação"), "state") == "normal"


@pytest.mark.parametrize("typed, count, can_register", [
    ("curta", "5 caracteres (faltam 10 para o mínimo de 15)", False),
    ("Mercadoria recusada\nna portaria", "31 de 255 caracteres", True),
    ("x" * 256, "256 caracteres (1 acima do máximo de 255)", False),
])
def test_the_justification_box(main, typed, count, can_register):
    if not os.environ.get("DISPLAY"):
        pytest.skip("no display; run the window tests under xvfb-run")
    root = main.tk.Tk()
    try:
        box = main.JustificationDialog(root, "Operação não realizada", "NF-e 81 de FORNECEDOR EXEMPLO LTDA")
        labels = [w.cget("text") for w in box.dialog.winfo_children()[0].winfo_children()
                  if isinstance(w, main.ttk.Label)]
        assert labels[0] == "Justificativa da Operação não Realizada da NF-e 81 de FORNECEDOR EXEMPLO LTDA:"
        buttons = box.ok.master.winfo_children()
        assert [b.cget("text") for b in buttons] == ["Registrar", "Cancelar"]
        box.text.insert("1.0", typed)
        root.update()
        assert box.count.cget("text") == count
        assert (str(box.ok.cget("state")) == "normal") is can_register
        box.accept()
        assert box.result == (typed if can_register else None)
        if not can_register:
            buttons[1].invoke()
            assert box.result is None
    finally:
        root.destroy()


FITS_SCRIPT = textwrap.dedent(r"""
    import json, os, sys, importlib.util
    from Xlib import display, Xatom
    # The work area a window manager publishes: the 1366 x 768 screen less a 40-pixel taskbar.
    connection = display.Display()
    connection.screen().root.change_property(connection.intern_atom("_NET_WORKAREA"), Xatom.CARDINAL, 32,
                                             [0, 0, 1366, 728])
    connection.sync()
    sys.path.insert(0, sys.argv[2])
    spec = importlib.util.spec_from_file_location("main", sys.argv[1])
    main = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(main)
    main.prepare_data_dir()
    from datafiles import history_of, write_json
    folder = main.CompanyFolder(main.DATA_DIR)
    write_json(folder.historico_file, history_of(40))
    write_json(folder.config_file, {"cnpj": "11222333000181", "cert": "empresa.pfx", "ult_nsu": "0", "uf": "SP"})
    write_json(folder.sidecar_file, {"cte": {"monitorar": False}})  # answered: no question box at start
    root = main.tk.Tk()
    app = main.App(root, argv=[])
    root.update()
    tree = app.table.tree
    visible = [i for i in tree.get_children("") if tree.bbox(i) and sum(tree.bbox(i)[1::2]) <= tree.winfo_height()]
    footer = app.footer
    print(json.dumps({
        "screen": [root.winfo_screenwidth(), root.winfo_screenheight()],
        "window": [root.winfo_rootx(), root.winfo_rooty(), root.winfo_width(), root.winfo_height()],
        "config_shown": app.config_panel_shown(),
        "rows": len(visible),
        "footer": [footer.winfo_rooty(), footer.winfo_height(), footer.winfo_ismapped()],
        "sideways": app.table.sideways.winfo_ismapped(),
        "sideways_with_deadlines": (app.choose_card("a_manifestar"), root.update(),
                                    app.table.sideways.winfo_ismapped())[-1],
    }))
    root.destroy()
    connection.close()
""")


def test_the_window_fits_an_office_laptop_screen(main, tmp_path):
    """On a 1366 x 768 screen whose taskbar takes 40 pixels: at most 1280 x 690, the whole window
    (its frame and title bar counted) and its status line on screen, fifteen rows or more."""
    if shutil.which("xvfb-run") is None:
        pytest.skip("xvfb-run is needed for a screen of the laptop's size")
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    environment = dict(os.environ, LOCALAPPDATA=str(tmp_path))
    environment.pop("DISPLAY", None)
    run = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1366x768x24", sys.executable, "-c", FITS_SCRIPT,
                          main.__file__, tests], capture_output=True, text=True, timeout=120, env=environment)
    assert run.returncode == 0, run.stderr
    seen = json.loads(run.stdout.strip().splitlines()[-1])
    x, y, width, height = seen["window"]
    frame_width, frame_height = main.WINDOW_FRAME
    assert seen["screen"] == [1366, 768] and (width, height) == (1280, 690)
    assert x >= 0 and x + width + frame_width <= 1366 and y >= 0 and y + height + frame_height <= 728
    footer_top, footer_height, footer_mapped = seen["footer"]
    assert footer_mapped and footer_top + footer_height <= y + height
    assert not seen["config_shown"] and seen["rows"] >= 15
    # Every column in view, the deadlines' list's too.
    assert not seen["sideways"] and not seen["sideways_with_deadlines"]


def test_the_icon_appears_where_x11_cannot_name_it_with_the_bullet(main, monkeypatch, tmp_path):
    """The real notification-area library on X11 names its window in Latin-1."""
    if not os.environ.get("DISPLAY") or not sys.platform.startswith("linux"):
        pytest.skip("needs X11")
    monkeypatch.setenv("PYSTRAY_BACKEND", "xorg")
    monkeypatch.setattr(main, "tray_host_available", lambda: True)
    started = []

    class Env(main.Env):
        def start_thread(self, target, *args, name):
            started.append(name)  # the icon's loop is not run: no notification area listens

    presence = main.TrayPresence(Env(), main.CompanyFolder(main.DATA_DIR), lambda: None, lambda: None)
    assert presence.start() is True and started == ["icone-bandeja"]
    assert presence.icon.title == "TAVRO CONSULTA NF E - ativo em segundo plano"
    presence.icon._window.destroy()
