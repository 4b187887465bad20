"""The notes register's model: what is listed, in which order and counted, searching,
launch marks, a query's result merged, and records that are not what they should be."""

import os

import pytest
from datafiles import LETTER_KEY, history_of, put_small_register


@pytest.fixture
def register(headless):
    """A small history: six listed notes and three records that must not be listed."""
    put_small_register(headless)
    headless.start()
    return headless.register


def numbers(rows):
    return [row.record["numero"] for row in rows]


def reference_numbers(main, register, search):
    """A complete rebuild from the history: highest NSU first, equal NSUs in store order."""
    members = sorted((member for member, record in register.historico.items() if isinstance(record, dict)),
                     key=lambda member: -main.nsu_number(register.historico[member]))
    found = []
    for member in members:
        record = register.historico[member]
        key = main.shown_key(record)
        if key and main._KeptRow(record, key).matches(search) and main.in_card(
                search.cartao, record, register.is_launched(key)):
            found.append(record["numero"])
    return found


def test_the_history_is_listed_in_nsu_order_and_counted(register, main):
    assert numbers(register.rows()) == ["312", "45", "46", "120", "7", "8"]
    assert numbers(register.rows()) == reference_numbers(main, register, main.register_search())
    assert register.counts() == main.RegisterCounts(total=6, pendentes=4, lancadas=2, canceladas=0, a_manifestar=0)
    first = register.cells(register.rows()[0])
    assert first.lancamento == "LANÇADA" and first.situacao == "Autorizada" and len(first.chave) == 44
    assert [main.row_tag(row.record, register.is_launched(row.key)) for row in register.rows()] == [
        "lancada", "nao_lancada", "nao_lancada", "nao_lancada", "lancada", "nao_lancada"]


@pytest.mark.parametrize("fields, expected", [
    # the date of issue from and to: a day, a month or a year, either bound alone
    ({"desde": "03/2026", "ate": "03/2026"}, ["312", "120"]),
    ({"desde": "  01/04/2026 "}, ["45", "46"]),
    ({"desde": "05/03/2026", "ate": "17/3/2026"}, ["312", "120"]),
    ({"desde": "06/03/2026", "ate": "02/04/2026"}, ["312", "45"]),
    ({"ate": "2025"}, ["7"]),
    ({"desde": "1999", "ate": "1999"}, []),
    ({"desde": "03/20"}, ["312", "45", "46", "120", "7", "8"]),  # still being typed: no bound yet
    ({"desde": "31/02/2026"}, ["312", "45", "46", "120", "7", "8"]),  # no such day
    # the supplier by name (accents and case aside) or by CNPJ, masked or not, letters included
    ({"fornecedor": "ALFA"}, ["46", "120"]),
    ({"fornecedor": "  alfa ltda"}, ["120"]),
    ({"fornecedor": "12.abc.345/01de-35"}, ["7"]),
    ({"fornecedor": "07705364"}, ["312", "45", "46", "120", "8"]),
    # the number's digits
    ({"numero": "12"}, ["312", "120"]),
    ({"numero": "abc"}, ["312", "45", "46", "120", "7", "8"]),
    ({"numero": "N. 4-6"}, ["46"]),
    # the access key pasted with spaces, in groups, with its prefix, or a part of it
    ({"chave": " ".join(LETTER_KEY[i:i + 4] for i in range(0, 44, 4))}, ["7"]),
    ({"chave": "NFe" + LETTER_KEY.lower()}, ["7"]),
    ({"chave": "000000312"}, ["312"]),
    ({"desde": "01/2026", "fornecedor": "ALFA", "numero": "2"}, ["120"]),
])
def test_search_fields(register, main, fields, expected):
    search = main.register_search(**fields)
    assert numbers(register.search(search)) == expected == reference_numbers(main, register, search)
    # The cards count the whole history, whatever the search.
    assert register.counts() == (6, 4, 2, 0, 0)


