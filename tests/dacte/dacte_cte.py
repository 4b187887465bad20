"""Crafted CT-e 4.00 documents, the public samples, and their DACTE read back with poppler and zbarimg."""
import re
import subprocess
import sys
import tempfile
from pathlib import Path
from xml.sax.saxutils import escape

from testbase import PROJECT_ROOT

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "danfe"))
from danfe_nfe import (  # noqa: E402,F401
    PdfReadBack, barcodes, document_writer, layout_faults, nfe_xml, record_drawing)

CTE_NS = "http://www.portalfiscal.inf.br/cte"
SAMPLES_DIR = PROJECT_ROOT / "fixtures" / "cte-samples"
SAMPLES = sorted(path for path in SAMPLES_DIR.iterdir() if path.suffix.lower() == ".xml")
CRAFTED_KEY = "41261100112233000144570010000043211234567890"
LETTERS_KEY = "41261112ABC34501DE35570010000043211234567893"
QR_URL = "https://www.fazenda.pr.gov.br/cte/qrcode?chCTe=%s&tpAmb=1"
PROTOCOL = "141260000654321"


def nfe_key(number):
    """A 44-digit NF-e key of the crafted supplier, numbered."""
    return "4126110011223300014455001" + f"{number:09d}" + "1" + f"{number:08d}" + "7"


def _elements(fields):
    return "".join(f"<{name}>{_elements(value) if isinstance(value, dict) else escape(value)}</{name}>"
                   for name, value in fields.items() if value is not None)


def party(tag, ender, cnpj, name, town, uf):
    return {tag: None} if name is None else {tag: {
        "CNPJ": cnpj, "IE": "1234567890", "xNome": name, "fone": "4130304040",
        ender: {"xLgr": "Rua das Cargas", "nro": "100", "xBairro": "Centro", "cMun": "4106902", "xMun": town,
                "CEP": "80010000", "UF": uf}}}


SENDER = ("EXPEDICAO REMETENTE SA", "CURITIBA", "PR")
RECIPIENT = ("COMPRADORA DESTINATARIA LTDA", "SAO PAULO", "SP")


