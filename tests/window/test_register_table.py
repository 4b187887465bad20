"""The notes table on a real window: its items against the register, searching as the user
types, the launch button, the clipboard, the row menu, and the user's place kept when a
query's result arrives while the table fills as the user scrolls."""

import pytest
from datafiles import LETTER_KEY, history_of, put_small_register
from window_helpers import select_number, table_numbers



def cards(app):
    return {name: var.get() for name, var in (("total", app.total_text), ("pending", app.pending_text),
                                             ("launched", app.launched_text), ("shown", app.filtered_text))}


def reference_rows(main, app):
    """What a complete rebuild of the table from the register shows: (displayed cells, tag) per row."""
    register = app.company.register
    return [(tuple(main.shown_cells(register.cells(row))), register.tag(row))
            for row in register.search(app._filter_queries())]


def table_rows(app):
    tree = app.table.tree
    return [(tuple(str(v) for v in tree.tk.splitlist(tree.tk.call(str(tree), "item", iid, "-values"))),
             tree.item(iid, "tags")[0]) for iid in tree.get_children("")]


@pytest.fixture
def register(monitor):
    """A window over a small history: six listed notes and three records that must not be listed."""
    put_small_register(monitor)
    monitor.start()
    return monitor


def test_the_table_shows_the_register(register, main):
    app = register.app
    assert table_numbers(app) == ["312", "45", "46", "120", "7", "8"]
    assert table_rows(app) == reference_rows(main, app)
    assert cards(app) == {"total": "6", "pending": "4", "launched": "2", "shown": "6"}
    # A session without a notification area (Xvfb) says so after these words.
    assert app.status.get().startswith("Histórico carregado: 6 NF-e. Aguardando novas notas.")


@pytest.mark.parametrize("fields, expected", [
    ({"filter_from": "03/2026", "filter_to": "03/2026"}, ["312", "120"]),
    ({"filter_supplier": "ALFA", "filter_nf": "12"}, ["120"]),
    ({"filter_supplier": "12ABC34501DE35"}, ["7"]),
    ({"filter_key": "3526 0712 ABC3"}, ["7"]),
])
def test_searching_rebuilds_the_table_and_its_count(register, main, fields, expected):
    app = register.app
    for name, value in fields.items():
        getattr(app, name).set(value)
    app.apply_filters()
    assert table_numbers(app) == expected
    assert table_rows(app) == reference_rows(main, app)
    # The first three cards count the whole history; only EXIBIDAS follows the search.
    assert cards(app) == {"total": "6", "pending": "4", "launched": "2", "shown": str(len(expected))}
    assert app.status.get() == "Exibindo %d nota(s) conforme os filtros." % len(expected)


def test_key_release_in_a_search_field_filters(register):
    app = register.app
    entry = app.search_entries["fornecedor"]
    entry.focus_force()
    register.root.update()
    for char in "gama":
        entry.event_generate("<KeyPress>", keysym=char)
        entry.event_generate("<KeyRelease>", keysym=char)
    register.root.update()
    assert app.filter_supplier.get() == "gama"
    assert table_numbers(app) == ["45"]
    app.clear_filters()
    assert [variable.get() for variable in (app.filter_from, app.filter_to, app.filter_supplier, app.filter_nf,
                                            app.filter_key)] == [""] * 5
    assert table_numbers(app) == ["312", "45", "46", "120", "7", "8"]


def test_searching_clears_the_selection(register):
    app = register.app
    select_number(register, "312")
    assert app.btn_lancamento.cget("text") == "JÁ LANÇADA"
    app.filter_nf.set("3")
    app.apply_filters()
    assert app.table.tree.selection() == ()
    assert app.btn_lancamento.cget("text") == "MARCAR COMO LANÇADA"


def test_launch_button_follows_the_selection(register):
    app = register.app
    button = app.btn_lancamento
    states = []
    for numero in ("312", "45", "7"):
        select_number(register, numero)
        states.append((button.cget("text"), button.cget("bg"), button.cget("activebackground"), button.cget("fg")))
    assert states == [
        ("JÁ LANÇADA", "#18a864", "#22c477", "white"),
        ("MARCAR COMO LANÇADA", "#d84f5b", "#ef6671", "white"),
        ("JÁ LANÇADA", "#18a864", "#22c477", "white"),
    ]


