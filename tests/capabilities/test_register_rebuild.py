"""The register rebuilt from the documents of the XML folder, and the stores found
damaged at start: the history made again (never an empty list that says all is well),
the launch marks recovered from their previous copy, the last NSU from the documents."""

import os

import pytest

CNPJ = "11222333000181"


def service_of_2000_notes(company, docs):
    """2,000 notes as a company's first days bring them: summaries, full notes arriving after their
    summaries (a page later or far later), cancellations as events and as summaries, a denied note."""
    made = []
    for numero in range(1, 1801):
        made.append(docs.res_nfe(numero=numero, emit_name="FORNECEDOR %d" % (numero % 37), valor="%d.50" % numero))
    summaries = {doc.key: doc for doc in made}
    keys = list(summaries)
    for index, key in enumerate(keys[:150]):
        made.insert(min(len(made), 40 + index * 11), docs.proc_nfe(key, numero=int(key[25:34])))
    for key in keys[200:230]:
        made.append(docs.proc_evento(key))
    for key in keys[300:310]:
        made.append(docs.res_nfe(key, numero=int(key[25:34]), c_sit="3"))
    made.append(docs.res_nfe(numero=5000, c_sit="2"))
    made = made[:2000]
    company.add_many(made)
    return len(made)


def query_until_done(headless, main, monkeypatch):
    monkeypatch.setattr(main, "MAX_PAGES_PER_QUERY", 7)   # several queries, as days of monitoring make
    for _ in range(20):
        before = headless.cycle.ult_nsu
        headless.cycle.start_query(manual=False)
        headless.settle()
        if headless.cycle.ult_nsu == before or headless.cycle.pacing.nsu_due(CNPJ)[1]:
            return


@pytest.mark.parametrize("how", ["history deleted", "asked for"])
def test_a_rebuilt_history_equals_the_one_the_queries_made(company_desk, main, pki, sefaz, company, docs,
                                                           feedback, monkeypatch, how):
    headless = company_desk
    count = service_of_2000_notes(company, docs)
    query_until_done(headless, main, monkeypatch)
    assert headless.cycle.ult_nsu == "%015d" % count
    made_by_queries = headless.read("historico_notas.json")
    listed = headless.numbers()
    assert len(listed) == len(made_by_queries) == 1800  # cancelled notes stay listed, as cancelled
    assert sum(1 for record in made_by_queries.values() if record.get("cancelada")) == 40

    if how == "history deleted":
        os.remove(headless.folder.historico_file)
        headless.restart(pki.password)
        headless.settle()
        title = feedback.boxes[-1][1]
    else:
        with open(headless.folder.historico_file, "w", encoding="utf-8") as handle:
            handle.write("{}")  # whatever the list holds is made again
        feedback.answer = True
        headless.company.rebuild.request()
        headless.settle()
        title = feedback.boxes[-1][1]
    assert title == "Lista reconstruída"
    assert headless.read("historico_notas.json") == made_by_queries   # field by field
    assert headless.numbers() == listed
    assert headless.folder.load_section("reconstrucao") == {}
    assert feedback.statuses[-1].startswith("A lista foi reconstruída a partir de %d documento(s) XML" % count)
    assert any(status.startswith("Reconstruindo a lista a partir dos XML: 500 de") for status in feedback.statuses)


