"""Run the simulator by hand: python3 -m sefaz_sim --pasta DIR [--notas PASTA] [--porta N]

Makes (or reuses) in DIR a CA, the server's certificate and the company's A1
certificate "empresa.pfx", loads the XML files of the notes folder (or a set of
sample notes) as the company's documents, and serves on loopback until Ctrl+C.
It prints the environment variables that point the Monitor at it.
"""

import argparse
import datetime
import os
import secrets
import signal
import sys
import threading
import time
from pathlib import Path

from . import cte_distribution, cte_documents, documents, pki
from .server import BRASILIA, DEFAULT_XSD_DIR, Simulator

SCHEMAS_BY_ROOT = {
    "resNFe": documents.SCHEMA_RES_NFE,
    "resEvento": documents.SCHEMA_RES_EVENTO,
    "nfeProc": documents.SCHEMA_PROC_NFE,
    "procEventoNFe": documents.SCHEMA_PROC_EVENTO,
}


# The notes the sample set knows only by their summary: (number, issuer name,
# value, issuer CNPJ or None for the default supplier).
SUMMARY_NOTES = (
    (101, "COMERCIAL ALFA LTDA", "1234.56", None),
    (103, "GAMA TECNOLOGIA LTDA", "99.90", documents.cnpj_with_check_digits("12ABC34501DE")),
    (107, "ÉPSILON ALIMENTOS EIRELI", "5400.00", None),
)


# The simulator by hand runs on the real clock, as the Monitor dates its events
# by the PC's clock and the service refuses an event dated ahead of its own
# (578) or before the note's emission (577). Its sample notes are issued and
# authorised two days before it starts, so that the recipient's deadlines (10
# days for the Ciência da Operação) hold as they do for fresh notes.
SAMPLE_ISSUED_AT = time.time() - 2 * 86400


def _sample_moment(offset_seconds=0):
    moment = datetime.datetime.fromtimestamp(SAMPLE_ISSUED_AT + offset_seconds, BRASILIA)
    return moment.replace(microsecond=0).isoformat()


def _summary_pairs(company_cnpj):
    return {numero: documents.note_pair(numero=numero, emit_name=name, valor=valor, dest_cnpj=company_cnpj,
                                        emit_cnpj=issuer or documents.SUPPLIER_CNPJ, dh_emi=_sample_moment())
            for numero, name, valor, issuer in SUMMARY_NOTES}


def sample_documents(company_cnpj):
    """A small mixed set: summaries, full NF-e, an alphanumeric-CNPJ supplier,
    a CPF issuer, a cancelled and a denied note and a cancellation event."""
    pairs = _summary_pairs(company_cnpj)
    issued = _sample_moment()
    cancelled = documents.res_nfe(numero=104, c_sit="3", emit_name="DISTRIBUIDORA CANCELADA SA", dh_emi=issued)
    return [
        pairs[101][0],
        documents.proc_nfe(numero=102, emit_name="INDÚSTRIA BETA S/A", dest_cnpj=company_cnpj, dh_emi=issued),
        pairs[103][0],
        cancelled,
        documents.res_evento(cancelled.key, dh_evento=_sample_moment(3600)),
        documents.res_nfe(numero=105, c_sit="2", emit_name="DELTA DENEGADA ME", dh_emi=issued),
        documents.proc_nfe(numero=106, emit_cpf="12345678909", emit_name="JOÃO DA SILVA PRODUTOR RURAL",
                           dest_cnpj=company_cnpj, dh_emi=issued),
        pairs[107][0],
    ]


def sample_cte(company_cnpj):
    """A small set for the CT-e service: a road CT-e carrying a sample NF-e's key, one by waterway
    where the company is the taker (toma4), its substitute, a CT-e OS, a GTV-e and a cancellation."""
    issued = _sample_moment()
    me = cte_documents.Party(company_cnpj, "EMPRESA DESTINATARIA LTDA")
    other = cte_documents.Party(cte_documents.OTHER_CNPJ, "OUTRA EMPRESA SA")
    road = cte_documents.proc_cte(numero=201, dest=me, chaves_nfe=[sample_documents(company_cnpj)[1].key],
                                  dh_emi=issued)
    water = cte_documents.proc_cte(numero=202, modal="03", dest=other, toma4=me, dh_emi=issued)
    return [road, water,
            cte_documents.proc_cte(numero=203, dest=other, toma4=me, tp_cte="3", substitui=water.key, dh_emi=issued),
            cte_documents.proc_cte_os(numero=204, toma=me, dh_emi=issued),
            cte_documents.proc_gtve(numero=205, dest=me, dh_emi=issued),
            cte_documents.proc_evento_cte(road.key, dh_evento=_sample_moment(3600))]


