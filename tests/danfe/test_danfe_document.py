"""The DANFE PDF read back with poppler and zbarimg: every block's fields, sheets, barcode, marks, errors."""
import os
import re
import subprocess
from decimal import Decimal
from pathlib import Path

import pytest
from danfe_nfe import (CRAFTED_KEY, DEFAULT_DEST, DEFAULT_EMIT, NFE_NS, SAMPLE_50, SAMPLES_DIR, barcodes, item, nfe_xml,
                       row_of, sample_with_items)
from lxml import etree

SAMPLE_KEY = "35261212345678000195550010000001241000001244"
LETTERS_KEY = "41261112ABC34501DE35550010000009871234567890"
MANDATORY_TITLES = ("DESTINATÁRIO / REMETENTE", "CÁLCULO DO IMPOSTO", "TRANSPORTADOR / VOLUMES TRANSPORTADOS",
                    "DADOS DOS PRODUTOS / SERVIÇOS", "DADOS ADICIONAIS", "RESERVADO AO FISCO",
                    "IDENTIFICAÇÃO E ASSINATURA DO RECEBEDOR", "DATA DE RECEBIMENTO")
# The authenticity line, as the cell wraps it.
AUTHENTICITY = ("Consulta de autenticidade no portal nacional da NF-e",
                "www.nfe.fazenda.gov.br/portal ou no site da Sefaz Autorizadora")

NOT_FOUND = "O arquivo XML desta NF-e não foi encontrado."
SUMMARY_ONLY = "Esta nota possui somente o resumo da SEFAZ. O DANFE exige o XML completo da NF-e."
NO_KEY = "Não foi possível identificar a chave de acesso no XML completo."

TRANSPORT_AND_BILLING = (
    "<transp><modFrete>1</modFrete><transporta><CPF>12345678909</CPF><xNome>JOSE TRANSPORTES</xNome>"
    "<IE>ISENTO</IE><xEnder>Rua do Frete, 9</xEnder><xMun>Londrina</xMun><UF>PR</UF></transporta>"
    "<veicTransp><placa>XYZ9A87</placa><UF>PR</UF><RNTC>55554444</RNTC></veicTransp>"
    "<vol><qVol>3</qVol><esp>CAIXA</esp><marca>ACME</marca><nVol>7-9</nVol><pesoL>10.5</pesoL>"
    "<pesoB>12.250</pesoB></vol><vol><qVol>2</qVol><pesoL>1.5</pesoL><pesoB>2</pesoB></vol></transp>"
    "<cobr><fat><nFat>FAT-77</nFat><vOrig>1300.00</vOrig><vDesc>10.00</vDesc><vLiq>1290.00</vLiq></fat>"
    + "".join(f"<dup><nDup>{n:03d}</nDup><dVenc>2026-12-{n:02d}</dVenc><vDup>{v}</vDup></dup>"
              for n, v in ((1, "200.00"), (2, "200.00"), (3, "200.00"), (4, "200.00"), (5, "200.00"),
                           (6, "200.00"), (7, "90.00")))
    + "</cobr>")
SIMPLES_ITEMS = [
    # CSOSN 102 with an IPI base beside it: the ICMS columns stay empty.
    item(1, icms_xml="<ICMS><ICMSSN102><orig>0</orig><CSOSN>102</CSOSN></ICMSSN102></ICMS>",
         extra_imposto="<IPI><cEnq>999</cEnq><IPITrib><CST>50</CST><vBC>21.00</vBC><pIPI>10.00</pIPI>"
                       "<vIPI>2.10</vIPI></IPITrib></IPI>"),
    # CST 60 with an IBS/CBS base beside it: likewise.
    item(2, icms_xml="<ICMS><ICMS60><orig>2</orig><CST>60</CST><vBCSTRet>5.00</vBCSTRet></ICMS60></ICMS>",
         extra_imposto="<IBSCBS><CST>000</CST><gIBSCBS><vBC>21.00</vBC></gIBSCBS></IBSCBS>"),
    item(3, icms_xml="<ICMS><ICMSSN900><orig>0</orig><CSOSN>900</CSOSN><vBC>21.00</vBC><pICMS>7.00</pICMS>"
                     "<vICMS>1.47</vICMS></ICMSSN900></ICMS>"),
]
SIMPLES_TOTALS = {"vBC": "21.00", "vICMS": "1.47", "vBCST": "0.00", "vST": "0.00", "vProd": "63.00",
                  "vFrete": "5.00", "vSeg": "1.00", "vDesc": "3.00", "vOutro": "0.50", "vIPI": "2.10",
                  "vNF": "68.60"}
