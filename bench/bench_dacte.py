"""DACTE rendering time of road CT-e and of the public samples, side by side with another generator.

    python3 bench/bench_dacte.py [--runs N] [--yardstick-runs N]

The road CT-e are the DACTE tests' crafted CT-e 4.00 (`cteProc` with its protocol and QR code)
carrying 3, 50 and 300 NF-e keys, the larger ones with observations long enough to continue on
further sheets; the public samples are those of fixtures/cte-samples. The Monitor runs with a
throw-away data folder.

Goals: a road DACTE within 0.1 s; over the road CT-e that both generators print, at least 5 times
faster than the open-source generator `brazilfiscalreport` on the same XML (medians summed). That
generator is only a yardstick, run as bench_danfe.py runs it: when this Python can import it, or
else through the interpreter named by BFR_PYTHON (default: ../venv-bfr/bin/python beside the
project). A document it cannot print is listed and left out of the ratio.
"""
import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

from benchlib import PROJECT_ROOT, load_main, run_yardstick, sheets_of, yardstick_python

sys.path[:0] = [str(PROJECT_ROOT / "tests"), str(PROJECT_ROOT / "tests" / "dacte")]
from dacte_cte import SAMPLES, cte_xml  # noqa: E402

GOAL_SECONDS = 0.1
GOAL_RATIO = 5.0
ROAD = {
    "road, 3 NF-e": dict(nfe_count=3),
    "road, 50 NF-e, long observations": dict(nfe_count=50, obs="ENTREGA AGENDADA COM O RECEBEDOR " * 60),
    "road, 300 NF-e, long observations": dict(nfe_count=300, obs="ENTREGA AGENDADA COM O RECEBEDOR " * 200),
}

# Run inside the yardstick's interpreter: for each XML, the median seconds of its runs and the
# sheets of its PDF, or the error that stopped it.
YARDSTICK_SCRIPT = """
import json, re, statistics, sys, time
from brazilfiscalreport.dacte import Dacte
pdf_path, runs, paths = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
results = {}
for xml_path in paths:
    with open(xml_path, encoding="utf-8-sig") as handle:
        xml = handle.read()
    times = []
    try:
        for _ in range(runs):
            start = time.perf_counter()
            Dacte(xml=xml).output(pdf_path)
            times.append(time.perf_counter() - start)
    except Exception as exc:
        results[xml_path] = [None, "%s: %s" % (type(exc).__name__, exc)]
        continue
    with open(pdf_path, "rb") as handle:
        sheets = len(re.findall(rb"/Type\\s*/Page(?![s\\w])", handle.read()))
    results[xml_path] = [statistics.median(times), sheets]
print(json.dumps(results))
"""


def ours(monitor, xml_path, runs, scratch):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        pdf_path = monitor.generate_dacte_pdf(str(xml_path), pdf_dir=scratch)
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times), sheets_of(pdf_path)


def theirs(python, paths, runs, scratch):
    if not python or runs <= 0:
        return {}
    return run_yardstick(python, YARDSTICK_SCRIPT, [Path(scratch) / "yardstick.pdf", runs] + list(paths)) or {}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--yardstick-runs", type=int, default=3)
    args = parser.parse_args()
    python = yardstick_python()
    print("yardstick: " + (f"brazilfiscalreport under {python}" if python else "brazilfiscalreport not available"))
    failed = False
    with tempfile.TemporaryDirectory(prefix="bench_dacte_") as scratch:
        monitor = load_main(Path(scratch) / "LocalAppData")
        documents = {}
        for name, options in ROAD.items():
            path = Path(scratch) / (name.replace(" ", "_").replace(",", "") + ".xml")
            path.write_text(cte_xml(**options), encoding="utf-8")
            documents[name] = path
        start = time.perf_counter()
        monitor.generate_dacte_pdf(str(documents["road, 3 NF-e"]), pdf_dir=scratch)
        print(f"first DACTE of the process (loads reportlab): {time.perf_counter() - start:.3f} s")
        for path in SAMPLES:
            documents[path.name] = path
        peer = theirs(python, list(documents.values()), args.yardstick_runs, scratch)
        mine_sum = peer_sum = 0.0
        print(f"{'document':42} {'project':>20} {'brazilfiscalreport':>24}  ratio")
        for name, path in documents.items():
            median, best, sheets = ours(monitor, path, args.runs, scratch)
            verdict = ""
            if name.startswith("road"):
                verdict = " ok" if median <= GOAL_SECONDS else f" OVER {GOAL_SECONDS} s"
                failed |= median > GOAL_SECONDS
            other, other_sheets = peer.get(str(path), (None, "not run"))
            if other is None:
                shown, ratio = f"fails ({str(other_sheets)[:40]})", ""
            else:
                shown, ratio = f"{other:.3f} s, {other_sheets} sheet(s)", f"{other / median:.1f}x"
                if name.startswith("road"):
                    mine_sum += median
                    peer_sum += other
            print(f"{name[:42]:42} {median:.3f} s, {sheets} sheet(s){verdict:>5} {shown:>24}  {ratio}")
            print(f"{'':42}   best {best:.3f} s over {args.runs} runs")
        if peer_sum:
            ratio = peer_sum / mine_sum
            verdict = " ok" if ratio >= GOAL_RATIO else f" UNDER {GOAL_RATIO:.0f}x"
            failed |= ratio < GOAL_RATIO
            print(f"road CT-e: {mine_sum:.3f} s against {peer_sum:.3f} s (medians summed); ratio {ratio:.1f}x"
                  f"{verdict}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