def test_toggling_a_mark_changes_the_row_the_button_and_the_cards(register, main):
    app = register.app
    iid = select_number(register, "45")
    app.toggle_lancamento()
    assert register.read("notas_lancadas.json")[app.table.cells(iid).chave] is True
    assert app.table.cells(iid).lancamento == "LANÇADA" and app.table.tree.item(iid, "tags") == ("lancada",)
    assert app.btn_lancamento.cget("text") == "JÁ LANÇADA"
    assert cards(app) == {"total": "6", "pending": "3", "launched": "3", "shown": "6"}
    assert app.status.get() == "NF-e 45 marcada como LANÇADA"

    app.toggle_lancamento()
    assert app.table.cells(iid).lancamento == "PENDENTE" and app.table.tree.item(iid, "tags") == ("nao_lancada",)
    assert cards(app) == {"total": "6", "pending": "4", "launched": "2", "shown": "6"}
    assert app.status.get() == "NF-e 45 marcada como PENDENTE"
    assert table_rows(app) == reference_rows(main, app)


def test_letter_key_is_marked_and_copied(register):
    app = register.app
    iid = select_number(register, "7")
    assert app.table.selected_key() == LETTER_KEY
    app.toggle_lancamento()
    assert app.copy_selected_key() == "break"
    assert register.root.clipboard_get() == LETTER_KEY
    assert app.status.get() == "Chave copiada: " + LETTER_KEY
    assert app.table.cells(iid).lancamento == "PENDENTE"


def test_row_actions_without_a_selection(register, boxes):
    app = register.app
    app.table.tree.focus_force()
    register.root.update()
    app.table.tree.event_generate("<Control-c>")
    register.root.update()
    assert boxes == []  # Control+C on the table with nothing selected does nothing at all
    app.copy_selected_key()
    app.toggle_lancamento()
    app.view_selected_danfe()
    app.manifest_selected("210200")
    assert boxes == [
        ("showinfo", "Copiar chave", "Selecione uma NF-e autorizada na lista."),
        ("showinfo", "Status de lançamento", "Selecione uma NF-e na lista."),
        ("showinfo", "Visualizar DANFE", "Selecione uma NF-e autorizada na lista."),
        ("showinfo", "Manifestação do destinatário", "Selecione uma NF-e na lista."),
    ]


def test_control_c_copies_the_selected_key(register):
    app = register.app
    iid = select_number(register, "312")
    app.table.tree.focus_force()
    app.table.tree.focus(iid)
    register.root.update()
    app.table.tree.event_generate("<Control-c>")
    register.root.update()
    assert register.root.clipboard_get() == app.table.cells(iid).chave


def test_an_item_without_a_note_is_refused(register, boxes):
    app = register.app
    app.table.tree.insert("", 0, iid="sem-nota", values=("1", "", "", "", "5", "", "", "", "PENDENTE", "123"))
    app.table.tree.selection_set("sem-nota")
    before = dict(app.company.register.lancamentos)
    app.toggle_lancamento()
    assert boxes == [("showwarning", "Status de lançamento", "Não foi possível identificar a chave desta NF-e.")]
    assert app.company.register.lancamentos == before


