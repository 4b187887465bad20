"""Crafted NF-e documents and PDF read-back through poppler, for the DANFE tests."""
import copy
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path
from xml.sax.saxutils import escape, quoteattr

from lxml import etree

from testbase import NFE_SAMPLES_DIR, PROJECT_ROOT

SAMPLES_DIR = NFE_SAMPLES_DIR
# The 50-item sample, kept in the project so the DANFE bench can use it too.
SAMPLE_50 = Path(__file__).parent / "fixtures" / "DanfeV2Rtc50Itens.xml"
# The public documents gathered for the DANFE (see PROVENANCE.md there), with the 50-item sample.
DANFE_SAMPLES_DIR = PROJECT_ROOT / "fixtures" / "nfe-samples" / "danfe"
GATHERED = sorted(DANFE_SAMPLES_DIR.glob("*.xml")) + [SAMPLE_50]
NFE_NS = "http://www.portalfiscal.inf.br/nfe"
CRAFTED_KEY = "41261100112233000144550010000009871234567890"

DEFAULT_EMIT = {
    "CNPJ": "00112233000144",
    "xNome": "FORNECEDOR CRAFTADO LTDA",
    "IE": "9012345678",
    "enderEmit": {"xLgr": "Rua das Palmeiras", "nro": "77", "xBairro": "Batel", "xMun": "Curitiba",
                  "UF": "PR", "CEP": "80420000"},
}
DEFAULT_DEST = {
    "CNPJ": "55666777000188",
    "xNome": "COMPRADORA DESTINO SA",
    "IE": "1122334455",
    "enderDest": {"xLgr": "Avenida Brasil", "nro": "1500", "xCpl": "Galpao 3", "xBairro": "Distrito Industrial",
                  "CEP": "87000000", "xMun": "Maringa", "fone": "4430304040", "UF": "PR"},
}
DEFAULT_TOTALS = {"vBC": "1000.00", "vICMS": "180.00", "vBCST": "0.00", "vST": "0.00", "vProd": "1234.50",
                  "vNF": "1234.50"}


def item(number, **fields):
    """One `det`: product fields plus the ICMS amounts (`vBC`, `vICMS`; None leaves them out)."""
    values = {"cProd": f"P{number:04d}", "xProd": f"PRODUTO NUMERO {number}", "NCM": "84713012", "CFOP": "5102",
              "uCom": "UN", "qCom": "2.0000", "vUnCom": "10.5000000000", "vProd": "21.00",
              "vBC": "21.00", "pICMS": "18.00", "vICMS": "3.78"}
    values.update(fields)
    return values


def _elements(fields):
    parts = []
    for name, value in fields.items():
        if value is None:
            continue
        inner = _elements(value) if isinstance(value, dict) else escape(value)
        parts.append(f"<{name}>{inner}</{name}>")
    return "".join(parts)


def _det(number, values):
    prod = {name: values[name] for name in ("cProd", "xProd", "NCM", "CFOP", "uCom", "qCom", "vUnCom", "vProd")}
    icms = values.get("icms_xml")
    if icms is None:
        fields = {"orig": "0", "CST": "00", "vBC": values["vBC"], "pICMS": values.get("pICMS"),
                  "vICMS": values["vICMS"]}
        icms = f"<ICMS><ICMS00>{_elements(fields)}</ICMS00></ICMS>"
    extra = values.get("extra_imposto", "")
    info = values.get("infAdProd")
    info = f"<infAdProd>{escape(info)}</infAdProd>" if info else ""
    return (f'<det nItem="{number}"><prod>{_elements(prod)}</prod>'
            f"<imposto>{icms}{extra}</imposto>{info}</det>")


def nfe_xml(key=CRAFTED_KEY, key_id=None, emit=None, dest=DEFAULT_DEST, items=None, totals=None,
            ide=None, protocol=True, inf_cpl=None, inf_ad_fisco=None, total_extra="", after_total=""):
    """A full NF-e (`nfeProc`) as text; `dest=None` and `protocol=False` leave those groups out.

    `total_extra` is raw XML after `ICMSTot` inside `total`; `after_total` raw XML
    after `total` (transport, billing)."""
    ide_fields = {"natOp": "COMPRA PARA COMERCIALIZACAO", "serie": "1", "nNF": "987",
                  "dhEmi": "2026-11-03T09:30:00-03:00", "dhSaiEnt": "2026-11-04T08:00:00-03:00"}
    ide_fields.update(ide or {})
    items = [item(1)] if items is None else items
    body = [f"<ide>{_elements(ide_fields)}</ide>", f"<emit>{_elements(emit or DEFAULT_EMIT)}</emit>"]
    if dest is not None:
        body.append(f"<dest>{_elements(dest)}</dest>")
    body += [_det(number, values) for number, values in enumerate(items, 1)]
    body.append(f"<total><ICMSTot>{_elements(totals or DEFAULT_TOTALS)}</ICMSTot>{total_extra}</total>")
    body.append(after_total)
    if inf_cpl is not None or inf_ad_fisco is not None:
        body.append(f"<infAdic>{_elements({'infAdFisco': inf_ad_fisco, 'infCpl': inf_cpl})}</infAdic>")
    key_id = f"NFe{key}" if key_id is None else key_id
    prot = ""
    if protocol:
        prot = ('<protNFe versao="4.00"><infProt><chNFe>' + key + "</chNFe>"
                "<dhRecbto>2026-11-03T09:31:12-03:00</dhRecbto><nProt>141260000123456</nProt>"
                "<cStat>100</cStat></infProt></protNFe>")
    return (f'<?xml version="1.0" encoding="UTF-8"?><nfeProc xmlns="{NFE_NS}" versao="4.00"><NFe>'
            f'<infNFe Id={quoteattr(key_id)} versao="4.00">{"".join(body)}</infNFe></NFe>{prot}</nfeProc>')


