"""CT-e in the notes register beside the NF-e: the document's column and filter, the carrier,
the company's role, the NF-e a CT-e carries, CT-e substituted or annulled by later ones,
cancellations, searches, cards and launch marks."""

import pytest
from datafiles import cte_key, make_cte, make_note

NFE_45 = make_note(20, "45", "Gama Peças", "02/08/2026 14:10")
NFE_46 = make_note(21, "46", "Delta Metais", "02/08/2026 15:10")
MISSING_NFE = make_note(0, "777", "")["chave"]  # carried by a CT-e, never received


@pytest.fixture
def cte_register(headless):
    """Two NF-e and four CT-e: one carrying both NF-e (and one the company never received), one
    substituted by a later one, one annulled (an older layout's tpCTe 2), and a CT-e OS."""
    records = [
        NFE_45, NFE_46,
        make_cte(30, "12", chaves_nfe="%s %s %s" % (NFE_45["chave"], MISSING_NFE, NFE_46["chave"])),
        make_cte(31, "13", "Rodoviário Sul", papel="remetente"),
        make_cte(32, "14", "Rodoviário Sul", tpCTe="3", substitui=cte_key(13)),
        make_cte(33, "15", "Expresso Norte"),
        make_cte(34, "16", "Expresso Norte", tpCTe="2", substitui=cte_key(15)),
        make_cte(35, "900", "Fretamentos Leste", modelo="67", papel="tomador", valor="1500.00"),
    ]
    headless.write("historico_notas.json", {record["chave"]: record for record in records})
    headless.write("notas_lancadas.json", {cte_key(12): True})
    headless.start()
    return headless.register


def row_of(register, numero):
    return next(row for row in register.rows() if row.record["numero"] == numero)


def test_rows_name_their_document_the_carrier_the_value_and_the_role(cte_register, main):
    shown = {row.record["numero"]: cte_register.cells(row) for row in cte_register.rows()}
    # A CT-e comes whole: its XML is complete without any event.
    assert [(cells.doc, cells.fornecedor, cells.valor, cells.papel, cells.xml) for cells in (
        shown["45"], shown["12"], shown["900"])] == [
        ("NF-e", "Gama Peças", "150.00", "", "Resumo"),
        ("CT-e", "Transportes Rápidos Ltda", "320.50", "destinatário, tomador", "Completo"),
        ("CT-e OS", "Fretamentos Leste", "1500.00", "tomador", "Completo")]
    # The table shows the role after the carrier's name.
    displayed = main.shown_cells(shown["12"])
    assert (displayed[main.TREE_COLUMNS.index("valor")], displayed[main.TREE_COLUMNS.index("fornecedor")]) == (
        "320,50", "Transportes Rápidos Ltda (destinatário, tomador)")
    assert main.shown_cells(shown["45"])[main.TREE_COLUMNS.index("fornecedor")] == "Gama Peças"
    # Every document counts on the cards; the booked CT-e among the booked.
    assert cte_register.counts() == main.RegisterCounts(total=8, pendentes=7, lancadas=1, canceladas=0)


@pytest.mark.parametrize("fields, expected", [
    ({"familia": "cte"}, ["900", "16", "15", "14", "13", "12"]),
    ({"familia": "nfe"}, ["46", "45"]),
    ({"familia": "outra"}, ["900", "16", "15", "14", "13", "12", "46", "45"]),  # an unknown choice lists all
    ({"fornecedor": "rodoviario"}, ["14", "13"]),          # the carrier by name, accents aside
    ({"fornecedor": "04.884.082/0001-35", "familia": "cte"}, ["900", "16", "15", "14", "13", "12"]),
    ({"numero": "14"}, ["14"]),
    ({"chave": cte_key(15)}, ["15"]),
    ({"numero": "4", "familia": "nfe"}, ["46", "45"]),
])
def test_search_finds_ct_e_by_family_number_carrier_and_key(cte_register, main, fields, expected):
    search = main.register_search(**fields)
    assert [row.record["numero"] for row in cte_register.search(search)] == expected
    assert search.fields_active() is (fields != {"familia": "outra"})


@pytest.mark.parametrize("numero, launched, status, tag", [
    ("13", False, "SUBSTITUÍDO", "cancelada"),
    ("13", True, "SUBSTITUÍDO — lançado", "lancada"),
    ("15", False, "ANULADO", "cancelada"),
    ("14", False, "PENDENTE", "nao_lancada"),  # the later CT-e itself is not marked
])
def test_a_ct_e_named_by_a_later_one_is_marked_substituted_or_annulled(cte_register, numero, launched, status,
                                                                        tag):
    row = row_of(cte_register, numero)
    if launched:
        cte_register.set_marks([row.key], True)
    cells = cte_register.cells(row)
    assert (cells.lancamento, cte_register.tag(row)) == (status, tag)
    assert cells.situacao == {"13": "Substituído", "15": "Anulado"}.get(numero, "Autorizada")


