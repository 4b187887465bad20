"""The events the company sends, kept as procEventoNFe: the signed event as sent and the
service's answer, valid against the official schema, its signature intact; rebuilt from the
exchange logs where they remain."""

import os
import shutil
import subprocess

import pytest
from handoff_helpers import first_company, log_dir, xml_dir
from lxml import etree
from testbase import official_schema

NFE_NS = "http://www.portalfiscal.inf.br/nfe"


def _verified(xml_bytes, pki, tmp_path):
    assert shutil.which("xmlsec1"), "xmlsec1 is missing: run scripts/setup.sh"
    document = tmp_path / "procEvento.xml"
    document.write_bytes(xml_bytes)
    result = subprocess.run(["xmlsec1", "--verify", "--trusted-pem", pki.ca_pem, "--enabled-reference-uris",
                             "same-doc", "--id-attr:Id", "%s:infEvento" % NFE_NS, str(document)],
                            capture_output=True, text=True, timeout=60)
    return result.returncode == 0, result.stdout + result.stderr


def _sent_inf_evento(main, chave):
    # The infEvento of the key as the request log holds it, canonical.
    for name in sorted(os.listdir(log_dir(main))):
        if name.startswith("envio_"):
            root = etree.parse(os.path.join(log_dir(main), name)).getroot()
            for inf in root.iter("{%s}infEvento" % NFE_NS):
                if inf.findtext("{%s}chNFe" % NFE_NS) == chave:
                    return etree.tostring(inf, method="c14n", exclusive=True)
    raise AssertionError("no request log holds the event of %s" % chave)


def _send_batch(main, pki, live, refused, kept, now):
    main.enviar_eventos(first_company(main), pki.cnpj, pki.company_pfx, pki.password,
                        [(live, "210200", None, 1), (refused, "210210", None, 1)], now=now,
                        on_answer=lambda request, response: kept.extend(
                            main.keep_own_events(xml_dir(main), request, response)))


def _send_ciencia(main, pki, live, _refused, kept, now):
    main.enviar_ciencia_operacao(first_company(main), pki.cnpj, pki.company_pfx, pki.password, live, now=now,
                                 on_answer=lambda request, response: kept.extend(
                                     main.keep_own_events(xml_dir(main), request, response)))


@pytest.mark.parametrize("send, tp_evento", [(_send_batch, "210200"), (_send_ciencia, "210210")],
                         ids=["event batch", "Ciência before the full XML"])
def test_a_registered_event_is_kept_valid_and_signed(main, pki, company, docs, tmp_path, send, tp_evento,
                                                     service_moment):
    live, cancelled = docs.res_nfe(numero=7), docs.res_nfe(numero=8, c_sit="3")
    company.add_many([live, cancelled])
    kept = []

    send(main, pki, live.key, cancelled.key, kept, service_moment())

    # The event refused by the service (650, a cancelled note) leaves nothing.
    assert [outcome.estado for outcome in kept] == ["novo"]
    path = kept[0].caminho
    assert os.path.basename(path) == "ID%s%s01_procEventoNFe_v1.00.xsd.xml" % (tp_evento, live.key)
    data = open(path, "rb").read()
    schema = official_schema("procEventoNFe_v1.00.xsd")
    assert schema.validate(etree.fromstring(data)), schema.error_log
    ok, output = _verified(data, pki, tmp_path)
    assert ok, output
    root = etree.fromstring(data)
    assert etree.tostring(root.find(".//{%s}infEvento" % NFE_NS), method="c14n", exclusive=True) == \
        _sent_inf_evento(main, live.key)
    answer = root.find("{%s}retEvento" % NFE_NS)
    assert answer.findtext(".//{%s}cStat" % NFE_NS) == "135"
    assert answer.findtext(".//{%s}nProt" % NFE_NS)
    # Named so that it is never read as the NSU of a received document.
    assert main.recover_ult_nsu(first_company(main), {}) == "0" * 15
    # The register reads it as the manifestation it is.
    fact = main.document_fact(main.extract_row("", "procEventoNFe_v1.00.xsd", root), root)
    assert (fact["tipo"], fact["tp_evento"]) == ("manifestacao", tp_evento)


def test_events_are_rebuilt_from_the_exchange_logs_that_remain(main, pki, company, docs, tmp_path, service_moment):
    first, second = docs.res_nfe(numero=7), docs.res_nfe(numero=9)
    company.add_many([first, second])
    kept = []
    main.enviar_eventos(first_company(main), pki.cnpj, pki.company_pfx, pki.password, [(first.key, "210210", None, 1)],
                        now=service_moment(), on_answer=lambda request, response: kept.extend(
                            main.keep_own_events(xml_dir(main), request, response)))
    main.enviar_eventos(first_company(main), pki.cnpj, pki.company_pfx, pki.password, [(second.key, "210210", None, 1)],
                        now=service_moment())
    # A third exchange whose response log was lost.
    orphan = os.path.join(log_dir(main), "envio_evento_20260711_090000_000000.xml")
    shutil.copyfile(next(os.path.join(log_dir(main), name) for name in sorted(os.listdir(log_dir(main)))
                         if name.startswith("envio_evento_")), orphan)

    rebuilt = main.rebuild_own_events(log_dir(main), xml_dir(main))

    assert (len(rebuilt.guardados), rebuilt.ja_guardados, rebuilt.sem_resposta) == (1, 1, 1)
    assert os.path.basename(rebuilt.guardados[0]).startswith("ID210210%s01_" % second.key)
    elsewhere = tmp_path / "outra_pasta"
    again = main.rebuild_own_events(log_dir(main), str(elsewhere))
    assert sorted(os.listdir(elsewhere)) == sorted(os.path.basename(path) for path in again.guardados)
    assert (elsewhere / os.path.basename(kept[0].caminho)).read_bytes() == open(kept[0].caminho, "rb").read()
