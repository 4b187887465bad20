"""CT-e handed on beside the NF-e: decoded into the register's records, named by key and month in
their own folder (never meeting an NF-e's name), written to the integration folder, exported with
their own listing, and imported from older XMLs."""

import csv
import io
import os
import zipfile

import cte_documents as ctes
import pytest
from handoff_helpers import first_company, xml_dir, zip_names
from lxml import etree
from sefaz_sim import documents as docs

from testbase import PROJECT_ROOT

CNPJ = docs.COMPANY_CNPJ
OTHER = "33000167000101"
XSD = PROJECT_ROOT / "fixtures" / "xsd-cte"


class CteReceiver:
    """Stores CT-e as the distribution stores them (NSUs of their own) and keeps their records."""

    def __init__(self, main, receiver):
        self.main, self.receiver, self.nsu = main, receiver, 900000

    def receive(self, *documents):
        main, facts, paths = self.main, [], []
        for document in documents:
            self.nsu += 1
            path = main.save_doc_xml(xml_dir(main), "%015d" % self.nsu, document.schema, document.xml)
            paths.append(path)
            root = main.parse_xml(document.xml)
            record = main.cte_record_from_document(root, CNPJ)
            if record is None:
                facts.append(main.cte_document_fact({}, root))
                continue
            record.update(nsu="%015d" % self.nsu, arquivo=path)
            self.receiver.historico[record["chave"]] = record
        self.receiver.obligations.apply_facts([fact for fact in facts if fact])
        return paths


@pytest.fixture
def cte_receiver(main, receiver):
    return CteReceiver(main, receiver)


@pytest.mark.parametrize("build, schema", [
    (lambda: ctes.proc_cte(), "procCTe_v4.00.xsd"),
    (lambda: ctes.proc_cte(toma4=CNPJ, nfe_keys=[docs.proc_nfe(numero=1).key], tp_cte="3",
                           substitui=ctes.cte_key(5)), "procCTe_v4.00.xsd"),
    (lambda: ctes.proc_cte_os(), "procCTeOS_v4.00.xsd"),
    (lambda: ctes.proc_gtve(), "procGTVe_v4.00.xsd"),
    (lambda: ctes.proc_gtve(terceiro=CNPJ, remetente=OTHER), "procGTVe_v4.00.xsd"),
    (lambda: ctes.proc_evento_cancelamento(ctes.cte_key(1)), "procEventoCTe_v4.00.xsd"),
])
def test_the_test_documents_are_valid_ct_e_4_00(build, schema):
    schema_ = etree.XMLSchema(etree.parse(str(XSD / schema)))
    assert schema_.validate(etree.fromstring(build().xml)), schema_.error_log


@pytest.mark.parametrize("options, papel", [
    ({}, "destinatário, tomador"),                                   # toma3 3: the recipient pays
    ({"toma": "0"}, "destinatário"),
    ({"toma": "0", "remetente": CNPJ, "destinatario": OTHER}, "remetente, tomador"),
    ({"toma": "1", "destinatario": OTHER, "expedidor": CNPJ}, "expedidor, tomador"),
    ({"toma": "2", "destinatario": OTHER, "recebedor": CNPJ}, "recebedor, tomador"),
    ({"toma4": CNPJ, "destinatario": OTHER}, "tomador"),             # the taker given in full
    ({"toma4": OTHER}, "destinatário"),
    ({"destinatario": OTHER}, ""),                                   # not the company's
])
def test_a_ct_e_decodes_into_the_register_s_record_with_the_company_s_role(main, options, papel):
    record = main.cte_record_from_document(ctes.proc_cte(**options).xml, CNPJ)
    assert record["papel"] == papel


@pytest.mark.parametrize("options, papel", [
    ({}, "remetente, tomador"),                                      # toma 0: the sender pays
    ({"toma": "1"}, "remetente"),
    ({"toma": "1", "remetente": OTHER, "destinatario": CNPJ}, "destinatário, tomador"),
    ({"terceiro": CNPJ, "remetente": OTHER}, "tomador"),
])
def test_a_gtv_e_names_its_taker_by_code_or_in_full(main, options, papel):
    record = main.cte_record_from_document(ctes.proc_gtve(**options).xml, CNPJ)
    assert (record["modelo"], record["papel"], record["valor"], main.rotulo_do_documento(record)) == (
        "64", papel, "", "GTV-e")  # a GTV-e carries cash, with no price of the service in it


