"""The recipient's four events: signed documents the official schemas accept, the
justification's bounds, batches matched by key, and the service's rules as the
simulator applies them."""

import datetime
import re

import pytest
from lxml import etree
from test_event_signature import KEY, KEY_WITH_LETTERS, SAO_PAULO
from testbase import needs_xmlsec1, official_schema, xmlsec1_verify

NFE_NS = "http://www.portalfiscal.inf.br/nfe"
MOMENT = datetime.datetime(2026, 7, 11, 9, 30, 0, tzinfo=SAO_PAULO)
JUSTIFICATIVA = "Mercadoria devolvida sem entrada no estoque"
# tpEvento, xJust, descEvento the schemas fix
EVENTS = [
    ("210200", None, "Confirmacao da Operacao"),
    ("210210", None, "Ciencia da Operacao"),
    ("210220", None, "Desconhecimento da Operacao"),
    ("210240", JUSTIFICATIVA, "Operacao nao Realizada"),
]


def assert_valid(xml_bytes):
    root = etree.fromstring(xml_bytes)
    batch_schema = official_schema("envConfRecebto_v1.00.xsd")
    assert batch_schema.validate(root), batch_schema.error_log
    for evento in root.iter("{%s}evento" % NFE_NS):
        tp_evento = evento.findtext(".//{%s}tpEvento" % NFE_NS)
        detail_schema = official_schema("e%s_v1.00.xsd" % tp_evento)
        detail = evento.find(".//{%s}detEvento" % NFE_NS)
        assert detail_schema.validate(etree.ElementTree(etree.fromstring(etree.tostring(detail)))), \
            detail_schema.error_log


@pytest.mark.parametrize("key", [KEY, KEY_WITH_LETTERS], ids=["digits", "letters"])
@pytest.mark.parametrize("tp_evento, xjust, desc", EVENTS, ids=[e[0] for e in EVENTS])
def test_each_event_is_valid_and_signed(main, event_pki, tmp_path, tp_evento, xjust, desc, key):
    data = main.build_evento_xml(event_pki.cnpj, key, tp_evento, event_pki.pfx, event_pki.password,
                                 xjust=xjust, now=MOMENT, n_seq=2 if tp_evento != "210210" else 1)
    assert_valid(data)
    root = etree.fromstring(data)
    inf = root.find(".//{%s}infEvento" % NFE_NS)
    seq = "02" if tp_evento != "210210" else "01"
    assert inf.get("Id") == "ID%s%s%s" % (tp_evento, key, seq) and len(inf.get("Id")) == 54
    assert inf.findtext(".//{%s}descEvento" % NFE_NS) == desc
    assert inf.findtext(".//{%s}xJust" % NFE_NS) == xjust
    assert inf.findtext("{%s}dhEvento" % NFE_NS) == "2026-07-11T09:30:00-03:00"
    if shutil_has_xmlsec1():
        ok, output = xmlsec1_verify(data, event_pki.ca_pem, tmp_path, NFE_NS)
        assert ok, output


def shutil_has_xmlsec1():
    import shutil
    return shutil.which("xmlsec1") is not None


@needs_xmlsec1
def test_batch_of_twenty_each_signature_verifies(main, event_pki, tmp_path):
    keys = [KEY[:30] + "%014d" % n for n in range(20)]
    data = main.build_eventos_xml(event_pki.cnpj, [(k, "210210", None, 1) for k in keys],
                                  event_pki.pfx, event_pki.password, now=MOMENT)
    assert_valid(data)
    root = etree.fromstring(data)
    assert [e.findtext(".//{%s}chNFe" % NFE_NS) for e in root.iter("{%s}evento" % NFE_NS)] == keys
    # xmlsec1 checks the first signature of a document: check each event in a batch of its own.
    for index in (0, 19):
        single = main.build_eventos_xml(event_pki.cnpj, [(keys[index], "210210", None, 1)],
                                        event_pki.pfx, event_pki.password, now=MOMENT)
        ok, output = xmlsec1_verify(single, event_pki.ca_pem, tmp_path, NFE_NS)
        assert ok, output


