"""`main.py --pdf`: the DANFE or DACTE of XML files, with no window, one Portuguese line per file."""
import io
import os
import subprocess
import sys

import pytest
from dacte_cte import CRAFTED_KEY, PdfReadBack, cte_xml, grouped, nfe_xml
from testbase import MAIN_PY

NFE_KEY = "41261100112233000144550010000009871234567890"
FILES = {
    "cte.xml": lambda: cte_xml(),
    "nfe.xml": lambda: nfe_xml(),
    "danificado.xml": lambda: "<cteProc><CTe>",
    "outro.xml": lambda: "<pedido><numero>1</numero></pedido>",
    "resumo.xml": lambda: '<resNFe xmlns="http://www.portalfiscal.inf.br/nfe"><chNFe>1</chNFe></resNFe>',
    "entidade.xml": lambda: ('<?xml version="1.0"?><!DOCTYPE cteProc [<!ENTITY e SYSTEM "file:///etc/passwd">]>'
                             + cte_xml().split("?>", 1)[1].replace("ENTREGAR NO DOCA 3", "&e;")),
}
# (arguments, exit code, lines on the output: (file, text after "<file>: ")).
CASES = {
    "a CT-e and an NF-e beside their files": (
        ["--pdf", "cte.xml", "nfe.xml"], 0,
        [("cte.xml", "DACTE gravado em {here}/%s.pdf" % CRAFTED_KEY),
         ("nfe.xml", "DANFE gravado em {here}/%s.pdf" % NFE_KEY)]),
    "into the folder given": (
        ["--pdf", "cte.xml", "--destino", "{out}"], 0,
        [("cte.xml", "DACTE gravado em {out}/%s.pdf" % CRAFTED_KEY)]),
    "a file that cannot be printed fails alone, with its reason": (
        ["--pdf", "danificado.xml", "cte.xml", "outro.xml", "resumo.xml", "entidade.xml", "nao_existe.xml"], 1,
        [("danificado.xml", "não foi impresso: XML danificado ("),
         ("cte.xml", "DACTE gravado em {here}/%s.pdf" % CRAFTED_KEY),
         ("outro.xml", "não foi impresso: Este XML não é uma NF-e nem um CT-e."),
         ("resumo.xml", "não foi impresso: Esta nota possui somente o resumo da SEFAZ."),
         ("entidade.xml", "não foi impresso: O XML declara um DOCTYPE"),
         ("nao_existe.xml", "não foi impresso: O arquivo XML deste documento não foi encontrado.")]),
}
MISUSE = {
    "no file": (["--pdf"], "Informe ao menos um arquivo XML."),
    "no folder after --destino": (["--pdf", "cte.xml", "--destino"], "Falta o valor de --destino."),
    "a folder that does not exist": (["--pdf", "cte.xml", "--destino", "{here}/nao"], "A pasta de destino"),
    "an unknown option": (["--pdf", "cte.xml", "--empresa", "1"], "Opção desconhecida: --empresa."),
}


@pytest.fixture
def here(tmp_path, monkeypatch):
    for name, make in FILES.items():
        (tmp_path / name).write_text(make(), encoding="utf-8")
    (tmp_path / "saida").mkdir()
    monkeypatch.chdir(tmp_path)
    return tmp_path


def run(main, args):
    out, err = io.StringIO(), io.StringIO()
    code = main.run_pdf_command(args, out, err)
    return code, out.getvalue().splitlines(), err.getvalue()


@pytest.mark.parametrize("case", list(CASES))
def test_each_file_gets_its_line_and_the_exit_code_tells(main, here, case):
    args, code, expected = CASES[case]
    places = {"here": str(here), "out": str(here / "saida")}
    got_code, lines, err = run(main, [arg.format(**places) for arg in args])
    assert (got_code, err) == (code, "")
    assert len(lines) == len(expected)
    for line, (name, text_) in zip(lines, expected, strict=True):
        assert line.startswith("%s: %s" % (name, text_.format(**places))), line
    for line in lines:
        if " gravado em " in line:
            pdf = PdfReadBack(line.split(" gravado em ", 1)[1])
            assert grouped(os.path.basename(pdf.path)[:44]) in pdf.layout.replace("\n", " ")
    # Nothing is left half-written beside the PDFs.
    assert not [path for path in here.rglob("*.tmp")]


@pytest.mark.parametrize("case", list(MISUSE))
def test_misuse_exits_2_and_prints_nothing_else(main, here, case):
    args, message = MISUSE[case]
    code, lines, err = run(main, [arg.format(here=here) for arg in args])
    assert (code, lines) == (2, []) and message in err
    assert not list(here.rglob("*.pdf"))


def test_runs_with_no_display_and_touches_no_data_folder(here, tmp_path):
    env = dict(os.environ, LOCALAPPDATA=str(tmp_path / "dados"))
    env.pop("DISPLAY", None)
    done = subprocess.run([sys.executable, str(MAIN_PY), "--pdf", "cte.xml", "nfe.xml", "--destino", "saida"],
                          capture_output=True, text=True, env=env, cwd=here, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "cte.xml: DACTE gravado em saida/%s.pdf" % CRAFTED_KEY, "nfe.xml: DANFE gravado em saida/%s.pdf" % NFE_KEY]
    assert not (tmp_path / "dados").exists()
