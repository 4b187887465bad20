"""The DANFE view and the "MAIS" actions, on a real window against the national-service simulator."""

import json
import os
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

NAO_LIBERADO = ("A Ciência da Operação foi registrada, mas a SEFAZ ainda não liberou o XML completo. "
                "Aguarde alguns minutos e clique novamente em Visualizar DANFE.")
def status_trail(app):
    seen = []
    app.status.trace_add("write", lambda *_: seen.append(app.status.get()))
    return seen


def request_kinds(sefaz):
    return ["evento" if r.path.startswith("/NFeRecepcaoEvento4") else "chave" for r in sefaz.received]


def row_of(app, numero):
    return next(iid for iid in app.tree.get_children("") if app._row_values[iid][4] == numero)


def select(app, numero):
    iid = row_of(app, numero)
    app.tree.selection_set(iid)
    app.tree.update()
    return iid


@pytest.fixture
def listed(window, no_tray, pki, sefaz, company, docs, boxes):
    """The company's window after a query listed three notes.

    102 came in full; 101 came as a summary, its full XML handed out by key only
    after the acknowledgement event; 103 is a summary whose full XML never comes.
    """
    full = docs.proc_nfe(numero=102, emit_name="INDÚSTRIA BETA S/A")
    withheld = docs.proc_nfe(numero=101, emit_name="COMERCIAL ALFA LTDA")
    company.add_many([docs.res_nfe(withheld.key, numero=101, emit_name="COMERCIAL ALFA LTDA"), full,
                      docs.res_nfe(numero=103, emit_name="GAMA SERVIÇOS")])
    window.write_config(cnpj=pki.cnpj, cert=pki.company_pfx, ult_nsu="0", uf="SP")
    app = window.start()
    app.password.set(pki.password)
    # These cases follow the retrieval itself; the question before the Ciência has its own tests.
    app.obligations.set_option("nao_perguntar_ciencia", True)
    app.start_query(manual=True)
    window.pump(lambda: not app.query_running)
    assert sorted(app._row_values[iid][4] for iid in app.tree.get_children("")) == ["101", "102", "103"]
    company.add(withheld)
    boxes.clear()
    sefaz.received.clear()
    pauses = []
    app.danfe_sleep = pauses.append
    return SimpleNamespace(app=app, full=full, withheld=withheld, pauses=pauses)


def test_saved_full_xml_opens_without_any_exchange(listed, window, sefaz, boxes, tmp_path, folder):
    app = listed.app
    iid = select(app, "102")
    trail = status_trail(app)
    assert app.view_selected_danfe() == "break"
    assert app.danfe_running and app.status.get() == "Preparando o DANFE..."
    window.pump(lambda: app.status.get().startswith("DANFE aberto"))

    pdf = window.opened[0]
    assert trail == ["Preparando o DANFE...", "DANFE aberto: " + os.path.basename(pdf)]
    assert os.path.dirname(pdf) == folder.pdf_dir and Path(pdf).read_bytes().startswith(b"%PDF")
    assert listed.full.key in os.path.basename(pdf)
    assert sefaz.received == [] and listed.pauses == [] and boxes == []
    assert os.path.dirname(app.row_files[iid]) == folder.xml_dir
    assert b"NFe" + listed.full.key.encode() in Path(app.row_files[iid]).read_bytes()
    save_screenshot(window, tmp_path / "danfe-aberto.png")

    # Asked again, the same note is rendered again into the same file.
    first_written = os.stat(pdf).st_mtime_ns
    time.sleep(0.01)
    app.view_selected_danfe()
    window.pump(lambda: len(window.opened) == 2 and not app.danfe_running)
    assert window.opened == [pdf, pdf] and os.stat(pdf).st_mtime_ns > first_written
    assert sefaz.received == []