def test_the_record_names_the_carrier_the_value_the_nfe_carried_and_the_substituted(main):
    nfe = [docs.proc_nfe(numero=n).key for n in (1, 2)]
    document = ctes.proc_cte(numero=7, nfe_keys=nfe + nfe[:1], tp_cte="3", substitui=ctes.cte_key(5))
    record = main.cte_record_from_document(main.parse_xml(document.xml), CNPJ)
    assert record == {
        "nsu": "", "schema": "procCTe_v4.00.xsd", "modelo": "57", "chave": document.key, "numero": "7", "serie": "1",
        "fornecedor": ctes.CARRIER_NAME, "cnpj": ctes.CARRIER_CNPJ, "emissao": "10/07/2026 09:00",
        "valor": "320.50", "protocolo": "135260000000123", "situacao": "Autorizada", "autorizada": True,
        "papel": "destinatário, tomador", "chaves_nfe": " ".join(nfe), "tpCTe": "3", "substitui": ctes.cte_key(5)}
    os_record = main.cte_record_from_document(ctes.proc_cte_os().xml, CNPJ)
    assert (os_record["modelo"], os_record["papel"], os_record["valor"], os_record["schema"]) == (
        "67", "tomador", "1500.00", "procCTeOS_v4.00.xsd")
    assert main.rotulo_do_documento(os_record) == "CT-e OS"
    assert main.cte_record_from_document(docs.proc_nfe(numero=1).xml, CNPJ) is None
    refused = ctes.proc_cte(cstat="110")
    assert main.cte_record_from_document(refused.xml, CNPJ)["autorizada"] is False


def test_ct_e_names_by_key_and_month_never_meet_an_nfe_s(main):
    cte, cte_os, gtve = ctes.proc_cte(numero=3), ctes.proc_cte_os(numero=4), ctes.proc_gtve(numero=5)
    cancel = ctes.proc_evento_cancelamento(cte.key, n_seq=12)
    nfe = docs.proc_nfe(numero=3, dh_emi="2026-07-10T09:00:00-03:00")
    names = [main.handoff_path(CNPJ, main.parse_xml(document.xml))
             for document in (cte, cte_os, gtve, cancel, nfe, docs.proc_evento(nfe.key))]
    assert names == [
        "%s/2026-07/CTe/%s-procCTe.xml" % (CNPJ, cte.key),
        "%s/2026-07/CTe/%s-procCTeOS.xml" % (CNPJ, cte_os.key),
        "%s/2026-07/CTe/%s-procGTVe.xml" % (CNPJ, gtve.key),
        "%s/2026-07/Eventos/110111%s012-procEventoCTe.xml" % (CNPJ, cte.key),
        "%s/2026-07/NFe/%s-procNFe.xml" % (CNPJ, nfe.key),
        "%s/2026-07/Eventos/110111%s01-procEventoNFe.xml" % (CNPJ, nfe.key)]
    # Not handed on: a CT-e the service refused, a cancellation it did not register.
    for document in (ctes.proc_cte(cstat="110"), ctes.proc_evento_cancelamento(cte.key, cstat="573")):
        assert main.handoff_path(CNPJ, main.parse_xml(document.xml)) == ""


def test_the_integration_folder_receives_ct_e_and_their_events(main, receiver, cte_receiver, tmp_path):
    cte = ctes.proc_cte(numero=3)
    paths = cte_receiver.receive(cte, ctes.proc_cte_os(numero=4), ctes.proc_evento_cancelamento(cte.key))
    destino = tmp_path / "ERP"
    destino.mkdir()
    folder = main.IntegrationFolder(str(destino), CNPJ, os.path.join(main.DATA_DIR, main.INTEGRATION_PENDING_FILE),
                                    note_emissao=lambda key: main._field_text(receiver.historico.get(key, {}),
                                                                              "emissao"))
    report = folder.hand_on(paths)
    assert sorted(report.escritos) == sorted([
        "%s/2026-07/CTe/%s-procCTe.xml" % (CNPJ, cte.key),
        "%s/2026-07/CTe/%s-procCTeOS.xml" % (CNPJ, ctes.cte_key(4, "67")),
        "%s/2026-07/Eventos/110111%s001-procEventoCTe.xml" % (CNPJ, cte.key)])
    assert (destino / CNPJ / "2026-07" / "CTe" / ("%s-procCTe.xml" % cte.key)).read_bytes() == cte.xml
    assert receiver.historico[cte.key]["cancelada"] is True


def _csv(path, name):
    with zipfile.ZipFile(path) as archive:
        data = archive.read(name)
    assert data.startswith(b"\xef\xbb\xbf") and b"\r\n" in data
    return list(csv.reader(io.StringIO(data.decode("utf-8-sig")), delimiter=";"))


