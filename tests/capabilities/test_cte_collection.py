"""The company's CT-e collected beside its NF-e by the monitoring cycle, against the
simulator: one query after the other, waits kept apart per service, the first-656
switch-off, cancellations, the rebuild and the journal covering the CT-e, and no NF-e
machinery ever spent on a CT-e key."""

import datetime
import json
import os

import pytest
from testbase import COMPANY_CNPJ

from sefaz_sim import cte_distribution
from sefaz_sim.cte_documents import Party, proc_cte, proc_cte_os, proc_evento_cte

ME = Party(COMPANY_CNPJ, "EMPRESA DESTINATÁRIA LTDA")
HOUR = 61 * 60


@pytest.fixture
def cte_company(sefaz, pki):
    return cte_distribution.documents_of(sefaz, pki.cnpj)


@pytest.fixture
def desk(company_desk):
    """The company configured, its CT-e collected (as a company set up now is)."""
    company_desk.company.cte.decide(True)
    return company_desk


def sidecar(headless):
    with open(headless.folder.sidecar_file, encoding="utf-8") as handle:
        return json.load(handle)


def query(headless, manual=True):
    headless.cycle.start_query(manual=manual)
    headless.settle()


def pass_the_hour(env, sim_clock):
    env.advance(HOUR)
    sim_clock.advance(HOUR)


def test_the_cte_arrive_beside_the_nfe_in_the_same_query(desk, company, cte_company, docs, feedback, sefaz, main):
    company.add_many([docs.res_nfe(numero=1), docs.res_nfe(numero=2)])
    road = proc_cte(numero=7, chaves_nfe=[docs.access_key(numero=1)])
    os_doc = proc_cte_os(numero=3)
    later = proc_cte(numero=8)
    cte_company.add_many([road, os_doc, later, proc_evento_cte(later.key)])
    query(desk)

    historico = desk.register.historico
    assert sorted(main.rotulo_do_documento(record) for record in historico.values()) == [
        "CT-e", "CT-e", "CT-e OS", "NF-e", "NF-e"]
    assert historico[road.key]["chaves_nfe"] == docs.access_key(numero=1)
    assert main.is_cancelada(historico[later.key]) and not main.is_cancelada(historico[road.key])
    assert historico[later.key]["motivo_cancelamento"] == "Servico nao realizado pelo transportador"
    # Saved: the history, the CT-e NSU in the sidecar (never in config.json), the journal folded.
    saved = desk.read("historico_notas.json")
    assert saved[os_doc.key]["modelo"] == "67" and saved[road.key]["papel"] == "destinatário, tomador"
    assert sidecar(desk)["cte"] == {"monitorar": True, "ult_nsu": "000000000000004", "respondida": True}
    assert list(desk.read("config.json")) == ["cnpj", "cert", "ult_nsu", "uf", "autostart"]
    assert desk.read("config.json")["ult_nsu"] == "000000000000002"
    assert main.journal_pages(desk.company.cte.journal.read()[0]).novos == []
    assert len(sefaz.received) == 1 and len(sefaz.received_cte) == 1
    assert feedback.boxes == [("showinfo", "Consulta concluída", "Foram adicionadas 2 NF-e nova(s).")]
    assert ("3 novo(s) CT-e encontrado(s). Abra o Monitor para conferir.", main.APP_TITLE) in feedback.notices

    # The rebuild from the XML folder makes the same CT-e records.
    rebuilt = main.rebuild_history(desk.folder).historico
    for key in (road.key, os_doc.key, later.key):
        assert {name: rebuilt[key][name] for name in saved[key]} == saved[key]


def test_each_service_keeps_its_own_waits(desk, company, cte_company, docs, env, sim_clock, sefaz, main):
    cycle, cnpj = desk.cycle, desk.company.cnpj
    query(desk)  # both answer 137: each service's hour
    pass_the_hour(env, sim_clock)

    # The NF-e service blocked the company: the CT-e query goes alone, on time.
    desk.company.pacing.record_block(cnpj)
    cte_company.add(proc_cte(numero=1))
    assert cycle._next_due()[1] == 0
    query(desk, manual=False)
    assert (len(sefaz.received), len(sefaz.received_cte)) == (1, 2)
    assert len(desk.register.historico) == 1

    # The CT-e service's hour after that answer does not hold the NF-e query back once its block ends.
    pass_the_hour(env, sim_clock)
    desk.company.cte.pacing.record_block(cnpj)
    company.add(docs.res_nfe(numero=5))
    query(desk, manual=False)
    assert (len(sefaz.received), len(sefaz.received_cte)) == (2, 2)
    assert len(desk.register.historico) == 2
    # Neither service was asked while its rules said to wait.
    assert not sefaz.errors and cycle.pacing.nsu_due(cnpj)[1] and desk.company.cte.pacing.nsu_due(cnpj)[1]