def save_screenshot(window, path):
    """The screen as PNG, also copied into $TAVRO_SCREENSHOTS when that is set."""
    if shutil.which("import") is None:
        return
    window.root.update()
    subprocess.run(["import", "-window", "root", str(path)], check=True, timeout=30,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert path.stat().st_size > 0
    target = os.environ.get("TAVRO_SCREENSHOTS")
    if target:
        os.makedirs(target, exist_ok=True)
        shutil.copy(path, target)


def test_note_known_by_its_summary_goes_through_the_event(listed, window, sefaz, boxes):
    app = listed.app
    iid = select(app, "101")
    trail = status_trail(app)
    app.view_selected_danfe()
    window.pump(lambda: app.status.get().startswith("DANFE aberto"))
    assert trail == [
        "Preparando o DANFE...",
        "Buscando o XML completo na SEFAZ...",
        "Registrando Ciência da Operação...",
        "Aguardando liberação do XML pela SEFAZ (1/3)...",
        "DANFE aberto: " + os.path.basename(window.opened[0]),
    ]
    assert listed.pauses == [3]
    assert request_kinds(sefaz) == ["chave", "evento", "chave"]
    assert listed.withheld.key in os.path.basename(window.opened[0]) and boxes == []
    assert b"<infNFe" in Path(app.row_files[iid]).read_bytes()


def test_second_request_while_the_first_runs_waits(listed, window, sefaz, boxes):
    app = listed.app
    gate = threading.Event()
    app.danfe_sleep = lambda seconds: gate.wait(20)
    select(app, "101")
    app.view_selected_danfe()
    window.pump(lambda: app.status.get().startswith("Aguardando liberação"))
    select(app, "102")
    assert app.view_selected_danfe() == "break"
    assert boxes == [("showinfo", "Visualizar DANFE", "Aguarde o processamento do DANFE atual.")]
    gate.set()
    window.pump(lambda: window.opened and not app.danfe_running)
    # Only the first job ran: one event, one note rendered.
    assert request_kinds(sefaz) == ["chave", "evento", "chave"]
    assert len(window.opened) == 1 and listed.withheld.key in window.opened[0]


def test_failure_is_shown_and_the_next_request_may_start_at_once(listed, window, sefaz, boxes):
    app = listed.app
    select(app, "103")
    app.view_selected_danfe()
    window.pump(lambda: not app.danfe_running)
    assert boxes == [("showerror", "Não foi possível gerar o DANFE", NAO_LIBERADO)]
    assert app.status.get() == "Falha ao gerar DANFE"
    assert listed.pauses == [3, 6, 10] and request_kinds(sefaz) == ["chave", "evento", "chave", "chave", "chave"]
    assert window.opened == []

    select(app, "102")
    app.view_selected_danfe()
    window.pump(lambda: window.opened and not app.danfe_running)
    assert len(boxes) == 1


def test_wrong_password_fails_with_the_transport_message(listed, window, sefaz, boxes):
    app = listed.app
    app.password.set("senha errada")
    select(app, "101")
    app.view_selected_danfe()
    window.pump(lambda: not app.danfe_running)
    assert [(kind, title) for kind, title, _text in boxes] == [("showerror", "Não foi possível gerar o DANFE")]
    assert boxes[0][2] and app.status.get() == "Falha ao gerar DANFE"


def test_pdf_that_cannot_be_opened_is_reported_with_its_path(listed, window, boxes):
    app = listed.app

    def refuse(path):
        raise OSError("xdg-open terminou com o código 3: nenhum visualizador")

    app.open_document = refuse
    select(app, "102")
    app.view_selected_danfe()
    window.pump(lambda: app.status.get() == "DANFE gerado")
    pdf = os.path.join(window.app.folder.pdf_dir, os.listdir(window.app.folder.pdf_dir)[0])
    assert boxes == [("showerror", "DANFE gerado",
                      "O PDF foi gerado, mas não pôde ser aberto automaticamente:\n"
                      "xdg-open terminou com o código 3: nenhum visualizador\n\nArquivo: " + pdf)]
    assert not app.danfe_running


GUARDS = [
    # (case, set-up, expected box)
    ("no row selected", {"select": None},
     ("showinfo", "Visualizar DANFE", "Selecione uma NF-e autorizada na lista.")),
    ("no row selected while a job runs", {"select": None, "running": True},
     ("showinfo", "Visualizar DANFE", "Selecione uma NF-e autorizada na lista.")),
    ("a job runs", {"running": True, "password": ""},
     ("showinfo", "Visualizar DANFE", "Aguarde o processamento do DANFE atual.")),
    ("empty password", {"password": "", "bad_key": True},
     ("showerror", "Dados inválidos", "Informe a senha do certificado.")),
    ("CNPJ incomplete", {"cnpj": "1122233300018"},
     ("showerror", "Dados inválidos", "Informe um CNPJ com 14 dígitos.")),
    ("certificate missing", {"cert": "/nao/existe.pfx"},
     ("showerror", "Dados inválidos", "Selecione o certificado A1 (.pfx ou .p12).")),
    ("state not in the table", {"uf": "XX"},
     ("showerror", "Dados inválidos", "UF desconhecida: XX")),
    ("row without a valid key", {"bad_key": True},
     ("showwarning", "Visualizar DANFE", "Não foi possível identificar a chave desta NF-e.")),
]


@pytest.mark.parametrize("case, setup, box", GUARDS, ids=[guard[0] for guard in GUARDS])
def test_guards_refuse_with_their_box_and_start_nothing(listed, window, sefaz, boxes, case, setup, box):
    app = listed.app
    if setup.get("bad_key"):
        values = app._row_values[row_of(app, "102")]
        app._insert_item("sem-chave", values[:9] + ("1234",) + values[10:], "nao_lancada", 0)
        app.tree.selection_set("sem-chave")
    elif "select" not in setup:
        select(app, "102")
    for name in ("password", "cnpj", "cert", "uf"):
        if name in setup:
            getattr(app, name).set(setup[name])
    app.danfe_running = setup.get("running", False)
    status = app.status.get()
    assert app.view_selected_danfe(object()) == "break"
    window.pump(lambda: True)
    time.sleep(0.05)
    window.root.update()
    assert boxes == [box]
    assert app.danfe_running is setup.get("running", False)
    assert app.status.get() == status and sefaz.received == [] and window.opened == []
    assert os.listdir(window.app.folder.pdf_dir) == []


# ---------------------------------------------------------------- "MAIS" menu

def test_folders_open_with_the_default_application(window, no_tray, boxes, folder):
    app = window.start()
    shutil.rmtree(folder.pdf_dir)
    app.open_xml_dir()
    app.open_pdf_dir()
    window.pump(lambda: len(window.opened) == 2)
    assert sorted(window.opened) == sorted([folder.xml_dir, folder.pdf_dir])
    assert os.path.isdir(folder.pdf_dir)  # made again rather than failing

    def refuse(path):
        raise OSError("sem gerenciador de arquivos")

    app.open_document = refuse
    app.open_xml_dir()
    time.sleep(0.1)
    window.root.update()
    assert boxes == []


RESETS = [
    # (case, answer, configuration file before, expected NSU in memory, expected file after, boxes)
    ("yes keeps the other keys", True,
     {"cnpj": "11222333000181", "cert": "c.pfx", "ult_nsu": "000000000000042", "uf": "SP", "autostart": True,
      "extra": [1, 2]},
     "0",
     {"cnpj": "11222333000181", "cert": "c.pfx", "ult_nsu": "0", "uf": "SP", "autostart": True, "extra": [1, 2]},
     []),
    ("yes without a configuration file", True, None, "0", {"ult_nsu": "0"}, []),
    ("no changes nothing", False,
     {"cnpj": "11222333000181", "ult_nsu": "000000000000042", "uf": "SP"},
     "000000000000042",
     {"cnpj": "11222333000181", "ult_nsu": "000000000000042", "uf": "SP"},
     []),
    ("yes with a configuration that cannot be saved", True,
     {"cnpj": "11222333000181", "ult_nsu": "000000000000042"},
     "000000000000042",
     {"cnpj": "11222333000181", "ult_nsu": "000000000000042"},
     ["Erro ao salvar"]),
]


@pytest.mark.parametrize("case, answer, before, nsu, after, box_titles", RESETS, ids=[r[0] for r in RESETS])
def test_reset_nsu(window, no_tray, boxes, case, answer, before, nsu, after, box_titles, folder):
    main = window.main
    if before is not None:
        window.write_config(**before)
    if box_titles:
        os.mkdir(os.path.splitext(folder.config_file)[0] + ".tmp")  # the write cannot go through
    app = window.start()
    rows = [app._row_values[iid] for iid in app.tree.get_children("")]
    raw_before = Path(folder.config_file).read_bytes() if before is not None else None
    boxes.answer = answer
    app.reset_nsu()
    assert boxes[0] == ("askyesno", "Reiniciar NSU", main.RESET_NSU_QUESTION)
    assert [title for _kind, title, _text in boxes[1:]] == box_titles
    assert app.ult_nsu.get() == nsu
    with open(folder.config_file, encoding="utf-8") as handle:
        assert list(json.load(handle).items()) == list(after.items())
    if not answer or box_titles:
        assert Path(folder.config_file).read_bytes() == raw_before
    assert [app._row_values[iid] for iid in app.tree.get_children("")] == rows
    assert not app.monitoring


# ---------------------------------------------------------------- the opener

@pytest.fixture
def fake_opener(tmp_path, monkeypatch):
    """A stand-in `xdg-open` first on PATH; `fake_opener(script_body)` writes it."""
    if sys.platform in ("win32", "darwin"):
        pytest.skip("xdg-open is the Linux opener")
    folder = tmp_path / "bin"
    folder.mkdir()
    monkeypatch.setenv("PATH", str(folder) + os.pathsep + os.environ.get("PATH", ""))

    def write(body):
        script = folder / "xdg-open"
        script.write_text("#!/bin/sh\n" + body + "\n")
        script.chmod(0o755)
        return folder

    return write


def test_opener_gets_the_path_as_one_absolute_argument(main, fake_opener, tmp_path, monkeypatch):
    record = tmp_path / "args.txt"
    fake_opener('for a in "$@"; do printf "%%s\\n" "$a" >> "%s"; done' % record)
    monkeypatch.chdir(tmp_path)
    odd = "-x $(touch pwned) 'a\" b.pdf"
    main.open_with_default_app(odd)
    assert record.read_text().splitlines() == [str(tmp_path / odd)]
    assert not (tmp_path / "pwned").exists()


@pytest.mark.parametrize("stderr, expected", [
    ('echo "xdg-open: no method available for opening" >&2',
     "xdg-open terminou com o código 3: xdg-open: no method available for opening"),
    # Only the verdict, not every browser tried before it.
    ('for b in firefox chromium lynx; do echo "xdg-open: $b: not found" >&2; done; '
     'echo "xdg-open: no method available" >&2',
     "xdg-open terminou com o código 3: xdg-open: no method available"),
    ("printf 'x%.0s' $(seq 300) >&2", "xdg-open terminou com o código 3: " + "x" * 199 + "…"),
    ("true", "xdg-open terminou com o código 3"),
], ids=["verdict", "many-lines", "long", "silent"])
def test_opener_failure_carries_its_verdict(main, fake_opener, stderr, expected):
    fake_opener(stderr + "; exit 3")
    with pytest.raises(OSError) as caught:
        main.open_with_default_app("/tmp/nota.pdf")
    assert str(caught.value) == expected


def test_opener_that_stays_with_its_viewer_counts_as_started(main, fake_opener, monkeypatch):
    fake_opener("sleep 5")
    monkeypatch.setattr(main, "OPENER_CHECK_SECONDS", 0.3)
    began = time.monotonic()
    main.open_with_default_app("/tmp/nota.pdf")
    assert time.monotonic() - began < 3


def test_missing_opener_is_an_error(main, tmp_path, monkeypatch):
    if sys.platform in ("win32", "darwin"):
        pytest.skip("xdg-open is the Linux opener")
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(OSError):
        main.open_with_default_app("/tmp/nota.pdf")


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
    assert "smoke: the first query listed 5 note(s)" in run.stdout
    assert ("(virtual)" in run.stdout) is display.startswith("none")
    data = folder / "LocalAppData" / "Quintarel"
    with open(data / "config.json", encoding="utf-8") as handle:
        assert json.load(handle)["ult_nsu"] == "000000000000008"
    assert (folder / "credenciais-demo.json").stat().st_mode & 0o077 == 0
    # The Monitor ended with the demo.
    assert processes_with(str(folder)) == []