def test_toggling_twice_stores_false(register, headless, feedback):
    key = next(row.key for row in register.rows() if row.record["numero"] == "45")
    assert register.toggle_mark(key) is True
    assert headless.read("notas_lancadas.json")[key] is True
    row = next(row for row, listed in register.take_stale() if listed)
    assert row.key == key and register.cells(row).lancamento == "LANÇADA"
    assert register.counts() == (6, 3, 3, 0, 0)

    assert register.toggle_mark(key) is False
    assert headless.read("notas_lancadas.json")[key] is False
    assert register.cells(row).lancamento == "PENDENTE" and register.counts() == (6, 4, 2, 0, 0)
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
    search = main.register_search(fornecedor=query)
    found = many.search(search)
    assert {row.record["fornecedor"] for row in found} == suppliers
    assert numbers(found) == reference_numbers(main, many, search)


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
    assert numbers(many.rows()) == reference_numbers(main, many, main.register_search())
    search = main.register_search(fornecedor="metal")
    assert numbers(many.search(search))[:3] == ["3", "2", "1"] == reference_numbers(main, many, search)[:3]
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
    assert register.counts() == (2, 2, 0, 0, 0)
    assert open(headless.folder.historico_file, "rb").read() == before


def test_the_notes_awaiting_a_manifestation_and_their_deadlines(headless, main, note, env, feedback):
    awaiting = note(1, 1, manifestacao="Ciência", autorizacao="2026-02-19T10:00:00-03:00")
    answered = note(2, 2, manifestacao="Confirmada", autorizacao="2026-02-20T10:00:00-03:00")
    later = note(3, 3, manifestacao="Ciência", autorizacao="2026-07-01T10:00:00-03:00")
    headless.write("historico_notas.json", {r["chave"]: r for r in (awaiting, answered, later)})
    company = headless.start()
    found = company.register.search(main.register_search(cartao="a_manifestar"))
    # 03/08/2026: 180 days from the authorisation; note 1 is due in 15 days and is marked.
    assert {row.record["numero"]: (company.register.cells(row).prazo, company.register.tag(row))
            for row in found} == {"1": ("18/08/2026 (faltam 15 dias)", "prazo_proximo"),
                                  "3": ("28/12/2026 (faltam 147 dias)", "nao_lancada")}
    assert company.register.counts().a_manifestar == 2
    company.manifestations.announce_deadlines()
    assert feedback.notices == [("A NF-e 1 de Fornecedor Exemplo Ltda aguarda manifestação conclusiva até "
                                 "18/08/2026.", "Prazo de manifestação")]
    company.manifestations.announce_deadlines()
    assert len(feedback.notices) == 1  # once
    env.advance(132 * 86400)  # 13/12/2026: note 3 is 15 days from its deadline
    company.manifestations.announce_deadlines()
    assert [text.split(" de ")[0] for text, _title in feedback.notices[1:]] == ["A NF-e 3"]
    assert len(company.register.search()) == 3


# ---------------------------------------------------------------- where each note stands

STATES = {
    # number: (record fields, launch mark)
    "1": ({}, False),
    "2": ({}, True),
    "3": ({"cancelada": True}, False),
    "4": ({"cancelada": True}, True),
    "5": ({"cancelada": True, "revisada": True}, True),
    "6": ({"manifestacao": "Desconhecida"}, False),
    "7": ({"manifestacao": "Não realizada"}, False),
    "8": ({"manifestacao": "Ciência", "autorizacao": "2026-07-20T10:00:00-03:00"}, False),
}


@pytest.fixture
def states(headless, note):
    history, marks = {}, {}
    for numero, (fields, launched) in STATES.items():
        record = note(int(numero), numero, **fields)
        history[record["chave"]] = record
        if launched:
            marks[record["chave"]] = True
    headless.write("historico_notas.json", history)
    headless.write("notas_lancadas.json", marks)
    register = headless.start().register
    register.keys = {record["numero"]: key for key, record in history.items()}
    return register


