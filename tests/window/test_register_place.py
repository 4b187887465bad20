"""The register over many notes: accent-blind search, the user's place kept when a query's result
arrives, VALOR as money, a table filled as the user scrolls that still counts and searches every note."""

import os

import pytest

SUPPLIERS = ["Metalúrgica Delta", "Comércio São João", "AÇOS BRASÍLIA LTDA", "metalurgica sem acento",
             "Straße Werkzeuge GmbH", "Distribuidora Alfa"]


def history_of(note, count, first_nsu=1):
    records = [note(nsu, str(1000 + nsu), SUPPLIERS[nsu % len(SUPPLIERS)], "%02d/08/2026 10:00" % (1 + nsu % 28),
                    valor="%d.50" % (nsu * 1000))
               for nsu in range(first_nsu, first_nsu + count)]
    return {record["chave"]: record for record in records}


@pytest.fixture
def register(monitor, note):
    monitor.write("historico_notas.json", history_of(note, 250))
    monitor.start()
    return monitor


def listed_numbers(app):
    """Every note the register lists, in order: the items in the table are the first of them."""
    numbers = [row.record["numero"] for row in app._view]
    items = [app._row_values[iid][4] for iid in app.tree.get_children("")]
    assert items == numbers[:len(items)]
    return numbers


def expected_numbers(app):
    main = __import__("main")
    queries = app._filter_queries()
    members = sorted((member for member, record in app.historico.items() if isinstance(record, dict)),
                     key=lambda member: -main.nsu_number(app.historico[member]))
    return [app.historico[key]["numero"] for key in members
            if main.shown_key(app.historico[key]) and main._KeptRow(app.historico[key], "").matches(queries)]


@pytest.mark.parametrize("query, suppliers", [
    ("metalurgica", {"Metalúrgica Delta", "metalurgica sem acento"}),
    ("METALÚRGICA", {"Metalúrgica Delta", "metalurgica sem acento"}),
    ("  sao joão ", {"Comércio São João"}),
    ("acos brasilia", {"AÇOS BRASÍLIA LTDA"}),
    ("strasse", {"Straße Werkzeuge GmbH"}),
    ("Aços", {"AÇOS BRASÍLIA LTDA"}),
])
def test_supplier_search_ignores_accents_and_case(register, query, suppliers):
    app = register.app
    app.filter_supplier.set(query)
    app.apply_filters()
    found = {app.historico[row.key]["fornecedor"] for row in app._view}
    assert found == suppliers
    assert listed_numbers(app) == expected_numbers(app)
    assert app.filtered_text.get() == str(len(app._view))


@pytest.mark.parametrize("text, folded", [
    ("Metalúrgica", "metalurgica"), ("AÇÚCAR", "acucar"), ("Straße", "strasse"), ("ÔMEGA", "omega"),
    ("São João 12/2026", "sao joao 12/2026"), ("", ""), (None, ""),
])
def test_search_text(main, text, folded):
    assert main.search_text(text) == folded


def top_row(app):
    """The item drawn first in the table and its height on screen."""
    for iid in app.tree.get_children(""):
        box = app.tree.bbox(iid)
        if box:
            return iid, box[1]
    return None, None


def scroll_to(monitor, index):
    tree = monitor.app.tree
    tree.yview_moveto(0)
    tree.yview_scroll(index, "units")
    monitor.root.update()


def new_notes(note, numbers, supplier="Metalúrgica Nova"):
    return [note(500 + n, str(n), supplier, "01/09/2026 08:00") for n in numbers]


def finish(monitor, notes):
    app = monitor.app
    app.query_running = True
    app.finish(notes, "000000000000600", "000000000000600", "11222333000181", "c.pfx", "MS", "138", False)
    monitor.root.update()


@pytest.mark.parametrize("supplier_query", ["", "metal"])
def test_a_query_result_keeps_the_selection_and_the_view(register, note, supplier_query):
    app = register.app
    app.filter_supplier.set(supplier_query)
    app.apply_filters()
    scroll_to(register, 12)
    top, top_y = top_row(app)
    selected = app.tree.get_children("")[15]
    app.tree.selection_set(selected)
    register.root.update()

    finish(register, new_notes(note, (1, 2, 3)) + [note(504, "4", "Outro Fornecedor")])

    assert app.tree.selection() == (selected,)
    assert top_row(app) == (top, top_y)  # the rows under the user's eyes did not move
    numbers = listed_numbers(app)
    assert numbers == expected_numbers(app)
    expected_new = ["3", "2", "1"] if supplier_query else ["4", "3", "2", "1"]
    assert numbers[:len(expected_new)] == expected_new
    assert app.total_text.get() == "254"


