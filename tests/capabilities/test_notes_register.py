"""The notes register's model: what is listed, in which order and counted, searching,
launch marks, a query's result merged, and records that are not what they should be."""

import os

import pytest
from datafiles import LETTER_KEY, history_of, small_register


@pytest.fixture
def register(headless):
    """A small history: six listed notes and three records that must not be listed."""
    history, marks = small_register()
    headless.write("historico_notas.json", history)
    headless.write("notas_lancadas.json", marks)
    headless.start()
    return headless.register


def numbers(rows):
    return [row.record["numero"] for row in rows]


def reference_numbers(main, register, queries):
    """A complete rebuild from the history: highest NSU first, equal NSUs in store order."""
    members = sorted((member for member, record in register.historico.items() if isinstance(record, dict)),
                     key=lambda member: -main.nsu_number(register.historico[member]))
    return [register.historico[member]["numero"] for member in members
            if main.shown_key(register.historico[member])
            and main._KeptRow(register.historico[member], "").matches(queries)]


def test_the_history_is_listed_in_nsu_order_and_counted(register, main):
    assert numbers(register.rows()) == ["312", "45", "46", "120", "7", "8"]
    assert numbers(register.rows()) == reference_numbers(main, register, ("", "", ""))
    assert register.counts() == main.RegisterCounts(total=6, pendentes=4, lancadas=2, canceladas=0)
    first = register.cells(register.rows()[0])
    assert first.lancamento == "LANÇADA" and first.situacao == "Autorizada" and len(first.chave) == 44
    assert [main.row_tag(row.record, register.is_launched(row.key)) for row in register.rows()] == [
        "lancada", "nao_lancada", "nao_lancada", "nao_lancada", "lancada", "nao_lancada"]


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
def test_search_fields(register, main, date, supplier, number, expected):
    queries = main.search_queries(date, supplier, number)
    assert numbers(register.search(queries)) == expected == reference_numbers(main, register, queries)
    # The cards count the whole history, whatever the search.
    assert register.counts() == (6, 4, 2, 0)


def test_toggling_twice_stores_false(register, headless, feedback):
    key = next(row.key for row in register.rows() if row.record["numero"] == "45")
    assert register.toggle_mark(key) is True
    assert headless.read("notas_lancadas.json")[key] is True
    row = next(row for row, listed in register.take_stale() if listed)
    assert row.key == key and register.cells(row).lancamento == "LANÇADA"
    assert register.counts() == (6, 3, 3, 0)

    assert register.toggle_mark(key) is False
    assert headless.read("notas_lancadas.json")[key] is False
    assert register.cells(row).lancamento == "PENDENTE" and register.counts() == (6, 4, 2, 0)
    # Records that are not listed stay in the store untouched.
    assert "lixo" in headless.read("historico_notas.json")
    assert feedback.boxes == []


def test_a_letter_key_is_listed_and_marked(register, headless):
    row = next(row for row in register.rows() if row.record["numero"] == "7")
    assert row.key == LETTER_KEY
    assert register.toggle_mark(LETTER_KEY) is False
    assert headless.read("notas_lancadas.json")[LETTER_KEY] is False
    assert register.cells(row).lancamento == "PENDENTE"


def test_failed_save_of_a_mark_changes_nothing(register, headless, feedback):
    key = next(row.key for row in register.rows() if row.record["numero"] == "45")
    os.mkdir(os.path.join(headless.main.DATA_DIR, "notas_lancadas.tmp"))  # the write cannot happen
    assert register.toggle_mark(key) is None
    assert [(kind, title) for kind, title, _ in feedback.boxes] == [("showerror", "Erro ao salvar")]
    assert "notas_lancadas" in feedback.boxes[0][2]
    assert key not in register.lancamentos and register.counts().lancadas == 2
    assert list(register.take_stale()) == []


@pytest.fixture
def many(headless, note):
    headless.write("historico_notas.json", history_of(250))
    headless.start()
    return headless.register


@pytest.mark.parametrize("query, suppliers", [
    ("metalurgica", {"Metalúrgica Delta", "metalurgica sem acento"}),
    ("METALÚRGICA", {"Metalúrgica Delta", "metalurgica sem acento"}),
    ("  sao joão ", {"Comércio São João"}),
    ("acos brasilia", {"AÇOS BRASÍLIA LTDA"}),
    ("strasse", {"Straße Werkzeuge GmbH"}),
    ("Aços", {"AÇOS BRASÍLIA LTDA"}),
])
def test_supplier_search_ignores_accents_and_case(many, main, query, suppliers):
    queries = main.search_queries("", query, "")
    found = many.search(queries)
    assert {row.record["fornecedor"] for row in found} == suppliers
    assert numbers(found) == reference_numbers(main, many, queries)


@pytest.mark.parametrize("text, folded", [
    ("Metalúrgica", "metalurgica"), ("AÇÚCAR", "acucar"), ("Straße", "strasse"), ("ÔMEGA", "omega"),
    ("São João 12/2026", "sao joao 12/2026"), ("", ""), (None, ""),
])
def test_search_text(main, text, folded):
    assert main.search_text(text) == folded


def query_result(main, notes, cstat="138"):
    setup = main.CompanySetup("11222333000181", "c.pfx", "x", "MS")
    result = main.ResultadoConsulta(notas=notes, ult_nsu="000000000000600", max_nsu="000000000000600", cstat=cstat)
    return main.QueryOutcome(setup, manual=False, result=result)


