"""The DANFE from the window, the question before the Ciência, and the newcomer's demo."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest


def save_screenshot(root, path):
    """The screen as PNG, also copied into $TAVRO_SCREENSHOTS when that is set."""
    if shutil.which("import") is None:
        return
    root.update()
    subprocess.run(["import", "-window", "root", str(path)], check=True, timeout=30,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert path.stat().st_size > 0
    target = os.environ.get("TAVRO_SCREENSHOTS")
    if target:
        os.makedirs(target, exist_ok=True)
        shutil.copy(path, target)


def test_a_double_click_opens_the_danfe_of_a_saved_full_note(monitor, no_tray, pki, sefaz, company, docs, boxes,
                                                            tmp_path):
    full = docs.proc_nfe(numero=102, emit_name="INDÚSTRIA BETA S/A")
    company.add(full)
    monitor.write("config.json", {"cnpj": pki.cnpj, "cert": pki.company_pfx, "ult_nsu": "0", "uf": "SP"})
    app = monitor.start()
    app.password.set(pki.password)
    app.company.cycle.start_query(manual=True)
    monitor.pump(lambda: not app.company.cycle.query_running)
    sefaz.received.clear()
    boxes.clear()
    tree = app.table.tree
    iid = tree.get_children("")[0]
    x, y, _width, height = tree.bbox(iid, "fornecedor")
    for _ in range(2):
        tree.event_generate("<ButtonPress-1>", x=x + 5, y=y + height // 2)
        tree.event_generate("<ButtonRelease-1>", x=x + 5, y=y + height // 2)
    assert app.status.get() == "Preparando o DANFE..."
    monitor.pump(lambda: app.status.get().startswith("DANFE aberto"))
    pdf = monitor.opened[0]
    assert app.status.get() == "DANFE aberto: " + os.path.basename(pdf)
    assert os.path.dirname(pdf) == monitor.folder.pdf_dir and Path(pdf).read_bytes().startswith(b"%PDF")
    assert full.key in os.path.basename(pdf) and sefaz.received == [] and boxes == []
    save_screenshot(monitor.root, tmp_path / "danfe-aberto.png")


@pytest.mark.parametrize("tick, button, expected", [
    (True, "Sim", (True, True)),
    (False, "Sim", (True, False)),
    (True, "Não", (False, False)),
])
def test_question_with_dont_ask_again(main, tick, button, expected):
    if not os.environ.get("DISPLAY"):
        pytest.skip("no display; run the window tests under xvfb-run")
    root = main.tk.Tk()
    try:
        def answer():
            dialog = next(w for w in root.winfo_children() if isinstance(w, main.tk.Toplevel))
            widgets = [dialog]
            while widgets:
                widget = widgets.pop()
                widgets.extend(widget.winfo_children())
                if isinstance(widget, main.ttk.Checkbutton) and tick:
                    widget.invoke()
            buttons = [w for w in dialog.winfo_children()[0].winfo_children()[-1].winfo_children()]
            next(b for b in buttons if b.cget("text") == button).invoke()

        root.after(200, answer)
        assert main.ask_yes_no_dont_ask(root, "Ciência da Operação", "Registrar agora?") == expected
    finally:
        root.destroy()


# ---------------------------------------------------------------- the newcomer's demo

def processes_with(text):
    """Processes whose environment mentions `text` (Linux)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as handle:
                if text.encode() in handle.read():
                    found.append(pid)
        except OSError:
            continue
    return found


@pytest.mark.parametrize("display", ["the session's", "none (a virtual one is started)"])
def test_demo_smoke_lists_the_sample_notes_and_stops(tmp_path, display):
    if not sys.platform.startswith("linux"):
        pytest.skip("the demo runs on Linux")
    if display == "the session's" and not os.environ.get("DISPLAY"):
        pytest.skip("no display; run under xvfb-run")
    root = Path(__file__).resolve().parents[2]
    folder = tmp_path / "demo"
    env = dict(os.environ)
    if display.startswith("none"):
        env.pop("DISPLAY", None)
    run = subprocess.run([sys.executable, str(root / "scripts" / "demo.py"), "--smoke", "--timeout", "60",
                          "--dir", str(folder)], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=120, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    # The cancelled note among the NF-e; the road, waterway, substitute, CT-e OS and GTV-e.
    assert "smoke: the first query listed 6 NF-e and 5 CT-e" in run.stdout
    assert ("(virtual)" in run.stdout) is display.startswith("none")
    data = folder / "LocalAppData" / "Quintarel"
    with open(data / "config.json", encoding="utf-8") as handle:
        assert json.load(handle)["ult_nsu"] == "000000000000008"
    assert (folder / "credenciais-demo.json").stat().st_mode & 0o077 == 0
    # The Monitor ended with the demo.
    assert processes_with(str(folder)) == []
