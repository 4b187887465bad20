"""The register's rules for the recipient's events and its deadlines, without a window."""

import datetime

import pytest

AUTHORISED = "2026-07-01T10:00:00-03:00"
TODAY = datetime.date(2026, 7, 5)


def record(**fields):
    base = {"chave": "3" * 44, "numero": "1", "autorizacao": AUTHORISED}
    base.update(fields)
    return base


@pytest.mark.parametrize("fields, entry, tp_evento, today, expected", [
    ({}, {}, "210210", TODAY, None),
    ({}, {}, "210210", datetime.date(2026, 7, 12),
     "O prazo para registrar a Ciência da Operação terminou em 11/07/2026."),
    ({}, {"registrados": {"210210": 1}}, "210210", TODAY, "A Ciência da Operação desta NF-e já está registrada."),
    ({}, {"registrados": {"210220": 1}}, "210210", TODAY, "já tem uma manifestação conclusiva"),
    ({}, {"registrados": {"210200": 1}}, "210200", TODAY, None),
    ({}, {"registrados": {"210200": 2}}, "210200", TODAY, "já tem duas manifestações deste tipo"),
    ({}, {"registrados": {"210200": 2}}, "210240", TODAY, None),
    ({}, {}, "210200", datetime.date(2026, 12, 28), None),
    ({}, {}, "210200", datetime.date(2026, 12, 29), "terminou em 28/12/2026"),
    ({"cancelada": True}, {}, "210220", TODAY, "cancelada pelo emitente"),
    ({}, {"recusados": {"210200:1": "596: Rejeição"}}, "210200", TODAY, "já recusou este evento (596: Rejeição)"),
    ({"autorizacao": "", "emissao": "01/07/2026 10:00"}, {}, "210210", datetime.date(2026, 7, 12), "11/07/2026"),
], ids=["ciencia in time", "ciencia late", "ciencia twice", "ciencia after conclusive", "second confirmation",
        "third confirmation", "another conclusive type", "last day", "day after", "cancelled", "refused before",
        "date of issue when no authorisation"])
def test_what_is_not_sent(main, fields, entry, tp_evento, today, expected):
    refusal = main.manifestacao_refusal(record(**fields), entry, tp_evento, today)
    if expected is None:
        assert refusal is None
    else:
        assert refusal and expected in refusal


@pytest.mark.parametrize("authorised, last_day", [
    ("2026-07-01", "2026-12-28"),
    ("2026-03-02", "2026-08-29"),
    ("2024-12-31", "2025-06-29"),   # across a year's end
])
def test_the_conclusive_deadline_is_180_days_from_the_authorisation(main, authorised, last_day):
    assert main.conclusive_deadline(datetime.date.fromisoformat(authorised)) == datetime.date.fromisoformat(last_day)


@pytest.mark.parametrize("today, shown, near", [
    (datetime.date(2026, 11, 30), "28/12/2026 (faltam 28 dias)", False),
    (datetime.date(2026, 12, 13), "28/12/2026 (faltam 15 dias)", True),
    (datetime.date(2026, 12, 27), "28/12/2026 (falta 1 dia)", True),
    (datetime.date(2026, 12, 28), "28/12/2026 (vence hoje)", True),
    (datetime.date(2026, 12, 30), "28/12/2026 (venceu há 2 dias)", True),
])
def test_the_deadline_says_how_far_off_it_is(main, today, shown, near):
    awaiting = record(manifestacao="Ciência")
    assert (main.prazo_text(awaiting, today), main.prazo_proximo(awaiting, today)) == (shown, near)
    answered = record(manifestacao="Confirmada")
    assert (main.prazo_text(answered, today), main.prazo_proximo(answered, today)) == ("", False)


def test_answers_kept_and_latest_manifestation(main):
    entry, note = {}, record()
    assert main.record_evento_answer(entry, "210210", 1, "135", "ok")
    assert not main.record_evento_answer(entry, "210200", 1, "596", "Rejeição: prazo")
    assert entry == {"registrados": {"210210": 1}, "recusados": {"210200:1": "596: Rejeição: prazo"}}
    assert main.record_evento_answer(entry, "210200", 1, "573", "Duplicidade")  # the service holds it
    assert main.mark_manifestacao(note, "210200", "2026-07-03T10:00:00-03:00")
    assert not main.mark_manifestacao(note, "210210", "2026-07-02T10:00:00-03:00")  # older: the latest counts
    assert note["manifestacao"] == "Confirmada"


@pytest.mark.parametrize("autorizacao, emissao, prazo", [
    ("9999-12-31T23:59:59-03:00", "10/07/2026 10:15", "2027-01-06"),   # a stored date beyond any note's
    ("0001-01-01T00:00:00+00:00", "", None),
    ("", "31/12/9999 23:59", None),
])
def test_every_stored_date_is_checked_when_read(main, autorizacao, emissao, prazo):
    note = record(autorizacao=autorizacao, emissao=emissao, manifestacao="Ciência")
    assert str(main.prazo_manifestacao(note)) == str(prazo)
    assert main.prazo_ciencia(note) is None or prazo is not None
    main.row_values(note, note["chave"], False)   # listed without failing
    assert main.deadlines_due({note["chave"]: note}, {}, datetime.date(2026, 12, 25)) == (
        [] if prazo is None else [main.PrazoAviso(note["chave"], note, datetime.date.fromisoformat(prazo))])


