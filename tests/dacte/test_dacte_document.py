"""The DACTE of public and crafted CT-e, read back with poppler and zbarimg: the key, its Code 128
and the QR code, the parties, the values, the documents carried, the sheets, the marks, and
nothing outside the sheet or below the layout's sizes."""
import re

import pytest
from dacte_cte import (CRAFTED_KEY, LETTERS_KEY, PROTOCOL, QR_URL, RECIPIENT, SAMPLES_DIR, SENDER, PdfReadBack,
                       barcodes, cte_xml, flat, grouped, layout_faults, nfe_key, nfe_xml, qr_codes)

NINES = "9" * 44
# What each public sample's DACTE must show beside its key and its Code 128.
SAMPLES = {
    "43120178408960000182570010000000041000000047-cte.xml": dict(
        key="43120178408960000182570010000000041000000047", kind="DACTE", modal="RODOVIÁRIO",
        texts=["KERBER E CIA. LTDA.", "HOBI E CIA LTDA. - MATRIZ", "2.300,00", "04150238", "ELETRÔNICO",
               "NOTA FISCAL DE PRODUTOR RURAL N. 253-254-255", "REMETENTE", "DESTINATÁRIO", "EXPEDIDOR",
               "RECEBEDOR", "TOMADOR DO SERVIÇO", "DECLARO QUE RECEBI"],
        homologacao=True),
    "51160624686092000173570010000000031000000020-cte.XML": dict(
        key="51160624686092000173570010000000031000000020", kind="DACTE", modal="RODOVIÁRIO",
        texts=["P J TOSTA TRANSPORTES ME", "ROGERIO MARCIO TOLARDO", "FRICAL FRIGORIFICO LTDA EPP", "4.000,00",
               "05277204"],
        homologacao=True),
    "35190602427026001207570040000522031000522035-cte-multimodal.xml": dict(
        # The file's name is not its key: the DACTE prints the Id's.
        key="35190611111111111111570040000222221000222222", kind="DACTE", modal="MULTIMODAL",
        texts=["11.807,75", "Frete Liquido", "AFRMM", "DADOS ESPECÍFICOS DO MODAL MULTIMODAL", "COTM"],
        nfe=[NINES] * 8, homologacao=False),
    "35170799999999999999670000000000261309301440-cte-of.xml": dict(
        key="35170799999999999999670000000000261309301440", kind="DACTE OS", modal="RODOVIÁRIO",
        texts=["TRANSPORTE DE PASSAGEIROS", "2.500,00", "FRET.INTERMUNIC", "TAF", "OUTROS SERVIÇOS",
               "DOCUMENTOS REFERENCIADOS"],
        absent=["DECLARO QUE RECEBI", "EXPEDIDOR"], homologacao=True),
}
CRAFTED = {
    "road CT-e 4.00 with protocol and QR code": dict(
        xml=lambda: cte_xml(exped=("ARMAZEM EXPEDIDOR LTDA", "ARAUCARIA", "PR")),
        key=CRAFTED_KEY, modal="RODOVIÁRIO", qr=QR_URL % CRAFTED_KEY,
        texts=[SENDER[0], RECIPIENT[0], "ARMAZEM EXPEDIDOR LTDA", "TRANSPORTADORA CRAFTADA", "1.500,00",
               "1.200,00", "FRETE PESO", "PEDAGIO", "GRIS", "180,00", "12,00", "45.678,90", "ELETRODOMESTICOS",
               "1.234,5678", "PESO BRUTO / KG", "VOLUMES / UNIDADE", "12345678", "ENTREGAR NO DOCA 3",
               f"{PROTOCOL} - 03/11/2026 10:16:05", "03/11/2026 10:15:00", "CURITIBA - PR", "SAO PAULO - SP",
               "DESTINATÁRIO", "44.555.666/0001-77", "00 - TRIBUTAÇÃO NORMAL DO ICMS", "250,00",
               "001/1", "001/3"],
        homologacao=False),
    "CNPJ with letters: the key's barcode switches sets": dict(
        xml=lambda: cte_xml(key=LETTERS_KEY, emit_cnpj="12ABC34501DE35"), key=LETTERS_KEY, modal="RODOVIÁRIO",
        qr=QR_URL % LETTERS_KEY, texts=["12.ABC.345/01DE-35"], homologacao=False),
    "air modal: its fields under its title": dict(
        xml=lambda: cte_xml(modal="02", modal_xml="<aereo><nMinu>123456789</nMinu><nOCA>00012345678</nOCA>"
                                                  "<dPrevAereo>2026-11-05</dPrevAereo><natCarga><xDime>1X2X3"
                                                  "</xDime></natCarga><tarifa><CL>G</CL><vTar>12.50</vTar>"
                                                  "</tarifa></aereo>"),
        key=CRAFTED_KEY, modal="AÉREO", qr=QR_URL % CRAFTED_KEY,
        texts=["DADOS ESPECÍFICOS DO MODAL AÉREO", "Nº MINUTA", "123456789", "Nº OCA", "00012345678", "1X2X3",
               "CLASSE", "12.50"],
        absent=["RNTRC DA EMPRESA"], homologacao=False),
    "a group without a block of its own is named with its data": dict(
        xml=lambda: cte_xml(extra_norm="<cobr><fat><nFat>FAT-9</nFat><vOrig>1500.00</vOrig></fat></cobr>"),
        key=CRAFTED_KEY, modal="RODOVIÁRIO", qr=QR_URL % CRAFTED_KEY,
        texts=["BLOCO cobr (sem quadro próprio neste DACTE): NFAT FAT-9; VORIG 1500.00"], homologacao=False),
}


