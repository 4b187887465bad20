"""Window benchmark: a company with years of notes (20,000 in the history unless --notes says).

Measures, on the real Tk window:
  - ready: building `App` (loading the stores, listing the register) until the
    first drawn frame; goal under 2 s;
  - key release: typing and erasing in the search fields, from the key event
    to the redrawn table; goal median under 100 ms, max under 200 ms;
  - merge: a query result of 50 new notes merged into the register, the
    history saved (flushed to disk) with the configuration, and what the
    query's documents said applied (deadlines, cancellations); goal under 1 s;
  - a query that brings nothing new writes no store.
Each search is checked against a complete rebuild from the history: the
register lists every matching note (the table holds its first ones as items,
more as the user scrolls) and the counts cover every note.

With --companies C (an accounting office: C companies of N notes each, the first
in the data folder, the others in empresas/<CNPJ>/) it measures instead:
  - ready: building `App` until the first drawn frame, the shown company's
    table drawn and every company's count and marks in the selector; goal under 2 s;
  - switching: choosing each company in turn in the selector until its table is
    drawn; goal under 0.5 s each;
  - key release within the shown company, as above; goal median under 100 ms;
  - resident memory after every company was shown once; goal under 600 MB;
  - a query result of 50 notes for a company not shown (its register read,
    merged, saved and let go).

Run: xvfb-run -a python3 bench/bench_window.py [--notes N] [--companies C]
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
import threading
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
    queries = app._filter_queries()
    historico = app.company.register.historico
    members = sorted((member for member, record in historico.items() if isinstance(record, dict)),
                     key=lambda member: -main.nsu_number(historico[member]))
    for record in (historico[key] for key in members):
        key = main.shown_key(record)
        if key and main._KeptRow(record, key).matches(queries):
            numbers.append(record["numero"])
    return numbers


def shown_numbers(app):
    """The numbers the register lists, in order; the table's items must be the first of them."""
    numbers = [row.record["numero"] for row in app.table.view]
    items = [app.table.cells(iid).numero for iid in app.table.tree.get_children("")]
    assert items == numbers[:len(items)] and len(items) >= min(len(numbers), 10), (len(items), len(numbers))
    return numbers


def pump(root, until, limit=60.0):
    ends = time.perf_counter() + limit
    while not until():
        assert time.perf_counter() < ends, "gave up waiting"
        root.update()
        time.sleep(0.001)


class Stopwatch:
    """Wall time, and the process's own processor time beside it: on a machine
    shared with other work the second shows what the Monitor itself spends."""

    def __init__(self):
        self.wall, self.cpu = time.perf_counter(), time.process_time()

    def read(self):
        return time.perf_counter() - self.wall, time.process_time() - self.cpu


def type_text(root, entry, text, timings):
    entry.focus_force()  # key events go to the focus window
    root.update()
    for char in text:
        keysym = char if char.isascii() and char.isalnum() else {"/": "slash", " ": "space"}.get(char, "Eacute")
        entry.insert("end", char)
        watch = Stopwatch()
        entry.event_generate("<KeyRelease>", keysym=keysym)
        root.update()
        timings.append(watch.read())


def erase_text(root, entry, timings):
    while entry.get():
        entry.delete(len(entry.get()) - 1)
        watch = Stopwatch()
        entry.event_generate("<KeyRelease>", keysym="BackSpace")
        root.update()
        timings.append(watch.read())


# The one question about the CT-e already answered: it would otherwise wait for a click at start.
SIDECAR_ANSWERED = {"cte": {"monitorar": True, "respondida": True}}


