"""The DANFE job against the national-service simulator: the full XML from disk, by key or
after the Ciência, the PDF, the viewer, and the requests refused before anything starts."""

import os
import subprocess
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

NAO_LIBERADO = ("A Ciência da Operação foi registrada, mas a SEFAZ ainda não liberou o XML completo. "
                "Aguarde alguns minutos e clique novamente em Visualizar DANFE.")


def request_kinds(sefaz):
    return ["evento" if r.path.startswith("/NFeRecepcaoEvento4") else "chave" for r in sefaz.received]


@pytest.fixture
def listed(headless, pki, sefaz, company, docs, feedback, env):
    """The company after a query listed three notes.

    102 came in full; 101 came as a summary, its full XML handed out by key only
    after the acknowledgement event; 103 is a summary whose full XML never comes.
    """
    full = docs.proc_nfe(numero=102, emit_name="INDÚSTRIA BETA S/A")
    withheld = docs.proc_nfe(numero=101, emit_name="COMERCIAL ALFA LTDA")
    company.add_many([docs.res_nfe(withheld.key, numero=101, emit_name="COMERCIAL ALFA LTDA"), full,
                      docs.res_nfe(numero=103, emit_name="GAMA SERVIÇOS")])
    headless.write("config.json", {"cnpj": pki.cnpj, "cert": pki.company_pfx, "ult_nsu": "0", "uf": "SP"})
    headless.start()
    headless.form.password = pki.password
    # These cases follow the retrieval itself; the question before the Ciência has its own tests.
    headless.register.obligations.set_option("nao_perguntar_ciencia", True)
    headless.cycle.start_query(manual=True)
    headless.settle()
    assert sorted(headless.numbers()) == ["101", "102", "103"]
    company.add(withheld)
    feedback.boxes.clear()
    feedback.statuses.clear()
    sefaz.received.clear()
    keys = {row.record["numero"]: row.key for row in headless.register.rows()}
    return SimpleNamespace(job=headless.company.danfe, keys=keys, full=full, withheld=withheld)


def test_saved_full_xml_opens_without_any_exchange(listed, headless, sefaz, feedback, env):
    job = listed.job
    job.request(listed.keys["102"])
    assert job.running and feedback.status == "Preparando o DANFE..."
    headless.settle()

    pdf = env.opened[0]
    assert feedback.statuses == ["Preparando o DANFE...", "DANFE aberto: " + os.path.basename(pdf)]
    assert os.path.dirname(pdf) == headless.folder.pdf_dir and Path(pdf).read_bytes().startswith(b"%PDF")
    assert listed.full.key in os.path.basename(pdf)
    assert sefaz.received == [] and env.slept == [] and feedback.boxes == []
    record = headless.register.historico[listed.full.key]
    assert os.path.dirname(record["arquivo"]) == headless.folder.xml_dir
    assert b"NFe" + listed.full.key.encode() in Path(record["arquivo"]).read_bytes()

    # Asked again, the same note is rendered again into the same file.
    first_written = os.stat(pdf).st_mtime_ns
    time.sleep(0.01)
    job.request(listed.keys["102"])
    headless.settle()
    assert env.opened == [pdf, pdf] and os.stat(pdf).st_mtime_ns > first_written
    assert sefaz.received == []


def test_note_known_by_its_summary_goes_through_the_event(listed, headless, sefaz, feedback, env):
    listed.job.request(listed.keys["101"])
    headless.settle()
    assert feedback.statuses == [
        "Preparando o DANFE...",
        "Buscando o XML completo na SEFAZ...",
        "Registrando Ciência da Operação...",
        "Aguardando liberação do XML pela SEFAZ (1/3)...",
        "DANFE aberto: " + os.path.basename(env.opened[0]),
    ]
    assert env.slept == [3]
    assert request_kinds(sefaz) == ["chave", "evento", "chave"]
    assert listed.withheld.key in os.path.basename(env.opened[0]) and feedback.boxes == []
    record = headless.register.historico[listed.withheld.key]
    assert b"<infNFe" in Path(record["arquivo"]).read_bytes()
    assert record["xml_completo"] is True and record["manifestacao"] == "Ciência"


def test_second_request_while_the_first_runs_waits(listed, headless, sefaz, feedback, env):
    gate = threading.Event()
    env.sleep = lambda seconds: gate.wait(20)
    listed.job.request(listed.keys["101"])
    headless.settle(lambda: feedback.status.startswith("Aguardando liberação"))
    listed.job.request(listed.keys["102"])
    assert feedback.boxes == [("showinfo", "Visualizar DANFE", "Aguarde o processamento do DANFE atual.")]
    gate.set()
    headless.settle()
    # Only the first job ran: one event, one note rendered.
    assert request_kinds(sefaz) == ["chave", "evento", "chave"]
    assert len(env.opened) == 1 and listed.withheld.key in env.opened[0]