def check_read_back(main, pdf, recorded, key, modal, texts=(), nfe=(), absent=(), homologacao=False, qr=None):
    """What every DACTE must hold, read back."""
    margin = main._DacteRenderer.MARGIN
    assert layout_faults(recorded, margin, set()) == []
    # What poppler reads stands inside the margins too, the texts drawn as one object included.
    assert [w for w in pdf.words if min(w.x0, w.y0) < margin - 1 or w.x1 > 595.28 - margin + 1
            or w.y1 > 841.89 - margin + 1] == []
    words = flat(pdf)
    assert grouped(key) in words
    assert f"MODAL {modal}" in words or modal in words
    for expected in texts:
        assert expected in words, expected
    for expected in absent:
        assert expected not in words, expected
    printed = [w.text for w in pdf.words]
    assert sorted(k for k in printed if re.fullmatch(r"[0-9]{44}", k) and k != key) == sorted(nfe)
    for page in range(1, pdf.pages + 1):
        assert f"FOLHA {page}/{pdf.pages}" in pdf.page_texts[page - 1]
        assert barcodes(pdf.path, page) == [key], page
        assert ("SEM VALOR FISCAL" in pdf.page_texts[page - 1]) == homologacao
    assert qr_codes(pdf.path) == ([qr] if qr else [])


@pytest.mark.parametrize("name", list(SAMPLES))
def test_public_samples(main, drawing, name):
    case = SAMPLES[name]
    pdf = PdfReadBack(main.generate_dacte_pdf(str(SAMPLES_DIR / name)))
    assert case["kind"] in flat(pdf).split(" FOLHA")[0]
    check_read_back(main, pdf, drawing.last, case["key"], case["modal"], case["texts"], case.get("nfe", ()),
                    case.get("absent", ()), case["homologacao"])


@pytest.mark.parametrize("name", list(CRAFTED))
def test_crafted_documents(main, drawing, write_cte, name):
    case = dict(CRAFTED[name])
    case.setdefault("nfe", [nfe_key(n) for n in range(1, 4)])
    pdf = PdfReadBack(main.generate_dacte_pdf(write_cte(raw=case.pop("xml")())))
    check_read_back(main, pdf, drawing.last, **case)