def test_right_click_selects_the_row_under_the_pointer(register):
    app = register.app
    tree = app.table.tree
    app.toggle_config_panel()  # room below the last row
    register.root.update()
    popped = []
    app.table.menu.tk_popup = lambda x, y: popped.append((x, y))
    first = tree.get_children("")[0]
    x, y, _w, h = tree.bbox(first, "fornecedor")
    tree.event_generate("<Button-3>", x=x + 5, y=y + h // 2, rootx=100, rooty=200)
    register.root.update()
    assert tree.selection() == (first,) and popped == [(100, 200)]
    assert app.btn_lancamento.cget("text") == "JÁ LANÇADA"
    menu = app.table.menu
    assert [menu.entrycget(i, "label") for i in range(menu.index("end") + 1) if menu.type(i) != "separator"] == [
        "Visualizar DANFE PDF", "Copiar chave NF-e", "Detalhes da NF-e", "Ir para a NF-e", "Marcar como lançada",
        "Marcar como pendente", "Marcar cancelada como revisada", "Confirmar operação", "Desconhecer operação",
        "Operação não realizada", "Serviço em desacordo", "Cancelar desacordo"]
    # On an NF-e row the CT-e taker's entries do not apply.
    assert [str(menu.entrycget(menu.index(label), "state")) for label in ("Serviço em desacordo",
                                                                            "Cancelar desacordo")] == ["disabled"] * 2

    # Below the last row nothing opens and the selection stays.
    tree.event_generate("<Button-3>", x=20, y=tree.winfo_height() - 3, rootx=100, rooty=200)
    register.root.update()
    assert tree.selection() == (first,) and len(popped) == 1


ROW_HEIGHT = 42


def double_click(tree, x, y):
    for _ in range(2):
        tree.event_generate("<ButtonPress-1>", x=x, y=y)
        tree.event_generate("<ButtonRelease-1>", x=x, y=y)
    tree.update()


@pytest.mark.parametrize("target, acts", [
    ("first row", True),
    ("heading", False),
    ("column separator in the heading", False),
    ("empty area below the rows", False),
])
def test_double_click_acts_only_on_a_row(register, target, acts):
    app = register.app
    requests = []
    app.company.danfe.request = lambda key, selected=True: requests.append(key)
    tree = app.table.tree
    app.toggle_config_panel()  # room below the last row
    select_number(register, "120")
    first_row = tree.get_children("")[0]
    top = tree.bbox(first_row)[1]
    width_of_date = int(tree.column("emissao", "width"))
    x, y = {
        "first row": (300, top + ROW_HEIGHT // 2),
        "heading": (300, top // 2),
        "column separator in the heading": (width_of_date, top // 2),
        "empty area below the rows": (300, tree.winfo_height() - 10),
    }[target]
    selected_before = app.table.selected_key()
    double_click(tree, x, y)
    if acts:
        # The row under the pointer is the one acted on.
        assert requests == [app.table.cells(first_row).chave]
    else:
        assert requests == [] and app.table.selected_key() == selected_before


def test_the_awaiting_filter_shows_the_deadline_column(monitor, note):
    awaiting = note(1, 1, manifestacao="Ciência", autorizacao="2026-02-19T10:00:00-03:00")
    answered = note(2, 2, manifestacao="Confirmada", autorizacao="2026-02-20T10:00:00-03:00")
    monitor.write("historico_notas.json", {r["chave"]: r for r in (awaiting, answered)})
    app = monitor.start()
    app.choose_card("a_manifestar")
    assert table_numbers(app) == ["1"] and "prazo" in app.table.tree.cget("displaycolumns")
    assert app.table.tree.heading("prazo", "text") == "PRAZO"
    app.clear_filters()
    assert "prazo" not in app.table.tree.cget("displaycolumns") and table_numbers(app) == ["2", "1"]


# ---------------------------------------------------------------- many notes

@pytest.fixture
def many(monitor, note):
    monitor.write("historico_notas.json", history_of(250))
    monitor.start()
    return monitor


def listed_numbers(app):
    """Every note the table lists, in order: the items in the table are the first of them."""
    numbers = [row.record["numero"] for row in app.table.view]
    assert table_numbers(app) == numbers[:len(table_numbers(app))]
    return numbers


def expected_numbers(app):
    return [row.record["numero"] for row in app.company.register.search(app._filter_queries())]


def top_row(app):
    """The item drawn first in the table and its height on screen."""
    for iid in app.table.tree.get_children(""):
        box = app.table.tree.bbox(iid)
        if box:
            return iid, box[1]
    return None, None


def scroll_to(monitor, index):
    tree = monitor.app.table.tree
    tree.yview_moveto(0)
    tree.yview_scroll(index, "units")
    monitor.root.update()


def new_notes(note, numbers, supplier="Metalúrgica Nova"):
    return [note(500 + n, str(n), supplier, "01/09/2026 08:00") for n in numbers]


def arrive(monitor, notes):
    """A query's result, handed to the cycle as its worker hands it."""
    main = monitor.main
    setup = main.CompanySetup("11222333000181", "c.pfx", "x", "MS")
    result = main.ResultadoConsulta(notas=notes, ult_nsu="000000000000600", max_nsu="000000000000600", cstat="138")
    monitor.app.company.cycle.query_running = True
    monitor.app.company.cycle.finished(main.QueryOutcome(setup, manual=False, result=result))
    monitor.root.update()


@pytest.mark.parametrize("supplier_query", ["", "metal"])
def test_a_query_result_keeps_the_selection_and_the_view(many, note, supplier_query):
    app = many.app
    app.filter_supplier.set(supplier_query)
    app.apply_filters()
    scroll_to(many, 12)
    top, top_y = top_row(app)
    selected = app.table.tree.get_children("")[15]
    app.table.tree.selection_set(selected)
    many.root.update()

    arrive(many, new_notes(note, (1, 2, 3)) + [note(504, "4", "Outro Fornecedor")])

    assert app.table.tree.selection() == (selected,)
    assert top_row(app) == (top, top_y)  # the rows under the user's eyes did not move
    numbers = listed_numbers(app)
    assert numbers == expected_numbers(app)
    expected_new = ["3", "2", "1"] if supplier_query else ["4", "3", "2", "1"]
    assert numbers[:len(expected_new)] == expected_new
    assert app.total_text.get() == "254"


def test_at_the_top_new_notes_come_into_view(many, note):
    app = many.app
    arrive(many, new_notes(note, (7,)))
    first = app.table.tree.get_children("")[0]
    assert app.table.cells(first).numero == "7"
    assert top_row(app)[0] == first


def test_valor_is_shown_as_money(monitor, note):
    values = {"1": "5400.00", "2": "1234567.5", "3": "0.07", "4": "", "5": "R$ 10"}
    history = {}
    for numero, valor in values.items():
        record = note(int(numero), numero, valor=valor)
        history[record["chave"]] = record
    monitor.write("historico_notas.json", history)
    app = monitor.start()
    shown = {str(app.table.tree.item(iid, "values")[4]): str(app.table.tree.item(iid, "values")[6])
             for iid in app.table.tree.get_children("")}
    assert shown == {"1": "5.400,00", "2": "1.234.567,50", "3": "0,07", "4": "", "5": "R$ 10"}
    assert {app.table.cells(iid).valor for iid in app.table.tree.get_children("")} == set(values.values())


def test_the_table_fills_as_the_user_scrolls_and_counts_every_note(monitor, note):
    monitor.main.REGISTER_PAGE_ROWS = 40  # twice the rows the window shows
    history = history_of(250)
    oldest = min(history.values(), key=lambda record: record["nsu"])
    monitor.write("notas_lancadas.json", {oldest["chave"]: True})
    monitor.write("historico_notas.json", history)
    app = monitor.start()
    tree = app.table.tree
    assert len(tree.get_children("")) == 40
    assert (app.total_text.get(), app.launched_text.get(), app.pending_text.get(), app.filtered_text.get()) == (
        "250", "1", "249", "250")

    # The oldest note, far below the first page, is found by its number.
    app.filter_nf.set(oldest["numero"])
    app.apply_filters()
    assert listed_numbers(app) == [oldest["numero"]] and app.filtered_text.get() == "1"
    assert [app.table.cells(iid).lancamento for iid in tree.get_children("")] == ["LANÇADA"]
    app.clear_filters()
    app.filter_supplier.set("distribuidora")
    app.apply_filters()
    assert app.filtered_text.get() == str(len(expected_numbers(app))) == "41"
    assert listed_numbers(app) == expected_numbers(app)
    assert len(tree.get_children("")) == 40

    # Scrolling to the end brings the rest in, page by page, in register order.
    for _ in range(10):
        tree.yview_moveto(1.0)
        monitor.root.update()
    assert len(tree.get_children("")) == 41
    assert table_numbers(app) == expected_numbers(app)