def test_later_record_keeps_what_the_register_added(main):
    old = record(cancelada=True, motivo_cancelamento="Erro", manifestacao="Ciência", manifestacao_em="x",
                 arquivo="/xml/2_procNFe_v4.00.xsd.xml", schema="procNFe_v4.00.xsd")
    new = record(arquivo="/xml/9_resNFe_v1.01.xsd.xml", schema="resNFe_v1.01.xsd", valor="10.00")
    merged = main.merged_record(old, new)
    assert merged["cancelada"] is True and merged["motivo_cancelamento"] == "Erro"
    assert merged["manifestacao"] == "Ciência" and merged["valor"] == "10.00"
    assert merged["arquivo"] == "/xml/2_procNFe_v4.00.xsd.xml" and main.has_full_xml(merged)
    assert main.merged_record(None, new) == new


def test_document_facts(main, docs):
    key = docs.access_key(numero=5)
    when = "2026-07-11T09:00:00-03:00"
    summary_of_event = {"tipo": "cancelamento", "chave": key, "motivo": "", "em": when,
                        "protocolo": "135260000000777", "fonte": "resumo_evento"}
    cases = [
        (docs.res_evento(key), summary_of_event),
        (docs.res_evento(key, tp_evento="110112"), summary_of_event),
        # The full event's protocol is its registration's, not the note's protocol inside detEvento.
        (docs.proc_evento(key, justificativa="Erro de digitação"),
         {"tipo": "cancelamento", "chave": key, "motivo": "Erro de digitação", "em": when,
          "protocolo": "135260000000778", "fonte": "evento"}),
        (docs.res_nfe(key, numero=5, c_sit="3"),
         {"tipo": "cancelamento", "chave": key, "motivo": "", "em": "", "protocolo": "", "fonte": "situacao"}),
        (docs.res_evento(key, tp_evento="110110"), None),
        (docs.res_evento(key, tp_evento="210200"),
         {"tipo": "manifestacao", "chave": key, "tp_evento": "210200", "n_seq": 1, "em": when,
          "protocolo": "135260000000777", "registro": when}),
        (docs.res_nfe(key, numero=5, c_sit="2"), None),
    ]
    for doc, expected in cases:
        root = main.parse_xml(doc.xml)
        assert main.document_fact(main.extract_row("1", doc.schema, root), root) == expected, doc.xml


def test_automatic_ciencia_candidates_in_batches_of_twenty(main, folder):
    historico = {}
    for n in range(45):
        key = "3526070770536400011655001%09d1%09d" % (n + 1, n)
        historico[key] = record(chave=key, numero=str(n + 1), schema="resNFe_v1.01.xsd")
    first = list(historico)
    historico[first[0]]["manifestacao"] = "Ciência"
    historico[first[1]]["cancelada"] = True
    historico[first[2]]["schema"] = "procNFe_v4.00.xsd"
    historico[first[3]]["autorizacao"] = "2026-06-01T10:00:00-03:00"  # past the 10 days
    obligations = main.NoteObligations(historico, folder, clock=lambda: datetime.datetime(2026, 7, 5, 9, 0))
    batches = obligations.ciencia_batches()
    assert [len(batch) for batch in batches] == [20, 20, 1]
    assert {event[0] for batch in batches for event in batch} == set(first[4:])
    assert all(event[1:] == ("210210", None, 1) for batch in batches for event in batch)


def test_the_recipient_s_rules_skip_ct_e(main, folder):
    """The automatic Ciência, the deadlines, the awaiting card and the user's events leave CT-e
    alone, whether the record names its model or only its key does."""
    nfe_key = "3526070770536400011655001%09d1%09d" % (1, 1)
    cte = "3526070770536400011657001%09d1%09d" % (2, 2)
    cte_os_unnamed = "3526070770536400011667001%09d1%09d" % (3, 3)
    historico = {
        nfe_key: record(chave=nfe_key, numero="1", schema="resNFe_v1.01.xsd"),
        cte: record(chave=cte, numero="2", modelo="57", schema="procCTe_v4.00.xsd"),
        cte_os_unnamed: record(chave=cte_os_unnamed, numero="3", schema="procCTeOS_v4.00.xsd"),
    }
    obligations = main.NoteObligations(historico, folder, clock=lambda: datetime.datetime(2026, 7, 5, 9, 0))
    assert [event[0] for batch in obligations.ciencia_batches() for event in batch] == [nfe_key]
    assert obligations.ciencia_batches(only=[cte, cte_os_unnamed]) == []
    for key in (cte, cte_os_unnamed):
        for tp_evento in ("210210", "210200", "210220", "210240"):
            assert "é um CT-e" in obligations.refusal(key, tp_evento)
    # A CT-e record that somehow holds a Ciência is neither awaiting an answer nor announced.
    for member in historico:
        historico[member]["manifestacao"] = "Ciência"
        historico[member]["autorizacao"] = "2026-01-20T10:00:00-03:00"
    assert [main.aguardando_manifestacao(historico[key]) for key in historico] == [True, False, False]
    assert main.prazo_text(historico[cte]) == ""
    assert [aviso.chave for aviso in obligations.deadlines_to_announce()] == [nfe_key]
