"""The distribution query by NSU against the simulator: paging, stop rules, codes, files."""

import os

import pytest
import requests
from testbase import COMPANY_CNPJ

from sefaz_sim import documents
from sefaz_sim.distribution import answer

LETTERS_CNPJ = documents.cnpj_with_check_digits("12ABC34501DE")


def _run(main, folder, pki, nsu="0", cnpj=COMPANY_CNPJ):
    texts = []
    result = main.consultar(folder, cnpj, pki.company_pfx, pki.password, nsu, "50", texts.append)
    return result, texts


def _files(folder):
    return sorted(os.listdir(folder))


def test_three_pages_give_six_paired_logs_and_the_right_summaries(main, pki, company, folder):
    company.add_many(documents.res_nfe(numero=n) for n in range(1, 121))
    result, texts = _run(main, folder, pki)
    rows, nsu, max_nsu, cstat = result.notas, result.ult_nsu, result.max_nsu, result.cstat

    assert (nsu, max_nsu, cstat) == ("000000000000120", "000000000000120", "138")
    assert [row["numero"] for row in rows] == [str(n) for n in range(1, 121)]
    assert texts == ["Consultando lote 1 a partir do NSU 000000000000000...",
                     "Consultando lote 2 a partir do NSU 000000000000050...",
                     "Consultando lote 3 a partir do NSU 000000000000100..."]
    logs = _files(folder.log_dir)
    requests_logs = [name[len("envio_"):] for name in logs if name.startswith("envio_")]
    responses = [name[len("resposta_"):] for name in logs if name.startswith("resposta_")]
    assert len(logs) == 6 and requests_logs == responses and len(set(requests_logs)) == 3
    assert rows[0]["arquivo"] == os.path.join(folder.xml_dir, "000000000000001_resNFe_v1.01.xsd.xml")
    with open(rows[0]["arquivo"], "rb") as handle:
        assert handle.read() == company.documents[0].xml
    assert len(_files(folder.xml_dir)) == 120


def test_the_query_goes_on_from_the_nsu_given(main, pki, company, folder):
    company.add_many(documents.res_nfe(numero=n) for n in range(1, 8))
    result, texts = _run(main, folder, pki, nsu="000000000000005")
    assert [row["numero"] for row in result.notas] == ["6", "7"]
    assert texts == ["Consultando lote 1 a partir do NSU 000000000000005..."]


def test_137_on_the_first_page(main, pki, company, folder):
    result, texts = _run(main, folder, pki, nsu="")
    rows, nsu, max_nsu, cstat = result.notas, result.ult_nsu, result.max_nsu, result.cstat
    assert (rows, nsu, max_nsu, cstat) == ([], "000000000000000", "000000000000000", "137")
    assert texts == ["Consultando lote 1 a partir do NSU 000000000000000..."]


def test_asking_again_within_the_hour_after_137_is_blocked(main, pki, company, sim_clock, folder):
    _run(main, folder, pki)
    company.add(documents.res_nfe(numero=1))
    sim_clock.advance(3599)
    with pytest.raises(RuntimeError) as raised:
        _run(main, folder, pki)
    assert str(raised.value) == ("A SEFAZ bloqueou temporariamente por consumo indevido. "
                                 "Aguarde e tente novamente mais tarde.")
    sim_clock.advance(3600)  # the blocked query started the hour anew
    result, _ = _run(main, folder, pki)
    rows, nsu, cstat = result.notas, result.ult_nsu, result.cstat
    assert (len(rows), nsu, cstat) == (1, "000000000000001", "138")


def test_656_on_the_second_page_returns_nothing_but_keeps_page_one_files(main, pki, company, sefaz, folder):
    company.add_many(documents.res_nfe(numero=n) for n in range(1, 61))
    sefaz.interpose(lambda request: None)  # page 1 as usual
    sefaz.interpose(lambda request: answer(sefaz, "656", 50, 60))
    with pytest.raises(RuntimeError, match="consumo indevido"):
        _run(main, folder, pki)
    assert len(_files(folder.xml_dir)) == 50
    assert len(_files(folder.log_dir)) == 4


def test_a_failing_code_saves_no_document_of_its_page(main, pki, company, sefaz, folder):
    stored = company.add(documents.res_nfe(numero=1))
    sefaz.interpose(lambda request: answer(sefaz, "999", 1, 1, [stored], motivo="Rejeição: algo"))
    with pytest.raises(RuntimeError) as raised:
        _run(main, folder, pki)
    assert str(raised.value) == "SEFAZ retornou 999: Rejeição: algo"
    assert _files(folder.xml_dir) == []


