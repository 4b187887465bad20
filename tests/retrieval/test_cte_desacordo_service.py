"""The taker's disagreement against the simulator's CT-e authorizers, over HTTPS
with the company's client certificate.

The Monitor's own path (`DesacordoServico`) registers, withdraws and keeps the
procEventoCTe; requests built by hand show that the authorizers refuse what
the MOC CT-e 4.00 says they refuse, with its codes.
"""

import datetime

import pytest
from ctedocs import cte_key, proc_cte
from lxml import etree
from testbase import FIXTURES_DIR

CTE_NS = "http://www.portalfiscal.inf.br/cte"
DS_NS = "http://www.w3.org/2000/09/xmldsig#"
XOBS = "Carga entregue com avarias, frete cobrado a maior"
DAY = 86400


@pytest.fixture
def cte_sim(sefaz):
    from sefaz_sim import cte_evento

    return cte_evento


@pytest.fixture
def servico(main, folder, sefaz, pki, service_moment):
    return main.DesacordoServico(folder, pki.cnpj, pki.company_pfx, pki.password, clock=service_moment)


@pytest.fixture
def known_cte(sefaz, cte_sim, pki):
    """A CT-e of a carrier in SP (authorizer SP) the company takes, held by the authorizers."""
    key, xml = proc_cte(pki.cnpj)
    cte_sim.know_document(sefaz, xml)
    return key, xml


def _schema(name):
    return etree.XMLSchema(etree.parse(str(FIXTURES_DIR / "xsd-cte" / name)))


def test_disagreement_registered_kept_and_withdrawn(main, folder, servico, known_cte, sefaz, cte_sim):
    key, xml = known_cte
    resposta = servico.registrar(xml, XOBS)
    assert (resposta.cstat, resposta.motivo, resposta.registrado) == (
        "135", "Evento registrado e vinculado a CT-e", True)
    assert len(resposta.protocolo) == 15 and resposta.registrado_em
    assert cte_sim.state(sefaz).served == [("SP", "135")]
    # The event kept whole beside the documents, in the official form.
    proc = etree.parse(resposta.arquivo).getroot()
    assert resposta.arquivo.endswith("ID610110%s001_procEventoCTe_v4.00.xsd.xml" % key)
    assert _schema("procEventoCTe_v4.00.xsd").validate(proc), _schema("procEventoCTe_v4.00.xsd").error_log
    assert proc.findtext(f".//{{{CTE_NS}}}nProt") == resposta.protocolo

    again = servico.registrar(xml, XOBS)
    assert again.ja_registrado and not again.registrado
    assert (again.cstat, again.protocolo) == ("631", resposta.protocolo)

    cancel = servico.cancelar(xml, resposta.protocolo)
    assert (cancel.cstat, cancel.tp_evento) == ("135", "610111") and cancel.protocolo != resposta.protocolo
    assert _schema("procEventoCTe_v4.00.xsd").validate(etree.parse(cancel.arquivo))
    # Withdrawn once: the same protocol has no disagreement left to withdraw.
    twice = servico.cancelar(xml, resposta.protocolo, n_seq=2)
    assert twice.cstat == "866"
    # A new disagreement after the withdrawal takes the next sequence.
    renewed = servico.registrar(xml, XOBS, n_seq=2)
    assert renewed.cstat == "135"
    assert [(e.tp_evento, e.n_seq, e.cancelado) for e in cte_sim.registered(sefaz, key)] == [
        ("610110", 1, True), ("610111", 1, False), ("610110", 2, False)]


def test_withdrawal_without_a_disagreement(servico, known_cte):
    _key, xml = known_cte
    resposta = servico.cancelar(xml, "135260000000042")
    assert resposta.cstat == "866" and not resposta.registrado and not resposta.arquivo
    assert resposta.motivo.startswith("Rejeição:Protocolo do evento a ser cancelado não existe")


@pytest.mark.parametrize("cuf, autorizador", [("43", "SVRS"), ("26", "SVSP"), ("31", "MG"), ("50", "MS"),
                                              ("51", "MT"), ("41", "PR"), ("35", "SP")])
def test_each_authorizer_on_its_own_address(servico, sefaz, cte_sim, pki, cuf, autorizador):
    key, xml = proc_cte(pki.cnpj, cuf=cuf)
    cte_sim.know_document(sefaz, xml)
    assert servico.registrar(xml, XOBS).cstat == "135"
    assert cte_sim.state(sefaz).served == [(autorizador, "135")]