def test_many_documents_and_long_observations_go_on_further_sheets(main, drawing, write_cte):
    """Every carried key and every word of the observations is on a sheet; each sheet repeats the
    identification with its own FOLHA x/y and the key's barcode."""
    observations = " ".join(f"PEDIDO{n:04d} ENTREGA AGENDADA COM O RECEBEDOR" for n in range(400))
    pdf = PdfReadBack(main.generate_dacte_pdf(write_cte(nfe_count=150, obs=observations, tp_amb="2")))
    assert pdf.pages >= 3
    check_read_back(main, pdf, drawing.last, CRAFTED_KEY, "RODOVIÁRIO", nfe=[nfe_key(n) for n in range(1, 151)],
                    homologacao=True, qr=QR_URL % CRAFTED_KEY)
    words = flat(pdf)
    assert "OBSERVAÇÕES (CONTINUAÇÃO)" in words
    assert [int(n) for n in re.findall(r"PEDIDO(\d{4})", words)] == list(range(400))


def test_cancelled_ct_e_is_marked_on_every_sheet(main, write_cte):
    pdf = PdfReadBack(main.generate_dacte_pdf(write_cte(nfe_count=150), cancelada=True))
    assert pdf.pages >= 2
    for page in range(1, pdf.pages + 1):
        assert "CANCELADA" in pdf.page_texts[page - 1], page
        assert "SEM VALOR FISCAL" not in pdf.page_texts[page - 1]


def test_every_field_name_fits_its_box(main, write_cte):
    """Names are never shrunk: each stands whole in its box at the layout's size."""
    from lxml import etree

    root = etree.parse(write_cte(exped=("A", "B", "PR"))).getroot()
    for os_document in (False, True):
        note = dict(main._dacte_of_root(root), os=os_document)
        renderer = main._DacteRenderer(main._danfe_fonts(), note, "unused.pdf", False)
        rows = (renderer.identification_rows() + renderer.cargo_rows() + renderer.value_rows()
                + renderer.tax_rows() + renderer.modal_rows() + renderer.taker_rows()
                + renderer.party_pair_rows("REMETENTE", None, "DESTINATÁRIO", None))
        width_of = main._danfe_fonts().string_width
        for cells in rows:
            for cell, width in zip(cells, renderer.cell_widths(cells), strict=True):
                assert width_of(cell[0], main.DANFE_FONT, main.DANFE_LABEL_SIZE) + 2 * renderer.PAD <= width, \
                    cell[0]
        for name, _x, width, _align in renderer.document_columns():
            assert width_of(name, main.DANFE_FONT, main.DANFE_LABEL_SIZE) + 2 * renderer.ITEM_PAD <= width, name


@pytest.mark.parametrize("raw, message", [
    ('<cteProc xmlns="http://www.portalfiscal.inf.br/cte"><protCTe/></cteProc>', "não tem os dados do CT-e"),
    ('<CTe xmlns="http://www.portalfiscal.inf.br/cte"><infCte Id="CTe123"/></CTe>', "chave de acesso do CT-e"),
    ('<?xml version="1.0"?><!DOCTYPE CTe [<!ENTITY x "ab">]><CTe><infCte Id="CTe&x;"/></CTe>', "DOCTYPE"),
    (nfe_xml(), "Este XML não é um CT-e"),
], ids=["no infCte", "no key", "entity declared", "an NF-e"])
def test_what_cannot_be_a_dacte_is_refused_with_its_reason(main, write_cte, raw, message):
    with pytest.raises(ValueError, match=message):
        main.generate_dacte_pdf(write_cte(raw=raw))


def test_the_export_step_draws_each_document_by_its_content(main, write_cte, tmp_path):
    """The export's PDF step gives a CT-e's DACTE (for its DACTE/ folder) beside a note's DANFE."""
    nfe = tmp_path / "nota.xml"
    nfe.write_text(nfe_xml(), encoding="utf-8")
    results = list(main.render_danfes([(write_cte(), True), (str(nfe), False)], workers=1))
    assert [(error, kind) for _pdf, error, kind in results] == [(None, "DACTE"), (None, "DANFE")]
    written = tmp_path / "dacte.pdf"
    written.write_bytes(results[0][0])
    pdf = PdfReadBack(written)
    assert grouped(CRAFTED_KEY) in flat(pdf) and "CANCELADA" in pdf.layout
