"""A round of queries asked from the command line, with no window: against the simulator, in
this process (`run_round`) and inside a running Monitor through its single-instance channel."""

import os
import threading
import time

import pytest
from offices import BRANCH, HEAD_OFFICE, OTHER, passes, queried

from sefaz_sim import pki as pki_module


def round_lines(main, office, env):
    said = []
    lines = main.run_round(office.load(), said.append, lambda until: env.settle(until))
    return said, main.round_exit_code(lines)


def test_a_round_queries_every_due_company_and_says_how_each_went(office, main, pki, sefaz, env, sim_clock, docs,
                                                                  expired_pfx, other_pfx):
    office.write(HEAD_OFFICE, pki.company_pfx, pki.password, first=True)
    office.write(BRANCH, pki.company_pfx, pki.password)
    office.write(OTHER, expired_pfx, "senha da padaria")
    os.makedirs(os.path.join(main.DATA_DIR, "empresas", "22333444000150"))  # a folder with no configuration
    sefaz.company(HEAD_OFFICE).add_many([docs.res_nfe(numero=numero) for numero in (1, 2)])
    sefaz.company(BRANCH).add(docs.res_nfe(numero=7))
    said, code = round_lines(main, office, env)
    assert code == 1
    damaged = os.path.join(main.DATA_DIR, "empresas", "22333444000150")
    assert sorted(said) == sorted([
        "11.222.333/0001-81  consultada  2 NF-e nova(s)  EMPRESA DESTINATÁRIA LTDA",
        "11.222.333/0002-62  consultada  1 NF-e nova(s)  EMPRESA DESTINATÁRIA LTDA",
        "11.444.777/0001-61  falhou  0 NF-e nova(s)  O certificado A1 venceu em %s. Selecione um certificado "
        "válido." % main._local_day(main.read_certificate_facts(expired_pfx, "senha da padaria").expires_at),
        "22.333.444/0001-50  falhou  0 NF-e nova(s)  pasta danificada (%s): a pasta não tem o arquivo config.json"
        % damaged,
    ])
    assert sorted(queried(sefaz)) == [HEAD_OFFICE, BRANCH]  # the failing company was not queried
    assert office.config(HEAD_OFFICE)["ult_nsu"] == "000000000000002"
    sidecar = office[HEAD_OFFICE].folder.load_sidecar()
    assert sidecar["resumo"]["pendentes"] == 2 and sidecar["ultima_consulta"]["falhou"] is False

    # Right after, nothing is due: said so, and that is no failure.
    os.rmdir(damaged)
    office.write(OTHER, other_pfx[0], other_pfx[1])
    passes(env, sim_clock, 600)
    said, code = round_lines(main, office, env)
    assert code == 0
    waiting = [line for line in said if "aguardando" in line]
    assert waiting == [
        "11.222.333/0001-81  aguardando  0 NF-e nova(s)  EMPRESA DESTINATÁRIA LTDA: próxima consulta a partir das "
        "10:01 (intervalo exigido pela SEFAZ)",
        "11.222.333/0002-62  aguardando  0 NF-e nova(s)  EMPRESA DESTINATÁRIA LTDA: próxima consulta a partir das "
        "10:01 (intervalo exigido pela SEFAZ)",
    ]
    assert "11.444.777/0001-61  consultada  0 NF-e nova(s)  PADARIA PÃO DE MEL LTDA" in said


def test_the_round_checks_each_setup_again_before_asking(office, main, pki, sefaz, env, tmp_path):
    other_key, other_certificate = pki_module.make_company_certificate(pki.ca, OTHER, "OUTRA")
    foreign = tmp_path / "de-outra-raiz.pfx"
    foreign.write_bytes(pki_module.pkcs12_bytes(other_key, other_certificate, pki.password))
    office.write(HEAD_OFFICE, pki.company_pfx, pki.password, first=True)
    # The certificate file was swapped for another company's since the setup was saved.
    office.write(BRANCH, str(foreign), pki.password)
    said, code = round_lines(main, office, env)
    assert code == 1
    assert ("11.222.333/0002-62  falhou  0 NF-e nova(s)  O certificado é da empresa de CNPJ 11.444.777/0001-61, "
            "não da empresa de CNPJ 11.222.333/0002-62. Selecione o certificado A1 desta empresa (ou da sua "
            "matriz).") in said
    assert queried(sefaz) == [HEAD_OFFICE]


def test_a_round_with_no_company(office, main, env):
    said, code = round_lines(main, office, env)
    assert (said, code) == (["Nenhuma empresa ativa para consultar."], 0)


@pytest.fixture
def running_monitor(main, office):
    """This process as a running Monitor of this version: its channel answers a round with `office`."""
    instance = main.MonitorInstance("esta-versao", find_seconds=1)
    assert instance.claim() == main.MonitorInstance.PRIMARY
    instance.serve(lambda command: None,
                   lambda report, done: office.env.post(office.monitors.round_here, report, done))
    yield instance
    instance.release()


def ask_from_the_command_line(main, office, pump):
    """What `--consultar` beside the running Monitor prints and gives, while the Monitor's event loop runs."""
    said, code = [], []
    caller = threading.Thread(target=lambda: code.append(main.MonitorInstance("esta-versao").ask_round(
        said.append)))
    caller.start()
    while caller.is_alive():
        pump()
        time.sleep(0.005)
    caller.join()
    return said, code[0]


def test_the_round_runs_inside_the_running_monitor(office, main, pki, sefaz, env, sim_clock, docs, running_monitor):
    office.write(HEAD_OFFICE, pki.company_pfx, pki.password, first=True)
    office.write(BRANCH, pki.company_pfx, pki.password)
    sefaz.company(BRANCH).add_many([docs.res_nfe(numero=numero) for numero in (3, 4, 5)])
    monitors = office.load()

    said, code = ask_from_the_command_line(main, office, lambda: office.settle(lambda: True))
    assert (said, code) == ([main.ROUND_STOPPED_TEXT], 1)
    assert queried(sefaz) == []

    monitors.start(only=[office[HEAD_OFFICE]])
    office.tick()
    office.settle()
    passes(env, sim_clock, 30 * 60)
    monitors.start(only=[office[BRANCH]])  # due now; the Monitor's own tick starts it

    def event_loop():
        office.tick()
        office.settle(lambda: True)

    said, code = ask_from_the_command_line(main, office, event_loop)
    assert code == 0
    assert said == ["11.222.333/0001-81  aguardando  0 NF-e nova(s)  EMPRESA DESTINATÁRIA LTDA: próxima consulta a "
                    "partir das 10:01 (intervalo exigido pela SEFAZ)",
                    "11.222.333/0002-62  consultada  3 NF-e nova(s)  EMPRESA DESTINATÁRIA LTDA"]
    assert queried(sefaz) == [HEAD_OFFICE, BRANCH]


def test_a_round_inside_the_monitor_tells_a_company_that_is_not_monitoring(office, main, pki, sefaz, env,
                                                                         expired_pfx, running_monitor):
    office.write(HEAD_OFFICE, pki.company_pfx, pki.password, first=True)
    office.write(OTHER, expired_pfx, "senha da padaria")
    monitors = office.load()
    monitors.start()
    office.tick()
    office.settle()
    said, code = ask_from_the_command_line(main, office, lambda: office.settle(lambda: True))
    assert code == 1
    assert any(line.startswith("11.444.777/0001-61  falhou  0 NF-e nova(s)  o monitoramento desta empresa está "
                               "parado: O certificado A1 venceu em ") for line in said)