@pytest.mark.parametrize("numero, status, tag, press, status_after, mark_after", [
    ("1", "PENDENTE", "nao_lancada", "NF-e 1 marcada como LANÇADA", "LANÇADA", True),
    ("2", "LANÇADA", "lancada", "NF-e 2 marcada como PENDENTE", "PENDENTE", False),
    # A cancelled note cannot be booked; one booked before its cancellation keeps the trace and is reviewed.
    ("3", "CANCELADA", "cancelada", None, "CANCELADA", None),
    ("4", "CANCELADA — estava lançada", "cancelada_a_revisar", "NF-e 4 marcada como revisada",
     "CANCELADA — lançada, revisada", True),
    ("5", "CANCELADA — lançada, revisada", "cancelada", None, "CANCELADA — lançada, revisada", True),
    # The recipient's answers that settle a note show as such; booking one is still the user's to do.
    ("6", "DESCONHECIDA", "dispensada", "NF-e 6 marcada como LANÇADA", "LANÇADA", True),
    ("7", "NÃO REALIZADA", "dispensada", "NF-e 7 marcada como LANÇADA", "LANÇADA", True),
])
def test_the_launch_button_follows_where_the_note_stands(states, headless, feedback, numero, status, tag, press,
                                                        status_after, mark_after):
    key = states.keys[numero]
    row = next(row for row in states.rows() if row.key == key)
    assert (states.cells(row).lancamento, states.tag(row)) == (status, tag)
    assert states.press_launch([key]) == press
    assert states.cells(row).lancamento == status_after
    assert headless.read("notas_lancadas.json").get(key) is mark_after
    if press is None:  # refused, and said why
        assert feedback.boxes[-1] == ("showinfo", "Status de lançamento",
                                      "Esta NF-e foi cancelada pelo emitente e não pode ser lançada.")
    if numero == "2":  # unbooking asks first, "Não" being its default
        assert feedback.boxes[0][:2] == ("confirm", "Desfazer lançamento")


def test_unbooking_answered_no_changes_nothing(states, headless, feedback):
    key = states.keys["2"]
    feedback.answer = False
    assert states.press_launch([key]) is None
    assert headless.read("notas_lancadas.json")[key] is True and feedback.boxes[0][0] == "confirm"


def test_the_cards_count_what_they_list(states, main):
    counts = states.counts()
    assert counts == main.RegisterCounts(total=8, pendentes=2, lancadas=1, canceladas=3, a_manifestar=1)
    listed = {card: [row.record["numero"] for row in states.search(main.register_search(cartao=card))]
              for card in main.CARD_CAPTIONS}
    assert listed == {"": ["8", "7", "6", "5", "4", "3", "2", "1"], "pendentes": ["8", "1"], "lancadas": ["2"],
                      "canceladas": ["5", "4", "3"], "a_manifestar": ["8"]}
    assert [len(listed[card]) for card in ("", "pendentes", "lancadas", "canceladas", "a_manifestar")] == list(counts)
    # A card and the search fields together.
    assert [row.record["numero"] for row in states.search(main.register_search(numero="4", cartao="canceladas"))] \
        == ["4"]


def test_a_booked_note_cancelled_keeps_its_trace_and_is_reviewed_for_good(states, headless, main, feedback):
    key = states.keys["4"]
    # Its mark stays in the store: neither unbooking nor booking changes it.
    assert states.set_marks([key], False) == main.MarkOutcome(False, [], [key])
    assert states.toggle_mark(key) is None and "fica como registro" in feedback.boxes[-1][2]
    assert states.counts().lancadas == 1  # out of LANÇADAS
    assert states.mark_reviewed([key, states.keys["1"]]) == [key]
    assert headless.read("historico_notas.json")[key]["revisada"] is True
    assert headless.read("notas_lancadas.json")[key] is True
    # A later query's summary of the note keeps the review.
    record = dict(headless.read("historico_notas.json")[key])
    for field in ("cancelada", "revisada"):
        record.pop(field)
    states.persist(record)
    assert states.historico[key]["revisada"] is True
    restarted = headless.restart().register
    row = next(row for row in restarted.rows() if row.key == key)
    assert restarted.cells(row).lancamento == "CANCELADA — lançada, revisada"