def test_a_cnpj_other_than_the_certificates_is_refused(main, pki, sefaz, folder):
    refusal = r"^O CNPJ informado não é da mesma empresa do certificado A1.*\(SEFAZ retornou 593: Rejeição: CNPJ-Base"
    with pytest.raises(main.SefazRecusa, match=refusal) as raised:
        _run(main, folder, pki, cnpj="07705364000116")
    assert raised.value.para_monitoramento


def test_same_key_twice_in_one_query_gives_the_first_summary_and_both_files(main, pki, company, sefaz, folder):
    sefaz.page_size = 2
    summary = documents.res_nfe(numero=42, valor="10.00")
    company.add_many([summary, documents.res_nfe(numero=43), documents.proc_nfe(numero=42)])
    result, texts = _run(main, folder, pki)
    rows, nsu = result.notas, result.ult_nsu
    assert [(row["numero"], row["schema"]) for row in rows] == [("42", "resNFe_v1.01.xsd"),
                                                               ("43", "resNFe_v1.01.xsd")]
    assert rows[0]["valor"] == "10.00"
    assert len(texts) == 2 and nsu == "000000000000003"
    assert _files(folder.xml_dir) == ["000000000000001_resNFe_v1.01.xsd.xml", "000000000000002_resNFe_v1.01.xsd.xml",
                                    "000000000000003_procNFe_v4.00.xsd.xml"]


def test_filtered_documents_are_saved_but_not_returned(main, pki, company, folder):
    # A summary saying its note was cancelled is returned (the note is listed as cancelled);
    # a denied note, a full note that is no authorisation and the events are not.
    cancelled = documents.res_nfe(numero=2, c_sit="3")
    company.add_many([
        documents.res_nfe(numero=1),
        cancelled,
        documents.res_evento(cancelled.key),
        documents.res_nfe(numero=3, c_sit="2"),
        documents.proc_nfe(numero=4, status="101", motivo="Cancelamento de NF-e homologado"),
        documents.proc_evento(cancelled.key),
        documents.res_nfe(numero=5, emit_cnpj=LETTERS_CNPJ, emit_name="GAMA TECNOLOGIA"),
    ])
    rows = _run(main, folder, pki)[0].notas
    assert [(row["numero"], row["situacao"]) for row in rows] == [("1", "Autorizada"), ("2", "Cancelada"),
                                                                  ("5", "Autorizada")]
    assert len(_files(folder.xml_dir)) == 7
    letters = rows[2]
    assert letters["chave"] == documents.access_key(cnpj=LETTERS_CNPJ, numero=5)
    assert len(letters["chave"]) == 44 and letters["cnpj"] == LETTERS_CNPJ


def test_a_page_without_maxnsu_ends_the_query(main, pki, company, sefaz, folder):
    company.add_many(documents.res_nfe(numero=n) for n in range(1, 4))

    def without_max(request):
        ret = answer(sefaz, "138", 2, None, company.documents[:2])
        return ret

    sefaz.interpose(without_max)
    result, texts = _run(main, folder, pki)
    rows, nsu, max_nsu, cstat = result.notas, result.ult_nsu, result.max_nsu, result.cstat
    assert (len(rows), nsu, max_nsu, cstat, len(texts)) == (2, "000000000000002", "000000000000002", "138", 1)


def test_a_page_lower_than_the_highest_nsu_is_followed_by_the_next(main, pki, company, sefaz, folder):
    company.add_many(documents.res_nfe(numero=n) for n in range(1, 4))
    sefaz.interpose(lambda request: answer(sefaz, "138", 1, 3, company.documents[:1]))
    result, texts = _run(main, folder, pki)
    assert texts[1] == "Consultando lote 2 a partir do NSU 000000000000001..."
    assert (len(result.notas), result.ult_nsu, result.cstat) == (3, "000000000000003", "138")


def test_a_service_that_does_not_advance_the_nsu_fails_the_query(main, pki, sefaz, folder):
    sefaz.interpose(lambda request: answer(sefaz, "138", None, 900))
    with pytest.raises(RuntimeError, match="não avança o NSU"):
        _run(main, folder, pki, nsu="7")
    assert len(sefaz.received) == 1


@pytest.mark.parametrize("nsu", ["abc", "-5", "1.0", "²"])
def test_a_starting_nsu_that_is_not_a_whole_number_fails_before_any_request(main, pki, sefaz, nsu, folder):
    with pytest.raises(ValueError, match="não é um número válido"):
        _run(main, folder, pki, nsu=nsu)
    assert sefaz.received == [] and _files(folder.log_dir) == []


