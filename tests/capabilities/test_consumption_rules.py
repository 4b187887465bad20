"""The monitoring cycle under the distribution service's consumption rules, against the
simulator: answers refused before anything is stored, waits and the key budget across a
restart, the out-of-sequence recovery, the NSU recovered at start.

The fake env's clock and the simulator's (`sim_clock`) are moved together where the
service's hour must pass on both sides.
"""

import base64
import datetime
import os

import pytest
from lxml import etree

from sefaz_sim import HttpReply, distribution

CNPJ = "11222333000181"
HOUR = 61 * 60


@pytest.fixture
def company_cycle(headless, pki, sefaz):
    headless.write("config.json", {"cnpj": CNPJ, "cert": str(pki.company_pfx), "ult_nsu": "000000000000005",
                                   "uf": "SP", "autostart": True})
    headless.start()
    headless.form.password = pki.password
    return headless


def restart(headless, pki):
    headless.restart()
    headless.form.password = pki.password
    return headless.cycle


def asked_nsus(sefaz):
    return [int(etree.fromstring(r.body).findtext(".//{*}ultNSU")) for r in sefaz.received
            if b"distNSU" in r.body]


def _with(element_text):
    def change(sefaz, stored):
        ret = distribution.answer(sefaz, "138", 7, 7, stored)
        for name, value in element_text.items():
            ret.find("{%s}%s" % (distribution.NFE_NAMESPACE, name)).text = value
        return ret
    return change


def _doctype_body(sefaz, stored):
    body = sefaz.wrap_result(sefaz.services[distribution.DIST_PATH], _with({})(sefaz, stored))
    return b'<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "b">]>' + body.split(b"?>", 1)[1]


MALFORMED = [
    ("ultNSU below the NSU asked", _with({"ultNSU": "000000000000004"}), "abaixo do NSU pedido"),
    ("ultNSU above maxNSU", _with({"ultNSU": "000000000000009"}), "acima do maxNSU"),
    ("ultNSU not a number", _with({"ultNSU": "00000000000000x"}), "ultNSU que não é um número"),
    ("maxNSU not a number", _with({"maxNSU": "sete"}), "maxNSU que não é um número"),
    ("a 138 page that does not advance", _with({"ultNSU": "000000000000005", "maxNSU": "000000000000009"}),
     "não avança o NSU"),
    ("a DOCTYPE", lambda sefaz, stored: HttpReply(200, _doctype_body(sefaz, stored)),
     "DOCTYPE"),
]


@pytest.mark.parametrize("case, reply, words", MALFORMED, ids=[case for case, _, _ in MALFORMED])
def test_a_malformed_answer_leaves_the_nsu_and_the_stores_untouched(company_cycle, company, docs, sefaz, feedback,
                                                                     case, reply, words):
    headless = company_cycle
    stored = company.add_many([docs.res_nfe(numero=6), docs.res_nfe(numero=7)])
    sefaz.interpose(lambda request: reply(sefaz, stored))
    config_before = headless.read("config.json")
    headless.cycle.start_query(manual=True)
    headless.settle()

    assert [(kind, title) for kind, title, _ in feedback.boxes] == [("showerror", "Erro")]
    assert words in feedback.boxes[0][2]
    assert headless.cycle.ult_nsu == "000000000000005" and headless.read("config.json") == config_before
    assert not os.path.exists(headless.folder.historico_file)
    assert os.listdir(headless.folder.xml_dir) == []
    assert headless.numbers() == []


def test_the_wait_and_the_key_budget_survive_a_restart(company_cycle, company, docs, pki, env, sim_clock, sefaz,
                                                       feedback):
    headless = company_cycle
    company.add_many([docs.res_nfe(numero=n) for n in range(1, 9)])
    headless.cycle.toggle()
    headless.tick()
    headless.settle()
    for _ in range(20):
        headless.company.pacing.take_key_query(CNPJ)  # another note's DANFE used the hour's budget
    sent = len(sefaz.received)

    env.advance(30 * 60)
    cycle = restart(headless, pki)
    assert not cycle.monitoring
    assert cycle.toggle(unattended=True)  # as an automatic start does
    headless.tick()
    assert cycle.monitoring and not cycle.query_running and len(sefaz.received) == sent
    assert feedback.auto_status == ("Monitoramento automático: próxima verificação em 31:00 "
                                    "(intervalo exigido pela SEFAZ)")
    cycle.start_query(manual=True)
    free_at = (datetime.datetime(2026, 8, 3, 9, 0) + datetime.timedelta(minutes=61)).strftime("%H:%M")
    assert feedback.boxes == [("showinfo", "Aguarde", "A SEFAZ só permite nova consulta a partir das %s. Consultar "
                               "antes disso bloqueia a empresa por uma hora." % free_at)]

    key = next(row.key for row in headless.register.rows() if row.record["numero"] == "8")
    headless.company.danfe.request(key)
    headless.settle()
    assert feedback.boxes[1] == ("showinfo", "Aguarde", "Limite de 20 consultas por chave em uma hora atingido. "
                                 "Nova consulta possível a partir das %s." % free_at)
    assert len(sefaz.received) == sent

    env.advance(31 * 60)
    sim_clock.advance(HOUR)
    headless.tick()
    headless.settle()
    assert feedback.status.startswith("Concluído: 0 NF-e")
    assert len(sefaz.received) == sent + 1
    assert len(feedback.boxes) == 2


