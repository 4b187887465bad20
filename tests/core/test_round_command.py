"""`python main.py --consultar` as a scheduled task runs it: a process of its own, with no display,
its lines on standard output and its exit code; beside a Monitor of another version it queries
nothing and asks that Monitor nothing."""

import json
import os
import subprocess
import sys

import pytest
from offices import BRANCH, HEAD_OFFICE
from testbase import MAIN_PY, PROJECT_ROOT


@pytest.fixture
def command(main, tmp_path, sefaz):
    """Runs `main.py --consultar ...` over the test's data folder, without DISPLAY, the simulator's
    addresses and a credential store in a file."""
    keyring_file = tmp_path / "cofre.json"
    # The simulator's addresses and CA are in this process's environment (the `sefaz` fixture).
    environment = {name: value for name, value in os.environ.items() if name != "DISPLAY"}
    environment.update(LOCALAPPDATA=os.path.dirname(main.DATA_DIR), TAVRO_TEST_KEYRING=str(keyring_file),
                       PYTHON_KEYRING_BACKEND="filekeyring.FileKeyring",
                       PYTHONPATH=os.pathsep.join([str(PROJECT_ROOT / "tests"), str(PROJECT_ROOT)]))

    def run(*args, passwords=None):
        if passwords:
            keyring_file.write_text(json.dumps({"Quintarel/" + cnpj: password for cnpj, password in passwords.items()}))
        return subprocess.run([sys.executable, str(MAIN_PY), "--consultar", *args], env=environment,
                              capture_output=True, text=True, encoding="utf-8", timeout=120)

    return run


def write_company(main, cnpj, cert, first=False):
    folder = main.DATA_DIR if first else os.path.join(main.DATA_DIR, "empresas", cnpj)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as handle:
        json.dump({"cnpj": cnpj, "cert": cert, "ult_nsu": "0", "uf": "SP", "autostart": True}, handle)


@pytest.mark.parametrize("args", [("--agora",), ("--background",), ("consultar",)])
def test_an_unknown_option_is_misuse(command, args):
    run = command(*args)
    assert run.returncode == 2
    assert run.stdout == "" and run.stderr == "Opção desconhecida: %s. Uso: main.py --consultar\n" % args[0]


def test_a_round_in_its_own_process_with_no_display(command, main, pki, company, docs, sefaz):
    write_company(main, HEAD_OFFICE, pki.company_pfx, first=True)
    write_company(main, BRANCH, pki.company_pfx)
    company.add_many([docs.res_nfe(numero=numero) for numero in (1, 2)])
    run = command(passwords={HEAD_OFFICE: pki.password})
    assert run.returncode == 1, run.stderr
    assert run.stdout.splitlines() == [
        "11.222.333/0001-81  consultada  2 NF-e nova(s)  EMPRESA DESTINATÁRIA LTDA",
        "11.222.333/0002-62  falhou  0 NF-e nova(s)  Informe a senha do certificado.",
    ]
    with open(os.path.join(main.DATA_DIR, "config.json"), encoding="utf-8") as handle:
        assert json.load(handle)["ult_nsu"] == "000000000000002"

    run = command(passwords={HEAD_OFFICE: pki.password, BRANCH: pki.password})
    assert run.returncode == 0, run.stdout + run.stderr
    lines = sorted(run.stdout.splitlines())
    assert lines[0].startswith("11.222.333/0001-81  aguardando  0 NF-e nova(s)  EMPRESA DESTINATÁRIA LTDA: "
                               "próxima consulta a partir das ")
    assert lines[1] == "11.222.333/0002-62  consultada  0 NF-e nova(s)  EMPRESA DESTINATÁRIA LTDA"


def test_beside_a_running_monitor_of_another_version_nothing_is_queried(command, main, pki, company, docs, sefaz):
    write_company(main, HEAD_OFFICE, pki.company_pfx, first=True)
    company.add(docs.res_nfe(numero=1))
    older = main.MonitorInstance("versao anterior")
    assert older.claim() == main.MonitorInstance.PRIMARY
    commands = []
    older.serve(commands.append)
    try:
        run = command(passwords={HEAD_OFFICE: pki.password})
    finally:
        older.release()
    assert run.returncode == 1
    assert run.stdout.splitlines() == [main.ROUND_OTHER_VERSION_TEXT]
    assert commands == [] and sefaz.received == []


def test_the_round_gives_a_line_for_the_companys_cte(command, main, pki, company, docs, sefaz):
    from sefaz_sim import cte_distribution
    from sefaz_sim.cte_documents import proc_cte, proc_cte_os

    write_company(main, HEAD_OFFICE, pki.company_pfx, first=True)
    with open(os.path.join(main.DATA_DIR, "empresa.json"), "w", encoding="utf-8") as handle:
        json.dump({"cte": {"monitorar": True}}, handle)
    company.add(docs.res_nfe(numero=1))
    cte_distribution.documents_of(sefaz, pki.cnpj).add_many([proc_cte(numero=3), proc_cte_os(numero=4)])
    run = command(passwords={HEAD_OFFICE: pki.password})
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "11.222.333/0001-81  consultada  1 NF-e nova(s)  EMPRESA DESTINATÁRIA LTDA",
        "11.222.333/0001-81  consultada  2 CT-e novo(s)  EMPRESA DESTINATÁRIA LTDA",
    ]
    # At once again: each service's hour, one line each.
    again = command()
    assert again.returncode == 0, again.stderr
    assert [line.split("  ")[1:3] for line in again.stdout.splitlines()] == [
        ["aguardando", "0 NF-e nova(s)"], ["aguardando", "0 CT-e novo(s)"]]
    with open(os.path.join(main.DATA_DIR, "empresa.json"), encoding="utf-8") as handle:
        assert json.load(handle)["cte"]["ult_nsu"] == "000000000000002"