FOREIGN_DEST = {"idEstrangeiro": "AR-30712345678", "xNome": "IMPORTADORA DEL SUR SA",
                "enderDest": {"xLgr": "Calle Florida", "nro": "100", "xBairro": "Centro", "cMun": "9999999",
                              "xMun": "EXTERIOR", "UF": "EX", "cPais": "0639", "xPais": "ARGENTINA"}}


def render(main, read_pdf, xml_path, cancelada=False):
    return read_pdf(main.generate_danfe_pdf(str(xml_path), cancelada=cancelada))


def occurrences(pdf, phrase, page=None):
    wanted = phrase.split()
    size = len(wanted)
    words = [w for w in pdf.words if page is None or w.page == page]
    return [words[i:i + size] for i in range(len(words) - size + 1)
            if [w.text for w in words[i:i + size]] == wanted]


def value_of(pdf, label, occurrence=0, page=1):
    """The text printed in the field named `label`: the words below the name, between
    its left edge and the next field's name on the same line, down to the next names.
    Names are set at 6 pt and values at 7 pt or more (poppler's boxes are 0.9 of the size)."""
    run = occurrences(pdf, label, page)[occurrence]
    top, left, name_bottom = run[0].y0, run[0].x0, run[0].y1
    neighbours = [w.x0 for w in pdf.words if w.page == page and abs(w.y0 - top) < 0.5 and w.x0 > run[-1].x1 + 2]
    right = min(neighbours, default=10_000)
    below = [w for w in pdf.words if w.page == page and left - 1 <= w.x0 and w.x1 <= right + 1
             and name_bottom - 0.5 < w.y0 < name_bottom + 40]
    # The next names or block title below, anywhere across the sheet, close the field.
    names_below = [w.y0 for w in pdf.words if w.page == page and name_bottom + 0.5 < w.y0 and w.y1 - w.y0 < 5.8]
    limit = min(names_below, default=name_bottom + 40)
    return " ".join(w.text for w in below if w.y1 <= limit + 0.5 and w.y1 - w.y0 > 5.8)


def marked(pdf, words, page):
    """Whether the sheet carries `words` as a mark: in large type, across the sheet."""
    large = [w.text for w in pdf.words if w.page == page and w.y1 - w.y0 > 30]
    return large == words.split()


def grouped(key):
    return " ".join(key[i:i + 4] for i in range(0, 44, 4))


SAMPLE_FIELDS = [
    ("NATUREZA DA OPERAÇÃO", "VENDA DE MERCADORIA ADQUIRIDA DE TERCEIROS"),
    ("PROTOCOLO DE AUTORIZAÇÃO DE USO", "135260000012346 - 01/12/2026 10:15:45"),
    ("INSCRIÇÃO ESTADUAL", "111222333444"),
    ("NOME / RAZÃO SOCIAL", "CLIENTE EXEMPLO S/A"),
    ("DATA DA EMISSÃO", "01/12/2026"),
    ("ENDEREÇO", "Avenida Cliente, 200"),
    ("BAIRRO / DISTRITO", "Jardim Industrial"),
    ("CEP", "13010-000"),
    ("DATA DA SAÍDA/ENTRADA", "01/12/2026"),
    ("HORA DA SAÍDA/ENTRADA", "14:00:00"),
    ("MUNICÍPIO", "Campinas"),
    ("FONE / FAX", "(19) 98888-7777"),
    ("BASE DE CÁLC. DO ICMS", "32.736,00"),
    ("VALOR DO ICMS", "5.892,56"),
    ("VALOR TOTAL DOS PRODUTOS", "50.645,75"),
    ("VALOR DO FRETE", "120,00"),
    ("DESCONTO", "35,00"),
    ("VALOR TOTAL DO IPI", "1.024,47"),
    ("VALOR TOTAL DA NOTA", "51.755,22"),
    ("BASE DE CÁLC. IBS/CBS", "50.645,75"),
    ("VALOR TOTAL DO IBS", "39,89"),
    ("VALOR DA CBS", "359,10"),
    ("VALOR DO IS", "358,24"),
    ("FRETE POR CONTA", "0 - REMETENTE"),
    ("CÓDIGO ANTT", "12345678"),
    ("PLACA DO VEÍCULO", "ABC1D23"),
    ("ESPÉCIE", "VOLUME"),
    ("PESO BRUTO", "438,900"),
    ("PESO LÍQUIDO", "412,300"),
]