def test_at_the_top_new_notes_come_into_view(register, note):
    app = register.app
    register.root.update()
    finish(register, new_notes(note, (7,)))
    first = app.tree.get_children("")[0]
    assert app._row_values[first][4] == "7"
    assert top_row(app)[0] == first


def test_valor_is_shown_as_money_and_kept_as_stored(monitor, note):
    values = {"1": "5400.00", "2": "1234567.5", "3": "0.07", "4": "", "5": "R$ 10"}
    history = {}
    for numero, valor in values.items():
        record = note(int(numero), numero, valor=valor)
        history[record["chave"]] = record
    monitor.write("historico_notas.json", history)
    app = monitor.start()
    shown = {}
    for iid in app.tree.get_children(""):
        cells = app.tree.item(iid, "values")
        shown[str(cells[4])] = str(cells[6])
        assert app._row_values[iid][6] == values[app._row_values[iid][4]]  # what the register holds
    assert shown == {"1": "5.400,00", "2": "1.234.567,50", "3": "0,07", "4": "", "5": "R$ 10"}

    # A mark on a row the history lacks makes its record from the row: the stored value, not the shown one.
    key = "50260807705364000116550010000009991000009990"
    iid = app._new_iid()
    app._insert_item(iid, ("000000000000099", "01/08/2026", "Nova", "07705364000116", "999", "1", "5400.00",
                           "Autorizada", "PENDENTE", key), "nao_lancada", 0)
    assert app.tree.item(iid, "values")[6] == "5.400,00"
    app.tree.selection_set(iid)
    app.toggle_lancamento()
    assert monitor.read("historico_notas.json")[key]["valor"] == "5400.00"
    assert app.historico[key]["valor"] == "5400.00"


def test_the_table_fills_as_the_user_scrolls_and_counts_every_note(monitor, note):
    monitor.main.REGISTER_PAGE_ROWS = 20
    history = history_of(note, 250)
    oldest = min(history.values(), key=lambda record: record["nsu"])
    monitor.write("notas_lancadas.json", {oldest["chave"]: True})
    monitor.write("historico_notas.json", history)
    app = monitor.start()
    tree = app.tree
    assert len(tree.get_children("")) == 20
    assert (app.total_text.get(), app.launched_text.get(), app.pending_text.get(), app.filtered_text.get()) == (
        "250", "1", "249", "250")

    # The oldest note, far below the first page, is found by its number, supplier and date.
    app.filter_nf.set(oldest["numero"])
    app.apply_filters()
    assert listed_numbers(app) == [oldest["numero"]] and app.filtered_text.get() == "1"
    assert [app._row_values[iid][8] for iid in tree.get_children("")] == ["LANÇADA"]
    app.clear_filters()
    app.filter_supplier.set("distribuidora")
    app.apply_filters()
    assert app.filtered_text.get() == str(len(expected_numbers(app))) == "41"
    assert listed_numbers(app) == expected_numbers(app)
    assert len(tree.get_children("")) == 20

    # Scrolling to the end brings the rest in, page by page, in register order.
    for _ in range(10):
        tree.yview_moveto(1.0)
        monitor.root.update()
    assert len(tree.get_children("")) == 41
    assert [app._row_values[iid][4] for iid in tree.get_children("")] == expected_numbers(app)
    assert set(app.row_files) == set(tree.get_children(""))


def test_a_query_that_changes_nothing_writes_no_store(register, note):
    app = register.app
    notes = new_notes(note, (1, 2))
    finish(register, notes)
    path = register.main.CompanyFolder(register.main.DATA_DIR).historico_file
    stamp = os.stat(path).st_mtime_ns, os.stat(path).st_ino
    finish(register, [dict(n) for n in notes])
    assert (os.stat(path).st_mtime_ns, os.stat(path).st_ino) == stamp
    assert app.status.get().startswith("Concluído: 0 NF-e nova(s)")
    changed = dict(notes[0], situacao="Cancelada")
    finish(register, [changed])
    assert register.read("historico_notas.json")[changed["chave"]]["situacao"] == "Cancelada"