def test_ciencia_document_is_the_generic_event(main, event_pki):
    assert main.build_ciencia_event_xml(event_pki.cnpj, KEY, event_pki.pfx, event_pki.password, now=MOMENT) == \
        main.build_evento_xml(event_pki.cnpj, KEY, "210210", event_pki.pfx, event_pki.password, now=MOMENT)


@pytest.mark.parametrize("value, expected", [
    ("a" * 14, "de 15 a 255 caracteres (tem 14)"),
    ("   " + "a" * 14 + "   ", "de 15 a 255 caracteres (tem 14)"),
    ("a" * 15, None),
    ("  Operação não ocorreu, ok  ", None),
    ("a" * 255, None),
    ("a" * 256, "de 15 a 255 caracteres (tem 256)"),
    ("primeira linha\nsegunda linha", "uma só linha"),
    ("mercadoria com defeito €", "caracteres que a SEFAZ não aceita"),
    ("mercadoria com\tdefeito", "caracteres que a SEFAZ não aceita"),
    ("mercadoria com\x85defeito", "caracteres que a SEFAZ não aceita"),
], ids=["14", "14 after trim", "15", "accents trimmed", "255", "256", "line break", "euro", "tab", "C1 control"])
def test_justification_bounds(main, event_pki, value, expected):
    if expected is None:
        trimmed = main.justificativa_evento(value)
        assert trimmed == value.strip()
        assert_valid(main.build_evento_xml(event_pki.cnpj, KEY, "210240", event_pki.pfx, event_pki.password,
                                           xjust=value, now=MOMENT))
    else:
        with pytest.raises(ValueError, match=re.escape(expected)):
            main.justificativa_evento(value)
        with pytest.raises(ValueError):
            main.build_evento_xml(event_pki.cnpj, KEY, "210240", event_pki.pfx, event_pki.password, xjust=value)


@pytest.mark.parametrize("eventos, message", [
    ([(KEY, "210210", None, 1)] * 2, "dois eventos da mesma NF-e"),
    ([(KEY[:30] + "%014d" % n, "210210", None, 1) for n in range(21)], "de 1 a 20 eventos"),
    ([(KEY, "210200", "justificativa qualquer", 1)], "Somente a Operação não Realizada"),
    ([(KEY, "110111", None, 1)], "não suportado"),
    ([(KEY, "210200", None, 21)], "Sequência de evento inválida"),
])
def test_batches_refused_before_signing(main, event_pki, eventos, message):
    with pytest.raises(ValueError, match=message):
        main.build_eventos_xml(event_pki.cnpj, eventos, event_pki.pfx, event_pki.password)


# ---------------------------------------------------------------- against the simulator


def send(main, folder, pki, now, *eventos):
    return main.enviar_eventos(folder, pki.cnpj, pki.company_pfx, pki.password, list(eventos), now=now())


def test_batch_answers_are_matched_by_key(main, pki, company, docs, folder, service_moment):
    live, cancelled = docs.res_nfe(numero=1), docs.res_nfe(numero=2, c_sit="3")
    unknown = docs.access_key(numero=3)
    company.add_many([live, cancelled])
    answers = send(main, folder, pki, service_moment, (unknown, "210210", None, 1), (cancelled.key, "210210", None, 1),
                   (live.key, "210210", None, 1))
    assert {key: cstat for key, (cstat, *_) in answers.items()} == {
        unknown: "136", cancelled.key: "650", live.key: "135"}


