"""Several companies in one Monitor, against the simulator: the setup of each, one query on the
wire at a time with each CNPJ's own NSU and waits, a failing company beside working ones, the
branch's own events, removing a company mid-query, and the record of every 656.

`office` (see conftest) wires the companies as the window does; the simulator's clock is moved
with the fake env's where the service's hour must pass on both sides.
"""

import datetime
import os
import threading

import pytest
from datafiles import read_json
from offices import BRANCH, HEAD_OFFICE, HOUR, OTHER, passes, queried

from sefaz_sim import HttpReply, distribution


SETUP_CASES = [
    # (case, CNPJ typed, certificate, password, refused with (field, text) or None)
    ("a branch on the head office's certificate", "11.222.333/0002-62", "head office", None, None),
    ("another company with its own certificate", OTHER, "other", None, None),
    ("another root with the head office's certificate", OTHER, "head office", None, (
        "cert", "O certificado é da empresa de CNPJ 11.222.333/0001-81, não da empresa de CNPJ 11.444.777/0001-61. "
                "Selecione o certificado A1 desta empresa (ou da sua matriz).")),
    ("a CNPJ already in the monitor", "11.222.333/0001-81", "head office", None, (
        "cnpj", "A empresa de CNPJ 11.222.333/0001-81 já está no monitor.")),
    ("the wrong password", BRANCH, "head office", "outra senha", ("password", None)),
    ("no certificate file", BRANCH, "missing", None, ("cert", "Selecione o certificado A1 (.pfx ou .p12).")),
]


@pytest.mark.parametrize("case, cnpj, cert, password, refused", SETUP_CASES, ids=[case[0] for case in SETUP_CASES])
def test_setup_of_a_further_company(office, main, pki, other_pfx, tmp_path, case, cnpj, cert, password, refused):
    office.write(HEAD_OFFICE, pki.company_pfx, pki.password, first=True)
    monitors = office.load()
    path, own_password = {"head office": (pki.company_pfx, pki.password), "other": other_pfx,
                          "missing": (str(tmp_path / "nada.pfx"), "x")}[cert]
    before = sorted(os.listdir(main.DATA_DIR))
    try:
        setup = main.company_setup(cnpj, path, password or own_password, "MS")
        company, check = monitors.save_setup(None, setup)
    except main.SetupError as exc:
        assert refused is not None, str(exc)
        field, text = refused
        assert exc.field == field and (text is None or str(exc) == text)
        assert sorted(os.listdir(main.DATA_DIR)) == before  # nothing written
        return
    assert refused is None
    assert company.folder.path == os.path.join(main.DATA_DIR, "empresas", main.key_chars(cnpj))
    assert office.config(main.key_chars(cnpj))["cert"] == path
    assert company.nome == check.facts.titular and company in monitors.listed_monitors()
    assert len(monitors.entries) == 2


def test_the_service_refuses_another_root_with_its_own_text(main, pki, sefaz, tmp_path):
    # What the setup checks keep from ever being sent: the service's own answer to it.
    folder = main.CompanyFolder(str(tmp_path / "empresa"))
    folder.prepare()
    with pytest.raises(RuntimeError) as refused:
        main.consultar(folder, OTHER, pki.company_pfx, pki.password, "0", "35")
    assert str(refused.value).startswith("O CNPJ informado não é da mesma empresa do certificado A1")
    assert str(refused.value).endswith("(SEFAZ retornou 593: Rejeição: CNPJ-Base consultado difere do CNPJ-Base do "
                                       "Certificado Digital)")


@pytest.fixture
def concurrency(main, monkeypatch):
    """The most distribution queries that ran at once."""
    seen = {"now": 0, "most": 0}
    lock = threading.Lock()
    consultar = main.consultar

    def counted(*args, **kwargs):
        with lock:
            seen["now"] += 1
            seen["most"] = max(seen["most"], seen["now"])
        try:
            return consultar(*args, **kwargs)
        finally:
            with lock:
                seen["now"] -= 1

    monkeypatch.setattr(main, "consultar", counted)
    return seen


