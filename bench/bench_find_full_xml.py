"""Benchmark of the local search for a full NF-e XML (`find_full_xml`).

Fills a scratch data folder's `xml` folder with saved documents (summaries,
full NF-e and event summaries, each for another key), makes the file that the
file system lists last the full XML of the wanted key, and times the search.
It also times a search for a key that is in no file (every file visited) and,
for comparison, the same search parsing every file.

A second case fills another `xml` folder with 200,000 documents and a history
whose records point at their files, as the register keeps it (the full NF-e
that arrived by NSU, or by key for a DANFE), loads what the Monitor knows from
that history as the window does at start, and times the search for the note
whose file is listed last.

    python3 bench/bench_find_full_xml.py [--count 20000] [--known-count 200000] [--repeat 5]

Goals: under one second for 20,000 files with the match listed last; under
100 ms with 200,000 files when the history knows the note's full XML.
"""

import argparse
import glob
import os
import random
import tempfile
import time
from pathlib import Path

from benchlib import load_main


def make_key(rng):
    body = "35" + "2612" + "%014d" % rng.randrange(10**14) + "55" + "001" + "%09d" % rng.randrange(10**9)
    body += "1" + "%08d" % rng.randrange(10**8)
    return body + str(rng.randrange(10))


def res_nfe(key):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<resNFe xmlns="http://www.portalfiscal.inf.br/nfe" versao="1.01">'
        f"<chNFe>{key}</chNFe><CNPJ>{key[6:20]}</CNPJ><xNome>FORNECEDOR DE TESTE LTDA</xNome>"
        "<IE>123456789</IE><dhEmi>2026-12-01T10:00:00-03:00</dhEmi><tpNF>1</tpNF>"
        "<vNF>1234.56</vNF><digVal>Qk9HVVMgRElHRVNUIFZBTFVFIDEyMzQ1Ng==</digVal>"
        "<dhRecbto>2026-12-01T10:00:05-03:00</dhRecbto><nProt>135260000000001</nProt><cSitNFe>1</cSitNFe>"
        "</resNFe>"
    ).encode()


def res_evento(key):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<resEvento xmlns="http://www.portalfiscal.inf.br/nfe" versao="1.01"><cOrgao>91</cOrgao>'
        f"<CNPJ>{key[6:20]}</CNPJ><chNFe>{key}</chNFe><dhEvento>2026-12-01T10:00:00-03:00</dhEvento>"
        "<tpEvento>610600</tpEvento><nSeqEvento>1</nSeqEvento><xEvento>Registro de Passagem</xEvento>"
        "<dhRecbto>2026-12-01T10:00:05-03:00</dhRecbto><nProt>891260000000001</nProt></resEvento>"
    ).encode()


def proc_nfe(key, items=12):
    det = "".join(
        f'<det nItem="{n}"><prod><cProd>{n:05d}</cProd><cEAN>SEM GTIN</cEAN>'
        f"<xProd>PRODUTO DE TESTE NUMERO {n} COM DESCRICAO LONGA</xProd><NCM>84713012</NCM>"
        "<CFOP>5102</CFOP><uCom>UN</uCom><qCom>2.0000</qCom><vUnCom>10.0000000000</vUnCom>"
        "<vProd>20.00</vProd><cEANTrib>SEM GTIN</cEANTrib><uTrib>UN</uTrib><qTrib>2.0000</qTrib>"
        "<vUnTrib>10.0000000000</vUnTrib><indTot>1</indTot></prod><imposto><ICMS><ICMS00><orig>0</orig>"
        "<CST>00</CST><modBC>3</modBC><vBC>20.00</vBC><pICMS>18.00</pICMS><vICMS>3.60</vICMS></ICMS00>"
        "</ICMS></imposto></det>"
        for n in range(1, items + 1)
    )
    return (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<nfeProc xmlns="http://www.portalfiscal.inf.br/nfe" versao="4.00"><NFe>'
        f'<infNFe Id="NFe{key}" versao="4.00"><ide><cUF>35</cUF><nNF>{int(key[25:34])}</nNF>'
        "<serie>1</serie><dhEmi>2026-12-01T10:00:00-03:00</dhEmi></ide>"
        f"<emit><CNPJ>{key[6:20]}</CNPJ><xNome>FORNECEDOR DE TESTE LTDA</xNome></emit>"
        "<dest><CNPJ>12345678000195</CNPJ><xNome>EMPRESA TESTE</xNome></dest>"
        f"{det}<total><ICMSTot><vNF>240.00</vNF></ICMSTot></total></infNFe></NFe>"
        f"<protNFe versao=\"4.00\"><infProt><chNFe>{key}</chNFe><nProt>135260000000001</nProt>"
        "<cStat>100</cStat></infProt></protNFe></nfeProc>"
    ).encode()


