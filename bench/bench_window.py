"""Window benchmark: a company with years of notes (20,000 in the history).

Measures, on the real Tk window:
  - ready: building `App` (loading the stores, filling the table) until the
    first drawn frame; goal under 2 s;
  - key release: typing and erasing in the search fields, from the key event
    to the redrawn table; goal under 150 ms per key.
Each search is checked against a complete rebuild from the history.

Run: xvfb-run -a python3 bench/bench_window.py [--notes N]
(without a display it starts itself under xvfb-run).
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import load_main

SUPPLIERS = [
    "Distribuidora Alfa Ltda", "Comércio de Peças São João", "Indústria Beta S/A", "Atacado Gama Eireli",
    "Transportes Ômega", "Metalúrgica Delta", "Papelaria Épsilon", "Química Zeta Ind. e Com.",
]


def make_history(count):
    rng = random.Random(7)
    history, marks = {}, {}
    for i in range(count):
        numero = 1000 + i
        key = "5024%02d07705364000116550010%08d1%08d" % (1 + i % 12, numero, i) + "0"
        key = key[:44]
        history[key] = {
            "nsu": "%015d" % (i + 1),
            "schema": "resNFe_v1.01.xsd",
            "chave": key,
            "numero": str(numero),
            "serie": "1",
            "fornecedor": "%s %d" % (rng.choice(SUPPLIERS), i % 300),
            "cnpj": "07705364000116",
            "emissao": "%02d/%02d/%d 10:%02d" % (1 + i % 28, 1 + (i // 28) % 12, 2020 + i // 4000, i % 60),
            "valor": "%d.%02d" % (rng.randint(10, 99999), rng.randint(0, 99)),
            "protocolo": "1352600000%05d" % i,
            "situacao": "Autorizada",
            "autorizada": True,
            "arquivo": "",
        }
        if i % 3:
            marks[key] = i % 2 == 0
    return history, marks



def reference_numbers(main, app):
    numbers = []
    for record in (app.historico[key] for key in main.register_order(app.historico)):
        if main.shown_key(record) and app._matches_filters(record):
            numbers.append(record["numero"])
    return numbers


def shown_numbers(app):
    return [app._row_values[iid][4] for iid in app.tree.get_children("")]


def type_text(root, entry, text, timings):
    entry.focus_force()  # key events go to the focus window
    root.update()
    for char in text:
        keysym = char if char.isascii() and char.isalnum() else {"/": "slash", " ": "space"}.get(char, "Eacute")
        entry.insert("end", char)
        started = time.perf_counter()
        entry.event_generate("<KeyRelease>", keysym=keysym)
        root.update()
        timings.append(time.perf_counter() - started)


def erase_text(root, entry, timings):
    while entry.get():
        entry.delete(len(entry.get()) - 1)
        started = time.perf_counter()
        entry.event_generate("<KeyRelease>", keysym="BackSpace")
        root.update()
        timings.append(time.perf_counter() - started)


def run(count):
    data_root = tempfile.mkdtemp(prefix="bench-window-")
    try:
        main = load_main(data_root)
        history, marks = make_history(count)
        with open(main.HISTORICO_FILE, "w", encoding="utf-8") as handle:
            handle.write(main.json_text(history))
        with open(main.LANCAMENTOS_FILE, "w", encoding="utf-8") as handle:
            handle.write(main.json_text(marks))
        with open(main.CONFIG_FILE, "w", encoding="utf-8") as handle:
            json.dump({"cnpj": "11222333000181", "cert": "empresa.pfx", "ult_nsu": "0", "uf": "MS"}, handle)

        started = time.perf_counter()
        root = main.tk.Tk()
        app = main.App(root, argv=[])
        root.update()
        ready = time.perf_counter() - started
        assert app.total_text.get() == str(count), app.total_text.get()

        timings = []
        checks = 0
        date_entry, supplier_entry, number_entry = app.filter_entries
        for entry, text in ((supplier_entry, "metal"), (date_entry, "/03/2022"), (number_entry, "12"),
                            (supplier_entry, "ÉPSILON 2")):
            type_text(root, entry, text, timings)
            assert shown_numbers(app) == reference_numbers(main, app)
            assert app.filtered_text.get() == str(len(shown_numbers(app)))
            checks += 1
            erase_text(root, entry, timings)
            assert shown_numbers(app) == reference_numbers(main, app)
            checks += 1
        assert app.filtered_text.get() == str(count)

        # A query's result: 50 new notes merged, the whole history saved, the configuration written.
        fresh, _ = make_history(count + 50)
        new_notes = list(fresh.values())[count:]
        started = time.perf_counter()
        app.query_running = True
        app.finish(new_notes, "%015d" % (count + 50), "%015d" % (count + 50), "11222333000181", "empresa.pfx",
                   "MS", "138", False)
        root.update()
        merge = time.perf_counter() - started
        assert app.total_text.get() == str(count + 50) and app.filtered_text.get() == str(count + 50)
        root.destroy()
    finally:
        shutil.rmtree(data_root, ignore_errors=True)

    timings_ms = sorted(t * 1000 for t in timings)
    print("notes in the history: %d" % count)
    print("window ready:        %.0f ms (goal < 2000 ms)" % (ready * 1000))
    print("key release -> table (%d keys): median %.1f ms, p95 %.1f ms, max %.1f ms (goal < 150 ms)" % (
        len(timings_ms), statistics.median(timings_ms), timings_ms[int(len(timings_ms) * 0.95) - 1],
        timings_ms[-1]))
    print("searches checked against a full rebuild: %d" % checks)
    print("query result of 50 new notes merged and saved: %.0f ms" % (merge * 1000))
    return ready < 2.0 and timings_ms[-1] < 150


def main_entry():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--notes", type=int, default=20000)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        if shutil.which("xvfb-run") is None:
            sys.exit("no display and no xvfb-run")
        sys.exit(subprocess.call(["xvfb-run", "-a", sys.executable, os.path.abspath(__file__),
                                  "--notes", str(args.notes)]))
    sys.exit(0 if run(args.notes) else 1)


if __name__ == "__main__":
    main_entry()
