"""The DANFE of real documents, read back: every character of the additional data
on the sheets, nothing outside the margins or over another text, no name below
the layout's size, the contingency barcode decoded, no more sheets than the
open-source generator the project measures itself against."""
import re
import subprocess
from pathlib import Path

import pytest
from danfe_nfe import (CRAFTED_KEY, DEFAULT_DEST, DEFAULT_EMIT, DEFAULT_TOTALS, GATHERED, barcodes, item,
                       layout_faults, nfe_xml, row_of)
from lxml import etree

PAGE_HEIGHT = 841.8898
# Sheets of brazilfiscalreport 1.3.1's DANFE of each gathered document, as
# bench/bench_danfe.py measures them.
PEER_SHEETS = {"DanfeV2Rtc50Itens.xml": 3, "wmixvideo_notaprocessada_3.10.xml": 2}

CODE_22 = "7891234567890-CX12-AZL"
CODE_60 = "ohVRInAS7jw8LNDP4WWjssSjBHK8nJRERnAeRMcsUokF3YItT93fBto3zZcq"
DUP_60 = "TQ49cyOL5KtBAUTF0LShhThpUbtCK1fQH1PH4AMcKzMNLxyDbV957IRhWK8Z"
NO_SPACES_CPL = "".join(f"{n:05d}PEDIDO" for n in range(455))[:5000]
NO_SPACES_FISCO = "ICMS-ST-RECOLHIDO-ANTERIORMENTE-" * 62
PLACES = (
    "<retirada><CNPJ>44555666000177</CNPJ><xNome>DEPOSITO FICTICIO DE RETIRADA LTDA</xNome>"
    "<xLgr>RUA DA RETIRADA</xLgr><nro>1</nro><xBairro>INDUSTRIAL</xBairro><cMun>3550308</cMun>"
    "<xMun>SAO PAULO</xMun><UF>SP</UF><CEP>02002000</CEP><fone>1133332222</fone><IE>111222333444</IE></retirada>"
    "<entrega><CPF>12345678909</CPF><xNome>OBRA DO CLIENTE</xNome><xLgr>AVENIDA DA ENTREGA</xLgr><nro>2</nro>"
    "<xCpl>LOTE 12</xCpl><xBairro>PORTO</xBairro><cMun>3304557</cMun><xMun>RIO DE JANEIRO</xMun><UF>RJ</UF>"
    "<CEP>20010000</CEP></entrega>")


def with_places(xml):
    """The crafted note with a pick-up and a delivery place after its recipient."""
    return xml.replace("</dest>", "</dest>" + PLACES)


def instalments(count, number):
    return ("<cobr><fat><nFat>" + number + "</nFat><vOrig>1234.50</vOrig><vDesc>0.00</vDesc><vLiq>1234.50</vLiq>"
            "</fat>" + "".join(f"<dup><nDup>{number[:-2]}{n:02d}</nDup><dVenc>2026-12-{n:02d}</dVenc>"
                               f"<vDup>102.87</vDup></dup>" for n in range(1, count + 1)) + "</cobr>")


FOREIGN = {"idEstrangeiro": "AR-30712345678", "xNome": "IMPORTADORA DEL SUR SA",
           "enderDest": {"xLgr": "Calle Florida", "nro": "100", "xBairro": "Centro", "cMun": "9999999",
                         "xMun": "EXTERIOR", "UF": "EX", "cPais": "0639", "xPais": "ARGENTINA"}}

# Documents that exposed each fault; what the case adds to the common checks.
CASES = {
    "22-character product code": dict(
        xml=lambda: nfe_xml(items=[item(1, cProd=CODE_22, xProd="PARAFUSO SEXTAVADO ACO INOX M8 X 40MM"),
                                   item(2, cProd=CODE_60)]),
        codes=[CODE_22, CODE_60]),
    "60-character instalment numbers": dict(
        xml=lambda: nfe_xml(after_total=instalments(12, DUP_60)), instalments=[DUP_60[:-2] + f"{n:02d}"
                                                                               for n in range(1, 13)]),
    "additional data without spaces, after many items": dict(
        xml=lambda: nfe_xml(items=[item(n) for n in range(1, 61)], inf_cpl=NO_SPACES_CPL,
                            inf_ad_fisco=NO_SPACES_FISCO)),
    "pick-up and delivery places": dict(
        xml=lambda: with_places(nfe_xml()),
        texts=["INFORMAÇÕES DO LOCAL DE RETIRADA", "DEPOSITO FICTICIO DE RETIRADA LTDA", "44.555.666/0001-77",
               "RUA DA RETIRADA, 1", "02002-000", "(11) 3333-2222", "INFORMAÇÕES DO LOCAL DE ENTREGA",
               "OBRA DO CLIENTE", "123.456.789-09", "AVENIDA DA ENTREGA, 2, LOTE 12", "RIO DE JANEIRO"]),
    "FS-IA contingency (tpEmis 2)": dict(
        xml=lambda: nfe_xml(ide={"tpEmis": "2"}, protocol=False, totals=dict(DEFAULT_TOTALS, vST="25.00")),
        contingency="412556667770001880000000012345011030"),
    "FS-DA contingency (tpEmis 5), authorised since": dict(
        xml=lambda: nfe_xml(ide={"tpEmis": "5"}),
        contingency="415556667770001880000000012345012031",
        texts=["PROTOCOLO DE AUTORIZAÇÃO DE USO: 141260000123456 - 03/11/2026 09:31:12"]),
    "FS-DA contingency to a recipient abroad": dict(
        xml=lambda: nfe_xml(ide={"tpEmis": "5"}, dest=FOREIGN, protocol=False),
        contingency="995000000000000000000000012345012035"),
    "Simples Nacional": dict(
        xml=lambda: nfe_xml(emit=dict(DEFAULT_EMIT, CRT="1"), items=[item(1, icms_xml=(
            "<ICMS><ICMSSN102><orig>0</orig><CSOSN>102</CSOSN></ICMSSN102></ICMS>"))]),
        rows={"P0001": "PRODUTO NUMERO 1 84713012 0102 5102 UN 2,00 10,50 21,00"}, texts=["O/CSOSN"]),
}


