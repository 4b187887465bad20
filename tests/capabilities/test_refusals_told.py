"""Every refusal the services make, as the user meets it through the Monitor: the query by
NSU, the DANFE's query by key and the recipient's events, each against the simulator with
the Portuguese text the user reads and no retry that could only be refused again."""

import datetime

import pytest
from datafiles import make_note

from sefaz_sim import distribution, documents
from sefaz_sim import evento as sim_evento

CNPJ = "11222333000181"
OTHER = documents.cnpj_with_check_digits("998887770001")
BRASILIA = datetime.timezone(datetime.timedelta(hours=-3))


@pytest.fixture
def desk(headless, pki, sefaz):
    def start(history=None, ult_nsu="0"):
        headless.write("config.json", {"cnpj": CNPJ, "cert": str(pki.company_pfx), "ult_nsu": ult_nsu, "uf": "SP",
                                       "autostart": True})
        if history:
            headless.write("historico_notas.json", {record["chave"]: record for record in history})
        headless.start()
        headless.form.password = pki.password
        return headless
    return start


def listed(doc, **fields):
    """A history record of the note of `doc`, as a query would have listed it."""
    return make_note(1, int(doc.key[25:34]), key=doc.key, emissao="10/07/2026 10:15", **fields)


# -- the query by NSU: refusals that waiting does not mend stop monitoring ----------------

DISTRIBUTION = [
    ("589", "NSU above maxNSU", lambda h, sefaz: None, "000000000000999",
     ["o NSU pedido (000000000000999) é maior que o maior NSU",
      "\"Reiniciar NSU (avançado)...\" em MAIS → Manutenção"]),
    ("489", "CNPJ check digits", lambda h, sefaz: setattr(h.form, "cnpj", "11222333000182"), "0",
     ["dígitos verificadores inválidos", "corrija o CNPJ na configuração"]),
    ("252", "environment", lambda h, sefaz: sefaz.interpose(
        lambda request: distribution.answer(sefaz, "252", 0, 0)), "0",
     ["não é o ambiente de produção", "TAVRO_DIST_URL"]),
    ("593", "another company's certificate", lambda h, sefaz: setattr(h.form, "cnpj", OTHER), "0",
     ["não é da mesma empresa do certificado A1"]),
]


@pytest.mark.parametrize("cstat, case, setup, ult_nsu, words", DISTRIBUTION, ids=[c[1] for c in DISTRIBUTION])
def test_a_query_refused_for_good_stops_monitoring_and_says_what_to_do(desk, sefaz, company, env, feedback,
                                                                       cstat, case, setup, ult_nsu, words):
    company.add_many(documents.res_nfe(numero=n) for n in range(1, 4))
    headless = desk(ult_nsu=ult_nsu)
    assert headless.cycle.toggle() is True
    setup(headless, sefaz)
    headless.tick()
    headless.settle()
    [(kind, title, told)] = feedback.boxes
    assert (kind, title) == ("showerror", "Erro")
    for phrase in words:
        assert phrase in told
    assert "O monitoramento automático foi parado." in told and "(SEFAZ retornou %s: " % cstat in told
    assert not headless.cycle.monitoring and feedback.auto_status == "Monitoramento automático: parado"
    sent = len(sefaz.received)
    env.advance(3 * 3600)
    headless.tick()
    headless.settle()
    assert len(sefaz.received) == sent  # no retry


# -- the DANFE's query by key: explained, and never spent again on the same note ----------

def _key_with_wrong_check_digit():
    key = documents.access_key(numero=401)
    return key[:-1] + str((int(key[-1]) + 1) % 10)


BY_KEY = [
    ("236", "wrong check digit", lambda sefaz, company, sim_clock, env: documents.Doc(
        _key_with_wrong_check_digit(), "resNFe_v1.01.xsd", b""), "A chave de acesso desta NF-e é inválida"),
    ("614", "unknown UF", lambda sefaz, company, sim_clock, env: documents.res_nfe(
        documents.access_key(cuf="99", numero=402), numero=402), "A chave de acesso desta NF-e é inválida"),
    ("217", "a note the service does not have", lambda sefaz, company, sim_clock, env: documents.res_nfe(numero=403),
     "não encontrou nenhuma NF-e com esta chave"),
    ("632", "received more than 90 days ago", lambda sefaz, company, sim_clock, env: (
        company.add(documents.res_nfe(numero=404)), sim_clock.advance(91 * 86400), env.advance(91 * 86400))[0],
     "há mais de 90 dias"),
    ("640", "a note the company has no part in", lambda sefaz, company, sim_clock, env: sefaz.company(OTHER).add(
        documents.res_nfe(numero=405)), "Esta empresa não é parte desta NF-e"),
    ("641", "a note the company issued", lambda sefaz, company, sim_clock, env: sefaz.company(OTHER).add(
        documents.res_nfe(numero=406, emit_cnpj=CNPJ)), "emitida pela própria empresa"),
    ("653", "cancelled", lambda sefaz, company, sim_clock, env: (
        company.add(documents.res_nfe(numero=407)), company.add(documents.proc_evento(
            documents.access_key(numero=407))))[0], "Esta NF-e foi cancelada"),
    ("654", "denied", lambda sefaz, company, sim_clock, env: company.add(documents.res_nfe(numero=408, c_sit="2")),
     "Esta NF-e foi denegada"),
]


