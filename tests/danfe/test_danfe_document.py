"""The DANFE PDF read back with poppler: where every label and value lands, paging, escaping, errors."""
import os
import re
import subprocess
from pathlib import Path

import pytest
from danfe_nfe import CRAFTED_KEY, DEFAULT_EMIT, NFE_NS, SAMPLES_DIR, item, nfe_xml

MM = 72 / 25.4
MARGIN = 8 * MM
SAMPLE_50 = SAMPLES_DIR / "procNFe" / "DanfeV2Rtc50Itens.xml"
SAMPLE_KEY = "35261212345678000195550010000001241000001244"
PRODUCT_HEADER = re.compile(
    r"CÓDIGO\s+DESCRIÇÃO\s+NCM\s+CFOP\s+UN\s+QTD\.\s+V\. UNIT\.\s+V\. TOTAL\s+BC ICMS\s+V\. ICMS")

NOT_FOUND = "O arquivo XML desta NF-e não foi encontrado."
SUMMARY_ONLY = "Esta nota possui somente o resumo da SEFAZ. O DANFE exige o XML completo da NF-e."
NO_KEY = "Não foi possível identificar a chave de acesso no XML completo."


def render(main, read_pdf, xml_path):
    return read_pdf(main.generate_danfe_pdf(str(xml_path)))


def assert_under(pdf, label, value, align="left", occurrence=0):
    """`value` is the line right under `label`, flush with it on the side the cell aligns to."""
    label_run = occurrences(pdf, label)[occurrence]
    edge = (lambda run: run[0].x0) if align == "left" else (lambda run: run[-1].x1)
    placed = [run for run in occurrences(pdf, value)
              if run[0].page == label_run[0].page and -1 < run[0].y0 - label_run[0].y1 < 4
              and abs(edge(run) - edge(label_run)) < 0.6]
    assert placed, f"{value!r} is not right under {label!r}"


def printed_key(pdf):
    """The words set in the key's larger type (9 pt against 7.2 pt everywhere else)."""
    return " ".join(w.text for w in pdf.words if w.y1 - w.y0 > 8)


def occurrences(pdf, phrase):
    wanted = phrase.split()
    size = len(wanted)
    return [pdf.words[i:i + size] for i in range(len(pdf.words) - size + 1)
            if [w.text for w in pdf.words[i:i + size]] == wanted]


