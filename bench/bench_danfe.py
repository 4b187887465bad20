"""DANFE rendering time for a 1-item and a 500-item NF-e.

    python3 bench/bench_danfe.py [--runs N]

The notes are made from the 50-item sample of ../shared/fixtures (real item
groups with ICMS, IPI and IBS/CBS), its `det` groups repeated up to the count.
The Monitor runs with a throw-away data folder. Goal: 500 items under 1.5 s.
"""
import argparse
import copy
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

from benchlib import NFE_SAMPLES_DIR, load_main
from lxml import etree

SAMPLE = NFE_SAMPLES_DIR / "procNFe" / "DanfeV2Rtc50Itens.xml"
GOAL_SECONDS = {500: 1.5}



def note_with_items(count, target):
    tree = etree.parse(str(SAMPLE))
    inf_nfe = tree.find(".//{*}infNFe")
    dets = inf_nfe.findall("{*}det")
    anchor = dets[0].getprevious()
    for det in dets:
        inf_nfe.remove(det)
    for number in range(1, count + 1):
        det = copy.deepcopy(dets[(number - 1) % len(dets)])
        det.set("nItem", str(number))
        anchor.addnext(det)
        anchor = det
    tree.write(str(target), xml_declaration=True, encoding="UTF-8")
    return str(target)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench_danfe_") as scratch:
        monitor = load_main(Path(scratch) / "LocalAppData")
        warm_up = note_with_items(1, Path(scratch) / "warm.xml")
        start = time.perf_counter()
        monitor.generate_danfe_pdf(warm_up)
        print(f"first DANFE of the process (loads reportlab): {time.perf_counter() - start:.3f} s")
        failed = False
        for count in (1, 500):
            xml_path = note_with_items(count, Path(scratch) / f"nfe_{count}.xml")
            times = []
            for _ in range(args.runs):
                start = time.perf_counter()
                pdf_path = monitor.generate_danfe_pdf(xml_path)
                times.append(time.perf_counter() - start)
            goal = GOAL_SECONDS.get(count)
            verdict = "" if goal is None else (" ok" if statistics.median(times) < goal else f" OVER {goal} s")
            failed |= verdict.startswith(" OVER")
            print(f"{count:4d} items: median {statistics.median(times):.3f} s, best {min(times):.3f} s, "
                  f"worst {max(times):.3f} s over {args.runs} runs, {os.path.getsize(pdf_path)} bytes{verdict}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
