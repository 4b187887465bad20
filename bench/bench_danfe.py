"""DANFE rendering time for 1, 50 and 500 items, side by side with another generator.

    python3 bench/bench_danfe.py [--runs N] [--yardstick-runs N]

The notes are made from the 50-item sample of tests/danfe/fixtures (real item
groups with ICMS, IPI and IBS/CBS), its `det` groups repeated up to the count.
The Monitor runs with a throw-away data folder.

Goals: 500 items within 1.0 s; a cost linear in the items (the time per item
at 500 within twice the time per item at 50); and at 50 and at 500 items at
least 5 times faster than the open-source generator `brazilfiscalreport` on
the same XML. That generator is only a yardstick: it is used when this Python
can import it, or else through the interpreter named by BFR_PYTHON (default:
../venv-bfr/bin/python beside the project, a virtual environment made with
`python3 -m venv ../venv-bfr && ../venv-bfr/bin/pip install brazilfiscalreport`).
Without it the ratios are left out.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from benchlib import PROJECT_ROOT, load_main

# The notes are made as the DANFE tests make theirs.
sys.path[:0] = [str(PROJECT_ROOT / "tests"), str(PROJECT_ROOT / "tests" / "danfe")]
from danfe_nfe import sample_with_items  # noqa: E402
COUNTS = (1, 50, 500)
GOAL_SECONDS = {500: 1.0}
GOAL_RATIO = 5.0
RATIO_COUNTS = (50, 500)
LINEAR_SLACK = 2.0

# Run inside the yardstick's interpreter: prints the median seconds of its runs.
YARDSTICK_SCRIPT = """
import json, statistics, sys, time
from brazilfiscalreport.danfe import Danfe
xml_path, pdf_path, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
times = []
for _ in range(runs):
    with open(xml_path, encoding="utf-8") as handle:
        xml = handle.read()
    start = time.perf_counter()
    Danfe(xml=xml).output(pdf_path)
    times.append(time.perf_counter() - start)
print(json.dumps(statistics.median(times)))
"""


def note_with_items(count, target):
    return str(sample_with_items(count, target))


def yardstick_python():
    """The interpreter that can run the yardstick, or None."""
    try:
        import brazilfiscalreport  # noqa: F401
        return sys.executable
    except ImportError:
        pass
    candidate = os.environ.get("BFR_PYTHON") or str(PROJECT_ROOT.parent / "venv-bfr" / "bin" / "python")
    if not os.path.isfile(candidate):
        return None
    probe = subprocess.run([candidate, "-c", "import brazilfiscalreport.danfe"], capture_output=True)
    return candidate if probe.returncode == 0 else None


def time_yardstick(python, xml_path, scratch, runs):
    result = subprocess.run([python, "-c", YARDSTICK_SCRIPT, xml_path, str(Path(scratch) / "yardstick.pdf"),
                             str(runs)], capture_output=True, text=True, timeout=3600)
    if result.returncode != 0:
        print(f"  yardstick failed: {result.stderr.strip().splitlines()[-1:]}")
        return None
    return json.loads(result.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--yardstick-runs", type=int, default=2)
    args = parser.parse_args()
    python = yardstick_python()
    print("yardstick: " + (f"brazilfiscalreport under {python}" if python else "brazilfiscalreport not available"))
    failed = False
    medians = {}
    with tempfile.TemporaryDirectory(prefix="bench_danfe_") as scratch:
        monitor = load_main(Path(scratch) / "LocalAppData")
        warm_up = note_with_items(1, Path(scratch) / "warm.xml")
        start = time.perf_counter()
        monitor.generate_danfe_pdf(warm_up)
        print(f"first DANFE of the process (loads reportlab): {time.perf_counter() - start:.3f} s")
        for count in COUNTS:
            xml_path = note_with_items(count, Path(scratch) / f"nfe_{count}.xml")
            times = []
            for _ in range(args.runs):
                start = time.perf_counter()
                pdf_path = monitor.generate_danfe_pdf(xml_path)
                times.append(time.perf_counter() - start)
            median = medians[count] = statistics.median(times)
            goal = GOAL_SECONDS.get(count)
            verdict = "" if goal is None else (" ok" if median <= goal else f" OVER {goal} s")
            failed |= verdict.startswith(" OVER")
            print(f"{count:4d} items: median {median:.3f} s, best {min(times):.3f} s, worst {max(times):.3f} s "
                  f"over {args.runs} runs, {os.path.getsize(pdf_path)} bytes{verdict}")
            if python and args.yardstick_runs > 0 and count in RATIO_COUNTS:
                other = time_yardstick(python, xml_path, scratch, args.yardstick_runs)
                if other is not None:
                    ratio = other / median
                    verdict = " ok" if ratio >= GOAL_RATIO else f" UNDER {GOAL_RATIO:.0f}x"
                    failed |= ratio < GOAL_RATIO
                    print(f"      brazilfiscalreport: median {other:.3f} s over {args.yardstick_runs} runs; "
                          f"ratio {ratio:.1f}x{verdict}")
        per_item = {count: medians[count] / count for count in (50, 500)}
        linear = per_item[500] <= LINEAR_SLACK * per_item[50]
        failed |= not linear
        print(f"per item: {1000 * per_item[50]:.2f} ms at 50, {1000 * per_item[500]:.2f} ms at 500"
              + (" ok (linear)" if linear else " NOT LINEAR"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