def additional_data(xml_path):
    """The note's infAdFisco and infCpl as the DANFE prints them, one after the other."""
    root = etree.parse(str(xml_path)).getroot()
    return "".join("".join(root.xpath(f"string(//*[local-name()='{name}'])").split())
                   for name in ("infAdFisco", "infCpl"))


def printed_additional_data(pdf_path, recorded, margin):
    """The text poppler reads in the additional data's boxes, sheet after sheet, its
    white space dropped: on the first sheet below "INFORMAÇÕES COMPLEMENTARES", on
    a further sheet below the continuation's heading."""
    found = []
    for label in (t for t in recorded.drawn if t.text == "INFORMAÇÕES COMPLEMENTARES"):
        top = PAGE_HEIGHT - label.y0
        width = 595.2756 - 2 * margin
        if label.page == 1:
            reserved = next(t for t in recorded.drawn if t.text == "RESERVADO AO FISCO" and t.page == 1)
            width = reserved.x0 - label.x0
        command = ["pdftotext", "-raw", "-f", str(label.page), "-l", str(label.page), "-x", str(int(label.x0) - 1),
                   "-y", str(int(top)), "-W", str(int(width)), "-H", str(int(PAGE_HEIGHT - margin - top + 1)),
                   str(pdf_path), "-"]
        found.append(subprocess.run(command, check=True, capture_output=True, text=True, timeout=60).stdout)
    return "".join("".join(found).split())


def check_read_back(main, pdf, recorded, xml_path, extra_notes=""):
    """What every DANFE must hold, read back."""
    margin = main._DanfeRenderer.MARGIN
    column_names = {t.text for t in recorded.drawn if t.size == main.DANFE_COLUMN_LABEL_SIZE}
    assert layout_faults(recorded, margin, column_names) == []
    expected = "".join(extra_notes.split()) + additional_data(xml_path)
    assert printed_additional_data(pdf.path, recorded, margin) == expected
    sizes = {t.text: t.size for t in recorded.drawn}
    for name in ("PLACA DO VEÍCULO", "VALOR TOTAL DOS PRODUTOS", "DATA DA SAÍDA/ENTRADA", "HORA DA SAÍDA/ENTRADA"):
        assert sizes[name] >= 6, name
    assert min(t.size for t in recorded.drawn if t.text in column_names) >= 5
    for page in range(1, pdf.pages + 1):
        assert f"FOLHA {page}/{pdf.pages}" in pdf.page_texts[page - 1]


@pytest.mark.parametrize("case", list(CASES))
def test_documents_that_exposed_each_fault(main, read_pdf, write_nfe, drawing, case):
    spec = CASES[case]
    xml_path = write_nfe(raw=spec["xml"]())
    pdf = read_pdf(main.generate_danfe_pdf(xml_path))
    data = spec.get("contingency")
    notice = ""
    if data:
        notice = main.DANFE_CONTINGENCY_NOTICE
        notice += "".join(". " + text for text in spec.get("texts", []) if text.startswith("PROTOCOLO"))
    check_read_back(main, pdf, drawing.last, xml_path, notice)
    flat = re.sub(r"\s+", " ", " ".join(w.text for w in pdf.words))
    for expected in spec.get("texts", []):
        assert expected in flat, expected
    left = main._DanfeRenderer.MARGIN
    right = left + main.DANFE_PRODUCT_COLUMNS[0][1] * 72 / 25.4
    column = "".join(t.text for t in drawing.last.drawn if left - 0.5 <= t.x0 and t.x1 <= right + 0.5 and t.size >= 6)
    for code in spec.get("codes", []):
        assert code in column, code  # whole, wrapped in its own column
    printed = "".join(t.text for t in drawing.last.drawn)
    for number in spec.get("instalments", []):
        assert number in printed, number
    for code, row in spec.get("rows", {}).items():
        assert " ".join(row_of(pdf, code)) == f"{code} {row}"
    if data:
        grouped = " ".join(data[i:i + 4] for i in range(0, 36, 4))
        assert "DADOS DA NF-E" in flat and grouped in flat and "PROTOCOLO DE AUTORIZAÇÃO DE USO" not in flat.split(
            "DADOS ADICIONAIS")[0]
        assert sorted(barcodes(pdf.path)) == sorted([CRAFTED_KEY, data])
    else:
        assert barcodes(pdf.path) == [CRAFTED_KEY]
        assert main.DANFE_CONTINGENCY_NOTICE not in flat