def test_an_out_of_sequence_block_resumes_from_the_services_nsu(company_cycle, company, docs, pki, env, sim_clock,
                                                                sefaz, feedback):
    headless = company_cycle
    company.add_many([docs.res_nfe(numero=n) for n in range(1, 11)])
    # Another program used the certificate: the service's sequence stands at 8.
    distribution.consumption(company).last_ult_nsu = 8
    headless.cycle.toggle()
    headless.tick()
    headless.settle()
    expected = ("A SEFAZ bloqueou a consulta por uma hora: o NSU pedido está fora de sequência (outro programa "
                "usou o certificado desta empresa, ou o CNPJ mudou). A consulta continuará do NSU 000000000000008 "
                "a partir das 10:01.")
    assert feedback.status == expected
    assert feedback.auto_status == "Falha: nova tentativa automática em 1 hora"
    # The first query after INICIAR shows its failure in a box as well.
    assert headless.cycle.ult_nsu == "000000000000005" and feedback.boxes == [("showerror", "Erro", expected)]

    env.advance(30 * 60)
    sim_clock.advance(30 * 60)
    cycle = restart(headless, pki)
    cycle.toggle()
    headless.tick()
    assert not cycle.query_running
    env.advance(31 * 60)
    sim_clock.advance(31 * 60)
    headless.tick()
    headless.settle()
    assert asked_nsus(sefaz) == [5, 8]
    assert cycle.ult_nsu == "000000000000010"
    assert sorted(headless.numbers()) == ["10", "9"]
    assert headless.folder.load_section("consultas")[CNPJ].get("retomar_nsu") is None


def test_a_last_nsu_that_is_not_a_number_is_recovered(headless, note):
    os.makedirs(headless.folder.xml_dir, exist_ok=True)
    open(os.path.join(headless.folder.xml_dir, "000000000000031_resNFe_v1.01.xsd.xml"), "wb").close()
    headless.write("historico_notas.json", {"k": note(27, 1)})
    headless.write("config.json", {"cnpj": CNPJ, "cert": "", "ult_nsu": "3l", "uf": "SP", "autostart": True})
    cycle = headless.start().cycle
    assert cycle.ult_nsu == "000000000000031"
    assert cycle.notice.startswith('O último NSU salvo ("3l") não é um número; a consulta continuará do NSU '
                                   "000000000000031")


def test_reset_nsu_is_confirmed_and_forgets_a_resume_point(company_cycle, main, feedback):
    cycle = company_cycle.cycle
    cycle.pacing.record_block(CNPJ, "000000000000008")
    feedback.answer = False
    cycle.reset_nsu()
    assert cycle.pacing.start_nsu(CNPJ, "0") == "000000000000008"
    feedback.answer = True
    cycle.reset_nsu()
    text = feedback.boxes[-1][2]
    assert "uma hora" in text and "90 dias" in text and "fora de sequência" in text
    assert cycle.ult_nsu == "0" and cycle.pacing.start_nsu(CNPJ, "0") == "0"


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
def test_reset_nsu(headless, main, feedback, note, case, answer, before, nsu, after, box_titles):
    folder = headless.folder
    if before is not None:
        headless.write("config.json", before)
    if box_titles:
        os.mkdir(os.path.splitext(folder.config_file)[0] + ".tmp")  # the write cannot go through
    listed = note(1, 1)
    headless.write("historico_notas.json", {listed["chave"]: listed})
    headless.start()
    rows = headless.numbers()
    raw_before = open(folder.config_file, "rb").read() if before is not None else None
    feedback.answer = answer
    headless.cycle.reset_nsu()
    # A question whose default answer is "Não", pointing to the rebuild from the stored XMLs.
    assert feedback.boxes[0] == ("confirm", "Reiniciar NSU", main.RESET_NSU_QUESTION)
    assert "uma hora" in main.RESET_NSU_QUESTION and '"Reconstruir a lista a partir dos XML"' in main.RESET_NSU_QUESTION
    assert [title for _kind, title, _text in feedback.boxes[1:]] == box_titles
    assert headless.cycle.ult_nsu == nsu
    assert list(headless.read("config.json").items()) == list(after.items())
    if not answer or box_titles:
        assert open(folder.config_file, "rb").read() == raw_before
    assert headless.numbers() == rows and not headless.cycle.monitoring


def test_documents_and_history_reach_the_disk_before_the_new_nsu(company_cycle, company, docs, monkeypatch, main):
    headless = company_cycle
    company.add_many([docs.res_nfe(numero=n) for n in range(1, 9)])
    flushed = []
    real_fsync = os.fsync

    def fsync(descriptor):
        flushed.append(os.path.basename(os.readlink("/proc/self/fd/%d" % descriptor)))
        real_fsync(descriptor)

    monkeypatch.setattr(main.os, "fsync", fsync)
    headless.cycle.start_query(manual=True)
    headless.settle()
    assert headless.read("config.json")["ult_nsu"] == "000000000000008"
    config_at = flushed.index("config.tmp")
    # The documents reach the disk in the query's journal, the history before the NSU that follows them.
    assert {"diario_consulta.txt", "historico_notas.tmp"} <= set(flushed[:config_at])
    journaled = {kept["nome"]: base64.b64decode(kept["dados"])
                 for answer in headless.folder.journal.pages().incorporados for kept in answer["arquivos"]}
    assert sorted(journaled) == ["%015d_resNFe_v1.01.xsd.xml" % n for n in (6, 7, 8)]
    for name, data in journaled.items():
        assert open(os.path.join(headless.folder.xml_dir, name), "rb").read() == data