def run(count):
    data_root = tempfile.mkdtemp(prefix="bench-window-")
    try:
        main = load_main(data_root)
        history, marks = make_history(count)
        folder = main.CompanyFolder(main.DATA_DIR)
        with open(folder.historico_file, "w", encoding="utf-8") as handle:
            handle.write(main.json_text(history))
        with open(folder.lancamentos_file, "w", encoding="utf-8") as handle:
            handle.write(main.json_text(marks))
        with open(folder.config_file, "w", encoding="utf-8") as handle:
            json.dump({"cnpj": "11222333000181", "cert": "empresa.pfx", "ult_nsu": "0", "uf": "MS"}, handle)
        with open(folder.sidecar_file, "w", encoding="utf-8") as handle:
            json.dump(SIDECAR_ANSWERED, handle)

        watch = Stopwatch()
        root = main.tk.Tk()
        app = main.App(root, argv=[])
        root.update()
        ready, ready_cpu = watch.read()
        assert app.total_text.get() == str(count), app.total_text.get()

        timings = []
        checks = 0
        entries = app.search_entries
        name_of = {entry: name for name, entry in entries.items()}
        per_search = []
        for entry, text in ((entries["fornecedor"], "metal"), (entries["desde"], "01/03/2022"),
                            (entries["ate"], "31/03/2022"), (entries["numero"], "12"),
                            (entries["fornecedor"], "ÉPSILON 2"), (entries["fornecedor"], "07705364"),
                            (entries["chave"], "5024 0307 7053")):
            start = len(timings)
            type_text(root, entry, text, timings)
            assert shown_numbers(app) == reference_numbers(main, app)
            assert app.filtered_text.get() == str(len(shown_numbers(app)))
            checks += 1
            erase_text(root, entry, timings)
            assert shown_numbers(app) == reference_numbers(main, app)
            checks += 1
            per_search.append(("%s %r" % (name_of[entry], text),
                               statistics.median(wall * 1000 for wall, _ in timings[start:]),
                               max(wall * 1000 for wall, _ in timings[start:])))
        assert app.filtered_text.get() == str(count)

        # The history's saved text is prepared between events after start-up; a query comes later.
        watch = Stopwatch()
        pump(root, lambda: app._store_job is None)
        prepared = watch.read()[0]

        # A query's result: 50 new notes merged, the whole history saved, the configuration written.
        fresh, _ = make_history(count + 50)
        new_notes = list(fresh.values())[count:]
        setup = main.CompanySetup("11222333000181", "empresa.pfx", "senha", "MS")

        def outcome(notes, cstat):
            return main.QueryOutcome(setup, manual=False, result=main.ResultadoConsulta(
                notas=notes, ult_nsu="%015d" % (count + 50), max_nsu="%015d" % (count + 50), cstat=cstat))

        cycle = app.company.cycle
        watch = Stopwatch()
        cycle.query_running = True
        cycle.finished(outcome(new_notes, "138"))
        root.update()
        merge, merge_cpu = watch.read()
        assert app.total_text.get() == str(count + 50) and app.filtered_text.get() == str(count + 50)
        assert len(folder.load_historico()) == count + 50

        # The same notes again: nothing added, nothing changed, no store written.
        before = os.stat(folder.historico_file).st_mtime_ns
        watch = Stopwatch()
        cycle.query_running = True
        cycle.finished(outcome([dict(note) for note in new_notes], "137"))
        root.update()
        unchanged = watch.read()[0]
        untouched = os.stat(folder.historico_file).st_mtime_ns == before
        root.destroy()
    finally:
        shutil.rmtree(data_root, ignore_errors=True)

    keys_ms = sorted(wall * 1000 for wall, _ in timings)
    keys_cpu_ms = sorted(cpu * 1000 for _, cpu in timings)
    median = statistics.median(keys_ms)
    print("notes in the history: %d" % count)
    print("window ready:        %.0f ms (goal < 2000 ms); processor %.0f ms" % (ready * 1000, ready_cpu * 1000))
    print("key release -> table (%d keys): median %.1f ms (goal < 100 ms), p95 %.1f ms, max %.1f ms (goal < 200 ms);"
          " processor median %.1f ms, max %.1f ms" % (
              len(keys_ms), median, keys_ms[int(len(keys_ms) * 0.95) - 1], keys_ms[-1],
              statistics.median(keys_cpu_ms), keys_cpu_ms[-1]))
    for label, middle, worst in per_search:
        print("  %-28s median %.1f ms, max %.1f ms" % (label, middle, worst))
    print("searches checked against a full rebuild: %d" % checks)
    print("history text still being prepared when the searches ended: %.0f ms more" % (prepared * 1000))
    print("query result of 50 new notes merged and saved: %.0f ms (goal < 1000 ms); processor %.0f ms" % (
        merge * 1000, merge_cpu * 1000))
    print("query with nothing new: %.0f ms, store %s" % (unchanged * 1000, "not written" if untouched else "WRITTEN"))
    return ready < 2.0 and median < 100 and keys_ms[-1] < 200 and merge < 1.0 and untouched


def company_cnpj(index):
    """The index-th company's CNPJ, with its check digits."""
    base = "%08d0001" % (10000000 + index * 7919)
    digits_ = [int(char) for char in base]
    for size in (12, 13):
        total = sum(value * (2 + (size - 1 - place) % 8) for place, value in enumerate(digits_[:size]))
        remainder = total % 11
        digits_.append(0 if remainder < 2 else 11 - remainder)
    return "".join(map(str, digits_))


def resident_mb():
    with open("/proc/self/status", encoding="ascii") as handle:
        for line in handle:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def write_companies(main, companies, count):
    """`companies` folders of `count` notes each, with the summary a running Monitor keeps in each sidecar."""
    history, marks = make_history(count)
    history_text = main.json_text(history).encode("utf-8")
    marks_text = main.json_text(marks).encode("utf-8")
    launched = sum(1 for mark in marks.values() if mark is True)
    summary = {"total": count, "pendentes": count - launched, "lancadas": launched, "canceladas": 0}
    cnpjs = []
    for index in range(companies):
        cnpj = company_cnpj(index)
        cnpjs.append(cnpj)
        folder = main.DATA_DIR if index == 0 else os.path.join(main.DATA_DIR, "empresas", cnpj)
        main.CompanyFolder(folder).prepare()
        for name, data in (("historico_notas.json", history_text), ("notas_lancadas.json", marks_text)):
            with open(os.path.join(folder, name), "wb") as handle:
                handle.write(data)
        with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as handle:
            json.dump({"cnpj": cnpj, "cert": "empresa.pfx", "ult_nsu": "%015d" % count, "uf": "MS",
                       "autostart": True}, handle)
        with open(os.path.join(folder, "empresa.json"), "w", encoding="utf-8") as handle:
            json.dump({"nome": "Cliente %02d %s" % (index, SUPPLIERS[index % len(SUPPLIERS)]), "resumo": summary,
                       **SIDECAR_ANSWERED}, handle, ensure_ascii=False)
    return cnpjs