def test_a_656_to_the_first_cte_query_turns_cte_off_once(desk, company, cte_company, docs, env, sim_clock, sefaz,
                                                         feedback, main, pki):
    # Another program reads the company's CT-e: the service's sequence stands at NSU 500.
    cte_company.add_many(proc_cte(numero=n) for n in range(1, 501))
    cte_distribution.consumption(sefaz.company(pki.cnpj)).last_ult_nsu = 500
    company.add(docs.res_nfe(numero=1))
    query(desk)

    assert desk.company.cte.switch() == main.CTE_DESLIGADO
    assert sidecar(desk)["cte"] == {"monitorar": False, "desligado_656": "000000000000500"}
    [warning] = [box for box in feedback.boxes if box[0] == "showwarning"]
    assert warning[1] == "Consulta de CT-e desligada"
    assert "000000000000500" in warning[2] and "outro programa" in warning[2].lower()
    assert len(desk.register.historico) == 1  # the NF-e went on as always

    for _ in range(2):
        pass_the_hour(env, sim_clock)
        query(desk)
    assert len(sefaz.received_cte) == 1 and len(sefaz.received) == 3


def test_a_656_after_the_first_cte_query_is_only_a_wait(desk, cte_company, env, sim_clock, sefaz, main, pki):
    query(desk)
    pass_the_hour(env, sim_clock)
    cte_distribution.consumption(sefaz.company(pki.cnpj)).last_ult_nsu = 900  # asked from below: 656
    cte_company.add_many(proc_cte(numero=n) for n in range(1, 901))
    query(desk)
    assert desk.company.cte.switch() == main.CTE_LIGADO
    assert desk.company.cte.pacing.nsu_due(pki.cnpj)[1]  # the service's hour


def test_no_nfe_query_or_event_is_spent_on_a_cte_key(desk, company, cte_company, docs, sefaz, main):
    desk.register.obligations.set_option(main.AUTO_CIENCIA_OPTION, True)
    company.add(docs.res_nfe(numero=1))
    cte = proc_cte(numero=4, chaves_nfe=[docs.access_key(numero=1)])
    cte_company.add_many([cte, proc_cte_os(numero=2)])
    query(desk)
    assert cte.key in desk.register.historico
    cte_keys = [key for key, record in desk.register.historico.items() if main.is_cte_record(record)]
    assert len(cte_keys) == 2
    # Every request to the NF-e services (the query, by key, the automatic Ciência) names no CT-e key.
    for request in sefaz.received:
        assert all(key.encode() not in request.body for key in cte_keys)


def test_the_journal_brings_back_the_cte_pages_a_kill_left(headless, pki, sefaz, cte_company, main):
    headless.configure(pki)
    headless.company.cte.decide(True)
    cte = proc_cte(numero=9)
    cte_company.add(cte)
    folder = headless.folder
    # The query's page reached the journal and the disk; the stores never heard of it.
    main.consultar_cte(folder, pki.cnpj, pki.company_pfx, pki.password, "0", "50",
                       journal=main.QueryJournal(os.path.join(folder.path, main.CTE_JOURNAL_FILE)))
    os.remove(os.path.join(folder.xml_dir, "CTe_000000000000001_procCTe_v4.00.xsd.xml"))
    company = headless.restart(password=pki.password)
    assert company.register.historico[cte.key]["modelo"] == "57"
    assert os.path.exists(company.register.historico[cte.key]["arquivo"])
    assert company.cte.ult_nsu == "000000000000001"


# Whether a company's CT-e are collected, from its sidecar.
SWITCHES = [
    ("set up now", {"cte": {"monitorar": True}}, "ligado"),
    ("turned off", {"cte": {"monitorar": False, "desligado_656": "000000000000500"}}, "desligado"),
    ("set up before, not asked", {"nome": "X"}, "perguntar"),
    ("damaged", {"cte": "sim"}, "perguntar"),
]