@dataclass
class Word:
    page: int
    x0: float
    y0: float
    x1: float
    y1: float
    text: str


class PdfReadBack:
    """A rendered PDF as poppler sees it: page text, page count and size, words with positions."""

    def __init__(self, path):
        self.path = str(path)
        self.info = _run("pdfinfo", self.path)
        self.pages = int(re.search(r"^Pages:\s+(\d+)", self.info, re.M).group(1))
        self.layout = _run("pdftotext", "-layout", self.path, "-")
        self.page_texts = self.layout.split("\f")[: self.pages]
        self.words = _bbox_words(_run("pdftotext", "-bbox", self.path, "-"))

    def find(self, phrase, page=None):
        """The words of the first occurrence of `phrase` (split on spaces), in reading order."""
        wanted = phrase.split()
        words = [w for w in self.words if page is None or w.page == page]
        for start in range(len(words) - len(wanted) + 1):
            run = words[start:start + len(wanted)]
            if [w.text for w in run] == wanted:
                return run
        raise AssertionError(f"{phrase!r} not in the PDF")

    def lines_of(self, page):
        return [line.strip() for line in self.page_texts[page - 1].splitlines() if line.strip()]


def barcodes(pdf_path, page=1, resolution=300):
    """The Code 128 symbols that zbarimg reads on a page rendered at `resolution` dpi."""
    import os
    import tempfile

    with tempfile.TemporaryDirectory() as scratch:
        prefix = os.path.join(scratch, "page")
        _run("pdftoppm", "-r", str(resolution), "-f", str(page), "-l", str(page), "-png", "-singlefile",
             str(pdf_path), prefix)
        found = subprocess.run(["zbarimg", "-q", "--raw", "-Sdisable", "-Scode128.enable", prefix + ".png"],
                               capture_output=True, text=True, timeout=60)
    return found.stdout.split()


def _run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=60).stdout


_BBOX_TOKEN = re.compile(r'<page |<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*?)</word>')


def _bbox_words(html):
    """Every word with its box, in reading order: page, then line (same top edge), then left to right."""
    from html import unescape

    words, page = [], 0
    for match in _BBOX_TOKEN.finditer(html):
        if match.group(0).startswith("<page"):
            page += 1
            continue
        x0, y0, x1, y1 = (float(match.group(i)) for i in range(1, 5))
        words.append(Word(page, x0, y0, x1, y1, unescape(match.group(5))))
    words.sort(key=lambda w: (w.page, w.y0))
    # A word belongs to a line when its middle lies within the line's first word:
    # type shrunk to fit a cell sits a little lower but on the same line. Marks
    # in large type across a sheet stand on lines of their own.
    lines = []
    for word in words:
        middle = (word.y0 + word.y1) / 2
        if (lines and lines[-1][0].page == word.page and lines[-1][0].y1 - lines[-1][0].y0 < 20
                and word.y1 - word.y0 < 20 and lines[-1][0].y0 <= middle <= lines[-1][0].y1):
            lines[-1].append(word)
        else:
            lines.append([word])
    return [word for line in lines for word in sorted(line, key=lambda w: w.x0)]


def row_of(pdf, code, page=None):
    """The words of the products row whose code is `code`, on its first line."""
    run = pdf.find(code, page)
    anchor = run[0]
    return [w.text for w in pdf.words if w.page == anchor.page and anchor.y0 <= (w.y0 + w.y1) / 2 <= anchor.y1]


def sample_with_items(count, target):
    """The 50-item sample with its items repeated up to `count`, written to `target`."""
    tree = etree.parse(str(SAMPLE_50))
    inf_nfe = tree.find(".//{*}infNFe")
    dets = inf_nfe.findall("{*}det")
    anchor = dets[0].getprevious()
    for det in dets:
        inf_nfe.remove(det)
    for number in range(1, count + 1):
        det = copy.deepcopy(dets[(number - 1) % len(dets)])
        det.set("nItem", str(number))
        det.find("{*}prod/{*}cProd").text = f"C{number:05d}"
        anchor.addnext(det)
        anchor = det
    tree.write(str(target), xml_declaration=True, encoding="UTF-8")
    return target