def test_wrong_authorizer_refuses(servico, sefaz, cte_sim, pki, monkeypatch):
    key, xml = proc_cte(pki.cnpj, cuf="43")
    cte_sim.know_document(sefaz, xml)
    # A setting that sends SVRS's events to São Paulo's service.
    monkeypatch.setenv("TAVRO_CTE_EVENTO_URL_SVRS", sefaz.url(cte_sim.AUTORIZADORES["SP"][1]))
    resposta = servico.registrar(xml, XOBS)
    assert (resposta.cstat, resposta.motivo) == ("410", "Rejeição: UF não atendida pelo WebService")


def test_after_45_days_refused_by_the_service(main, folder, sefaz, cte_sim, pki, sim_clock,
                                                                service_moment):
    # The Monitor checks the deadline before sending; a PC's clock behind the service's shows its own refusal.
    key, xml = proc_cte(pki.cnpj)
    cte_sim.know_document(sefaz, xml)
    sim_clock.advance(44 * DAY)
    early = main.DesacordoServico(folder, pki.cnpj, pki.company_pfx, pki.password,
                                  clock=lambda: datetime.datetime(2026, 7, 20, tzinfo=service_moment().tzinfo))
    resposta = early.registrar(xml, XOBS)
    assert (resposta.cstat, resposta.motivo) == (
        "787", "Rejeição: Data do evento de Prestação do Serviço em desacordo deve ocorrer em até 45 dias da "
               "autorização do CTe")


# -- requests built by hand --------------------------------------------------------


def _resigned(main, pki, xml, change):
    """The event with `change(infEvento)` applied, signed again with the company's key."""
    root = etree.fromstring(xml)
    inf = root.find(f"{{{CTE_NS}}}infEvento")
    root.remove(root.find(f"{{{DS_NS}}}Signature"))
    change(inf)
    key, cert = main._load_pfx_key_cert(pki.company_pfx, pki.password)
    main._sign_inf_evento(inf, key, cert)
    return etree.tostring(root, xml_declaration=True, encoding="utf-8")


def _set(name, value):
    def change(inf):
        inf.find(f".//{{{CTE_NS}}}{name}").text = value
    return change


def _post(main, sefaz, pki, body, path, action=None):
    with main.make_session(pki.company_pfx, pki.password) as session:
        reply = session.post(sefaz.url(path), data=body, timeout=30, headers=main.soap_headers(
            action or main.CTE_EVENTO_ACTION, "teste"))
    return reply.status_code, etree.fromstring(reply.content)


def _answer(main, sefaz, pki, cte_sim, event_xml, autorizador="SP"):
    body = main.build_evento_cte_envelope(etree.fromstring(event_xml))
    status, root = _post(main, sefaz, pki, body, cte_sim.AUTORIZADORES[autorizador][1])
    assert status == 200
    ret = root.find(f".//{{{CTE_NS}}}retEventoCTe")
    return ret.findtext(f".//{{{CTE_NS}}}cStat"), ret.findtext(f".//{{{CTE_NS}}}xMotivo")


@pytest.fixture
def event(main, pki, known_cte, service_moment):
    key, _xml = known_cte
    return main.build_evento_cte_xml(pki.cnpj, key, "610110", XOBS, pki.company_pfx, pki.password,
                                     now=service_moment())


@pytest.mark.parametrize("case, change, cstat, motivo", [
    ("as built", None, "135", "Evento registrado e vinculado a CT-e"),
    ("cOrgao of another UF", _set("cOrgao", "43"), "677", "Rejeição: Órgão de recepção do evento inválido"),
    ("homologation", _set("tpAmb", "2"), "252", "Rejeição: Ambiente informado diverge do Ambiente de recebimento"),
    ("a branch of the taker", _set("CNPJ", "11222333000262"), "755",
     "Rejeição: Autor do evento prestação do serviço em desacordo deve ser o tomador do serviço do CTe"),
    ("another CNPJ root", _set("CNPJ", "11444777000161"), "213",
     "Rejeição: CNPJ-Base do Emitente difere do CNPJ-Base do Certificado Digital"),
    ("Id of another sequence", lambda inf: inf.set("Id", inf.get("Id")[:-3] + "002"), "628",
     "Rejeição: Erro Atributo ID do evento não corresponde a concatenação dos campos (“ID” + tpEvento + chCTe "
     "+ nSeqEvento)"),
    ("the NF-e's description", _set("descEvento", "Ciencia da Operacao"), "630",
     "Rejeição: Falha no Schema XML específico para o evento"),
    ("an observation under 15 characters", _set("xObs", "Frete errado"), "630",
     "Rejeição: Falha no Schema XML específico para o evento"),
    ("dated ahead of the service", _set("dhEvento", "2026-07-12T10:00:00-03:00"), "635",
     "Rejeição: A data do evento não pode ser maior que a data do processamento"),
    ("dated before the authorisation", _set("dhEvento", "2026-07-10T07:00:00-03:00"), "634",
     "Rejeição: A data do evento não pode ser menor que a data de emissão do CTe"),
])
def test_service_rules(main, sefaz, pki, cte_sim, event, case, change, cstat, motivo):
    xml = event if change is None else _resigned(main, pki, event, change)
    assert _answer(main, sefaz, pki, cte_sim, xml) == (cstat, motivo)


