"""TAVRO CONSULTA NF E: monitor of the NF-e that suppliers issue to the company.

The script reads top to bottom in the order the data flows: constants and
helpers, the data folder and its stores, the SOAP transport, document
decoding, the distribution query, the signed acknowledgement event, full
document retrieval, the DANFE, and the window (`App`).
"""


# --------------------------------------------------------------------------
# Constants and shared helpers
# --------------------------------------------------------------------------

import datetime
import json
import os
import re
import shutil

# The program folder is where this script lies; the data folder lives apart from
# it so that unpacking a new version over the program folder loses nothing.
APP_DIR = os.path.dirname(os.path.realpath(os.path.abspath(__file__)))
DATA_DIR = os.path.join(os.environ.get("LOCALAPPDATA") or APP_DIR, "Quintarel")
CONFIG_FILE = os.path.join(DATA_DIR, "config.json")
LANCAMENTOS_FILE = os.path.join(DATA_DIR, "notas_lancadas.json")
HISTORICO_FILE = os.path.join(DATA_DIR, "historico_notas.json")
XML_DIR = os.path.join(DATA_DIR, "xml")
LOG_DIR = os.path.join(DATA_DIR, "logs")
PDF_DIR = os.path.join(DATA_DIR, "danfe_pdf")

# State abbreviation -> IBGE code sent as cUFAutor.
UF_CODES = {
    "RO": "11", "AC": "12", "AM": "13", "RR": "14", "PA": "15", "AP": "16", "TO": "17",
    "MA": "21", "PI": "22", "CE": "23", "RN": "24", "PB": "25", "PE": "26", "AL": "27",
    "SE": "28", "BA": "29",
    "MG": "31", "ES": "32", "RJ": "33", "SP": "35",
    "PR": "41", "SC": "42", "RS": "43",
    "MS": "50", "MT": "51", "GO": "52", "DF": "53",
}

_NOT_DIGIT = re.compile(r"[^0-9]")
_NOT_KEY_CHAR = re.compile(r"[^0-9A-Za-z]")


def digits(value):
    """The ASCII decimal digits of `value`, in order; None gives ""."""
    if value is None:
        return ""
    return _NOT_DIGIT.sub("", str(value))


def key_chars(value):
    """Reduce an access key or a CNPJ to the characters that identify it.

    CNPJs issued since July 2026 may carry letters A-Z in their first twelve
    places, and so may the issuer field of an access key; keeping only digits
    would silently lose those notes. Keeps ASCII digits and letters, upper-cased,
    after dropping the "NFe" prefix of an infNFe Id. For all-numeric values the
    result equals `digits`.
    """
    if value is None:
        return ""
    value = str(value).strip()
    if value.startswith("NFe"):
        value = value[3:]
    return _NOT_KEY_CHAR.sub("", value).upper()


def _own_texts(element):
    # Text nodes directly inside `element`, in document order: its leading text
    # and the tail behind each child (comments and processing instructions too).
    if element.text is not None:
        yield element.text
    for child in element:
        if child.tail is not None:
            yield child.tail


def text(node, name, default=""):
    """First text directly inside a descendant named `name` (any namespace), stripped.

    Descendants without text are passed over; white space alone gives "".
    """
    if node is None:
        return default
    for element in node.iterdescendants("{*}" + name):
        for chunk in _own_texts(element):
            return chunk.strip()
    return default


def first(node, name):
    """The first descendant element of `node` with local name `name`, or None."""
    if node is None:
        return None
    return next(node.iterdescendants("{*}" + name), None)


def format_date(value):
    """An ISO 8601 date or date-time shown as dd/mm/yyyy HH:MM in its own offset."""
    if not value:
        return ""
    try:
        moment = datetime.datetime.fromisoformat(str(value).replace("Z", "+00:00"))
    except (TypeError, ValueError):
        return value
    return moment.strftime("%d/%m/%Y %H:%M")



# --------------------------------------------------------------------------
# Data folder and stores
# --------------------------------------------------------------------------

def prepare_data_dir():
    """Start-up preparation: the data folder, its three subfolders, the migration.

    Runs from the entry point before the window exists; importing this script
    touches nothing on disk.
    """
    os.makedirs(DATA_DIR, exist_ok=True)
    for folder in (XML_DIR, LOG_DIR, PDF_DIR):
        os.makedirs(folder, exist_ok=True)
    migrate_legacy_data()