def test_two_companies_keep_their_own_nsu_and_waits(office, main, pki, sefaz, sim_clock, env, docs, feedback,
                                                    concurrency):
    office.write(HEAD_OFFICE, pki.company_pfx, pki.password, first=True)
    office.write(BRANCH, pki.company_pfx, pki.password)
    sefaz.company(HEAD_OFFICE).add_many([docs.res_nfe(numero=numero) for numero in (1, 2)])
    sefaz.company(BRANCH).add_many([docs.res_nfe(numero=numero) for numero in (11, 12, 13)])
    monitors = office.load()
    head, branch = office[HEAD_OFFICE], office[BRANCH]
    assert monitors.start(only=[head]).started == [head]
    office.tick()
    office.settle()
    assert queried(sefaz) == [HEAD_OFFICE]
    assert office.config(HEAD_OFFICE)["ult_nsu"] == "000000000000002"
    label = "EMPRESA DESTINATÁRIA LTDA (11.222.333/0001-81)"
    assert feedback.status == label + ": Concluído: 2 NF-e nova(s). A SEFAZ não tem mais documentos por enquanto."
    assert ("2 nova(s) NF-e encontrada(s). Abra o Monitor para conferir.", "TAVRO CONSULTA NF E — " + label) \
        in feedback.notices

    # Half an hour later the branch starts, and the service blocks it at its first query.
    passes(env, sim_clock, 30 * 60)
    rules = distribution.consumption(sefaz.company(BRANCH))
    rules.blocked_at, rules.block_motivo = sim_clock(), distribution.MOTIVO_656_NOTHING_MORE
    assert monitors.start(only=[branch]).started == [branch]
    office.tick()
    office.settle()
    assert queried(sefaz) == [HEAD_OFFICE, BRANCH]
    assert branch.register.counts().total == 0 and office.config(BRANCH)["ult_nsu"] == "0"
    log = os.path.join(main.DATA_DIR, "logs", "bloqueios_656.log")
    with open(log, encoding="utf-8") as handle:
        line = handle.read()
    assert "656 para 11.222.333/0002-62 (consulta por NSU); outros CNPJs da raiz 11.222.333 consultados na hora " \
           "anterior: 11.222.333/0001-81 às 09:00:00" in line

    # The branch's block moves nothing of the head office: its query goes at its own time.
    passes(env, sim_clock, HOUR - 30 * 60)
    for _ in range(3):
        office.tick()
        office.settle()
    assert queried(sefaz) == [HEAD_OFFICE, BRANCH, HEAD_OFFICE]
    passes(env, sim_clock, 30 * 60)
    for _ in range(3):
        office.tick()
        office.settle()
    assert queried(sefaz) == [HEAD_OFFICE, BRANCH, HEAD_OFFICE, BRANCH]
    assert office.config(BRANCH)["ult_nsu"] == "000000000000003" and branch.register.counts().total == 3
    assert office.config(HEAD_OFFICE)["ult_nsu"] == "000000000000002"
    assert concurrency["most"] == 1


def test_due_companies_go_on_the_wire_one_at_a_time_longest_waiting_first(office, pki, sefaz, env, sim_clock):
    third = "11222333000343"
    for cnpj in (HEAD_OFFICE, BRANCH, third):
        office.write(cnpj, pki.company_pfx, pki.password, first=cnpj == HEAD_OFFICE)
    monitors = office.load()
    # Started a minute apart, last listed first: each is due an hour after its own answer.
    for cnpj in (third, BRANCH, HEAD_OFFICE):
        monitors.start(only=[office[cnpj]])
        office.tick()
        office.settle()
        env.advance(60)
    assert queried(sefaz) == [third, BRANCH, HEAD_OFFICE]
    # Later all three are due at once: the one due longest goes first, one at a time.
    passes(env, sim_clock, 2 * HOUR)
    office.tick()
    assert [office[cnpj].cycle.query_running for cnpj in (third, BRANCH, HEAD_OFFICE)] == [True, False, False]
    office.settle()
    for _ in range(2):
        office.tick()
        office.settle()
    assert queried(sefaz)[3:] == [third, BRANCH, HEAD_OFFICE]


