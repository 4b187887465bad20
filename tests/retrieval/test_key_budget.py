"""The DANFE retrieval under the budget of queries by key, against the simulator:
the Monitor stops before the service would block the company, and a block met
anyway holds every later query."""

import datetime

import pytest

from sefaz_sim import documents
from sefaz_sim import distribution as sim_distribution

CUF_SP = "35"
BRASILIA = datetime.timezone(datetime.timedelta(hours=-3))


def retrieve(main, folder, pki, key, pacing):
    # The company's clock agrees with the service's, whose clock the pacing reads.
    return main.obter_xml_completo(folder, pki.cnpj, pki.company_pfx, pki.password, key, CUF_SP,
                                   sleep=lambda seconds: None, pacing=pacing,
                                   now=lambda: datetime.datetime.fromtimestamp(pacing.clock(), BRASILIA))


def test_the_monitor_never_makes_the_21st_query_by_key_in_an_hour(main, pki, sefaz, company, sim_clock, folder):
    notes = [documents.proc_nfe(numero=n) for n in range(1, 12)]
    for full in notes:
        company.add_many([documents.res_nfe(full.key, numero=int(full.key[25:34])), full])
    pacing = main.QueryPacing(folder, clock=sim_clock)
    for full in notes[:10]:  # a query, the event, a query that gets the XML: two queries each
        assert retrieve(main, folder, pki, full.key, pacing).endswith(".xml")
    before = len(sefaz.received)
    with pytest.raises(main.ConsultaAdiada) as raised:
        retrieve(main, folder, pki, notes[10].key, pacing)
    assert str(raised.value).startswith("Limite de 20 consultas por chave em uma hora atingido.")
    assert len(sefaz.received) == before  # nothing was sent

    sim_clock.advance(61 * 60)
    assert retrieve(main, folder, pki, notes[10].key, pacing).endswith(".xml")
    answers = [open(main.os.path.join(folder.log_dir, name), "rb").read() for name in main.os.listdir(folder.log_dir)
               if name.startswith("resposta_chave_")]
    assert answers and not any(b">656<" in body for body in answers)


def test_a_block_met_by_key_holds_every_query_for_the_hour(main, pki, sefaz, company, sim_clock, folder):
    full = documents.proc_nfe(numero=9)
    company.add(full)
    pacing = main.QueryPacing(folder, clock=sim_clock)
    sefaz.interpose(lambda request: sim_distribution.answer(sefaz, "656", 0, 0,
                                                            motivo=sim_distribution.MOTIVO_656_SINGLE_LIMIT))
    with pytest.raises(main.SefazBloqueio):
        retrieve(main, folder, pki, full.key, pacing)
    sent = len(sefaz.received)
    with pytest.raises(main.ConsultaAdiada, match="A SEFAZ só permite nova consulta"):
        retrieve(main, folder, pki, full.key, pacing)
    with pytest.raises(main.ConsultaAdiada):
        main.consultar(folder, pki.cnpj, pki.company_pfx, pki.password, "0", CUF_SP, pacing=pacing)
    assert len(sefaz.received) == sent
