"""No note lost: the page a query had on the wire comes back one NSU at a time,
within the budget of queries by key; ending the program keeps the page on the wire
or leaves it to the journal. Against the simulator, on clocks the test moves."""

import datetime

from sefaz_sim import HttpReply, distribution

CNPJ = "11222333000181"
HOUR = 61 * 60


def advance(env, sim_clock, seconds):
    env.advance(seconds)
    sim_clock.advance(seconds)


def kinds(main, sefaz, since):
    """What each distribution request since `since` asked: ("nsu", from) or ("um", NSU)."""
    found = []
    for request in list(sefaz.received)[since:]:
        root = main.parse_xml(request.body)
        if main.first(root, "distNSU") is not None:
            found.append(("nsu", int(main.text(root, "ultNSU"))))
        elif main.first(root, "consNSU") is not None:
            found.append(("um", int(main.text(root, "NSU"))))
    return found


def answered_but_lost(sefaz):
    """The service answers (and moves its sequence), the answer never arrives."""
    def lost(request):
        distribution.handle(sefaz, request, [])
        return HttpReply(503, b"conexao perdida", "text/plain")
    return lost


def test_the_page_on_the_wire_comes_back_one_nsu_at_a_time(company_desk, main, pki, sefaz, company, docs, env,
                                                           sim_clock, feedback):
    headless = company_desk
    company.add_many(docs.res_nfe(numero=n) for n in range(1, 61))
    sefaz.page_size = 25
    sefaz.interpose(lambda request: None)
    sefaz.interpose(answered_but_lost(sefaz))
    headless.cycle.start_query(manual=False)
    headless.settle()
    assert headless.numbers()[-1] == "1" and len(headless.numbers()) == 25

    # A restart, then the next query from NSU 25: the service's sequence is at 50.
    cycle = headless.restart(pki.password).cycle
    advance(env, sim_clock, 600)
    sent = len(sefaz.received)
    cycle.start_query(manual=True)
    headless.settle()
    block_end = env.now() + datetime.timedelta(seconds=HOUR)
    told = "25 documentos da consulta interrompida serão buscados um a um até %s" % (
        block_end + datetime.timedelta(seconds=HOUR)).strftime("%H:%M")
    assert feedback.boxes[-1] == ("showinfo", "Consulta interrompida", told)
    assert feedback.status == told and "outro programa" not in feedback.status
    assert kinds(main, sefaz, sent) == [("nsu", 25)]

    # The block's hour: 20 of them by NSU, one by one, then the query by NSU goes on from 50.
    advance(env, sim_clock, HOUR)
    sent = len(sefaz.received)
    cycle.start_query(manual=False)
    headless.settle()
    assert kinds(main, sefaz, sent) == [("um", n) for n in range(26, 46)] + [("nsu", 50)]
    assert sorted(map(int, headless.numbers())) == [n for n in range(1, 61) if not 46 <= n <= 50]
    assert cycle.pacing.pending_singles(CNPJ) == ["%015d" % n for n in range(46, 51)]

    # The budget's hour, which is also the service's after "nothing more": the last five, then by NSU.
    assert cycle.pacing.query_due(CNPJ)[0] == (block_end + datetime.timedelta(seconds=HOUR)).timestamp()
    advance(env, sim_clock, HOUR)
    sent = len(sefaz.received)
    cycle.start_query(manual=False)
    headless.settle()
    assert kinds(main, sefaz, sent) == [("um", n) for n in range(46, 51)] + [("nsu", 60)]
    assert sorted(map(int, headless.numbers())) == list(range(1, 61))
    assert cycle.pacing.pending_singles(CNPJ) == []
    assert len(headless.read("historico_notas.json")) == 60


def test_another_programs_use_of_the_certificate_is_told_as_such(company_desk, main, pki, sefaz, company, docs,
                                                                 env, sim_clock, feedback):
    # Nothing of ours was on the wire: the sequence moved under someone else's query.
    headless = company_desk
    company.add_many(docs.res_nfe(numero=n) for n in range(1, 11))
    sefaz.page_size = 5
    sefaz.interpose(lambda request: (distribution.handle(sefaz, request, []), None)[1])
    headless.cycle.start_query(manual=True)
    headless.settle()
    assert "outro programa usou o certificado" in feedback.boxes[-1][2]
    assert headless.cycle.pacing.pending_singles(CNPJ) == []


def test_ending_the_program_keeps_the_page_on_the_wire_and_asks_no_more(company_desk, main, pki, sefaz, company,
                                                                        docs, env):
    headless = company_desk
    company.add_many(docs.res_nfe(numero=n) for n in range(1, 13))
    sefaz.page_size = 5

    def quitting(request):
        assert headless.scheduler.stop_for_exit(0) is False  # the page is on the wire
        return None

    sefaz.interpose(quitting)
    sent = len(sefaz.received)
    headless.cycle.start_query(manual=False)
    assert headless.scheduler.stop_for_exit(10) is True
    assert kinds(main, sefaz, sent) == [("nsu", 0)]
    entries = headless.folder.journal.read()[0]
    assert [(entry["t"], entry.get("segue")) for entry in entries] == [("pedido", None), ("lote", False)]

    # What the next start finds: the page in the history, the NSU after it.
    headless.env.threads.clear()
    headless.env._posted = type(headless.env._posted)()  # the event loop ended with the program
    cycle = headless.restart(pki.password).cycle
    assert sorted(map(int, headless.numbers())) == [1, 2, 3, 4, 5]
    assert cycle.ult_nsu == "000000000000005" and headless.read("config.json")["ult_nsu"] == "000000000000005"
    assert cycle.notice == main.MSG_CONSULTA_RETOMADA.format(n=5)