def cte_xml(key=CRAFTED_KEY, tp_amb="1", nfe_count=3, obs="ENTREGAR NO DOCA 3", modal="01", modal_xml=None,
            protocol=True, qrcode=True, extra_norm="", toma="3", emit_cnpj="00112233000144", exped=None):
    """A CT-e 4.00 `cteProc` as text, road modal unless told otherwise."""
    ide = {"cUF": key[:2], "cCT": key[35:43], "CFOP": "6353", "natOp": "PRESTACAO DE SERVICO DE TRANSPORTE",
           "mod": key[20:22], "serie": "1", "nCT": "4321", "dhEmi": "2026-11-03T10:15:00-03:00", "tpImp": "1",
           "tpEmis": "1", "cDV": key[-1], "tpAmb": tp_amb, "tpCTe": "0", "procEmi": "0", "verProc": "1.0",
           "cMunEnv": "4106902", "xMunEnv": "CURITIBA", "UFEnv": "PR", "modal": modal, "tpServ": "0",
           "cMunIni": "4106902", "xMunIni": "CURITIBA", "UFIni": "PR", "cMunFim": "3550308",
           "xMunFim": "SAO PAULO", "UFFim": "SP", "retira": "1", "indIEToma": "1", "toma3": {"toma": toma}}
    body = {"ide": ide, "compl": {"xObs": obs}}
    body["emit"] = {"CNPJ": emit_cnpj, "IE": "9012345678", "xNome": "TRANSPORTADORA CRAFTADA LTDA",
                    "enderEmit": {"xLgr": "Rodovia do Frete", "nro": "km 12", "xBairro": "Distrito Industrial",
                                  "cMun": "4106902", "xMun": "CURITIBA", "CEP": "81000000", "UF": "PR",
                                  "fone": "4133334444"}, "CRT": "3"}
    body.update(party("rem", "enderReme", "44555666000177", *SENDER))
    if exped:
        body.update(party("exped", "enderExped", "11222333000181", *exped))
    body.update(party("dest", "enderDest", "55666777000188", *RECIPIENT))
    body["vPrest"] = {"vTPrest": "1500.00", "vRec": "1500.00"}
    comps = "".join(f"<Comp><xNome>{name}</xNome><vComp>{value}</vComp></Comp>"
                    for name, value in (("FRETE PESO", "1200.00"), ("PEDAGIO", "100.00"), ("GRIS", "200.00")))
    docs = "".join(f"<infNFe><chave>{nfe_key(n)}</chave></infNFe>" for n in range(1, nfe_count + 1))
    modal_xml = modal_xml if modal_xml is not None else "<rodo><RNTRC>12345678</RNTRC></rodo>"
    parts = [f"<{name}>{_elements(value)}</{name}>" for name, value in body.items()]
    parts[-1] = parts[-1].replace("</vTPrest><vRec>1500.00</vRec>", "</vTPrest><vRec>1500.00</vRec>" + comps)
    inf = "".join(parts) + (
        "<imp><ICMS><ICMS00><CST>00</CST><vBC>1500.00</vBC><pICMS>12.00</pICMS><vICMS>180.00</vICMS></ICMS00>"
        "</ICMS><vTotTrib>250.00</vTotTrib></imp>"
        "<infCTeNorm><infCarga><vCarga>45678.90</vCarga><proPred>ELETRODOMESTICOS</proPred>"
        "<infQ><cUnid>01</cUnid><tpMed>PESO BRUTO</tpMed><qCarga>1234.5678</qCarga></infQ>"
        "<infQ><cUnid>03</cUnid><tpMed>VOLUMES</tpMed><qCarga>30.0000</qCarga></infQ></infCarga>"
        f"<infDoc>{docs}</infDoc><infModal versaoModal=\"4.00\">{modal_xml}</infModal>{extra_norm}</infCTeNorm>")
    supl = f"<infCTeSupl><qrCodCTe><![CDATA[{QR_URL % key}]]></qrCodCTe></infCTeSupl>" if qrcode else ""
    prot = ""
    if protocol:
        prot = (f'<protCTe versao="4.00"><infProt><tpAmb>{tp_amb}</tpAmb><verAplic>PR-1</verAplic>'
                f"<chCTe>{key}</chCTe><dhRecbto>2026-11-03T10:16:05-03:00</dhRecbto><nProt>{PROTOCOL}</nProt>"
                "<cStat>100</cStat><xMotivo>Autorizado o uso do CT-e</xMotivo></infProt></protCTe>")
    return (f'<?xml version="1.0" encoding="UTF-8"?><cteProc xmlns="{CTE_NS}" versao="4.00"><CTe>'
            f'<infCte Id="CTe{key}" versao="4.00">{inf}</infCte>{supl}</CTe>{prot}</cteProc>')


def qr_codes(pdf_path, page=1, resolution=300):
    """The QR codes that zbarimg reads on a page rendered at `resolution` dpi."""
    with tempfile.TemporaryDirectory() as scratch:
        prefix = str(Path(scratch) / "page")
        subprocess.run(["pdftoppm", "-r", str(resolution), "-f", str(page), "-l", str(page), "-png", "-singlefile",
                        str(pdf_path), prefix], check=True, capture_output=True, timeout=60)
        found = subprocess.run(["zbarimg", "-q", "--raw", "-Sdisable", "-Sqrcode.enable", prefix + ".png"],
                               capture_output=True, text=True, timeout=60)
    return [line for line in found.stdout.splitlines() if line]


def flat(pdf):
    """The PDF's words in reading order, on one line."""
    return re.sub(r"\s+", " ", " ".join(w.text for w in pdf.words))


def grouped(key):
    return " ".join(key[i:i + 4] for i in range(0, 44, 4))
