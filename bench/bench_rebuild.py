"""The register rebuilt from the documents of the XML folder: 200,000 documents (unless
--docs says) as years of queries leave them (summaries, full notes, cancellations), read
off the event loop as "Reconstruir a lista a partir dos XML" reads them, then the history
put in place and saved.

Goal: at most 1 ms per document for the reading (the part that grows with the folder).

Run: python3 bench/bench_rebuild.py [--docs 200000]
"""

import argparse
import datetime
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

from benchlib import load_main

from sefaz_sim import documents


class Quiet:
    def __getattr__(self, name):
        return lambda *args, **kwargs: True


def write_folder(main, count):
    """`count` documents named as the queries name them: 90 % summaries, 8 % full notes of earlier
    summaries, 2 % cancellations of earlier notes; gives the number of distinct notes."""
    folder = main.CompanyFolder(main.DATA_DIR)
    os.makedirs(folder.xml_dir, exist_ok=True)
    summaries = []
    for nsu in range(1, count + 1):
        kind = nsu % 50
        if kind < 45 or len(summaries) < 100:
            doc = documents.res_nfe(numero=nsu, emit_name="FORNECEDOR %d" % (nsu % 300), valor="%d.10" % nsu)
            summaries.append(doc.key)
        elif kind < 49:
            key = summaries[(nsu * 7919) % len(summaries)]
            doc = documents.proc_nfe(key, numero=int(key[25:34]))
        else:
            doc = documents.proc_evento(summaries[(nsu * 104729) % len(summaries)])
        with open(main.xml_file_path(folder.xml_dir, "%015d" % nsu, doc.schema), "wb") as handle:
            handle.write(doc.xml)
    return len(summaries)


def main_entry():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=200000)
    args = parser.parse_args()
    root = Path(tempfile.mkdtemp(prefix="bench-rebuild-", dir=os.environ.get("BENCH_DIR")))
    try:
        main = load_main(root / "data")
        started = time.perf_counter()
        notes = write_folder(main, args.docs)
        print("folder of %d documents (%d notes) written in %.0f s" % (args.docs, notes,
                                                                      time.perf_counter() - started), flush=True)
        folder = main.CompanyFolder(main.DATA_DIR)
        os.sync()
        started, cpu = time.perf_counter(), time.process_time()
        rebuilt = main.rebuild_history(folder, clock=datetime.datetime.now)
        reading, reading_cpu = time.perf_counter() - started, time.process_time() - cpu
        assert len(rebuilt.historico) == notes and not rebuilt.ilegiveis, (len(rebuilt.historico), notes)
        env = main.Env()
        company = main.CompanyMonitor(folder, env, Quiet(), main.QueryScheduler(), None, lambda: None)
        started = time.perf_counter()
        company.rebuild._finished({"motivo": main.REBUILD_REQUESTED}, rebuilt)
        placing = time.perf_counter() - started
        assert len(company.register.rows()) == notes
    finally:
        shutil.rmtree(root, ignore_errors=True)
    per_doc = reading / args.docs * 1000
    print("documents read and folded: %.1f s for %d documents, %.3f ms per document (goal at most 1 ms); "
          "processor %.3f ms per document" % (reading, args.docs, per_doc, reading_cpu / args.docs * 1000))
    print("the history put in place, listed and saved (event loop): %.1f s" % placing)
    return 0 if per_doc <= 1.0 else 1


if __name__ == "__main__":
    sys.exit(main_entry())