DAMAGED_HISTORY = [
    ("cut short", lambda text: text[: len(text) // 2]),
    ("not an object", lambda text: b"[]"),
    ("zeroed by a power cut", lambda text: b"\0" * len(text)),
    ("nested beyond the decoder", lambda text: b"[" * 100000),
]


@pytest.mark.parametrize("case, damage", DAMAGED_HISTORY, ids=[case for case, _ in DAMAGED_HISTORY])
def test_a_damaged_history_is_set_aside_rebuilt_and_told_once(company_desk, main, pki, company, docs, feedback,
                                                              case, damage):
    headless = company_desk
    company.add_many(docs.res_nfe(numero=n) for n in range(1, 31))
    headless.cycle.start_query(manual=False)
    headless.settle()
    made = headless.read("historico_notas.json")
    path = headless.folder.historico_file
    with open(path, "rb") as handle:
        text = handle.read()
    with open(path, "wb") as handle:
        handle.write(damage(text))
    feedback.boxes.clear()
    feedback.statuses.clear()
    headless.restart(pki.password)
    headless.settle()
    copies = [name for name in os.listdir(main.DATA_DIR) if name.startswith("historico_notas.json.danificado_")]
    assert len(copies) == 1
    assert feedback.statuses[0] == "A lista de notas estava danificada; reconstruindo a partir dos XML..."
    assert "Sistema pronto" not in feedback.statuses
    [(kind, title, told)] = feedback.boxes
    assert (kind, title) == ("showinfo", "Lista reconstruída")
    assert os.path.join(main.DATA_DIR, copies[0]) in told and "estava danificado" in told
    assert headless.read("historico_notas.json") == made
    with open(os.path.join(main.DATA_DIR, copies[0]), "rb") as handle:
        assert handle.read() == damage(text)
    feedback.boxes.clear()
    headless.restart(pki.password)
    headless.settle()
    assert feedback.boxes == [] and len(headless.numbers()) == 30   # told once


KEYS = ["3526070770536400011655001%09d1%08d" % (n, n) for n in range(1, 6)]
KEYS = [key + "0" for key in KEYS]


def marks_text(main, marks):
    return main.json_text(marks).encode("utf-8")


@pytest.mark.parametrize("case, damaged, previous, recovered, lost", [
    ("cut in the last mark, which the previous copy holds",
     lambda text: text[:-30], {KEYS[0]: True, KEYS[1]: False, KEYS[2]: True, KEYS[3]: True},
     {KEYS[0]: True, KEYS[1]: True, KEYS[2]: True, KEYS[3]: True}, 0),
    ("cut in the last mark, new since the previous copy",
     lambda text: text[:-30], {KEYS[0]: True, KEYS[1]: False, KEYS[2]: True},
     {KEYS[0]: True, KEYS[1]: True, KEYS[2]: True}, 1),
    ("a mark overwritten in the middle",
     lambda text: text.replace(KEYS[1].encode() + b'": true', b"\x00" * 10 + b'"#: tr'), {},
     {KEYS[0]: True, KEYS[2]: True, KEYS[3]: False}, 1),
    ("zeroed by a power cut", lambda text: b"\0" * len(text), {KEYS[0]: True, KEYS[1]: True, KEYS[2]: True,
                                                              KEYS[3]: True},
     {KEYS[0]: True, KEYS[1]: True, KEYS[2]: True, KEYS[3]: True}, 0),
], ids=lambda value: value if isinstance(value, str) else "")
def test_damaged_launch_marks_are_recovered_and_the_lost_counted(headless, main, feedback, case, damaged, previous,
                                                                 recovered, lost):
    marks = {KEYS[0]: True, KEYS[1]: True, KEYS[2]: True, KEYS[3]: False}
    folder = headless.folder
    with open(folder.lancamentos_file, "wb") as handle:
        handle.write(damaged(marks_text(main, marks)))
    if previous:
        with open(folder.lancamentos_previous_file, "wb") as handle:
            handle.write(marks_text(main, previous))
    headless.start()
    headless.settle()
    assert headless.register.lancamentos == recovered
    [(kind, title, told)] = feedback.boxes
    assert (kind, title) == ("showwarning", "Marcas de lançamento recuperadas")
    assert "%d marca(s) recuperada(s)" % len(recovered) in told and "%d não puderam" % lost in told
    assert "notas_lancadas.json.danificado_" in told


def test_each_save_of_the_marks_keeps_the_previous_good_copy(headless, main):
    headless.start()
    register = headless.register
    assert register.toggle_mark(KEYS[0]) is True
    assert not os.path.exists(headless.folder.lancamentos_previous_file)  # nothing good to keep yet
    assert register.toggle_mark(KEYS[1]) is True
    assert headless.read("notas_lancadas.anterior.json") == {KEYS[0]: True}
    assert register.toggle_mark(KEYS[0]) is False
    assert headless.read("notas_lancadas.anterior.json") == {KEYS[0]: True, KEYS[1]: True}
    assert headless.read("notas_lancadas.json") == {KEYS[0]: False, KEYS[1]: True}


def test_a_damaged_configuration_takes_the_last_nsu_from_the_documents(company_desk, main, pki, company, docs):
    headless = company_desk
    company.add_many(docs.res_nfe(numero=n) for n in range(1, 8))
    headless.cycle.start_query(manual=False)
    headless.settle()
    with open(headless.folder.config_file, "wb") as handle:
        handle.write(b'{"cnpj": "1122')
    headless.restart()
    assert headless.cycle.ult_nsu == "000000000000007"
    assert "000000000000007" in headless.cycle.notice