def test_unknown_cte_and_key_faults(main, sefaz, pki, cte_sim, service_moment):
    unknown = cte_key(numero=99)
    xml = main.build_evento_cte_xml(pki.cnpj, unknown, "610110", XOBS, pki.company_pfx, pki.password,
                                    now=service_moment())
    assert _answer(main, sefaz, pki, cte_sim, xml)[0] == "217"
    nfe_key = cte_key(numero=99, mod="55")
    xml = main.build_evento_cte_xml(pki.cnpj, nfe_key, "610110", XOBS, pki.company_pfx, pki.password,
                                    now=service_moment())
    assert _answer(main, sefaz, pki, cte_sim, xml)[0] == "236"
    gtve = cte_key(numero=99, mod="64")
    xml = main.build_evento_cte_xml(pki.cnpj, gtve, "610110", XOBS, pki.company_pfx, pki.password,
                                    now=service_moment())
    assert _answer(main, sefaz, pki, cte_sim, xml) == (
        "595", "Rejeição: Chave de acesso inválida (modelo diferente de 57 ou 67)")


def test_cancelled_and_substituted_cte(main, sefaz, pki, cte_sim, known_cte, event):
    key, _xml = known_cte
    cte_sim.state(sefaz).ctes[key].situacao = "cancelado"
    assert _answer(main, sefaz, pki, cte_sim, event)[0] == "218"
    cte_sim.state(sefaz).ctes[key].situacao = "autorizado"
    cte_sim.state(sefaz).ctes[key].substituido = True
    assert _answer(main, sefaz, pki, cte_sim, event) == ("664", "Rejeição: Evento não permitido para CTe Substituído")


def test_signature_and_form(main, sefaz, pki, cte_sim, event):
    tampered = event.replace(b"avarias", b"atrasos")
    assert _answer(main, sefaz, pki, cte_sim, tampered) == ("297", "Rejeição: Assinatura difere do calculado")
    foreign = _resigned(main, pki, event, lambda inf: etree.SubElement(
        inf.find(f".//{{{CTE_NS}}}evPrestDesacordo"), "{urn:outro}extra"))
    assert _answer(main, sefaz, pki, cte_sim, foreign) == ("598", "Rejeição: Usar somente o namespace padrão do CTe")
    # dhEvento carries its UTC offset (TDateTimeUTC); a bare local time or a "Z" is a schema fault.
    for moment in ("2026-07-11T10:00:00", "2026-07-11T13:00:00Z"):
        cstat, motivo = _answer(main, sefaz, pki, cte_sim, _resigned(main, pki, event, _set("dhEvento", moment)))
        assert cstat == "215" and "dhEvento" in motivo and len(motivo) <= 255  # xMotivo's own limit
    body = main.build_evento_cte_envelope(etree.fromstring(event))
    latin = body.replace(b"encoding='utf-8'", b"encoding='ISO-8859-1'")
    assert latin != body
    status, root = _post(main, sefaz, pki, latin, cte_sim.AUTORIZADORES["SP"][1])
    assert (status, root.findtext(f".//{{{CTE_NS}}}cStat")) == (200, "402")
    unsigned = etree.fromstring(event)
    unsigned.remove(unsigned.find(f"{{{DS_NS}}}Signature"))
    cstat, motivo = _answer(main, sefaz, pki, cte_sim, etree.tostring(unsigned))
    assert cstat == "215" and motivo.startswith("Rejeição: Falha no schema XML: ")


def test_only_the_published_operation(main, sefaz, pki, cte_sim, event):
    body = main.build_evento_cte_envelope(etree.fromstring(event))
    path = cte_sim.AUTORIZADORES["SP"][1]
    status, root = _post(main, sefaz, pki, body, path, action=main.CTE_NAMESPACE + "/wsdl/CTeRecepcaoEvento/x")
    assert status == 500 and "did not recognize" in etree.tostring(root, encoding="unicode")
    # The NF-e event envelope (nfeDadosMsg) is not this operation's message.
    nfe_body = main.build_evento_envelope(etree.fromstring(event))
    status, root = _post(main, sefaz, pki, nfe_body, path)
    assert status == 500 and "nfeDadosMsg" in etree.tostring(root, encoding="unicode")