def run_companies(companies, count):
    data_root = tempfile.mkdtemp(prefix="bench-window-companies-")
    try:
        main = load_main(data_root)
        cnpjs = write_companies(main, companies, count)
        base_mb = resident_mb()

        watch = Stopwatch()
        root = main.tk.Tk()
        app = main.App(root, argv=[])
        root.update()
        ready, ready_cpu = watch.read()
        labels = app.selector.cget("values")
        assert len(labels) == companies + 1 and all("pendentes" in label for label in labels[:-1]), labels[:3]
        assert app.total_text.get() == str(count)

        # Every company shown once, through the selector, each until its table is drawn.
        switches = []
        order = list(range(1, companies)) + [0]
        for index in order:
            app.selector.current(index)
            watch = Stopwatch()
            app.selector.event_generate("<<ComboboxSelected>>")
            root.update()
            switches.append(watch.read())
            assert app.total_text.get() == str(count) and len(app.table.tree.get_children("")) == 100
        pump(root, lambda: sum(company.register_loaded for company in app.companies.listed_monitors()) == 1)
        visited_mb = resident_mb()

        timings = []
        entries = app.search_entries
        for entry, text in ((entries["fornecedor"], "metal"), (entries["desde"], "01/03/2022"),
                            (entries["numero"], "12"), (entries["chave"], "5024 0307 7053")):
            type_text(root, entry, text, timings)
            assert shown_numbers(app) == reference_numbers(main, app)
            erase_text(root, entry, timings)

        # A query's result for a company not shown: its register read on the query's thread (as the
        # worker does once the service answered), then merged, saved and let go on the event loop.
        hidden = next(company for company in app.companies.listed_monitors() if company is not app.company)
        fresh, _ = make_history(count + 50)
        new_notes = list(fresh.values())[count:]
        setup = main.CompanySetup(hidden.cnpj, "empresa.pfx", "senha", "MS")
        hidden.cycle.query_running = True
        watch = Stopwatch()
        worker = threading.Thread(target=hidden.cycle.prepare_merge)
        worker.start()
        pump(root, lambda: not worker.is_alive())
        hidden_prepare = watch.read()[0]
        watch = Stopwatch()
        hidden.cycle.finished(main.QueryOutcome(setup, manual=False, result=main.ResultadoConsulta(
            notas=new_notes, ult_nsu="%015d" % (count + 50), max_nsu="%015d" % (count + 50), cstat="137")))
        root.update()
        hidden_merge = watch.read()[0]
        pump(root, lambda: not hidden.register_loaded)
        assert main.sidecar_counts(hidden.folder.load_sidecar()).total == count + 50
        assert hidden.folder.load_config()["ult_nsu"] == "%015d" % (count + 50)
        final_mb = resident_mb()
        root.destroy()
    finally:
        shutil.rmtree(data_root, ignore_errors=True)

    walls = sorted(wall * 1000 for wall, _ in switches)
    keys_ms = sorted(wall * 1000 for wall, _ in timings)
    print("companies: %d of %d notes each (%d notes); first company %s" % (companies, count, companies * count,
                                                                           cnpjs[0]))
    print("window ready:        %.0f ms (goal < 2000 ms); processor %.0f ms" % (ready * 1000, ready_cpu * 1000))
    print("switching company (%d switches): median %.0f ms, max %.0f ms (goal < 500 ms); processor median %.0f ms"
          % (len(walls), statistics.median(walls), walls[-1],
             statistics.median(sorted(cpu * 1000 for _, cpu in switches))))
    print("key release -> table (%d keys): median %.1f ms (goal < 100 ms), max %.1f ms" % (
        len(keys_ms), statistics.median(keys_ms), keys_ms[-1]))
    print("resident memory: %.0f MB before the window, %.0f MB after visiting every company (goal < 600 MB), "
          "%.0f MB at the end" % (base_mb, visited_mb, final_mb))
    print("query result of 50 notes for a company not shown: its register read on the query's thread in %.0f ms, "
          "merged and saved on the event loop in %.0f ms" % (hidden_prepare * 1000, hidden_merge * 1000))
    return ready < 2.0 and walls[-1] < 500 and statistics.median(keys_ms) < 100 and visited_mb < 600


def main_entry():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--notes", type=int, default=20000)
    parser.add_argument("--companies", type=int, default=0)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        if shutil.which("xvfb-run") is None:
            sys.exit("no display and no xvfb-run")
        sys.exit(subprocess.call(["xvfb-run", "-a", sys.executable, os.path.abspath(__file__),
                                  "--notes", str(args.notes), "--companies", str(args.companies)]))
    if args.companies:
        sys.exit(0 if run_companies(args.companies, args.notes) else 1)
    sys.exit(0 if run(args.notes) else 1)


if __name__ == "__main__":
    main_entry()
