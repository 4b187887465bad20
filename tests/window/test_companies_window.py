"""Several companies on the real window: the selector in the header, switching with each company's
search and place kept, the setup panel that adds a company (CNPJ mask, what the certificate says,
the wrong field marked, closed once saved), a new certificate offered to the companies that used
the old one, the certificates that expire soon told at once, and one start for every company."""

import datetime
import os

import pytest
from datafiles import history_of, write_json
from offices import BRANCH, HEAD_OFFICE, OTHER

from sefaz_sim import pki as pki_module


def company(monitor, cnpj, sidecar=None, history=None, cert="/certificados/a1.pfx", first=False):
    folder = monitor.main.DATA_DIR if first else os.path.join(monitor.main.DATA_DIR, "empresas", cnpj)
    os.makedirs(folder, exist_ok=True)
    write_json(os.path.join(folder, "config.json"),
               {"cnpj": cnpj, "cert": cert, "ult_nsu": "0", "uf": "SP", "autostart": True})
    if sidecar is not None:
        write_json(os.path.join(folder, "empresa.json"), sidecar)
    if history is not None:
        write_json(os.path.join(folder, "historico_notas.json"), history)
    return folder


def summary(pending, total=None):
    return {"total": total or pending, "pendentes": pending, "lancadas": 0, "canceladas": 0}


def in_ten_days():
    return (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=10)).replace(microsecond=0)


def shown_company(app):
    return app.companies.label(app.company)


def test_the_selector_lists_every_company_in_the_header_line(monitor, boxes):
    company(monitor, HEAD_OFFICE, {"nome": "Matriz"}, history_of(3), first=True)
    company(monitor, BRANCH, {"nome": "Filial Centro", "resumo": summary(7),
                              "ultima_consulta": {"falhou": True, "erro": "SEFAZ retornou 999: Erro"}})
    expires = in_ten_days()
    company(monitor, OTHER, {"nome": "Padaria", "resumo": summary(1),
                             "certificado": {"titular": "PADARIA", "cnpj": OTHER, "validade": expires.isoformat(),
                                             "impressao": "ab"}})
    os.makedirs(os.path.join(monitor.main.DATA_DIR, "empresas", "22333444000150"))
    app = monitor.start()
    assert list(app.selector.cget("values")) == [
        "⚠ Filial Centro · 11.222.333/0002-62 · 7 pendentes",
        "Matriz · 11.222.333/0001-81 · 3 pendentes",
        "⚠ Padaria · 11.444.777/0001-61 · 1 pendente",
        "⚠ 22.333.444/0001-50 · pasta danificada",
        "＋ Adicionar empresa…",
    ]
    assert app.selector.get() == "Matriz · 11.222.333/0001-81 · 3 pendentes"
    # Only the company shown is read into memory; the others are their summaries.
    assert [company.register_loaded for company in app.companies.listed_monitors()] == [False, True, False]
    # In the header's line: the selector sits on the title's line, the header no taller than its tallest.
    header, title = app.selector.master, app.title_label
    middle = app.selector.winfo_y() + app.selector.winfo_height() / 2
    assert title.winfo_y() <= middle <= title.winfo_y() + title.winfo_height() and app.selector.winfo_ismapped()
    assert header.winfo_height() <= max(child.winfo_height() for child in header.pack_slaves()) + 6
    # The certificates that expire soon, of every company, in one box at start.
    assert boxes == [("showwarning", "Certificados perto do vencimento",
                      "• Padaria (11.444.777/0001-61): O certificado A1 vence em 10 dia(s), em %s. Renove-o e "
                      "selecione o novo arquivo para que o monitoramento não pare."
                      % expires.astimezone().strftime("%d/%m/%Y"))]

    # A damaged folder is explained, and the company shown stays.
    app.selector.current(3)
    app.selector.event_generate("<<ComboboxSelected>>")
    monitor.root.update()
    assert boxes[-1][:2] == ("showwarning", "Pasta de empresa danificada")
    assert "a pasta não tem o arquivo config.json" in boxes[-1][2]
    assert app.selector.get().startswith("Matriz") and shown_company(app).startswith("Matriz")
    # Choosing a marked company says why it is marked.
    app.selector.current(0)
    app.selector.event_generate("<<ComboboxSelected>>")
    monitor.root.update()
    assert app.status.get() == ("Filial Centro (11.222.333/0002-62): 0 NF-e. Última consulta: SEFAZ retornou 999: "
                                "Erro")


def choose(monitor, index):
    monitor.app.selector.current(index)
    monitor.app.selector.event_generate("<<ComboboxSelected>>")
    monitor.root.update()


