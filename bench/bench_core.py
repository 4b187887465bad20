"""Benchmarks of the Monitor core.

1. One distribution page of 50 documents: decode, save and summarise each
   (the work `consultar` does per page, network aside), against the bare cost
   of base64+gzip, parsing and writing the same 50 files. Goal: at most 1.5x.
2. Saving and loading a history of 20,000 note summaries.

Run: python3 bench/bench_core.py [--repeat N]
"""

import argparse
import base64
import gzip
import os
import statistics
import tempfile
import time

from benchlib import load_main
from lxml import etree

from sefaz_sim import CompanyState, documents
from sefaz_sim.distribution import answer


def page_bytes(kind):
    """A retDistDFeInt page of 50 documents: full NF-e, summaries, or half and half."""
    class _Clock:
        def now_text(self):
            return "2026-07-10T10:00:00-03:00"

    company = CompanyState(documents.COMPANY_CNPJ)
    for n in range(1, 51):
        if kind == "procNFe" or (kind == "mixed" and n % 2):
            items = [dict(documents.DEFAULT_ITEMS[i % 3], codigo="P-%03d" % i) for i in range(12)]
            company.add(documents.proc_nfe(numero=n, items=items))
        else:
            company.add(documents.res_nfe(numero=n))
    ret = answer(_Clock(), "138", 50, 50, company.documents)
    return etree.tostring(ret)


def time_it(function, repeat):
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def bench_page(main, kind, repeat):
    data = page_bytes(kind)
    folder = main.CompanyFolder(main.DATA_DIR)

    def monitor_page():
        root = main.parse_xml(data)
        seen = set()
        for doc_zip in root.iterdescendants("{*}docZip"):
            nsu, schema, xml, doc_root = main.decode_doc(doc_zip)
            path = main.save_doc_xml(folder.xml_dir, nsu, schema, xml)
            row = main.extract_row(nsu, schema, doc_root)
            row["arquivo"] = path
            main.passes_display_filter(row, seen)

    def bare_page():
        root = etree.fromstring(data)
        for doc_zip in root.iter("{*}docZip"):
            xml = gzip.decompress(base64.b64decode(doc_zip.text))
            etree.fromstring(xml)
            name = "%s_%s.xml" % (doc_zip.get("NSU"), doc_zip.get("schema"))
            with open(os.path.join(folder.xml_dir, name), "wb") as handle:
                handle.write(xml)

    # Interleaved, so that the load of a shared machine falls on both alike.
    # Wall time swings with the disk; CPU time (user + system) is steadier.
    monitor, bare, monitor_cpu, bare_cpu = [], [], [], []
    for _ in range(repeat):
        for function, wall, cpu in ((monitor_page, monitor, monitor_cpu), (bare_page, bare, bare_cpu)):
            start, start_cpu = time.perf_counter(), time.process_time()
            function()
            wall.append(time.perf_counter() - start)
            cpu.append(time.process_time() - start_cpu)
    return len(data), monitor, bare, monitor_cpu, bare_cpu


def bench_history(main, repeat):
    folder = main.CompanyFolder(main.DATA_DIR)
    historico = {}
    for n in range(20_000):
        key = documents.access_key(numero=n + 1)
        historico[key] = {
            "nsu": "%015d" % (n + 1), "schema": "resNFe_v1.01.xsd", "chave": key, "numero": str(n + 1),
            "serie": "1", "fornecedor": "FORNECEDOR AÇÚCAR E CAFÉ %d LTDA" % n, "cnpj": documents.SUPPLIER_CNPJ,
            "emissao": "10/07/2026 10:15", "valor": "%d.%02d" % (n, n % 100), "protocolo": "135260000000001",
            "situacao": "Autorizada", "autorizada": True,
            "arquivo": os.path.join(folder.xml_dir, "%015d_resNFe_v1.01.xsd.xml" % (n + 1)),
        }
    save = time_it(lambda: folder.save_historico(historico), repeat)
    load = time_it(folder.load_historico, repeat)
    assert folder.load_historico() == historico
    return os.path.getsize(folder.historico_file), save, load


def main_cli():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=40)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        main = load_main(folder)
        print("page of 50 documents, %d interleaved runs: median (best)" % args.repeat)
        for kind in ("resNFe", "procNFe", "mixed"):
            size, monitor, bare, monitor_cpu, bare_cpu = bench_page(main, kind, args.repeat)
            median_m, median_b = statistics.median(monitor), statistics.median(bare)
            cpu_m, cpu_b = statistics.median(monitor_cpu), statistics.median(bare_cpu)
            print("  %-8s %7d bytes  wall: monitor %6.2f ms (%6.2f)  bare %6.2f ms (%6.2f)  ratio %.2f (%.2f)"
                  "  |  cpu: monitor %6.2f ms  bare %6.2f ms  ratio %.2f" % (
                      kind, size, median_m * 1000, min(monitor) * 1000, median_b * 1000, min(bare) * 1000,
                      median_m / median_b, min(monitor) / min(bare), cpu_m * 1000, cpu_b * 1000, cpu_m / cpu_b))
        size, save, load = bench_history(main, max(3, args.repeat // 3))
        print("history of 20,000 notes (%.1f MB): save %.0f ms, load %.0f ms" % (size / 1e6, save * 1000, load * 1000))


if __name__ == "__main__":
    main_cli()