def test_failure_is_shown_and_the_next_request_may_start_at_once(listed, headless, sefaz, feedback, env):
    listed.job.request(listed.keys["103"])
    headless.settle()
    assert feedback.boxes == [("showerror", "Não foi possível gerar o DANFE", NAO_LIBERADO)]
    assert feedback.status == "Falha ao gerar DANFE" and not listed.job.running
    assert env.slept == [3, 6, 10] and request_kinds(sefaz) == ["chave", "evento", "chave", "chave", "chave"]
    assert env.opened == []

    listed.job.request(listed.keys["102"])
    headless.settle()
    assert env.opened and len(feedback.boxes) == 1


def test_wrong_password_fails_with_the_transport_message(listed, headless, feedback):
    headless.form.password = "senha errada"
    listed.job.request(listed.keys["101"])
    headless.settle()
    assert [(kind, title) for kind, title, _text in feedback.boxes] == [("showerror", "Não foi possível gerar o DANFE")]
    assert feedback.boxes[0][2] and feedback.status == "Falha ao gerar DANFE"


def test_pdf_that_cannot_be_opened_is_reported_with_its_path(listed, headless, feedback, env):
    env.open_error = OSError("xdg-open terminou com o código 3: nenhum visualizador")
    listed.job.request(listed.keys["102"])
    headless.settle()
    pdf = os.path.join(headless.folder.pdf_dir, os.listdir(headless.folder.pdf_dir)[0])
    assert feedback.boxes == [("showerror", "DANFE gerado",
                               "O PDF foi gerado, mas não pôde ser aberto automaticamente:\n"
                               "xdg-open terminou com o código 3: nenhum visualizador\n\nArquivo: " + pdf)]
    assert feedback.status == "DANFE gerado" and not listed.job.running


GUARDS = [
    # (case, set-up, expected box)
    ("no row selected", {"selected": False},
     ("showinfo", "Visualizar DANFE", "Selecione uma NF-e autorizada na lista.")),
    ("no row selected while a job runs", {"selected": False, "running": True},
     ("showinfo", "Visualizar DANFE", "Selecione uma NF-e autorizada na lista.")),
    ("a job runs", {"running": True, "password": ""},
     ("showinfo", "Visualizar DANFE", "Aguarde o processamento do DANFE atual.")),
    ("empty password", {"password": "", "key": ""},
     ("showerror", "Dados inválidos", "Informe a senha do certificado.")),
    ("CNPJ incomplete", {"cnpj": "1122233300018"},
     ("showerror", "Dados inválidos", "Informe um CNPJ com 14 dígitos.")),
    ("certificate missing", {"cert": "/nao/existe.pfx"},
     ("showerror", "Dados inválidos", "Selecione o certificado A1 (.pfx ou .p12).")),
    ("state not in the table", {"uf": "XX"},
     ("showerror", "Dados inválidos", "UF desconhecida: XX")),
    ("row without a valid key", {"key": ""},
     ("showwarning", "Visualizar DANFE", "Não foi possível identificar a chave desta NF-e.")),
]


@pytest.mark.parametrize("case, setup, box", GUARDS, ids=[guard[0] for guard in GUARDS])
def test_guards_refuse_with_their_box_and_start_nothing(listed, headless, sefaz, feedback, env, case, setup, box):
    for name in ("password", "cnpj", "cert", "uf"):
        if name in setup:
            setattr(headless.form, name, setup[name])
    job = listed.job
    job.running = setup.get("running", False)
    job.request(setup.get("key", listed.keys["102"]), selected=setup.get("selected", True))
    headless.settle()
    assert feedback.boxes == [box]
    assert job.running is setup.get("running", False)
    assert feedback.statuses == [] and sefaz.received == [] and env.opened == []
    assert os.listdir(headless.folder.pdf_dir) == []


def test_folders_open_with_the_default_application(headless, main, env, feedback):
    import shutil

    folder = headless.folder
    shutil.rmtree(folder.pdf_dir)
    main.open_folder(env, folder.xml_dir)
    main.open_folder(env, folder.pdf_dir)
    headless.settle()
    assert sorted(env.opened) == sorted([folder.xml_dir, folder.pdf_dir])
    assert os.path.isdir(folder.pdf_dir)  # made again rather than failing
    env.open_error = OSError("sem gerenciador de arquivos")
    main.open_folder(env, folder.xml_dir)
    headless.settle()
    assert feedback.boxes == []


def pdf_keys(path, main):
    import re
    import subprocess

    text = subprocess.run(["pdftotext", path, "-"], capture_output=True, text=True, check=True).stdout
    keys = re.findall(r"((?:[0-9A-Z]{4} ){10}[0-9A-Z]{4})", text)
    return list(dict.fromkeys(main.key_chars(key) for key in keys))