def test_switching_keeps_each_companys_search_and_place(monitor, boxes):
    company(monitor, HEAD_OFFICE, {"nome": "A Matriz"}, history_of(300), first=True)
    company(monitor, BRANCH, {"nome": "B Filial"}, history_of(200, first_nsu=5000))
    app = monitor.start()
    head = app.company
    app.filter_supplier.set("ca")
    app.apply_filters()
    tree = app.table.tree
    items = tree.get_children("")
    tree.selection_set(items[60])
    tree.yview_scroll(40, "units")
    monitor.root.update()
    place = app.table.kept_place()
    assert place[0] and place[1]

    choose(monitor, 1)
    branch = app.company
    assert branch is not head and app.filter_supplier.get() == ""
    assert app.total_text.get() == "200" and len(tree.get_children("")) == 100
    assert app.selector.get().startswith("B Filial")
    monitor.pump(lambda: not head.register_loaded)  # the company left is no longer in memory
    # The "MAIS" menu acts on the company shown.
    head.cycle.ult_nsu = branch.cycle.ult_nsu = "000000000000042"
    app.maintenance_menu.invoke(1)  # "Reiniciar NSU (avançado)..."
    assert boxes[-1][:2] == ("askyesno", "Reiniciar NSU — B Filial (11.222.333/0002-62)")
    assert (branch.cycle.ult_nsu, head.cycle.ult_nsu) == ("0", "000000000000042")
    app.filter_nf.set("51")
    app.apply_filters()
    branch_rows = [app.table.cells(iid).numero for iid in tree.get_children("")]

    choose(monitor, 0)
    assert app.company is head and app.filter_supplier.get() == "ca" and app.filter_nf.get() == ""
    assert app.table.kept_place()[:2] == place[:2]
    assert app.filtered_text.get() == str(len(app.table.view)) and app.total_text.get() == "300"
    choose(monitor, 1)
    assert app.filter_nf.get() == "51" and [app.table.cells(iid).numero for iid in tree.get_children("")] == \
        branch_rows


def test_a_company_whose_history_is_damaged_is_rebuilt_when_first_shown(monitor, boxes):
    from sefaz_sim import documents

    company(monitor, HEAD_OFFICE, {"nome": "A Matriz"}, history_of(3), first=True)
    branch = company(monitor, BRANCH, {"nome": "B Filial"})
    os.makedirs(os.path.join(branch, "xml"))
    for numero in (1, 2):
        with open(os.path.join(branch, "xml", "%015d_resNFe_v1.01.xsd.xml" % numero), "wb") as handle:
            handle.write(documents.res_nfe(numero=numero).xml)
    with open(os.path.join(branch, "historico_notas.json"), "w", encoding="utf-8") as handle:
        handle.write('{"3526')
    app = monitor.start()
    assert boxes == []  # the branch is not read until it is shown
    choose(monitor, 1)
    monitor.pump(lambda: not app.company.rebuild.running and boxes)
    assert boxes[-1][:2] == ("showinfo", "Lista reconstruída — B Filial (11.222.333/0002-62)")
    assert "historico_notas.json.danificado_" in boxes[-1][2]
    assert app.total_text.get() == "2"
    choose(monitor, 0)
    choose(monitor, 1)
    assert len(boxes) == 1  # told once


def type_cnpj(monitor, typed):
    """Types into the CNPJ field key by key, as the user does."""
    entry = monitor.app.cnpj_entry
    entry.focus_force()
    for char in typed:
        entry.insert("end", char)
        entry.event_generate("<KeyRelease>", keysym=char)
        monitor.root.update()


def test_adding_a_company_in_the_setup_panel(monitor, pki, boxes):
    company(monitor, HEAD_OFFICE, None, cert=pki.company_pfx, first=True)
    app = monitor.start()
    assert not app.config_panel_shown()
    app.new_company()
    monitor.root.update()
    assert app.config_panel_shown() and app.cnpj.get() == "" and app.form_company is None
    type_cnpj(monitor, "11222333000262")
    assert app.cnpj.get() == "11.222.333/0002-62"

    app.cert.set(pki.company_pfx)
    app.password.set("senha errada")
    app._read_certificate()
    assert str(app.setup_fields["password"].cget("style")) == "Wrong.TEntry"
    assert app.setup_note.get().startswith("Senha do certificado incorreta")
    assert app.save_company() is False and app.config_panel_shown() and boxes == []

    app.password.set(pki.password)
    app._read_certificate()
    expires = pki.company_certificate.not_valid_after_utc.astimezone().strftime("%d/%m/%Y")
    assert app.setup_note.get() == ("Certificado: EMPRESA DESTINATÁRIA LTDA · CNPJ 11.222.333/0001-81 · válido até "
                                    + expires)
    assert str(app.setup_fields["password"].cget("style")) == "Dark.TEntry"
    assert app.nome.get() == "EMPRESA DESTINATÁRIA LTDA"
    app.nome.set("Filial Centro")
    assert app.save_company() is True
    monitor.root.update()
    assert not app.config_panel_shown()  # the table gets its room back
    assert app.company.cnpj == BRANCH and app.selector.get() == "Filial Centro · 11.222.333/0002-62 · 0 pendentes"
    assert app.cnpj_entry.instate(["readonly"])  # an existing company is its CNPJ

    app.new_company()
    type_cnpj(monitor, "12abc34501de35")
    assert app.cnpj.get() == "12.ABC.345/01DE-35"
    app.cnpj.set("11.222.333/0002-62")
    app.cert.set(pki.company_pfx)
    app.password.set(pki.password)
    assert app.save_company() is False
    assert str(app.setup_fields["cnpj"].cget("style")) == "Wrong.TEntry"
    assert app.setup_note.get() == "A empresa de CNPJ 11.222.333/0002-62 já está no monitor."