def test_service_rules_for_the_conclusive_answers(main, pki, company, docs, sim_clock, folder, service_moment):
    note, answered = docs.res_nfe(numero=7), docs.res_nfe(numero=6)
    company.add_many([note, answered])
    cases = [
        # (event, expected cStat)
        ((note.key, "210210", None, 1), "135"),
        ((note.key, "210210", None, 1), "573"),   # the same event again
        ((note.key, "210200", None, 1), "135"),
        ((note.key, "210200", None, 2), "135"),   # a second answer of a conclusive type counts
        ((note.key, "210200", None, 3), "594"),   # a third does not
        ((note.key, "210240", JUSTIFICATIVA, 1), "135"),
        ((answered.key, "210220", None, 1), "135"),
        ((answered.key, "210210", None, 1), "655"),  # no Ciência after a conclusive answer
    ]
    for evento, expected in cases:
        ((cstat, motivo, *_),) = send(main, folder, pki, service_moment, evento).values()
        assert cstat == expected, (evento, motivo)
    # After 180 days from the authorisation the service refuses (596), naming the deadline.
    other = docs.res_nfe(numero=8)
    company.add(other)
    sim_clock.advance(9 * 86400 + 181 * 86400)
    ((cstat, motivo, *_),) = send(main, folder, pki, service_moment, (other.key, "210220", None, 1)).values()
    assert cstat == "596" and motivo.endswith("prazo permitido para o evento: [180 dias]")
    assert "terminou" in main.evento_rejection_text("210220", cstat, motivo)


@pytest.mark.parametrize("authorised, received, expected", [
    ("2026-06-10T10:00:00-03:00", "2026-12-06T09:00:00-03:00", "135"),
    ("2026-06-10T10:00:00-03:00", "2026-12-08T09:00:00-03:00", "596"),
    ("2025-11-01T10:00:00-03:00", "2026-05-30T09:00:00-03:00", "596"),
])
def test_the_conclusive_deadline_as_the_service_and_the_monitor_count_it(main, pki, company, docs, sim_clock, folder,
                                                                         service_moment, authorised, received,
                                                                         expected):
    note = docs.res_nfe(numero=12, dh_emi=authorised)
    company.add(note)
    sim_clock.now = datetime.datetime.fromisoformat(received).timestamp()
    ((cstat, motivo, *_),) = send(main, folder, pki, service_moment, (note.key, "210200", None, 1)).values()
    assert cstat == expected, motivo
    # The Monitor's own rule agrees: it would not send what the service refuses.
    day = datetime.datetime.fromisoformat(received).date()
    refusal = main.manifestacao_refusal({"autorizacao": authorised}, {}, "210200", day)
    assert (refusal is None) == (expected == "135")


def test_desconhecimento_of_a_cancelled_note_is_651(main, pki, company, docs, folder, service_moment):
    cancelled = docs.res_nfe(numero=4, c_sit="3")
    company.add(cancelled)
    ((cstat, *_),) = send(main, folder, pki, service_moment, (cancelled.key, "210220", None, 1)).values()
    assert cstat == "651"


def test_after_a_ciencia_the_full_note_and_the_own_event_come_by_nsu(main, pki, company, docs, sim_clock, folder,
                                                                     service_moment):
    from sefaz_sim import evento as sim_evento

    summary = docs.res_nfe(numero=9)
    company.add(summary)
    sim_evento.withhold(company, docs.proc_nfe(summary.key, numero=9))
    result = main.consultar(folder, pki.cnpj, pki.company_pfx, pki.password, "0", "35")
    assert [f["completo"] for f in result.fatos] == [False]
    send(main, folder, pki, service_moment, (summary.key, "210210", None, 1))
    sim_clock.advance(3600)  # the service's hour after "nothing more"
    facts = main.consultar(folder, pki.cnpj, pki.company_pfx, pki.password, result.ult_nsu, "35").fatos
    kinds = [(f["tipo"], f.get("tp_evento") or f.get("completo")) for f in facts]
    assert kinds == [("manifestacao", "210210"), ("nfe", True)]


def test_batch_refused_as_a_whole_raises_with_the_service_words(main, pki, sefaz, docs, folder, service_moment):
    from sefaz_sim import evento as sim_evento

    sefaz.interpose(lambda request: sim_evento.answer(sefaz, "1", "215", "Rejeição: Falha no schema XML"))
    with pytest.raises(RuntimeError, match="recusou o lote de eventos. SEFAZ retornou 215: Rejeição: Falha no schema"):
        send(main, folder, pki, service_moment, (docs.access_key(numero=1), "210200", None, 1))