def test_several_notes_marked_at_once_in_one_save(states, headless, feedback, monkeypatch):
    saves = []
    save = states.folder.save_lancamentos
    monkeypatch.setattr(states.folder, "save_lancamentos", lambda marks: saves.append(1) or save(marks))
    keys = [states.keys[n] for n in ("1", "3", "6", "2")]
    assert states.launch_plan(keys) == ("lancar", 2, "")
    assert states.press_launch(keys) == "2 NF-e marcadas como LANÇADAS; 2 ficaram como estavam"
    assert saves == [1]
    marks = headless.read("notas_lancadas.json")
    assert [marks.get(key) for key in keys] == [True, None, True, True]
    # All booked now: the button makes them pending, once the user confirms it.
    booked = [states.keys[n] for n in ("1", "6", "2")]
    assert states.launch_plan(booked) == ("desmarcar", 3, "")
    assert states.press_launch(booked) == "3 NF-e marcadas como PENDENTES"
    assert feedback.boxes[-1][:2] == ("confirm", "Desfazer lançamento") and "3 NF-e" in feedback.boxes[-1][2]


@pytest.mark.parametrize("numeros, flags", [
    (["1"], {"danfe", "copiar", "detalhes", "lancar", "210200", "210220", "210240"}),
    (["2"], {"danfe", "copiar", "detalhes", "pendente", "210200", "210220", "210240"}),
    # A cancelled note known by its summary: no DANFE, no booking, no answer the service would take.
    (["3"], {"copiar", "detalhes"}),
    (["4"], {"copiar", "detalhes", "revisar"}),
    # The answer the note holds last is not offered again; the others are (the service takes a change).
    (["6"], {"danfe", "copiar", "detalhes", "lancar", "210200", "210240"}),
    (["1", "2", "4"], {"danfe", "copiar", "lancar", "pendente", "revisar"}),
])
def test_the_row_menu_offers_what_applies(states, numeros, flags):
    actions = states.actions([states.keys[n] for n in numeros])
    assert {name for name, on in actions.items() if on} == flags


def test_the_row_menu_offers_no_nfe_answer_for_another_model(headless, note):
    record = note(1, 1, modelo="57")
    headless.write("historico_notas.json", {record["chave"]: record})
    register = headless.start().register
    actions = register.actions([record["chave"]])
    assert not any(actions[tp] for tp in ("210200", "210220", "210240")) and actions["lancar"]


def test_the_details_of_a_note(states, main):
    key = states.keys["4"]
    states.historico[key].update(motivo_cancelamento="Erro no pedido", cancelamento_em="2026-08-01T10:00:00-03:00",
                                 protocolo_cancelamento="135260000000778", cancelamento_completo="evento",
                                 manifestacao="Confirmada", manifestacao_protocolo="891000000000004",
                                 manifestacao_registro="2026-07-30T09:15:00-03:00", cnpj="12ABC34501DE35")
    assert states.details(key).splitlines() == [
        "NF-e 4, série 1",
        "Fornecedor: Fornecedor Exemplo Ltda (CNPJ 12.ABC.345/01DE-35)",
        "Emissão: 03/08/2026 10:00",
        "Valor: 150,00",
        "Chave: %s" % key,
        "Status: CANCELADA — estava lançada",
        "Cancelada pelo emitente (em 01/08/2026, protocolo 135260000000778). Motivo: Erro no pedido",
        "Manifestação: Confirmada em 30/07/2026 09:15, protocolo 891000000000004",
        "XML: Resumo",
    ]


@pytest.mark.parametrize("typed, end, expected", [
    ("05/03/2026", False, 20260305), ("5/3/2026", True, 20260305), ("03/2026", False, 20260301),
    ("02/2028", True, 20280229), ("2026", False, 20260101), ("2026", True, 20261231), ("05-03-2026", False, 20260305),
    ("", False, 0), ("  ", True, 0), ("03/20", False, None), ("31/02/2026", False, None), ("13/2026", True, None),
    ("abril", False, None),
])
def test_date_bounds_as_typed(main, typed, end, expected):
    assert main.date_bound(typed, end) == expected
