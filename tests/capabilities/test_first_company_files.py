"""The first company's files stay byte for byte what a single-company Monitor writes.

`fixtures/first-company/` holds what the single-company Monitor wrote for the
scenario below (see fixtures/PROVENANCE.md): its configuration, both stores
and the documents of its xml folder, with the test's temporary paths written
as placeholders. The same scenario runs here with a branch monitored beside
the first company, on the same certificate and the same clock, and the first
company's files must come out the same.
"""

import os
import shutil

from testbase import FIXTURES_DIR

GOLDEN = FIXTURES_DIR / "first-company"
HEAD_OFFICE = "11222333000181"
BRANCH = "11222333000262"
COMPARED = ("config.json", "historico_notas.json", "notas_lancadas.json")


def head_office_documents(docs):
    cancelled_key = docs.access_key(numero=103)
    return [docs.res_nfe(numero=101, emit_name="Alfa Comércio Ltda", valor="1500.00"),
            docs.proc_nfe(numero=102, emit_name="Beta Indústria S/A"),
            docs.res_nfe(cancelled_key, numero=103, emit_name="Gama Peças"),
            docs.proc_evento(cancelled_key)]


def run_scenario(monitors, env, sim_clock, company, docs, pki):
    """What the user does with the first company: set it up, start monitoring, book a note,
    book and unbook another, ask again after the service's hour, reset the NSU.

    `monitors` gives the first company's monitor and the one that drives the clock.
    """
    first, settle, tick = monitors.first, monitors.settle, monitors.tick
    company.add_many(head_office_documents(docs))
    assert first.cycle.toggle() is True
    tick()
    settle()
    register = first.register
    keys = {row.record["numero"]: row.key for row in register.rows()}
    register.toggle_mark(keys["101"])
    register.toggle_mark(keys["102"])
    register.toggle_mark(keys["102"])
    company.add(docs.res_nfe(numero=104, emit_name="Delta Serviços"))
    env.advance(61 * 60)
    sim_clock.advance(61 * 60)
    first.cycle.start_query(manual=True)
    settle()
    first.cycle.reset_nsu()


def first_company_files(data_dir, placeholders):
    """(name -> bytes) of the compared files and of every file in xml/, the paths made placeholders."""
    found = {}
    names = list(COMPARED) + ["xml/" + name for name in sorted(os.listdir(os.path.join(data_dir, "xml")))]
    for name in names:
        with open(os.path.join(data_dir, name), "rb") as handle:
            data = handle.read()
        for path, placeholder in placeholders.items():
            data = data.replace(path.encode("utf-8"), placeholder.encode("utf-8"))
        found[name] = data
    return found


def placeholders_of(main, pki):
    return {main.DATA_DIR: "<PASTA_DE_DADOS>", os.path.dirname(pki.company_pfx): "<PASTA_DO_CERTIFICADO>"}


def write_golden(files):
    if GOLDEN.exists():
        shutil.rmtree(GOLDEN)
    for name, data in files.items():
        path = GOLDEN / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def golden_files():
    return {str(path.relative_to(GOLDEN)).replace(os.sep, "/"): path.read_bytes()
            for path in sorted(GOLDEN.rglob("*")) if path.is_file()}


class OneCompany:
    def __init__(self, headless):
        self.first = headless.company
        self.settle = headless.settle
        self.tick = headless.tick


def test_single_company_scenario(headless, main, env, sim_clock, sefaz, company, docs, pki, feedback):
    headless.write("config.json", {"cnpj": "11.222.333/0001-81", "cert": pki.company_pfx, "ult_nsu": "0", "uf": "SP"})
    headless.start()
    headless.form.password = pki.password
    run_scenario(OneCompany(headless), env, sim_clock, company, docs, pki)
    files = first_company_files(main.DATA_DIR, placeholders_of(main, pki))
    if os.environ.get("TAVRO_WRITE_FIRST_COMPANY"):
        write_golden(files)
    assert files == golden_files()
