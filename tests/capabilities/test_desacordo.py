"""The taker's disagreement with a CT-e from the register's row, without a window, against the
simulator's CT-e authorizers."""

import os

from ctedocs import CARRIER_NAME, cte_record, proc_cte

XOBS = "Carga entregue com avarias e fora do prazo combinado"
DAY = 86400


def _stored(headless, pki, sefaz, **cte_args):
    """A CT-e in the company's XML folder and in its history; the authorizers hold it."""
    from sefaz_sim import cte_evento

    key, xml = proc_cte(pki.cnpj, **cte_args)
    path = os.path.join(headless.main.DATA_DIR, "xml", "%s_procCTe_v4.00.xsd.xml" % key)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as handle:
        handle.write(xml)
    cte_evento.know_document(sefaz, xml)
    papel = "destinatário, tomador" if cte_args.get("tomador", "destinatário") == "destinatário" else "destinatário"
    return key, cte_record(key, path, papel=papel, numero=str(cte_args.get("numero", 7)),
                           autorizacao="2026-07-10T08:05:00-03:00")


def test_disagreement_registered_shown_and_withdrawn(headless, pki, sefaz, feedback, main):
    key, record = _stored(headless, pki, sefaz)
    other_key, other = _stored(headless, pki, sefaz, numero=8, tomador="remetente")
    headless.write("historico_notas.json", {key: record, other_key: other})
    headless.configure(pki)
    desacordos = headless.company.desacordos
    assert desacordos.actions([key]) == {"desacordo": True, "cancelar_desacordo": False}
    assert desacordos.actions([other_key]) == {"desacordo": False, "cancelar_desacordo": False}
    assert desacordos.actions([key, other_key]) == {"desacordo": False, "cancelar_desacordo": False}
    assert [aviso.chave for aviso in headless.register.obligations.desacordo_prazos()] == [key]

    feedback.typed = ["curto demais", XOBS]
    desacordos.request(key)
    headless.settle()
    kinds = [(kind, title) for kind, title, _text in feedback.boxes]
    assert kinds == [("showerror", "Justificativa inválida"), ("confirm", "Serviço em desacordo"),
                     ("showinfo", "Serviço em desacordo")]
    question, answer = feedback.boxes[1][2], feedback.boxes[2][2]
    assert "CT-e 7 de %s" % CARRIER_NAME in question and "Valor do serviço: R$ 1.234,56" in question
    assert "Observação: %s" % XOBS in question and key in question
    stored = headless.read("historico_notas.json")[key]
    assert stored["manifestacao"] == "Em desacordo" and len(stored["manifestacao_protocolo"]) == 15
    assert answer == "A SEFAZ registrou o desacordo com o CT-e 7 de %s.\n\nProtocolo %s, registrado em %s." % (
        CARRIER_NAME, stored["manifestacao_protocolo"], main.format_date(stored["manifestacao_registro"]))
    assert headless.register.cells(next(r for r in headless.register.rows() if r.key == key)).manifestacao == \
        "Em desacordo"
    assert os.path.isfile(os.path.join(main.DATA_DIR, "xml", "ID610110%s001_procEventoCTe_v4.00.xsd.xml" % key))
    assert headless.register.obligations.desacordo_prazos() == []
    assert desacordos.actions([key]) == {"desacordo": False, "cancelar_desacordo": True}
    desacordos.request(key)
    assert feedback.boxes[-1][0] == "showinfo" and "já está registrado" in feedback.boxes[-1][2]

    feedback.boxes.clear()
    desacordos.request_cancel(key)
    headless.settle()
    assert [kind for kind, _title, _text in feedback.boxes] == ["confirm", "showinfo"]
    assert stored["manifestacao_protocolo"] in feedback.boxes[0][2]
    assert feedback.boxes[1][2].startswith("A SEFAZ registrou o cancelamento do desacordo com o CT-e 7")
    assert headless.read("historico_notas.json")[key]["manifestacao"] == "Sem desacordo"
    # Still within the 45 days: the taker may disagree again (the next sequence).
    assert desacordos.actions([key]) == {"desacordo": True, "cancelar_desacordo": False}


def test_refused_before_anything_is_sent(headless, pki, sefaz, feedback):
    from sefaz_sim import cte_evento

    key, record = _stored(headless, pki, sefaz)
    other_key, other = _stored(headless, pki, sefaz, numero=8, tomador="remetente")
    other["papel"] = "destinatário, tomador"  # the register believes otherwise; the stored CT-e decides
    headless.write("historico_notas.json", {key: record, other_key: other})
    headless.configure(pki)
    desacordos = headless.company.desacordos
    desacordos.request(other_key)
    assert feedback.boxes[-1][0] == "showwarning" and "não é a tomadora" in feedback.boxes[-1][2]
    headless.env.advance(45 * DAY)
    assert desacordos.actions([key])["desacordo"] is False
    desacordos.request(key)
    assert feedback.boxes[-1][0] == "showwarning" and "terminou em 24/08/2026 08:05" in feedback.boxes[-1][2]
    assert feedback.justification_asked == [] and cte_evento.state(sefaz).served == []


def test_service_refusal_is_told(headless, pki, sefaz, feedback, sim_clock):
    key, record = _stored(headless, pki, sefaz)
    headless.write("historico_notas.json", {key: record})
    headless.configure(pki)
    sim_clock.advance(46 * DAY)  # the PC's clock is behind the service's, which finds the 45 days past
    feedback.typed = [XOBS]
    headless.company.desacordos.request(key)
    headless.settle()
    kind, _title, text = feedback.boxes[-1]
    assert kind == "showerror" and text.startswith("Não foi possível registrar o desacordo. O prazo de 45 dias")
    assert "SEFAZ retornou 787: Rejeição: Data do evento de Prestação do Serviço em desacordo" in text
    assert "manifestacao" not in headless.read("historico_notas.json")[key]


def test_a_cte_substituted_by_a_later_one_takes_no_disagreement(headless, pki, sefaz, feedback):
    key, record = _stored(headless, pki, sefaz)
    later_key, later = _stored(headless, pki, sefaz, numero=9)
    later.update(tpCTe="3", substitui=key)
    headless.write("historico_notas.json", {key: record, later_key: later})
    headless.configure(pki)
    desacordos = headless.company.desacordos
    assert desacordos.actions([key]) == {"desacordo": False, "cancelar_desacordo": False}
    assert desacordos.actions([later_key]) == {"desacordo": True, "cancelar_desacordo": False}
    assert [aviso.chave for aviso in headless.register.obligations.desacordo_prazos()] == [later_key]
    desacordos.request(key)
    assert feedback.boxes[-1][0] == "showwarning" and "substitui (ou anula)" in feedback.boxes[-1][2]
    assert not sefaz.received_cte