@pytest.mark.parametrize("path", GATHERED, ids=[path.name for path in GATHERED])
def test_gathered_documents(main, read_pdf, drawing, path):
    pdf = read_pdf(main.generate_danfe_pdf(str(path)))
    check_read_back(main, pdf, drawing.last, path)
    assert pdf.pages <= PEER_SHEETS.get(path.name, 1)


def test_the_note_of_41_real_items_stands_on_one_sheet_at_its_sizes(main, read_pdf, drawing):
    path = next(p for p in GATHERED if "476861118934859" in p.name)
    pdf = read_pdf(main.generate_danfe_pdf(str(path)))
    assert pdf.pages == 1
    items = [t for t in drawing.last.drawn if t.text in ("GRANOLA TRADICIONAL 800G", "QUINOA FLOCOS 150G")]
    assert items and all(t.size >= 6 for t in items)
    values = [t for t in drawing.last.drawn if t.text in ("COMERCIAL LTDA", "3.251,92", "RUA JUVENAL, 2")]
    assert len(values) >= 3 and all(t.size >= 7 for t in values)


def test_item_columns_fill_the_table(main):
    widths = [width for _name, width, _key, _align in main.DANFE_PRODUCT_COLUMNS]
    assert widths.count(None) == 1  # the description takes what the others leave
    renderer = main._DanfeRenderer(main._danfe_fonts(), {"emit_simples": False, "chave": CRAFTED_KEY},
                                   str(Path(main.PDF_DIR) / "scratch.pdf"), False)
    columns = renderer.columns
    assert columns[0][1] == renderer.left
    assert columns[-1][1] + columns[-1][2] == pytest.approx(renderer.left + renderer.width)
    assert sum(column[2] for column in columns) == pytest.approx(renderer.width)


def test_every_field_name_fits_its_box_at_its_size(main, write_nfe):
    """Names are never shrunk: each stands whole in its box, the products' column
    names in at most two lines."""
    issqn = "<ISSQNtot><vServ>500.00</vServ><vBC>500.00</vBC><vISS>25.00</vISS></ISSQNtot>"
    reform = "<IBSCBSTot><vBCIBSCBS>1.00</vBCIBSCBS></IBSCBSTot><ISTot><vIS>1.00</vIS></ISTot>"
    root = etree.parse(write_nfe(raw=with_places(nfe_xml(total_extra=issqn + reform)))).getroot()
    note = main._danfe_note(root, root.find(".//{*}infNFe"), CRAFTED_KEY)
    renderer = main._DanfeRenderer(main._danfe_fonts(), dict(note, emit_simples=True),
                                   str(Path(main.PDF_DIR) / "scratch.pdf"), False)
    rows = (renderer.identification_rows() + renderer.recipient_rows() + renderer.tax_rows()
            + renderer.carrier_rows() + renderer.issqn_rows()
            + [row for _title, place in renderer.places() for row in place])
    width_of = main._danfe_fonts().string_width
    for cells in rows:
        for cell, width in zip(cells, renderer.cell_widths(cells), strict=True):
            assert width_of(cell[0], main.DANFE_FONT, main.DANFE_LABEL_SIZE) + 2 * renderer.PAD <= width, cell[0]
    for (name, _x, width, _key, _align), lines in zip(renderer.columns, renderer.header_lines(), strict=True):
        assert len(lines) <= 2 and " ".join(lines) == name, name
        assert all(width_of(line, main.DANFE_FONT, main.DANFE_COLUMN_LABEL_SIZE) <= width - 2 * renderer.ITEM_PAD
                   for line in lines), name


def test_protocol_time_keeps_its_seconds(main, read_pdf, write_nfe):
    pdf = read_pdf(main.generate_danfe_pdf(write_nfe()))
    assert "141260000123456 - 03/11/2026 09:31:12" in pdf.layout


def test_places_are_printed_only_when_the_note_names_them(main, read_pdf, write_nfe):
    pdf = read_pdf(main.generate_danfe_pdf(write_nfe(dest=dict(DEFAULT_DEST))))
    assert "LOCAL DE ENTREGA" not in pdf.layout and "LOCAL DE RETIRADA" not in pdf.layout