def sample_full_notes(company_cnpj):
    """The full NF-e of every authorised summary of `sample_documents`, by key:
    the same issuer, number, dates and value as the summary."""
    return {summary.key: full for summary, full in _summary_pairs(company_cnpj).values()}


def _load_notes(folder):
    from lxml import etree

    loaded = []
    for path in sorted(Path(folder).glob("*.xml")):
        data = path.read_bytes()
        root = etree.fromstring(data, etree.XMLParser(resolve_entities=False, no_network=True))
        schema = SCHEMAS_BY_ROOT.get(etree.QName(root).localname)
        if schema is None:
            print("ignorado (documento não reconhecido): %s" % path, file=sys.stderr)
            continue
        loaded.append((data, schema))
    return loaded


def _prepare_pki(folder, cnpj, name, password):
    folder = Path(folder)
    files = ["ca.pem", "servidor.pem", "servidor-chave.pem", "empresa.pfx", "empresa-senha.txt"]
    if all((folder / f).is_file() for f in files):
        return (str(folder / "ca.pem"), str(folder / "servidor.pem"), str(folder / "servidor-chave.pem"),
                str(folder / "empresa.pfx"), (folder / "empresa-senha.txt").read_text("utf-8"))
    password = password or secrets.token_urlsafe(12)
    made = pki.build_pki(folder, cnpj, name, password)
    password_file = folder / "empresa-senha.txt"
    password_file.write_text(password, "utf-8")
    os.chmod(password_file, 0o600)
    return made.ca_pem, made.server_cert_pem, made.server_key_pem, made.company_pfx, password


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m sefaz_sim", description=__doc__.splitlines()[0])
    parser.add_argument("--pasta", required=True, help="pasta dos certificados gerados (criada se preciso)")
    parser.add_argument("--notas", help="pasta com XML de notas (resNFe, nfeProc, resEvento, procEventoNFe)")
    parser.add_argument("--porta", type=int, default=8443)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cnpj", default=documents.COMPANY_CNPJ, help="CNPJ da empresa do certificado A1")
    parser.add_argument("--nome", default="EMPRESA DESTINATARIA LTDA")
    parser.add_argument("--senha", help="senha do empresa.pfx (gerada ao acaso quando omitida)")
    parser.add_argument("--xsd", default=str(DEFAULT_XSD_DIR), help="pasta dos XSD oficiais (opcional)")
    args = parser.parse_args(argv)

    ca_pem, server_pem, server_key, pfx, password = _prepare_pki(
        Path(args.pasta).resolve(), args.cnpj, args.nome, args.senha)
    simulator = Simulator(ca_pem, server_pem, server_key, xsd_dir=args.xsd, host=args.host, port=args.porta)
    company = simulator.company(args.cnpj)
    if args.notas:
        for data, schema in _load_notes(args.notas):
            company.add(data, schema=schema)
    else:
        company.add_many(sample_documents(args.cnpj))
        cte_distribution.publish(simulator, args.cnpj, sample_cte(args.cnpj))
    simulator.start()

    print("Simulador da SEFAZ em %s (%d documento(s) e %d CT-e para o CNPJ %s)" % (
        simulator.base_url, len(company.documents), len(cte_distribution.documents_of(simulator, args.cnpj).documents),
        args.cnpj))
    for name, value in simulator.environment(ca_pem).items():
        print("export %s=%s" % (name, value))
    print("Certificado A1: %s" % pfx)
    print("Senha: %s" % password)
    sys.stdout.flush()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    try:
        stop.wait()
    except KeyboardInterrupt:
        pass
    simulator.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