@pytest.mark.parametrize("fetch", [True, False], ids=["fetched", "not fetched"])
def test_several_notes_make_one_pdf_and_summaries_are_fetched_only_if_agreed(listed, headless, sefaz, feedback,
                                                                             env, main, fetch):
    import shutil

    if shutil.which("pdftotext") is None:
        pytest.skip("poppler's pdftotext is needed to read the PDF")
    job, keys = listed.job, listed.keys
    feedback.answer = fetch
    job.request_many([keys["102"], keys["101"], keys["103"]])
    # The notes known only by their summary are named first, with what they would spend.
    ((kind, title, question),) = feedback.boxes[:1]
    assert (kind, title) == ("askyesno", "Visualizar DANFE")
    assert "2 NF-e conhecida(s) só pelo resumo:\n- NF-e 101 de COMERCIAL ALFA LTDA\n- NF-e 103 de GAMA SERVIÇOS" \
        in question
    assert "ao menos 2 das 20 consultas por chave que a SEFAZ permite por hora (restam 20 agora)" in question
    headless.settle()
    (pdf,) = env.opened
    assert os.path.basename(pdf).startswith("DANFEs_") and os.path.dirname(pdf) == headless.folder.pdf_dir
    left_out = feedback.boxes[-1]
    if fetch:
        # 101 came after its Ciência; 103 never did and is named with the reason.
        assert pdf_keys(pdf, main) == [keys["102"], keys["101"]], left_out
        assert left_out[0] == "showwarning" and "- NF-e 103 de GAMA SERVIÇOS: A Ciência da Operação foi registrada" \
            in left_out[2]
        assert headless.company.pacing.key_queries_left(headless.cycle.cnpj) < 20
    else:
        assert pdf_keys(pdf, main) == [keys["102"]] and sefaz.received == []
        assert left_out == ("showwarning", "Visualizar DANFE",
                            "O PDF tem os DANFEs de 1 NF-e. Ficaram de fora:\n"
                            "- NF-e 101 de COMERCIAL ALFA LTDA: conhecida só pelo resumo\n"
                            "- NF-e 103 de GAMA SERVIÇOS: conhecida só pelo resumo")
    assert not job.running and feedback.status == "DANFE aberto: " + os.path.basename(pdf)


def test_several_summaries_the_user_will_not_fetch_start_nothing(listed, headless, sefaz, feedback, env):
    feedback.answer = False
    listed.job.request_many([listed.keys["101"], listed.keys["103"]])
    headless.settle()
    assert [box[0] for box in feedback.boxes] == ["askyesno"] and env.opened == [] and not listed.job.running


@pytest.fixture
def with_cte(listed, headless, main):
    """A CT-e of the company stored in its XML folder and listed in the register."""
    import sys

    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "dacte"))
    from dacte_cte import CRAFTED_KEY, cte_xml

    Path(headless.folder.xml_dir, "000000000000077_procCTe.xml").write_text(cte_xml(), encoding="utf-8")
    headless.register.historico[CRAFTED_KEY] = {"chave": CRAFTED_KEY, "modelo": "57", "numero": "4321",
                                                "fornecedor": "TRANSPORTADORA CRAFTADA LTDA", "valor": "1500.00",
                                                "schema": "procCTe_v4.00.xsd", "situacao": "Autorizada"}
    return CRAFTED_KEY


def test_a_ct_e_row_prints_its_dacte_from_the_stored_document(with_cte, listed, headless, sefaz, feedback, env,
                                                               main):
    listed.job.request(with_cte)
    assert feedback.status == "Preparando o DACTE..."
    headless.settle()
    (pdf,) = env.opened
    assert os.path.basename(pdf) == "DACTE_%s.pdf" % with_cte and os.path.dirname(pdf) == headless.folder.pdf_dir
    assert pdf_keys(pdf, main) == [with_cte]
    # Nothing is asked of the NF-e services for a CT-e, and no event is sent.
    assert sefaz.received == [] and feedback.boxes == [] and not listed.job.running
    assert headless.register.historico[with_cte].get("manifestacao") is None


def test_a_ct_e_without_its_stored_document_fails_with_the_reason(with_cte, listed, headless, sefaz, feedback,
                                                                  env, main):
    os.unlink(os.path.join(headless.folder.xml_dir, "000000000000077_procCTe.xml"))
    listed.job.request(with_cte)
    headless.settle()
    assert feedback.boxes == [("showerror", "Não foi possível gerar o DANFE", main.ERR_CTE_SEM_XML)]
    assert sefaz.received == [] and env.opened == [] and not listed.job.running


def test_notes_and_ct_e_selected_together_make_one_pdf(with_cte, listed, headless, sefaz, feedback, env, main):
    listed.job.request_many([listed.keys["102"], with_cte])
    headless.settle()
    (pdf,) = env.opened
    assert pdf_keys(pdf, main) == [listed.keys["102"], with_cte]
    text = subprocess.run(["pdftotext", pdf, "-"], capture_output=True, text=True, check=True).stdout
    assert "DANFE" in text.split("\f")[0] and "DACTE" in text.split("\f")[1]
    assert feedback.boxes == [] and sefaz.received == []
