"""The notes register: what is listed and counted, searching, launch marks, copying keys."""

import os

import pytest

LETTER_KEY = "35260712ABC34501DE35550010000000071000554463"  # supplier with an alphanumeric CNPJ


def table_numbers(app):
    return [app._row_values[iid][4] for iid in app.tree.get_children("")]


def cards(app):
    return {name: var.get() for name, var in (("total", app.total_text), ("pending", app.pending_text),
                                             ("launched", app.launched_text), ("shown", app.filtered_text))}


def reference_rows(app):
    """What a complete rebuild of the table from the history shows: (displayed cells, tag) per row."""
    main = __import__("main")
    rows = []
    queries = app._filter_queries()
    for record in (app.historico[key] for key in register_order(main, app.historico)):
        key = main.shown_key(record)
        if key and main._KeptRow(record, key).matches(queries):
            launched = main.is_launched(app.lancamentos, key)
            rows.append((tuple(main.shown_cells(main.row_values(record, key, launched))), main.launch_tag(launched)))
    return rows


def register_order(main, historico):
    """History members whose records are maps, highest NSU first, ties in store order."""
    members = [member for member, record in historico.items() if isinstance(record, dict)]
    return sorted(members, key=lambda member: -main.nsu_number(historico[member]))


def table_rows(app):
    return [(tuple(str(v) for v in app.tree.tk.splitlist(app.tree.tk.call(str(app.tree), "item", iid, "-values"))),
             app.tree.item(iid, "tags")[0]) for iid in app.tree.get_children("")]


def select_number(monitor, numero):
    app = monitor.app
    for iid in app.tree.get_children(""):
        if app._row_values[iid][4] == numero:
            app.tree.selection_set(iid)
            monitor.root.update()
            return iid
    raise AssertionError("note %s is not listed" % numero)


@pytest.fixture
def register(monitor, note):
    """A window over a small history: six listed notes and three records that must not be listed."""
    records = [
        note(10, "120", "Distribuidora ALFA Ltda", "05/03/2026 08:00"),
        note(12, "312", "Beta Comércio", "17/03/2026 09:30"),
        note(11, "45", "Gama Peças", "02/04/2026 14:10"),
        note(11, "46", "alfa transportes", "03/04/2026 14:10"),  # same NSU as 45, stored after it
        note(9, "7", "Delta", "12/12/2025 10:00", key=LETTER_KEY),
        note("", "8", "Sem NSU", "01/01/2026 00:00"),
        note(13, "99", "Chave curta", key="3526071234567800019955001000000099100000099"),
        note(14, "", "Sem número"),
        note(15, "sem", "Número sem dígito"),
    ]
    history = {record["chave"]: record for record in records}
    history["lixo"] = ["not", "a", "record"]
    monitor.write("historico_notas.json", history)
    monitor.write("notas_lancadas.json", {records[1]["chave"]: True, LETTER_KEY: True, records[0]["chave"]: False})
    monitor.start()
    return monitor


def test_restore_lists_shown_records_in_nsu_order(register):
    app = register.app
    assert table_numbers(app) == ["312", "45", "46", "120", "7", "8"]
    assert cards(app) == {"total": "6", "pending": "4", "launched": "2", "shown": "6"}
    # A session without a notification area (Xvfb) says so after these words.
    assert app.status.get().startswith("Histórico carregado: 6 NF-e. Aguardando novas notas.")
    assert table_rows(app) == reference_rows(app)
    assert [app.tree.item(iid, "tags")[0] for iid in app.tree.get_children("")] == [
        "lancada", "nao_lancada", "nao_lancada", "nao_lancada", "lancada", "nao_lancada"]
    first = app._row_values[app.tree.get_children("")[0]]
    assert first[8] == "LANÇADA" and first[7] == "Autorizada" and len(first[9]) == 44


