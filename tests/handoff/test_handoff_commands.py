"""`main.py --exportar` and `main.py --importar` as a scheduled task or a bookkeeper runs them: a
process of their own with no display, one Portuguese line per result, and the exit code."""

import json
import os
import subprocess
import sys

import pytest
from handoff_helpers import first_company, zip_names
from sefaz_sim import documents as docs
from testbase import MAIN_PY, PROJECT_ROOT

CNPJ = docs.COMPANY_CNPJ
MASKED = "11.222.333/0001-81"


@pytest.fixture
def command(main, tmp_path):
    """Runs main.py over the test's data folder, without DISPLAY, with a home of its own."""
    home = tmp_path / "casa do usuário"
    (home / "Documents").mkdir(parents=True)
    environment = {name: value for name, value in os.environ.items() if name != "DISPLAY"}
    environment.update(LOCALAPPDATA=os.path.dirname(main.DATA_DIR), HOME=str(home),
                       PYTHONPATH=os.pathsep.join([str(PROJECT_ROOT / "tests"), str(PROJECT_ROOT)]))

    def run(*args):
        return subprocess.run([sys.executable, str(MAIN_PY), *args], env=environment, capture_output=True,
                              text=True, encoding="utf-8", timeout=120)

    run.documents = home / "Documents"
    return run


@pytest.fixture
def july(main, receiver):
    """The first company set up, with July's notes received and its history saved."""
    with open(os.path.join(main.DATA_DIR, "config.json"), "w", encoding="utf-8") as handle:
        json.dump({"cnpj": CNPJ, "cert": "empresa.pfx", "ult_nsu": "0", "uf": "SP", "autostart": True}, handle)
    full = docs.proc_nfe(numero=1)
    summary = docs.res_nfe(numero=2, emit_name="FORNECEDOR SÓ RESUMO")
    receiver.receive(full, summary, docs.proc_evento(full.key))
    first_company(main).save_historico(receiver.historico)
    return full


EXPORT_CASES = [
    # (arguments, exit code, what the output says)
    (("--exportar", "2026-07", "--destino", "{destino}"), 0,
     MASKED + "  Exportação de 07/2026 concluída: 2 notas, 2 XML (1 evento) em {destino}/%s_2026-07.zip." % CNPJ),
    (("--exportar", "2026-07", "--empresa", MASKED.lower(), "--danfe", "--destino", "{destino}"), 0,
     MASKED + "  Exportação de 07/2026 concluída: 2 notas, 2 XML (1 evento), 1 DANFE em {destino}/"),
    (("--exportar", "2026-07"), 0, "em {documents}/%s_2026-07.zip" % CNPJ),
    (("--exportar", "2026-13"), 2, 'Mês inválido: "2026-13". Use AAAA-MM, por exemplo 2026-07.'),
    (("--exportar", "2026-07", "--empresa", "99.999.999/0001-91"), 2,
     'CNPJ desconhecido: "99.999.999/0001-91" não é uma empresa deste monitor.'),
    (("--exportar", "2026-07", "--zipar"), 2, "Opção desconhecida: --zipar. Uso: main.py --exportar AAAA-MM"),
    (("--exportar",), 2, "Falta o valor de --exportar."),
    (("--exportar", "2026-07", "--destino", "{destino}/não existe"), 2, "não existe ou não é uma pasta"),
]


@pytest.mark.parametrize("args, code, said", EXPORT_CASES)
def test_the_export_command(command, july, tmp_path, args, code, said):
    destino = tmp_path / "Exportações de julho"
    destino.mkdir()
    fill = {"destino": str(destino), "documents": str(command.documents)}
    run = command(*(arg.format(**fill) for arg in args))

    assert run.returncode == code, run.stdout + run.stderr
    if code == 2:
        assert run.stdout == "" and said.format(**fill) in run.stderr
        assert os.listdir(destino) == [] and os.listdir(command.documents) == []
        return
    lines = run.stdout.splitlines()
    assert said.format(**fill) in lines[0]
    assert lines[1] == MASKED + "  1 nota só com resumo: nº 2 de FORNECEDOR SÓ RESUMO"
    written = lines[0].rsplit(" em ", 1)[1].rstrip(".")
    assert ("DANFE/%s.pdf" % july.key in zip_names(written)) == ("--danfe" in args)