def test_real_sample_every_label_and_value_in_place(main, read_pdf):
    pdf = render(main, read_pdf, SAMPLE_50)
    assert Path(pdf.path) == Path(main.PDF_DIR) / f"DANFE_{SAMPLE_KEY}.pdf"
    assert re.search(r"^Page size:\s+595.2\d* x 841.8\d* pts \(A4\)", pdf.info, re.M)
    assert pdf.pages == 2

    first_page = "\n".join(re.sub(r"\s+", " ", line) for line in pdf.lines_of(1))
    for line in (
        "EMPRESA EXEMPLO LTDA", "Rua Exemplo, 100, Centro", "São Paulo - SP CEP 01001000",
        "CNPJ/CPF: 12.345.678/0001-95", "IE: 111222333444", "DANFE", "Documento Auxiliar da",
        "Nota Fiscal Eletrônica", "0 - ENTRADA 1 - SAÍDA", "Nº 124", "SÉRIE 1", "CHAVE DE ACESSO",
        "Consulta de autenticidade no portal nacional da NF-e", "PROTOCOLO DE AUTORIZAÇÃO",
        "135260000012346 01/12/2026 10:15", "DESTINATÁRIO / REMETENTE", "CÁLCULO DO IMPOSTO",
        "DADOS DOS PRODUTOS / SERVIÇOS",
    ):
        assert line in first_page, line
    entrada, saida = pdf.find("ENTRADA")[0], pdf.find("SAÍDA")[0]
    space = entrada.x0 - pdf.find("0 - ENTRADA")[1].x1  # one space of the bold 7.2 pt face
    one = next(w for w in pdf.words if w.text == "1" and abs(w.y0 - entrada.y0) < 1 and w.x0 < saida.x0)
    assert one.x0 - entrada.x1 == pytest.approx(3 * space, abs=0.5)  # a space and two non-breaking ones
    assert printed_key(pdf) == " ".join(SAMPLE_KEY[i:i + 4] for i in range(0, 44, 4))

    for label, value, align, occurrence in (
        ("NATUREZA DA OPERAÇÃO", "VENDA DE MERCADORIA ADQUIRIDA DE TERCEIROS", "left", 0),
        ("INSCRIÇÃO ESTADUAL", "111222333444", "left", 0),
        ("CNPJ/CPF", "12.345.678/0001-95", "left", 0),
        ("NOME / RAZÃO SOCIAL", "CLIENTE EXEMPLO S/A", "left", 0),
        ("CNPJ/CPF", "98.765.432/0001-10", "left", 1),
        ("DATA DE EMISSÃO", "01/12/2026 10:15", "left", 0),
        ("ENDEREÇO", "Avenida Cliente, 200", "left", 0),
        ("BAIRRO / DISTRITO", "Jardim Industrial CEP 13010000", "left", 0),
        ("DATA SAÍDA/ENTRADA", "01/12/2026 14:00", "left", 0),
        ("MUNICÍPIO", "Campinas", "left", 0),
        ("FONE/FAX", "19988887777 UF SP IE 555666777888", "left", 0),
        ("BASE ICMS", "32.736,00", "right", 0),
        ("VALOR ICMS", "5.892,56", "right", 0),
        ("BASE ICMS ST", "0,00", "right", 0),
        ("VALOR ICMS ST", "0,00", "right", 0),
        ("VALOR PRODUTOS", "50.645,75", "right", 0),
        ("VALOR TOTAL NF", "51.755,22", "right", 0),
        ("DADOS ADICIONAIS", "Documento emitido a título de exemplo de leiaute", "left", 0),
    ):
        assert_under(pdf, label, value, align, occurrence)

    assert re.search(r"1001\s+PARAFUSO SEXTAVADO ACO INOX M8 X 40MM\s+73181500\s+5102\s+CX\s+8\.0000\s+16,25\s+"
                     r"130,00\s+130,00\s+23,40", first_page)
    codes = [int(code) for code in re.findall(r"^\s*(10\d\d)\s", pdf.layout, re.M)]
    assert codes == list(range(1001, 1051))
    assert "Nota com 50 itens para teste da quebra de página." in pdf.layout.replace("\n", " ")


def test_fonts_are_the_standard_ones_not_embedded(main, read_pdf, write_nfe):
    pdf = render(main, read_pdf, write_nfe())
    fonts = subprocess.run(["pdffonts", pdf.path], check=True, capture_output=True, text=True).stdout
    rows = [line.split() for line in fonts.splitlines()[2:]]
    assert {row[0] for row in rows} == {"Helvetica", "Helvetica-Bold"}
    assert all(row[-5] == "no" for row in rows)  # the "emb" column