def test_a_failing_company_never_stops_the_others(office, main, pki, sefaz, expired_pfx, feedback, docs):
    office.write(HEAD_OFFICE, pki.company_pfx, pki.password, first=True)
    office.write(BRANCH, pki.company_pfx)                              # its password is no longer stored
    office.write(OTHER, expired_pfx, "senha da padaria")
    sefaz.company(BRANCH).add(docs.res_nfe(numero=5))
    monitors = office.load()
    head, branch, other = office[HEAD_OFFICE], office[BRANCH], office[OTHER]
    report = monitors.start()
    assert report.started == [head] and report.sem_senha == [branch]
    assert [(company, why[:27]) for company, why in report.refused] == [(other, "O certificado A1 venceu em ")]
    assert feedback.boxes == []  # held: told together by the window
    summary = monitors.summary(monitors.entry(other), env_now())
    assert summary.alerta and summary.falha.startswith("O certificado A1 venceu") and summary.text().startswith("⚠")

    feedback.typed = [pki.password]
    assert monitors.ask_password(branch) is True
    assert feedback.asked[0][0] == "Senha do certificado — 11.222.333/0002-62"
    assert office.store.entries[("Quintarel", BRANCH)] == pki.password  # asked once, not at every start
    for _ in range(2):
        office.tick()
        office.settle()
    assert sorted(queried(sefaz)) == [HEAD_OFFICE, BRANCH]
    assert branch.register.counts().total == 1 and not other.cycle.monitoring


def env_now():
    return datetime.datetime.now(datetime.timezone.utc)


def test_an_event_for_a_branch_carries_the_branchs_cnpj(office, main, pki, sefaz, sim_clock, docs, feedback):
    office.write(HEAD_OFFICE, pki.company_pfx, pki.password, first=True)
    office.write(BRANCH, pki.company_pfx, pki.password)
    note = docs.res_nfe(numero=77, emit_name="FORNECEDOR DA FILIAL")
    sefaz.company(BRANCH).add(note)
    monitors = office.load()
    branch = office[BRANCH]
    branch.cycle.start_query(manual=False)
    office.settle()
    branch.manifestations.request(note.key, "210200")
    office.settle()
    events = sefaz.company(BRANCH).events
    assert [(event["tpEvento"], event["cStat"]) for event in events] == [("210200", "135")]
    sent = main.parse_xml(events[0]["xml"])
    assert main.text(sent, "CNPJ") == BRANCH
    assert sefaz.company(HEAD_OFFICE).events == []
    assert feedback.boxes[-1][:2] == ("showinfo", "Manifestação do destinatário — 11.222.333/0002-62")
    assert monitors.entries  # the branch stays listed


def test_removing_the_company_being_queried(office, main, pki, sefaz, docs, feedback):
    office.write(HEAD_OFFICE, pki.company_pfx, pki.password, first=True)
    office.write(BRANCH, pki.company_pfx, pki.password)
    sefaz.company(BRANCH).add_many([docs.res_nfe(numero=numero) for numero in (31, 32)])
    monitors = office.load()
    branch = office[BRANCH]
    monitors.start()
    branch.cycle.start_query(manual=True)
    assert branch.cycle.query_running
    monitors.remove(branch)
    assert [entry.cnpj for entry in monitors.entries] == [HEAD_OFFICE]
    office.settle()
    # The query ended as any other: its notes and its NSU kept, the company left inactive.
    config = read_json(branch.folder.config_file)
    assert config == {"cnpj": BRANCH, "cert": pki.company_pfx, "ult_nsu": "000000000000002", "uf": "SP",
                      "autostart": False}
    assert len(read_json(branch.folder.historico_file)) == 2
    monitors.let_go_idle()
    assert branch not in monitors.monitors.values() and branch.cycle not in monitors.scheduler.cycles
    with pytest.raises(main.SetupError):
        monitors.remove(office[HEAD_OFFICE])  # the only company stays

    # Brought back, it goes on from its NSU.
    back = monitors.save_setup(None, main.company_setup(BRANCH, pki.company_pfx, pki.password, "SP"))[0]
    assert back.folder.path == branch.folder.path and back.cycle.ult_nsu == "000000000000002"
    assert read_json(back.folder.config_file)["autostart"] is True


def test_the_service_down_is_told_once_not_once_per_company(office, pki, sefaz, feedback):
    office.write(HEAD_OFFICE, pki.company_pfx, pki.password, first=True)
    office.write(BRANCH, pki.company_pfx, pki.password)
    monitors = office.load()
    monitors.start()
    for _ in range(2):
        sefaz.interpose(lambda request: HttpReply(503, b"Service Unavailable"))
    for _ in range(2):
        office.tick()
        office.settle()
    assert len(sefaz.received) == 2
    failures = [text for text, _title in feedback.notices if "Falha na consulta" in text]
    assert len(failures) == 1 and "HTTP 503" in failures[0]
    # Each company shows its own mark all the same.
    now = datetime.datetime.now(datetime.timezone.utc)
    assert all(monitors.summary(entry, now).falha for entry in monitors.entries)