def _copy_if_absent(source, target):
    # Never overwrites; a failed copy is dropped (and its partial file removed)
    # so that the next start tries it again.
    if os.path.lexists(target):
        return
    try:
        shutil.copy2(source, target)
    except OSError:
        try:
            if os.path.exists(target):
                os.remove(target)
        except OSError:
            pass


def migrate_legacy_data():
    """Copy data that earlier versions kept beside the program into the data folder."""
    for name in ("config.json", "notas_lancadas.json", "historico_notas.json"):
        source = os.path.join(APP_DIR, name)
        if os.path.isfile(source):
            _copy_if_absent(source, os.path.join(DATA_DIR, name))
    for name in ("xml", "danfe_pdf"):
        source_dir = os.path.join(APP_DIR, name)
        if not os.path.isdir(source_dir):
            continue
        target_dir = os.path.join(DATA_DIR, name)
        try:
            entries = list(os.scandir(source_dir))
        except OSError:
            continue
        for entry in entries:
            try:
                regular = entry.is_file(follow_symlinks=False)
            except OSError:
                continue
            if regular:
                _copy_if_absent(entry.path, os.path.join(target_dir, entry.name))


def json_text(value):
    """The one text form of the data files: 2-space indent, UTF-8 characters as
    themselves, members in insertion order, CRLF line breaks, no final break."""
    return json.dumps(value, indent=2, ensure_ascii=False).replace("\n", "\r\n")


def _set_aside_damaged(path):
    # A damaged store would otherwise be overwritten by the next save with
    # whatever little the program knows at that moment; keep a copy of it.
    stamp = datetime.datetime.now().strftime("%Y%m%d_%H%M%S_%f")
    try:
        shutil.copy2(path, path + ".danificado_" + stamp)
    except OSError:
        pass


def _load_json_map(path):
    if not os.path.exists(path):
        return {}
    try:
        with open(path, "r", encoding="utf-8-sig") as handle:
            value = json.loads(handle.read())
    except (OSError, ValueError):
        _set_aside_damaged(path)
        return {}
    if not isinstance(value, dict):
        _set_aside_damaged(path)
        return {}
    return value


def _write_atomically(path, value):
    # Write a sibling temporary file, flush it to disk, then rename it over the
    # target in one step: a failure at any point leaves the old file whole.
    temporary = os.path.splitext(path)[0] + ".tmp"
    data = json_text(value).encode("utf-8")
    with open(temporary, "wb") as handle:
        handle.write(data)
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(temporary, path)


def load_config():
    """The configuration map; empty when config.json is missing, damaged or not an object."""
    return _load_json_map(CONFIG_FILE)


def save_config(config):
    """Write the configuration through config.tmp, replacing config.json in one rename."""
    _write_atomically(CONFIG_FILE, config)


def load_lancamentos():
    """The launch marks (access key -> booked); empty when missing or damaged."""
    return _load_json_map(LANCAMENTOS_FILE)


def save_lancamentos(lancamentos):
    _write_atomically(LANCAMENTOS_FILE, lancamentos)


def load_historico():
    """The history (access key -> note summary); empty when missing or damaged."""
    return _load_json_map(HISTORICO_FILE)


def save_historico(historico):
    _write_atomically(HISTORICO_FILE, historico)



# --------------------------------------------------------------------------
# SOAP transport and exchange log
# --------------------------------------------------------------------------



# --------------------------------------------------------------------------
# Document decoding and note summaries
# --------------------------------------------------------------------------



# --------------------------------------------------------------------------
# Distribution query by NSU
# --------------------------------------------------------------------------



# --------------------------------------------------------------------------
# "Ciência da Operação" event
# --------------------------------------------------------------------------



# --------------------------------------------------------------------------
# Query by access key and full document retrieval
# --------------------------------------------------------------------------



# --------------------------------------------------------------------------
# DANFE
# --------------------------------------------------------------------------



# --------------------------------------------------------------------------
# Window, notes register, monitoring cycle and tray
# --------------------------------------------------------------------------



# --------------------------------------------------------------------------
# Entry point
# --------------------------------------------------------------------------