CASES = {
    "sample of 50 items": dict(
        xml=lambda w, tmp: SAMPLE_50, key=SAMPLE_KEY, pages=2, homologation=True,
        fields=SAMPLE_FIELDS + [("CNPJ / CPF", "12.345.678/0001-95", 0), ("CNPJ / CPF", "98.765.432/0001-10", 1),
                                ("CNPJ / CPF", "22.222.222/0001-22", 2)],
        texts=["EMPRESA EXEMPLO LTDA", "Rua Exemplo, 100, Sala 2", "Centro - 01001-000", "São Paulo - SP",
               "Fone: (11) 3333-4444", "Nº 000.000.124", "SÉRIE 001", "NÚM. 001", "VENC. 31/12/2026",
               "VALOR R$ 12.938,80", "Documento emitido em ambiente de homologação.",
               "Nota com 50 itens para teste da quebra de página."]),
    "generated 500 items": dict(
        xml=lambda w, tmp: sample_with_items(500, tmp / "nfe500.xml"), key=SAMPLE_KEY, pages=None,
        homologation=True, fields=SAMPLE_FIELDS, texts=["C00500"]),
    "billing and carrier": dict(
        xml=lambda w, tmp: w(after_total=TRANSPORT_AND_BILLING), key=CRAFTED_KEY, pages=1,
        fields=[("FRETE POR CONTA", "1 - DESTINATÁRIO"), ("NOME / RAZÃO SOCIAL", "JOSE TRANSPORTES", 1),
                ("CNPJ / CPF", "123.456.789-09", 2), ("INSCRIÇÃO ESTADUAL", "ISENTO", 3),
                ("CÓDIGO ANTT", "55554444"), ("PLACA DO VEÍCULO", "XYZ9A87"),
                ("ENDEREÇO", "Rua do Frete, 9", 1), ("MUNICÍPIO", "Londrina", 1), ("QUANTIDADE", "5"),
                ("ESPÉCIE", "CAIXA"), ("MARCA", "ACME"), ("NUMERAÇÃO", "7-9"), ("PESO BRUTO", "14,250"),
                ("PESO LÍQUIDO", "12,000")],
        texts=["FATURA Nº FAT-77 VALOR ORIGINAL: R$ 1.300,00 DESCONTO: R$ 10,00 VALOR LÍQUIDO: R$ 1.290,00",
               "NÚM. 007", "VENC. 07/12/2026", "VALOR R$ 90,00", "FATURA / DUPLICATAS"]),
    "Simples Nacional": dict(
        xml=lambda w, tmp: w(emit=dict(DEFAULT_EMIT, CRT="1"), items=SIMPLES_ITEMS, totals=SIMPLES_TOTALS),
        key=CRAFTED_KEY, pages=1,
        fields=[("BASE DE CÁLC. DO ICMS", "21,00"), ("VALOR DO FRETE", "5,00"), ("VALOR DO SEGURO", "1,00"),
                ("DESCONTO", "3,00"), ("OUTRAS DESPESAS", "0,50"), ("VALOR TOTAL DO IPI", "2,10"),
                ("VALOR TOTAL DA NOTA", "68,60")],
        texts=["O/CSOSN"],
        rows={"P0001": "PRODUTO NUMERO 1 84713012 0102 5102 UN 2,00 10,50 21,00 2,10 10,00",
              "P0002": "PRODUTO NUMERO 2 84713012 260 5102 UN 2,00 10,50 21,00",
              "P0003": "PRODUTO NUMERO 3 84713012 0900 5102 UN 2,00 10,50 21,00 21,00 1,47 7,00"}),
    "older layout with dates alone": dict(
        xml=lambda w, tmp: w(ide={"dhEmi": None, "dhSaiEnt": None, "dEmi": "2010-10-01", "dSaiEnt": "2010-10-02",
                                  "hSaiEnt": "15:30:00"}),
        key=CRAFTED_KEY, pages=1,
        fields=[("DATA DA EMISSÃO", "01/10/2010"), ("DATA DA SAÍDA/ENTRADA", "02/10/2010"),
                ("HORA DA SAÍDA/ENTRADA", "15:30:00")],
        texts=["EMISSÃO: 01/10/2010 VALOR TOTAL"]),
    "foreign recipient": dict(
        xml=lambda w, tmp: w(dest=FOREIGN_DEST), key=CRAFTED_KEY, pages=1,
        fields=[("NOME / RAZÃO SOCIAL", "IMPORTADORA DEL SUR SA"), ("CNPJ / CPF", "AR-30712345678", 1),
                ("MUNICÍPIO", "EXTERIOR - ARGENTINA"), ("UF", "EX"), ("ENDEREÇO", "Calle Florida, 100")],
        texts=[]),
    "homologation": dict(
        xml=lambda w, tmp: w(ide={"tpAmb": "2"}), key=CRAFTED_KEY, pages=1, homologation=True, fields=[],
        texts=[]),
    "cancelled": dict(
        xml=lambda w, tmp: w(), key=CRAFTED_KEY, pages=1, cancelada=True, fields=[], texts=[]),
    "key with letters": dict(
        xml=lambda w, tmp: w(key=LETTERS_KEY, emit=dict(DEFAULT_EMIT, CNPJ="12ABC34501DE35")), key=LETTERS_KEY,
        pages=1, fields=[("CNPJ / CPF", "12.ABC.345/01DE-35")], texts=[]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_document_table(main, read_pdf, write_nfe, tmp_path, case):
    spec = CASES[case]
    cancelada = spec.get("cancelada", False)
    pdf = render(main, read_pdf, spec["xml"](write_nfe, tmp_path), cancelada)
    key = spec["key"]
    assert Path(pdf.path).name == f"DANFE_{key}.pdf"
    assert re.search(r"^Page size:\s+595.2\d* x 841.8\d* pts \(A4\)", pdf.info, re.M)
    if spec["pages"]:
        assert pdf.pages == spec["pages"]
    for page in range(1, pdf.pages + 1):
        # The identification block stands on every sheet, with its number and the key.
        assert occurrences(pdf, f"FOLHA {page}/{pdf.pages}", page), page
        assert occurrences(pdf, grouped(key), page), page
        assert occurrences(pdf, "CHAVE DE ACESSO", page) and occurrences(pdf, "DANFE", page)
        assert marked(pdf, "CANCELADA", page) == cancelada, page
        assert marked(pdf, "SEM VALOR FISCAL", page) == spec.get("homologation", False), page
    assert barcodes(pdf.path) == [key]
    for title in MANDATORY_TITLES:
        assert occurrences(pdf, title, 1), title
    for line in AUTHENTICITY:
        assert occurrences(pdf, line, 1), line
    for label, value, *occurrence in spec["fields"]:
        assert value_of(pdf, label, *occurrence) == value, (label, value)
    flat = re.sub(r"\s+", " ", " ".join(w.text for w in pdf.words))
    for expected in spec["texts"]:
        assert expected in flat, expected
    for code, expected in spec.get("rows", {}).items():
        assert " ".join(row_of(pdf, code)) == f"{code} {expected}"


def test_sample_items_and_totals_add_up(main, read_pdf):
    pdf = render(main, read_pdf, SAMPLE_50)
    # Quantities and unit values as the document states them; CST 60 items have no ICMS base.
    assert row_of(pdf, "1001")[-12:] == "73181500 000 5102 CX 8,00 16,25 130,00 130,00 23,40 6,50 18,00 5,00".split()
    assert row_of(pdf, "1002")[-7:] == "22021000 060 5405 UN 15,00 29,25 438,75".split()
    codes = [w.text for w in pdf.words if re.fullmatch(r"10\d\d", w.text) and w.x0 < 60]
    assert codes == [str(code) for code in range(1001, 1051)]

    def amount(label):
        return Decimal(value_of(pdf, label).replace(".", "").replace(",", "."))

    total = (amount("VALOR TOTAL DOS PRODUTOS") - amount("DESCONTO") + amount("VALOR DO ICMS SUBST.")
             + amount("VALOR DO FCP S.T.") + amount("VALOR DO FRETE") + amount("VALOR DO SEGURO")
             + amount("OUTRAS DESPESAS") + amount("V. IMP. IMPORTAÇÃO") + amount("VALOR TOTAL DO IPI"))
    assert total == amount("VALOR TOTAL DA NOTA")
    # The items' ICMS bases and values sum to the note's.
    for label, total_label in (("B.CÁLC. ICMS", "BASE DE CÁLC. DO ICMS"), ("VALOR ICMS", "VALOR DO ICMS"),
                               ("VALOR IPI", "VALOR TOTAL DO IPI")):
        cells = [Decimal(w.text.replace(".", "").replace(",", ".")) for w in product_cells(main, pdf, label)
                 if re.fullmatch(r"[\d.]+,\d\d", w.text)]
        assert sum(cells) == amount(total_label), label


def column_span(main, label):
    """Left and right edges, in points, of the products' column named `label`."""
    mm = 72 / 25.4
    left = main._DanfeRenderer.MARGIN
    table = 595.2756 - 2 * left
    fixed = sum(width for _name, width, _key, _align in main.DANFE_PRODUCT_COLUMNS if width is not None) * mm
    for name, width_mm, _key, _align in main.DANFE_PRODUCT_COLUMNS:
        width = table - fixed if width_mm is None else width_mm * mm
        if name == label:
            return left, left + width
        left += width
    raise KeyError(label)


def product_cells(main, pdf, label):
    """The words in the products' column `label`, below the table's title on each sheet;
    not the column names, set at 5.5 pt where item text is 6 pt or more."""
    left, right = column_span(main, label)
    titles = {run[0].page: run[0].y1 for run in occurrences(pdf, "DADOS DOS PRODUTOS / SERVIÇOS")}
    ends = {run[0].page: run[0].y0 for run in occurrences(pdf, "DADOS ADICIONAIS")}
    return [w for w in pdf.words if left <= w.x0 and w.x1 <= right and titles.get(w.page, 10_000) < w.y0
            and w.y1 < ends.get(w.page, 10_000) and w.y1 - w.y0 > 5.2]


def test_without_recipient_the_block_stays_empty(main, read_pdf, write_nfe):
    pdf = render(main, read_pdf, write_nfe(dest=None))
    for label in ("NOME / RAZÃO SOCIAL", "ENDEREÇO", "BAIRRO / DISTRITO", "CEP", "MUNICÍPIO", "FONE / FAX", "UF"):
        assert value_of(pdf, label) == "", label
    assert value_of(pdf, "CNPJ / CPF", 1) == ""
    assert value_of(pdf, "INSCRIÇÃO ESTADUAL", 2) == ""  # after the issuer's two
    assert value_of(pdf, "DATA DA EMISSÃO") == "03/11/2026"


def test_long_values_stay_whole_inside_their_cells(main, read_pdf, write_nfe):
    items = [item(1, qCom="100000.0000", vUnCom="1000.1234567891", vProd="100000000.00", vBC="100000000.00",
                  vICMS="18000000.00", xProd="X" * 120)]
    totals = dict(vBC="100000000.00", vICMS="18000000.00", vBCST="0", vST="0", vProd="100000000.00",
                  vNF="100000000.00")
    pdf = render(main, read_pdf, write_nfe(items=items, totals=totals,
                                           dest=dict(DEFAULT_DEST, xNome="COMPRADORA " * 14 + "FIM")))
    for label, value in (("QUANT.", "100.000,00"), ("VALOR UNIT.", "1.000,1234567891"),
                         ("VALOR TOTAL", "100.000.000,00"), ("B.CÁLC. ICMS", "100.000.000,00"),
                         ("VALOR ICMS", "18.000.000,00")):
        # Whole and inside its column: on one line where it fits at the least item
        # size, else broken over the lines below.
        assert "".join(w.text for w in product_cells(main, pdf, label)) == value, (label, value)
    assert value_of(pdf, "VALOR TOTAL DA NOTA") == "100.000.000,00"
    name = value_of(pdf, "NOME / RAZÃO SOCIAL")
    assert name == "COMPRADORA " * 14 + "FIM"


def test_many_items_never_split_a_row_and_the_sheets_are_numbered(main, read_pdf, write_nfe):
    long_text = "DESCRICAO LONGA QUE OCUPA VARIAS LINHAS NA COLUNA DE DESCRICAO DO PRODUTO SEM CORTE FIM"
    items = [item(n, xProd=long_text if n % 7 == 0 else f"PRODUTO NUMERO {n}",
                  infAdProd="Lote 77 com validade longa FIMINFO" if n % 11 == 0 else None) for n in range(1, 301)]
    pdf = render(main, read_pdf, write_nfe(items=items, inf_cpl="Texto complementar " * 400 + "FIMCPL"))
    assert pdf.pages >= 5
    codes = [w for w in pdf.words if re.fullmatch(r"P\d{4}", w.text)]
    assert [int(w.text[1:]) for w in codes] == list(range(1, 301))  # none lost, none repeated
    for page in range(1, pdf.pages + 1):
        assert occurrences(pdf, f"FOLHA {page}/{pdf.pages}", page)
    for code in codes:
        number = int(code.text[1:])
        row = [w for w in pdf.words if w.page == code.page and 0 <= w.y0 - code.y0 < 40]
        if number % 7 == 0:
            assert "FIM" in [w.text for w in row], f"row {number} split between sheets"
        if number % 11 == 0:
            assert "FIMINFO" in [w.text for w in row], f"item note of {number} not under it"
    # Rows stop above the first sheet's additional data, and nothing runs past a sheet's margin.
    footer = occurrences(pdf, "DADOS ADICIONAIS", 1)[0][0].y0
    assert all(w.y1 < footer for w in codes if w.page == 1)
    margin = main._DanfeRenderer.MARGIN
    assert all(margin - 1 < w.y0 and w.y1 < 841.89 - margin + 1 for w in pdf.words if w.y1 - w.y0 < 20)
    # The additional data continue after the products and end on the last sheet.
    assert occurrences(pdf, "FIMCPL", pdf.pages)
    assert len([w for w in pdf.words if w.text == "complementar"]) == 400


def test_fonts_are_the_layouts_standard_ones_not_embedded(main, read_pdf, write_nfe):
    pdf = render(main, read_pdf, write_nfe())
    fonts = subprocess.run(["pdffonts", pdf.path], check=True, capture_output=True, text=True).stdout
    rows = [line.split() for line in fonts.splitlines()[2:]]
    assert {row[0] for row in rows} == {"Times-Roman", "Times-Bold"}
    assert all(row[-5] == "no" for row in rows)  # the "emb" column


def test_values_print_literally_and_white_space_folds(main, read_pdf, write_nfe):
    emit = dict(DEFAULT_EMIT, xNome="J&J <Ferragens> & Cia")
    dest = {"xNome": "Loja <b>Negrito</b> &amp; Filhos", "CNPJ": "55666777000188",
            "enderDest": {"xLgr": "Rua   do\n  Porto", "nro": "1", "xMun": "Tab\tCity", "UF": "SC"}}
    items = [item(1, xProd='Tubo 1/2" <PVC> & conexão'), item(2, xProd="Item <br/> sem quebra")]
    pdf = render(main, read_pdf, write_nfe(emit=emit, dest=dest, items=items,
                                           inf_cpl="Linha um\n\n   Linha   dois & <três>"))
    flat = " ".join(w.text for w in pdf.words)
    for literal in ("J&J <Ferragens> & Cia", 'Tubo 1/2" <PVC> & conexão', "Item <br/> sem quebra",
                    "Linha um Linha dois & <três>"):
        assert literal in flat, literal
    assert value_of(pdf, "NOME / RAZÃO SOCIAL") == "Loja <b>Negrito</b> &amp; Filhos"
    assert value_of(pdf, "ENDEREÇO") == "Rua do Porto, 1"
    assert value_of(pdf, "MUNICÍPIO") == "Tab City"


def test_without_protocol_nor_transport(main, read_pdf, write_nfe):
    pdf = render(main, read_pdf, write_nfe(protocol=False, ide={"tpNF": "0"}))
    assert value_of(pdf, "PROTOCOLO DE AUTORIZAÇÃO DE USO") == ""
    assert value_of(pdf, "FRETE POR CONTA") == ""
    assert pdf.pages == 1
    assert barcodes(pdf.path) == [CRAFTED_KEY]


def test_issqn_block_only_when_the_note_has_services(main, read_pdf, write_nfe):
    pdf = render(main, read_pdf, write_nfe())
    assert not occurrences(pdf, "CÁLCULO DO ISSQN")
    issqn = "<ISSQNtot><vServ>500.00</vServ><vBC>500.00</vBC><vISS>25.00</vISS></ISSQNtot>"
    pdf = render(main, read_pdf, write_nfe(emit=dict(DEFAULT_EMIT, IM="778899"), total_extra=issqn))
    assert occurrences(pdf, "CÁLCULO DO ISSQN")
    for label, value in (("INSCRIÇÃO MUNICIPAL", "778899"), ("VALOR TOTAL DOS SERVIÇOS", "500,00"),
                         ("BASE DE CÁLCULO DO ISSQN", "500,00"), ("VALOR DO ISSQN", "25,00")):
        assert value_of(pdf, label) == value, label


@pytest.mark.parametrize(
    ("case", "message"),
    [
        ("missing", NOT_FOUND),
        ("folder", NOT_FOUND),
        ("empty path", NOT_FOUND),
        ("summary", SUMMARY_ONLY),
        ("short id", NO_KEY),
        ("no id", NO_KEY),
        ("id of letters only", NO_KEY),
    ],
)
def test_refusals_carry_their_message(main, write_nfe, tmp_path, case, message):
    paths = {
        "missing": lambda: str(tmp_path / "nao_existe.xml"),
        "folder": lambda: str(tmp_path),
        "empty path": lambda: "",
        "summary": lambda: str(SAMPLES_DIR / "distdfe" / "decoded" / "distNSU" /
                               "000000000006762_resNFe_v1.01.xsd.xml"),
        "short id": lambda: write_nfe(key_id="NFe" + CRAFTED_KEY[:-1]),
        "no id": lambda: write_nfe(key_id=""),
        "id of letters only": lambda: write_nfe(key_id="NFe-chave-invalida"),
    }
    with pytest.raises(Exception) as raised:
        main.generate_danfe_pdf(paths[case]())
    assert str(raised.value) == message
    assert os.listdir(main.PDF_DIR) == []


def test_malformed_xml_fails_with_the_parser_error(main, write_nfe):
    with pytest.raises(etree.XMLSyntaxError):
        main.generate_danfe_pdf(write_nfe(raw="<nfeProc><NFe><infNFe Id='NFe1'>"))


def test_entities_are_not_expanded(main, read_pdf, write_nfe, tmp_path):
    secret = tmp_path / "segredo.txt"
    secret.write_text("SEGREDO-LOCAL", encoding="utf-8")
    xml = write_nfe(emit=dict(DEFAULT_EMIT, xNome="ANTES"))
    with open(xml, encoding="utf-8") as handle:
        body = handle.read().split("?>", 1)[1]
    doctype = (f'<!DOCTYPE nfeProc [<!ENTITY segredo SYSTEM "{secret.as_uri()}">'
               '<!ENTITY eco "ECO-INTERNO">]>')
    body = body.replace("<xNome>ANTES</xNome>", "<xNome>&segredo;&eco;</xNome>")
    pdf = render(main, read_pdf, write_nfe(raw=doctype + body))
    assert "SEGREDO-LOCAL" not in pdf.layout and "ECO-INTERNO" not in pdf.layout


def test_rendering_again_replaces_the_file(main, read_pdf, write_nfe):
    target = Path(main.PDF_DIR) / f"DANFE_{CRAFTED_KEY}.pdf"
    target.write_bytes(b"stale file from an earlier render")
    first = main.generate_danfe_pdf(write_nfe(ide={"nNF": "111"}))
    second = render(main, read_pdf, write_nfe(ide={"nNF": "222"}))
    assert first == second.path == str(target)
    assert "Nº 000.000.222" in second.layout and "000.000.111" not in second.layout
    assert sorted(os.listdir(main.PDF_DIR)) == [target.name]


def test_unwritable_output_fails_with_the_file_system_error(main, write_nfe):
    # A folder where the PDF should go stands in for a file another program holds locked.
    (Path(main.PDF_DIR) / f"DANFE_{CRAFTED_KEY}.pdf").mkdir()
    with pytest.raises(OSError):
        main.generate_danfe_pdf(write_nfe())


def test_a_removed_pdf_folder_is_made_again(main, read_pdf, write_nfe):
    os.rmdir(main.PDF_DIR)
    pdf = render(main, read_pdf, write_nfe())
    assert Path(pdf.path).parent == Path(main.PDF_DIR) and pdf.pages == 1


def test_xml_below_a_folder_with_accents(main, read_pdf, write_nfe, tmp_path):
    folder = tmp_path / "Usuários" / "João"
    folder.mkdir(parents=True)
    source = Path(write_nfe())
    moved = folder / "nota fiscal ção.xml"
    source.rename(moved)
    assert render(main, read_pdf, moved).pages == 1


def test_without_namespace_and_without_items(main, read_pdf, write_nfe):
    raw = nfe_xml(items=[]).replace(f' xmlns="{NFE_NS}"', "")
    pdf = render(main, read_pdf, write_nfe(raw=raw))
    assert pdf.pages == 1
    assert value_of(pdf, "NOME / RAZÃO SOCIAL") == "COMPRADORA DESTINO SA"
    assert value_of(pdf, "VALOR TOTAL DA NOTA") == "1.234,50"
    assert occurrences(pdf, "DADOS DOS PRODUTOS / SERVIÇOS") and not [w for w in pdf.words
                                                                      if re.fullmatch(r"P\d{4}", w.text)]


def test_several_notes_in_one_pdf_each_with_its_own_sheets(main, read_pdf, write_nfe, tmp_path):
    """Each note's sheets in turn, numbered within the note, its key and barcode on each of
    them, the cancelled mark only on the cancelled note's sheets."""
    long_note = str(sample_with_items(120, tmp_path / "longa.xml"))
    long_key = main.key_chars(etree.parse(long_note).find(".//{*}infNFe").get("Id"))
    single = render(main, read_pdf, long_note)
    notes = [(write_nfe(), CRAFTED_KEY, False), (long_note, long_key, False),
             (write_nfe(key=LETTERS_KEY, emit=dict(DEFAULT_EMIT, CNPJ="12ABC34501DE35")), LETTERS_KEY, True)]
    path = main.generate_danfes_pdf([main.DanfeSource(xml, cancelada) for xml, _key, cancelada in notes],
                                    str(tmp_path / "juntos" / "DANFEs.pdf"))
    pdf = read_pdf(path)
    sheets = [(key, cancelada, number, count)
              for _xml, key, cancelada in notes
              for count in [single.pages if key == long_key else 1]
              for number in range(1, count + 1)]
    assert single.pages > 1 and pdf.pages == len(sheets)
    for page, (key, cancelada, number, count) in enumerate(sheets, 1):
        assert occurrences(pdf, f"FOLHA {number}/{count}", page), page
        assert occurrences(pdf, grouped(key), page), page
        assert marked(pdf, "CANCELADA", page) == cancelada, page
        assert barcodes(pdf.path, page) == [key], page
    # The long note's sheets read as they do in its own PDF.
    first = sheets.index((long_key, False, 1, single.pages)) + 1
    assert [pdf.lines_of(first + n) for n in range(single.pages)] == [
        single.lines_of(1 + n) for n in range(single.pages)]


def test_a_note_that_cannot_be_drawn_fails_the_pdf_of_several_and_names_its_file(main, write_nfe, tmp_path):
    summary = tmp_path / "resumo.xml"
    summary.write_text('<resNFe xmlns="http://www.portalfiscal.inf.br/nfe"><chNFe>1</chNFe></resNFe>')
    target = tmp_path / "DANFEs.pdf"
    with pytest.raises(ValueError, match=r"XML completo da NF-e\. \(resumo\.xml\)$"):
        main.generate_danfes_pdf([main.DanfeSource(write_nfe()), main.DanfeSource(str(summary))], str(target))
    assert not target.exists()
