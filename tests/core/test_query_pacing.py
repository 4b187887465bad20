"""The query pacing by itself, on a clock the test moves: due times, blocks, the
budget of queries by key, and all of it surviving a restart (a new instance
reading the state file)."""

import json

import pytest

CNPJ = "11222333000181"
BRANCH = "11222333000262"
HOUR = 61 * 60


class Clock:
    def __init__(self, now=1_783_000_000.0):
        self.now = now

    def __call__(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds


@pytest.fixture
def clock():
    return Clock()


@pytest.fixture
def pacing(main, clock, folder):
    return main.QueryPacing(folder, clock=clock)


def restarted(main, folder, clock):
    return main.QueryPacing(folder, clock=clock)


def key_queries_taken(main, folder, cnpj=CNPJ):
    """The queries by key of the hour, as the state file keeps them."""
    record = folder.load_section("consultas").get(cnpj, {})
    return len(record.get("consultas_chave", []))


@pytest.mark.parametrize("cstat, ult, top, wait, demanded", [
    ("137", "000000000000007", "000000000000007", HOUR, True),
    ("137", "000000000000003", "000000000000007", HOUR, True),  # 137 is the hour whatever the NSUs
    ("138", "000000000000007", "7", HOUR, True),                # ultNSU = maxNSU as numbers
    ("138", "000000000000005", "000000000000007", 0, False),     # more to fetch: the next tick
    ("138", "abc", "abc", 0, False),
])
def test_an_answer_by_nsu_sets_the_next_due_time(pacing, clock, cstat, ult, top, wait, demanded):
    pacing.record_nsu_answer(CNPJ, cstat, ult, top)
    assert pacing.nsu_due(CNPJ) == (clock() + wait, demanded)
    if demanded:
        with pytest.raises(RuntimeError) as raised:
            pacing.check_nsu_query(CNPJ)
        assert raised.value.until == clock() + HOUR
        assert "A SEFAZ só permite nova consulta a partir das" in str(raised.value)
    else:
        pacing.check_nsu_query(CNPJ)


def test_the_services_wait_ends_within_the_last_second(pacing, clock):
    pacing.record_nsu_answer(CNPJ, "137", "1", "1")
    clock.advance(HOUR - 1)
    with pytest.raises(RuntimeError):
        pacing.check_nsu_query(CNPJ)
    clock.advance(0.5)
    pacing.check_nsu_query(CNPJ)  # the tick starts a query with less than a second left


def test_a_failure_waits_ten_minutes_but_never_shortens_the_services_wait(pacing, clock):
    pacing.record_failure(CNPJ)
    assert pacing.nsu_due(CNPJ) == (clock() + 600, False)
    pacing.check_nsu_query(CNPJ)  # a failure's wait does not hold back a manual query

    pacing.record_nsu_answer(CNPJ, "137", "1", "1")
    pacing.record_failure(CNPJ)
    assert pacing.nsu_due(CNPJ) == (clock() + HOUR, True)


def test_a_block_stops_every_query_for_the_hour_and_names_where_to_resume(main, pacing, clock, folder):
    pacing.record_block(CNPJ, "000000000000042")
    assert pacing.nsu_due(CNPJ) == (clock() + HOUR, True)
    with pytest.raises(main.ConsultaAdiada):
        pacing.take_key_query(CNPJ)
    assert key_queries_taken(main, folder) == 0  # refused queries are not counted
    assert pacing.start_nsu(CNPJ, "7") == "000000000000042"
    assert pacing.start_nsu(BRANCH, "7") == "7"  # kept per 14-character CNPJ
    pacing.check_nsu_query(BRANCH)

    clock.advance(HOUR)
    pacing.check_nsu_query(CNPJ)
    pacing.take_key_query(CNPJ)
    pacing.record_nsu_done(CNPJ)
    assert pacing.start_nsu(CNPJ, "7") == "7"


def test_twenty_queries_by_key_in_a_rolling_hour(main, pacing, clock, folder):
    for _ in range(19):
        pacing.take_key_query(CNPJ)
        clock.advance(60)
    first_free = clock() - 19 * 60 + HOUR
    pacing.take_key_query(CNPJ)
    assert key_queries_taken(main, folder) == 20
    with pytest.raises(main.ConsultaAdiada) as raised:
        pacing.take_key_query(CNPJ)
    assert raised.value.until == first_free
    assert str(raised.value) == ("Limite de 20 consultas por chave em uma hora atingido. "
                                 "Nova consulta possível a partir das %s." % main.clock_text(first_free))
    pacing.take_key_query(BRANCH)  # another CNPJ has its own budget

    clock.now = first_free
    pacing.take_key_query(CNPJ)  # the oldest has left the hour
    with pytest.raises(main.ConsultaAdiada):
        pacing.take_key_query(CNPJ)


def test_everything_survives_a_restart(main, pacing, clock, folder):
    pacing.record_nsu_answer(CNPJ, "137", "9", "9")
    for _ in range(20):
        pacing.take_key_query(CNPJ)
    pacing.record_block(BRANCH, "000000000000005")

    again = restarted(main, folder, clock)
    assert again.nsu_due(CNPJ) == (clock() + HOUR, True)
    with pytest.raises(main.ConsultaAdiada, match="Limite de 20 consultas por chave"):
        again.take_key_query(CNPJ)
    assert again.start_nsu(BRANCH, "0") == "000000000000005"
    with open(main.MONITOR_STATE_FILE, encoding="utf-8") as handle:
        assert set(json.load(handle)["consultas"]) == {CNPJ, BRANCH}


@pytest.mark.parametrize("section", [
    {CNPJ: "not a record"},
    {CNPJ: {"proxima_nsu": "amanhã", "bloqueio_ate": True, "consultas_chave": "x", "espera_sefaz": 1}},
    {CNPJ: {"consultas_chave": [None, "1", 1e300]}},
])
def test_a_damaged_section_loads_as_no_wait(main, clock, section, folder):
    folder.save_section("consultas", section)
    pacing = restarted(main, folder, clock)
    assert pacing.nsu_due(CNPJ)[1] is False
    pacing.check_nsu_query(CNPJ)
    for _ in range(20):  # none of the damaged entries counts against the budget
        pacing.take_key_query(CNPJ)


@pytest.mark.parametrize("stored, due_in", [
    ("1e400", 0),                       # no finite moment: as if there were none
    ("-1e400", 0),
    ("1e300", HOUR),                    # far beyond any wait the Monitor sets: the service's hour, no more
    ("%r" % (1_783_000_000.0 + 2 * 86400), HOUR),   # a clock set back two days
    ("%r" % (1_783_000_000.0 + 600), 600),          # an ordinary wait stays
])
def test_every_stored_moment_is_checked_when_read(main, clock, folder, stored, due_in):
    # Written as the file may hold them: JSON numbers Python would not write itself.
    with open(folder.state_file, "w", encoding="utf-8") as handle:
        handle.write('{"consultas": {"%s": {"proxima_nsu": %s, "espera_sefaz": true}}}' % (CNPJ, stored))
    pacing = restarted(main, folder, clock)
    due, _ = pacing.nsu_due(CNPJ)
    assert due == (clock() + due_in if due_in else 0.0)
    clock.advance(due_in)
    pacing.check_nsu_query(CNPJ)  # never a wait that does not end


def test_other_sections_of_the_state_file_are_kept(main, pacing, folder):
    folder.save_section("opcoes", {"ciencia_automatica": True})
    pacing.record_failure(CNPJ)
    assert folder.load_section("opcoes") == {"ciencia_automatica": True}


def test_the_time_shown_is_never_before_the_time_meant(main):
    import datetime

    moment = datetime.datetime(2026, 8, 3, 10, 15, 0)
    assert main.clock_text(moment.timestamp()) == "10:15"
    assert main.clock_text(moment.timestamp() + 0.5) == "10:16"