def test_the_import_command_counts_refuses_junk_and_a_doctype(command, main, july, tmp_path):
    origem = tmp_path / "XMLs antigos"
    origem.mkdir()
    new = docs.proc_nfe(numero=3)
    (origem / "nova.xml").write_bytes(new.xml)
    (origem / "conhecida.xml").write_bytes(july.xml)
    (origem / "outra.xml").write_bytes(docs.proc_nfe(numero=4, dest_cnpj="33000167000101").xml)
    (origem / "lixo.xml").write_bytes(b"\x00 nada")
    (origem / "doctype.xml").write_bytes(b'<?xml version="1.0"?><!DOCTYPE nfeProc [<!ENTITY x "y">]>'
                                         b'<nfeProc xmlns="http://www.portalfiscal.inf.br/nfe">&x;</nfeProc>')
    (origem / "leia.txt").write_text("não é XML")

    run = command("--importar", str(origem), "--empresa", CNPJ)

    assert run.returncode == 1, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == MASKED + "  Importação concluída: 1 novo, 1 já conhecido, 1 ignorado, 2 ilegíveis."
    assert lines[1].startswith(MASKED + "  ignorado  outra.xml: NF-e ")
    assert sorted(line.split(":")[0] for line in lines[2:]) == [MASKED + "  ilegível  doctype.xml",
                                                               MASKED + "  ilegível  lixo.xml"]
    assert "DOCTYPE" in lines[2]
    assert new.key in first_company(main).load_historico()


@pytest.mark.parametrize("args, said", [
    (("--importar",), "Falta o valor de --importar."),
    (("--importar", "{tmp}/não há"), "não é uma pasta nem um arquivo ZIP."),
    (("--importar", "{tmp}", "--empresa", "00.000.000/0000-00"), "CNPJ desconhecido"),
    (("--importar", "{tmp}", "--danfe"), "Opção desconhecida: --danfe. Uso: main.py --importar PASTA"),
])
def test_import_misuse(command, july, tmp_path, args, said):
    run = command(*(arg.format(tmp=tmp_path) for arg in args))
    assert run.returncode == 2 and run.stdout == ""
    assert said.format(tmp=tmp_path) in run.stderr


def test_beside_a_running_monitor_the_import_writes_nothing(command, main, july, tmp_path):
    origem = tmp_path / "XMLs"
    origem.mkdir()
    (origem / "nova.xml").write_bytes(docs.proc_nfe(numero=3).xml)
    before = sorted(os.listdir(first_company(main).xml_dir))
    running = main.MonitorInstance(main.program_fingerprint())
    assert running.claim() == main.MonitorInstance.PRIMARY
    try:
        run = command("--importar", str(origem))
    finally:
        running.release()
    assert run.returncode == 1
    assert run.stdout.splitlines() == [main.IMPORT_MONITOR_RUNNING_TEXT]
    assert sorted(os.listdir(first_company(main).xml_dir)) == before


def test_ct_e_imported_by_the_command_are_exported_with_their_own_listing(command, main, july, tmp_path):
    import cte_documents as ctes

    origem = tmp_path / "CT-e antigos"
    origem.mkdir()
    cte = ctes.proc_cte(numero=3, nfe_keys=[july.key])
    (origem / "cte.xml").write_bytes(cte.xml)
    (origem / "cte_os.xml").write_bytes(ctes.proc_cte_os(numero=4).xml)
    (origem / "cancelamento.xml").write_bytes(ctes.proc_evento_cancelamento(cte.key).xml)
    run = command("--importar", str(origem))
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.splitlines()[0] == (
        MASKED + "  Importação concluída: 3 novos, 0 já conhecidos, 0 ignorados, 0 ilegíveis.")
    assert first_company(main).load_historico()[cte.key]["cancelada"] is True

    destino = tmp_path / "Exportações"
    destino.mkdir()
    run = command("--exportar", "2026-07", "--danfe", "--destino", str(destino))
    assert run.returncode == 0, run.stdout + run.stderr
    assert "2 notas, 2 CT-e, 5 XML (2 eventos), 1 DANFE" in run.stdout.splitlines()[0]
    names = zip_names(str(destino / ("%s_2026-07.zip" % CNPJ)))
    assert {"cte_%s_2026-07.csv" % CNPJ, "%s/2026-07/CTe/%s-procCTe.xml" % (CNPJ, cte.key),
            "%s/2026-07/Eventos/110111%s001-procEventoCTe.xml" % (CNPJ, cte.key)} <= set(names)
