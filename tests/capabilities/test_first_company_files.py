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

from offices import BRANCH, HEAD_OFFICE
from testbase import FIXTURES_DIR

GOLDEN = FIXTURES_DIR / "first-company"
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


class WithABranch:
    """The first company wired among several, a branch on the same certificate monitored beside it."""

    def __init__(self, main, env, feedback, sefaz, docs, pki):
        branch_folder = os.path.join(main.DATA_DIR, "empresas", BRANCH)
        os.makedirs(branch_folder)
        with open(os.path.join(branch_folder, "config.json"), "w", encoding="utf-8") as handle:
            handle.write('{"cnpj": "%s", "cert": "%s", "ult_nsu": "0", "uf": "SP", "autostart": true}'
                         % (BRANCH, pki.company_pfx))
        sefaz.company(BRANCH).add_many([docs.res_nfe(numero=numero, emit_name="Filial %d" % numero)
                                        for numero in (501, 502, 503)])
        self.monitors = main.CompanyMonitors(main.Companies(main.DATA_DIR), env, feedback,
                                             main.CredentialStore()).load()
        self.first = next(company for company in self.monitors.listed_monitors() if company.cnpj == HEAD_OFFICE)
        self.branch = next(company for company in self.monitors.listed_monitors() if company.cnpj == BRANCH)
        self.monitors.start(only=[self.branch])
        self.env = env

    def settle(self):
        self.env.settle()

    def tick(self):
        # Every company due goes, one at a time.
        for _ in range(3):
            self.monitors.tick()
            self.env.settle()


def test_the_first_company_among_several(main, env, sim_clock, sefaz, company, docs, pki, feedback,
                                         credential_store):
    with open(os.path.join(main.DATA_DIR, "config.json"), "w", encoding="utf-8") as handle:
        handle.write('{"cnpj": "11.222.333/0001-81", "cert": "%s", "ult_nsu": "0", "uf": "SP"}' % pki.company_pfx)
    for cnpj in (HEAD_OFFICE, BRANCH):
        credential_store.entries[("Quintarel", cnpj)] = pki.password
    several = WithABranch(main, env, feedback, sefaz, docs, pki)
    run_scenario(several, env, sim_clock, company, docs, pki)
    assert first_company_files(main.DATA_DIR, placeholders_of(main, pki)) == golden_files()
    # The branch went its own way in its own folder.
    assert several.branch.register.counts().total == 3
    assert sorted(os.listdir(os.path.join(main.DATA_DIR, "xml"))) == sorted(
        name[len("xml/"):] for name in golden_files() if name.startswith("xml/"))
