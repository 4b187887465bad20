"""Kill -9 during a company's first query: 2,000 notes in 40 pages from the simulator, the
Monitor's query in a process of its own killed (SIGKILL) at a random moment, then restarted
until it recovers, on the simulator's clock (hours of simulated time: the service's block
after the interrupted page, the budget of 20 queries by key an hour).

For each run: whether the kill landed during the query, how the restart recovered (pages in
the journal folded in, the page on the wire fetched back one NSU at a time), the restarts
and simulated hours it took, and the notes the register lacks at the end (goal: none).

Run: python3 bench/bench_kills.py [--runs 50] [--notes 2000] [--seed N]
"""

import argparse
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

from benchlib import PROJECT_ROOT

sys.path.insert(0, str(PROJECT_ROOT / "tests"))

import query_kills  # noqa: E402
from sefaz_sim import FakeClock, Simulator, documents  # noqa: E402
from sefaz_sim import pki as pki_module  # noqa: E402

XSD_DIR = PROJECT_ROOT / "fixtures" / "xsd"


def calibration(pki, notes, folder):
    """How long a whole run of the query takes here, unkilled: kills are drawn within it."""
    clock = FakeClock()
    simulator = Simulator(pki.ca_pem, pki.server_cert_pem, pki.server_key_pem, clock=clock, xsd_dir=XSD_DIR)
    simulator.start()
    try:
        simulator.company(query_kills.COMPANY_CNPJ).add_many(documents.res_nfe(numero=n) for n in range(1, notes + 1))
        experiment = query_kills.KillExperiment(simulator, clock, pki, folder)
        started = time.perf_counter()
        experiment.whole_run()
        return time.perf_counter() - started
    finally:
        simulator.stop()


def one_run(pki, notes, rng, folder, longest):
    clock = FakeClock()
    simulator = Simulator(pki.ca_pem, pki.server_cert_pem, pki.server_key_pem, clock=clock, xsd_dir=XSD_DIR)
    simulator.start()
    try:
        company = simulator.company(query_kills.COMPANY_CNPJ)
        company.add_many(documents.res_nfe(numero=n, emit_name="FORNECEDOR %d" % (n % 23)) for n in range(1, notes + 1))
        experiment = query_kills.KillExperiment(simulator, clock, pki, folder)
        started = clock()
        moment = rng.uniform(0.2, longest)
        killed = experiment.killed_run(moment)
        restarts = experiment.recover(query_kills.all_listed(company, experiment))
        lost = len(query_kills.handed_out_keys(company) - set(experiment.history()))
        fetched_back = any("documentos da consulta interrompida" in status for status in experiment.statuses)
        folded = any(notice.startswith("A consulta anterior não terminou") for notice in experiment.notices)
        return {"killed": killed, "moment": moment, "restarts": restarts, "hours": (clock() - started) / 3600,
                "lost": lost, "fetched_back": fetched_back, "folded": folded}
    finally:
        simulator.stop()
        assert not simulator.errors, simulator.errors


def main_entry():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--notes", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=19)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    with tempfile.TemporaryDirectory(prefix="bench-kills-") as root:
        pki = pki_module.build_pki(Path(root) / "pki", query_kills.COMPANY_CNPJ, "EMPRESA DESTINATARIA LTDA",
                                   "senha A1")
        longest = calibration(pki, args.notes, Path(root) / "calibration")
        print("a whole run of the query (process start included): %.1f s; kills drawn within it" % longest)
        results = []
        for index in range(args.runs):
            result = one_run(pki, args.notes, rng, Path(root) / ("run%03d" % index), longest)
            results.append(result)
            print("run %2d: kill at %.2f s %s, %d restart(s), %.1f h simulated, %s%s, notes lost %d" % (
                index + 1, result["moment"], "during the query" if result["killed"] else "after it ended",
                result["restarts"], result["hours"], "page on the wire fetched back" if result["fetched_back"]
                else "no page on the wire", ", journal folded at start" if result["folded"] else "",
                result["lost"]), flush=True)
    killed = [r for r in results if r["killed"]]
    print("runs: %d, killed during the query: %d, page on the wire fetched back: %d, journal folded at start: %d"
          % (len(results), len(killed), sum(r["fetched_back"] for r in results), sum(r["folded"] for r in results)))
    print("restarts to recover: median %d, max %d; simulated hours: median %.1f, max %.1f" % (
        statistics.median(r["restarts"] for r in results), max(r["restarts"] for r in results),
        statistics.median(r["hours"] for r in results), max(r["hours"] for r in results)))
    lost = sum(r["lost"] for r in results)
    print("notes lost: %d (goal 0)" % lost)
    return 0 if lost == 0 else 1


if __name__ == "__main__":
    sys.exit(main_entry())