@pytest.mark.parametrize("date, supplier, number, expected", [
    ("03/2026", "", "", ["312", "120"]),
    ("  04/2026 ", "", "", ["45", "46"]),
    ("", "ALFA", "", ["46", "120"]),
    ("", "  alfa ltda", "", ["120"]),
    ("", "", "12", ["312", "120"]),
    ("", "", "abc", ["312", "45", "46", "120", "7", "8"]),
    ("", "", "N. 4-6", ["46"]),
    ("/2026", "ALFA", "2", ["120"]),
    ("1999", "", "", []),
])
def test_search_fields(register, date, supplier, number, expected):
    app = register.app
    app.filter_date.set(date)
    app.filter_supplier.set(supplier)
    app.filter_nf.set(number)
    app.apply_filters()
    assert table_numbers(app) == expected
    assert table_rows(app) == reference_rows(app)
    # The first three cards count the whole history; only EXIBIDAS follows the search.
    assert cards(app) == {"total": "6", "pending": "4", "launched": "2", "shown": str(len(expected))}
    assert app.status.get() == "Exibindo %d nota(s) conforme os filtros." % len(expected)
    assert set(app.row_files) == set(app.tree.get_children(""))


def test_key_release_in_a_search_field_filters(register):
    app = register.app
    entry = app.filter_entries[1]
    entry.focus_force()
    register.root.update()
    for char in "gama":
        entry.event_generate("<KeyPress>", keysym=char)
        entry.event_generate("<KeyRelease>", keysym=char)
    register.root.update()
    assert app.filter_supplier.get() == "gama"
    assert table_numbers(app) == ["45"]
    app.clear_filters()
    assert (app.filter_date.get(), app.filter_supplier.get(), app.filter_nf.get()) == ("", "", "")
    assert table_numbers(app) == ["312", "45", "46", "120", "7", "8"]


def test_searching_clears_the_selection(register):
    app = register.app
    select_number(register, "312")
    assert app.btn_lancamento.cget("text") == "JÁ LANÇADA"
    app.filter_nf.set("3")
    app.apply_filters()
    assert app.tree.selection() == ()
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


def test_toggling_twice_stores_false(register):
    app = register.app
    iid = select_number(register, "45")
    key = app._row_values[iid][9]
    app.toggle_lancamento()
    assert register.read("notas_lancadas.json")[key] is True
    assert app._row_values[iid][8] == "LANÇADA" and app.tree.item(iid, "tags") == ("lancada",)
    assert app.btn_lancamento.cget("text") == "JÁ LANÇADA"
    assert cards(app) == {"total": "6", "pending": "3", "launched": "3", "shown": "6"}
    assert app.status.get() == "NF-e 45 marcada como LANÇADA"

    app.toggle_lancamento()
    assert register.read("notas_lancadas.json")[key] is False
    assert app._row_values[iid][8] == "PENDENTE" and app.tree.item(iid, "tags") == ("nao_lancada",)
    assert cards(app) == {"total": "6", "pending": "4", "launched": "2", "shown": "6"}
    assert app.status.get() == "NF-e 45 marcada como PENDENTE"
    # Records that are not listed stay in the store untouched.
    assert "lixo" in register.read("historico_notas.json")
    assert table_rows(app) == reference_rows(app)


def test_letter_key_is_listed_marked_and_copied(register):
    app = register.app
    iid = select_number(register, "7")
    assert app.get_selected_key() == LETTER_KEY
    app.toggle_lancamento()
    assert register.read("notas_lancadas.json")[LETTER_KEY] is False
    assert app.copy_selected_key() == "break"
    assert register.root.clipboard_get() == LETTER_KEY
    assert app.status.get() == "Chave copiada: " + LETTER_KEY
    assert app._row_values[iid][8] == "PENDENTE"