def test_a_query_result_is_merged_in_register_order(many, headless, main, note, feedback):
    fresh = [note(500 + n, str(n), "Metalúrgica Nova", "01/09/2026 08:00") for n in (1, 2, 3)]
    headless.cycle.query_running = True
    headless.cycle.finished(query_result(main, fresh + [note(504, "4", "Outro Fornecedor")]))
    assert numbers(many.rows())[:4] == ["4", "3", "2", "1"]
    assert numbers(many.rows()) == reference_numbers(main, many, ("", "", ""))
    queries = main.search_queries("", "metal", "")
    assert numbers(many.search(queries))[:3] == ["3", "2", "1"] == reference_numbers(main, many, queries)[:3]
    assert many.counts().total == 254 and feedback.changed == [None]


def test_a_query_that_changes_nothing_writes_no_store(many, headless, main, note, feedback):
    fresh = [note(500 + n, str(n), "Metalúrgica Nova", "01/09/2026 08:00") for n in (1, 2)]
    headless.cycle.finished(query_result(main, fresh))
    path = headless.folder.historico_file
    stamp = os.stat(path).st_mtime_ns, os.stat(path).st_ino
    headless.cycle.finished(query_result(main, [dict(n) for n in fresh]))
    assert (os.stat(path).st_mtime_ns, os.stat(path).st_ino) == stamp
    assert feedback.status.startswith("Concluído: 0 NF-e nova(s)")
    changed = dict(fresh[0], situacao="Cancelada")
    headless.cycle.finished(query_result(main, [changed]))
    assert headless.read("historico_notas.json")[changed["chave"]]["situacao"] == "Cancelada"
    row = next(row for row in many.rows() if row.key == changed["chave"])
    assert many.cells(row).situacao == "Cancelada" and (row, True) in list(many.take_stale())


def test_valor_is_kept_as_stored_and_shown_as_money(headless, main, note):
    values = {"1": "5400.00", "2": "1234567.5", "3": "0.07", "4": "", "5": "R$ 10"}
    history = {}
    for numero, valor in values.items():
        record = note(int(numero), numero, valor=valor)
        history[record["chave"]] = record
    headless.write("historico_notas.json", history)
    register = headless.start().register
    shown = {}
    for row in register.rows():
        cells = register.cells(row)
        assert cells.valor == values[cells.numero]  # what the register holds
        shown[cells.numero] = main.shown_cells(cells)[main.TREE_COLUMNS.index("valor")]
    assert shown == {"1": "5.400,00", "2": "1.234.567,50", "3": "0,07", "4": "", "5": "R$ 10"}


def test_absurd_history_fields_do_not_stop_the_start(headless, note):
    absurd = dict(note(901, 1, "Absurdo"), nsu="9" * 5000)
    history = {
        "A": absurd,
        "B": note(7, 2, "Normal"),
        "C": note(["lista"], 3, {"nome": "dicionário"}, valor=12.5, serie=None, situacao=False),
        "D": "não é um registro",
        "E": note(8, {"n": 1}),
    }
    headless.write("historico_notas.json", history)
    register = headless.start().register
    rows = [register.cells(row) for row in register.rows()]
    # An NSU that is no NSU sorts as 0, after the others; the wrong types are shown as text.
    assert [cells.fornecedor for cells in rows] == ["Fornecedor Exemplo Ltda", "Normal", "Absurdo",
                                                    "{'nome': 'dicionário'}"]
    assert rows[0].numero == "{'n': 1}"
    assert (rows[3].valor, rows[3].situacao, rows[3].serie) == ("12.5", "False", "")
    assert register.counts().total == 4


def test_older_history_loads_unchanged(headless, note):
    old = {note(1, 1)["chave"]: note(1, 1), note(2, 2)["chave"]: note(2, 2, schema="procNFe_v4.00.xsd")}
    headless.write("historico_notas.json", old)
    before = open(headless.folder.historico_file, "rb").read()
    register = headless.start().register
    cells = {row.record["numero"]: register.cells(row) for row in register.rows()}
    assert [(c.lancamento, c.manifestacao, c.xml) for c in (cells["1"], cells["2"])] == [
        ("PENDENTE", "", "Resumo"), ("PENDENTE", "", "Completo")]
    assert register.counts() == (2, 2, 0, 0)
    assert open(headless.folder.historico_file, "rb").read() == before


def test_the_notes_awaiting_a_manifestation_and_their_deadlines(headless, main, note, env, feedback):
    awaiting = note(1, 1, manifestacao="Ciência", autorizacao="2026-02-19T10:00:00-03:00")
    answered = note(2, 2, manifestacao="Confirmada", autorizacao="2026-02-20T10:00:00-03:00")
    later = note(3, 3, manifestacao="Ciência", autorizacao="2026-07-01T10:00:00-03:00")
    headless.write("historico_notas.json", {r["chave"]: r for r in (awaiting, answered, later)})
    company = headless.start()
    found = company.register.search(main.search_queries("", "", "") + (True,))
    assert {row.record["numero"]: company.register.cells(row).prazo for row in found} == {
        "1": "18/08/2026", "3": "28/12/2026"}
    company.manifestations.announce_deadlines()  # 03/08/2026: note 1 is due in 15 days
    assert feedback.notices == [("A NF-e 1 de Fornecedor Exemplo Ltda aguarda manifestação conclusiva até "
                                 "18/08/2026.", "Prazo de manifestação")]
    company.manifestations.announce_deadlines()
    assert len(feedback.notices) == 1  # once
    env.advance(140 * 86400)
    company.manifestations.announce_deadlines()
    assert [text.split(" de ")[0] for text, _title in feedback.notices[1:]] == ["A NF-e 3"]
    assert len(company.register.search(("", "", ""))) == 3