@pytest.mark.parametrize("case, value, switch", SWITCHES, ids=[case[0] for case in SWITCHES])
def test_the_switch_reads_the_sidecar(main, case, value, switch):
    assert main.cte_switch(value) == switch


def test_a_company_set_up_now_collects_its_cte_and_one_from_before_is_asked_once(headless, pki, sefaz, feedback,
                                                                                 main):
    headless.start()
    headless.form.cnpj, headless.form.cert, headless.form.password = pki.cnpj, str(pki.company_pfx), pki.password
    assert headless.cycle.toggle() is True  # the first setup: config.json written now
    assert headless.company.cte.switch() == main.CTE_LIGADO

    companies = main.Companies(main.DATA_DIR)
    setup = main.company_setup("11222333000262", str(pki.company_pfx), pki.password, "SP")
    added = companies.add(setup, nome="FILIAL")
    assert main.cte_switch(added.load_sidecar()) == main.CTE_LIGADO

    headless.write("empresa.json", {"nome": "ANTIGA"})  # a company from before the CT-e came
    company = headless.restart()
    assert company.cte.switch() == main.CTE_PERGUNTAR and company.cte.due(pki.cnpj) is None
    assert "ANTIGA" in company.cte.question()
    company.cte.decide(False)
    assert main.cte_switch(headless.folder.load_sidecar()) == main.CTE_DESLIGADO


def test_a_cte_refusal_is_told_as_the_cte_s_and_stops_nothing(desk, company, docs, feedback, sefaz, main):
    desk.company.cte._keep(ult_nsu="000000000000999", respondida=True)  # another company's CT-e NSU
    company.add(docs.res_nfe(numero=1))
    assert desk.cycle.toggle() is True
    query(desk)
    assert feedback.status.startswith("CT-e: A SEFAZ informa que o NSU de CT-e pedido (000000000000999)")
    assert feedback.status.endswith("(SEFAZ retornou 589: Rejeicao: Numero do NSU informado superior ao maior NSU "
                                    "da base de dados do Ambiente Nacional)")
    assert desk.cycle.monitoring and len(desk.register.historico) == 1
    assert desk.company.cte.switch() == main.CTE_LIGADO


def test_refreshing_while_the_nfe_wait_runs_asks_for_the_cte_alone(desk, cte_company, feedback, sefaz, main, pki):
    desk.company.pacing.record_block(pki.cnpj)
    cte_company.add(proc_cte(numero=2))
    query(desk)
    assert (len(sefaz.received), len(sefaz.received_cte)) == (0, 1)
    [(kind, title, text)] = feedback.boxes
    assert (kind, title) == ("showinfo", "Aguarde") and text.startswith("A SEFAZ só permite nova consulta a partir")
    assert text.endswith(main.MSG_SO_CTE)
    assert not desk.cycle.query_running and len(desk.register.historico) == 1


def test_a_collected_cte_the_company_takes_can_be_disagreed_and_the_rebuild_keeps_it(
        desk, sefaz, main, pki, service_moment):
    # Published as the service would: the authorizers hold what the distribution hands out.
    issued = (service_moment() - datetime.timedelta(days=2)).isoformat(timespec="seconds")
    taken = proc_cte(numero=31, dest=Party("33000167000101", "OUTRA LTDA"), toma4=ME, dh_emi=issued)
    cte_distribution.publish(sefaz, pki.cnpj, [taken])
    query(desk)
    record = desk.register.historico[taken.key]
    assert record["papel"] == "tomador" and os.path.isfile(record["arquivo"])

    with open(record["arquivo"], "rb") as handle:
        resposta = main.DesacordoServico(desk.folder, pki.cnpj, pki.company_pfx, pki.password,
                                         clock=service_moment).registrar(handle.read(), "Carga entregue com avarias")
    assert (resposta.cstat, resposta.registrado) == ("135", True), resposta.motivo
    # The company's own event goes to the accountant with its CT-e.
    with open(resposta.arquivo, "rb") as handle:
        kept = main.describe_document(main.parse_xml(handle.read()))
    name = main.handoff_name(pki.cnpj, kept, record["emissao"])
    assert name is not None and name.relpath.endswith("610110%s001-procEventoCTe.xml" % taken.key)

    rebuilt = main.rebuild_history(desk.folder).historico[taken.key]
    assert (rebuilt["manifestacao"], rebuilt["manifestacao_protocolo"]) == (
        main.EM_DESACORDO_WORD, resposta.protocolo)
