"""The hand-off capabilities as the window wires them, with no display: the integration folder fed
by queries, imports and the company's own events, an unreachable one catching up after a restart;
EXPORTAR with its offers; IMPORTAR XML into the register."""

import os
import zipfile

import pytest
from sefaz_sim import documents as docs

CNPJ = docs.COMPANY_CNPJ


def query(headless, sim_clock):
    headless.cycle.start_query(manual=False)
    headless.settle()
    sim_clock.advance(3660)
    headless.env.advance(3660)


def handed_on(pasta):
    return sorted(os.path.relpath(os.path.join(folder, name), pasta).replace(os.sep, "/")
                  for folder, _subfolders, names in os.walk(pasta) for name in names)


def note_path(key, month="2026-07"):
    return "%s/%s/NFe/%s-procNFe.xml" % (CNPJ, month, key)


def event_path(tp_evento, key, month="2026-07"):
    return "%s/%s/Eventos/%s%s01-procEventoNFe.xml" % (CNPJ, month, tp_evento, key)


@pytest.fixture
def pasta(tmp_path):
    made = tmp_path / "ERP lê aqui"
    made.mkdir()
    return made


def test_an_offline_folder_keeps_what_waits_and_fills_after_a_restart(company_desk, company, sim_clock, pasta,
                                                                      feedback, main):
    headless = company_desk
    before = docs.proc_nfe(numero=1)
    company.add(before)
    query(headless, sim_clock)
    feedback.answer = False  # not filled with what was stored before
    headless.company.handoff.choose(str(pasta))
    headless.settle()
    assert feedback.boxes[-1][0] == "askyesno" and "1 arquivo na pasta de XML" in feedback.boxes[-1][2]
    assert handed_on(pasta) == []

    offline = pasta.with_name("compartilhamento fora do ar")
    pasta.rename(offline)
    arrived = docs.proc_nfe(numero=2)
    company.add_many([arrived, docs.res_nfe(numero=3), docs.proc_evento(arrived.key)])
    query(headless, sim_clock)
    assert headless.company.handoff.pending_count == 2
    assert "2 documentos aguardando a pasta de integração." in feedback.status
    assert "não está acessível" in feedback.status

    offline.rename(pasta)
    company_again = headless.restart(password=None)
    assert company_again.handoff.pending_count == 2
    company_again.handoff.request()  # what the window asks of every company at start
    headless.settle()
    assert handed_on(pasta) == [event_path("110111", arrived.key), note_path(arrived.key)]
    assert company_again.handoff.pending_count == 0
    assert feedback.status == "Pasta de integração: 2 documentos gravados."


def test_filling_the_folder_brings_the_events_an_older_monitor_left_only_in_its_logs(
        company_desk, company, sim_clock, pasta, feedback, main, pki, service_moment):
    headless = company_desk
    note = docs.proc_nfe(numero=4)
    company.add(note)
    query(headless, sim_clock)
    # Sent as an older Monitor did: the exchange logged, no procEventoNFe kept.
    main.enviar_eventos(headless.folder, pki.cnpj, pki.company_pfx, pki.password, [(note.key, "210200", None, 1)],
                        now=service_moment())
    feedback.answer = True  # filled with everything stored
    headless.company.handoff.choose(str(pasta))
    headless.settle()
    assert handed_on(pasta) == [event_path("210200", note.key), note_path(note.key)]


