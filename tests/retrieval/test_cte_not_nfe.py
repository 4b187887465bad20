"""The NF-e services are never spent on a CT-e's key, whoever asks: no recipient's event (the
automatic Ciência included) and no query by key goes out for one, and the hour's budget of
queries by key is untouched. Against the simulator, which records every request it receives."""

import pytest
from datafiles import cte_key

from sefaz_sim import documents

CUF_SP = "35"
CTE_KEYS = [cte_key(12, modelo) for modelo in ("57", "67", "64")]


class CountingPacing:
    """The real pacing, counting the queries by key it grants."""

    def __init__(self, pacing):
        self.pacing = pacing
        self.taken = 0

    def take_key_query(self, cnpj):
        self.taken += 1
        return self.pacing.take_key_query(cnpj)

    def __getattr__(self, name):
        return getattr(self.pacing, name)


@pytest.mark.parametrize("key", CTE_KEYS, ids=["CT-e", "CT-e OS", "GTV-e"])
@pytest.mark.parametrize("tp_evento", ["210210", "210200", "210220", "210240"])
def test_no_recipient_event_is_sent_for_a_ct_e_key(main, pki, sefaz, folder, key, tp_evento):
    xjust = "Mercadoria nunca foi entregue" if tp_evento == "210240" else None
    with pytest.raises(main.ChaveDeCTe, match="vale só para NF-e"):
        main.enviar_eventos(folder, pki.cnpj, pki.company_pfx, pki.password, [(key, tp_evento, xjust, 1)])
    # Not even beside an NF-e in the same batch: the whole batch stays home.
    nfe = documents.proc_nfe(numero=7).key
    with pytest.raises(main.ChaveDeCTe):
        main.enviar_eventos(folder, pki.cnpj, pki.company_pfx, pki.password,
                            [(nfe, "210210", None, 1), (key, tp_evento, xjust, 1)])
    assert sefaz.received == []


@pytest.mark.parametrize("key", CTE_KEYS, ids=["CT-e", "CT-e OS", "GTV-e"])
def test_no_query_by_key_and_no_ciencia_for_a_ct_e_key(main, pki, sefaz, folder, sim_clock, key):
    with pytest.raises(main.ChaveDeCTe, match="Ciência da Operação vale só para NF-e"):
        main.enviar_ciencia_operacao(folder, pki.cnpj, pki.company_pfx, pki.password, key)
    pacing = CountingPacing(main.QueryPacing(folder, clock=sim_clock))
    with pytest.raises(main.ChaveDeCTe, match="consulta por chave vale só para NF-e"):
        main.consultar_por_chave(folder, pki.cnpj, pki.company_pfx, pki.password, key, CUF_SP, pacing=pacing)
    asked = []
    with pytest.raises(main.ChaveDeCTe) as raised:
        main.obter_xml_completo(folder, pki.cnpj, pki.company_pfx, pki.password, key, CUF_SP,
                                sleep=lambda seconds: None, pacing=pacing,
                                registrar_ciencia=lambda: asked.append(True) or True)
    assert main.user_error_text(raised.value).startswith("A chave %s é de um" % key)
    assert sefaz.received == [] and pacing.taken == 0 and asked == []