def test_a_new_certificate_is_offered_to_the_companies_that_used_the_old_one(monitor, pki, boxes, tmp_path,
                                                                               credential_store):
    old = pki.company_certificate.fingerprint(pki_module.hashes.SHA256()).hex()
    facts = {"titular": "EMPRESA", "cnpj": HEAD_OFFICE, "validade": "2030-01-01T00:00:00+00:00", "impressao": old}
    copy = tmp_path / "copia.pfx"
    copy.write_bytes(open(pki.company_pfx, "rb").read())
    company(monitor, HEAD_OFFICE, {"nome": "Matriz", "certificado": facts}, cert=pki.company_pfx, first=True)
    company(monitor, BRANCH, {"nome": "Filial", "certificado": facts}, cert=str(copy))
    company(monitor, OTHER, {"nome": "Padaria"}, cert="/outra/padaria.pfx")
    _key, renewed = pki_module.make_company_certificate(pki.ca, HEAD_OFFICE, "EMPRESA DESTINATÁRIA LTDA",
                                                        key=pki.company_key)
    new_pfx = tmp_path / "renovado.pfx"
    new_pfx.write_bytes(pki_module.pkcs12_bytes(pki.company_key, renewed, "senha nova"))
    app = monitor.start()
    assert app.company.cnpj == HEAD_OFFICE
    app.show_config_panel()
    app.cert.set(str(new_pfx))
    app.password.set("senha nova")
    assert app.save_company() is True
    question = boxes[-1]
    assert question[:2] == ("askyesno", "Novo certificado")
    assert "• Filial (11.222.333/0002-62)" in question[2] and "Padaria" not in question[2]
    branch = next(other for other in app.companies.listed_monitors() if other.cnpj == BRANCH)
    assert branch.config["cert"] == str(new_pfx)
    assert credential_store.entries[("Quintarel", BRANCH)] == "senha nova"
    other = next(other for other in app.companies.listed_monitors() if other.cnpj == OTHER)
    assert other.config["cert"] == "/outra/padaria.pfx"


class Asked(list):
    """The questions asked as (title, how the answer is shown); each is answered `answer`."""

    answer = None


@pytest.fixture
def ask_password(main, monkeypatch):
    asked = Asked()

    def askstring(title, prompt, **options):
        asked.append((title, options.get("show")))
        return asked.answer

    monkeypatch.setattr(main.simpledialog, "askstring", askstring)
    return asked


def test_one_start_for_every_company(monitor, pki, sefaz, boxes, ask_password, credential_store):
    company(monitor, HEAD_OFFICE, {"nome": "Matriz"}, cert=pki.company_pfx, first=True)
    company(monitor, BRANCH, {"nome": "Filial"}, cert=pki.company_pfx)
    company(monitor, OTHER, {"nome": "Padaria"}, cert="/nao/existe.pfx")
    credential_store.entries[("Quintarel", OTHER)] = "x"
    app = monitor.start()
    app.password.set(pki.password)
    ask_password.answer = pki.password
    app.btn.invoke()
    monitor.pump(lambda: not app.companies.scheduler.on_the_wire())
    assert boxes == [("showerror", "Dados inválidos",
                      "O monitoramento não começou para:\n\n• Padaria (11.444.777/0001-61): Selecione o certificado "
                      "A1 (.pfx ou .p12).")]
    # The branch's password was not stored: asked for, hidden as typed, naming the company.
    assert ask_password == [("Senha do certificado — Filial (11.222.333/0002-62)", "*")]
    monitoring = {company.cnpj: company.cycle.monitoring for company in app.companies.listed_monitors()}
    assert monitoring == {HEAD_OFFICE: True, BRANCH: True, OTHER: False}
    assert app.btn.cget("text") == "PARAR MONITORAMENTO"
    app.btn.invoke()
    assert not any(company.cycle.monitoring for company in app.companies.listed_monitors())