def test_the_mark_follows_a_later_ct_e_that_arrives_after_and_a_cancellation_wins(cte_register, main):
    earlier = row_of(cte_register, "12")
    cte_register.take_stale()
    cte_register.persist(make_cte(40, "17", tpCTe="3", substitui=earlier.key))
    # The earlier row is stale, for the table to write again.
    assert (earlier, True) in list(cte_register.take_stale())
    assert cte_register.cells(earlier).lancamento == "SUBSTITUÍDO — lançado"
    assert "Substituído pelo CT-e 17" in cte_register.details(earlier.key)
    # A cancellation of a CT-e marks it as an NF-e's does, and it stays listed.
    cancelled = row_of(cte_register, "13")
    changed, newly = cte_register.obligations.apply_facts([{
        "tipo": "cancelamento", "chave": cancelled.key, "motivo": "Erro de digitação",
        "em": "2026-08-05T10:00:00-03:00", "protocolo": "150260000000099", "fonte": main.CANCELAMENTO_EVENTO}])
    cte_register.records_changed(changed)
    assert newly == [cancelled.key] and cte_register.cells(cancelled).lancamento == "CANCELADA"
    assert cancelled in cte_register.rows() and cte_register.counts().canceladas == 1


def test_the_detail_names_the_carrier_the_role_and_the_nfe_carried(cte_register):
    key = cte_key(12)
    details = cte_register.details(key).splitlines()
    assert details[:3] == ["CT-e 12, série 1", "Transportador: Transportes Rápidos Ltda (CNPJ 04.884.082/0001-35)",
                           "Papel da empresa: destinatário, tomador"]
    assert details[-4:-1] == ["NF-e transportada: %s — NF-e 45 de Gama Peças" % NFE_45["chave"],
                              "NF-e transportada: %s — não está no registro" % MISSING_NFE,
                              "NF-e transportada: %s — NF-e 46 de Delta Metais" % NFE_46["chave"]]
    assert "Substitui o CT-e 13 (chave %s)" % cte_key(13) in cte_register.details(cte_key(14))
    assert "Anula o CT-e 15 (chave %s)" % cte_key(15) in cte_register.details(cte_key(16))
    assert cte_register.details(cte_key(900, "67")).startswith("CT-e OS 900, série 1")
    assert cte_register.listed_nfe_carried(key) == [NFE_45["chave"], NFE_46["chave"]]


@pytest.mark.parametrize("numero, ir_nfe", [("12", True), ("13", False), ("45", False)])
def test_the_row_menu_offers_the_nfe_carried_and_no_recipient_event_for_a_ct_e(cte_register, main, numero, ir_nfe):
    row = row_of(cte_register, numero)
    flags = cte_register.actions([row.key])
    assert flags["ir_nfe"] is ir_nfe
    assert all(flags[tp] is (numero == "45") for tp in main.CONCLUSIVE_TP_EVENTOS)


def test_launch_marks_cover_ct_e_and_name_them(cte_register, headless):
    key = cte_key(13)
    assert cte_register.press_launch([key]) == "CT-e 13 marcada como LANÇADA"
    assert headless.read("notas_lancadas.json")[key] is True
    assert cte_register.counts().lancadas == 2
    headless.feedback.answer = True
    assert cte_register.press_launch([key]) == "CT-e 13 marcada como PENDENTE"
    assert cte_register.note_name(cte_key(900, "67")) == "CT-e OS 900 de Fretamentos Leste"


def test_a_ct_e_never_awaits_a_manifestation(cte_register, main):
    key = cte_key(13)
    cte_register.historico[key]["manifestacao"] = "Ciência"  # a damaged record, say
    cte_register.records_changed([key])
    assert cte_register.counts().a_manifestar == 0
    assert cte_register.search(main.register_search(cartao=main.CARD_A_MANIFESTAR)) == []
    assert cte_register.cells(row_of(cte_register, "13")).prazo == ""


def test_a_booked_ct_e_cancelled_afterwards_is_announced_as_a_ct_e(cte_register, headless, main):
    key = cte_key(12)  # booked
    headless.company.manifestations.after_query([{
        "tipo": "cancelamento", "chave": key, "motivo": "Valor errado", "em": "2026-08-05T10:00:00-03:00",
        "protocolo": "150260000000099", "fonte": main.CANCELAMENTO_EVENTO}])
    text, title = headless.feedback.notices[-1]
    assert title == "CT-e cancelado"
    assert text.startswith("O CT-e 12 de Transportes Rápidos Ltda, já marcado como LANÇADO, foi cancelado")
    assert cte_register.cells(row_of(cte_register, "12")).lancamento == "CANCELADA — estava lançada"
