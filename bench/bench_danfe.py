"""DANFE rendering time for 1, 50 and 500 items, and the sheets and time of the
gathered public documents, side by side with another generator.

    python3 bench/bench_danfe.py [--runs N] [--yardstick-runs N]

The notes of 1, 50 and 500 items are made from the 50-item sample of
tests/danfe/fixtures (real item groups with ICMS, IPI and IBS/CBS), its `det`
groups repeated up to the count. The gathered documents are those of
fixtures/nfe-samples/danfe with that sample. The Monitor runs with a
throw-away data folder.

Goals: 500 items within 1.0 s; a cost linear in the items (the time per item
at 500 within twice the time per item at 50); at 50 and at 500 items, and over
the gathered documents, at least 5 times faster than the open-source generator
`brazilfiscalreport` on the same XML; over the gathered documents no more
sheets in all than that generator's, and no document on more sheets than its
DANFE of it. That generator is only a yardstick: it is used when this Python
can import it, or else through the interpreter named by BFR_PYTHON (default:
../venv-bfr/bin/python beside the project, a virtual environment made with
`python3 -m venv ../venv-bfr && ../venv-bfr/bin/pip install brazilfiscalreport`).
Without it the comparisons are left out and the sheets are listed alone.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

from benchlib import PROJECT_ROOT, load_main, run_yardstick, sheets_of, yardstick_python

# The notes are made as the DANFE tests make theirs.
sys.path[:0] = [str(PROJECT_ROOT / "tests"), str(PROJECT_ROOT / "tests" / "danfe")]
from danfe_nfe import GATHERED, sample_with_items  # noqa: E402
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
# Run inside the yardstick's interpreter: for each XML, the median seconds of its
# runs and the sheets of its PDF (counted by the PDF's own /Type /Page objects).
YARDSTICK_SET_SCRIPT = """
import json, re, statistics, sys, time
from brazilfiscalreport.danfe import Danfe
pdf_path, runs, paths = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
results = {}
for xml_path in paths:
    with open(xml_path, encoding="utf-8") as handle:
        xml = handle.read()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        Danfe(xml=xml).output(pdf_path)
        times.append(time.perf_counter() - start)
    results[xml_path] = [statistics.median(times), None]
    with open(pdf_path, "rb") as handle:
        results[xml_path][1] = len(re.findall(rb"/Type\\s*/Page(?![s\\w])", handle.read()))
print(json.dumps(results))
"""


def note_with_items(count, target):
    return str(sample_with_items(count, target))


def time_yardstick(python, xml_path, scratch, runs):
    return run_yardstick(python, YARDSTICK_SCRIPT, [xml_path, Path(scratch) / "yardstick.pdf", runs])


def gathered_set(monitor, python, scratch, runs, yardstick_runs):
    """Prints the sheets of each gathered document, the project's and the
    yardstick's, with the totals and the time ratio; returns whether a goal failed."""
    ours = {}
    for path in GATHERED:
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            pdf_path = monitor.generate_danfe_pdf(str(path))
            times.append(time.perf_counter() - start)
        ours[str(path)] = (statistics.median(times), sheets_of(pdf_path))
    theirs = {}
    if python and yardstick_runs > 0:
        theirs = run_yardstick(python, YARDSTICK_SET_SCRIPT,
                               [Path(scratch) / "yardstick.pdf", yardstick_runs] + list(ours)) or {}
    print(f"gathered documents ({len(ours)}): sheets, project / brazilfiscalreport")
    failed, exceptions = False, []
    for path, (_seconds, sheets) in ours.items():
        peer = theirs.get(path, (None, None))[1]
        mark = "" if peer is None or sheets <= peer else "  MORE SHEETS"
        if mark:
            exceptions.append(Path(path).name)
        print(f"  {sheets:3d} / {'-' if peer is None else peer:>3}  {Path(path).name}{mark}")
    total = sum(sheets for _seconds, sheets in ours.values())
    if not theirs:
        print(f"  total {total} sheets")
        return failed
    peer_total = sum(sheets for _seconds, sheets in theirs.values())
    our_time = sum(seconds for seconds, _sheets in ours.values())
    peer_time = sum(seconds for seconds, _sheets in theirs.values())
    ratio = peer_time / our_time
    verdict = " ok" if total <= peer_total and not exceptions else " OVER"
    print(f"  total {total} sheets against {peer_total}{verdict}")
    speed = " ok" if ratio >= GOAL_RATIO else f" UNDER {GOAL_RATIO:.0f}x"
    print(f"  time {our_time:.3f} s against {peer_time:.3f} s (medians summed); ratio {ratio:.1f}x{speed}")
    return bool(exceptions) or total > peer_total or ratio < GOAL_RATIO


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
        failed |= gathered_set(monitor, python, scratch, args.runs, args.yardstick_runs)
        per_item = {count: medians[count] / count for count in (50, 500)}
        linear = per_item[500] <= LINEAR_SLACK * per_item[50]
        failed |= not linear
        print(f"per item: {1000 * per_item[50]:.2f} ms at 50, {1000 * per_item[500]:.2f} ms at 500"
              + (" ok (linear)" if linear else " NOT LINEAR"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