def fill(xml_dir, count, rng, history=None):
    """Saved documents for random keys; `history` (a map) gets a register record for each note."""
    makers = [(res_nfe, "resNFe_v1.01.xsd"), (proc_nfe, "procNFe_v4.00.xsd"), (res_evento, "resEvento_v1.01.xsd")]
    weights = [6, 3, 1]
    total_bytes = 0
    for nsu in range(1, count + 1):
        maker, schema = rng.choices(makers, weights)[0]
        key = make_key(rng)
        data = maker(key, 1) if maker is proc_nfe and history is not None else maker(key)
        total_bytes += len(data)
        path = Path(xml_dir, "%015d_%s.xml" % (nsu, schema))
        path.write_bytes(data)
        if history is not None and maker is not res_evento:
            history[key] = {"nsu": "%015d" % nsu, "schema": schema, "chave": key, "numero": str(int(key[25:34])),
                            "arquivo": str(path), "autorizada": True}
    return total_bytes


def parse_everything(main, folder, chave):
    """The search without the byte pre-filter, for comparison."""
    wanted = main.key_chars(chave)
    for path in glob.glob(os.path.join(glob.escape(folder.xml_dir), "*.xml")):
        try:
            with open(path, "rb") as handle:
                root = main.parse_xml(handle.read())
        except Exception:
            continue
        inf = main.first(root, "infNFe")
        if inf is not None and main.key_chars(inf.get("Id")) == wanted:
            return path
    return None


def timed(function, repeat):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def known_case(count, repeat, rng):
    """200,000 saved documents; the history points at the wanted note's full XML."""
    with tempfile.TemporaryDirectory() as scratch:
        main = load_main(scratch)
        folder = main.CompanyFolder(main.DATA_DIR)
        history = {}
        total = fill(folder.xml_dir, count, rng, history)
        listing = glob.glob(os.path.join(glob.escape(folder.xml_dir), "*.xml"))
        wanted = make_key(rng)
        last = listing[-1]
        Path(last).write_bytes(proc_nfe(wanted, 1))
        history[wanted] = {"nsu": "9" * 15, "schema": "procNFe_v4.00.xsd", "chave": wanted, "numero": "1",
                           "arquivo": last, "autorizada": True, "xml_completo": True}
        start = time.perf_counter()
        # What the window does with each record it restores.
        for key, record in history.items():
            main.remember_full_xml(folder, key, record["arquivo"] if main.has_full_xml(record) else "")
        load_time = time.perf_counter() - start
        found_time, found = timed(lambda: main.find_full_xml(folder, wanted), repeat)
        assert found == last, (found, last)
        print(f"files: {len(listing)}  bytes: {total / 1e6:.1f} MB  history records: {len(history)}")
        print(f"what the history knows, loaded   : {load_time:.3f} s (once, at start)")
        print(f"find_full_xml, known to history  : {found_time * 1000:.2f} ms (goal < 100 ms)")


def main_():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--known-count", type=int, default=200000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    rng = random.Random(20261215)
    if args.known_count:
        known_case(args.known_count, args.repeat, rng)
    with tempfile.TemporaryDirectory() as scratch:
        main = load_main(scratch)
        folder = main.CompanyFolder(main.DATA_DIR)
        total = fill(folder.xml_dir, args.count, rng)
        listing = glob.glob(os.path.join(glob.escape(folder.xml_dir), "*.xml"))
        wanted = make_key(rng)
        last = listing[-1]
        Path(last).write_bytes(proc_nfe(wanted))
        absent = make_key(rng)

        def search_unknown(key):
            # The folder scan itself: forget what an earlier round found.
            folder.known_full_xml.clear()
            return main.find_full_xml(folder, key)

        found_time, found = timed(lambda: search_unknown(wanted), args.repeat)
        assert found == last, (found, last)
        absent_time, nothing = timed(lambda: search_unknown(absent), args.repeat)
        assert nothing is None
        full_time, same = timed(lambda: parse_everything(main, folder, wanted), 1)
        assert same == found

        print(f"files: {len(listing)}  bytes: {total / 1e6:.1f} MB  (best of {args.repeat}, warm cache)")
        print(f"find_full_xml, match listed last : {found_time:.3f} s")
        print(f"find_full_xml, key in no file    : {absent_time:.3f} s")
        print(f"parsing every file (no pre-filter): {full_time:.3f} s")


if __name__ == "__main__":
    main_()