def test_blocks_stand_at_the_margins(main, read_pdf, write_nfe):
    """Tables of 194 mm reach from margin to margin, section titles start 6 pt in, products 1.5 mm in."""
    pdf = render(main, read_pdf, write_nfe(inf_cpl="Observacao final"))
    assert pdf.pages == 1
    assert pdf.find("FORNECEDOR")[0].x0 == pytest.approx(MARGIN + 4, abs=0.6)  # header cell padding
    assert pdf.find("NATUREZA")[0].x0 == pytest.approx(MARGIN + 3, abs=0.6)
    assert pdf.find("DESTINATÁRIO")[0].x0 == pytest.approx(MARGIN + 6, abs=0.6)
    assert pdf.find("CÓDIGO")[0].x0 > MARGIN + 1.5 * MM + 2
    assert pdf.find("P0001")[0].x0 == pytest.approx(MARGIN + 1.5 * MM + 2, abs=0.6)
    assert pdf.find("DADOS ADICIONAIS")[0].x0 == pytest.approx(MARGIN + 4, abs=0.6)
    # Column widths: each cell's text starts its padding past the sum of the widths before it.
    assert pdf.find("INSCRIÇÃO")[0].x0 == pytest.approx(MARGIN + 100 * MM + 3, abs=0.6)
    assert occurrences(pdf, "CNPJ/CPF")[0][0].x0 == pytest.approx(MARGIN + 147 * MM + 3, abs=0.6)
    assert pdf.find("DATA DE EMISSÃO")[0].x0 == pytest.approx(MARGIN + 159 * MM + 3, abs=0.6)
    page_width = 210 * MM
    assert pdf.find("VALOR TOTAL NF")[-1].x1 == pytest.approx((page_width + 193.8 * MM) / 2 - 3, abs=0.6)
    assert pdf.find("BASE ICMS")[-1].x1 == pytest.approx((page_width - 193.8 * MM) / 2 + 32.3 * MM - 3, abs=0.6)
    top = min(w.y0 for w in pdf.words)
    assert MARGIN + 4 < top < MARGIN + 40  # the issuer cell is vertically centred in the header


def test_many_items_continue_with_the_header_row_on_every_page(main, read_pdf, write_nfe):
    long_text = "DESCRICAO LONGA QUE OCUPA VARIAS LINHAS NA COLUNA DE DESCRICAO DO PRODUTO SEM CORTE FIM"
    items = [item(n, xProd=long_text if n % 7 == 0 else f"PRODUTO NUMERO {n}") for n in range(1, 301)]
    pdf = render(main, read_pdf, write_nfe(items=items, inf_cpl="Fim da nota"))
    assert pdf.pages >= 4
    for page in range(1, pdf.pages + 1):
        lines = pdf.lines_of(page)
        header_at = [i for i, line in enumerate(lines) if PRODUCT_HEADER.search(line)]
        assert len(header_at) == 1, page
        if page > 1:
            assert header_at == [0], page  # continuation pages open with the header row
    codes = re.findall(r"\bP(\d{4})\b", pdf.layout)
    assert [int(code) for code in codes] == list(range(1, 301))  # none lost, none repeated
    for n in range(7, 301, 7):
        code_page = pdf.find(f"P{n:04d}")[0].page
        last_word = [w for w in pdf.words if w.text == "FIM" and w.page == code_page and
                     abs(w.y0 - pdf.find(f"P{n:04d}")[0].y0) < 40]
        assert last_word, f"row {n} split between pages"
    assert "Fim da nota" in pdf.page_texts[-1]


def test_no_blank_page_when_the_products_fill_a_page(main, read_pdf, write_nfe):
    # With these rows the products table ends flush with the foot of page 2 for one of the counts.
    long_text = "DESCRICAO LONGA QUE OCUPA VARIAS LINHAS NA COLUNA DE DESCRICAO DO PRODUTO SEM CORTE FIM"
    for count in range(30, 38):
        items = [item(n, xProd=long_text if n % 5 == 0 else "X") for n in range(1, count + 1)]
        pdf = render(main, read_pdf, write_nfe(items=items))
        assert all(page.strip() for page in pdf.page_texts), f"blank page with {count} items"


