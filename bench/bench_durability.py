"""What keeping every page of a query on disk costs, with years of notes in the register.

A company with a 200,000-note history (unless --notes says) makes its first query of the
day: 2,000 new notes in 40 pages from the simulator, through the monitoring cycle as the
program runs it, to the end of the query (the notes merged, the history and the
configuration saved). Measured with the query's journal, each page's documents, records
and NSU on disk before the next request, and without the durable steps (nothing flushed
to disk, no journal), alternately:
  - the whole query, wall time; goal: at most 10 % longer with the durable steps;
  - each page's durable step (the journal entry written and flushed, the documents'
    files written), wall time; goal: none above 100 ms.

Run: python3 bench/bench_durability.py [--notes 200000] [--pages 40] [--rounds 3]
"""

import argparse
import contextlib
import datetime
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

from bench_window import make_history
from benchlib import PROJECT_ROOT, load_main

from sefaz_sim import FakeClock, Simulator, documents
from sefaz_sim import pki as pki_module

CNPJ = "11222333000181"
PASSWORD = "senha A1"
XSD_DIR = PROJECT_ROOT / "fixtures" / "xsd"


class Quiet:
    def __getattr__(self, name):
        if name in ("message",):
            return lambda *args: True
        if name == "window_shown":
            return lambda: False
        if name == "ask_dont_ask":
            return lambda *args: (True, False)
        return lambda *args, **kwargs: None


class NoCredentials:
    def store(self, cnpj, password):
        pass


def run_query(main, data_root, pki, pages, durable, page_times):
    """One first query of the day; gives its wall time."""
    clock = FakeClock()
    simulator = Simulator(pki.ca_pem, pki.server_cert_pem, pki.server_key_pem, clock=clock, xsd_dir=XSD_DIR)
    simulator.start()
    try:
        for name, value in simulator.environment(pki.ca_pem).items():
            os.environ[name] = value
        company_state = simulator.company(CNPJ)
        first = 1_000_000
        company_state.add_many(documents.res_nfe(numero=first + n) for n in range(pages * 50))
        folder = main.CompanyFolder(main.DATA_DIR)
        if not durable:
            folder.journal = null_journal(main)
        moment = datetime.datetime.fromtimestamp(clock())
        env = main.Env(clock=lambda: moment)
        company = main.CompanyMonitor(folder, env, Quiet(), main.QueryScheduler(), NoCredentials(),
                                      lambda: main.company_setup(CNPJ, str(pki.company_pfx), PASSWORD, "SP"))
        company.register.restore()
        store = main._QueryRun._store

        def timed_store(run, received, entry):
            started = time.perf_counter()
            store(run, received, entry)
            page_times.append(time.perf_counter() - started)

        main._QueryRun._store = timed_store
        try:
            started = time.perf_counter()
            company.cycle.start_query(manual=False)
            while company.cycle.query_running:
                env.run_posted()
                time.sleep(0.001)
            elapsed = time.perf_counter() - started
        finally:
            main._QueryRun._store = store
        assert company.cycle.ult_nsu == "%015d" % (pages * 50), company.cycle.ult_nsu
        assert len(company.register.historico) >= pages * 50
        return elapsed
    finally:
        simulator.stop()


def null_journal(main):
    """A journal that keeps nothing: the query without its durable steps (nothing is flushed)."""

    class Null(main.QueryJournal):
        def append(self, entry, durable=True):
            pass

        def settle(self, xml_dir):
            return main.JournalPages([], [], None)

    return Null(os.path.join(main.DATA_DIR, "nada.txt"))


def prepare(main, count):
    """Years of notes in the company's stores, written by the Monitor's own writers; gives their paths."""
    history, marks = make_history(count)
    folder = main.CompanyFolder(main.DATA_DIR)
    folder.save_historico(history)
    folder.save_lancamentos(marks)
    folder.save_config(main.monitoring_config(CNPJ, "", "0", "SP"))
    return [folder.historico_file, folder.lancamentos_file, folder.config_file]


def main_entry():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--notes", type=int, default=200000)
    parser.add_argument("--pages", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    root = Path(tempfile.mkdtemp(prefix="bench-durability-", dir=os.environ.get("BENCH_DIR")))
    try:
        pki = pki_module.build_pki(root / "pki", CNPJ, "EMPRESA DESTINATARIA LTDA", PASSWORD)
        main = load_main(root / "data")
        saved = root / "saved"
        saved.mkdir()
        files = prepare(main, args.notes)
        for path in files:
            shutil.copy2(path, saved / os.path.basename(path))
        totals = {True: [], False: []}
        steps = {True: [], False: []}
        for round_ in range(args.rounds):
            for durable in (False, True) if round_ % 2 == 0 else (True, False):
                folder = main.CompanyFolder(main.DATA_DIR)
                for sub in (folder.xml_dir, folder.log_dir):
                    shutil.rmtree(sub, ignore_errors=True)
                    os.makedirs(sub)
                for name in (main.JOURNAL_FILE, "estado_monitor.json", "nada.txt"):
                    with contextlib.suppress(FileNotFoundError):
                        os.remove(os.path.join(main.DATA_DIR, name))
                for path in files:
                    shutil.copy2(saved / os.path.basename(path), path)
                page_times = []
                totals[durable].append(run_query(main, root, pki, args.pages, durable, page_times))
                steps[durable].extend(page_times)
                print("round %d, %s: %.2f s, page steps median %.1f ms, max %.1f ms" % (
                    round_ + 1, "durable" if durable else "without durable steps", totals[durable][-1],
                    statistics.median(page_times) * 1000, max(page_times) * 1000), flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    with_steps, without = statistics.median(totals[True]), statistics.median(totals[False])
    slowest = max(steps[True]) * 1000
    print("history: %d notes; query: %d pages, %d notes" % (args.notes, args.pages, args.pages * 50))
    print("query, median of %d: %.2f s with the durable steps, %.2f s without: %+.1f %% (goal at most +10 %%)" % (
        args.rounds, with_steps, without, (with_steps / without - 1) * 100))
    print("page's durable step: median %.1f ms, max %.1f ms (goal at most 100 ms); without: median %.1f ms" % (
        statistics.median(steps[True]) * 1000, slowest, statistics.median(steps[False]) * 1000))
    return 0 if with_steps <= without * 1.10 and slowest <= 100 else 1


if __name__ == "__main__":
    sys.exit(main_entry())
