"""CT-e in the window's table: the DOC column, the document filter, the detail of a CT-e and the
row action that goes from a CT-e to the NF-e it carries."""

from datafiles import cte_key, make_cte, make_note
from window_helpers import select_number, table_numbers

NFE = make_note(20, "45", "Gama Peças", "02/08/2026 14:10")
OTHER_NFE = make_note(5, "46", "Delta Metais", "01/07/2026 14:10")


def start(monitor):
    records = [NFE, OTHER_NFE, make_note(3, "47", "Beta"),
               make_cte(30, "12", chaves_nfe=NFE["chave"] + " " + OTHER_NFE["chave"]),
               make_cte(31, "13", "Rodoviário Sul", papel="remetente"),
               make_cte(32, "14", "Rodoviário Sul", tpCTe="3", substitui=cte_key(13))]
    monitor.write("historico_notas.json", {record["chave"]: record for record in records})
    return monitor.start()


def test_the_doc_column_the_filter_and_the_substituted_mark(monitor):
    app = start(monitor)
    tree = app.table.tree
    assert tree.heading("doc", "text") == "DOC"
    assert [tree.set(iid, "doc") for iid in tree.get_children("")] == ["CT-e", "CT-e", "CT-e", "NF-e", "NF-e",
                                                                      "NF-e"]
    assert [tree.set(iid, "lancamento") for iid in tree.get_children("")][1] == "SUBSTITUÍDO"
    assert [tree.set(iid, "fornecedor") for iid in tree.get_children("")][1:4] == [
        "Rodoviário Sul (remetente)", "Transportes Rápidos Ltda (destinatário, tomador)", "Gama Peças"]
    for choice, numbers in (("CT-e", ["14", "13", "12"]), ("NF-e", ["45", "46", "47"])):
        app.filter_family.set(choice)
        app.family_combo.event_generate("<<ComboboxSelected>>")
        monitor.root.update()
        assert table_numbers(app) == numbers and app.filtered_text.get() == "3"
        assert app.total_text.get() == "6"
    app.clear_filters()
    assert app.filter_family.get() == "Todos" and len(table_numbers(app)) == 6


def test_from_a_ct_e_to_the_nfe_it_carries(monitor, boxes):
    app = start(monitor)
    # The NF-e are hidden by the search: going to them clears it.
    app.filter_family.set("CT-e")
    app.apply_filters()
    select_number(monitor, "12")
    app.show_details()
    assert boxes[-1][1] == "Detalhes do CT-e" and "Papel da empresa: destinatário, tomador" in boxes[-1][2]
    assert app.company.register.actions(app.table.selected_keys())["ir_nfe"]
    app.go_to_carried_nfe()
    monitor.root.update()
    assert app.filter_family.get() == "Todos"
    assert [app.table.cells(iid).numero for iid in app.table.tree.selection()] == ["45", "46"]
    assert app.status.get() == ("CT-e 12 de Transportes Rápidos Ltda: NF-e 45 de Gama Peças, "
                                "NF-e 46 de Delta Metais")
    # A CT-e that carries no NF-e of the register says so.
    select_number(monitor, "13")
    app.go_to_carried_nfe()
    assert boxes[-1][:2] == ("showinfo", "Ir para a NF-e")
    assert "Nenhuma NF-e transportada por este CT-e está no registro." in boxes[-1][2]