def test_values_print_literally_and_white_space_folds(main, read_pdf, write_nfe):
    emit = dict(DEFAULT_EMIT, xNome="J&J <Ferragens> & Cia")
    dest = {"xNome": "Loja <b>Negrito</b> &amp; Filhos", "CNPJ": "55666777000188",
            "enderDest": {"xLgr": "Rua   do\n  Porto", "nro": "1", "xMun": "Tab\tCity", "UF": "SC"}}
    items = [item(1, xProd='Tubo 1/2" <PVC> & conexão'), item(2, xProd="Item <br/> sem quebra")]
    pdf = render(main, read_pdf, write_nfe(emit=emit, dest=dest, items=items,
                                               inf_cpl="Linha um\n\n   Linha   dois & <três>"))
    text = pdf.layout
    for literal in ("J&J <Ferragens> & Cia", "Loja <b>Negrito</b> &amp; Filhos", "Rua do Porto, 1",
                    'Tubo 1/2" <PVC> & conexão', "Item <br/> sem quebra", "Linha um Linha dois & <três>"):
        assert literal in text, literal
    assert_under(pdf, "MUNICÍPIO", "Tab City")


def test_issuer_with_cpf_and_cnpj_with_letters(main, read_pdf, write_nfe):
    letters_key = "41261112ABC34501DE35550010000009871234567890"
    emit = {k: v for k, v in DEFAULT_EMIT.items() if k != "CNPJ"}
    pdf = render(main, read_pdf, write_nfe(emit=dict(emit, CPF="12345678909")))
    assert "CNPJ/CPF: 123.456.789-09" in pdf.layout
    assert_under(pdf, "CNPJ/CPF", "123.456.789-09")

    pdf = render(main, read_pdf, write_nfe(key=letters_key, emit=dict(emit, CNPJ="12ABC34501DE35")))
    assert Path(pdf.path).name == f"DANFE_{letters_key}.pdf"
    assert "CNPJ/CPF: 12.ABC.345/01DE-35" in pdf.layout
    assert printed_key(pdf) == "4126 1112 ABC3 4501 DE35 5500 1000 0009 8712 3456 7890"


def test_missing_groups_fall_back_as_documented(main, read_pdf, write_nfe):
    ipi_only = "<IPI><IPITrib><CST>50</CST><vBC>77.70</vBC><vIPI>3.88</vIPI></IPITrib></IPI>"
    items = [
        item(1, vBC=None, extra_imposto=ipi_only),  # ICMS without a base: the IPI base is shown
        item(2, vBC=None, vICMS=None),
        item(3, vUnCom="", vProd="12,3", qCom="1,5"),
        item(4, vProd="N/D"),
    ]
    pdf = render(main, read_pdf, write_nfe(dest=None, protocol=False, items=items,
                                               ide={"dhEmi": None, "dEmi": "2026-10-01", "dhSaiEnt": None}))
    assert_under(pdf, "NOME / RAZÃO SOCIAL", "FORNECEDOR CRAFTADO LTDA")  # issuer's xNome is the first
    protocol_label = pdf.find("PROTOCOLO DE AUTORIZAÇÃO")
    assert not [w for w in pdf.words if w.page == 1 and 0 < w.y0 - protocol_label[0].y1 < 8
                and w.x0 > protocol_label[0].x0 - 30 and w.x1 < protocol_label[-1].x1 + 30]
    assert_under(pdf, "DATA DE EMISSÃO", main.format_date("2026-10-01"))
    lines = pdf.layout
    assert re.search(r"P0001.*\b77,70\s+3,78\s*$", lines, re.M)
    assert re.search(r"P0002.*\b21,00\s+0,00\s+0,00\s*$", lines, re.M)
    assert re.search(r"P0003.*\b1,5\s+0,00\s+12,30\s", lines, re.M)
    assert re.search(r"P0004.*\bN/D\s+21,00\s", lines, re.M)
    assert "DADOS ADICIONAIS" not in lines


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
    from lxml import etree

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
    assert "Nº 222" in second.layout and "Nº 111" not in second.layout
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
    assert_under(pdf, "NOME / RAZÃO SOCIAL", "COMPRADORA DESTINO SA")
    assert_under(pdf, "VALOR TOTAL NF", "1.234,50", align="right")
    assert PRODUCT_HEADER.search(pdf.lines_of(1)[-1])  # the header row alone closes the page