def test_a_failed_exchange_on_a_later_page_keeps_the_pages_before_it(main, pki, company, sefaz, folder):
    company.add_many(documents.res_nfe(numero=n) for n in range(1, 61))
    sefaz.interpose(lambda request: None)
    sefaz.reply_once(503, b"<erro/>")
    with pytest.raises(main.ConsultaInterrompida, match="503") as raised:
        _run(main, folder, pki)
    assert isinstance(raised.value.cause, requests.HTTPError)
    kept = raised.value.result
    assert (len(kept.notas), kept.ult_nsu, kept.max_nsu, kept.cstat) == (50, "000000000000050", "000000000000060",
                                                                        "138")
    assert len(_files(folder.log_dir)) == 4


@pytest.mark.parametrize("in_attributes", [False, True], ids=["in-content", "in-attributes"])
def test_a_response_with_a_doctype_is_refused_and_leaks_nothing(main, pki, sefaz, tmp_path, in_attributes, folder):
    secret = "conteudo-secreto-local"
    (tmp_path / "segredo.txt").write_text(secret)
    doc = documents.res_nfe(numero=5)
    attributes = 'NSU="&xxe;" schema="resNFe&xxe;"' if in_attributes else 'NSU="1" schema="resNFe"'
    body = (
        '<?xml version="1.0" encoding="utf-8"?>\n'
        '<!DOCTYPE soap:Envelope [<!ENTITY xxe SYSTEM "file://%s">]>\n'
        '<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope"><soap:Body>'
        '<retDistDFeInt xmlns="http://www.portalfiscal.inf.br/nfe" versao="1.01"><cStat>138&xxe;</cStat>'
        "<xMotivo>&xxe;</xMotivo><ultNSU>&xxe;1</ultNSU><maxNSU>1</maxNSU><loteDistDFeInt>"
        "<docZip %s>%s</docZip></loteDistDFeInt></retDistDFeInt>"
        "</soap:Body></soap:Envelope>" % (tmp_path / "segredo.txt", attributes, documents.doc_zip_text(doc.xml))
    ).encode()
    sefaz.reply_once(200, body)
    with pytest.raises(ValueError) as raised:
        _run(main, folder, pki)
    assert str(raised.value) == main.ERR_DOCTYPE_RESPOSTA
    assert secret not in str(raised.value)
    assert _files(folder.xml_dir) == []


def test_a_company_whose_cnpj_has_letters_queries_by_nsu_and_by_key(main, pki, sefaz, folder, service_moment):
    # Against the official schemas, which take letters in a CNPJ and a key since
    # 2026: the simulator must take the requests and the event as the services do.
    from sefaz_sim import pki as pki_module

    cnpj = documents.cnpj_with_check_digits("AB1CD2EF3GH4")
    _, certificate = pki_module.make_company_certificate(pki.ca, cnpj, "EMPRESA ALFA", key=pki.company_key)
    pfx = pki.write_company_pfx("alfanumerico.pfx", certificate=certificate)
    full = documents.proc_nfe(numero=7, emit_cnpj=LETTERS_CNPJ, dest_cnpj=cnpj)
    sefaz.company(cnpj).add(full)

    result = main.consultar(folder, cnpj.lower()[:2] + "." + cnpj[2:], pfx, pki.password, "0", "50")
    rows, nsu, cstat = result.notas, result.ult_nsu, result.cstat
    assert (len(rows), nsu, cstat) == (1, "000000000000001", "138")
    assert rows[0]["chave"] == full.key and not full.key.isdigit()
    assert main.text(main.parse_xml(sefaz.received[-1].body), "CNPJ") == cnpj

    os.remove(rows[0]["arquivo"])
    path = main.consultar_por_chave(folder, cnpj, pfx, pki.password, full.key, "50")
    sent = main.parse_xml(sefaz.received[-1].body)
    assert (main.text(sent, "CNPJ"), main.text(sent, "chNFe")) == (cnpj, full.key)
    assert path is not None
    with open(path, "rb") as handle:
        assert handle.read() == full.xml
    # And its event, whose CNPJ, key and Id carry the letters.
    assert main.enviar_ciencia_operacao(folder, cnpj, pfx, pki.password, full.key, now=service_moment()).cstat == "135"
    assert [event["chNFe"] for event in sefaz.company(cnpj).events] == [full.key]
