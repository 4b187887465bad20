"""The taker's 45-day deadline to disagree with a CT-e, among the company's obligations, without a window."""

import datetime

import pytest
from ctedocs import cte_key, cte_record

TODAY = datetime.date(2026, 7, 20)


def records(**variants):
    """One CT-e record per variant (name -> fields that differ), numbered in order."""
    historico = {}
    for number, (name, fields) in enumerate(variants.items(), 1):
        key = cte_key(numero=number)
        fields = {"autorizacao": "2026-07-10T08:05:00-03:00", **fields}
        historico[key] = cte_record(key, "/nada/%s.xml" % name, numero=str(number), **fields)
    return historico


def listed(main, historico, today=TODAY):
    return [aviso.registro["numero"] for aviso in main.desacordo_prazos(historico, today)]


def test_which_cte_are_listed(main):
    substitute = cte_key(numero=99)
    historico = records(
        taker={},
        taker_os={"modelo": "67", "papel": "tomador"},
        recipient_only={"papel": "destinatário"},
        gtve={"modelo": "64", "papel": "tomador"},
        nfe={"modelo": "55"},
        disagreed={"manifestacao": "Em desacordo"},
        withdrawn={"manifestacao": "Sem desacordo"},
        cancelled={"situacao": "Cancelada", "cancelada": True},
        substituted={},
        late={"autorizacao": "2026-06-01T10:00:00-03:00"},
        issue_date_only={"emissao": "12/07/2026 10:00"},
    )
    historico[substitute] = cte_record(substitute, "/nada/s.xml", numero="99", papel="remetente",
                                       substitui=cte_key(numero=9), tpCTe="3")
    del historico[cte_key(numero=11)]["autorizacao"]
    avisos = main.desacordo_prazos(historico, TODAY)
    assert [aviso.registro["numero"] for aviso in avisos] == ["1", "2", "11"]
    assert [aviso.prazo for aviso in avisos] == [datetime.date(2026, 8, 24)] * 2 + [datetime.date(2026, 8, 26)]
    assert {aviso.tipo for aviso in avisos} == {"desacordo"}
    # The NF-e deadlines know nothing of them.
    assert main.deadlines_due(historico, {}, TODAY) == []


@pytest.mark.parametrize("today, shown", [
    (datetime.date(2026, 8, 24), ["1"]),   # the last day
    (datetime.date(2026, 8, 25), []),      # the day after
])
def test_the_deadline_is_45_days_from_the_authorisation(main, today, shown):
    assert listed(main, records(taker={}), today) == shown


def test_announced_once_in_the_last_days(main, folder):
    historico = records(first={}, second={"autorizacao": "2026-07-12T08:00:00-03:00"})
    clock = {"now": datetime.datetime(2026, 8, 18, 9, 0)}
    obligations = main.NoteObligations(historico, folder, clock=lambda: clock["now"])
    assert obligations.deadlines_to_announce() == []          # 6 days before the first deadline
    clock["now"] = datetime.datetime(2026, 8, 19, 9, 0)
    due = obligations.deadlines_to_announce()
    assert [(aviso.registro["numero"], aviso.tipo) for aviso in due] == [("1", "desacordo")]
    assert obligations.deadlines_to_announce() == []          # told once
    clock["now"] = datetime.datetime(2026, 8, 21, 9, 0)
    assert [aviso.registro["numero"] for aviso in obligations.deadlines_to_announce()] == ["2"]
    # Kept in the state file: another Monitor does not tell them again.
    again = main.NoteObligations(historico, folder, clock=lambda: clock["now"])
    assert again.deadlines_to_announce() == []
    assert [aviso.registro["numero"] for aviso in again.desacordo_prazos()] == ["1", "2"]


def test_notification_text(main):
    historico = records(first={}, second={"autorizacao": "2026-07-12T08:00:00-03:00"})
    avisos = main.desacordo_prazos(historico, TODAY)
    assert main.desacordo_deadlines_text(avisos[:1]) == (
        "O prazo para registrar desacordo com o CT-e 1 de TRANSPORTES RÁPIDOS LTDA termina em 24/08/2026.")
    assert main.desacordo_deadlines_text(avisos) == (
        "2 CT-e em que a empresa é tomadora só aceitam desacordo até 26/08/2026 (o primeiro até 24/08/2026).")


def test_registered_disagreement_leaves_the_list(main, folder):
    historico = records(taker={})
    key = next(iter(historico))
    obligations = main.NoteObligations(historico, folder, clock=lambda: datetime.datetime(2026, 7, 20, 9, 0))
    refused = main.RespostaDesacordo("787", "Rejeição", tp_evento="610110", n_seq=1)
    assert obligations.record_desacordo(key, refused, "2026-07-20T09:00:00-03:00") is False
    assert len(obligations.desacordo_prazos()) == 1
    answer = main.RespostaDesacordo("135", "Evento registrado e vinculado a CT-e", "135260000000001",
                                    "2026-07-20T09:00:02-03:00", "610110", 1)
    assert obligations.record_desacordo(key, answer, "2026-07-20T09:00:00-03:00")
    record = historico[key]
    assert (record["manifestacao"], record["manifestacao_protocolo"]) == ("Em desacordo", "135260000000001")
    assert obligations.desacordo_prazos() == []
    assert obligations.next_n_seq(key, "610110") == 2 and obligations.next_n_seq(key, "610111") == 1
    withdrawn = main.RespostaDesacordo("135", "Evento registrado e vinculado a CT-e", "135260000000002",
                                       "2026-07-21T10:00:00-03:00", "610111", 1)
    assert obligations.record_desacordo(key, withdrawn, "2026-07-21T10:00:00-03:00")
    assert record["manifestacao"] == "Sem desacordo"
    assert obligations.desacordo_prazos() == []
    # The event log survives in the state file.
    reread = main.NoteObligations(historico, folder)
    assert reread.eventos[key]["registrados"] == {"610110": 1, "610111": 1}