def test_export_offers_the_ciencia_whose_event_lands_in_the_folder(company_desk, company, sim_clock, pasta,
                                                                    feedback, tmp_path):
    headless = company_desk
    full, summary = docs.proc_nfe(numero=1), docs.res_nfe(numero=2, emit_name="FORNECEDOR RESUMO")
    company.add_many([full, summary])
    query(headless, sim_clock)
    feedback.answer = True
    headless.company.handoff.choose(str(pasta))  # filled with what is stored
    headless.settle()
    assert handed_on(pasta) == [note_path(full.key)]

    exports = headless.main.Exports(headless.env, feedback)
    destino = tmp_path / "Contador"
    destino.mkdir()
    assert exports.start([headless.company], headless.main.month_period("2026-07"), str(destino))
    headless.settle()
    zip_path = destino / ("%s_2026-07.zip" % CNPJ)
    info = next(box for box in feedback.boxes if box[0] == "showinfo" and box[1] == "Exportar")
    assert str(zip_path) in info[2] and "1 nota só com resumo: nº 2 de FORNECEDOR RESUMO" in info[2]
    offer = feedback.boxes[-1]
    assert offer[0] == "askyesno" and "Registrar agora a Ciência da Operação para esta nota?" in offer[2]
    assert zipfile.ZipFile(zip_path).namelist()[0] == note_path(full.key)

    # The Ciência was sent through the batches of the automatic Ciência; its event is kept whole.
    assert headless.register.historico[summary.key]["manifestacao"]
    assert event_path("210210", summary.key) in handed_on(pasta)

    # And the user's own manifestation, from the row menu, goes the same way.
    headless.company.manifestations.request(full.key, "210200")
    headless.settle()
    assert event_path("210200", full.key) in handed_on(pasta)
    stored = [name for name in os.listdir(headless.folder.xml_dir) if name.startswith("ID210200")]
    assert stored == ["ID210200%s01_procEventoNFe_v1.00.xsd.xml" % full.key]


def test_export_names_late_arrivals_and_makes_the_supplement(company_desk, company, sim_clock, feedback, tmp_path):
    headless = company_desk
    main = headless.main
    company.add(docs.proc_nfe(numero=1))
    query(headless, sim_clock)
    exports = main.Exports(headless.env, feedback)
    exports.start([headless.company], main.month_period("2026-07"), str(tmp_path))
    headless.settle()
    late = docs.proc_nfe(numero=2)
    company.add(late)
    query(headless, sim_clock)

    feedback.answer = True
    exports.start([headless.company], main.month_period("2026-08"), str(tmp_path))
    headless.settle()
    offer = next(box for box in feedback.boxes if "complemento" in box[2])
    assert "07/2026 (1 nota, 0 eventos)" in offer[2]
    supplement = tmp_path / ("%s_2026-07_complemento_1.zip" % CNPJ)
    assert note_path(late.key) in zipfile.ZipFile(supplement).namelist()


def test_an_export_to_a_missing_folder_or_while_one_runs_is_refused(headless, feedback, main, tmp_path):
    exports = main.Exports(headless.env, feedback)
    assert not exports.start([], main.month_period("2026-07"), str(tmp_path / "não há"))
    assert feedback.boxes[-1][0] == "showerror" and "não existe" in feedback.boxes[-1][2]
    exports.running = True
    assert not exports.start([], main.month_period("2026-07"), str(tmp_path))
    assert "Aguarde" in feedback.boxes[-1][2]


@pytest.mark.parametrize("mes, inicio, fim, rotulo", [
    ("2026-07", "", "", "2026-07"),
    ("", "01/07/2026", "31/07/2026", "2026-07"),
    ("", "05/07/2026", "20/07/2026", "2026-07-05_a_2026-07-20"),
    ("2026-7", "", "", ValueError),
    ("", "31/02/2026", "01/03/2026", ValueError),
    ("", "20/07/2026", "05/07/2026", ValueError),
])
def test_the_period_typed(main, mes, inicio, fim, rotulo):
    if rotulo is ValueError:
        with pytest.raises(ValueError):
            main.export_period(mes, inicio, fim)
    else:
        assert main.export_period(mes, inicio, fim).rotulo == rotulo


def test_import_enters_the_register_and_the_folder(company_desk, pasta, feedback, tmp_path):
    headless = company_desk
    headless.company.handoff.set_folder(str(pasta))
    origem = tmp_path / "antigos.zip"
    old = docs.proc_nfe(numero=7)
    with zipfile.ZipFile(origem, "w") as archive:
        archive.writestr("2024/nota.xml", old.xml)
        archive.writestr("2024/lixo.xml", b"<a")
    assert headless.company.imports.start(str(origem))
    headless.settle()
    assert [row.key for row in headless.register.rows()] == [old.key]
    assert headless.read("historico_notas.json")[old.key]["numero"] == "7"
    kind, _title, said = feedback.boxes[-1]
    assert kind == "showwarning" and said.startswith("Importação concluída: 1 novo, 0 já conhecidos, 0 ignorados, "
                                                     "1 ilegível.")
    assert "antigos.zip:2024/lixo.xml" in said
    assert handed_on(pasta) == [note_path(old.key)]