def test_the_export_lists_ct_e_apart_and_puts_their_xml_beside_the_nfe(main, receiver, cte_receiver, tmp_path):
    nfe = docs.proc_nfe(numero=1, dh_emi="2026-07-05T10:00:00-03:00")
    receiver.receive(nfe)
    cte = ctes.proc_cte(numero=3, nfe_keys=[nfe.key], vtprest="1234.56")
    later = ctes.proc_cte(numero=6, tp_cte="3", substitui=cte.key, dh_emi="2026-07-20T09:00:00-03:00")
    cancelled = ctes.proc_cte(numero=8, dh_emi="2026-07-21T09:00:00-03:00")
    cte_receiver.receive(cte, later, cancelled, ctes.proc_cte_os(numero=4),
                         ctes.proc_evento_cancelamento(cancelled.key))
    receiver.lancamentos[cte.key] = True
    destino = tmp_path / "Contador"
    destino.mkdir()
    result = receiver.export(destino, danfe=True).run()
    label = "%s_2026-07" % CNPJ
    names = zip_names(result.arquivo)
    assert "cte_%s.csv" % label in names and "notas_%s.csv" % label in names
    assert [name for name in names if "/CTe/" in name] == sorted(
        "%s/2026-07/CTe/%s" % (CNPJ, name) for name in (
            "%s-procCTe.xml" % cte.key, "%s-procCTe.xml" % later.key, "%s-procCTe.xml" % cancelled.key,
            "%s-procCTeOS.xml" % ctes.cte_key(4, "67")))
    assert "%s/2026-07/Eventos/110111%s001-procEventoCTe.xml" % (CNPJ, cancelled.key) in names
    # The DANFE is the NF-e's alone; the CT-e are not drawn as one.
    assert [name for name in names if name.startswith("DANFE/")] == ["DANFE/%s.pdf" % nfe.key]
    assert (result.notas, result.ctes, result.danfes, result.falhas) == (1, 4, 1, [])
    assert "1 nota, 4 CT-e, 6 XML (1 evento), 1 DANFE" in result.mensagem
    assert result.so_resumo == []
    assert [row[0] for row in _csv(result.arquivo, "notas_%s.csv" % label)[1:]] == [nfe.key]
    rows = _csv(result.arquivo, "cte_%s.csv" % label)
    assert rows[0] == list(main.CTE_LISTING_HEADER)
    assert rows[1] == [cte.key, "CT-e", "3", "1", "10/07/2026", "04.884.082/0001-35", ctes.CARRIER_NAME, "SP",
                       "destinatário, tomador", "1.234,56", "Substituído", nfe.key, "Sim", "Completo"]
    assert [(row[2], row[10], row[12]) for row in rows[2:]] == [
        ("4", "Autorizada", "Não"), ("6", "Autorizada", "Não"), ("8", "Cancelada", "Não")]


def test_the_import_takes_ct_e_files_and_skips_others_ct_e(main, receiver, tmp_path):
    cte = ctes.proc_cte(numero=3)
    origem = tmp_path / "XMLs antigos"
    origem.mkdir()
    for name, data in {
        "a_cancelamento.xml": ctes.proc_evento_cancelamento(cte.key).xml,  # before its CT-e
        "cte.xml": cte.xml,
        "cte_os.xml": ctes.proc_cte_os(numero=4).xml,
        "outra_empresa.xml": ctes.proc_cte(numero=5, destinatario=OTHER, toma="0").xml,
        "evento_de_outro.xml": ctes.proc_evento_cancelamento(ctes.cte_key(99)).xml,
    }.items():
        (origem / name).write_bytes(data)
    folder = first_company(main)
    result = main.import_xmls(str(origem), [CNPJ], folder.xml_dir, receiver.historico)
    assert (result.novos, result.ignorados) == (3, 2)
    assert sorted(skip.motivo for skip in result.lista_ignorados) == [
        "CT-e %s em que a empresa não é remetente, destinatária, expedidora, recebedora nem tomadora"
        % ctes.cte_key(5),
        "evento %s de um CT-e que não é desta empresa" % ctes.cte_key(99)]
    record = result.registros[cte.key]
    assert (record["modelo"], record["papel"], record["valor"], record["schema"]) == (
        "57", "destinatário, tomador", "320.50", "procCTe_v4.00.xsd")
    assert os.path.basename(record["arquivo"]) == "CTe%s_procCTe_v4.00.xsd.xml" % cte.key
    applied = main.apply_import(receiver.historico, result, receiver.obligations)
    assert sorted(applied.novas) == sorted([cte.key, ctes.cte_key(4, "67")])
    assert receiver.historico[cte.key]["cancelada"] is True
    # Imported again: nothing new.
    again = main.import_xmls(str(origem), [CNPJ], folder.xml_dir, receiver.historico)
    assert (again.novos, again.ja_conhecidos) == (0, 3)