@pytest.mark.parametrize("cstat, case, service, words", BY_KEY, ids=[c[1] for c in BY_KEY])
def test_a_danfe_refused_by_key_is_explained_and_not_asked_again(desk, sefaz, company, sim_clock, env, feedback,
                                                                 cstat, case, service, words):
    doc = service(sefaz, company, sim_clock, env)
    headless = desk(history=[listed(doc)])
    headless.company.danfe.request(doc.key)
    headless.settle()
    [(kind, title, told)] = [box for box in feedback.boxes if box[0] != "askyesno"]
    assert (kind, title) == ("showerror", "Não foi possível gerar o DANFE")
    assert words in told and "SEFAZ retornou %s: " % cstat in told
    asked = len(sefaz.received)
    feedback.boxes.clear()
    headless.company.danfe.request(doc.key)
    headless.settle()
    assert len(sefaz.received) == asked                 # no query by key spent on it again
    assert [box[:2] for box in feedback.boxes] == [("showerror", "Não foi possível gerar o DANFE")]
    record = headless.register.historico[doc.key]
    if cstat == "653":
        assert record["cancelada"] is True and headless.read("historico_notas.json")[doc.key]["cancelada"] is True
    if cstat == "654":
        assert record["situacao"] == "Denegada"


def test_a_note_known_cancelled_from_its_summary_is_not_queried_by_key(desk, sefaz, company, feedback):
    doc = company.add(documents.res_nfe(numero=409, c_sit="3"))
    headless = desk(history=[listed(doc, situacao="Cancelada")])
    headless.company.danfe.request(doc.key)
    headless.settle()
    assert sefaz.received == []
    assert feedback.boxes == [("showerror", "Não foi possível gerar o DANFE", headless.main.ERR_CANCELADA_SEM_XML)]


# -- the recipient's events ---------------------------------------------------------------

def _interposed(code):
    """The service's answer with `code` for the event (one the Monitor's own request cannot provoke)."""
    def answer(headless, sefaz, key):
        def reply(request):
            ret = sim_evento.answer(sefaz, "1", "128")
            sim_evento._ret_evento(sefaz, ret, code, key, 0, "210200", 1)
            return ret
        sefaz.interpose(reply)
    return answer


def _emitted_in(hours):
    now = datetime.datetime(2026, 7, 12, 9, 0, tzinfo=BRASILIA)
    return (now + datetime.timedelta(hours=hours)).isoformat()


EVENTS = [
    ("578", "dated ahead of the service's clock", lambda company: company.add(documents.res_nfe(numero=501)),
     lambda headless, sefaz, key: headless.env.advance(2 * 3600 + 5 * 60),
     "O relógio deste computador está 2 horas e 5 minutos adiantado em relação ao da SEFAZ"),
    ("577", "dated before the note's emission", lambda company: company.add(documents.res_nfe(
        numero=502, dh_emi=_emitted_in(3))), None, "anterior à emissão da NF-e"),
    ("579", "dated before the note's authorisation", lambda company: company.add(documents.res_nfe(
        numero=503, dh_emi=_emitted_in(-24), dh_recbto=_emitted_in(3))), None, "anterior à autorização da NF-e"),
    ("575", "the company is not the note's recipient", lambda company: company.sefaz.company(OTHER).add(
        documents.res_nfe(numero=504)), None, "Esta empresa não é a destinatária desta NF-e"),
    ("236", "a key with a wrong check digit", lambda company: documents.Doc(
        _key_with_wrong_check_digit(), "resNFe_v1.01.xsd", b""), None, "A chave de acesso desta NF-e é inválida"),
    ("250", "an organ other than the national one", lambda company: company.add(documents.res_nfe(numero=505)),
     _interposed("250"), "órgão que não o recebe"),
    ("252", "environment", lambda company: company.add(documents.res_nfe(numero=506)), _interposed("252"),
     "não é o ambiente de produção"),
    ("489", "author's CNPJ check digits", lambda company: company.add(documents.res_nfe(numero=507)),
     _interposed("489"), "dígitos verificadores inválidos"),
]


@pytest.mark.parametrize("cstat, case, service, before, words", EVENTS, ids=[c[1] for c in EVENTS])
def test_a_refused_event_is_explained(desk, sefaz, company, feedback, cstat, case, service, before, words):
    company.sefaz = sefaz
    doc = service(company)
    headless = desk(history=[listed(doc)])
    if before is not None:
        before(headless, sefaz, doc.key)
    feedback.answer = True
    headless.company.manifestations.request(doc.key, "210200")
    headless.settle()
    kind, title, told = feedback.boxes[-1]
    assert (kind, title) == ("showerror", "Manifestação do destinatário")
    assert told.startswith("Não foi possível registrar a Confirmação da Operação. ")
    assert words in told and "SEFAZ retornou %s: " % cstat in told
    refusal = headless.company.register.obligations.refusal(doc.key, "210200")
    if cstat in ("577", "578", "579"):
        assert refusal is None   # the same event goes once the PC's clock is right
    else:
        assert "já recusou" in refusal


def test_the_automatic_ciencia_waits_for_a_clock_the_service_takes(desk, sefaz, company, env, feedback):
    docs_ = [company.add(documents.res_nfe(numero=n)) for n in (601, 602)]
    headless = desk(history=[listed(doc) for doc in docs_])
    headless.company.manifestations.set_auto_ciencia(True)
    env.advance(3600)
    headless.company.manifestations.start_auto_ciencia()
    headless.settle()
    assert [title for _, title in feedback.notices] == ["Ciência automática"]
    assert "1 hora adiantado" in feedback.notices[0][0]
    sent = len(sefaz.received)
    headless.company.manifestations.start_auto_ciencia()
    headless.settle()
    assert len(sefaz.received) == sent   # not again until the program starts again