# -- the drawing, as the renderer hands it to the canvas ------------------------------

# Where Times' glyphs stand about the baseline, as parts of the size: the box a
# text is taken to fill when texts are checked for overlaps.
ASCENT, DESCENT = 0.78, 0.22


def document_writer(folder, prefix, build):
    """A writer of crafted documents into `folder`: keyword arguments go to `build`,
    or `raw=` text is written as is; returns each file's path as text."""
    counter = iter(range(1_000_000))

    def write(raw=None, **options):
        path = folder / f"{prefix}_{next(counter)}.xml"
        path.write_text(build(**options) if raw is None else raw, encoding="utf-8")
        return str(path)

    return write


def record_drawing(main, monkeypatch):
    """Makes the Monitor draw its PDFs on a recording canvas and returns its class."""
    fonts = main._danfe_fonts()
    recording = recording_canvas(fonts.Canvas)
    monkeypatch.setattr(fonts, "Canvas", recording)
    return recording


@dataclass
class Drawn:
    page: int
    text: str
    font: str
    size: float
    x0: float
    y0: float
    x1: float
    y1: float


def recording_canvas(base):
    """A reportlab canvas class that also records every string it draws and every
    box and line, page by page; the last one made is `Recording.last`."""
    from reportlab.pdfbase.pdfmetrics import stringWidth

    class Recording(base):
        last = None

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.drawn, self.shapes, self.sheet = [], [], 1
            # The origin as moved by translate (barcodes are drawn that way).
            self.origin, self.origins = (0.0, 0.0), []
            Recording.last = self

        def saveState(self):
            self.origins.append(self.origin)
            return super().saveState()

        def restoreState(self):
            self.origin = self.origins.pop()
            return super().restoreState()

        def translate(self, dx, dy):
            self.origin = (self.origin[0] + dx, self.origin[1] + dy)
            return super().translate(dx, dy)

        def showPage(self):
            super().showPage()
            self.sheet += 1

        def _record(self, x, y, text, anchor):
            size, font = self._fontsize, self._fontname
            width = stringWidth(text, font, size)
            left = x - width * anchor
            self.drawn.append(Drawn(self.sheet, text, font, size, left, y - DESCENT * size, left + width,
                                    y + ASCENT * size))

        def drawString(self, x, y, text, *args, **kwargs):
            self._record(x, y, text, 0)
            return super().drawString(x, y, text, *args, **kwargs)

        def drawRightString(self, x, y, text, *args, **kwargs):
            self._record(x, y, text, 1)
            return super().drawRightString(x, y, text, *args, **kwargs)

        def drawCentredString(self, x, y, text, *args, **kwargs):
            self._record(x, y, text, 0.5)
            return super().drawCentredString(x, y, text, *args, **kwargs)

        def _shape(self, x1, y1, x2, y2):
            dx, dy = self.origin
            self.shapes.append((self.sheet, min(x1, x2) + dx, min(y1, y2) + dy, max(x1, x2) + dx,
                                max(y1, y2) + dy))

        def rect(self, x, y, width, height, *args, **kwargs):
            self._shape(x, y, x + width, y + height)
            return super().rect(x, y, width, height, *args, **kwargs)

        def line(self, x1, y1, x2, y2):
            self._shape(x1, y1, x2, y2)
            return super().line(x1, y1, x2, y2)

    return Recording


def layout_faults(canvas, margin, column_names, page=(595.2756, 841.8898)):
    """What is wrong with a drawn DANFE: text or lines outside the margins, a text
    over another, a type size below the layout's minimum (5 pt for the products'
    column names, 6 pt for everything else)."""
    faults = []
    width, height = page
    for text in canvas.drawn:
        if text.x0 < margin - 0.5 or text.x1 > width - margin + 0.5 or text.y0 < margin - 0.5 \
                or text.y1 > height - margin + 0.5:
            faults.append(f"outside the margins: {text}")
        if text.size < 5 or (text.size < 6 and text.text not in column_names):
            faults.append(f"below its minimum size: {text}")
    for sheet, x0, y0, x1, y1 in canvas.shapes:
        if x0 < margin - 1 or x1 > width - margin + 1 or y0 < margin - 1 or y1 > height - margin + 1:
            faults.append(f"line outside the margins on sheet {sheet}: {(x0, y0, x1, y1)}")
    # The marks across the sheet lie over everything on purpose.
    texts = sorted((t for t in canvas.drawn if t.size <= 30 and t.text.strip()), key=lambda t: (t.page, t.y0))
    for number, text in enumerate(texts):
        for other in texts[number + 1:]:
            if other.page != text.page or other.y0 >= text.y1 - 0.3:
                break
            if min(text.x1, other.x1) - max(text.x0, other.x0) > 0.3:
                faults.append(f"drawn over each other: {text} / {other}")
    return faults
