"""Benchmark of the month's export (`MonthExport`).

Fills a scratch data folder as a month of queries leaves it: for every note its
summary and its full NF-e (1 to 50 items, median 5), one note in twenty
cancelled by its supplier, one in ten confirmed by the company, one in ten
known only by its summary (none in the month with DANFEs, so that every note
has one); the register made from them as the Monitor makes it. Then times the export of the month:

- without DANFEs, 5,000 notes: goal under 3 s;
- with DANFEs, 1,000 notes: goal under 30 s on a two-core machine, two worker
  processes drawing the PDFs.

Each export runs first with the folder never indexed (every full document
read once, as the first export of a month does) and then again (the index
kept beside the stores). Process CPU time (this process and its workers) is
printed beside the wall time, since the machine may be shared.

    python3 bench/bench_export.py [--notes 5000] [--danfe-notes 1000] [--workers 2]
"""

import argparse
import math
import os
import random
import resource
import sys
import tempfile
import time

from benchlib import PROJECT_ROOT, load_main

from sefaz_sim import documents

# The documents are received as the hand-off tests receive theirs: as a query does.
sys.path.insert(0, str(PROJECT_ROOT / "tests" / "handoff"))
from handoff_helpers import ReceivingCompany, xml_dir  # noqa: E402

CNPJ = documents.COMPANY_CNPJ
ITEM_KINDS = documents.DEFAULT_ITEMS


def item_counts(count, rng):
    """1 to 50 items per note, median 5."""
    return [min(50, max(1, round(math.exp(rng.gauss(math.log(5), 0.9))))) for _ in range(count)]


def fill(main, count, rng, only_summaries_every=10):
    company = ReceivingCompany(main, CNPJ)
    received = []
    for index, items in enumerate(item_counts(count, rng), 1):
        day = 1 + index % 28
        dh_emi = "2026-07-%02dT%02d:%02d:00-03:00" % (day, 8 + index % 10, index % 60)
        supplier = documents.cnpj_with_check_digits("%012d" % (10_000_000 + index % 400))
        summary = documents.res_nfe(numero=index, emit_cnpj=supplier, emit_name="FORNECEDOR %d LTDA" % (index % 400),
                                    dh_emi=dh_emi, valor="%d.%02d" % (rng.randrange(50, 90000), rng.randrange(100)))
        received.append(summary)
        if only_summaries_every and index % only_summaries_every == 0:
            continue  # known only by its summary
        lines = tuple(dict(ITEM_KINDS[n % 3], codigo="P-%03d" % n) for n in range(items))
        received.append(documents.proc_nfe(summary.key, numero=index, emit_cnpj=supplier,
                                           emit_name="FORNECEDOR %d LTDA" % (index % 400), dh_emi=dh_emi,
                                           items=lines))
        if index % 20 == 3:
            received.append(documents.proc_evento(summary.key, author_cnpj=supplier))
        elif index % 10 == 5:
            received.append(documents.proc_evento(summary.key, tp_evento="210200", author_cnpj=CNPJ))
    company.receive(*received)
    return company.historico


def cpu_seconds():
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime, children.ru_utime + children.ru_stime


def timed_export(main, historico, destino, danfe, workers):
    wall = time.perf_counter()
    cpu_own, cpu_children = cpu_seconds()
    export = main.MonthExport(CNPJ, main.month_period("2026-07"), destino, xml_dir(main), main.DATA_DIR, historico,
                              {}, danfe=danfe, workers=workers)
    result = export.run()
    wall = time.perf_counter() - wall
    own, children = cpu_seconds()
    return wall, own - cpu_own, children - cpu_children, result


def case(label, count, danfe, workers, goal, rng):
    with tempfile.TemporaryDirectory(prefix="bench_export_") as scratch:
        main = load_main(os.path.join(scratch, "dados"))
        started = time.perf_counter()
        # With DANFEs every note has its full XML: a DANFE for each of them.
        historico = fill(main, count, rng, 0 if danfe else 10)
        print("%s: %d notes stored in %.1f s (%d files in xml)" % (
            label, count, time.perf_counter() - started, len(os.listdir(xml_dir(main)))))
        destino = os.path.join(scratch, "destino")
        os.mkdir(destino)
        for run in ("never indexed", "indexed"):
            wall, own, children, result = timed_export(main, historico, destino, danfe, workers)
            verdict = "ok" if wall < goal else "OVER GOAL"
            print("  %-14s %6.2f s wall (goal %.0f s: %s), CPU %.2f s here + %.2f s in workers; "
                  "%d notes, %d XML, %d DANFE, ZIP %.1f MiB" % (
                      run, wall, goal, verdict, own, children, result.notas, result.xml, result.danfes,
                      os.path.getsize(result.arquivo) / 2 ** 20))


def main_():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--notes", type=int, default=5000)
    parser.add_argument("--danfe-notes", type=int, default=1000)
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    rng = random.Random(23)
    print("cores: %d" % os.cpu_count())
    case("without DANFE", args.notes, False, args.workers, 3.0, rng)
    case("with DANFE", args.danfe_notes, True, args.workers, 30.0, rng)


if __name__ == "__main__":
    main_()