def test_row_actions_without_a_selection(register):
    app = register.app
    boxes = []
    app.message = lambda kind, title, text: boxes.append((kind, title, text))
    app.tree.focus_force()
    register.root.update()
    app.tree.event_generate("<Control-c>")
    register.root.update()
    assert boxes == []  # Control+C on the table with nothing selected does nothing at all
    app.copy_selected_key()
    app.toggle_lancamento()
    assert boxes == [
        ("showinfo", "Copiar chave", "Selecione uma NF-e autorizada na lista."),
        ("showinfo", "Status de lançamento", "Selecione uma NF-e na lista."),
    ]


def test_control_c_copies_the_selected_key(register):
    app = register.app
    iid = select_number(register, "312")
    app.tree.focus_force()
    app.tree.focus(iid)
    register.root.update()
    app.tree.event_generate("<Control-c>")
    register.root.update()
    assert register.root.clipboard_get() == app._row_values[iid][9]


def test_row_without_a_valid_key_is_refused(register, boxes):
    app = register.app
    iid = register.main.App._new_iid(app)
    app._insert_item(iid, ("1", "", "", "", "5", "", "", "", "PENDENTE", "123"), "nao_lancada", 0)
    app.tree.selection_set(iid)
    before = dict(app.lancamentos)
    app.toggle_lancamento()
    assert boxes == [("showwarning", "Status de lançamento", "Não foi possível identificar a chave desta NF-e.")]
    assert app.lancamentos == before


def test_mark_on_a_note_missing_from_the_history_adds_its_record(register):
    app = register.app
    key = "50260807705364000116550010000005551000005550"
    iid = app._new_iid()
    cells = ("000000000000077", "01/08/2026 10:00", "Nova", "07705364000116", "555", "1", "9.90", "Autorizada",
             "PENDENTE", key)
    app._insert_item(iid, cells, "nao_lancada", 0)
    app.row_files[iid] = "/dados/xml/77_resNFe.xml"
    app.tree.selection_set(iid)
    app.toggle_lancamento()
    stored = register.read("historico_notas.json")[key]
    assert stored == {"nsu": "000000000000077", "emissao": "01/08/2026 10:00", "fornecedor": "Nova",
                      "cnpj": "07705364000116", "numero": "555", "serie": "1", "valor": "9.90",
                      "situacao": "Autorizada", "chave": key, "arquivo": "/dados/xml/77_resNFe.xml",
                      "autorizada": True}
    assert cards(app)["total"] == "7" and cards(app)["launched"] == "3"


def test_failed_save_of_a_mark_changes_nothing(register, boxes):
    app = register.app
    iid = select_number(register, "45")
    key = app._row_values[iid][9]
    os.mkdir(os.path.join(register.main.DATA_DIR, "notas_lancadas.tmp"))  # the write cannot happen
    app.toggle_lancamento()
    assert [(kind, title) for kind, title, _ in boxes] == [("showerror", "Erro ao salvar")]
    assert "notas_lancadas.tmp" in boxes[0][2] or "Is a directory" in boxes[0][2]
    assert key not in app.lancamentos
    assert app._row_values[iid][8] == "PENDENTE"
    assert cards(app)["launched"] == "2"


def test_right_click_selects_the_row_under_the_pointer(register):
    app = register.app
    tree = app.tree
    app.toggle_config_panel()  # room below the last row
    register.root.update()
    popped = []
    app.tree_menu.tk_popup = lambda x, y: popped.append((x, y))
    first = tree.get_children("")[0]
    x, y, _w, h = tree.bbox(first, "fornecedor")
    tree.event_generate("<Button-3>", x=x + 5, y=y + h // 2, rootx=100, rooty=200)
    register.root.update()
    assert tree.selection() == (first,) and popped == [(100, 200)]
    assert app.btn_lancamento.cget("text") == "JÁ LANÇADA"

    # Below the last row nothing opens and the selection stays.
    tree.event_generate("<Button-3>", x=20, y=tree.winfo_height() - 3, rootx=100, rooty=200)
    register.root.update()
    assert tree.selection() == (first,) and len(popped) == 1
