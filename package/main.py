"""TAVRO CONSULTA NF E: monitor of the NF-e that suppliers issue to the company.

The script reads top to bottom in the order the data flows: constants and
helpers, the data folder and its stores, the SOAP transport, document
decoding, the distribution query, the signed acknowledgement event, full
document retrieval, the register's obligations, the DANFE, the setup checks
and the failures as the user reads them; then the capabilities, which know
nothing of the window (the process seams, the notes register, the monitoring
cycle, the DANFE view, the manifestation, the tray and the credential store,
one company wired); then the window (`App`), a shell over them.
"""

# Names: Portuguese for the fiscal terms (chave, NSU, manifestação, DANFE...),
# for every key of the stored files and for every text the user reads;
# English for the program's own machinery (stores, transport, jobs, widgets).


# --------------------------------------------------------------------------
# Constants and shared helpers
# --------------------------------------------------------------------------

import base64
import contextlib
import csv
import dataclasses
import datetime
import decimal
import errno
import filecmp
import functools
import gc
import glob
import hashlib
import http.client
import io
import itertools
import json
import logging
import math
import operator
import os
import queue
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import tkinter as tk
import unicodedata
import weakref
import zipfile
import zlib
from dataclasses import dataclass
from tkinter import filedialog, messagebox, simpledialog, ttk
from tkinter import font as tkfont
from typing import NamedTuple
from urllib.parse import urlsplit

import requests
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from lxml import etree
from requests_pkcs12 import Pkcs12Adapter

# The program folder is where this script lies; the data folder lives apart from
# it so that unpacking a new version over the program folder loses nothing.
APP_DIR = os.path.dirname(os.path.realpath(os.path.abspath(__file__)))
DATA_DIR = os.path.join(os.environ.get("LOCALAPPDATA") or APP_DIR, "Quintarel")
# The state file at the data folder's root: besides the first company's
# sections it holds what concerns the whole program (the running instance).
MONITOR_STATE_FILE = os.path.join(DATA_DIR, "estado_monitor.json")
# Where a DANFE goes unless its company's folder is named: the first company's.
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

APP_TITLE = "TAVRO CONSULTA NF E"

_NOT_DIGIT = re.compile(r"[^0-9]")
_NOT_KEY_CHAR = re.compile(r"[^0-9A-Za-z]")


def digits(value):
    """The ASCII decimal digits of `value`, in order; None gives ""."""
    if value is None:
        return ""
    if type(value) is str and value.isascii() and value.isdigit():
        return value  # already bare digits: the common case of every stored NSU and number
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
    if type(value) is str and value.isascii() and value.isalnum() and not value.startswith("NFe"):
        return value.upper()  # the common case: a bare key or CNPJ
    value = str(value).strip()
    if value.startswith("NFe"):
        value = value[3:]
    return _NOT_KEY_CHAR.sub("", value).upper()



# The document families the Monitor keeps. A stored record names its model in
# "modelo"; records written before the CT-e were collected carry none and are
# NF-e. The CT-e family (CT-e, CT-e OS, GTV-e) travels on its own service and
# never receives an NF-e event.
MODELO_NFE = "55"
MODELOS_CTE = {"57": "CT-e", "67": "CT-e OS", "64": "GTV-e"}


def modelo_do_registro(record):
    """The document model a stored record names; a record without one is an NF-e."""
    modelo = record.get("modelo") if isinstance(record, dict) else None
    return modelo if type(modelo) is str and modelo else MODELO_NFE


def is_cte_record(record):
    """Whether a stored record is of the CT-e family (CT-e, CT-e OS, GTV-e)."""
    return modelo_do_registro(record) in MODELOS_CTE


def rotulo_do_documento(record):
    """The short name of a record's document family, as the register shows it."""
    return MODELOS_CTE.get(modelo_do_registro(record), "NF-e")

def _texts_within(element):
    # (owner, text) for every text node in `element`'s subtree, in document
    # order; the owner is the element the text lies directly in. The tail of a
    # comment or processing instruction is its parent's text too.
    if element.text is not None:
        yield element, element.text
    for child in element:
        if isinstance(child.tag, str):
            yield from _texts_within(child)
        if child.tail is not None:
            yield element, child.tail


def _first_text_in_order(node, name):
    for child in node:
        if isinstance(child.tag, str):
            for owner, chunk in _texts_within(child):
                if owner.tag.rpartition("}")[2] == name:
                    return chunk
    return None


def _first_text_of(node, element, name):
    # What `text(node, name)` gives when `element` is the first namesake below
    # `node` with any text directly inside; None when it has none. A leading
    # text comes before anything a later namesake holds. A text that follows a
    # child may come after one held by a namesake nested in that child, so
    # then the subtree is read in document order.
    if element.text is not None:
        return element.text.strip()
    if any(child.tail is not None for child in element):
        return _first_text_in_order(node, name).strip()
    return None


def text(node, name, default=""):
    """The first text, in document order, directly inside a descendant named `name`
    (any namespace), stripped.

    Descendants without text are passed over; white space alone gives "".
    """
    if node is None:
        return default
    for element in node.iterdescendants("{*}" + name):
        found = _first_text_of(node, element, name)
        if found is not None:
            return found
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


@functools.lru_cache(maxsize=65536)
def _folded(value):
    decomposed = unicodedata.normalize("NFKD", value)
    return "".join(char for char in decomposed if not unicodedata.combining(char)).casefold()


def search_text(value):
    """Text as the register's search compares it: case and accents ignored ("Metalúrgica" -> "metalurgica")."""
    value = "" if value is None else str(value)
    if value.isascii():
        return value.lower()
    return _folded(value)


def _error_text(exc):
    return str(exc) or exc.__class__.__name__


def _field_text(record, name, default=""):
    """A history field as the text the table shows; absent or unprintable gives the default."""
    value = record.get(name)
    if value is None:
        return default
    if isinstance(value, str):
        return value
    try:
        return str(value)
    except (ValueError, RecursionError):
        return default


def shown_key(record):
    """The access key under which a history record is listed, or "" when it is not listed."""
    if not isinstance(record, dict):
        return ""
    key = key_chars(_field_text(record, "chave"))
    if len(key) != 44 or not digits(_field_text(record, "numero")):
        return ""
    return key


def is_cte_key(chave):
    """Whether an access key is a CT-e's (CT-e, CT-e OS or GTV-e): its model, positions 21-22,
    says so whatever the record around it says."""
    key = key_chars(chave)
    return len(key) == 44 and key[20:22] in MODELOS_CTE


def is_cte_document(record, chave=""):
    """Whether a history record (or the key it is kept under) is a CT-e's."""
    return is_cte_record(record) if isinstance(record, dict) and record.get("modelo") else is_cte_key(
        chave or (_field_text(record, "chave") if isinstance(record, dict) else ""))



# --------------------------------------------------------------------------
# Data folder and stores
# --------------------------------------------------------------------------

def prepare_data_dir():
    """Start-up preparation: the data folder, its three subfolders, the migration.

    Runs from the entry point before the window exists; importing this script
    touches nothing on disk.
    """
    CompanyFolder(DATA_DIR).prepare()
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
    if _is_flat_map(value):
        return _flat_map_text(value, "")
    return json.dumps(value, indent=2, ensure_ascii=False).replace("\n", "\r\n")


# The standard library writes indented JSON with its slow pure-Python encoder.
# A map whose values are all scalars has only one level of indentation, so the
# fast encoder gives the same text when its member separator carries the line
# break and the indentation. Strings are escaped the same way by both.
_SCALAR_TYPES = frozenset((str, int, float, bool, type(None)))
_TEXT_TYPE = frozenset((str,))
_FLAT_ENCODERS = {}


def _text_keys(mapping):
    return _TEXT_TYPE.issuperset(map(type, mapping))


def _is_flat_map(value):
    return type(value) is dict and _text_keys(value) and _SCALAR_TYPES.issuperset(map(type, value.values()))


def _flat_map_text(value, indent):
    # `value` as json_text writes it when it stands at the depth `indent` gives.
    if not value:
        return "{}"
    encoder = _FLAT_ENCODERS.get(indent)
    if encoder is None:
        encoder = json.JSONEncoder(ensure_ascii=False, separators=(",\r\n  " + indent, ": "))
        _FLAT_ENCODERS[indent] = encoder
    return "{\r\n  " + indent + encoder.encode(value)[1:-1] + "\r\n" + indent + "}"


def _member_text(key, value):
    """One member of a store map as json_text(map) writes it, without the separator around it."""
    if _is_flat_map(value):
        value_text = _flat_map_text(value, "  ")
    else:
        value_text = json.dumps(value, indent=2, ensure_ascii=False).replace("\n", "\r\n  ")
    return json.encoder.encode_basestring(key) + ": " + value_text


# Many values are encoded in one call as a list and the text cut apart again:
# between two flat records the encoder writes "}", the separator and "{", and
# between two scalars a bare line break, neither of which a flat record or a
# scalar holds (a line break inside a string is always escaped). Each kind:
# which values, its encoder, the list's brackets to cut, the break, and what
# goes around each piece.
_BATCHES = (
    (lambda value: value and _is_flat_map(value),
     json.JSONEncoder(ensure_ascii=False, separators=(",\r\n    ", ": ")), 2, b"},\r\n    {",
     b": {\r\n    ", b"\r\n  }"),
    (lambda value: type(value) in _SCALAR_TYPES,
     json.JSONEncoder(ensure_ascii=False, separators=("\r\n", ": ")), 1, b"\r\n", b": ", b""),
)


def _members_bytes(items):
    """The UTF-8 text of each (key, value) member, as _member_text gives it."""
    made = [None] * len(items)
    quote = json.encoder.encode_basestring
    for chosen, encoder, brackets, break_, head, tail in _BATCHES:
        indexes = [index for index, (_, value) in enumerate(items) if chosen(value)]
        if not indexes:
            continue
        text_ = encoder.encode([items[index][1] for index in indexes]).encode("utf-8")
        pieces = text_[brackets:-brackets].split(break_)
        if len(pieces) != len(indexes):
            continue
        for index, piece in zip(indexes, pieces, strict=True):
            made[index] = b"".join((quote(items[index][0]).encode("utf-8"), head, piece, tail))
    return [data if data is not None else _member_text(*items[index]).encode("utf-8")
            for index, data in enumerate(made)]


def _fingerprint(value):
    # Equal for two values that serialise alike, short of a 64-bit hash
    # collision; None for a value that holds lists or maps, whose content a
    # later change in place could alter without changing what is hashed here.
    try:
        if type(value) is dict:
            values = tuple(value.values())
            return hash((tuple(value), values, tuple(map(type, values))))
        return hash((type(value), value))
    except TypeError:
        return None


class StoreFile:
    """A store map's file, written whole and atomically, as json_text of the map.

    Years of notes make the history tens of megabytes: the text of each member
    is kept between saves and made anew only for a member whose value changed,
    and a save whose text equals what the file already holds writes nothing.
    With `previous` (a path), each save first keeps the file it replaces there,
    when that file is known good (loaded whole, or written here).
    """

    def __init__(self, path, previous=None):
        self.path = path
        self.previous = previous
        self.disk_good = False  # the file on disk loaded whole or was written here
        self._members = {}     # member key -> (fingerprint, its bytes)
        self._parts = None     # the members' bytes of the last text known to be on disk
        self._signature = None  # the file's (size, mtime) when that text was written or found

    def _keep_previous(self):
        # The file about to be replaced becomes the previous good copy: a second
        # name for the same bytes, made under a temporary name and renamed.
        if not self.previous or not self.disk_good or not os.path.exists(self.path):
            return
        temporary = self.previous + ".tmp"
        with contextlib.suppress(FileNotFoundError):
            os.remove(temporary)
        try:
            os.link(self.path, temporary)
        except OSError:
            shutil.copy2(self.path, temporary)
        os.replace(temporary, self.previous)

    def _parts_of(self, items):
        """The bytes of each (key, value) member: those whose value is unchanged as kept, the rest made anew."""
        members = self._members
        parts, changed = [], []
        for key, value in items:
            mark = _fingerprint(value)
            known = members.get(key)
            if mark is not None and known is not None and known[0] == mark:
                parts.append(known[1])
            else:
                changed.append((len(parts), key, value, mark))
                parts.append(None)
        made = _members_bytes([(key, value) for _, key, value, _ in changed])
        for (index, key, _, mark), data in zip(changed, made, strict=True):
            parts[index] = data
            if mark is not None:
                members[key] = (mark, data)
        return parts

    def prepare_steps(self, mapping, step=1000):
        """Makes the text of the members not yet known, `step` of them before each pause (yield).

        Run between the events of the window after start-up, so that the first save
        of a long history is as quick as the next.
        """
        keys = [key for key in mapping if type(key) is str]
        for start in range(0, len(keys), step):
            self._parts_of([(key, mapping[key]) for key in keys[start:start + step]
                            if key not in self._members and key in mapping])
            yield start

    def _disk_signature(self):
        try:
            info = os.stat(self.path)
        except OSError:
            return None
        return info.st_size, info.st_mtime_ns

    def _on_disk(self, pieces):
        # Whether the file holds exactly these pieces, one after the other; read only when its size matches.
        signature = self._disk_signature()
        if signature is None or signature[0] != sum(map(len, pieces)):
            return False
        try:
            with open(self.path, "rb") as handle:
                return handle.read() == b"".join(pieces)
        except OSError:
            return False

    def save(self, mapping):
        """Writes the map unless the file already holds its text; gives whether it wrote."""
        if not _text_keys(mapping):
            self._parts = self._signature = None
            self._keep_previous()
            _write_bytes_atomically(self.path, [json_text(mapping).encode("utf-8")])
            self.disk_good = True
            return True
        parts = self._parts_of(mapping.items())
        if parts == self._parts and self._signature is not None and self._disk_signature() == self._signature:
            return False
        if parts:
            # The members with their separators between them, written piece by piece:
            # joining tens of megabytes first would only copy them once more.
            pieces = [b",\r\n  "] * (2 * len(parts) + 1)
            pieces[0], pieces[1::2], pieces[-1] = b"{\r\n  ", parts, b"\r\n}"
        else:
            pieces = [b"{}"]
        if self._parts is None and self._on_disk(pieces):
            wrote = False
        else:
            self._parts = None  # unknown until the write completes
            self._keep_previous()
            _write_bytes_atomically(self.path, pieces)
            wrote = True
        self.disk_good = True
        self._parts = parts
        self._signature = self._disk_signature()
        return wrote


@contextlib.contextmanager
def _collector_paused():
    # Loading years of notes makes millions of objects, none of them in a
    # reference cycle; the cycle collector would walk them all again and again.
    paused = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if paused:
            gc.enable()


def _set_aside_damaged(path):
    """Keeps a copy of a damaged store, once; gives its path ("" when none could be made).

    A damaged store would otherwise be overwritten by the next save with
    whatever little the program knows at that moment: a file left as it was is
    found at every load until the next save.
    """
    known = _already_set_aside(path)
    if known:
        return known
    stamp = datetime.datetime.now().strftime("%Y%m%d_%H%M%S_%f")
    try:
        shutil.copy2(path, path + ".danificado_" + stamp)
    except OSError:
        return ""
    return path + ".danificado_" + stamp


def _already_set_aside(path):
    folder, name = os.path.split(path)
    try:
        size = os.path.getsize(path)
        entries = list(os.scandir(folder))
    except OSError:
        return ""
    for entry in entries:
        try:
            if (entry.name.startswith(name + ".danificado_") and entry.is_file(follow_symlinks=False)
                    and entry.stat().st_size == size and filecmp.cmp(path, entry.path, shallow=False)):
                return entry.path
        except OSError:
            continue
    return ""


def _load_json_map(path, on_damage=None, set_aside=True):
    """The map a JSON file holds; empty when missing, damaged or not an object. A damaged file is
    set aside, and `on_damage(copy's path, the file's bytes)` told; without `set_aside`, as by a
    process that must not change the stores, it is only read as empty."""
    if not os.path.exists(path):
        return {}
    data = b""
    try:
        with open(path, "rb") as handle, _collector_paused():
            data = handle.read()
            value = json.loads(data.decode("utf-8-sig"))
    except (OSError, ValueError, RecursionError):
        # RecursionError: arrays or objects nested deeper than the decoder's
        # stack, which a damaged or hostile file can hold; loading never fails.
        value = None
    if not isinstance(value, dict):
        if not set_aside:
            return {}
        copy = _set_aside_damaged(path)
        if on_damage is not None:
            on_damage(copy, data)
        return {}
    return value


def _write_bytes_atomically(path, pieces):
    # Write a sibling temporary file, flush it to disk, then rename it over the
    # target in one step: a failure at any point leaves the old file whole.
    temporary = os.path.splitext(path)[0] + ".tmp"
    with open(temporary, "wb", buffering=1 << 20) as handle:
        handle.writelines(pieces)
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(temporary, path)


def _write_atomically(path, value):
    _write_bytes_atomically(path, [json_text(value).encode("utf-8")])


def config_text(config, name, default):
    """A configuration value as the form shows it; absent gives the default."""
    value = config.get(name)
    return default if value is None else str(value)


# What the five keys of config.json cannot hold, beside it in every company's folder.
SIDECAR_FILE = "empresa.json"

# One lock for every state file: the sections are written from the event loop
# and the job threads alike, each write a read, a change and a replacement.
_state_file_lock = threading.Lock()


def load_state_section(path, name):
    """One section of a state file; empty when missing, damaged or not an object."""
    section = _load_json_map(path).get(name)
    return section if isinstance(section, dict) else {}


def save_state_section(path, name, value):
    """Replace one section of a state file, keeping the others, in one atomic write."""
    with _state_file_lock:
        state = _load_json_map(path)
        state[name] = value
        _write_atomically(path, state)


# ---------------------------------------------------------------- launch marks recovered

# The state file's section that remembers a history to be rebuilt from the documents.
REBUILD_SECTION = "reconstrucao"
REBUILD_DAMAGED = "danificado"
REBUILD_MISSING = "ausente"
REBUILD_REQUESTED = "pedido"


class MarksRecovery(NamedTuple):
    """How damaged launch marks were recovered."""

    copia: str        # where the damaged file was set aside
    recuperadas: int  # marks kept
    perdidas: int     # marks the damaged file held that neither it nor the previous copy gives back


_MARK_MEMBER = re.compile(rb'"([0-9A-Za-z]{44})"\s*:\s*(true|false)\b')
_MARK_KEY_START = re.compile(rb'"([0-9A-Za-z]{1,44})')


def recover_marks(damaged, previous):
    """Launch marks from a damaged file's bytes and the previous good copy: (marks, how many lost).

    Every mark of the previous copy is kept (marks are never removed) unless the
    damaged file, one save newer, still reads otherwise. A line of the damaged
    file that looked like a mark and cannot be read is lost unless the previous
    copy holds its key.
    """
    marks = {key: value for key, value in previous.items() if isinstance(key, str) and isinstance(value, bool)}
    read, unread = set(), []
    for line in damaged.split(b"\n"):
        members = list(_MARK_MEMBER.finditer(line))
        for member in members:
            key = member.group(1).decode("ascii").upper()
            marks[key] = member.group(2) == b"true"
            read.add(key)
        rest = _MARK_MEMBER.sub(b"", line)
        if b'"' in rest:
            unread.append(rest)  # braces, blank or zeroed lines held no mark
    # A line cut or garbled keeps what is left of its key: a previous mark it can only be is recovered.
    from_previous = [key for key in marks if key not in read]
    lost = 0
    for line in unread:
        start = _MARK_KEY_START.search(line)
        prefix = start.group(1).decode("ascii").upper() if start else ""
        if not prefix or not any(key.startswith(prefix) for key in from_previous):
            lost += 1
    return marks, lost


# ---------------------------------------------------------------- the query's journal

JOURNAL_FILE = "diario_consulta.txt"
_JOURNAL_HEAD = re.compile(rb"([0-9a-f]{8}) ([0-9a-f]{8}) ")


def journal_line(entry):
    """One entry as the journal writes it: its length and CRC-32 in hex, its JSON text, a line break."""
    payload = json.dumps(entry, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    return b"%08x %08x " % (len(payload), zlib.crc32(payload)) + payload + b"\n"


def journal_entries(data):
    """The entries of a journal's bytes up to the first that is not whole, and the bytes they take."""
    entries, offset = [], 0
    while offset < len(data):
        head = _JOURNAL_HEAD.match(data, offset)
        if head is None:
            break
        start = head.end()
        end = start + int(head.group(1), 16)
        payload = data[start:end]
        if data[end:end + 1] != b"\n" or zlib.crc32(payload) != int(head.group(2), 16):
            break
        try:
            entry = json.loads(payload.decode("utf-8"))
        except (ValueError, RecursionError):
            break
        if not isinstance(entry, dict):
            break
        entries.append(entry)
        offset = end + 1
    return entries, offset


class JournalPages(NamedTuple):
    """What a journal holds, as the query and the start-up read it."""

    novos: list         # the answers ("lote", "unico") whose records are not yet in the saved stores
    incorporados: list  # the answers in the stores whose files are not yet known to be on disk
    no_ar: int          # the NSU of a request that may have reached the service unanswered, or None


def _journal_nsu(value):
    return int(value) if isinstance(value, str) and _NSU_TEXT.fullmatch(value) else None


def journal_pages(entries):
    pending, folded, on_the_wire = [], [], None
    for entry in entries:
        kind = entry.get("t")
        if kind == "pedido":
            on_the_wire = _journal_nsu(entry.get("nsu"))
        elif kind in ("lote", "unico"):
            pending.append(entry)
            if kind == "lote":
                on_the_wire = _journal_nsu(entry.get("ult")) if entry.get("segue") else None
        elif kind == "incorporado":
            folded.extend(pending)
            pending = []
    return JournalPages(pending, folded, on_the_wire)


def _zeroed(path):
    # A file that the disk never received whole (a power cut after its name): empty or zeros.
    try:
        with open(path, "rb") as handle:
            return not handle.read(1 << 20).strip(b"\0")
    except OSError:
        return False


def restore_journal_files(xml_dir, answers):
    """The files of journaled answers, made again where they are missing; {journaled path: path of the bytes}."""
    where = {}
    for answer in answers:
        for kept in answer.get("arquivos") or ():
            name = os.path.basename(str(kept.get("nome") or ""))
            try:
                data = base64.b64decode(kept.get("dados") or "", validate=True)
            except (ValueError, TypeError):
                continue
            if not name or name.startswith("."):
                continue
            path = os.path.join(xml_dir, name)
            os.makedirs(xml_dir, exist_ok=True)
            if not _holds_bytes(path, data) and _zeroed(path):
                os.remove(path)  # ours, never whole: written again below
            where[path] = write_whole_file(path, data, sync_folder=False, sync=False).caminho
    return where


def journal_records(answers, where):
    """The records and facts of journaled answers, in the order received, their paths where the bytes are."""
    records, facts = [], []
    for answer in answers:
        for value, into in ((answer.get("registros"), records), (answer.get("fatos"), facts)):
            for item in value if isinstance(value, list) else ():
                if isinstance(item, dict):
                    if item.get("arquivo") in where:
                        item = dict(item, arquivo=where[item["arquivo"]])
                    into.append(item)
    return records, facts


class JournalLeft(NamedTuple):
    """What a query that did not end left in its journal, its files made again."""

    registros: list   # the records of its answers, in the order received
    fatos: list       # what their documents said beyond their records
    ult_nsu: str      # the ultNSU its last page reached ("" when none did)


def journal_left(journal, xml_dir):
    """The JournalLeft of the answers a journal holds that are not yet in the stores, or None."""
    try:
        pages = journal_pages(journal.repair())
    except OSError:
        return None
    if not pages.novos:
        return None
    try:
        where = restore_journal_files(xml_dir, pages.novos)
    except OSError:
        where = {}
    records, facts = journal_records(pages.novos, where)
    reached = [answer.get("ult") for answer in pages.novos if answer.get("t") == "lote"]
    return JournalLeft(records, facts, reached[-1] if reached and _journal_nsu(reached[-1]) is not None else "")


class QueryJournal:
    """The append-only journal of the queries by NSU, in the company's folder.

    Before its first request a query appends the NSU it asks from ("pedido"),
    and for each answer, before the next request, one entry ("lote", or
    "unico" for one NSU) holding the answer's documents (their bytes), their
    register records and facts, the ultNSU that follows them and whether the
    query goes on (the next request is then on the wire). One write and one
    flush to disk per page: the documents' own files are written whole under a
    temporary name and renamed, and the journal can make them again until
    they are known to be on disk. When a query's result is in the saved
    stores the event loop appends "incorporado"; the next query first makes
    the files of those answers durable and leaves them out of the journal.

    Each line holds the length and the CRC-32 of its JSON text, in hex, then
    the text: a line cut short by a kill is recognised and dropped.
    """

    def __init__(self, path):
        self.path = path
        self._lock = threading.Lock()

    def read(self):
        """(entries, bytes they take); nothing when there is no journal."""
        try:
            with open(self.path, "rb") as handle:
                data = handle.read()
        except FileNotFoundError:
            return [], 0
        return journal_entries(data)

    def pages(self):
        return journal_pages(self.read()[0])

    def append(self, entry, durable=True):
        """One entry, on disk when this returns (unless not `durable`: one whose loss only
        makes the next start do again what was done)."""
        line = journal_line(entry)
        with self._lock, open(self.path, "ab") as handle:
            handle.write(line)
            handle.flush()
            if durable:
                os.fsync(handle.fileno())

    def repair(self):
        """Drops a tail a kill cut short, so that what is appended next is read; gives the entries."""
        with self._lock:
            entries, valid = self.read()
            try:
                size = os.path.getsize(self.path)
            except OSError:
                return entries
            if size > valid:
                with open(self.path, "r+b") as handle:
                    handle.truncate(valid)
                    handle.flush()
                    os.fsync(handle.fileno())
            return entries

    def replace(self, entries):
        """The journal made of these entries alone, in one step (none: no journal)."""
        with self._lock:
            if entries:
                _write_bytes_atomically(self.path, [journal_line(entry) for entry in entries])
            else:
                with contextlib.suppress(FileNotFoundError):
                    os.remove(self.path)

    def settle(self, xml_dir):
        """Before a query: the files of answers already in the stores made durable and left out; gives
        the JournalPages of what stays."""
        entries = self.repair()
        pages = journal_pages(entries)
        if not pages.incorporados:
            return pages
        where = restore_journal_files(xml_dir, pages.incorporados)
        flush_to_disk(sorted(set(where.values())))
        last_fold = max(index for index, entry in enumerate(entries) if entry.get("t") == "incorporado")
        kept = entries[last_fold + 1:]
        if journal_pages(kept).no_ar != pages.no_ar and pages.no_ar is not None:
            kept.insert(0, {"t": "pedido", "nsu": "%015d" % pages.no_ar})
        self.replace(kept)
        return journal_pages(kept)


class CompanyFolder:
    """One company's folder: its configuration, its two stores, its state file, its
    sidecar and its document folders (xml, logs, danfe_pdf).

    The first company's folder is the data folder itself, so its files keep the
    names and places they have always had; every further company's folder holds
    the same files in `empresas/<CNPJ>/`. Each capability keeps one section of
    the state file (`load_section`, `save_section`). The sidecar `empresa.json`
    keeps what the five keys of the configuration cannot: the company's name,
    the summary the company selector shows, later settings.
    """

    def __init__(self, path):
        self.path = path
        self.config_file = os.path.join(path, "config.json")
        self.lancamentos_file = os.path.join(path, "notas_lancadas.json")
        self.historico_file = os.path.join(path, "historico_notas.json")
        self.state_file = os.path.join(path, "estado_monitor.json")
        self.sidecar_file = os.path.join(path, SIDECAR_FILE)
        self.xml_dir = os.path.join(path, "xml")
        self.index_file = os.path.join(path, STORED_INDEX_FILE)  # what each stored document is, kept
        self.log_dir = os.path.join(path, "logs")
        self.pdf_dir = os.path.join(path, "danfe_pdf")
        self.lancamentos_previous_file = os.path.join(path, "notas_lancadas.anterior.json")
        self.lancamentos_store = StoreFile(self.lancamentos_file, previous=self.lancamentos_previous_file)
        self.marks_recovery = None  # MarksRecovery when the launch marks were found damaged
        self.historico_store = StoreFile(self.historico_file)
        self.journal = QueryJournal(os.path.join(path, JOURNAL_FILE))
        self.historico_unsaved = False  # the last save of the history failed
        self.config_damaged = False     # config.json was found damaged (the copy set aside)
        # Access key -> a saved file known to hold its full XML (the history's
        # paths, documents received since the start), checked before any scan of
        # the xml folder. Plain dict operations only: the query and DANFE
        # threads add to it while the event loop reads it.
        self.known_full_xml = {}

    def prepare(self):
        """The folder and its three subfolders; one that exists already is no error."""
        os.makedirs(self.path, exist_ok=True)
        for folder in (self.xml_dir, self.log_dir, self.pdf_dir):
            os.makedirs(folder, exist_ok=True)

    def load_config(self):
        """The configuration map; empty when config.json is missing, damaged or not an object
        (a damaged one is set aside, and `config_damaged` says so)."""
        return _load_json_map(self.config_file, on_damage=self._config_set_aside)

    def _config_set_aside(self, copy, data):
        self.config_damaged = copy or True

    def save_config(self, config):
        """Write the configuration through config.tmp, replacing config.json in one rename."""
        _write_atomically(self.config_file, config)

    def load_lancamentos(self):
        """The launch marks (access key -> booked). A damaged file is set aside and its marks
        recovered from the previous good copy and from the members still readable in it
        (`marks_recovery` tells how it went)."""
        damaged = []
        marks = _load_json_map(self.lancamentos_file, on_damage=lambda copy, data: damaged.append((copy, data)))
        if not damaged:
            self.lancamentos_store.disk_good = os.path.exists(self.lancamentos_file)
            return marks
        copy, data = damaged[0]
        previous = _load_json_map(self.lancamentos_previous_file)
        marks, lost = recover_marks(data, previous)
        self.marks_recovery = MarksRecovery(copy, len(marks), lost)
        return marks

    def save_lancamentos(self, lancamentos):
        self.lancamentos_store.save(lancamentos)

    def load_historico(self):
        """The history (access key -> note summary); empty when missing or damaged.

        A damaged history (set aside), or one missing though queries were made
        and documents are stored, is to be rebuilt from the documents: the
        state file remembers it until that is done.
        """
        damaged = []
        historico = _load_json_map(self.historico_file, on_damage=lambda copy, data: damaged.append(copy))
        if damaged:
            self.save_section(REBUILD_SECTION, {"motivo": REBUILD_DAMAGED, "copia": damaged[0]})
        elif (not os.path.exists(self.historico_file) and self._holds_documents()
              and usable_nsu(config_text(self.load_config(), "ult_nsu", "0").strip()) is not None):
            self.save_section(REBUILD_SECTION, {"motivo": REBUILD_MISSING})
        return historico

    def _holds_documents(self):
        try:
            with os.scandir(self.xml_dir) as entries:
                return any(entry.name.endswith(".xml") and not entry.name.startswith(".") for entry in entries)
        except OSError:
            return False

    def save_historico(self, historico):
        """Writes the history unless the file already holds it; gives whether it wrote."""
        try:
            wrote = self.historico_store.save(historico)
        except BaseException:
            self.historico_unsaved = True
            raise
        self.historico_unsaved = False
        return wrote

    def load_section(self, name):
        return load_state_section(self.state_file, name)

    def save_section(self, name, value):
        save_state_section(self.state_file, name, value)

    def load_sidecar(self):
        """The sidecar's map; empty (every setting at its default) when missing or damaged."""
        return _load_json_map(self.sidecar_file)

    def update_sidecar(self, values):
        """Sets these keys of the sidecar, keeping every other one, in one atomic write; gives the sidecar."""
        with _state_file_lock:
            sidecar = _load_json_map(self.sidecar_file)
            sidecar.update(values)
            _write_atomically(self.sidecar_file, sidecar)
        return sidecar

    def forget_cached_text(self):
        """Drops what was kept of the stores' saved text, for a register no longer in memory."""
        self.lancamentos_store = StoreFile(self.lancamentos_file)
        self.historico_store = StoreFile(self.historico_file)
        self.known_full_xml = {}



# --------------------------------------------------------------------------
# SOAP transport and exchange log
# --------------------------------------------------------------------------

NFE_NAMESPACE = "http://www.portalfiscal.inf.br/nfe"
SOAP12_NAMESPACE = "http://www.w3.org/2003/05/soap-envelope"
DIST_WSDL_NAMESPACE = NFE_NAMESPACE + "/wsdl/NFeDistribuicaoDFe"
EVENTO_WSDL_NAMESPACE = NFE_NAMESPACE + "/wsdl/NFeRecepcaoEvento4"
DIST_ACTION = DIST_WSDL_NAMESPACE + "/nfeDistDFeInteresse"
EVENTO_ACTION = EVENTO_WSDL_NAMESPACE + "/nfeRecepcaoEventoNF"

# Production endpoints of the national environment. Each can be replaced by an
# environment variable (the project's simulator, tests); it is read at every
# exchange, so the setting in force when the request goes out counts.
DIST_URL_PRODUCTION = "https://www1.nfe.fazenda.gov.br/NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx"
EVENTO_URL_PRODUCTION = "https://www.nfe.fazenda.gov.br/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx"
DIST_URL_ENV = "TAVRO_DIST_URL"
EVENTO_URL_ENV = "TAVRO_EVENTO_URL"

# Applies to connecting and to each wait for data, not to the whole exchange.
REQUEST_TIMEOUT_SECONDS = 90
# The whole exchange, however the server paces its bytes.
EXCHANGE_DEADLINE_SECONDS = 5 * 60
# No answer of the services comes near this; a larger body, or a document that
# decompresses beyond it, is refused before it fills the memory.
MAX_RESPONSE_BYTES = 64 * 1024 * 1024
MAX_DOCUMENT_BYTES = 64 * 1024 * 1024
_READ_CHUNK_BYTES = 16 * 1024


def _endpoint(variable, production):
    url = (os.environ.get(variable) or "").strip()
    if not url:
        return production
    # The certificate is presented only over HTTPS; a plain address would send
    # the company's requests unprotected.
    if not url.lower().startswith("https://"):
        raise ValueError("O endereço em %s deve começar com https://: %s" % (variable, url))
    return url


def dist_url():
    """Address of the distribution service (TAVRO_DIST_URL or production)."""
    return _endpoint(DIST_URL_ENV, DIST_URL_PRODUCTION)


def evento_url():
    """Address of the event reception service v4 (TAVRO_EVENTO_URL or production)."""
    return _endpoint(EVENTO_URL_ENV, EVENTO_URL_PRODUCTION)


UNTRUSTED_SERVER_TEXT = (
    "Não foi possível confirmar a identidade do servidor %s: o certificado que ele "
    "apresentou, %s, não é reconhecido pelos certificados confiáveis deste computador. "
    "Atualize os certificados do Windows (pelo Windows Update) e tente de novo; se a "
    "rede da empresa inspeciona as conexões seguras, peça ao responsável pela rede que "
    "instale no Windows o certificado raiz dessa inspeção.")
ISSUED_BY = "emitido por \"%s\""
UNKNOWN_ISSUER = "de emissor que não pôde ser lido"
# A second look at an unverifiable server, only to name its issuer.
ISSUER_PROBE_TIMEOUT_SECONDS = 10


class ServerCertificateError(requests.exceptions.SSLError):
    """The server's certificate failed verification; the message, in Portuguese,
    names the issuer the server presented and says what to do."""


def uses_system_trust_store():
    """Windows verifies the services with its own trust store (its chain building,
    its roots and those the company installed), unless REQUESTS_CA_BUNDLE names
    the CAs to trust."""
    return sys.platform == "win32" and not os.environ.get("REQUESTS_CA_BUNDLE")


def read_pkcs12(cert_path, password):
    """The private key, the certificate and the other certificates of the A1 file."""
    with open(cert_path, "rb") as handle:
        data = handle.read()
    secret = password if isinstance(password, bytes) else (password or "").encode("utf-8")
    return pkcs12.load_key_and_certificates(data, secret)


def _system_trust_context(cert_path, password):
    """A truststore SSL context that presents the A1 certificate of the PKCS#12 file.

    The key reaches OpenSSL only through a temporary file, encrypted under a
    one-time password and removed at once, as the PKCS#12 adapter does.
    """
    import truststore  # only the Windows path needs it

    key, certificate, chain = read_pkcs12(cert_path, password)
    one_time = os.urandom(16)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.BestAvailableEncryption(one_time))
    for part in [certificate] + list(chain or ()):
        pem += part.public_bytes(serialization.Encoding.PEM)
    context = truststore.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    handle, path = tempfile.mkstemp(suffix=".pem")
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(pem)
        context.load_cert_chain(path, password=one_time)
    finally:
        os.remove(path)
    return context


def _is_verification_failure(error):
    """True when a certificate verification failure lies anywhere under `error`."""
    pending, seen = [error], set()
    while pending:
        item = pending.pop()
        if not isinstance(item, BaseException) or id(item) in seen:
            continue
        seen.add(id(item))
        if isinstance(item, ssl.SSLCertVerificationError):
            return True
        # urllib3 keeps the cause in `reason` (ssl's own `reason` is a text).
        pending += [getattr(item, "reason", None), item.__cause__, item.__context__]
        pending += list(getattr(item, "args", ()))
    return False


def issuer_name(der):
    """The issuer of a DER certificate as a person reads it: its CN, else its O, else the whole name."""
    issuer = x509.load_der_x509_certificate(der).issuer
    for oid in (x509.NameOID.COMMON_NAME, x509.NameOID.ORGANIZATION_NAME):
        values = issuer.get_attributes_for_oid(oid)
        if values:
            return values[0].value
    return issuer.rfc4514_string()


def presented_issuer(url, proxies=None):
    """The issuer named in the certificate that the server of `url` presents; "" when unreadable.

    The certificate is read without trusting it, but only the handshake runs:
    nothing is sent and no client certificate is shown.
    """
    parts = urlsplit(url)
    host, port = parts.hostname, parts.port or 443
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    proxy = requests.utils.select_proxy(url, proxies or {})
    if proxy and requests.utils.should_bypass_proxies(url, (proxies or {}).get("no_proxy")):
        proxy = None
    try:
        if proxy:
            through = urlsplit(proxy if "://" in proxy else "http://" + proxy)
            connection = http.client.HTTPSConnection(through.hostname, through.port or 8080, context=context,
                                                     timeout=ISSUER_PROBE_TIMEOUT_SECONDS)
            connection.set_tunnel(host, port)
        else:
            connection = http.client.HTTPSConnection(host, port, context=context,
                                                     timeout=ISSUER_PROBE_TIMEOUT_SECONDS)
        try:
            connection.connect()
            der = connection.sock.getpeercert(binary_form=True)
        finally:
            connection.close()
        return issuer_name(der) if der else ""
    except (OSError, http.client.HTTPException, ValueError):
        return ""


def untrusted_server_text(url, issuer):
    return UNTRUSTED_SERVER_TEXT % (urlsplit(url).hostname, ISSUED_BY % issuer if issuer else UNKNOWN_ISSUER)


def _tracking_sockets(context, registry):
    # Every TLS socket the context makes joins `registry` at its handshake, so
    # that an exchange past its deadline can be shut from outside.
    inner = getattr(context, "_ctx", context)  # truststore's context wraps the standard one

    class TrackedSocket(inner.sslsocket_class):
        def do_handshake(self, *args, **kwargs):
            registry.add(self)
            return super().do_handshake(*args, **kwargs)

    inner.sslsocket_class = TrackedSocket


class ServiceAdapter(Pkcs12Adapter):
    """The HTTPS adapter of the services: the A1 certificate in every handshake,
    the server verified with the trust store chosen by `uses_system_trust_store`,
    and a failed verification told in Portuguese. `sockets` holds its connections."""

    def __init__(self, cert_path, password, system_trust=False):
        super().__init__(pkcs12_filename=cert_path, pkcs12_password=password)
        if system_trust:
            self.ssl_context = _system_trust_context(cert_path, password)
            # As the HTTP adapter does when it is restored: pools built anew
            # take the new context.
            self.init_poolmanager(self._pool_connections, self._pool_maxsize, block=self._pool_block)
        self.sockets = weakref.WeakSet()
        _tracking_sockets(self.ssl_context, self.sockets)

    def send(self, request, *args, **kwargs):
        try:
            return super().send(request, *args, **kwargs)
        except requests.exceptions.SSLError as error:
            if not _is_verification_failure(error):
                raise
            issuer = presented_issuer(request.url, kwargs.get("proxies"))
            raise ServerCertificateError(untrusted_server_text(request.url, issuer), request=request) from error


def make_session(cert_path, password):
    """An HTTP session that presents the A1 certificate in every HTTPS handshake.

    The PKCS#12 file is read and opened here, so a missing file or a wrong
    password fails before any request. The server is always verified: on
    Windows with the system's trust store through truststore, elsewhere or
    with REQUESTS_CA_BUNDLE set with the HTTP client's own.
    """
    session = requests.Session()
    session.mount("https://", ServiceAdapter(cert_path, password, system_trust=uses_system_trust_store()))
    return session


def soap_headers(action, user_agent):
    return {
        "Content-Type": 'application/soap+xml; charset=utf-8; action="%s"' % action,
        "User-Agent": user_agent,
    }


def _log_clock():
    return datetime.datetime.now()


def open_in_data_folder(path, mode):
    """Open a file of a data subfolder, making the folder again when the user removed it meanwhile."""
    try:
        return open(path, mode)
    except FileNotFoundError:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return open(path, mode)


def write_request_log(log_dir, body, request_prefix, response_prefix):
    """Write the request body to `log_dir` under a new stamp; give the response log's path.

    Both logs of an exchange share the stamp. Exclusive creation makes sure two
    exchanges within one clock tick never overwrite each other's logs.
    """
    moment = _log_clock()
    while True:
        stamp = moment.strftime("%Y%m%d_%H%M%S_%f")
        request_path = os.path.join(log_dir, request_prefix + stamp + ".xml")
        response_path = os.path.join(log_dir, response_prefix + stamp + ".xml")
        moment += datetime.timedelta(microseconds=1)
        try:
            handle = open_in_data_folder(request_path, "xb")
        except FileExistsError:
            continue
        if os.path.exists(response_path):
            handle.close()
            os.remove(request_path)
            continue
        with handle:
            handle.write(body)
        return response_path


# Exchange logs are the files write_request_log names: a request or response
# prefix, the exchange's local time stamp and ".xml". Nothing else in a logs folder
# matches, so pruning never reaches another log kept there.
EXCHANGE_LOG_NAME = re.compile(r"(?:envio|resposta)_(?:[a-z]+_)*([0-9]{8}_[0-9]{6})_[0-9]{6}\.xml")
EXCHANGE_LOG_DAYS = 90


def prune_exchange_logs(log_dir, now=None):
    """Removes the exchange logs older than EXCHANGE_LOG_DAYS; gives how many went.

    Two files per query, every hour, for years, would fill the disk. The age is
    the time stamp in the file's name; a file whose name does not parse is kept.
    """
    oldest = (now or _log_clock()) - datetime.timedelta(days=EXCHANGE_LOG_DAYS)
    # Stamps of this form sort as the times they stand for.
    oldest_stamp = oldest.strftime("%Y%m%d_%H%M%S")
    removed = 0
    try:
        entries = list(os.scandir(log_dir))
    except OSError:
        return 0
    for entry in entries:
        match = EXCHANGE_LOG_NAME.fullmatch(entry.name)
        if not match or match.group(1) >= oldest_stamp:
            continue
        try:
            datetime.datetime.strptime(match.group(1), "%Y%m%d_%H%M%S")
            if not entry.is_file(follow_symlinks=False):
                continue
            os.remove(entry.path)
        except (ValueError, OSError):
            continue
        removed += 1
    return removed


ERR_RESPOSTA_GRANDE = "A resposta da SEFAZ passou de 64 MiB e foi recusada."
ERR_PRAZO_ESGOTADO = "A SEFAZ não concluiu a resposta em 5 minutos; a consulta foi interrompida."
ERR_REDIRECIONAMENTO = ("A SEFAZ respondeu com um redirecionamento (HTTP {status} para \"{location}\"), "
                        "que não é seguido: confira o endereço do serviço.")
ERR_DOCTYPE_RESPOSTA = "A resposta da SEFAZ contém uma declaração DOCTYPE, que o serviço nunca envia, e foi recusada."


def _read_capped_body(response, log):
    # The body is read in small pieces, each written to the log as it comes,
    # so that no more than the cap is ever held; the HTTP content decoding
    # happens piece by piece too.
    length = response.headers.get("Content-Length", "")
    if length.isdigit() and int(length) > MAX_RESPONSE_BYTES:
        raise RuntimeError(ERR_RESPOSTA_GRANDE)
    pieces, size = [], 0
    for piece in response.iter_content(_READ_CHUNK_BYTES):
        size += len(piece)
        if size > MAX_RESPONSE_BYTES:
            raise RuntimeError(ERR_RESPOSTA_GRANDE)
        log.write(piece)
        pieces.append(piece)
    return b"".join(pieces)


# A refused answer leaves at most this much of itself in the exchange log; the
# rest is noted by its size and SHA-256.
REFUSED_LOG_BYTES = 1024 * 1024
# How long the exchange's connection is given to let go once the deadline has shut it.
EXCHANGE_RELEASE_SECONDS = 4


class ResponseLog:
    """The response log of one exchange, made when the answer arrives.

    Its first mebibyte is written as the body comes; the rest is written once
    the answer is taken (`accept`), or, for an answer refused, only noted by
    its size and SHA-256 (`refuse`): a refused answer retried all day must not
    fill the disk.
    """

    def __init__(self, path):
        self.path = path
        self._handle = None
        self._written = 0
        self._rest = hashlib.sha256()
        self._rest_size = 0
        self._lock = threading.Lock()

    def write(self, piece):
        with self._lock:
            if self._handle is None:
                self._handle = open_in_data_folder(self.path, "wb")
            room = max(0, REFUSED_LOG_BYTES - self._written)
            if room:
                self._handle.write(piece[:room])
                self._written += min(room, len(piece))
            beyond = piece[room:]
            if beyond:
                self._rest.update(beyond)
                self._rest_size += len(beyond)

    def accept(self, content):
        with self._lock:
            if self._handle is None:
                return
            if self._rest_size:
                self._handle.write(content[self._written:])
            self._handle.close()

    def refuse(self):
        with self._lock:
            if self._handle is None:
                return
            if self._rest_size:
                self._handle.write(("\n<!-- Resposta recusada: %d bytes além do primeiro MiB não foram guardados "
                                    "(SHA-256 %s). -->\n" % (self._rest_size, self._rest.hexdigest())).encode("utf-8"))
            self._handle.close()


def _post_and_read(session, url, body, action, user_agent, log):
    response = session.post(url, data=body, headers=soap_headers(action, user_agent),
                            timeout=REQUEST_TIMEOUT_SECONDS, allow_redirects=False, stream=True)
    with response:
        log.write(b"")  # the answer arrived: its log exists, whatever follows
        content = _read_capped_body(response, log)
        # The body was read by pieces; keeping it on the response lets an HTTP
        # error carry the service's fault text to whoever words the failure.
        response._content = content
        if 300 <= response.status_code < 400:
            raise RuntimeError(ERR_REDIRECIONAMENTO.format(status=response.status_code,
                                                           location=response.headers.get("Location", "")))
        response.raise_for_status()
    return content


def _release_connections(session):
    # Shut the session's sockets: a read waiting on them returns at once.
    for adapter in session.adapters.values():
        for sock in list(getattr(adapter, "sockets", ())):
            with contextlib.suppress(OSError):
                sock.shutdown(socket.SHUT_RDWR)


def _within_deadline(function, *args, on_deadline=None):
    # The per-read time-out does not bound a server that sends a byte now and
    # then; the exchange runs on a helper thread, and at the deadline
    # `on_deadline` shuts its connection so that the thread ends too.
    outcome = {}

    def run():
        try:
            outcome["value"] = function(*args)
        except BaseException as exc:  # handed over to the caller as is
            outcome["error"] = exc

    helper = threading.Thread(target=run, name="troca-soap", daemon=True)
    helper.start()
    helper.join(EXCHANGE_DEADLINE_SECONDS)
    if helper.is_alive():
        if on_deadline is not None:
            on_deadline()
        helper.join(EXCHANGE_RELEASE_SECONDS)
        raise RuntimeError(ERR_PRAZO_ESGOTADO)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


ERR_RESPOSTA_HTML = ("A SEFAZ (ou um proxy ou portal no caminho) respondeu com uma página HTML em vez do XML do "
                     "serviço: a conexão pode estar passando por um portal de login ou um bloqueio da rede. A resposta "
                     "recebida foi guardada em {arquivo}.")
ERR_RESPOSTA_MALFORMADA = ("A resposta da SEFAZ não é um XML válido (erro na linha {linha}, coluna {coluna}); a "
                           "resposta pode ter sido cortada no caminho. A resposta recebida foi guardada em {arquivo}.")
ERR_RESPOSTA_VAZIA = "A SEFAZ respondeu sem conteúdo. A resposta recebida foi guardada em {arquivo}."
ERR_FALHA_SOAP = "A SEFAZ respondeu com uma falha SOAP: {motivo}. A resposta recebida foi guardada em {arquivo}."
ERR_SEM_CSTAT = ("A resposta da SEFAZ não traz o código de situação (cStat) e não pôde ser entendida. A resposta "
                 "recebida foi guardada em {arquivo}.")
_HTML_START = re.compile(rb"\s*(?:<!--.*?-->\s*)*<(?:!doctype\s+html|html|head|body|title)\b", re.IGNORECASE | re.S)


def looks_like_html(content):
    """Whether an answer is a web page (a proxy's, a portal's) rather than the service's XML."""
    head = content[:2048].lstrip(b"\xef\xbb\xbf")
    return bool(_HTML_START.match(head))


def parse_answer(content, log_path):
    """The parsed answer of a service, or an error in Portuguese that names the log holding it:
    a web page, XML that is not well formed, a SOAP fault, an answer without cStat."""
    if looks_like_html(content):
        raise RuntimeError(ERR_RESPOSTA_HTML.format(arquivo=log_path))
    if not content.strip():
        raise RuntimeError(ERR_RESPOSTA_VAZIA.format(arquivo=log_path))
    try:
        root = parse_untrusted_xml(content, ERR_DOCTYPE_RESPOSTA)
    except etree.XMLSyntaxError as exc:
        line, column = exc.position if exc.position else (0, 0)
        raise RuntimeError(ERR_RESPOSTA_MALFORMADA.format(linha=line, coluna=column, arquivo=log_path)) from exc
    fault = first(root, "Fault")
    if fault is not None:
        reason = text(fault, "Text") or text(fault, "faultstring") or text(fault, "Value") or "sem descrição"
        raise RuntimeError(ERR_FALHA_SOAP.format(motivo=" ".join(reason.split())[:300], arquivo=log_path))
    if first(root, "cStat") is None:
        raise RuntimeError(ERR_SEM_CSTAT.format(arquivo=log_path))
    return root


def post_soap(session, url, body, action, user_agent, response_log_path):
    """POST a logged request; log the response body before its status is judged.

    A redirect is never followed and fails; an HTTP status from 400 to 599
    fails after both logs exist; a connection failure or time-out leaves only
    the request log. A body above MAX_RESPONSE_BYTES or an exchange beyond
    EXCHANGE_DEADLINE_SECONDS fails, and so does an answer that is no answer
    of the service (see `parse_answer`); a refused answer leaves at most
    REFUSED_LOG_BYTES of itself in the log. Gives the parsed root.
    """
    log = ResponseLog(response_log_path)
    try:
        content = _within_deadline(_post_and_read, session, url, body, action, user_agent, log,
                                   on_deadline=functools.partial(_release_connections, session))
        root = parse_answer(content, response_log_path)
    except BaseException:
        log.refuse()
        raise
    log.accept(content)
    return root


def soap_exchange(log_dir, session, url, body, action, user_agent, request_prefix, response_prefix):
    """One SOAP 1.2 exchange logged in `log_dir`: request log, POST, response log, status, parse."""
    response_log_path = write_request_log(log_dir, body, request_prefix, response_prefix)
    return post_soap(session, url, body, action, user_agent, response_log_path)


# --------------------------------------------------------------------------
# Document decoding and note summaries
# --------------------------------------------------------------------------

def xml_parser():
    """A parser for XML from the network or the disk: no entities, no DTD, no network."""
    return etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False, huge_tree=False)


def parse_xml(data):
    """Parse XML bytes safely; give the root element."""
    return etree.fromstring(data, xml_parser())


_DOCTYPE = re.compile(rb"<!doctype", re.IGNORECASE)


def _declares_doctype(data):
    if _DOCTYPE.search(data):
        return True
    head = data[:4]
    if b"\x00" in head or head[:2] in (b"\xff\xfe", b"\xfe\xff"):
        # UTF-16 or UTF-32: look again in the text itself.
        for encoding in ("utf-16", "utf-32"):
            try:
                return "<!doctype" in data.decode(encoding).lower()
            except UnicodeDecodeError:
                continue
    return False


def parse_untrusted_xml(data, refusal):
    """Parse XML from the services, refusing any DOCTYPE with `refusal`.

    The services never send one, and libxml2 still expands the internal
    entities of a DTD inside attribute values, whatever the parser's options.
    """
    if _declares_doctype(data):
        raise ValueError(refusal)
    root = parse_xml(data)
    if root.getroottree().docinfo.doctype:
        raise ValueError(refusal)
    return root


ERR_DOCUMENTO_GRANDE = "O documento passou de 64 MiB ao ser descompactado e foi recusado."
ERR_DOCTYPE_DOCUMENTO = "O documento contém uma declaração DOCTYPE, que a SEFAZ nunca envia, e foi recusado."


def gunzip_capped(payload, limit):
    """Decompress gzip data (one or more members), refusing output beyond `limit` bytes.

    The output comes in pieces of at most a mebibyte, so a refused document
    never holds much more than `limit` in memory.
    """
    output, size = [], 0
    while payload:
        decompressor = zlib.decompressobj(16 + zlib.MAX_WBITS)
        pending = payload
        while not decompressor.eof:
            piece = decompressor.decompress(pending, 1 << 20)
            pending = decompressor.unconsumed_tail
            size += len(piece)
            if size > limit:
                raise ValueError(ERR_DOCUMENTO_GRANDE)
            if not piece and not pending:
                raise ValueError("Dados gzip truncados.")
            output.append(piece)
        payload = decompressor.unused_data
    return b"".join(output)


def decode_doc(doc_zip):
    """A docZip element -> (NSU, schema, the document's bytes, its parsed root)."""
    nsu = doc_zip.get("NSU") or ""
    schema = doc_zip.get("schema") or ""
    # Everything outside the base64 alphabet is skipped, characters beyond
    # ASCII included (the decoder would refuse the whole text for one of them).
    payload = base64.b64decode((doc_zip.text or "").strip().encode("ascii", "ignore"))
    data = gunzip_capped(payload, MAX_DOCUMENT_BYTES)
    return nsu, schema, data, parse_untrusted_xml(data, ERR_DOCTYPE_DOCUMENTO)


_UNSAFE_NAME_CHAR = re.compile(r"[^A-Za-z0-9_.\-]")
# An NSU as the service writes it: 15 digits; a longer run of digits is no NSU.
_NSU_TEXT = re.compile(r"[0-9]{1,20}")


def usable_nsu(value):
    """The NSU as a whole number when it is one the service could have given (digits, not zero), else None."""
    if not isinstance(value, str) or not _NSU_TEXT.fullmatch(value):
        return None
    return int(value) or None


def xml_file_path(xml_dir, nsu, schema):
    """Path under `xml_dir` where a document is saved: NSU_schema.xml, made safe."""
    name = "%s_%s.xml" % (_UNSAFE_NAME_CHAR.sub("_", nsu or ""), _UNSAFE_NAME_CHAR.sub("_", schema or ""))
    return os.path.join(xml_dir, name)


def identity_file_name(identity, schema):
    """The name of a document known by its identity (NFe<chave>, ID<event>) rather than its NSU.
    It begins with letters, so it is never read as a received document's NSU."""
    return "%s_%s.xml" % (_UNSAFE_NAME_CHAR.sub("_", identity), _UNSAFE_NAME_CHAR.sub("_", schema or ""))


def document_identity(root):
    """NFe<chave> for a note or its summary, ID<tpEvento><chave><nSeqEvento> for an event."""
    chave = key_chars(text(root, "chNFe"))
    if not chave:
        inf_nfe = first(root, "infNFe")
        chave = key_chars(inf_nfe.get("Id")) if inf_nfe is not None else ""
    tp_evento = text(root, "tpEvento")
    n_seq = text(root, "nSeqEvento")
    if tp_evento:
        return "ID" + event_id(tp_evento, chave, int(n_seq) if n_seq.isdigit() and len(n_seq) < 3 else 1)
    return "NFe" + chave


def document_path(xml_dir, nsu, schema, root):
    """Where a received document goes: NSU_schema.xml with a usable NSU, else named from its
    key (an answer by key may carry no NSU, or NSU 0), so that two documents never share a name."""
    if usable_nsu(nsu) is not None:
        return xml_file_path(xml_dir, nsu, schema)
    return os.path.join(xml_dir, identity_file_name(document_identity(root), schema))


# The service's schema for each kind of document, by the document's root element.
_SCHEMA_OF_ROOT = {"resNFe": "resNFe", "nfeProc": "procNFe", "resEvento": "resEvento",
                   "procEventoNFe": "procEventoNFe"}


def _local_name(element):
    return element.tag.rpartition("}")[2] if isinstance(element.tag, str) else ""


def believed_schema(schema, root):
    """The docZip's schema, unless the document's root says it is another kind: then the root's.

    A summary announced as a full note would otherwise count as the full XML and be
    left out of the automatic Ciência.
    """
    name = _local_name(root)
    kind = _SCHEMA_OF_ROOT.get(name)
    if kind is None or (schema or "").split("_v")[0].lower() == kind.lower():
        return schema
    version = re.sub(r"[^0-9.]", "", root.get("versao") or "")
    return "%s_v%s.xsd" % (kind, version) if version else kind + ".xsd"


def save_doc_xml(xml_dir, nsu, schema, data, root=None, sync=True):
    """Write the document's bytes as received under the naming rule; give the path they are at.

    Nothing is ever overwritten: a name that holds other bytes keeps them, and
    these go beside it under a numbered name (see `write_whole_file`).
    """
    path = document_path(xml_dir, nsu, schema, root) if root is not None else xml_file_path(xml_dir, nsu, schema)
    os.makedirs(xml_dir, exist_ok=True)
    return write_whole_file(path, data, sync_folder=sync, sync=sync).caminho


def undecodable_doc_path(xml_dir, nsu, schema):
    """Where the raw docZip of a document that could not be decoded is kept (not an .xml)."""
    return xml_file_path(xml_dir, nsu, schema)[:-len(".xml")] + "_NAO_DECODIFICADO.docZip"


def refused_doc_path(xml_dir, raw):
    """Where a docZip whose NSU cannot be believed is kept as received: a name of its own,
    from its content, that never reads as an NSU."""
    return os.path.join(xml_dir, "docZip_recusado_%s.docZip" % hashlib.sha256(raw).hexdigest()[:16])


def undecodable_kept_path(xml_dir, nsu, schema, raw):
    """Where a docZip that could not be decoded is kept as received: by its NSU when usable."""
    if usable_nsu(nsu) is not None:
        return undecodable_doc_path(xml_dir, nsu, schema)
    return refused_doc_path(xml_dir, raw)


def flush_to_disk(paths):
    """Make the named files, and the entries of their folders, durable."""
    for path in paths:
        with open(path, "rb+") as handle:
            os.fsync(handle.fileno())
    if os.name == "posix":
        for folder in {os.path.dirname(path) for path in paths}:
            descriptor = os.open(folder, os.O_RDONLY)
            try:
                os.fsync(descriptor)
            finally:
                os.close(descriptor)


def numero_da_chave(chave):
    """The NF-e number carried in places 26-34 of an access key, without leading zeros."""
    key = key_chars(chave)
    if len(key) != 44:
        return ""
    field = key[25:34]
    if not field.isdigit():
        return ""
    return str(int(field))


_SITUACOES = {"2": "Denegada", "3": "Cancelada"}
_ROW_NAMES = ("chNFe", "infNFe", "ide", "emit", "xNome", "CNPJ", "CPF", "dhEmi", "dEmi", "vNF", "nProt",
              "cSitNFe", "protNFe")


def _first_of_each(node, names):
    # One walk instead of one per name: a page holds 50 documents, each read
    # for about a dozen names. Same rules as `first` and `text`.
    elements, texts = {}, {}
    for element in node.iterdescendants(*["{*}" + name for name in names]):
        name = element.tag.rpartition("}")[2]
        elements.setdefault(name, element)
        if name not in texts:
            found = _first_text_of(node, element, name)
            if found is not None:
                texts[name] = found
    return elements, texts


def extract_row(nsu, schema, root):
    """The note summary of a document (summary, full NF-e, event...), without `arquivo`."""
    elements, texts = _first_of_each(root, _ROW_NAMES)
    chave = texts.get("chNFe", "")
    if not chave:
        inf_nfe = elements.get("infNFe")
        chave = (inf_nfe.get("Id") or "").replace("NFe", "") if inf_nfe is not None else ""

    numero = serie = ""
    if "ide" in elements:
        _, ide_texts = _first_of_each(elements["ide"], ("nNF", "serie"))
        numero, serie = ide_texts.get("nNF", ""), ide_texts.get("serie", "")
    if not numero:
        numero = numero_da_chave(chave)

    fornecedor = texts.get("xNome", "")
    if "emit" in elements:
        _, emit_texts = _first_of_each(elements["emit"], ("xNome", "CNPJ", "CPF"))
        fornecedor = emit_texts.get("xNome") or fornecedor
        cnpj = emit_texts.get("CNPJ") or emit_texts.get("CPF", "")
    else:
        cnpj = texts.get("CNPJ") or texts.get("CPF", "")

    situacao_code = texts.get("cSitNFe", "")
    prot_status = text(elements["protNFe"], "cStat") if "protNFe" in elements else ""
    autorizada = situacao_code == "1" or prot_status in ("100", "150")
    if autorizada:
        situacao = "Autorizada"
    elif situacao_code:
        situacao = _SITUACOES.get(situacao_code, situacao_code)
    else:
        situacao = "Não autorizada"

    return {
        "nsu": nsu,
        "schema": schema,
        "chave": chave,
        "numero": numero,
        "serie": serie,
        "fornecedor": fornecedor or "Fornecedor não informado",
        "cnpj": cnpj,
        "emissao": format_date(texts.get("dhEmi") or texts.get("dEmi", "")),
        "valor": texts.get("vNF", ""),
        "protocolo": texts.get("nProt", ""),
        "situacao": situacao,
        "autorizada": autorizada,
    }


# The CT-e family's processed documents: root -> (the document inside it, the model it must carry).
CTE_PROC_ROOTS = {"cteProc": ("CTe", "57"), "cteOSProc": ("CTeOS", "67"), "GTVeProc": ("GTVe", "64")}
# The company's places in a CT-e, in the order the record names them: the group of
# each and the code toma3 gives it as taker.
CTE_PAPEIS = (("rem", "remetente", "0"), ("dest", "destinatário", "3"), ("exped", "expedidor", "1"),
              ("receb", "recebedor", "2"))
TOMADOR = "tomador"
CTE_AUTORIZADA_CSTATS = ("100", "150")
CTE_CANCEL_TP_EVENTO = "110111"
CTE_EVENT_ACCEPTED_CSTATS = ("135", "136", "155")
_CTE_ROW_NAMES = ("chCTe", "infCte", "ide", "emit", "vTPrest", "protCTe", "toma3", "toma4", "infCteSub",
                  "infCteAnu", "tpEvento")


def _child(parent, *path):
    # The element at this path of direct children (any namespace), or None.
    for name in path:
        if parent is None:
            return None
        parent = parent.find("{*}" + name)
    return parent


def _child_text(parent, *path):
    element = _child(parent, *path)
    return (element.text or "").strip() if element is not None else ""


def _party_id(group):
    """The CNPJ (or CPF) a party group names, as key_chars gives it ("" when none)."""
    if group is None:
        return ""
    for child in group:
        if isinstance(child.tag, str) and etree.QName(child).localname in ("CNPJ", "CPF"):
            return key_chars(child.text)
    return ""


def cte_papel(inf_cte, cnpj):
    """The company's roles in a CT-e's infCte, joined with ", " in the record's order. A party is
    the company when it names its CNPJ; when none does, its CNPJ root (the service hands a branch
    the documents of its head office's certificate)."""
    company = key_chars(cnpj)
    if inf_cte is None or not company:
        return ""
    parties = {group: _party_id(next(inf_cte.iterchildren("{*}" + group), None)) for group, _, _ in CTE_PAPEIS}
    ide = next(inf_cte.iterchildren("{*}ide"), None)
    # Layouts before 4.00 wrote toma03 where 4.00 writes toma3.
    toma3 = (text(first(ide, "toma3"), "toma") or text(first(ide, "toma03"), "toma")) if ide is not None else ""
    # Another taker in full: toma4 (CT-e), tomaTerceiro (GTV-e), or the CT-e OS's own group.
    given = first(ide, "toma4") if ide is not None else None
    if given is None and ide is not None:
        given = first(ide, "tomaTerceiro")
    if given is None:
        given = next(inf_cte.iterchildren("{*}toma"), None)
    gtve = next(ide.iterchildren("{*}toma"), None) if ide is not None else None
    if given is not None:
        taker = _party_id(given)
    elif gtve is not None:
        # The GTV-e names its taker 0 (remetente) or 1 (destinatário).
        taker = parties["rem" if text(gtve, "toma") == "0" else "dest"] if text(gtve, "toma") in ("0", "1") else ""
    else:
        taker = next((parties[group] for group, _, code in CTE_PAPEIS if code == toma3), "")
    ids = [parties[group] for group, _, _ in CTE_PAPEIS] + [taker]
    names = [name for _, name, _ in CTE_PAPEIS] + [TOMADOR]
    for same in (lambda value: value == company, lambda value: len(value) == 14 and value[:8] == company[:8]):
        found = [name for name, value in zip(names, ids, strict=True) if value and same(value)]
        if found:
            return ", ".join(found)
    return ""


def key_of_inf_cte(inf_cte):
    """The access key an infCte's Id carries ("CTe" and the 44 characters)."""
    value = key_chars(inf_cte.get("Id"))
    return value[3:] if value.startswith("CTE") else value


def extract_cte_row(nsu, schema, root, cnpj):
    """The record of a CT-e family document (CT-e, CT-e OS, GTV-e, or an event on one) as
    the register keeps it, without `arquivo`; `cnpj` is the company's, for its roles."""
    elements, texts = _first_of_each(root, _CTE_ROW_NAMES)
    chave = key_chars(texts.get("chCTe", ""))
    inf_cte = elements.get("infCte")
    if not chave and inf_cte is not None:
        chave = key_of_inf_cte(inf_cte)
    ide = elements.get("ide")
    ide_texts = _first_of_each(ide, ("mod", "nCT", "serie", "dhEmi", "tpCTe"))[1] if ide is not None else {}
    modelo = ide_texts.get("mod") or (chave[20:22] if len(chave) == 44 else "")
    fornecedor = emitente = ""
    if "emit" in elements:
        emit_texts = _first_of_each(elements["emit"], ("xNome", "CNPJ", "CPF"))[1]
        fornecedor = emit_texts.get("xNome", "")
        emitente = emit_texts.get("CNPJ") or emit_texts.get("CPF", "")
    elif len(chave) == 44:
        emitente = chave[6:20]
    protocol = elements.get("protCTe")
    status = text(protocol, "cStat") if protocol is not None else ""
    autorizada = not texts.get("tpEvento") and status in CTE_AUTORIZADA_CSTATS
    substituted = elements.get("infCteSub")
    if substituted is None:
        substituted = elements.get("infCteAnu")
    chaves_nfe = []
    for document in root.iterdescendants("{*}infNFe"):
        found = key_chars(text(document, "chave"))
        if found and found not in chaves_nfe:
            chaves_nfe.append(found)
    return {
        "nsu": nsu,
        "schema": schema,
        "modelo": modelo if modelo in MODELOS_CTE else next(iter(MODELOS_CTE)),
        "chave": chave,
        "numero": ide_texts.get("nCT") or numero_da_chave(chave),
        "serie": ide_texts.get("serie", ""),
        "fornecedor": fornecedor or "Fornecedor não informado",
        "cnpj": emitente,
        "emissao": format_date(ide_texts.get("dhEmi", "")),
        "valor": texts.get("vTPrest", ""),
        "protocolo": text(protocol, "nProt") if protocol is not None else "",
        "situacao": "Autorizada" if autorizada else "Não autorizada",
        "autorizada": autorizada,
        "papel": cte_papel(inf_cte, cnpj),
        "chaves_nfe": " ".join(chaves_nfe),
        "tpCTe": ide_texts.get("tpCTe", ""),
        "substitui": key_chars(text(substituted, "chCte") or text(substituted, "chCTe")) if substituted is not None
        else "",
    }


def cte_document_fact(row, root):
    """What a CT-e family document tells the register beyond its record: the cancellation of a
    CT-e (110111, registered), as the NF-e cancellations are told; None otherwise."""
    key = key_chars(_field_text(row, "chave") or text(root, "chCTe"))
    if len(key) != 44 or text(root, "tpEvento") != CTE_CANCEL_TP_EVENTO:
        return None
    answer = first(root, "retEventoCTe")
    if answer is not None and text(answer, "cStat") not in CTE_EVENT_ACCEPTED_CSTATS:
        return None
    evento = first(root, "eventoCTe")
    return {"tipo": "cancelamento", "chave": key, "motivo": text(evento, "xJust"),
            "em": text(evento, "dhEvento"), "protocolo": text(answer, "nProt") if answer is not None else "",
            "fonte": CANCELAMENTO_EVENTO}


def cte_record_from_document(document, company_cnpj):
    """The history record of a processed CT-e, CT-e OS or GTV-e (its bytes or parsed root), as the
    register stores it for the company `company_cnpj`; None for anything else."""
    root = parse_untrusted_xml(document, ERR_DOCTYPE_DOCUMENTO) if isinstance(document, bytes) else document
    name = _local_name(root)
    if name not in CTE_PROC_ROOTS:
        return None
    inner, _modelo = CTE_PROC_ROOTS[name]
    inf_cte = _child(root, inner, "infCte")
    if inf_cte is None:
        return None
    schema = "%s_v%s.xsd" % ({"CTe": "procCTe", "CTeOS": "procCTeOS", "GTVe": "procGTVe"}[inner],
                              root.get("versao") or inf_cte.get("versao") or "4.00")
    return extract_cte_row("", schema, root, company_cnpj)


def listable_note(row):
    """Whether the register lists this summary: an NF-e authorised, or one its summary says was
    cancelled (the company must see it, as cancelled), with its key and a number."""
    return ((bool(row.get("autorizada")) or row.get("situacao") == _SITUACOES["3"])
            and len(key_chars(row.get("chave"))) == 44 and bool(digits(row.get("numero"))))


def passes_display_filter(row, seen_keys):
    """Whether a query returns this summary; a returned key joins `seen_keys`.

    Authorised notes pass, and so do notes whose summary says they were
    cancelled: the company must see them, as cancelled. Keys are compared
    reduced by `key_chars`, so a supplier whose CNPJ has letters keeps its
    44-character key.
    """
    if not listable_note(row):
        return False
    key = key_chars(row.get("chave"))
    if key in seen_keys:
        return False
    seen_keys.add(key)
    return True



# --------------------------------------------------------------------------
# Consumption rules of the distribution service
# --------------------------------------------------------------------------

# The service blocks a CNPJ for an hour (cStat 656) when it asks by NSU again
# within an hour of an answer with nothing more to fetch, when it asks from an
# NSU below the last ultNSU returned, and at the 21st query by key in an hour;
# any query during a block starts the hour again. One minute more than the
# hour covers a difference between the company's clock and the service's.
PACING_SECTION = "consultas"
SERVICE_HOUR_SECONDS = 61 * 60
FAILURE_WAIT_SECONDS = 10 * 60
KEY_QUERY_BUDGET = 20

MSG_ESPERA_SEFAZ = ("A SEFAZ só permite nova consulta a partir das {hora}. "
                    "Consultar antes disso bloqueia a empresa por uma hora.")
MSG_LIMITE_CHAVE = ("Limite de 20 consultas por chave em uma hora atingido. "
                    "Nova consulta possível a partir das {hora}.")


class ConsultaAdiada(RuntimeError):
    """A query that the service's rules do not allow yet; nothing was sent.

    `until` is the moment (seconds since the epoch) from which it may go.
    """

    def __init__(self, message, until):
        super().__init__(message)
        self.until = until


def clock_text(moment):
    """A moment (seconds since the epoch) as local HH:MM, rounded up to the whole minute,
    so that the time shown is never before the time meant."""
    minute = -(-moment // 60) * 60
    return datetime.datetime.fromtimestamp(minute).strftime("%H:%M")


def _is_nsu(value):
    return re.fullmatch(r"[0-9]+", value) is not None


def _float_field(record, name):
    value = record.get(name)
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else 0.0


# The moments the pacing keeps: due times and block ends, never more than the
# service's hour ahead when written.
_PACING_MOMENTS = ("proxima_nsu", "bloqueio_ate")


def checked_pacing_record(record, now):
    """A CNPJ's pacing as read from the state file, every stored time checked: a moment that is
    no finite number (a damaged file) is no wait; one further ahead than any wait the Monitor
    sets (a clock set back) becomes the service's hour from now; query moments not in the past
    are dropped. Gives (record, whether anything changed)."""
    changed = False
    latest = now + SERVICE_HOUR_SECONDS
    for name in _PACING_MOMENTS:
        value = record.get(name)
        if value is None:
            continue
        if not isinstance(value, (int, float)) or isinstance(value, bool) or not math.isfinite(value):
            del record[name]
            changed = True
        elif value > latest:
            record[name] = latest
            changed = True
    moments = record.get("consultas_chave")
    if moments is not None:
        kept = [m for m in moments if isinstance(m, (int, float)) and not isinstance(m, bool)
                and math.isfinite(m) and m <= now] if isinstance(moments, list) else []
        if kept != moments:
            record["consultas_chave"] = kept
            changed = True
    return record, changed


class QueryPacing:
    """When each CNPJ may next ask the distribution service, and from which NSU.

    Kept per 14-character CNPJ, in the section "consultas" of the Monitor's
    state file, so that a restart keeps every wait: the due time of the next
    query by NSU and whether the service demands it (`espera_sefaz`), the end
    of a block, the moments of the queries by key of the last hour, and the
    NSU a block told to resume from. Used from the query and DANFE threads and
    the event loop alike, hence the lock. `clock` gives seconds since the epoch.
    `sections` keeps the state (a company's folder); `section` names it, so that
    another distribution service paces its queries apart under a name of its own.
    The state is read when first needed: a Monitor of many companies starts
    without reading every company's state file. `on_block(cnpj, kind)` hears of
    every 656 ("nsu" or "chave"), on the thread that met it.
    """

    def __init__(self, sections, clock=time.time, section=PACING_SECTION, on_block=None):
        self.clock = clock
        self._sections = sections
        self._section = section
        self._lock = threading.RLock()
        self._loaded = None
        self.on_block = on_block

    @property
    def _state(self):
        if self._loaded is None:
            loaded = self._sections.load_section(self._section)
            now = self.clock()
            self._loaded, changed = {}, False
            for cnpj, record in loaded.items():
                if isinstance(record, dict):
                    self._loaded[cnpj], fixed = checked_pacing_record(record, now)
                    changed = changed or fixed
            if changed:
                self._store()
        return self._loaded

    def _record(self, cnpj):
        return self._state.setdefault(key_chars(cnpj), {})

    def last_query(self, cnpj):
        """The moment (seconds since the epoch) this CNPJ last asked the service, 0 when unknown."""
        with self._lock:
            record = self._state.get(key_chars(cnpj))
            return _float_field(record, "ultima_consulta") if record is not None else 0.0

    def _store(self):
        try:
            self._sections.save_section(self._section, self._state)
        except OSError:
            pass  # the waits still hold for this run; the next change tries again

    # -- queries by NSU ----------------------------------------------------

    def nsu_due(self, cnpj):
        """(moment the next query by NSU may go, whether the service demands that wait)."""
        with self._lock:
            record = self._record(cnpj)
            due = _float_field(record, "proxima_nsu")
            blocked = _float_field(record, "bloqueio_ate")
            now = self.clock()
            if blocked > now and blocked >= due:
                return blocked, True
            return due, bool(record.get("espera_sefaz")) and due > now

    def check_nsu_query(self, cnpj):
        """Raise ConsultaAdiada while the service demands a wait before the next query by NSU."""
        due, demanded = self.nsu_due(cnpj)
        # The cycle's tick starts a query once less than a whole second is
        # left; the minute added to the hour covers that fraction.
        if demanded and due - self.clock() >= 1:
            raise ConsultaAdiada(MSG_ESPERA_SEFAZ.format(hora=clock_text(due)), due)

    def start_nsu(self, cnpj, ult_nsu):
        """The NSU the next query asks from: the one a block said to resume from, else `ult_nsu`."""
        with self._lock:
            return self._record(cnpj).get("retomar_nsu") or ult_nsu

    def record_nsu_answer(self, cnpj, cstat, ult_nsu, max_nsu):
        """Every answer by NSU: nothing more to fetch means the service's hour, else go on."""
        with self._lock:
            record = self._record(cnpj)
            now = self.clock()
            ult, top = (ult_nsu or "").strip(), (max_nsu or "").strip()
            nothing_more = cstat == "137" or (_is_nsu(ult) and _is_nsu(top) and int(ult) == int(top))
            record["proxima_nsu"] = now + SERVICE_HOUR_SECONDS if nothing_more else now
            record["espera_sefaz"] = nothing_more
            record["ultima_consulta"] = now
            self._store()

    def record_nsu_done(self, cnpj):
        """A query by NSU that ended well: the NSU it reached is the one to go on from."""
        with self._lock:
            if self._record(cnpj).pop("retomar_nsu", None) is not None:
                self._store()

    def record_failure(self, cnpj):
        """A failed query that was no block: ten minutes, unless the service demands longer."""
        with self._lock:
            record = self._record(cnpj)
            now = self.clock()
            if record.get("espera_sefaz") and _float_field(record, "proxima_nsu") > now:
                return
            record["proxima_nsu"] = now + FAILURE_WAIT_SECONDS
            record["espera_sefaz"] = False
            self._store()

    def record_block(self, cnpj, resume_nsu="", kind="nsu"):
        """A 656 from any query: the CNPJ may ask nothing for the hour.

        `resume_nsu` is the ultNSU carried by a block for asking out of
        sequence; the next query by NSU starts there.
        """
        with self._lock:
            record = self._record(cnpj)
            now = self.clock()
            until = now + SERVICE_HOUR_SECONDS
            record["bloqueio_ate"] = until
            record["proxima_nsu"] = until
            record["espera_sefaz"] = True
            record["ultima_consulta"] = now
            if resume_nsu:
                record["retomar_nsu"] = resume_nsu
            self._store()
        if self.on_block is not None:
            try:
                self.on_block(key_chars(cnpj), kind)
            except Exception:
                pass  # the record of the block is for checking the rule later; the block itself holds

    def forget_resume_nsu(self, cnpj):
        """The user set the NSU by hand: a resume point learnt earlier, and the documents of an
        interrupted page still to fetch, no longer apply."""
        self.record_nsu_done(cnpj)
        with self._lock:
            if self._record(cnpj).pop("buscar_nsus", None) is not None:
                self._store()

    def check_query(self, cnpj):
        """Raise ConsultaAdiada when no query of the cycle may go now; else whether the one by
        NSU may (False: only the documents of an interrupted page, one by one)."""
        try:
            self.check_nsu_query(cnpj)
            return True
        except ConsultaAdiada:
            singles = self.singles_due(cnpj)
            if singles is not None and singles - self.clock() < 1:
                return False
            raise

    def query_due(self, cnpj):
        """(moment the cycle's next query may go, whether the service demands that wait): the
        query by NSU, or earlier the next of an interrupted page's documents."""
        due, demanded = self.nsu_due(cnpj)
        singles = self.singles_due(cnpj)
        if singles is not None and singles < due:
            return singles, False
        return due, demanded

    # -- the documents of an interrupted page, one NSU at a time ----------------

    def pending_singles(self, cnpj):
        """The NSUs of an interrupted page still to fetch one by one, in order."""
        with self._lock:
            values = self._record(cnpj).get("buscar_nsus")
            if not isinstance(values, list):
                return []
            return [value for value in values if usable_nsu(value) is not None]

    def record_interrupted_page(self, cnpj, nsus):
        with self._lock:
            record = self._record(cnpj)
            known = record.get("buscar_nsus") if isinstance(record.get("buscar_nsus"), list) else []
            record["buscar_nsus"] = sorted(set(known) | set(nsus), key=lambda value: int(value))
            self._store()

    def single_done(self, cnpj, nsu):
        with self._lock:
            record = self._record(cnpj)
            values = record.get("buscar_nsus")
            if isinstance(values, list) and nsu in values:
                values.remove(nsu)
                if not values:
                    del record["buscar_nsus"]
                self._store()

    def singles_due(self, cnpj):
        """When the next document of an interrupted page may be asked for, or None when none waits."""
        if not self.pending_singles(cnpj):
            return None
        return self.key_query_at(cnpj)

    def singles_finish(self, cnpj):
        """When the last document of an interrupted page will have been asked for, at the pace
        of the budget of queries by key (the same budget every query by key draws on)."""
        count = len(self.pending_singles(cnpj))
        with self._lock:
            record = self._record(cnpj)
            now = self.clock()
            moments = sorted(self._recent_key_queries(record, now))
            at = max(now, _float_field(record, "bloqueio_ate"))
            for _ in range(count):
                window = [moment for moment in moments if at - SERVICE_HOUR_SECONDS < moment]
                if len(window) >= KEY_QUERY_BUDGET:
                    at = window[len(window) - KEY_QUERY_BUDGET] + SERVICE_HOUR_SECONDS
                moments.append(at)
            return at

    # -- queries by access key ---------------------------------------------

    def _recent_key_queries(self, record, now):
        moments = record.get("consultas_chave")
        if not isinstance(moments, list):
            moments = []
        return [m for m in moments if isinstance(m, (int, float)) and now - SERVICE_HOUR_SECONDS < m <= now]

    def key_query_at(self, cnpj):
        """The first moment from which a query by key may go: after a block, within the budget."""
        with self._lock:
            record = self._record(cnpj)
            now = self.clock()
            recent = sorted(self._recent_key_queries(record, now))
            at = max(now, _float_field(record, "bloqueio_ate"))
            if len(recent) >= KEY_QUERY_BUDGET:
                at = max(at, recent[len(recent) - KEY_QUERY_BUDGET] + SERVICE_HOUR_SECONDS)
            return at

    def key_queries_left(self, cnpj):
        """How many queries by key the CNPJ may still make in this rolling hour (0 while blocked)."""
        with self._lock:
            record = self._record(cnpj)
            now = self.clock()
            if _float_field(record, "bloqueio_ate") > now:
                return 0
            return max(0, KEY_QUERY_BUDGET - len(self._recent_key_queries(record, now)))

    def take_key_query(self, cnpj):
        """Count one query by key now, or raise ConsultaAdiada when none may go."""
        with self._lock:
            record = self._record(cnpj)
            now = self.clock()
            blocked = _float_field(record, "bloqueio_ate")
            if blocked > now:
                raise ConsultaAdiada(MSG_ESPERA_SEFAZ.format(hora=clock_text(blocked)), blocked)
            recent = self._recent_key_queries(record, now)
            if len(recent) >= KEY_QUERY_BUDGET:
                until = min(recent) + SERVICE_HOUR_SECONDS
                raise ConsultaAdiada(MSG_LIMITE_CHAVE.format(hora=clock_text(until)), until)
            record["consultas_chave"] = recent + [now]
            record["ultima_consulta"] = now
            self._store()


# --------------------------------------------------------------------------
# Distribution query by NSU
# --------------------------------------------------------------------------

DIST_USER_AGENT = "Borvalix/1.0"
BLOQUEIO_656_MESSAGE = ("A SEFAZ bloqueou temporariamente por consumo indevido. "
                        "Aguarde e tente novamente mais tarde.")


def build_dist_envelope(content, wsdl_namespace=DIST_WSDL_NAMESPACE, operation="nfeDistDFeInteresse",
                        holder="nfeDadosMsg"):
    """The SOAP 1.2 envelope of the distribution service around a distDFeInt.

    Serialised as the service expects: XML declaration, one line break, the
    envelope on one line, soap12 on Envelope, the WSDL namespace under ns0 and
    no prefix from distDFeInt down. The CT-e service names its own WSDL namespace,
    operation and message element.
    """
    envelope = etree.Element("{%s}Envelope" % SOAP12_NAMESPACE, nsmap={"soap12": SOAP12_NAMESPACE})
    body = etree.SubElement(envelope, "{%s}Body" % SOAP12_NAMESPACE)
    wrapper = etree.SubElement(body, "{%s}%s" % (wsdl_namespace, operation), nsmap={"ns0": wsdl_namespace})
    message = etree.SubElement(wrapper, "{%s}%s" % (wsdl_namespace, holder))
    message.append(content)
    return etree.tostring(envelope, xml_declaration=True, encoding="utf-8")


def build_dist_dfe_int(cnpj, cuf_autor):
    """distDFeInt with tpAmb, cUFAutor and CNPJ; the caller adds distNSU or consChNFe."""
    dist = etree.Element("{%s}distDFeInt" % NFE_NAMESPACE, nsmap={None: NFE_NAMESPACE})
    dist.set("versao", "1.01")
    for name, value in (("tpAmb", "1"), ("cUFAutor", cuf_autor), ("CNPJ", key_chars(cnpj))):
        etree.SubElement(dist, "{%s}%s" % (NFE_NAMESPACE, name)).text = value
    return dist


def build_soap(cnpj, nsu, cuf_autor):
    """Request bytes of one page of the distribution query from `nsu`."""
    dist = build_dist_dfe_int(cnpj, cuf_autor)
    dist_nsu = etree.SubElement(dist, "{%s}distNSU" % NFE_NAMESPACE)
    etree.SubElement(dist_nsu, "{%s}ultNSU" % NFE_NAMESPACE).text = str(nsu).zfill(15)
    return build_dist_envelope(dist)


def _whole_nsu(value, what):
    value = "" if value is None else str(value).strip()
    if not re.fullmatch(r"[0-9]*", value):
        raise ValueError("%s não é um número válido: \"%s\"." % (what, value))
    return int(value or "0")


# One query asks for at most this many pages; the next tick goes on from there.
MAX_PAGES_PER_QUERY = 200
# The service hands out at most this many documents in one answer.
DOCS_PER_PAGE = 50
SINGLE_NSU_USER_AGENT = "Borvalix/1.1"


class SefazBloqueio(RuntimeError):
    """cStat 656. `ult_nsu` is the ultNSU the answer carries when the block is for
    asking out of sequence (the service then names the NSU to go on from), else "".
    `interrompida` is (NSU asked, that ultNSU) when the page asked from that NSU
    was our own, answered while nothing was there to receive it."""

    def __init__(self, message, ult_nsu="", interrompida=None, ult_resposta=""):
        super().__init__(message)
        self.ult_nsu = ult_nsu
        self.interrompida = interrompida
        # The ultNSU the 656 carried, whatever its reason ("" when none): where the
        # service's sequence for the CNPJ stands.
        self.ult_resposta = ult_resposta


class ConsultaInterrompida(RuntimeError):
    """A query that failed after some of its pages were received and saved.

    `result` is what those pages gave, as `consultar` gives it, so that the
    caller keeps them and goes on from the NSU they reached: asking again from
    an NSU below the last ultNSU the service returned would be blocked.
    `cause` is the failure (its message is this error's message).
    """

    def __init__(self, cause, result):
        super().__init__(str(cause) or cause.__class__.__name__)
        self.cause = cause
        self.result = result


@dataclass(frozen=True)
class ResultadoConsulta:
    """What `consultar` gives: the summaries that pass the display filter, the NSU
    reached, the highest NSU of the last page, its cStat, and `avisos`, what the
    user must be told though the query went on (documents that could not be read).

    `registros` are the records the register keeps, every listable one in the
    order received (None: `notas`), and `fatos` what the documents said beyond
    their summaries (see `document_fact`).
    """

    notas: list
    ult_nsu: str
    max_nsu: str
    cstat: str
    avisos: list = dataclasses.field(default_factory=list)
    registros: list = None
    fatos: list = dataclasses.field(default_factory=list)

    @property
    def para_o_registro(self):
        return self.notas if self.registros is None else self.registros


MSG_FORA_DE_SEQUENCIA = ("A SEFAZ bloqueou a consulta por uma hora: o NSU pedido está fora de sequência "
                         "(outro programa usou o certificado desta empresa, ou o CNPJ mudou). "
                         "A consulta continuará do NSU {nsu} a partir das {hora}.")
MSG_CONSULTA_INTERROMPIDA = "{n} documentos da consulta interrompida serão buscados um a um até {hora}"
MSG_CONSULTANDO_LOTE_PREFIX = "Consultando lote "
MSG_CONSULTANDO_LOTE = MSG_CONSULTANDO_LOTE_PREFIX + "%d a partir do NSU %s..."
MSG_BUSCANDO_UM_A_UM = "Buscando um a um os documentos da consulta interrompida: NSU {nsu} ({atual} de {total})..."
ERR_NSU_NAO_NUMERICO = ("A SEFAZ devolveu um {campo} que não é um número (\"{valor}\"). "
                        "Nada foi gravado e o NSU não mudou.")
ERR_NSU_ABAIXO = ("A SEFAZ devolveu o ultNSU {ult}, abaixo do NSU pedido {pedido}. "
                  "Nada foi gravado e o NSU não mudou.")
ERR_NSU_ACIMA = ("A SEFAZ devolveu o ultNSU {ult}, acima do maxNSU {max}. "
                 "Nada foi gravado e o NSU não mudou.")
ERR_LOTE_PARADO = ("A SEFAZ devolveu um lote de documentos que não avança o NSU ({ult}). "
                   "Nada foi gravado e o NSU não mudou.")
AVISO_DOC_ILEGIVEL = ("O documento do NSU {nsu} não pôde ser lido ({erro}) e foi guardado como {arquivo} "
                      "na pasta de XML; a consulta continuou.")
AVISO_NSU_RECUSADO = ("Um documento veio com o NSU \"{nsu}\", {motivo}, e foi guardado como recebido em {arquivo} "
                      "na pasta de XML, fora da lista; a consulta continuou.")
NSU_INVALIDO = "que não é um NSU válido"
NSU_FORA_DO_LOTE = "fora do lote pedido (NSU {de} a {ate})"
NSU_REPETIDO = "repetido no mesmo lote"


class SefazRecusa(RuntimeError):
    """The service refused a query (a cStat other than 137, 138 and 656); `cstat` is the
    code, and `para_monitoramento` says that waiting does not mend it: automatic queries stop."""

    def __init__(self, message, cstat, para_monitoramento=False):
        super().__init__(message)
        self.cstat = cstat
        self.para_monitoramento = para_monitoramento


PARADO = " O monitoramento automático foi parado."
# What the distribution service's refusals mean for the user; the query by key's
# own ones are with that query. Each is followed by the service's own words.
RECUSAS_DISTRIBUICAO = {
    "589": ("A SEFAZ informa que o NSU pedido ({nsu}) é maior que o maior NSU que ela tem para esta empresa: o "
            "último NSU salvo não é desta empresa (foi copiado de outra instalação ou de outro CNPJ?). Use "
            "\"Reiniciar NSU (avançado)...\" em MAIS → Manutenção e inicie o monitoramento de novo."),
    "252": ("A SEFAZ que respondeu não é o ambiente de produção: confira o endereço do serviço de distribuição "
            "(variável TAVRO_DIST_URL)."),
    "489": "A SEFAZ recusou o CNPJ da empresa (dígitos verificadores inválidos): corrija o CNPJ na configuração.",
    "593": ("O CNPJ informado não é da mesma empresa do certificado A1: confira o CNPJ e o certificado na "
            "configuração."),
}


def distribution_refusal_text(cstat, motivo, nsu=""):
    """The text of a distribution answer that is neither a result nor a block."""
    explanation = RECUSAS_DISTRIBUICAO.get(cstat)
    said = "SEFAZ retornou %s: %s" % (cstat, motivo)
    if explanation is None:
        return said
    return "%s%s (%s)" % (explanation.format(nsu=str(nsu).zfill(15)), PARADO, said)


def distribution_refusal(cstat, motivo, nsu=""):
    """The error of such an answer: one that stops monitoring for the codes waiting cannot mend."""
    return SefazRecusa(distribution_refusal_text(cstat, motivo, nsu), cstat, cstat in RECUSAS_DISTRIBUICAO)


def is_out_of_sequence_block(motivo):
    """Whether a 656's reason says that the NSU asked was out of sequence."""
    return "ultnsu" in motivo.lower()


def build_single_nsu_soap(cnpj, nsu, cuf_autor):
    """Request bytes of the distribution query for the one document of `nsu` (consNSU)."""
    dist = build_dist_dfe_int(cnpj, cuf_autor)
    cons = etree.SubElement(dist, "{%s}consNSU" % NFE_NAMESPACE)
    etree.SubElement(cons, "{%s}NSU" % NFE_NAMESPACE).text = str(nsu).zfill(15)
    return build_dist_envelope(dist)


def consultar(folder, cnpj, cert_path, password, ult_nsu, cuf_autor, progress=None, pacing=None,
              journal=None, stop=None, service=None):
    """Fetch every document beyond `ult_nsu`, page by page (at most MAX_PAGES_PER_QUERY).

    Saves each document in the company folder's xml folder and gives a
    ResultadoConsulta. A failure on the first page raises and gives nothing
    back; a failure on a later one raises ConsultaInterrompida carrying the
    pages before it; files already written stay. With `pacing`, the query
    first asks it whether it may go (ConsultaAdiada, nothing sent) and from
    which NSU, fetches one by one the documents of an interrupted page that
    are due (within the budget of queries by key), and tells it every answer
    and failure. With `journal` (a QueryJournal) every page is in it, on
    disk, before the next request goes out. `stop` (a threading.Event) ends
    the query before its next request. `service` (a DistributionService) is
    the NF-e distribution unless another is named.
    """
    service = service or NFE_DISTRIBUTION
    nsu_allowed = True
    if pacing is not None:
        nsu_allowed = pacing.check_query(cnpj)
        ult_nsu = pacing.start_nsu(cnpj, ult_nsu)
    current = str(_whole_nsu(ult_nsu, "O último NSU informado"))
    url = service.url()
    run = _QueryRun(folder, cnpj, cuf_autor, progress, pacing, journal, stop, service)
    try:
        with make_session(cert_path, password) as session:
            if pacing is not None:
                run.fetch_singles(session, url, current)
            if nsu_allowed:
                run.fetch_pages(session, url, current)
    except Exception as exc:
        if pacing is not None:
            cause = exc.cause if isinstance(exc, ConsultaInterrompida) else exc
            if isinstance(cause, SefazBloqueio):
                pacing.record_block(cnpj, cause.ult_nsu)
                if cause.interrompida:
                    _tell_interrupted_page(exc, cause, pacing, cnpj)
            else:
                pacing.record_failure(cnpj)
        raise
    if pacing is not None and nsu_allowed:
        pacing.record_nsu_done(cnpj)
    return run.result(current)


def _tell_interrupted_page(exc, cause, pacing, cnpj):
    # Our own page was answered while nothing was there to receive it: its
    # documents come back one by one, and the block's text says until when.
    asked, ult = cause.interrompida
    nsus = ["%015d" % number for number in range(int(asked) + 1, int(ult) + 1)]
    pacing.record_interrupted_page(cnpj, nsus)
    message = MSG_CONSULTA_INTERROMPIDA.format(n=len(nsus), hora=clock_text(pacing.singles_finish(cnpj)))
    cause.args = (message,)
    exc.args = (message,)


def _answer_nsu(value, field):
    if not re.fullmatch(r"[0-9]+", value):
        raise RuntimeError(ERR_NSU_NAO_NUMERICO.format(campo=field, valor=value))
    return int(value)


def _checked_page(root, current, cnpj, pacing, on_the_wire=None):
    # Everything the page says about NSUs is checked before any of its
    # documents is handled: a wrong answer saves nothing and moves nothing.
    cstat = text(root, "cStat")
    motivo = text(root, "xMotivo")
    page_nsu = text(root, "ultNSU") or current
    max_nsu = text(root, "maxNSU") or page_nsu
    if cstat == "656":
        # Its maxNSU is 0: recognised before any NSU is judged.
        resume = page_nsu if is_out_of_sequence_block(motivo) and re.fullmatch(r"[0-9]{1,20}", page_nsu) else ""
        said = text(root, "ultNSU")
        if not resume:
            raise SefazBloqueio(BLOQUEIO_656_MESSAGE, ult_resposta=said)
        if on_the_wire is not None and int(current) == on_the_wire and 0 < int(resume) - int(current) <= DOCS_PER_PAGE:
            raise SefazBloqueio(MSG_CONSULTA_INTERROMPIDA.format(n=int(resume) - int(current), hora="?"), page_nsu,
                                interrompida=(current, page_nsu), ult_resposta=said)
        until = (pacing.clock() if pacing is not None else time.time()) + SERVICE_HOUR_SECONDS
        raise SefazBloqueio(MSG_FORA_DE_SEQUENCIA.format(nsu=page_nsu, hora=clock_text(until)), page_nsu,
                            ult_resposta=said)
    if cstat not in ("137", "138"):
        if pacing is not None:
            # Only what the answer itself says counts here: a rejection
            # without NSUs is no "nothing more to fetch".
            pacing.record_nsu_answer(cnpj, cstat, text(root, "ultNSU"), text(root, "maxNSU"))
        raise distribution_refusal(cstat, motivo, current)
    if pacing is not None:
        pacing.record_nsu_answer(cnpj, cstat, page_nsu, max_nsu)
    page_number = _answer_nsu(page_nsu, "ultNSU")
    max_number = _answer_nsu(max_nsu, "maxNSU")
    if page_number < int(current):
        raise RuntimeError(ERR_NSU_ABAIXO.format(ult=page_nsu, pedido=current.zfill(15)))
    if page_number > max_number:
        raise RuntimeError(ERR_NSU_ACIMA.format(ult=page_nsu, max=max_nsu))
    if cstat == "138" and page_number == int(current):
        raise RuntimeError(ERR_LOTE_PARADO.format(ult=page_nsu))
    return cstat, page_nsu, max_nsu, page_number >= max_number


class ReceivedDocument(NamedTuple):
    """One document of an answer, before it is stored."""

    caminho: str     # where its file goes
    dados: bytes     # the file's bytes
    registro: dict   # its note summary (with `arquivo`); None for a docZip kept as received
    fato: dict       # what it tells the register beyond its summary, or None


def _shown_nsu(value):
    shown = "".join(char if char.isprintable() else "?" for char in value)
    return shown if len(shown) <= 24 else shown[:24] + "…"


def nsus_within(asked, ult):
    """The check of a page's docZip NSUs: "" for an NSU within (asked, ult], else why not."""
    low, high = int(asked), int(ult)

    def reason(value):
        number = usable_nsu(value)
        if number is None:
            return NSU_INVALIDO
        if not low < number <= high:
            return NSU_FORA_DO_LOTE.format(de="%015d" % (low + 1), ate="%015d" % high)
        return ""

    return reason


def nfe_received(xml_dir, nsu, schema, data, doc_root):
    """A decoded NF-e distribution document: where it goes, its note summary and its fact."""
    schema = believed_schema(schema, doc_root)
    path = document_path(xml_dir, nsu, schema, doc_root)
    row = extract_row(nsu, schema, doc_root)
    row["arquivo"] = path
    return ReceivedDocument(path, data, row, document_fact(row, doc_root))


def receive_documents(xml_dir, root, nsu_reason, avisos, received_as=nfe_received):
    """The documents of an answer, decoded and named, nothing written yet.

    `nsu_reason(nsu)` gives why a docZip's NSU cannot be believed ("" when it
    can); such a docZip, a repeated NSU and a document that cannot be decoded
    are kept as received under a name of their own and told in `avisos`.
    `received_as(xml_dir, nsu, schema, data, root)` names and reads each decoded
    document (the service's family: NF-e by default).
    """
    received, seen = [], set()
    for doc_zip in root.iterdescendants("{*}docZip"):
        nsu = doc_zip.get("NSU") or ""
        reason = nsu_reason(nsu)
        if not reason and usable_nsu(nsu) in seen:
            reason = NSU_REPETIDO
        if reason:
            raw = etree.tostring(doc_zip, with_tail=False)
            path = refused_doc_path(xml_dir, raw)
            received.append(ReceivedDocument(path, raw, None, None))
            avisos.append(AVISO_NSU_RECUSADO.format(nsu=_shown_nsu(nsu), motivo=reason,
                                                    arquivo=os.path.basename(path)))
            continue
        seen.add(usable_nsu(nsu))
        try:
            nsu, schema, data, doc_root = decode_doc(doc_zip)
        except Exception as exc:
            # One unreadable document must not hold the NSU back for ever:
            # it is kept as received, the user is told, the query goes on.
            raw = etree.tostring(doc_zip, with_tail=False)
            path = undecodable_kept_path(xml_dir, nsu, doc_zip.get("schema") or "", raw)
            received.append(ReceivedDocument(path, raw, None, None))
            avisos.append(AVISO_DOC_ILEGIVEL.format(nsu=_shown_nsu(nsu) or "?", erro=_error_text(exc),
                                                    arquivo=os.path.basename(path)))
            continue
        received.append(received_as(xml_dir, nsu, schema, data, doc_root))
    return received


def journal_files(received):
    """The files of received documents as the journal keeps them: name and bytes."""
    return [{"nome": os.path.basename(doc.caminho), "dados": base64.b64encode(doc.dados).decode("ascii")}
            for doc in received]


def _moved(received, where):
    # A name taken meanwhile by other bytes: the document went beside it.
    for doc in received:
        path = where.get(doc.caminho, doc.caminho)
        if path != doc.caminho:
            for value in (doc.registro, doc.fato):
                if value is not None and value.get("arquivo") == doc.caminho:
                    value["arquivo"] = path


class DistributionService(NamedTuple):
    """What tells one distribution service from the other on the wire and on disk: its
    address, the requests of a page and of one NSU, the action and User-Agents, the
    exchange logs' prefixes and how a decoded document is named and read."""

    url: object              # f() -> the address in force
    page_request: object     # f(cnpj, nsu, cuf_autor) -> request bytes (distNSU)
    single_request: object   # f(cnpj, nsu, cuf_autor) -> request bytes (consNSU)
    action: str
    user_agent: str
    single_user_agent: str
    prefixes: tuple          # (request, response) log prefixes of a page
    single_prefixes: tuple   # the same for one NSU
    received_as: object      # f(xml_dir, nsu, schema, data, root) -> ReceivedDocument


class _QueryRun:
    """One query by NSU as it goes: what it gathered and the journal of its pages."""

    def __init__(self, folder, cnpj, cuf_autor, progress, pacing, journal, stop, service=None):
        self.service = service or NFE_DISTRIBUTION
        self.folder = folder
        self.cnpj = cnpj
        self.cuf_autor = cuf_autor
        self.progress = progress
        self.pacing = pacing
        self.journal = journal
        self.stop = stop
        self.notas, self.registros, self.fatos, self.avisos = [], [], [], []
        self.seen_keys = set()
        self.reached = None     # (ult_nsu, max_nsu, cstat) of the last answer by NSU
        self.received = False   # whether anything was stored yet
        # An NSU asked by an earlier query whose answer never came back.
        self.on_the_wire = journal.settle(folder.xml_dir).no_ar if journal is not None else None

    def _tell(self, message):
        if self.progress is not None:
            self.progress(message)

    def _stopped(self):
        return self.stop is not None and self.stop.is_set()

    def result(self, start):
        ult, top, cstat = self.reached or (start, start, "")
        return ResultadoConsulta(notas=self.notas, ult_nsu=ult, max_nsu=top, cstat=cstat, avisos=self.avisos,
                                 registros=self.registros, fatos=self.fatos)

    def _store(self, received, entry):
        """The documents of one answer: in the journal (on disk) first, then their own files."""
        registros = [doc.registro for doc in received if doc.registro is not None and listable_note(doc.registro)]
        fatos = [doc.fato for doc in received if doc.fato]
        durable = self.journal is not None
        if durable:
            entry.update(arquivos=journal_files(received), registros=registros, fatos=fatos)
            self.journal.append(entry)
        where = {}
        for doc in received:
            os.makedirs(os.path.dirname(doc.caminho), exist_ok=True)
            where[doc.caminho] = write_whole_file(doc.caminho, doc.dados, sync_folder=False, sync=False).caminho
        _moved(received, where)
        for doc in received:
            if doc.registro is None:
                continue
            if passes_display_filter(doc.registro, self.seen_keys):
                self.notas.append(doc.registro)
        self.registros.extend(registros)
        self.fatos.extend(fatos)
        self.received = True

    def _failed_after_some(self, exc, start):
        if not self.received and self.reached is None:
            raise exc
        raise ConsultaInterrompida(exc, self.result(start)) from exc

    def fetch_pages(self, session, url, current):
        start = current
        if self.journal is not None:
            self.journal.append({"t": "pedido", "nsu": current})
        for page in range(1, MAX_PAGES_PER_QUERY + 1):
            if page > 1 and self._stopped():
                break
            self._tell(MSG_CONSULTANDO_LOTE % (page, current.zfill(15)))
            try:
                service = self.service
                body = service.page_request(self.cnpj, current, self.cuf_autor)
                root = soap_exchange(self.folder.log_dir, session, url, body, service.action, service.user_agent,
                                     *service.prefixes)
                cstat, page_nsu, max_nsu, last = _checked_page(root, current, self.cnpj, self.pacing,
                                                               self.on_the_wire)
                received = receive_documents(self.folder.xml_dir, root, nsus_within(current, page_nsu), self.avisos,
                                             service.received_as)
                goes_on = not (cstat == "137" or last or page == MAX_PAGES_PER_QUERY or self._stopped())
                self._store(received, {"t": "lote", "pedido": current, "ult": page_nsu, "max": max_nsu,
                                       "cstat": cstat, "segue": goes_on})
            except Exception as exc:
                self._failed_after_some(exc, start)
            current = page_nsu
            self.reached = (page_nsu, max_nsu, cstat)
            if not goes_on:
                break

    def fetch_singles(self, session, url, start):
        """The documents of an interrupted page, one NSU at a time, while the budget of queries by key lasts."""
        pending = self.pacing.pending_singles(self.cnpj)
        for index, nsu in enumerate(pending, 1):
            if self._stopped():
                break
            try:
                self.pacing.take_key_query(self.cnpj)
            except ConsultaAdiada:
                break
            self._tell(MSG_BUSCANDO_UM_A_UM.format(nsu=nsu, atual=index, total=len(pending)))
            try:
                service = self.service
                body = service.single_request(self.cnpj, nsu, self.cuf_autor)
                root = soap_exchange(self.folder.log_dir, session, url, body, service.action,
                                     service.single_user_agent, *service.single_prefixes)
                cstat, motivo = text(root, "cStat"), text(root, "xMotivo")
                if cstat == "656":
                    raise SefazBloqueio(BLOQUEIO_656_MESSAGE, ult_resposta=text(root, "ultNSU"))
                if cstat == "138":
                    received = receive_documents(self.folder.xml_dir, root, nsus_within(int(nsu) - 1, nsu),
                                                 self.avisos, service.received_as)
                    self._store(received, {"t": "unico", "nsu": nsu, "cstat": cstat})
                elif cstat not in ("137", "589"):
                    # 137: the service holds nothing under that NSU; 589: it never numbered so far.
                    raise distribution_refusal(cstat, motivo, nsu)
            except Exception as exc:
                self._failed_after_some(exc, start)
            self.pacing.single_done(self.cnpj, nsu)


NFE_DISTRIBUTION = DistributionService(
    url=dist_url, page_request=build_soap, single_request=build_single_nsu_soap, action=DIST_ACTION,
    user_agent=DIST_USER_AGENT, single_user_agent=SINGLE_NSU_USER_AGENT, prefixes=("envio_", "resposta_"),
    single_prefixes=("envio_nsu_", "resposta_nsu_"), received_as=nfe_received)


# --------------------------------------------------------------------------
# CT-e distribution query
# --------------------------------------------------------------------------

# The freight documents addressed to the company (CT-e, CT-e OS, GTV-e and their
# events) come from a service of their own: its own NSU sequence per CNPJ, no
# query by key, no summaries (every document comes whole). Its consumption rules
# are the NF-e service's, kept by QueryPacing under a section of their own, so a
# wait on one service never holds the other back.
CTE_NAMESPACE = "http://www.portalfiscal.inf.br/cte"
CTE_DIST_WSDL_NAMESPACE = CTE_NAMESPACE + "/wsdl/CTeDistribuicaoDFe"
CTE_DIST_ACTION = CTE_DIST_WSDL_NAMESPACE + "/cteDistDFeInteresse"
CTE_DIST_URL_PRODUCTION = "https://www1.cte.fazenda.gov.br/CTeDistribuicaoDFe/CTeDistribuicaoDFe.asmx"
# The homologation address, for whoever points TAVRO_CTE_DIST_URL at the test environment.
CTE_DIST_URL_HOMOLOGATION = "https://hom1.cte.fazenda.gov.br/CTeDistribuicaoDFe/CTeDistribuicaoDFe.asmx"
CTE_DIST_URL_ENV = "TAVRO_CTE_DIST_URL"
CTE_PACING_SECTION = "consultas_cte"
CTE_JOURNAL_FILE = "diario_consulta_cte.txt"
# The CT-e documents are kept in the company's xml folder beside the NF-e ones, under
# this prefix: the two services number their documents apart, and an NSU of one must
# never take the name of, or be read as, an NSU of the other.
CTE_FILE_PREFIX = "CTe_"


def cte_dist_url():
    """Address of the CT-e distribution service (TAVRO_CTE_DIST_URL or production)."""
    return _endpoint(CTE_DIST_URL_ENV, CTE_DIST_URL_PRODUCTION)


def build_cte_dist_envelope(content):
    """The SOAP 1.2 envelope of the CT-e distribution service around a distDFeInt,
    serialised as the NF-e one is (the operation wraps cteDadosMsg, as its WSDL publishes)."""
    return build_dist_envelope(content, CTE_DIST_WSDL_NAMESPACE, "cteDistDFeInteresse", "cteDadosMsg")


def _cte_dist_dfe_int(cnpj, cuf_autor, group, name, nsu):
    dist = etree.Element("{%s}distDFeInt" % CTE_NAMESPACE, nsmap={None: CTE_NAMESPACE})
    dist.set("versao", "1.00")
    for child, value in (("tpAmb", "1"), ("cUFAutor", cuf_autor), ("CNPJ", key_chars(cnpj))):
        etree.SubElement(dist, "{%s}%s" % (CTE_NAMESPACE, child)).text = value
    holder = etree.SubElement(dist, "{%s}%s" % (CTE_NAMESPACE, group))
    etree.SubElement(holder, "{%s}%s" % (CTE_NAMESPACE, name)).text = str(nsu).zfill(15)
    return build_cte_dist_envelope(dist)


def build_cte_soap(cnpj, nsu, cuf_autor):
    """Request bytes of one page of the CT-e distribution query from `nsu`."""
    return _cte_dist_dfe_int(cnpj, cuf_autor, "distNSU", "ultNSU", nsu)


def build_cte_single_nsu_soap(cnpj, nsu, cuf_autor):
    """Request bytes of the CT-e distribution query for the one document of `nsu`."""
    return _cte_dist_dfe_int(cnpj, cuf_autor, "consNSU", "NSU", nsu)


def cte_own_event_fact(root):
    """The company's own disagreement (610110) or its withdrawal (610111), kept as procEventoCTe
    when the authorizer registered it, as the register's manifestation fact; None otherwise."""
    tp_evento = text(root, "tpEvento")
    if tp_evento not in (DESACORDO_TP_EVENTO, CANCELA_DESACORDO_TP_EVENTO):
        return None
    answer = first(root, "retEventoCTe")
    key = key_chars(text(root, "chCTe"))
    if answer is None or text(answer, "cStat") not in CTE_EVENT_ACCEPTED_CSTATS or len(key) != 44:
        return None
    return {"tipo": "manifestacao", "chave": key, "tp_evento": tp_evento,
            "n_seq": int(digits(text(root, "nSeqEvento")) or 1), "em": text(first(root, "eventoCTe"), "dhEvento"),
            "protocolo": text(answer, "nProt"), "registro": text(answer, "dhRegEvento")}


def cte_file_path(xml_dir, nsu, schema):
    """Where a CT-e family document received under `nsu` is kept: the NF-e rule's name behind
    the CT-e prefix."""
    return os.path.join(xml_dir, CTE_FILE_PREFIX + os.path.basename(xml_file_path(xml_dir, nsu, schema)))


def cte_received(cnpj):
    """How the CT-e query names and reads a decoded document, for the company `cnpj`."""

    def received_as(xml_dir, nsu, schema, data, doc_root):
        path = cte_file_path(xml_dir, nsu, schema)
        row = extract_cte_row(nsu, schema, doc_root, cnpj)
        row["arquivo"] = path
        return ReceivedDocument(path, data, row, cte_document_fact(row, doc_root))

    return received_as


def cte_distribution(cnpj):
    """The CT-e distribution service as the query by NSU speaks to it, for the company `cnpj`."""
    return DistributionService(
        url=cte_dist_url, page_request=build_cte_soap, single_request=build_cte_single_nsu_soap,
        action=CTE_DIST_ACTION, user_agent=DIST_USER_AGENT, single_user_agent=SINGLE_NSU_USER_AGENT,
        prefixes=("envio_cte_", "resposta_cte_"), single_prefixes=("envio_cte_nsu_", "resposta_cte_nsu_"),
        received_as=cte_received(cnpj))


def consultar_cte(folder, cnpj, cert_path, password, ult_nsu, cuf_autor, progress=None, pacing=None,
                  journal=None, stop=None):
    """The CT-e distribution query by NSU: `consultar` against the CT-e service, its documents
    kept under the CT-e names and read into CT-e records."""
    return consultar(folder, cnpj, cert_path, password, ult_nsu, cuf_autor, progress, pacing=pacing,
                     journal=journal, stop=stop, service=cte_distribution(cnpj))


# --------------------------------------------------------------------------
# "Ciência da Operação" event
# --------------------------------------------------------------------------


# The event is signed with the XML-Signature algorithms the national service
# still demands: inclusive Canonical XML 1.0, SHA-1 and RSA-SHA1.
XMLDSIG_NS = "http://www.w3.org/2000/09/xmldsig#"
C14N_ALGORITHM = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
ENVELOPED_SIGNATURE_ALGORITHM = XMLDSIG_NS + "enveloped-signature"
RSA_SHA1_ALGORITHM = XMLDSIG_NS + "rsa-sha1"
SHA1_ALGORITHM = XMLDSIG_NS + "sha1"

CIENCIA_TP_EVENTO = "210210"
CIENCIA_DESC_EVENTO = "Ciencia da Operacao"
CIENCIA_C_ORGAO = "91"
CIENCIA_ACCEPTED_CSTATS = ("135", "136", "573")
CIENCIA_USER_AGENT = "Borvalix/1.1"


def _load_pfx_key_cert(cert_path, password):
    """The private key and the certificate of the A1 file; other certificates in it are ignored."""
    key, cert, _others = read_pkcs12(cert_path, password)
    if key is None or cert is None:
        raise ValueError("Não foi possível extrair a chave e o certificado do arquivo A1.")
    return key, cert


def _c14n(element):
    # Inclusive C14N of the element where it sits: the namespaces in scope
    # there (the inherited default namespace) are part of what is signed.
    # lxml's C14N of an element inside a larger tree writes a spurious xmlns=""
    # on some descendants, so the element is first lifted into a document of
    # its own; tostring() declares on it every namespace in scope, which is
    # exactly what inclusive C14N puts on the apex element.
    standalone = parse_xml(etree.tostring(element, with_tail=False))
    return etree.tostring(standalone, method="c14n", exclusive=False, with_comments=False)


def _b64(data):
    return base64.b64encode(data).decode("ascii")


def _child_maker(namespace):
    """A helper that adds an element of `namespace` under a parent, with its text and attributes."""
    def child(parent, tag, text=None, **attrs):
        element = etree.SubElement(parent, f"{{{namespace}}}{tag}", **attrs)
        if text is not None:
            element.text = text
        return element
    return child


_ds = _child_maker(XMLDSIG_NS)


def _sign_inf_evento(inf_evento, key, cert):
    """The enveloped XML-Signature of an infEvento that already sits in its evento."""
    if not isinstance(key, rsa.RSAPrivateKey):
        raise TypeError("A chave privada do certificado A1 não é uma chave RSA e não pode assinar o evento.")
    digest = hashlib.sha1(_c14n(inf_evento)).digest()
    signature = etree.Element(f"{{{XMLDSIG_NS}}}Signature", nsmap={None: XMLDSIG_NS})
    signed_info = _ds(signature, "SignedInfo")
    _ds(signed_info, "CanonicalizationMethod", Algorithm=C14N_ALGORITHM)
    _ds(signed_info, "SignatureMethod", Algorithm=RSA_SHA1_ALGORITHM)
    reference = _ds(signed_info, "Reference", URI="#" + inf_evento.get("Id"))
    transforms = _ds(reference, "Transforms")
    _ds(transforms, "Transform", Algorithm=ENVELOPED_SIGNATURE_ALGORITHM)
    _ds(transforms, "Transform", Algorithm=C14N_ALGORITHM)
    _ds(reference, "DigestMethod", Algorithm=SHA1_ALGORITHM)
    _ds(reference, "DigestValue", _b64(digest))
    # SignedInfo is canonicalised in its final place, after infEvento, so its
    # bytes are exactly those a verifier derives from the finished document.
    inf_evento.getparent().append(signature)
    signature_value = key.sign(_c14n(signed_info), padding.PKCS1v15(), hashes.SHA1())
    _ds(signature, "SignatureValue", _b64(signature_value))
    key_info = _ds(signature, "KeyInfo")
    x509_data = _ds(key_info, "X509Data")
    _ds(x509_data, "X509Certificate", _b64(cert.public_bytes(serialization.Encoding.DER)))
    return signature


_nfe = _child_maker(NFE_NAMESPACE)


# The recipient's manifestation: tpEvento -> descEvento exactly as the event
# schemas fix it (written without accents).
DESC_EVENTO = {
    "210200": "Confirmacao da Operacao",
    "210210": CIENCIA_DESC_EVENTO,
    "210220": "Desconhecimento da Operacao",
    "210240": "Operacao nao Realizada",
}
# tpEvento -> the event's name in the user's messages.
EVENTO_NOMES = {
    "210200": "a Confirmação da Operação",
    "210210": "a Ciência da Operação",
    "210220": "o Desconhecimento da Operação",
    "210240": "a Operação não Realizada",
}
CONCLUSIVE_TP_EVENTOS = ("210200", "210220", "210240")
NAO_REALIZADA_TP_EVENTO = "210240"
# One envEvento carries at most this many eventos.
EVENTOS_POR_LOTE = 20
EVENTO_USER_AGENT = CIENCIA_USER_AGENT
XJUST_MIN_CHARS = 15
XJUST_MAX_CHARS = 255


def _latin1_printable(char):
    return " " <= char <= "~" or "\xa0" <= char <= "\xff"


def justificativa_evento(value):
    """The justification of an "Operação não Realizada", trimmed; ValueError with the text to show.

    The event schema takes 15 to 255 characters of Latin-1 with no line break
    and no blank at either end.
    """
    justificativa = (value or "").strip()
    if "\n" in justificativa or "\r" in justificativa:
        raise ValueError("A justificativa deve ocupar uma só linha.")
    if not XJUST_MIN_CHARS <= len(justificativa) <= XJUST_MAX_CHARS:
        raise ValueError("A justificativa deve ter de %d a %d caracteres (tem %d)."
                         % (XJUST_MIN_CHARS, XJUST_MAX_CHARS, len(justificativa)))
    refused = sorted({char for char in justificativa if not _latin1_printable(char)})
    if refused:
        raise ValueError("A justificativa contém caracteres que a SEFAZ não aceita: %s"
                         % " ".join(repr(char) for char in refused))
    return justificativa


class ChaveDeCTe(RuntimeError):
    """An NF-e service was about to be asked about a CT-e's key; nothing was sent."""


def refuse_cte_key(chave, what):
    """Raises ChaveDeCTe for a CT-e's key: the NF-e services' events and queries are never spent on one."""
    if is_cte_key(chave):
        raise ChaveDeCTe("A chave %s é de um %s: %s vale só para NF-e." % (
            key_chars(chave), MODELOS_CTE[key_chars(chave)[20:22]], what))


def _evento_parts(chave, tp_evento, xjust, n_seq):
    # One event's content checked before anything is signed.
    if tp_evento not in DESC_EVENTO:
        raise ValueError("Tipo de evento não suportado: %s" % tp_evento)
    refuse_cte_key(chave, EVENTO_NOMES[tp_evento])
    if not isinstance(n_seq, int) or not 1 <= n_seq <= 20:
        raise ValueError("Sequência de evento inválida: %r" % (n_seq,))
    if tp_evento == NAO_REALIZADA_TP_EVENTO:
        xjust = justificativa_evento(xjust)
    elif xjust is not None:
        raise ValueError("Somente a Operação não Realizada leva justificativa.")
    return key_chars(chave), tp_evento, xjust, n_seq


def _add_evento(env_evento, cnpj, moment, parts, key, cert):
    chave, tp_evento, xjust, n_seq = parts
    evento = _nfe(env_evento, "evento", versao="1.00")
    inf_evento = _nfe(evento, "infEvento", Id="ID%s%s%02d" % (tp_evento, chave, n_seq))
    _nfe(inf_evento, "cOrgao", CIENCIA_C_ORGAO)
    _nfe(inf_evento, "tpAmb", "1")
    _nfe(inf_evento, "CNPJ", cnpj)
    _nfe(inf_evento, "chNFe", chave)
    _nfe(inf_evento, "dhEvento", moment.isoformat(timespec="seconds"))
    _nfe(inf_evento, "tpEvento", tp_evento)
    _nfe(inf_evento, "nSeqEvento", str(n_seq))
    _nfe(inf_evento, "verEvento", "1.00")
    det_evento = _nfe(inf_evento, "detEvento", versao="1.00")
    _nfe(det_evento, "descEvento", DESC_EVENTO[tp_evento])
    if xjust is not None:
        _nfe(det_evento, "xJust", xjust)
    evento.append(_sign_inf_evento(inf_evento, key, cert))


def build_eventos_xml(cnpj, eventos, cert_path, password, now=None):
    """One signed envEvento holding up to 20 events, as bytes.

    `eventos` lists (chave, tpEvento, xJust or None, nSeqEvento); the keys must
    differ, since the service's answers are matched to their notes by chNFe.
    `now` is the local date and time of the events (the clock when omitted).
    """
    parts = [_evento_parts(*evento) for evento in eventos]
    if not 1 <= len(parts) <= EVENTOS_POR_LOTE:
        raise ValueError("Um lote leva de 1 a %d eventos." % EVENTOS_POR_LOTE)
    if len({part[0] for part in parts}) != len(parts):
        raise ValueError("Um lote não pode levar dois eventos da mesma NF-e.")
    key, cert = _load_pfx_key_cert(cert_path, password)
    moment = now if now is not None else datetime.datetime.now().astimezone()
    env_evento = etree.Element(f"{{{NFE_NAMESPACE}}}envEvento", nsmap={None: NFE_NAMESPACE}, versao="1.00")
    _nfe(env_evento, "idLote", moment.strftime("%Y%m%d%H%M%S"))
    for part in parts:
        _add_evento(env_evento, key_chars(cnpj), moment, part, key, cert)
    return etree.tostring(env_evento, xml_declaration=True, encoding="utf-8")


def build_evento_xml(cnpj, chave, tp_evento, cert_path, password, xjust=None, now=None, n_seq=1):
    """The signed envEvento of one recipient's event (210200, 210210, 210220, 210240), as bytes."""
    return build_eventos_xml(cnpj, [(chave, tp_evento, xjust, n_seq)], cert_path, password, now=now)


def build_ciencia_event_xml(cnpj, chave, cert_path, password, now=None):
    """The signed envEvento of the recipient's "Ciência da Operação" (210210), as bytes.

    `now` is the local date and time of the event (the clock when omitted).
    """
    return build_evento_xml(cnpj, chave, CIENCIA_TP_EVENTO, cert_path, password, now=now)


def build_evento_envelope(env_evento):
    """The SOAP 1.2 envelope of the event service around a signed envEvento.

    The service publishes a document/literal bare operation: nfeDadosMsg sits
    straight in Body, with no operation element around it (a wrapped request
    is refused as an unknown action). envEvento keeps its own default
    namespace and everything below it stays as signed: no prefix, no added
    white space.
    """
    return build_bare_envelope(EVENTO_WSDL_NAMESPACE, "nfeDadosMsg", env_evento)


def build_bare_envelope(wsdl_namespace, holder, content):
    """A SOAP 1.2 envelope of a document/literal bare operation: the message element
    `holder` (its WSDL namespace under ns0) straight in Body, around `content`."""
    envelope = etree.Element(f"{{{SOAP12_NAMESPACE}}}Envelope", nsmap={"soap12": SOAP12_NAMESPACE})
    body = etree.SubElement(envelope, f"{{{SOAP12_NAMESPACE}}}Body")
    message = etree.SubElement(body, f"{{{wsdl_namespace}}}{holder}", nsmap={"ns0": wsdl_namespace})
    message.append(content)
    return etree.tostring(envelope, xml_declaration=True, encoding="utf-8")


class RespostaEvento(NamedTuple):
    """The service's answer to one event: its status, and for a registered event
    the protocol and the moment of registration (dhRegEvento, the service's own clock; "" when absent)."""

    cstat: str
    motivo: str
    protocolo: str = ""
    registrado_em: str = ""


def _resposta_evento(answer):
    return RespostaEvento(text(answer, "cStat"), text(answer, "xMotivo"), text(answer, "nProt"),
                          text(answer, "dhRegEvento"))


class EventoRecusado(RuntimeError):
    """The service refused an event; its message is the text to show, `cstat` and `motivo` its answer."""

    def __init__(self, message, cstat, motivo):
        super().__init__(message)
        self.cstat = cstat
        self.motivo = motivo


def _tell_answer(on_answer, request, response):
    # The answer is the service's whatever the caller then does with it: a
    # failure there leaves the event registered (and its exchange in the logs).
    if on_answer is None:
        return
    try:
        on_answer(request, response)
    except Exception:
        pass


def enviar_ciencia_operacao(folder, cnpj, cert_path, password, chave, on_answer=None, now=None):
    """Register the event; give its RespostaEvento when accepted (135, 136, 573), raise otherwise.

    `on_answer(request, response)` gets the request sent and the parsed answer
    (to keep the registered event, see `keep_own_events`). `now` dates the
    event (the PC's clock when omitted).
    """
    moment = now if now is not None else datetime.datetime.now().astimezone()
    event_xml = build_ciencia_event_xml(cnpj, chave, cert_path, password, now=moment)
    request = build_evento_envelope(parse_xml(event_xml))
    url = evento_url()
    # The request is logged before the certificate is opened for the connection.
    response_log_path = write_request_log(folder.log_dir, request, "envio_ciencia_", "resposta_ciencia_")
    with make_session(cert_path, password) as session:
        response = post_soap(session, url, request, EVENTO_ACTION, CIENCIA_USER_AGENT, response_log_path)
    _tell_answer(on_answer, request, response)
    # The batch answer carries its own cStat (128, "lote processado") before
    # the event's; only the one inside retEvento says whether it was registered.
    answer = first(response, "retEvento")
    if answer is None:
        answer = response
    resposta = _resposta_evento(answer)
    cstat, motivo = resposta.cstat, resposta.motivo
    if cstat not in CIENCIA_ACCEPTED_CSTATS:
        raise EventoRecusado(evento_rejection_text(CIENCIA_TP_EVENTO, cstat, motivo, moment,
                                                   resposta.registrado_em), cstat, motivo)
    return resposta



# What the service's rejections of a recipient's event mean for the user.
_CHAVE_INVALIDA = "A chave de acesso desta NF-e é inválida para a SEFAZ: confira-a."
EVENTO_REJEICOES = {
    "250": "O evento foi endereçado a um órgão que não o recebe (o Ambiente Nacional recebe estes eventos).",
    "252": ("A SEFAZ que respondeu não é o ambiente de produção: confira o endereço do serviço de eventos "
            "(variável TAVRO_EVENTO_URL)."),
    "489": "A SEFAZ recusou o CNPJ da empresa (dígitos verificadores inválidos): corrija o CNPJ na configuração.",
    "236": _CHAVE_INVALIDA, "614": _CHAVE_INVALIDA, "615": _CHAVE_INVALIDA, "616": _CHAVE_INVALIDA,
    "617": _CHAVE_INVALIDA, "618": _CHAVE_INVALIDA, "619": _CHAVE_INVALIDA,
    "573": "A SEFAZ já tem este evento registrado para esta NF-e.",
    "575": "Esta empresa não é a destinatária desta NF-e; só o destinatário pode registrar este evento.",
    "577": ("A data do evento é anterior à emissão da NF-e: o relógio deste computador está atrasado. Acerte a data "
            "e a hora do Windows e tente de novo."),
    "579": ("A data do evento é anterior à autorização da NF-e: o relógio deste computador está atrasado. Acerte a "
            "data e a hora do Windows e tente de novo."),
    "594": "A NF-e já tem o número máximo de eventos deste tipo.",
    "596": "O prazo para registrar este evento terminou.",
    "650": "A NF-e está cancelada ou denegada; a SEFAZ não aceita este evento.",
    "651": "A NF-e está cancelada ou denegada; a SEFAZ não aceita este evento.",
    "655": "A Ciência da Operação não é aceita depois de uma manifestação conclusiva.",
}
EVENTO_ADIANTADO = ("O relógio deste computador está {adiantado} adiantado em relação ao da SEFAZ, que não aceita "
                    "evento com data futura. Acerte a data e a hora do Windows e tente de novo.")
EVENTO_ADIANTADO_SEM_HORA = ("O relógio deste computador está adiantado em relação ao da SEFAZ, que não aceita "
                             "evento com data futura. Acerte a data e a hora do Windows e tente de novo.")
# Refusals for the PC's clock: the same event goes once the clock is right, so none is kept as final.
EVENTO_RELOGIO_CSTATS = ("577", "578", "579")
EVENTO_ACCEPTED_CSTATS = ("135", "136")


def duration_text(seconds):
    """A positive span as a person says it: "2 horas e 5 minutos", "3 dias", "40 segundos"."""
    seconds = int(round(seconds))
    days, rest = divmod(seconds, 86400)
    hours, rest = divmod(rest, 3600)
    minutes, secs = divmod(rest, 60)
    parts = [(days, "dia", "dias"), (hours, "hora", "horas"), (minutes, "minuto", "minutos")]
    said = ["%d %s" % (value, one if value == 1 else many) for value, one, many in parts if value]
    if not said:
        said = ["%d %s" % (secs, "segundo" if secs == 1 else "segundos")]
    said = said[:2]
    return said[0] if len(said) == 1 else "%s e %s" % tuple(said)


def clock_ahead(event_moment, service_moment):
    """How many seconds the event's date lies ahead of the service's clock, or None when unknown."""
    event = event_moment if isinstance(event_moment, datetime.datetime) else _moment(event_moment)
    service = _moment(service_moment)
    if event is None or service is None or event.tzinfo is None or service.tzinfo is None:
        return None
    return (event - service).total_seconds()


def evento_rejection_text(tp_evento, cstat, motivo, event_moment=None, service_moment=""):
    """The message of a refused event: what was refused, what it means, what the service said.
    For an event dated ahead of the service's clock (578), by how much the PC's clock is ahead."""
    explanation = EVENTO_REJEICOES.get(cstat)
    if cstat == "578":
        ahead = clock_ahead(event_moment, service_moment)
        explanation = (EVENTO_ADIANTADO.format(adiantado=duration_text(ahead)) if ahead and ahead > 0
                       else EVENTO_ADIANTADO_SEM_HORA)
    return "Não foi possível registrar %s. %sSEFAZ retornou %s: %s" % (
        EVENTO_NOMES.get(tp_evento, "o evento"), explanation + " " if explanation else "", cstat, motivo)


def enviar_eventos(folder, cnpj, cert_path, password, eventos, now=None, on_answer=None):
    """Send up to 20 events in one request; give {chave: RespostaEvento} of each event's answer.

    A batch the service refuses as a whole raises; an event the answer does not
    mention is left out of the result. `on_answer(request, response)` gets the
    request sent and the parsed answer (see `keep_own_events`).
    """
    event_xml = build_eventos_xml(cnpj, eventos, cert_path, password, now=now)
    request = build_evento_envelope(parse_xml(event_xml))
    url = evento_url()
    response_log_path = write_request_log(folder.log_dir, request, "envio_evento_", "resposta_evento_")
    with make_session(cert_path, password) as session:
        response = post_soap(session, url, request, EVENTO_ACTION, EVENTO_USER_AGENT, response_log_path)
    _tell_answer(on_answer, request, response)
    answers = {}
    for ret_evento in response.iterdescendants("{*}retEvento"):
        chave = key_chars(text(ret_evento, "chNFe"))
        answers.setdefault(chave, _resposta_evento(ret_evento))
    if not answers:
        raise RuntimeError("A SEFAZ recusou o lote de eventos. SEFAZ retornou %s: %s"
                           % (text(response, "cStat"), text(response, "xMotivo")))
    return answers



# --------------------------------------------------------------------------
# The taker's disagreement with a CT-e ("Prestação do Serviço em Desacordo")
# --------------------------------------------------------------------------

# The CT-e's taker records, within 45 days of the CT-e's authorisation, that
# the service was not rendered as the CT-e says (event 610110), and may withdraw
# it (610111). One signed eventoCTe 4.00 goes, alone, to the authorizer of the
# issuer's UF, never to the national environment.
CTE_NAMESPACE = "http://www.portalfiscal.inf.br/cte"
CTE_EVENTO_WSDL_NAMESPACE = CTE_NAMESPACE + "/wsdl/CTeRecepcaoEventoV4"
CTE_EVENTO_ACTION = CTE_EVENTO_WSDL_NAMESPACE + "/cteRecepcaoEvento"
CTE_EVENTO_VERSAO = "4.00"
DESACORDO_TP_EVENTO = "610110"
CANCELA_DESACORDO_TP_EVENTO = "610111"
DESACORDO_DESC_EVENTO = {
    DESACORDO_TP_EVENTO: "Prestação do Serviço em Desacordo",
    CANCELA_DESACORDO_TP_EVENTO: "Cancelamento Prestação do Serviço em Desacordo",
}
DESACORDO_PRAZO_DIAS = 45
# The models whose taker may disagree: CT-e and CT-e OS (a GTV-e never).
DESACORDO_MODELOS = ("57", "67")
# The service's answers under which a taker's event stands registered (134: with a warning on the CT-e's situation).
CTE_EVENTO_REGISTRADO_CSTATS = ("134", "135", "136")
# A duplicate: the very event (same type, key and nSeqEvento) is registered already.
CTE_EVENTO_DUPLICADO_CSTAT = "631"
PROC_EVENTO_CTE_SCHEMA = "procEventoCTe_v4.00.xsd"

# The CT-e event service of each authorizer: (production, homologation). Each
# address can be replaced by TAVRO_CTE_EVENTO_URL_<authorizer>.
CTE_EVENTO_URLS = {
    "SVRS": ("https://cte.svrs.rs.gov.br/ws/CTeRecepcaoEventoV4/CTeRecepcaoEventoV4.asmx",
             "https://cte-homologacao.svrs.rs.gov.br/ws/CTeRecepcaoEventoV4/CTeRecepcaoEventoV4.asmx"),
    "SVSP": ("https://nfe.fazenda.sp.gov.br/CTeWS/WS/CTeRecepcaoEventoV4.asmx",
             "https://homologacao.nfe.fazenda.sp.gov.br/CTeWS/WS/CTeRecepcaoEventoV4.asmx"),
    "SP": ("https://nfe.fazenda.sp.gov.br/CTeWS/WS/CTeRecepcaoEventoV4.asmx",
           "https://homologacao.nfe.fazenda.sp.gov.br/CTeWS/WS/CTeRecepcaoEventoV4.asmx"),
    "MG": ("https://cte.fazenda.mg.gov.br/cte/services/CTeRecepcaoEventoV4",
           "https://hcte.fazenda.mg.gov.br/cte/services/CTeRecepcaoEventoV4"),
    "MS": ("https://producao.cte.ms.gov.br/ws/CTeRecepcaoEventoV4",
           "https://homologacao.cte.ms.gov.br/ws/CTeRecepcaoEventoV4"),
    "MT": ("https://cte.sefaz.mt.gov.br/ctews2/services/CTeRecepcaoEventoV4",
           "https://homologacao.sefaz.mt.gov.br/ctews2/services/CTeRecepcaoEventoV4"),
    "PR": ("https://cte.fazenda.pr.gov.br/cte4/CTeRecepcaoEventoV4",
           "https://homologacao.cte.fazenda.pr.gov.br/cte4/CTeRecepcaoEventoV4"),
}
CTE_EVENTO_URL_ENV = "TAVRO_CTE_EVENTO_URL_"
# The CT-e authorizer of an issuer's UF: MG, MS, MT, PR and SP authorize their
# own; SEFAZ Virtual de São Paulo serves AP, PE and RR; SEFAZ Virtual do Rio
# Grande do Sul every other UF (RS included).
CTE_AUTORIZADOR_PROPRIO = ("MG", "MS", "MT", "PR", "SP")
CTE_UFS_SVSP = ("AP", "PE", "RR")
_UF_OF_CODE = {code: uf for uf, code in UF_CODES.items()}


def cte_autorizador(chave):
    """The authorizer (SVRS, SVSP, SP, MG, MS, MT or PR) of a CT-e, by the UF its key begins with."""
    uf = _UF_OF_CODE.get(key_chars(chave)[:2])
    if uf is None:
        raise ValueError("A chave do CT-e não começa pelo código de uma UF: %s" % key_chars(chave))
    if uf in CTE_AUTORIZADOR_PROPRIO:
        return uf
    return "SVSP" if uf in CTE_UFS_SVSP else "SVRS"


def cte_evento_url(autorizador, homologacao=False):
    """The address of an authorizer's CT-e event service (its TAVRO_CTE_EVENTO_URL_<...>, or the default)."""
    production, homologation = CTE_EVENTO_URLS[autorizador]
    return _endpoint(CTE_EVENTO_URL_ENV + autorizador, homologation if homologacao else production)


_cte = _child_maker(CTE_NAMESPACE)


def cte_event_id(tp_evento, chave, n_seq):
    """The Id of a CT-e event: "ID", tpEvento, the key and nSeqEvento in 3 digits (55 characters)."""
    return "ID%s%s%03d" % (tp_evento, key_chars(chave), n_seq)


def build_evento_cte_xml(cnpj, chave, tp_evento, detalhe, cert_path, password, n_seq=1, now=None, tp_amb="1"):
    """The signed eventoCTe 4.00 of one taker's event, as bytes.

    `detalhe` is xObs for 610110 and the protocol of the disagreement being
    withdrawn for 610111. cOrgao is the UF code of the key: the event goes to
    the CT-e's authorizer. `now` dates it (the clock when omitted).
    """
    chave = key_chars(chave)
    if tp_evento not in DESACORDO_DESC_EVENTO:
        raise ValueError("Tipo de evento de CT-e não suportado: %s" % tp_evento)
    if len(chave) != 44:
        raise ValueError("A chave do CT-e deve ter 44 caracteres: %s" % chave)
    if not isinstance(n_seq, int) or not 1 <= n_seq <= 20:
        raise ValueError("Sequência de evento inválida: %r" % (n_seq,))
    key, cert = _load_pfx_key_cert(cert_path, password)
    moment = now if now is not None else datetime.datetime.now().astimezone()
    evento = etree.Element(f"{{{CTE_NAMESPACE}}}eventoCTe", nsmap={None: CTE_NAMESPACE}, versao=CTE_EVENTO_VERSAO)
    inf = _cte(evento, "infEvento", Id=cte_event_id(tp_evento, chave, n_seq))
    _cte(inf, "cOrgao", chave[:2])
    _cte(inf, "tpAmb", tp_amb)
    _cte(inf, "CNPJ", key_chars(cnpj))
    _cte(inf, "chCTe", chave)
    _cte(inf, "dhEvento", moment.isoformat(timespec="seconds"))
    _cte(inf, "tpEvento", tp_evento)
    _cte(inf, "nSeqEvento", str(n_seq))
    det = _cte(inf, "detEvento", versaoEvento=CTE_EVENTO_VERSAO)
    if tp_evento == DESACORDO_TP_EVENTO:
        specific = _cte(det, "evPrestDesacordo")
        _cte(specific, "descEvento", DESACORDO_DESC_EVENTO[tp_evento])
        _cte(specific, "indDesacordoOper", "1")
        _cte(specific, "xObs", justificativa_evento(detalhe))
    else:
        specific = _cte(det, "evCancPrestDesacordo")
        _cte(specific, "descEvento", DESACORDO_DESC_EVENTO[tp_evento])
        _cte(specific, "nProtEvPrestDes", digits(detalhe))
    _sign_inf_evento(inf, key, cert)
    return etree.tostring(evento, xml_declaration=True, encoding="utf-8")


def build_evento_cte_envelope(evento_cte):
    """The SOAP 1.2 envelope of the authorizers' event service around a signed eventoCTe.

    The published operation is document/literal bare: cteDadosMsg straight in
    Body, no SOAP header; eventoCTe stays exactly as signed.
    """
    return build_bare_envelope(CTE_EVENTO_WSDL_NAMESPACE, "cteDadosMsg", evento_cte)


def proc_evento_document(namespace, root_name, versao, evento, ret_evento):
    """An event with the service's answer (procEventoNFe, procEventoCTe) as bytes.

    Both elements are copied whole: the signature covers infEvento as it
    stands, whatever surrounds it.
    """
    proc = etree.Element(f"{{{namespace}}}{root_name}", nsmap={None: namespace}, versao=versao)
    for part in (evento, ret_evento):
        copied = etree.fromstring(etree.tostring(part, with_tail=False), xml_parser())
        copied.tail = None
        proc.append(copied)
    etree.cleanup_namespaces(proc)
    # The declaration as the services write theirs.
    return b'<?xml version="1.0" encoding="UTF-8"?>' + etree.tostring(proc, encoding="utf-8", xml_declaration=False)


def build_proc_evento_cte(evento, ret_evento):
    """The procEventoCTe 4.00 of a signed eventoCTe as it was sent and the service's retEventoCTe."""
    return proc_evento_document(CTE_NAMESPACE, "procEventoCTe", CTE_EVENTO_VERSAO, evento, ret_evento)


def own_cte_event_file_name(tp_evento, chave, n_seq):
    """The name of the company's own procEventoCTe in the XML folder: its Id, then the schema."""
    return "%s_%s.xml" % (cte_event_id(tp_evento, chave, n_seq), PROC_EVENTO_CTE_SCHEMA)


class CteDoTomador(NamedTuple):
    """What a stored CT-e tells the taker's disagreement."""

    chave: str
    modelo: str
    numero: str
    serie: str
    transportador: str      # the issuer's name: the carrier
    cnpj_transportador: str
    valor: str              # vTPrest, as written
    emissao: str            # dhEmi, as written
    autorizacao: str        # dhRecbto of the authorisation protocol, "" without one
    protocolo: str
    tomador: str            # the taker's CNPJ (or CPF)


# The party that toma3/toma names as the taker.
_TOMA3_PARTY = {"0": "rem", "1": "exped", "2": "receb", "3": "dest"}


def _cte_taker(inf_cte, ide):
    toma3 = _group(ide, "toma3")
    if toma3 is not None:
        party = _TOMA3_PARTY.get(text(toma3, "toma"))
        holder = inf_cte.find("{*}" + party) if party else None
    else:
        holder = ide.find("{*}toma4")
        if holder is None:
            holder = inf_cte.find("{*}toma")  # CT-e OS
    if holder is None:
        return ""
    return key_chars(text(holder, "CNPJ")) or digits(text(holder, "CPF"))


def cte_do_tomador(data):
    """The CteDoTomador of a stored CT-e (cteProc, cteOSProc or a bare CTe); ValueError for anything else."""
    root = parse_untrusted_xml(data, ERR_DOCTYPE_DOCUMENTO)
    inf_cte = first(root, "infCte")
    if inf_cte is None or etree.QName(inf_cte).namespace != CTE_NAMESPACE:
        raise ValueError("O arquivo guardado não é um CT-e.")
    ide, emit = _group(inf_cte, "ide"), _group(inf_cte, "emit")
    prot = first(root, "infProt")
    authorised = prot is not None and text(prot, "cStat") in ("100", "150")
    return CteDoTomador(
        chave=key_of_inf_cte(inf_cte), modelo=text(ide, "mod"), numero=text(ide, "nCT"),
        serie=text(ide, "serie"), transportador=text(emit, "xNome"),
        cnpj_transportador=key_chars(text(emit, "CNPJ")) or digits(text(emit, "CPF")),
        valor=text(_group(inf_cte, "vPrest"), "vTPrest"), emissao=text(ide, "dhEmi"),
        autorizacao=text(prot, "dhRecbto") if authorised else "", protocolo=text(prot, "nProt") if authorised else "",
        tomador=_cte_taker(inf_cte, ide) if ide is not None else "")


def prazo_desacordo_de(autorizacao):
    """The last moment the service takes a disagreement: 45 days after the authorisation; None unknown."""
    moment = _moment(autorizacao)
    return moment + datetime.timedelta(days=DESACORDO_PRAZO_DIAS) if moment is not None else None


def cte_nome(cte):
    """"CT-e 123 de Transportadora Ltda", as messages name a CT-e."""
    name = MODELOS_CTE.get(cte.modelo, "CT-e")
    return "%s %s de %s" % (name, cte.numero, cte.transportador) if cte.transportador else "%s %s" % (name, cte.numero)


def desacordo_recusa(cte, cnpj, agora, tp_evento=DESACORDO_TP_EVENTO):
    """Why the service would refuse this taker's event of this company now (a text), or None.

    Only the CT-e's taker, with its own CNPJ, may disagree, only with an
    authorised CT-e or CT-e OS, and within 45 days of its authorisation; the
    withdrawal has no deadline.
    """
    if cte.modelo not in DESACORDO_MODELOS:
        return ("O desacordo só pode ser registrado para CT-e e CT-e OS; este documento é %s."
                % MODELOS_CTE.get(cte.modelo, "de outro modelo"))
    if not cte.autorizacao:
        return ("O CT-e guardado não traz a autorização de uso da SEFAZ; a SEFAZ só aceita o desacordo de CT-e "
                "autorizado.")
    empresa = key_chars(cnpj)
    if cte.tomador != empresa:
        return ("Esta empresa (%s) não é a tomadora do serviço deste CT-e; a tomadora é %s. Só o tomador pode "
                "registrar o desacordo." % (format_cnpj_cpf(empresa), format_cnpj_cpf(cte.tomador) or "outra"))
    prazo = prazo_desacordo_de(cte.autorizacao)
    if tp_evento == DESACORDO_TP_EVENTO and prazo is not None and agora > prazo:
        return ("O prazo para registrar o desacordo deste CT-e terminou em %s: a SEFAZ aceita o desacordo até %d "
                "dias depois da autorização do CT-e (%s)." % (prazo.strftime("%d/%m/%Y %H:%M"), DESACORDO_PRAZO_DIAS,
                                                              format_date(cte.autorizacao)))
    return None


class RespostaDesacordo(NamedTuple):
    """The service's answer to one taker's event, and where its procEventoCTe was kept ("" when not)."""

    cstat: str
    motivo: str
    protocolo: str = ""
    registrado_em: str = ""
    tp_evento: str = ""
    n_seq: int = 0
    arquivo: str = ""

    @property
    def registrado(self):
        return self.cstat in CTE_EVENTO_REGISTRADO_CSTATS

    @property
    def ja_registrado(self):
        """The very event was registered before (another program, or an answer that never arrived)."""
        return self.cstat == CTE_EVENTO_DUPLICADO_CSTAT


_DUPLICATE_PROTOCOL = re.compile(r"\[nProt:\s*([0-9]{15})\]")
_DUPLICATE_MOMENT = re.compile(r"\[dhRegEvento:\s*([^\]]+)\]")

# What the authorizers' refusals of a taker's event mean for the user.
DESACORDO_REJEICOES = {
    "205": "O CT-e está denegado; a SEFAZ não aceita o desacordo.",
    "213": "O certificado não é da empresa tomadora nem de outro estabelecimento dela (a raiz do CNPJ difere).",
    "217": "A SEFAZ autorizadora ainda não tem este CT-e; tente de novo mais tarde.",
    "218": "O CT-e foi cancelado pelo transportador; a SEFAZ não aceita o desacordo de um CT-e cancelado.",
    "410": "O evento foi enviado a uma SEFAZ que não autoriza CT-e da UF do transportador: confira o endereço "
           "do serviço (variáveis TAVRO_CTE_EVENTO_URL_...).",
    "634": ("A data do evento é anterior à emissão do CT-e: o relógio deste computador está atrasado. Acerte a data "
            "e a hora do Windows e tente de novo."),
    "635": ("A data do evento é posterior à hora da SEFAZ: o relógio deste computador está adiantado. Acerte a data "
            "e a hora do Windows e tente de novo."),
    "637": ("A data do evento é anterior à autorização do CT-e: o relógio deste computador está atrasado. Acerte a "
            "data e a hora do Windows e tente de novo."),
    "664": "O transportador já emitiu um CT-e de substituição para este CT-e.",
    "755": "Esta empresa não é a tomadora do serviço deste CT-e; só o tomador pode registrar o desacordo.",
    "787": "O prazo de 45 dias da autorização do CT-e para registrar o desacordo terminou.",
    "866": "A SEFAZ não tem um desacordo registrado (e não cancelado) com este protocolo para este CT-e.",
}


def desacordo_rejection_text(tp_evento, cstat, motivo):
    """The message of a refused taker's event: what was refused, what it means, what the service said."""
    nome = "o desacordo" if tp_evento == DESACORDO_TP_EVENTO else "o cancelamento do desacordo"
    explanation = DESACORDO_REJEICOES.get(cstat)
    return "Não foi possível registrar %s. %sSEFAZ retornou %s: %s" % (
        nome, explanation + " " if explanation else "", cstat, motivo)


class DesacordoServico:
    """The taker's disagreement with a CT-e (610110) and its withdrawal (610111), for one company.

    Reads the CT-e from its stored XML, checks what the service would refuse
    (the taker, the 45 days, the justification) with the Portuguese text to
    show, sends the signed event to the CT-e's authorizer and gives the
    RespostaDesacordo; a registered event is kept as procEventoCTe in the
    company's XML folder, beside its documents. Holds no Tk.
    """

    def __init__(self, folder, cnpj, cert_path, password, clock=None, homologacao=False):
        self.folder = folder
        self.cnpj = key_chars(cnpj)
        self.cert_path = cert_path
        self.password = password
        self.clock = clock or (lambda: datetime.datetime.now().astimezone().replace(microsecond=0))
        self.homologacao = homologacao

    def cte(self, xml):
        """The CteDoTomador of the stored XML (a path or bytes); ValueError with the text to show."""
        if isinstance(xml, (bytes, bytearray)):
            return cte_do_tomador(bytes(xml))
        try:
            data = read_capped(xml, MAX_DOCUMENT_BYTES)
        except OSError as exc:
            raise ValueError("Não foi possível ler o XML guardado deste CT-e (%s): %s"
                             % (xml, _error_text(exc))) from exc
        return cte_do_tomador(data)

    def verificar(self, xml, justificativa=None, tp_evento=DESACORDO_TP_EVENTO):
        """The CT-e and the checked justification (None for a withdrawal); ValueError with the text to show."""
        cte = self.cte(xml)
        refusal = desacordo_recusa(cte, self.cnpj, self.clock(), tp_evento)
        if refusal:
            raise ValueError(refusal)
        if tp_evento == DESACORDO_TP_EVENTO:
            return cte, justificativa_evento(justificativa)
        return cte, None

    def registrar(self, xml, justificativa, n_seq=1):
        """Register the disagreement (610110) with this justification (15 to 255 characters)."""
        cte, xobs = self.verificar(xml, justificativa)
        return self._send(cte, DESACORDO_TP_EVENTO, xobs, n_seq)

    def cancelar(self, xml, protocolo_desacordo, n_seq=1):
        """Withdraw the disagreement registered under `protocolo_desacordo` (610111)."""
        if len(digits(protocolo_desacordo)) != 15:
            raise ValueError("O protocolo do desacordo a cancelar deve ter 15 dígitos: %s" % protocolo_desacordo)
        cte, _none = self.verificar(xml, tp_evento=CANCELA_DESACORDO_TP_EVENTO)
        return self._send(cte, CANCELA_DESACORDO_TP_EVENTO, protocolo_desacordo, n_seq)

    def _send(self, cte, tp_evento, detalhe, n_seq):
        url = cte_evento_url(cte_autorizador(cte.chave), self.homologacao)
        event_xml = build_evento_cte_xml(self.cnpj, cte.chave, tp_evento, detalhe, self.cert_path, self.password,
                                         n_seq=n_seq, now=self.clock(), tp_amb="2" if self.homologacao else "1")
        evento = parse_xml(event_xml)
        request = build_evento_cte_envelope(evento)
        response_log_path = write_request_log(self.folder.log_dir, request, "envio_desacordo_", "resposta_desacordo_")
        with make_session(self.cert_path, self.password) as session:
            response = post_soap(session, url, request, CTE_EVENTO_ACTION, EVENTO_USER_AGENT, response_log_path)
        answer = first(response, "retEventoCTe")
        if answer is None:
            answer = response
        resposta = RespostaDesacordo(text(answer, "cStat"), text(answer, "xMotivo"), text(answer, "nProt"),
                                     text(answer, "dhRegEvento"), tp_evento, n_seq)
        if resposta.registrado and first(response, "retEventoCTe") is not None:
            path = os.path.join(self.folder.xml_dir, own_cte_event_file_name(tp_evento, cte.chave, n_seq))
            os.makedirs(self.folder.xml_dir, exist_ok=True)
            outcome = write_whole_file(path, build_proc_evento_cte(evento, answer))
            resposta = resposta._replace(arquivo=outcome.caminho)
        elif resposta.ja_registrado:
            protocol = _DUPLICATE_PROTOCOL.search(resposta.motivo)
            moment = _DUPLICATE_MOMENT.search(resposta.motivo)
            resposta = resposta._replace(protocolo=protocol.group(1) if protocol else "",
                                         registrado_em=moment.group(1).strip() if moment else "")
        return resposta


# --------------------------------------------------------------------------
# Query by access key and full document retrieval
# --------------------------------------------------------------------------


DIST_CHAVE_USER_AGENT = "Borvalix/1.1"
RETRY_PAUSES_SECONDS = (3, 6, 10)

MSG_BUSCANDO_SEFAZ = "Buscando o XML completo na SEFAZ..."
MSG_REGISTRANDO_CIENCIA = "Registrando Ciência da Operação..."
MSG_AGUARDANDO_LIBERACAO = "Aguardando liberação do XML pela SEFAZ ({attempt}/3)..."
ERR_CHAVE_BLOQUEIO = (
    "A SEFAZ bloqueou temporariamente por consumo indevido. Aguarde uma hora antes de tentar novamente."
)
ERR_CANCELADA_SEM_XML = (
    "Esta NF-e foi cancelada pelo emitente e só o seu resumo foi recebido. A SEFAZ não libera o XML "
    "completo de uma NF-e cancelada (rejeição 653), por isso o DANFE não pode ser gerado."
)
ERR_XML_SEM_CIENCIA = (
    "A SEFAZ só libera o XML completo desta NF-e depois da Ciência da Operação, que não foi registrada."
)
ERR_XML_NAO_LIBERADO = (
    "A Ciência da Operação foi registrada, mas a SEFAZ ainda não liberou o XML completo. "
    "Aguarde alguns minutos e clique novamente em Visualizar DANFE."
)

# Everything a key reduction drops: the local search compares the key with a
# file's bytes stripped of these, so separators or lower case in an Id cannot
# hide a match.
_NOT_KEY_BYTES = bytes(b for b in range(256) if not chr(b).isascii() or not chr(b).isalnum())


ERR_DENEGADA_SEM_XML = (
    "Esta NF-e foi denegada e só o seu resumo foi recebido. A SEFAZ não libera o XML completo de uma NF-e "
    "denegada (rejeição 654), por isso o DANFE não pode ser gerado."
)
# What the service's refusals of a query by key mean for the user: none of them
# changes by asking again.
_CHAVE_RECUSADA = "A chave de acesso desta NF-e é inválida para a SEFAZ: confira-a."
RECUSAS_CHAVE = {
    "236": _CHAVE_RECUSADA, "614": _CHAVE_RECUSADA, "615": _CHAVE_RECUSADA, "616": _CHAVE_RECUSADA,
    "617": _CHAVE_RECUSADA, "618": _CHAVE_RECUSADA, "619": _CHAVE_RECUSADA,
    "217": "A SEFAZ não encontrou nenhuma NF-e com esta chave de acesso.",
    "632": ("A SEFAZ recebeu esta NF-e há mais de 90 dias e não a entrega mais para download: peça o XML ao "
            "fornecedor."),
    "640": "Esta empresa não é parte desta NF-e; a SEFAZ não permite que ela baixe o XML.",
    "641": "Esta NF-e foi emitida pela própria empresa; a SEFAZ não a entrega a quem a emitiu.",
    "653": "Esta NF-e foi cancelada; a SEFAZ não libera o XML completo de uma NF-e cancelada.",
    "654": "Esta NF-e foi denegada; a SEFAZ não libera o XML completo de uma NF-e denegada.",
}


class ConsultaChaveRecusada(RuntimeError):
    """The service refused a query by key for a reason that asking again does not change."""

    def __init__(self, message, cstat):
        super().__init__(message)
        self.cstat = cstat


def key_refusal_text(cstat, motivo):
    return "%s SEFAZ retornou %s: %s" % (RECUSAS_CHAVE[cstat], cstat, motivo)


def build_dist_chave_soap(cnpj, chave, cuf_autor):
    """Request bytes of the distribution query for one access key (consChNFe)."""
    dist = build_dist_dfe_int(cnpj, cuf_autor)
    cons = _nfe(dist, "consChNFe")
    _nfe(cons, "chNFe", str(chave))
    return build_dist_envelope(dist)


def _full_xml_key(root):
    # The key a document answers for as a full NF-e, or None for summaries and
    # events, which hold no infNFe.
    inf_nfe = first(root, "infNFe")
    if inf_nfe is None:
        return None
    return key_chars(inf_nfe.get("Id"))


def consultar_por_chave(folder, cnpj, cert_path, password, chave, cuf_autor, pacing=None):
    """Ask the distribution service for one key; give the saved full XML's path, or None.

    Documents of the answer are saved in order up to the first full NF-e of
    the key; those after it are left alone. A 137 answer ("nothing found")
    gives None even when it carries documents, which are saved all the same.
    With `pacing`, the query first takes one of the company's queries by key
    of the hour (ConsultaAdiada, nothing sent, when none is left) and a 656
    blocks the company there.
    """
    # Before the hour's budget is touched: the NF-e distribution never finds a CT-e by key.
    refuse_cte_key(chave, "a consulta por chave")
    if pacing is not None:
        pacing.take_key_query(cnpj)
    with make_session(cert_path, password) as session:
        request = build_dist_chave_soap(cnpj, chave, cuf_autor)
        response = soap_exchange(folder.log_dir, session, dist_url(), request, DIST_ACTION, DIST_CHAVE_USER_AGENT,
                                 "envio_chave_", "resposta_chave_")
    cstat = text(response, "cStat")
    motivo = text(response, "xMotivo")
    if cstat == "656":
        if pacing is not None:
            pacing.record_block(cnpj, kind="chave")
        raise SefazBloqueio(ERR_CHAVE_BLOQUEIO)
    if cstat in RECUSAS_CHAVE:
        raise ConsultaChaveRecusada(key_refusal_text(cstat, motivo), cstat)
    if cstat not in ("137", "138"):
        raise RuntimeError(f"SEFAZ retornou {cstat}: {motivo}")
    wanted = key_chars(chave)
    for doc_zip in response.iterdescendants("{*}docZip"):
        nsu, schema, data, root = decode_doc(doc_zip)
        # An answer by key may carry no NSU (or NSU 0): such a document is named from its key.
        path = save_doc_xml(folder.xml_dir, nsu, believed_schema(schema, root), data, root=root)
        if _full_xml_key(root) == wanted:
            return path if cstat == "138" else None
    return None


_DECLARED_ENCODING = re.compile(rb"""^<\?xml[^>]*?\sencoding\s*=\s*["']([^"']*)["']""")


def _spells_key_chars_as_ascii(encoding):
    # Encodings in which an ASCII letter or digit can only be written as its
    # own ASCII byte. Others (UTF-7 spells letters and digits in base64 too)
    # are left to the parser.
    name = encoding.lower().replace(b"-", b"").replace(b"_", b"")
    return name in (b"utf8", b"usascii", b"ascii", b"latin1") or name.startswith((b"iso8859", b"windows125"))


def _may_hold_key(data, key):
    # A cheap test before parsing: False only when no parse of these bytes can
    # yield an infNFe Id that reduces to `key`.
    if key in data:
        return True
    head = data[:4]
    text_start = data.lstrip(b"\xef\xbb\xbf \t\r\n")
    if b"\x00" in head or not text_start.startswith(b"<"):
        # Not an ASCII-compatible encoding (UTF-16, UTF-32, EBCDIC): only the
        # parser can tell.
        return True
    declared = _DECLARED_ENCODING.match(text_start[:512])
    if declared and not _spells_key_chars_as_ascii(declared.group(1)):
        return True
    if b"&#" in data or b"<!ENTITY" in data:
        # A character reference or an entity can spell the key out.
        return True
    return key in data.translate(None, _NOT_KEY_BYTES).upper()


def remember_full_xml(folder, chave, path):
    """Note that `path` holds (or may hold) the full XML of the key; checked when used."""
    key = key_chars(chave)
    if key and path:
        folder.known_full_xml[key] = path


def _full_xml_file_key(path, wanted_bytes):
    with open(path, "rb") as fh:
        data = fh.read()
    if not _may_hold_key(data, wanted_bytes):
        return None
    return _full_xml_key(parse_xml(data))


def find_full_xml(folder, chave):
    """Path of a saved full XML (infNFe) of the key in the company folder, or None.

    A path already known for the key is checked first; then every file of the
    xml folder, in listing order.
    """
    wanted = key_chars(chave)
    if not wanted:
        return None
    wanted_bytes = wanted.encode("ascii")
    known = folder.known_full_xml.get(wanted)
    if known:
        try:
            if _full_xml_file_key(known, wanted_bytes) == wanted:
                return known
        except (OSError, ValueError, etree.LxmlError):
            pass
    for path in glob.glob(os.path.join(glob.escape(folder.xml_dir), "*.xml")):
        try:
            if _full_xml_file_key(path, wanted_bytes) != wanted:
                continue
        except (OSError, ValueError, etree.LxmlError):
            continue
        remember_full_xml(folder, wanted, path)
        return path
    return None


def obter_xml_completo(folder, cnpj, cert_path, password, chave, cuf_autor, progress=None, sleep=time.sleep,
                       pacing=None, registrar_ciencia=True, on_ciencia=None, now=None):
    """Path of the full XML of the key: saved file, query by key, or the event and up to three
    more queries after pauses of 3, 6 and 10 seconds (taken through `sleep`). Never gives None.
    Every query by key goes through `pacing` when given (see `consultar_por_chave`).

    Without `registrar_ciencia` the event is not sent and a note the service
    holds back fails with its own message; a callable there is asked, only
    when the event is needed, whether to send it. `on_ciencia(cstat, motivo,
    protocolo, registrado_em)` learns that the event was registered; `now()`, when given, dates the event.
    """
    def report(message):
        if progress is not None:
            progress(message)

    found = find_full_xml(folder, chave)
    if found:
        return found
    refuse_cte_key(chave, "a consulta por chave")
    report(MSG_BUSCANDO_SEFAZ)
    found = consultar_por_chave(folder, cnpj, cert_path, password, chave, cuf_autor, pacing)
    if found:
        return found
    if callable(registrar_ciencia):
        registrar_ciencia = registrar_ciencia()
    if not registrar_ciencia:
        raise RuntimeError(ERR_XML_SEM_CIENCIA)
    report(MSG_REGISTRANDO_CIENCIA)
    accepted = enviar_ciencia_operacao(folder, cnpj, cert_path, password, chave, now=now() if now else None,
                                       on_answer=functools.partial(keep_own_events, folder.xml_dir))
    if on_ciencia is not None:
        on_ciencia(*accepted)
    for attempt, pause in enumerate(RETRY_PAUSES_SECONDS, start=1):
        report(MSG_AGUARDANDO_LIBERACAO.format(attempt=attempt))
        sleep(pause)
        found = consultar_por_chave(folder, cnpj, cert_path, password, chave, cuf_autor, pacing)
        if found:
            return found
    raise RuntimeError(ERR_XML_NAO_LIBERADO)



# --------------------------------------------------------------------------
# Cancellations and the recipient's manifestation in the register
# --------------------------------------------------------------------------

# A supplier's cancellation of the note (and by substitution).
CANCEL_TP_EVENTOS = ("110111", "110112")
CANCELADA_SIT_NFE = "3"
# The history record's word for the latest manifestation registered.
MANIFESTACAO_WORDS = {
    "210210": "Ciência",
    "210200": "Confirmada",
    "210220": "Desconhecida",
    "210240": "Não realizada",
    # The taker's disagreement with a CT-e, and its withdrawal.
    DESACORDO_TP_EVENTO: "Em desacordo",
    CANCELA_DESACORDO_TP_EVENTO: "Sem desacordo",
}
CIENCIA_WORD = MANIFESTACAO_WORDS[CIENCIA_TP_EVENTO]
# Deadlines counted from the note's authorisation: the Ciência where the
# states' rules limit it, and the conclusive answer.
CIENCIA_PRAZO_DIAS = 10
# The conclusive answer: 180 days from the authorisation (the event rules of the
# recipient's manifestation, with the two answers of each kind since August 2024).
MANIFESTACAO_PRAZO_DIAS = 180
# A note awaiting its conclusive answer is announced this many days before the deadline.
AVISO_PRAZO_DIAS = 15
# Fields of a history record that the register adds; a later query's record keeps them.
# Older Monitors ignore the ones they do not know.
REGISTER_FIELDS = ("cancelada", "motivo_cancelamento", "manifestacao", "manifestacao_em", "autorizacao",
                   "xml_completo", "cancelamento_em", "protocolo_cancelamento", "cancelamento_completo",
                   "revisada", "manifestacao_protocolo", "manifestacao_registro")
# How a cancellation became known: the full event (reason, date and protocol),
# the summary of the event (date and protocol) or the note's summary (nothing more).
CANCELAMENTO_EVENTO, CANCELAMENTO_RESUMO_EVENTO, CANCELAMENTO_SITUACAO = "evento", "resumo_evento", "situacao"
# Sections of the Monitor's state file.
OPCOES_SECTION = "opcoes"
CANCELAMENTOS_SECTION = "cancelamentos"
MANIFESTACOES_SECTION = "manifestacoes"
AVISOS_SECTION = "avisos_prazo"
AUTO_CIENCIA_OPTION = "ciencia_automatica"
DONT_ASK_CIENCIA_OPTION = "nao_perguntar_ciencia"


def is_cancelada(record):
    return isinstance(record, dict) and record.get("cancelada") is True


def is_nfe_record(record):
    """Whether a history record is an NF-e (model 55): a record that names no model is one."""
    return _field_text(record, "modelo", "55") in ("", "55")


def has_full_xml(record):
    """Whether the record's file is the full document (not its summary): a CT-e, CT-e OS or GTV-e
    comes whole, with no summary before it."""
    if record.get("xml_completo") is True:
        return True
    return _field_text(record, "schema").lower().startswith(("procnfe", "nfeproc", "proccte", "procgtve"))


def _event_registration(root):
    """(protocol, registration moment) of an event: its answer's, in a full event
    (the cancellation's own nProt is the note's protocol), else the summary's."""
    answer = first(root, "retEvento")
    if answer is not None:
        return text(answer, "nProt"), text(answer, "dhRegEvento")
    return text(root, "nProt"), text(root, "dhRecbto")


def document_fact(row, root):
    """What one received document tells the register beyond its summary, or None.

    Kinds: "cancelamento" (chave, motivo, em, protocolo, fonte), "manifestacao"
    (chave, tp_evento, n_seq, em, protocolo, registro), "nfe" (chave, arquivo,
    completo, autorizacao).
    """
    key = key_chars(_field_text(row, "chave"))
    if len(key) != 44:
        return None
    tp_evento = text(root, "tpEvento")
    if tp_evento:
        protocolo, registro = _event_registration(root)
        if tp_evento in CANCEL_TP_EVENTOS:
            full = first(root, "detEvento") is not None
            return {"tipo": "cancelamento", "chave": key, "motivo": text(root, "xJust") if full else "",
                    "em": text(root, "dhEvento"), "protocolo": protocolo,
                    "fonte": CANCELAMENTO_EVENTO if full else CANCELAMENTO_RESUMO_EVENTO}
        if tp_evento in DESC_EVENTO:
            answer = first(root, "retEvento")
            if answer is not None and text(answer, "cStat") not in EVENTO_ACCEPTED_CSTATS:
                return None
            return {"tipo": "manifestacao", "chave": key, "tp_evento": tp_evento,
                    "n_seq": int(digits(text(root, "nSeqEvento")) or 1), "em": text(root, "dhEvento"),
                    "protocolo": protocolo, "registro": registro}
        return None
    if text(root, "cSitNFe") == CANCELADA_SIT_NFE:
        return {"tipo": "cancelamento", "chave": key, "motivo": "", "em": "", "protocolo": "",
                "fonte": CANCELAMENTO_SITUACAO}
    if not row.get("autorizada"):
        return None
    return {"tipo": "nfe", "chave": key, "arquivo": _field_text(row, "arquivo"),
            "completo": _full_xml_key(root) == key, "autorizacao": text(root, "dhRecbto")}


# The more a source tells of a cancellation, the higher it ranks; a lesser one never overwrites it.
_CANCELAMENTO_RANK = {CANCELAMENTO_SITUACAO: 0, CANCELAMENTO_RESUMO_EVENTO: 1, CANCELAMENTO_EVENTO: 2}


def cancellation_of(fact):
    """What a history record keeps of a cancellation fact (or of one kept before its note)."""
    if not isinstance(fact, dict):
        return {}
    return {"motivo": _field_text(fact, "motivo"), "em": _field_text(fact, "em"),
            "protocolo": _field_text(fact, "protocolo"), "fonte": _field_text(fact, "fonte")}


def mark_cancelada(record, cancellation):
    """Mark a history record cancelled with what is known of its cancellation
    (`cancellation_of`, or a bare reason); True when the record changed."""
    if not isinstance(cancellation, dict):
        cancellation = {"motivo": cancellation or ""}
    before = {field: record.get(field) for field in REGISTER_FIELDS}
    record["cancelada"] = True
    known = _CANCELAMENTO_RANK.get(_field_text(record, "cancelamento_completo"), -1)
    rank = _CANCELAMENTO_RANK.get(cancellation.get("fonte", ""), -1)
    motivo = cancellation.get("motivo", "")
    if motivo or "motivo_cancelamento" not in record:
        record["motivo_cancelamento"] = motivo or _field_text(record, "motivo_cancelamento")
    if rank >= known:
        for field, name in (("cancelamento_em", "em"), ("protocolo_cancelamento", "protocolo")):
            if cancellation.get(name):
                record[field] = cancellation[name]
        if cancellation.get("fonte"):
            record["cancelamento_completo"] = cancellation["fonte"]
    return before != {field: record.get(field) for field in REGISTER_FIELDS}


def cancellation_text(record):
    """What is known of a note's cancellation, as the user reads it: when, the
    protocol and the reason, or what is not known yet and why."""
    em = format_date(_field_text(record, "cancelamento_em"))
    protocolo = _field_text(record, "protocolo_cancelamento")
    motivo = _field_text(record, "motivo_cancelamento")
    parts = []
    if em:
        parts.append("em %s" % em[:10])
    if protocolo:
        parts.append("protocolo %s" % protocolo)
    said = "Cancelada pelo emitente" + (" (%s)" % ", ".join(parts) if parts else "") + "."
    if motivo:
        return "%s Motivo: %s" % (said, motivo)
    if _field_text(record, "cancelamento_completo") == CANCELAMENTO_SITUACAO or not parts:
        return ("%s A data, o protocolo e o motivo ainda não são conhecidos: a SEFAZ enviou só o resumo da nota, "
                "com a situação cancelada." % said)
    return "%s O motivo ainda não é conhecido: a SEFAZ enviou só o resumo do evento de cancelamento." % said


def merged_record(old, new):
    """The record a later query stores over `old`: the new summary, keeping what the register added.

    A record that points at the full NF-e keeps pointing at it when only the
    summary comes again.
    """
    stored = dict(new)
    if not isinstance(old, dict):
        return stored
    for field in REGISTER_FIELDS:
        if field in old and field not in new:
            stored[field] = old[field]
    if has_full_xml(old) and not has_full_xml(new):
        stored["arquivo"] = _field_text(old, "arquivo")
        stored["xml_completo"] = True
    return stored


def _moment(value):
    try:
        return datetime.datetime.fromisoformat(str(value).replace("Z", "+00:00"))
    except (TypeError, ValueError):
        return None


# A stored date outside these years is damage: the deadlines counted from it would not fit a date.
_PLAUSIBLE_YEARS = range(1990, 9000)


def data_autorizacao(record):
    """The date the note was authorised: its protocol's time, else its date of issue; None unknown
    (a stored date beyond any note's is unknown too)."""
    moment = _moment(_field_text(record, "autorizacao"))
    if moment is None or moment.year not in _PLAUSIBLE_YEARS:
        try:
            moment = datetime.datetime.strptime(_field_text(record, "emissao"), "%d/%m/%Y %H:%M")
        except ValueError:
            return None
    return moment.date() if moment.year in _PLAUSIBLE_YEARS else None


def conclusive_deadline(authorised):
    """The last day on which the service takes a conclusive answer to a note authorised that day."""
    return authorised + datetime.timedelta(days=MANIFESTACAO_PRAZO_DIAS)


def prazo_manifestacao(record):
    """Last day for the conclusive answer, or None when the authorisation date is unknown."""
    authorised = data_autorizacao(record)
    return conclusive_deadline(authorised) if authorised else None


def prazo_ciencia(record):
    authorised = data_autorizacao(record)
    return authorised + datetime.timedelta(days=CIENCIA_PRAZO_DIAS) if authorised else None


# A CT-e has no recipient's manifestation: the taker's event is another, with rules of its own.
CTE_SEM_MANIFESTACAO = "Este documento é um CT-e; %s vale só para NF-e."


def aguardando_manifestacao(record):
    """A live NF-e with a Ciência and no conclusive answer yet."""
    return (_field_text(record, "manifestacao") == CIENCIA_WORD and not is_cancelada(record)
            and not is_cte_document(record))


def days_left_text(prazo, today):
    """How far off a deadline is, as the deadlines list says it."""
    left = (prazo - today).days
    if left > 1:
        return "faltam %d dias" % left
    if left == 1:
        return "falta 1 dia"
    if left == 0:
        return "vence hoje"
    return "venceu há %d dia%s" % (-left, "" if left == -1 else "s")


def prazo_text(record, today=None):
    """The PRAZO cell of a note awaiting its conclusive answer: the last day and, given
    today, how far off it is; "" for other notes."""
    prazo = prazo_manifestacao(record) if aguardando_manifestacao(record) else None
    if prazo is None:
        return ""
    shown = prazo.strftime("%d/%m/%Y")
    return shown if today is None else "%s (%s)" % (shown, days_left_text(prazo, today))


def prazo_proximo(record, today):
    """Whether a note awaiting its conclusive answer is within the last 15 days of its deadline (or past it)."""
    prazo = prazo_manifestacao(record) if aguardando_manifestacao(record) else None
    return prazo is not None and today >= prazo - datetime.timedelta(days=AVISO_PRAZO_DIAS)


def manifestacao_refusal(record, entry, tp_evento, today):
    """Why the Monitor does not send this event now (a text), or None; `entry` is the note's event log.

    Follows the service's rules, so that nothing it would refuse goes out:
    a cancelled note, the deadlines, a Ciência after a conclusive answer, at
    most two events of each conclusive type, and an event refused before.
    """
    nome = EVENTO_NOMES[tp_evento]
    if is_cte_document(record):
        return CTE_SEM_MANIFESTACAO % nome
    if is_cancelada(record):
        return "Esta NF-e foi cancelada pelo emitente; a SEFAZ não aceita %s de uma nota cancelada." % nome
    registrados = entry.get("registrados", {})
    if tp_evento == CIENCIA_TP_EVENTO:
        if any(registrados.get(tp) for tp in CONCLUSIVE_TP_EVENTOS):
            return "Esta NF-e já tem uma manifestação conclusiva; a SEFAZ não aceita mais a Ciência da Operação."
        if registrados.get(tp_evento):
            return "A Ciência da Operação desta NF-e já está registrada."
        prazo = prazo_ciencia(record)
    else:
        if registrados.get(tp_evento, 0) >= 2:
            return "Esta NF-e já tem duas manifestações deste tipo, o máximo que a SEFAZ aceita."
        prazo = prazo_manifestacao(record)
    if prazo is not None and today > prazo:
        return "O prazo para registrar %s terminou em %s." % (nome, prazo.strftime("%d/%m/%Y"))
    refused = entry.get("recusados", {}).get("%s:%d" % (tp_evento, proximo_n_seq(entry, tp_evento)))
    if refused:
        return "A SEFAZ já recusou este evento (%s); ele não será enviado de novo." % refused
    return None


def proximo_n_seq(entry, tp_evento):
    return entry.get("registrados", {}).get(tp_evento, 0) + 1


def record_evento_answer(entry, tp_evento, n_seq, cstat, motivo):
    """Keep the service's answer in the note's event log; True when the event counts as registered.

    A duplicate (573) means the service holds that very event already.
    """
    if cstat in EVENTO_ACCEPTED_CSTATS or cstat == "573":
        registrados = entry.setdefault("registrados", {})
        registrados[tp_evento] = max(registrados.get(tp_evento, 0), n_seq)
        return True
    if cstat not in EVENTO_RELOGIO_CSTATS:
        entry.setdefault("recusados", {})["%s:%d" % (tp_evento, n_seq)] = "%s: %s" % (cstat, motivo)
    return False


def mark_manifestacao(record, tp_evento, when, protocolo="", registro=""):
    """The record's latest manifestation becomes this one, with the protocol and the
    moment the service registered it, unless a later one is already there."""
    shown = _moment(_field_text(record, "manifestacao_em"))
    moment = _moment(when)
    if shown is not None and moment is not None and shown.tzinfo and moment.tzinfo and moment < shown:
        return False
    before = [record.get(field) for field in REGISTER_FIELDS]
    same = record.get("manifestacao") == MANIFESTACAO_WORDS[tp_evento] and record.get("manifestacao_em") == when
    record["manifestacao"] = MANIFESTACAO_WORDS[tp_evento]
    record["manifestacao_em"] = when
    if protocolo or not same:
        record["manifestacao_protocolo"] = protocolo
        record["manifestacao_registro"] = registro
    return before != [record.get(field) for field in REGISTER_FIELDS]


def ciencia_candidates(historico, entries, today, passed=None):
    """Keys of live summary-only notes without any manifestation, within the Ciência deadline.

    `passed` (a set) collects the members whose deadline is over, so that later
    calls skip them without reading their dates again.
    """
    found = []
    for member, record in historico.items():
        if passed is not None and member in passed:
            continue
        if not isinstance(record, dict) or has_full_xml(record) or is_cancelada(record):
            continue
        if _field_text(record, "manifestacao") or not shown_key(record) or is_cte_document(record, member):
            continue
        key = key_chars(member)
        prazo = prazo_ciencia(record)
        if prazo is not None and today > prazo:
            if passed is not None:
                passed.add(member)
            continue
        if manifestacao_refusal(record, entries.get(key, {}), CIENCIA_TP_EVENTO, today):
            continue
        found.append(key)
    return found


# What a deadline is for: the recipient's conclusive answer to an NF-e, or the
# taker's disagreement with a CT-e.
PRAZO_MANIFESTACAO, PRAZO_DESACORDO = "manifestacao", "desacordo"


class PrazoAviso(NamedTuple):
    """A note whose conclusive answer (or a CT-e whose taker's disagreement) is due soon: its key, its
    history record, the last day, and which deadline it is."""

    chave: str
    registro: dict
    prazo: datetime.date
    tipo: str = PRAZO_MANIFESTACAO


def deadlines_due(historico, avisados, today):
    """The PrazoAviso of notes awaiting a conclusive answer whose deadline is near and not yet announced."""
    due = []
    for member, record in historico.items():
        # Run after every query over years of notes: the few with a Ciência are found first.
        if type(record) is not dict or record.get("manifestacao") != CIENCIA_WORD or is_cancelada(record):
            continue
        if is_cte_document(record, member):
            continue
        prazo = prazo_manifestacao(record)
        key = key_chars(member)
        if prazo is None or avisados.get(key) == prazo.isoformat():
            continue
        if today >= prazo - datetime.timedelta(days=AVISO_PRAZO_DIAS):
            due.append(PrazoAviso(key, record, prazo))
    return due



# The taker's last days to disagree with a CT-e are announced this many days before the deadline.
AVISO_DESACORDO_DIAS = 5
EM_DESACORDO_WORD = MANIFESTACAO_WORDS[DESACORDO_TP_EVENTO]
DESACORDO_WORDS = (EM_DESACORDO_WORD, MANIFESTACAO_WORDS[CANCELA_DESACORDO_TP_EVENTO])


def papeis_do_registro(record):
    """The company's roles in a CT-e, as the record lists them ("destinatário, tomador")."""
    return {part.strip() for part in _field_text(record, "papel").split(",") if part.strip()}


def is_tomador(record):
    """Whether the company is the taker of a CT-e or CT-e OS the record stands for (so it may disagree)."""
    return (isinstance(record, dict) and modelo_do_registro(record) in DESACORDO_MODELOS
            and "tomador" in papeis_do_registro(record))


def cte_cancelado(record):
    return is_cancelada(record) or _field_text(record, "situacao").lower().startswith("cancelad")


def prazo_desacordo(record):
    """The last day the taker may disagree with the CT-e (45 days from its authorisation), or None unknown."""
    authorised = data_autorizacao(record)
    return authorised + datetime.timedelta(days=DESACORDO_PRAZO_DIAS) if authorised else None


def cte_substituidos(historico):
    """The keys of the CT-e that a later CT-e substitutes or annuls (the service takes no disagreement then)."""
    return set(substituted_ctes(historico))


def desacordo_possivel(record, today, substituido):
    """Whether the taker may still register a disagreement with this CT-e (the service's rules, as the
    register knows them): its taker, not cancelled, not substituted, within 45 days, none in force."""
    if not is_tomador(record) or cte_cancelado(record) or substituido:
        return False
    if record.get("manifestacao") == EM_DESACORDO_WORD:
        return False
    prazo = prazo_desacordo(record)
    return prazo is None or today <= prazo


def desacordo_prazos(historico, today, passed=None):
    """The PrazoAviso of every CT-e whose taker may still disagree and has not: the taker's
    obligations, soonest first. `passed` (a set) collects the keys past their deadline, so that
    later calls skip them without reading their dates again."""
    found, substituidos = [], None
    for member, record in historico.items():
        if type(record) is not dict or record.get("modelo") not in DESACORDO_MODELOS:
            continue
        if passed is not None and member in passed:
            continue
        if record.get("manifestacao") in DESACORDO_WORDS or not is_tomador(record) or cte_cancelado(record):
            continue
        prazo = prazo_desacordo(record)
        if prazo is None:
            continue
        if today > prazo:
            if passed is not None:
                passed.add(member)
            continue
        if substituidos is None:
            substituidos = cte_substituidos(historico)
        key = key_chars(member)
        if key not in substituidos:
            found.append(PrazoAviso(key, record, prazo, PRAZO_DESACORDO))
    found.sort(key=lambda aviso: (aviso.prazo, aviso.chave))
    return found


def desacordo_deadlines_due(historico, avisados, today, passed=None):
    """The taker's disagreement deadlines that end within AVISO_DESACORDO_DIAS and were not announced."""
    limit = today + datetime.timedelta(days=AVISO_DESACORDO_DIAS)
    return [aviso for aviso in desacordo_prazos(historico, today, passed)
            if aviso.prazo <= limit and avisados.get(aviso.chave) != aviso.prazo.isoformat()]


def desacordo_deadlines_text(avisos):
    """The notification of the taker's last days to disagree: one CT-e named, several counted."""
    first_ = min(avisos, key=lambda aviso: aviso.prazo)
    if len(avisos) == 1:
        return ("O prazo para registrar desacordo com o CT-e %s de %s termina em %s."
                % (_field_text(first_.registro, "numero"), _field_text(first_.registro, "fornecedor"),
                   first_.prazo.strftime("%d/%m/%Y")))
    return ("%d CT-e em que a empresa é tomadora só aceitam desacordo até %s (o primeiro até %s)."
            % (len(avisos), max(aviso.prazo for aviso in avisos).strftime("%d/%m/%Y"),
               first_.prazo.strftime("%d/%m/%Y")))


class NoteObligations:
    """What the register knows about notes beyond their summaries, kept in the company's state file.

    Cancellations that came before their note, each note's log of recipient's
    events (registered and refused), the options and the deadlines already
    announced. Works on the history map it is given; its callers save the history.
    """

    def __init__(self, historico, folder, clock=datetime.datetime.now):
        self.historico = historico
        self.folder = folder
        self.clock = clock
        self._save = folder.save_section
        self.opcoes = folder.load_section(OPCOES_SECTION)
        self.pendentes = folder.load_section(CANCELAMENTOS_SECTION)
        self.eventos = folder.load_section(MANIFESTACOES_SECTION)
        self.avisados = folder.load_section(AVISOS_SECTION)
        self._ciencia_passed = set()  # members past the Ciência deadline, never candidates again
        self._desacordo_passed = set()  # CT-e past the taker's deadline, never listed again

    def today(self):
        return self.clock().date()

    def option(self, name):
        return self.opcoes.get(name) is True

    def set_option(self, name, value):
        self.opcoes[name] = bool(value)
        self._save(OPCOES_SECTION, self.opcoes)

    def note_arrived(self, key, record):
        """A note entering the history takes a cancellation that came before it."""
        pending = self.pendentes.pop(key, None)
        if pending is None:
            return False
        mark_cancelada(record, cancellation_of(pending))
        self._save(CANCELAMENTOS_SECTION, self.pendentes)
        return True

    def apply_facts(self, facts):
        """Apply what a query's documents said: (keys whose records changed, keys newly cancelled)."""
        changed, cancelled = [], []
        pending_changed = False
        for fact in facts:
            key = fact["chave"]
            record = self.historico.get(key)
            if fact["tipo"] == "cancelamento":
                if not isinstance(record, dict):
                    # Kept as a record would keep it, until the note arrives.
                    held = {}
                    mark_cancelada(held, cancellation_of(self.pendentes.get(key)))
                    mark_cancelada(held, cancellation_of(fact))
                    self.pendentes[key] = {"motivo": held["motivo_cancelamento"],
                                           "em": _field_text(held, "cancelamento_em"),
                                           "protocolo": _field_text(held, "protocolo_cancelamento"),
                                           "fonte": _field_text(held, "cancelamento_completo")}
                    pending_changed = True
                    continue
                was_cancelled = is_cancelada(record)
                if mark_cancelada(record, cancellation_of(fact)):
                    changed.append(key)
                if not was_cancelled:
                    cancelled.append(key)
            elif not isinstance(record, dict):
                continue
            elif fact["tipo"] == "manifestacao":
                registrados = self.eventos.setdefault(key, {}).setdefault("registrados", {})
                registrados[fact["tp_evento"]] = max(registrados.get(fact["tp_evento"], 0), fact["n_seq"])
                if mark_manifestacao(record, fact["tp_evento"], fact["em"], fact.get("protocolo", ""),
                                     fact.get("registro", "")):
                    changed.append(key)
            else:
                if fact["autorizacao"] and not record.get("autorizacao"):
                    record["autorizacao"] = fact["autorizacao"]
                    changed.append(key)
                if fact["completo"] and fact["arquivo"]:
                    remember_full_xml(self.folder, key, fact["arquivo"])
                if fact["completo"] and fact["arquivo"] and not has_full_xml(record):
                    record["arquivo"] = fact["arquivo"]
                    record["xml_completo"] = True
                    changed.append(key)
        if pending_changed:
            self._save(CANCELAMENTOS_SECTION, self.pendentes)
        if any(fact["tipo"] == "manifestacao" for fact in facts):
            self._save(MANIFESTACOES_SECTION, self.eventos)
        return list(dict.fromkeys(changed)), cancelled

    def full_xml_found(self, key, path):
        """The full NF-e of a note was saved (by a query by key): its record points at it."""
        remember_full_xml(self.folder, key, path)
        record = self.historico.get(key)
        if not isinstance(record, dict) or (has_full_xml(record) and _field_text(record, "arquivo") == path):
            return False
        record["arquivo"] = path
        record["xml_completo"] = True
        return True

    def ciencia_needless(self, key):
        """Whether sending a Ciência for this note is known to be refused or useless.

        True after the service refused it (it is never sent again) and after a
        conclusive answer, which releases the full XML by itself.
        """
        entry = self.eventos.get(key, {})
        registrados = entry.get("registrados", {})
        return bool(entry.get("recusados", {}).get("%s:1" % CIENCIA_TP_EVENTO)
                    or any(registrados.get(tp) for tp in CONCLUSIVE_TP_EVENTOS))

    def refusal(self, key, tp_evento):
        if is_cte_key(key):
            return CTE_SEM_MANIFESTACAO % EVENTO_NOMES[tp_evento]
        return manifestacao_refusal(self.historico.get(key, {}), self.eventos.get(key, {}), tp_evento, self.today())

    def next_n_seq(self, key, tp_evento):
        return proximo_n_seq(self.eventos.get(key, {}), tp_evento)

    def record_answer(self, key, tp_evento, n_seq, cstat, motivo, when, protocolo="", registro=""):
        """Keep the service's answer to one event; True when it counts as registered."""
        registered = record_evento_answer(self.eventos.setdefault(key, {}), tp_evento, n_seq, cstat, motivo)
        self._save(MANIFESTACOES_SECTION, self.eventos)
        record = self.historico.get(key)
        if registered and isinstance(record, dict):
            mark_manifestacao(record, tp_evento, when, protocolo, registro)
        return registered

    def ciencia_batches(self, only=None):
        """The automatic Ciência's events, in batches of at most 20; `only` limits them to these keys."""
        keys = ciencia_candidates(self.historico, self.eventos, self.today(), self._ciencia_passed)
        if only is not None:
            wanted = {key_chars(key) for key in only}
            keys = [key for key in keys if key in wanted]
        events = [(key, CIENCIA_TP_EVENTO, None, 1) for key in keys]
        return [events[start:start + EVENTOS_POR_LOTE] for start in range(0, len(events), EVENTOS_POR_LOTE)]

    def deadlines_to_announce(self):
        """The PrazoAviso of notes whose conclusive answer is due within 15 days, and of CT-e whose
        taker's disagreement ends within 5, each once."""
        due = deadlines_due(self.historico, self.avisados, self.today())
        due += desacordo_deadlines_due(self.historico, self.avisados, self.today(), self._desacordo_passed)
        if due:
            for aviso in due:
                self.avisados[aviso.chave] = aviso.prazo.isoformat()
            self._save(AVISOS_SECTION, self.avisados)
        return due

    def desacordo_prazos(self):
        """The CT-e whose taker may still disagree, each with its last day (PrazoAviso), soonest first."""
        return desacordo_prazos(self.historico, self.today(), self._desacordo_passed)

    def record_desacordo(self, key, resposta, when):
        """Keep a taker's event the service registered (or holds already, 631); True when it counts.

        The CT-e's record shows it as its manifestation ("Em desacordo", "Sem desacordo") with
        the protocol, which the withdrawal names.
        """
        if not (resposta.registrado or resposta.ja_registrado):
            return False
        registrados = self.eventos.setdefault(key, {}).setdefault("registrados", {})
        registrados[resposta.tp_evento] = max(registrados.get(resposta.tp_evento, 0), resposta.n_seq)
        self._save(MANIFESTACOES_SECTION, self.eventos)
        record = self.historico.get(key)
        if isinstance(record, dict):
            mark_manifestacao(record, resposta.tp_evento, when, resposta.protocolo, resposta.registrado_em)
        return True



# --------------------------------------------------------------------------
# DANFE
# --------------------------------------------------------------------------

# The DANFE follows the official portrait layout: the receipt stub, the
# identification with the key's barcode, then the blocks in their fixed order.
# Everything is drawn straight on the page canvas and every block and row is
# measured before the first page is drawn, so "FOLHA x/y" is known up front and
# a note of hundreds of items renders in a fraction of a second. Nothing is cut
# and nothing is shrunk below the layout's sizes: a value that does not fit its
# box wraps, breaking a word that is wider than the box, and the box grows.

# Times is the layout's face; both are PDF standard fonts, referenced, not embedded.
DANFE_FONT = "Times-Roman"
DANFE_FONT_BOLD = "Times-Bold"
# Type sizes, in points, at or above the layout's minimums: 5 for block titles
# and the products' column names, 6 for every other field name.
DANFE_TITLE_SIZE = 6
DANFE_LABEL_SIZE = 6
DANFE_COLUMN_LABEL_SIZE = 5.5
# Field values start at the first size and shrink to the second before they wrap.
DANFE_VALUE_SIZE = 9
DANFE_VALUE_MIN_SIZE = 7
# Item rows are set at the largest of these sizes that needs no more sheets
# than the smallest.
DANFE_ITEM_SIZES = (7, 6.5, 6)
DANFE_NOTES_SIZE = 7
DANFE_AUTHENTICITY = ("Consulta de autenticidade no portal nacional da NF-e "
                      "www.nfe.fazenda.gov.br/portal ou no site da Sefaz Autorizadora")
# A note issued on security paper (FS-IA, FS-DA) says so on its DANFE, and
# carries its data in a second barcode.
DANFE_CONTINGENCY_FORMS = ("2", "5")
DANFE_CONTINGENCY_NOTICE = "DANFE em Contingência - Impresso em decorrência de problemas técnicos"
DANFE_FREIGHT = {
    "0": "0 - REMETENTE", "1": "1 - DESTINATÁRIO", "2": "2 - TERCEIROS",
    "3": "3 - PRÓPRIO REMETENTE", "4": "4 - PRÓPRIO DESTINATÁRIO", "9": "9 - SEM FRETE",
}
# Products table: (column name, width in mm or None for what the others leave,
# item field, alignment).
DANFE_PRODUCT_COLUMNS = (
    ("CÓDIGO PRODUTO", 14, "codigo", "left"),
    ("DESCRIÇÃO DO PRODUTO / SERVIÇO", None, "descricao", "left"),
    ("NCM/SH", 11, "ncm", "center"),
    ("O/CST", 9, "cst", "center"),
    ("CFOP", 7, "cfop", "center"),
    ("UN", 7, "unidade", "center"),
    ("QUANT.", 13, "quantidade", "right"),
    ("VALOR UNIT.", 14, "valor_unitario", "right"),
    ("VALOR TOTAL", 14, "valor_total", "right"),
    ("B.CÁLC. ICMS", 14, "bc_icms", "right"),
    ("VALOR ICMS", 12, "valor_icms", "right"),
    ("VALOR IPI", 11, "valor_ipi", "right"),
    ("ALÍQ. ICMS", 8, "aliq_icms", "right"),
    ("ALÍQ. IPI", 8, "aliq_ipi", "right"),
)
# A plain decimal number, optionally with an exponent; anything else (grouped
# Brazilian amounts, "nan", "1_000") is not an amount and prints as written.
_DECIMAL_NUMBER = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
_INFINITIES = (float("inf"), float("-inf"))
_BRAZILIAN_SEPARATORS = str.maketrans(",.", ".,")


def money_br(value):
    """An amount in Brazilian form: 1234.5 -> "1.234,50"; a non-number comes back as it was."""
    if value is None or str(value) == "":
        value = "0"
    candidate = str(value).replace(",", ".").strip()
    if not _DECIMAL_NUMBER.fullmatch(candidate):
        return value
    amount = float(candidate)
    if amount in _INFINITIES:  # an exponent beyond the double's range
        return value
    # The fixed-point print rounds the double itself: 2.675 is 2.67499... and gives 2,67.
    return f"{amount:,.2f}".translate(_BRAZILIAN_SEPARATORS)


def _decimal_br(value, least, most):
    """A decimal in Brazilian form with `least` to `most` decimals: those the value
    holds, trailing zeros dropped; "" for an empty value, a non-number as written."""
    if value is None or not str(value).strip():
        return ""
    candidate = str(value).replace(",", ".").strip()
    if not _DECIMAL_NUMBER.fullmatch(candidate):
        return value
    try:
        number = decimal.Decimal(candidate).quantize(decimal.Decimal(1).scaleb(-most), decimal.ROUND_HALF_UP)
    except decimal.InvalidOperation:  # beyond any sensible size
        return value
    whole, _point, fraction = f"{abs(number):f}".partition(".")
    fraction = fraction.rstrip("0").ljust(least, "0")
    sign = "-" if number < 0 else ""
    grouped = f"{int(whole):,}".replace(",", ".")
    return f"{sign}{grouped},{fraction}" if fraction else f"{sign}{grouped}"


def unit_value_br(value):
    """A unit value as the document states it: 16.2500000000 -> 16,25; 16.2537 -> 16,2537."""
    return _decimal_br(value, 2, 10)


def quantity_br(value):
    """A quantity as the document states it: 8.0000 -> 8,00; 0.125 -> 0,125."""
    return _decimal_br(value, 2, 4)


def _cnpj_mask(chars):
    return f"{chars[:2]}.{chars[2:5]}.{chars[5:8]}/{chars[8:12]}-{chars[12:]}"


def format_cnpj_cpf(value):
    """A CNPJ (letters allowed in it) or CPF with its mask; any other length as its bare digits."""
    chars = key_chars(value)
    if len(chars) == 14:
        return _cnpj_mask(chars)
    # Only a CNPJ may hold letters: anything else is read by its digits alone,
    # so a stray letter neither hides a CPF nor reaches the page.
    numbers = digits(value)
    if len(numbers) == 14:
        return _cnpj_mask(numbers)
    if len(numbers) == 11:
        return f"{numbers[:3]}.{numbers[3:6]}.{numbers[6:9]}-{numbers[9:]}"
    return numbers


def format_cep(value):
    numbers = digits(value)
    return f"{numbers[:5]}-{numbers[5:]}" if len(numbers) == 8 else (value or "")


def format_phone(value):
    """(11) 3333-4444, (19) 98888-7777; a number of another length as its digits."""
    numbers = digits(value)
    if len(numbers) in (10, 11):
        return f"({numbers[:2]}) {numbers[2:-4]}-{numbers[-4:]}"
    if len(numbers) in (8, 9):
        return f"{numbers[:-4]}-{numbers[-4:]}"
    return numbers


def format_nf_number(value):
    """The note's number as 000.000.000."""
    numbers = digits(value)
    if not numbers or len(numbers) > 9:
        return numbers
    padded = numbers.zfill(9)
    return f"{padded[:3]}.{padded[3:6]}.{padded[6:]}"


def _danfe_moment(value):
    """(date, time) of an ISO date or date-time; a date alone has no time."""
    if not value:
        return "", ""
    try:
        moment = datetime.datetime.fromisoformat(value.replace("Z", "+00:00"))
    except ValueError:
        return value, ""
    has_time = "T" in value or " " in value.strip()
    return moment.strftime("%d/%m/%Y"), moment.strftime("%H:%M:%S") if has_time else ""


def _danfe_fold(value):
    """A value from the XML on one line: line breaks and runs of white space become single spaces."""
    return " ".join(str(value).split())


def _danfe_group(node, name):
    """The first child of `node` with this local name; without one, `node` itself stands in."""
    return next(node.iterchildren("{*}" + name), node)


def _danfe_child(node, name):
    return None if node is None else next(node.iterchildren("{*}" + name), None)


def _danfe_joined(group, names, separator):
    return separator.join(part for part in (text(group, name) for name in names) if part)


def _money_if_any(value):
    """An amount that the document may leave out: empty stays empty."""
    return money_br(value) if value else ""


def _danfe_parse(xml_path):
    """The document's root element, parsed safely. Python opens the file so that a
    data folder below a user name with accents reads the same on every system."""
    with open(xml_path, "rb") as handle:
        return parse_xml(handle.read())


def _danfe_item(det):
    prod = _danfe_group(det, "prod")
    imposto = _danfe_group(det, "imposto")
    # Each tax's amounts come from its own group only: an item without an ICMS
    # base shows none rather than the IPI's or the IBS/CBS's.
    icms = first(imposto, "ICMS")
    ipi = first(imposto, "IPI")
    return {
        "codigo": text(prod, "cProd"),
        "descricao": _danfe_fold(text(prod, "xProd")),
        "info": _danfe_fold(text(det, "infAdProd")),
        "ncm": text(prod, "NCM"),
        "cst": text(icms, "orig") + (text(icms, "CSOSN") or text(icms, "CST")),
        "cfop": text(prod, "CFOP"),
        "unidade": text(prod, "uCom"),
        "quantidade": quantity_br(text(prod, "qCom")),
        "valor_unitario": unit_value_br(text(prod, "vUnCom")),
        "valor_total": money_br(text(prod, "vProd")),
        "bc_icms": _money_if_any(text(icms, "vBC")),
        "valor_icms": _money_if_any(text(icms, "vICMS")),
        "valor_ipi": _money_if_any(text(ipi, "vIPI")),
        "aliq_icms": _decimal_br(text(icms, "pICMS"), 2, 4),
        "aliq_ipi": _decimal_br(text(ipi, "pIPI"), 2, 4),
    }


def _danfe_recipient_doc(dest):
    if dest is None:
        return ""
    document = text(dest, "CNPJ") or text(dest, "CPF")
    # A recipient abroad has neither: its foreign identification stands there.
    return format_cnpj_cpf(document) if document else text(dest, "idEstrangeiro")


def _danfe_volumes(transp):
    volumes = [] if transp is None else list(transp.iterchildren("{*}vol"))

    def total(name, places):
        amounts = [text(vol, name) for vol in volumes if text(vol, name)]
        if not amounts:
            return ""
        try:
            return _decimal_br(str(sum(decimal.Decimal(a.replace(",", ".")) for a in amounts)), places, places)
        except decimal.InvalidOperation:
            return amounts[0]

    def first_of(name):
        return next((text(vol, name) for vol in volumes if text(vol, name)), "")

    return {"quantidade": total("qVol", 0), "especie": first_of("esp"), "marca": first_of("marca"),
            "numeracao": first_of("nVol"), "peso_bruto": total("pesoB", 3), "peso_liquido": total("pesoL", 3)}


class _DanfeFonts:
    """reportlab's canvas, metrics and barcode, loaded on the first DANFE so that
    the window starts without paying for the PDF library."""

    def __init__(self):
        from reportlab import rl_config
        from reportlab.graphics.barcode.code128 import Code128
        from reportlab.lib.pagesizes import A4
        from reportlab.pdfbase.pdfmetrics import getFont, stringWidth
        from reportlab.pdfgen.canvas import Canvas

        self.Canvas, self.Code128, self.A4, self.rl_config = Canvas, Code128, A4, rl_config
        self._library_width = stringWidth
        # The standard fonts' widths by byte of their Windows encoding: measuring
        # every cell through this table is several times faster than the library's
        # pure-Python measure, which a note of hundreds of items would feel.
        self._widths = {name: getFont(name).widths for name in (DANFE_FONT, DANFE_FONT_BOLD)}

    def string_width(self, value, font, size):
        try:
            encoded = value.encode("cp1252")
        except UnicodeEncodeError:
            return self._library_width(value, font, size)
        return sum(map(self._widths[font].__getitem__, encoded)) * size / 1000

    def _fitting_prefix(self, word, font, size, room):
        """The longest start of `word` no wider than `room`."""
        used = 0.0
        for end, char in enumerate(word):
            used += self.string_width(char, font, size)
            if used > room:
                return word[:end]
        return word

    def wrap_glued(self, value, font, size, width):
        """[(line, glued)] of `value` within `width`: broken at spaces, and a word
        wider than the line broken between its characters, filling the line it
        starts on. `glued` says the line ends inside a word, the next line going
        on with it without a space."""
        width_of = self.string_width
        value = " ".join(value.split())
        if width_of(value, font, size) <= width:
            return [(value, False)] if value else []
        space = width_of(" ", font, size)
        lines, line, used = [], [], 0.0
        for word in value.split():
            word_width = width_of(word, font, size)
            needed = (space if line else 0) + word_width
            if used + needed <= width:
                line.append(word)
                used += needed
                continue
            if word_width <= width:
                lines.append((" ".join(line), False))
                line, used = [word], word_width
                continue
            rest = word
            if line:
                piece = self._fitting_prefix(rest, font, size, width - used - space)
                if piece:
                    line.append(piece)
                    rest = rest[len(piece):]
                lines.append((" ".join(line), bool(piece)))
            while True:
                piece = self._fitting_prefix(rest, font, size, width) or rest[0]
                rest = rest[len(piece):]
                if not rest:
                    line, used = [piece], width_of(piece, font, size)
                    break
                lines.append((piece, True))
        if line:
            lines.append((" ".join(line), False))
        return lines

    def wrap(self, value, font, size, width):
        return [line for line, _glued in self.wrap_glued(value, font, size, width)]

    def fit(self, value, font, size, smallest, width, lines_allowed=1):
        """(size, lines): the largest size from `size` down to `smallest`, in half
        points, at which `value` stands in `lines_allowed` lines of `width` without
        a broken word; failing that, `smallest` in as many lines as it takes."""
        value = " ".join(value.split())
        if self.string_width(value, font, size) <= width:
            return size, [value] if value else []
        current = size
        while current >= smallest:
            lines = self.wrap_glued(value, font, current, width)
            if len(lines) <= lines_allowed and not any(glued for _line, glued in lines):
                return current, [line for line, _glued in lines]
            current -= 0.5
        return smallest, self.wrap(value, font, smallest, width)


@functools.lru_cache(maxsize=None)
def _danfe_fonts():
    return _DanfeFonts()


_MM = 72 / 25.4
# Where a text's glyphs stand about its baseline, as parts of its size (Times).
_ASCENT, _DESCENT = 0.78, 0.22
_LEADING = 1.1


def danfe_canvas(fonts, pdf_path, title):
    canvas = fonts.Canvas(pdf_path, pagesize=fonts.A4, pageCompression=1,
                          initialFontName=DANFE_FONT, initialFontSize=DANFE_VALUE_SIZE)
    canvas.setTitle(title)
    canvas.setSubject("Documento Auxiliar da Nota Fiscal Eletrônica")
    return canvas


class _DanfeRenderer:
    """Draws one note's DANFE: measures the blocks and rows into sheets, then
    draws each sheet."""

    MARGIN = 5 * _MM
    ROW = 6.2 * _MM           # the least height of a row of fields
    TITLE = 3 * _MM           # a block's title line
    IDENTIFICATION = 33 * _MM
    ISSUER_WIDTH, TITLE_WIDTH = 72 * _MM, 34 * _MM
    BARCODE_BOX, KEY_BOX = 13 * _MM, 8 * _MM
    LABEL_SPACE = 7.2         # points from a field's top to its value
    PAD = 1.5                 # points of inner margin of a field
    RESERVED_WIDTH = 64 * _MM
    NOTES_LINE = DANFE_NOTES_SIZE * _LEADING
    NOTES_MIN_LINES = 3
    ITEM_PAD = 0.9            # points of inner margin of a products cell
    DUPLICATES_PER_ROW = 6
    KIND, SUBJECT = "DANFE", "Documento Auxiliar da Nota Fiscal Eletrônica"

    def __init__(self, fonts, note, pdf_path, cancelada, canvas=None):
        self.f, self.note, self.cancelada = fonts, note, cancelada
        self.page_width, self.page_height = fonts.A4
        self.width = self.page_width - 2 * self.MARGIN
        self.left = self.MARGIN
        # Given a canvas, the note's sheets follow what it holds and the owner saves it.
        self.owns_canvas = canvas is None
        self.canvas = canvas if canvas is not None else danfe_canvas(fonts, pdf_path, f"{self.KIND} {note['chave']}")
        if self.owns_canvas:
            self.canvas.setSubject(self.SUBJECT)
        self.columns = self._product_columns()
        self._fits = {}

    # -- text ------------------------------------------------------------------

    def lines_at(self, x, top, width, lines, font, size, align="left", leading=_LEADING):
        """Draws `lines` from `top` down; returns where a further line would start."""
        c = self.canvas
        if c._fontname != font or c._fontsize != size:  # the canvas keeps both through save/restore
            c.setFont(font, size)
        baseline = top - size * _ASCENT
        for line in lines:
            if align == "right":
                c.drawRightString(x + width, baseline, line)
            elif align == "center":
                c.drawCentredString(x + width / 2, baseline, line)
            else:
                c.drawString(x, baseline, line)
            baseline -= size * leading
        return top - len(lines) * size * leading

    def value_fit(self, value, width, bold=False, size=DANFE_VALUE_SIZE, smallest=DANFE_VALUE_MIN_SIZE,
                  lines_allowed=1):
        """(size, lines) of a field's value in its box's inner width; measured once."""
        key = (value, width, bold, size, smallest, lines_allowed)
        found = self._fits.get(key)
        if found is None:
            font = DANFE_FONT_BOLD if bold else DANFE_FONT
            found = self._fits[key] = self.f.fit(value, font, size, smallest, width - 2 * self.PAD, lines_allowed)
        return found

    @staticmethod
    def text_height(lines, size, leading=_LEADING):
        return (len(lines) - 1) * size * leading + size if lines else 0

    def title(self, top, words):
        self.canvas.setFont(DANFE_FONT_BOLD, DANFE_TITLE_SIZE)
        self.canvas.drawString(self.left, top - 1 - DANFE_TITLE_SIZE * _ASCENT, words)
        return top - self.TITLE

    def label(self, x, top, words):
        self.canvas.setFont(DANFE_FONT, DANFE_LABEL_SIZE)
        self.canvas.drawString(x + self.PAD, top - 1 - DANFE_LABEL_SIZE * _ASCENT, words)

    # -- rows of fields ----------------------------------------------------------

    def cell_widths(self, cells):
        fixed = sum(cell[2] for cell in cells if cell[2] is not None) * _MM
        rest = max(0.0, self.width - fixed)
        return [cell[2] * _MM if cell[2] is not None else rest for cell in cells]

    def row_height(self, cells):
        height = self.ROW
        for cell, width in zip(cells, self.cell_widths(cells), strict=True):
            size, lines = self.value_fit(cell[1], width, bold=len(cell) > 4 and cell[4])
            height = max(height, self.LABEL_SPACE + self.text_height(lines, size) + 1.2)
        return height

    def row(self, top, cells):
        """A row of fields across the page: (label, value, width in mm or None for
        the rest, alignment[, bold]). A value too long for its field wraps and the
        row grows."""
        c, height, x = self.canvas, self.row_height(cells), self.left
        for cell, width in zip(cells, self.cell_widths(cells), strict=True):
            label, value, _width_mm, align = cell[:4]
            bold = len(cell) > 4 and cell[4]
            c.rect(x, top - height, width, height)
            self.label(x, top, label)
            if value:
                size, lines = self.value_fit(value, width, bold)
                self.lines_at(x + self.PAD, top - self.LABEL_SPACE, width - 2 * self.PAD, lines,
                              DANFE_FONT_BOLD if bold else DANFE_FONT, size, align)
            x += width
        return top - height

    def block_height(self, rows, titled=True):
        return (self.TITLE if titled else 0) + sum(self.row_height(cells) for cells in rows)

    def block(self, top, words, rows):
        y = self.title(top, words) if words else top
        for cells in rows:
            y = self.row(y, cells)
        return y

    # -- stub and identification ---------------------------------------------------

    STUB_NUMBER_WIDTH = 40 * _MM
    STUB_SIGNATURE = 7 * _MM

    def stub_text(self):
        note = self.note
        place = ", ".join(part for part in (note["dest_endereco"], note["dest_bairro"], note["dest_municipio"],
                                            note["dest_uf"]) if part)
        recipient = " - ".join(part for part in (note["dest_nome"], place) if part)
        return (f"RECEBEMOS DE {note['emit_nome']} OS PRODUTOS E/OU SERVIÇOS CONSTANTES DA NOTA FISCAL "
                f"ELETRÔNICA INDICADA AO LADO. EMISSÃO: {note['emissao']} VALOR TOTAL: R$ {note['totais']['vNF']} "
                f"DESTINATÁRIO: {recipient}")

    def stub_heights(self):
        size, lines = self.value_fit(self.stub_text(), self.width - self.STUB_NUMBER_WIDTH, size=7, smallest=7)
        text = max(7 * _MM, self.text_height(lines, size) + 2 * self.PAD + 1)
        return text, max(text + self.STUB_SIGNATURE, 15 * _MM)

    def stub_height(self):
        return self.stub_heights()[1] + 3 * _MM

    def stub(self, top):
        """The receipt stub, cut off along the dashed line below it."""
        note, c = self.note, self.canvas
        text_height, height = self.stub_heights()
        width = self.width - self.STUB_NUMBER_WIDTH
        c.rect(self.left, top - text_height, width, text_height)
        size, lines = self.value_fit(self.stub_text(), width, size=7, smallest=7)
        self.lines_at(self.left + self.PAD, top - self.PAD, width - 2 * self.PAD, lines, DANFE_FONT, size)
        signature = height - text_height
        fields = ((self.left, 40 * _MM, "DATA DE RECEBIMENTO"),
                  (self.left + 40 * _MM, width - 40 * _MM, "IDENTIFICAÇÃO E ASSINATURA DO RECEBEDOR"))
        for x, field_width, words in fields:
            c.rect(x, top - height, field_width, signature)
            self.label(x, top - text_height, words)
        box_x = self.left + width
        c.rect(box_x, top - height, self.STUB_NUMBER_WIDTH, height)
        middle = box_x + self.STUB_NUMBER_WIDTH / 2
        c.setFont(DANFE_FONT_BOLD, 12)
        c.drawCentredString(middle, top - 4.8 * _MM, "NF-e")
        c.setFont(DANFE_FONT_BOLD, 10)
        c.drawCentredString(middle, top - 9 * _MM, f"Nº {note['numero']}")
        c.drawCentredString(middle, top - 13 * _MM, f"SÉRIE {note['serie']}")
        return self.cut_line(top - height - 1.5 * _MM)

    def cut_line(self, cut):
        """The dashed line the receipt is cut off along; gives where the sheet goes on below it."""
        c = self.canvas
        c.saveState()
        c.setDash(3, 2)
        c.setLineWidth(0.5)
        c.line(self.left, cut, self.left + self.width, cut)
        c.restoreState()
        return cut - 1.5 * _MM

    def issuer_lines(self):
        """[(font, size, lines)] of the issuer's cell: its name, then its address."""
        note, width = self.note, self.ISSUER_WIDTH - 4
        parts = [(DANFE_FONT_BOLD,) + self.value_fit(note["emit_nome"], width, True, 11, DANFE_VALUE_MIN_SIZE, 2)]
        for line in (part for part in note["emit_endereco"] if part):
            parts.append((DANFE_FONT,) + self.value_fit(line, width, False, 8, DANFE_VALUE_MIN_SIZE, 2))
        return parts

    def identification_height(self):
        """The height of the identification cells: what the issuer's name and
        address need, and at least the layout's."""
        needed = self.LABEL_SPACE + 2 + sum(len(lines) * size * 1.15 + self.ISSUER_GAP
                                            for _font, size, lines in self.issuer_lines()) + 2
        return max(self.IDENTIFICATION, needed)

    ISSUER_GAP = 2.5          # points between the issuer's name and address lines

    def issuer_cell(self, top, height):
        """The issuer's cell at the sheet's left: its name, then its address, centred."""
        x = self.left
        self.canvas.rect(x, top - height, self.ISSUER_WIDTH, height)
        self.label(x, top, "IDENTIFICAÇÃO DO EMITENTE")
        y = top - self.LABEL_SPACE - 2
        for font, size, lines in self.issuer_lines():
            y = self.lines_at(x + 2, y, self.ISSUER_WIDTH - 4, lines, font, size, "center", 1.15) - self.ISSUER_GAP

    def protocol_cell(self):
        note, key_width = self.note, (self.width - self.ISSUER_WIDTH - self.TITLE_WIDTH) / _MM
        if note["contingencia"]:
            return ("DADOS DA NF-E", _danfe_grouped(note["contingencia"]), key_width, "center", True)
        return ("PROTOCOLO DE AUTORIZAÇÃO DE USO", note["protocolo"], key_width, "center")

    def identification_rows(self):
        note = self.note
        return [[("NATUREZA DA OPERAÇÃO", note["natureza"], None, "left"), self.protocol_cell()],
                [("INSCRIÇÃO ESTADUAL", note["emit_ie"], 66, "left"),
                 ("INSCRIÇÃO ESTADUAL DO SUBST. TRIBUT.", note["emit_iest"], 67, "left"),
                 ("CNPJ / CPF", note["emit_doc"], None, "left")]]

    def identification_block_height(self):
        return self.identification_height() + self.block_height(self.identification_rows(), titled=False)

    def identification(self, top, sheet, sheets):
        """Issuer, DANFE title with number and sheet, key with barcode, then the
        nature/protocol and the issuer's registrations: repeated on every sheet."""
        note, c = self.note, self.canvas
        height = self.identification_height()
        key_width = self.width - self.ISSUER_WIDTH - self.TITLE_WIDTH
        self.issuer_cell(top, height)
        x = self.left + self.ISSUER_WIDTH
        c.rect(x, top - height, self.TITLE_WIDTH, height)
        middle = x + self.TITLE_WIDTH / 2
        c.setFont(DANFE_FONT_BOLD, 14)
        c.drawCentredString(middle, top - 5 * _MM, "DANFE")
        c.setFont(DANFE_FONT, 8)
        for number, line in enumerate(("DOCUMENTO AUXILIAR", "DA NOTA FISCAL", "ELETRÔNICA")):
            c.drawCentredString(middle, top - (8.3 + 2.85 * number) * _MM, line)
        c.drawString(x + 3 * _MM, top - 17.2 * _MM, "0 - ENTRADA")
        c.drawString(x + 3 * _MM, top - 20.1 * _MM, "1 - SAÍDA")
        c.rect(x + self.TITLE_WIDTH - 9.5 * _MM, top - 21.3 * _MM, 6 * _MM, 6 * _MM)
        c.setFont(DANFE_FONT_BOLD, 12)
        c.drawCentredString(x + self.TITLE_WIDTH - 6.5 * _MM, top - 19.6 * _MM, note["tipo"])
        c.setFont(DANFE_FONT_BOLD, 10)
        c.drawCentredString(middle, top - 24.6 * _MM, f"Nº {note['numero']}")
        c.drawCentredString(middle, top - 28.2 * _MM, f"SÉRIE {note['serie']}")
        c.drawCentredString(middle, top - 31.8 * _MM, f"FOLHA {sheet}/{sheets}")
        x += self.TITLE_WIDTH
        self.key_cell(x, top, key_width, height)
        return self.block(top - height, None, self.identification_rows())

    def barcode(self, value, x, width, bottom, height):
        """A Code 128 symbol centred in the width, with a light margin of at least
        ten bar widths each side, as scanners need. Set C packs digit pairs;
        letters of an alphanumeric CNPJ go in set B, the library switching sets
        where it saves symbols."""
        modules = self.f.Code128(value, barWidth=1, quiet=0).width
        bar_width = min((width - 6 * _MM) / modules, (width - 2 * _MM) / (modules + 20))
        symbol = self.f.Code128(value, barWidth=bar_width, barHeight=height, quiet=0)
        symbol.drawOn(self.canvas, x + (width - symbol.width) / 2, bottom)

    def key_cell(self, x, top, width, height):
        c, note = self.canvas, self.note
        c.rect(x, top - self.BARCODE_BOX, width, self.BARCODE_BOX)
        self.barcode(note["chave"], x, width, top - self.BARCODE_BOX + 1.5 * _MM, self.BARCODE_BOX - 3 * _MM)
        key_top = top - self.BARCODE_BOX
        c.rect(x, key_top - self.KEY_BOX, width, self.KEY_BOX)
        self.label(x, key_top, "CHAVE DE ACESSO")
        c.setFont(DANFE_FONT_BOLD, 9)
        c.drawCentredString(x + width / 2, key_top - self.LABEL_SPACE - 9 * _ASCENT, _danfe_grouped(note["chave"]))
        rest_top = key_top - self.KEY_BOX
        rest = height - self.BARCODE_BOX - self.KEY_BOX
        c.rect(x, top - height, width, rest)
        if note["contingencia"]:
            # The second barcode: the note's data for the checkpoints, as the
            # layout asks of a note printed on security paper.
            self.barcode(note["contingencia"], x, width, top - height + 1.5 * _MM, rest - 3 * _MM)
            return
        size, lines = self.value_fit(DANFE_AUTHENTICITY, width - 4, size=8, smallest=7, lines_allowed=3)
        text = self.text_height(lines, size)
        self.lines_at(x + 2, rest_top - (rest - text) / 2, width - 4, lines, DANFE_FONT, size, "center")

    # -- the first sheet's blocks --------------------------------------------------

    def recipient_rows(self):
        note = self.note
        return [[("NOME / RAZÃO SOCIAL", note["dest_nome"], None, "left"),
                 ("CNPJ / CPF", note["dest_doc"], 42, "left"),
                 ("DATA DA EMISSÃO", note["emissao"], 30, "center")],
                [("ENDEREÇO", note["dest_endereco"], None, "left"),
                 ("BAIRRO / DISTRITO", note["dest_bairro"], 44, "left"),
                 ("CEP", note["dest_cep"], 20, "center"),
                 ("DATA DA SAÍDA/ENTRADA", note["saida"], 30, "center")],
                [("MUNICÍPIO", note["dest_municipio"], None, "left"),
                 ("FONE / FAX", note["dest_fone"], 32, "left"),
                 ("UF", note["dest_uf"], 9, "center"),
                 ("INSCRIÇÃO ESTADUAL", note["dest_ie"], 38, "left"),
                 ("HORA DA SAÍDA/ENTRADA", note["hora_saida"], 30, "center")]]

    @staticmethod
    def place_rows(place):
        return [[("NOME / RAZÃO SOCIAL", place["nome"], None, "left"),
                 ("CNPJ / CPF", place["doc"], 42, "left"),
                 ("INSCRIÇÃO ESTADUAL", place["ie"], 38, "left")],
                [("ENDEREÇO", place["endereco"], None, "left"),
                 ("BAIRRO / DISTRITO", place["bairro"], 40, "left"),
                 ("CEP", place["cep"], 20, "center"),
                 ("MUNICÍPIO", place["municipio"], 36, "left"),
                 ("FONE / FAX", place["fone"], 26, "left"),
                 ("UF", place["uf"], 9, "center")]]

    def places(self):
        """(title, rows) of the pick-up and delivery places the note names."""
        titles = (("retirada", "INFORMAÇÕES DO LOCAL DE RETIRADA"), ("entrega", "INFORMAÇÕES DO LOCAL DE ENTREGA"))
        return [(words, self.place_rows(self.note[key])) for key, words in titles if self.note[key]]

    def tax_rows(self):
        t, reform = self.note["totais"], self.note["reforma"]
        rows = [[("BASE DE CÁLC. DO ICMS", t["vBC"], None, "right"),
                 ("VALOR DO ICMS", t["vICMS"], 27, "right"),
                 ("BASE DE CÁLC. ICMS S.T.", t["vBCST"], 28, "right"),
                 ("VALOR DO ICMS SUBST.", t["vST"], 27, "right"),
                 ("VALOR DO FCP S.T.", t["vFCPST"], 25, "right"),
                 ("V. IMP. IMPORTAÇÃO", t["vII"], 25, "right"),
                 ("VALOR TOTAL DOS PRODUTOS", t["vProd"], 34, "right")],
                [("VALOR DO FRETE", t["vFrete"], None, "right"),
                 ("VALOR DO SEGURO", t["vSeg"], 27, "right"),
                 ("DESCONTO", t["vDesc"], 28, "right"),
                 ("OUTRAS DESPESAS", t["vOutro"], 27, "right"),
                 ("VALOR TOTAL DO IPI", t["vIPI"], 25, "right"),
                 ("V. APROX. TRIBUTOS", t["vTotTrib"], 25, "right"),
                 ("VALOR TOTAL DA NOTA", t["vNF"], 34, "right", True)]]
        if reform:
            rows.append([("BASE DE CÁLC. IBS/CBS", reform["vBCIBSCBS"], None, "right"),
                         ("VALOR DO IBS UF", reform["vIBSUF"], 33, "right"),
                         ("VALOR DO IBS MUN.", reform["vIBSMun"], 33, "right"),
                         ("VALOR TOTAL DO IBS", reform["vIBS"], 33, "right"),
                         ("VALOR DA CBS", reform["vCBS"], 33, "right"),
                         ("VALOR DO IS", reform["vIS"], 33, "right")])
        return rows

    def carrier_rows(self):
        note = self.note
        carrier, volumes = note["transportador"], note["volumes"]
        return [[("NOME / RAZÃO SOCIAL", carrier["nome"], None, "left"),
                 ("FRETE POR CONTA", note["frete"], 32, "left"),
                 ("CÓDIGO ANTT", carrier["antt"], 22, "left"),
                 ("PLACA DO VEÍCULO", carrier["placa"], 24, "left"),
                 ("UF", carrier["placa_uf"], 9, "center"),
                 ("CNPJ / CPF", carrier["doc"], 38, "left")],
                [("ENDEREÇO", carrier["endereco"], None, "left"),
                 ("MUNICÍPIO", carrier["municipio"], 50, "left"),
                 ("UF", carrier["uf"], 9, "center"),
                 ("INSCRIÇÃO ESTADUAL", carrier["ie"], 38, "left")],
                [("QUANTIDADE", volumes["quantidade"], None, "right"),
                 ("ESPÉCIE", volumes["especie"], 35, "left"),
                 ("MARCA", volumes["marca"], 35, "left"),
                 ("NUMERAÇÃO", volumes["numeracao"], 35, "left"),
                 ("PESO BRUTO", volumes["peso_bruto"], 32, "right"),
                 ("PESO LÍQUIDO", volumes["peso_liquido"], 32, "right")]]

    def issqn_rows(self):
        values = self.note["issqn"]
        return [[("INSCRIÇÃO MUNICIPAL", values["im"], None, "left"),
                 ("VALOR TOTAL DOS SERVIÇOS", values["vServ"], 48, "right"),
                 ("BASE DE CÁLCULO DO ISSQN", values["vBC"], 48, "right"),
                 ("VALOR DO ISSQN", values["vISS"], 48, "right")]]

    def issqn_height(self):
        return 0 if self.note["issqn"] is None else self.block_height(self.issqn_rows())

    # Fatura and duplicatas: a line for the invoice, then a grid of instalments.

    INVOICE_SIZE = 7

    def invoice_line(self):
        fatura = self.note["fatura"]
        return (f"FATURA Nº {fatura['numero']}   VALOR ORIGINAL: R$ {fatura['original']}   "
                f"DESCONTO: R$ {fatura['desconto']}   VALOR LÍQUIDO: R$ {fatura['liquido']}")

    def duplicate_lines(self, duplicate, width):
        """[(left, right)] lines of an instalment's cell: a name and its value on one
        line, or the name alone with the value wrapped below it."""
        lines, inner = [], width - 2 * self.PAD
        for words, value in zip(("NÚM.", "VENC.", "VALOR R$"), duplicate, strict=True):
            name = self.f.string_width(words + "  ", DANFE_FONT, self.INVOICE_SIZE)
            if name + self.f.string_width(value, DANFE_FONT, self.INVOICE_SIZE) <= inner:
                lines.append((words, value))
            else:
                lines.append((words, ""))
                lines += [("", piece) for piece in self.f.wrap(value, DANFE_FONT, self.INVOICE_SIZE, inner)]
        return lines

    def invoice_parts(self):
        """(invoice lines, [(row height, [cell lines])]) of the block."""
        note, size = self.note, self.INVOICE_SIZE
        invoice = [] if note["fatura"] is None else self.f.wrap(
            self.invoice_line(), DANFE_FONT, size, self.width - 2 * self.PAD)
        width = self.width / self.DUPLICATES_PER_ROW
        rows = []
        for start in range(0, len(note["duplicatas"]), self.DUPLICATES_PER_ROW):
            cells = [self.duplicate_lines(dup, width)
                     for dup in note["duplicatas"][start:start + self.DUPLICATES_PER_ROW]]
            rows.append((max(len(lines) for lines in cells) * size * _LEADING + 2 * self.PAD + 1, cells))
        return invoice, rows

    def invoice_height(self):
        note = self.note
        if note["fatura"] is None and not note["duplicatas"]:
            return 0
        invoice, rows = self.invoice_parts()
        line = self.text_height(invoice, self.INVOICE_SIZE) + 2 * self.PAD + 1 if invoice else 0
        return self.TITLE + line + sum(height for height, _cells in rows)

    def invoice(self, top):
        if not self.invoice_height():
            return top
        c, size = self.canvas, self.INVOICE_SIZE
        y = self.title(top, "FATURA / DUPLICATAS")
        invoice, rows = self.invoice_parts()
        if invoice:
            height = self.text_height(invoice, size) + 2 * self.PAD + 1
            c.rect(self.left, y - height, self.width, height)
            self.lines_at(self.left + self.PAD, y - self.PAD, self.width - 2 * self.PAD, invoice, DANFE_FONT, size)
            y -= height
        width = self.width / self.DUPLICATES_PER_ROW
        for height, cells in rows:
            for place, lines in enumerate(cells):
                x = self.left + place * width
                c.rect(x, y - height, width, height)
                c.setFont(DANFE_FONT, size)
                baseline = y - self.PAD - size * _ASCENT
                for left, right in lines:
                    if left:
                        c.drawString(x + self.PAD, baseline, left)
                    if right:
                        c.drawRightString(x + width - self.PAD, baseline, right)
                    baseline -= size * _LEADING
            y -= height
        return y

    def first_blocks(self):
        """(title, rows) of the blocks of fields between the identification and
        the invoice, and between the invoice and the products."""
        before = [("DESTINATÁRIO / REMETENTE", self.recipient_rows())] + self.places()
        after = [("CÁLCULO DO IMPOSTO", self.tax_rows()),
                 ("TRANSPORTADOR / VOLUMES TRANSPORTADOS", self.carrier_rows())]
        return before, after

    def first_header_height(self):
        before, after = self.first_blocks()
        return (self.stub_height() + self.identification_block_height() + self.invoice_height()
                + sum(self.block_height(rows) for _words, rows in before + after))

    def first_header(self, top, sheets):
        before, after = self.first_blocks()
        y = self.identification(self.stub(top), 1, sheets)
        for words, rows in before:
            y = self.block(y, words, rows)
        y = self.invoice(y)
        for words, rows in after:
            y = self.block(y, words, rows)
        return y

    # -- products --------------------------------------------------------------------

    def _product_columns(self):
        fixed = sum(width for _label, width, _key, _align in DANFE_PRODUCT_COLUMNS if width is not None) * _MM
        columns, x = [], self.left
        for label, width_mm, key, align in DANFE_PRODUCT_COLUMNS:
            if key == "cst" and self.note["emit_simples"]:
                label = "O/CSOSN"
            width = self.width - fixed if width_mm is None else width_mm * _MM
            columns.append((label, x, width, key, align))
            x += width
        return columns

    def header_lines(self):
        return [self.f.wrap(label, DANFE_FONT, DANFE_COLUMN_LABEL_SIZE, width - 2 * self.ITEM_PAD)
                for label, _x, width, _key, _align in self.columns]

    def products_header_height(self):
        most = max(len(lines) for lines in self.header_lines())
        return self.text_height(["."] * most, DANFE_COLUMN_LABEL_SIZE) + 2 * self.ITEM_PAD + 1.5

    def products_heading_height(self):
        return self.TITLE + self.products_header_height()

    def measure_item(self, item, size):
        """(height, (size, lines) of each column) of a product row at `size`. The
        code and the description wrap in their columns, the item's own note
        following its description; any other value shrinks down to the least item
        size before it wraps."""
        wrap, fit, pad, smallest = self.f.wrap, self.f.fit, 2 * self.ITEM_PAD, min(DANFE_ITEM_SIZES)
        cells, most = {}, 1
        for _label, _x, width, key, _align in self.columns:
            value = item[key]
            if key == "descricao":
                lines = wrap(value, DANFE_FONT, size, width - pad) or [""]
                if item["info"]:
                    lines += wrap(item["info"], DANFE_FONT, size, width - pad)
                cells[key] = (size, lines)
            elif key == "codigo":
                cells[key] = (size, wrap(value, DANFE_FONT, size, width - pad))
            else:
                cells[key] = fit(value, DANFE_FONT, size, smallest, width - pad)
            most = max(most, len(cells[key][1]))
        return (most - 1) * size * _LEADING + size + 2 * self.ITEM_PAD + 0.6, cells

    def products_heading(self, top):
        c = self.canvas
        y = self.title(top, "DADOS DOS PRODUTOS / SERVIÇOS")
        height = self.products_header_height()
        c.setFillGray(0.92)
        c.rect(self.left, y - height, self.width, height, fill=1, stroke=0)
        c.setFillGray(0)
        for (_label, x, width, _key, _align), lines in zip(self.columns, self.header_lines(), strict=True):
            c.rect(x, y - height, width, height)
            text = self.text_height(lines, DANFE_COLUMN_LABEL_SIZE)
            self.lines_at(x + self.ITEM_PAD, y - (height - text) / 2, width - 2 * self.ITEM_PAD, lines,
                          DANFE_FONT, DANFE_COLUMN_LABEL_SIZE, "center")
        return y - height

    def product_row(self, top, height, cells):
        for _label, x, width, key, align in self.columns:
            size, lines = cells[key]
            if lines:
                self.lines_at(x + self.ITEM_PAD, top - self.ITEM_PAD, width - 2 * self.ITEM_PAD, lines,
                              DANFE_FONT, size, align)
        return self.row_rule(top, height)

    def row_rule(self, top, height):
        """The light line under a row of the table; gives the row's foot."""
        c = self.canvas
        c.setStrokeGray(0.6)
        c.line(self.left, top - height, self.left + self.width, top - height)
        c.setStrokeGray(0)
        return top - height

    def column_xs(self):
        return [x for _label, x, _width, _key, _align in self.columns[1:]]

    def close_product_table(self, top, bottom):
        c = self.canvas
        c.rect(self.left, bottom, self.width, top - bottom)
        for x in self.column_xs():
            c.line(x, top, x, bottom)

    # -- additional data ---------------------------------------------------------------

    def notes_paragraphs(self):
        """[(text, bold)]: the contingency notice, then the data for the tax
        authority and the issuer's complementary data."""
        note = self.note
        paragraphs = []
        if note["contingencia"]:
            notice = DANFE_CONTINGENCY_NOTICE
            if note["protocolo"]:
                notice += f". PROTOCOLO DE AUTORIZAÇÃO DE USO: {note['protocolo']}"
            paragraphs.append((notice, True))
        paragraphs += [(part, False) for part in (note["info_fisco"], note["info_complementar"]) if part]
        return paragraphs

    def notes_lines(self, paragraphs, width):
        """[(line, bold, paragraph, glued)] of the paragraphs within `width`."""
        lines = []
        for number, (words, bold) in enumerate(paragraphs):
            font = DANFE_FONT_BOLD if bold else DANFE_FONT
            lines += [(line, bold, number, glued)
                      for line, glued in self.f.wrap_glued(words, font, DANFE_NOTES_SIZE, width)]
        return lines

    @staticmethod
    def notes_left_over(paragraphs, lines, shown):
        """The paragraphs' text after the first `shown` lines, as paragraphs again."""
        if shown >= len(lines):
            return []
        number = lines[shown][2]
        rest = "".join(line + ("" if glued else " ") for line, _bold, paragraph, glued in lines[shown:]
                       if paragraph == number)
        return [(rest.strip(), paragraphs[number][1])] + paragraphs[number + 1:]

    def notes_box_height(self, count):
        return self.TITLE + self.LABEL_SPACE + max(count, 1) * self.NOTES_LINE + 2 * self.PAD

    def notes_block(self, top, height, lines):
        c = self.canvas
        y = self.title(top, "DADOS ADICIONAIS")
        box = height - self.TITLE
        notes_width = self.width - self.RESERVED_WIDTH
        c.rect(self.left, y - box, notes_width, box)
        self.label(self.left, y, "INFORMAÇÕES COMPLEMENTARES")
        c.rect(self.left + notes_width, y - box, self.RESERVED_WIDTH, box)
        self.label(self.left + notes_width, y, "RESERVADO AO FISCO")
        self.note_lines(y - self.LABEL_SPACE, lines)
        return top - height

    def note_lines(self, top, lines):
        c, baseline = self.canvas, top - DANFE_NOTES_SIZE * _ASCENT
        for line, bold, _paragraph, _glued in lines:
            c.setFont(DANFE_FONT_BOLD if bold else DANFE_FONT, DANFE_NOTES_SIZE)
            c.drawString(self.left + self.PAD, baseline, line)
            baseline -= self.NOTES_LINE

    def continuation_heading_height(self):
        """The continuation's title and name, and the margin its box keeps below."""
        return self.TITLE + self.LABEL_SPACE + self.PAD

    # -- marks -------------------------------------------------------------------------

    def marks(self):
        """"SEM VALOR FISCAL" for a homologation note and "CANCELADA" for a cancelled
        one, across the sheet, over everything printed. They lie level: text set
        at a slant would come apart letter by letter when the PDF's text is read."""
        c = self.canvas
        marks = []
        if self.note["homologacao"]:
            marks.append(("SEM VALOR FISCAL", (0.4, 0.4, 0.4), self.page_height * 0.62))
        if self.cancelada:
            marks.append(("CANCELADA", (0.85, 0.0, 0.0), self.page_height * 0.42))
        for words, color, height in marks:
            wide = self.f.string_width(words, DANFE_FONT_BOLD, 110)
            size = min(110, 110 * (self.width - 20 * _MM) / wide)
            c.saveState()
            c.setFillColorRGB(*color)
            c.setFillAlpha(0.3)
            c.setFont(DANFE_FONT_BOLD, size)
            c.drawCentredString(self.page_width / 2, height, words)
            c.restoreState()

    # -- sheets --------------------------------------------------------------------------

    def paginate(self, rows, first_fixed, later_fixed):
        """(sheets, first notes lines): each sheet a list of ("item", height, data)
        and ("note", height, line) units. The first sheet holds the products that
        fit above its additional data; the rest of the products, then the rest of
        the additional data at the full width, go on as many further sheets as
        they need."""
        usable = self.page_height - 2 * self.MARGIN
        room = usable - first_fixed
        paragraphs = self.notes_paragraphs()
        box_lines = self.notes_lines(paragraphs, self.width - self.RESERVED_WIDTH - 2 * self.PAD)
        total = sum(height for height, _data in rows)
        shown = min(len(box_lines), self.NOTES_MIN_LINES)
        if total + self.notes_box_height(len(box_lines)) <= room:
            shown = len(box_lines)
        elif total + self.notes_box_height(shown) <= room:
            # Every product fits: the additional data take the rest of the sheet.
            fitting = int((room - total - self.notes_box_height(0)) // self.NOTES_LINE) + 1
            shown = min(len(box_lines), max(shown, fitting))
        room -= self.notes_box_height(shown)
        sheets, index = [[]], 0
        while index < len(rows) and rows[index][0] <= room:
            sheets[0].append(("item", rows[index][0], rows[index][1]))
            room -= rows[index][0]
            index += 1
        rest = self.notes_lines(self.notes_left_over(paragraphs, box_lines, shown), self.width - 2 * self.PAD)
        units = [("item", height, data) for height, data in rows[index:]]
        units += [("note", self.NOTES_LINE, line) for line in rest]
        headings = {"item": self.products_heading_height(), "note": self.continuation_heading_height()}
        kind, room = None, 0
        for unit in units:
            extra = headings[unit[0]] if unit[0] != kind else 0
            if unit[1] + extra > room:
                sheets.append([])
                room, extra = usable - later_fixed, headings[unit[0]]
            sheets[-1].append(unit)
            room -= unit[1] + extra
            kind = unit[0]
        return sheets, box_lines[:shown]

    def render(self):
        # Page streams compressed but not wrapped in ASCII85 as well, which the
        # library would do in pure Python at a cost the note's size multiplies.
        rl_config = self.f.rl_config
        wrapped, rl_config.useA85 = rl_config.useA85, 0
        try:
            self._render()
        finally:
            rl_config.useA85 = wrapped

    def plan(self):
        """(sheets, first notes lines) at the largest item size that needs no more
        sheets than the smallest."""
        first_fixed = (self.first_header_height() + self.products_heading_height() + self.issqn_height())
        later_fixed = self.identification_block_height()
        best = None
        for size in reversed(DANFE_ITEM_SIZES):
            rows = [self.measure_item(item, size) for item in self.note["itens"]]
            sheets, first_notes = self.paginate(rows, first_fixed, later_fixed)
            if best is not None and len(sheets) > len(best[0]):
                break
            best = (sheets, first_notes)
        return best

    def _render(self):
        c = self.canvas
        sheets, first_notes = self.plan()
        for number, units in enumerate(sheets, 1):
            top = self.page_height - self.MARGIN
            if number == 1:
                top = self.first_header(top, len(sheets))
            else:
                top = self.identification(top, number, len(sheets))
            self.draw_units(top, units, number == 1)
            if number == 1:
                self.first_sheet_foot(first_notes)
            self.marks()
            c.showPage()
        if self.owns_canvas:
            c.save()

    def first_sheet_foot(self, first_notes):
        """What stands at the foot of the first sheet: the additional data, the ISSQN above them."""
        height = self.notes_box_height(len(first_notes))
        self.notes_block(self.MARGIN + height, height, first_notes)
        if self.note["issqn"] is not None:
            self.block(self.MARGIN + height + self.issqn_height(), "CÁLCULO DO ISSQN", self.issqn_rows())

    CONTINUATION_TITLE = "DADOS ADICIONAIS (CONTINUAÇÃO)"
    CONTINUATION_LABEL = "INFORMAÇÕES COMPLEMENTARES"

    def draw_units(self, top, units, first_sheet):
        """The sheet's share of product rows, then of the additional data that
        did not fit the first sheet, each under its own heading and box."""
        table_top = notes_top = None
        y = top
        if first_sheet or (units and units[0][0] == "item"):
            y = table_top = self.products_heading(y)
        for unit_kind, height, data in units:
            if unit_kind == "item":
                y = self.product_row(y, height, data)
                continue
            if notes_top is None:
                if table_top is not None:
                    self.close_product_table(table_top, y)
                    table_top = None
                notes_top = self.title(y, self.CONTINUATION_TITLE)
                if self.CONTINUATION_LABEL:
                    self.label(self.left, notes_top, self.CONTINUATION_LABEL)
                y = notes_top - self.LABEL_SPACE
            self.note_lines(y, [data])
            y -= height
        if table_top is not None:
            self.close_product_table(table_top, y)
        if notes_top is not None:
            self.canvas.rect(self.left, y - self.PAD, self.width, notes_top - y + self.PAD)


def _danfe_grouped(value):
    """The key or the contingency data in groups of four characters."""
    return " ".join(value[start:start + 4] for start in range(0, len(value), 4))


def _danfe_check_digit(value):
    """The modulo 11 check digit of an access key's kind, over digits and the
    letters of an alphanumeric CNPJ (each worth its code less 48)."""
    total = sum((ord(char) - 48) * (2 + place % 8) for place, char in enumerate(reversed(value)))
    remainder = total % 11
    return "0" if remainder < 2 else str(11 - remainder)


def _danfe_contingency_data(ide, dest, ender_dest, totals):
    """The 36 characters of the second barcode of a note printed on security
    paper: the recipient's state code (99 abroad), the form of issue, the
    recipient's CNPJ or CPF (zeros abroad), the total in cents over 14 places,
    whether the note states its own ICMS (1) or not (2), likewise the ICMS of
    tax substitution, the day of issue and the check digit."""
    foreign = dest is not None and (bool(text(dest, "idEstrangeiro")) or text(ender_dest, "UF") == "EX")
    state = "99" if foreign else UF_CODES.get(text(ender_dest, "UF"), "00")
    party = "" if foreign else key_chars(text(dest, "CNPJ") or text(dest, "CPF"))

    def cents(name):
        try:
            return int((decimal.Decimal(text(totals, name) or "0") * 100).to_integral_value())
        except decimal.InvalidOperation:
            return 0

    moment = text(ide, "dhEmi") or text(ide, "dEmi")
    data = (state + text(ide, "tpEmis") + party.rjust(14, "0")[-14:] + str(cents("vNF")).rjust(14, "0")[-14:]
            + ("1" if cents("vICMS") > 0 else "2") + ("1" if cents("vST") > 0 else "2") + moment[8:10].rjust(2, "0"))
    return data + _danfe_check_digit(data)


def _danfe_place(group):
    """The values of a pick-up or delivery place, or None when the note has none."""
    if group is None:
        return None
    document = text(group, "CNPJ") or text(group, "CPF")
    return {"nome": text(group, "xNome"), "doc": format_cnpj_cpf(document) if document else "",
            "ie": text(group, "IE"), "endereco": _danfe_joined(group, ("xLgr", "nro", "xCpl"), ", "),
            "bairro": text(group, "xBairro"), "cep": format_cep(text(group, "CEP")),
            "municipio": text(group, "xMun"), "uf": text(group, "UF"), "fone": format_phone(text(group, "fone"))}


def _danfe_note(root, inf_nfe, chave):
    """Every value the DANFE prints, read from the invoice's groups and formatted."""
    ide = _danfe_group(inf_nfe, "ide")
    emit = _danfe_group(inf_nfe, "emit")
    dest = _danfe_child(inf_nfe, "dest")  # none: the recipient's block stays empty
    ender_emit = _danfe_group(emit, "enderEmit")
    ender_dest = _danfe_child(dest, "enderDest")
    totals = first(inf_nfe, "ICMSTot")
    protocol = first(root, "protNFe")
    transp = first(inf_nfe, "transp")
    carrier = first(transp, "transporta")
    vehicle = first(transp, "veicTransp")
    invoice = first(inf_nfe, "fat")
    reform = [first(inf_nfe, "IBSCBSTot"), first(inf_nfe, "ISTot")]
    issqn = first(inf_nfe, "ISSQNtot")
    emissao, _hora = _danfe_moment(text(ide, "dhEmi") or text(ide, "dEmi"))
    saida_data, saida_hora = _danfe_moment(text(ide, "dhSaiEnt") or text(ide, "dSaiEnt"))
    # The protocol's moment as the service stated it, seconds included.
    recebido = " ".join(part for part in _danfe_moment(text(protocol, "dhRecbto")) if part)
    foreign = dest is not None and (text(dest, "idEstrangeiro") or text(ender_dest, "cPais") not in ("", "1058"))
    municipio = text(ender_dest, "xMun")
    if foreign and text(ender_dest, "xPais"):
        municipio = " - ".join(part for part in (municipio, text(ender_dest, "xPais")) if part)
    contingency = text(ide, "tpEmis") in DANFE_CONTINGENCY_FORMS
    return {
        "chave": chave,
        "numero": format_nf_number(text(ide, "nNF")),
        "serie": text(ide, "serie").zfill(3) if text(ide, "serie").isdigit() else text(ide, "serie"),
        "tipo": text(ide, "tpNF"),
        "homologacao": text(ide, "tpAmb") == "2",
        "contingencia": _danfe_contingency_data(ide, dest, ender_dest, totals) if contingency else None,
        "natureza": text(ide, "natOp"),
        "emissao": emissao,
        "saida": saida_data,
        "hora_saida": saida_hora or text(ide, "hSaiEnt"),
        "protocolo": " - ".join(part for part in (text(protocol, "nProt"), recebido) if part),
        "emit_nome": text(emit, "xNome"),
        "emit_ie": text(emit, "IE"),
        "emit_iest": text(emit, "IEST"),
        "emit_doc": format_cnpj_cpf(text(emit, "CNPJ") or text(emit, "CPF")),
        "emit_simples": text(emit, "CRT") in ("1", "4"),
        "emit_endereco": [
            _danfe_joined(ender_emit, ("xLgr", "nro", "xCpl"), ", "),
            " - ".join(p for p in (text(ender_emit, "xBairro"), format_cep(text(ender_emit, "CEP"))) if p),
            _danfe_joined(ender_emit, ("xMun", "UF"), " - "),
            ("Fone: " + format_phone(text(ender_emit, "fone"))) if text(ender_emit, "fone") else "",
        ],
        "dest_nome": text(dest, "xNome"),
        "dest_ie": text(dest, "IE"),
        "dest_doc": _danfe_recipient_doc(dest),
        "dest_endereco": _danfe_joined(ender_dest, ("xLgr", "nro", "xCpl"), ", "),
        "dest_bairro": text(ender_dest, "xBairro"),
        "dest_cep": format_cep(text(ender_dest, "CEP")),
        "dest_municipio": municipio,
        "dest_fone": format_phone(text(ender_dest, "fone")),
        "dest_uf": text(ender_dest, "UF"),
        "retirada": _danfe_place(_danfe_child(inf_nfe, "retirada")),
        "entrega": _danfe_place(_danfe_child(inf_nfe, "entrega")),
        "totais": {name: money_br(text(totals, name)) for name in (
            "vBC", "vICMS", "vBCST", "vST", "vFCPST", "vII", "vProd", "vFrete", "vSeg", "vDesc", "vOutro",
            "vIPI", "vTotTrib", "vNF")},
        "reforma": None if reform == [None, None] else {
            name: money_br(text(group, name)) for group, names in (
                (reform[0], ("vBCIBSCBS", "vIBSUF", "vIBSMun", "vIBS", "vCBS")), (reform[1], ("vIS",)))
            for name in names},
        "issqn": None if issqn is None else {
            "im": text(emit, "IM"), "vServ": money_br(text(issqn, "vServ")),
            "vBC": money_br(text(issqn, "vBC")), "vISS": money_br(text(issqn, "vISS"))},
        "frete": DANFE_FREIGHT.get(text(transp, "modFrete"), text(transp, "modFrete")),
        "transportador": {
            "nome": text(carrier, "xNome"), "doc": format_cnpj_cpf(text(carrier, "CNPJ") or text(carrier, "CPF")),
            "ie": text(carrier, "IE"), "endereco": text(carrier, "xEnder"), "municipio": text(carrier, "xMun"),
            "uf": text(carrier, "UF"), "antt": text(vehicle, "RNTC"), "placa": text(vehicle, "placa"),
            "placa_uf": text(vehicle, "UF"),
        },
        "volumes": _danfe_volumes(transp),
        "fatura": None if invoice is None else {
            "numero": text(invoice, "nFat"), "original": money_br(text(invoice, "vOrig")),
            "desconto": money_br(text(invoice, "vDesc")), "liquido": money_br(text(invoice, "vLiq"))},
        "duplicatas": [
            (text(dup, "nDup"), _danfe_moment(text(dup, "dVenc"))[0], money_br(text(dup, "vDup")))
            for dup in inf_nfe.iterdescendants("{*}dup")],
        "itens": [_danfe_item(det) for det in inf_nfe.iterchildren("{*}det")],
        "info_fisco": _danfe_fold(text(inf_nfe, "infAdFisco")),
        "info_complementar": _danfe_fold(text(inf_nfe, "infCpl")),
    }


def _danfe_of_file(xml_path):
    """The DANFE's data of a full NF-e XML file; ValueError with the text to show."""
    if not xml_path or not os.path.isfile(xml_path):
        raise ValueError("O arquivo XML desta NF-e não foi encontrado.")
    root = _danfe_parse(xml_path)
    inf_nfe = first(root, "infNFe")
    if inf_nfe is None:
        raise ValueError("Esta nota possui somente o resumo da SEFAZ. O DANFE exige o XML completo da NF-e.")
    chave = key_chars(inf_nfe.get("Id", ""))
    if len(chave) != 44:
        raise ValueError("Não foi possível identificar a chave de acesso no XML completo.")
    return _danfe_note(root, inf_nfe, chave)


def generate_danfe_pdf(xml_path, cancelada=False, pdf_dir=PDF_DIR):
    """Draws the DANFE of a full NF-e XML file into `pdf_dir` and returns the PDF's path."""
    note = _danfe_of_file(xml_path)
    # The folder is made at start-up, but the user may have removed it since
    # through "Abrir DANFEs"; a missing folder is no reason to fail the DANFE.
    os.makedirs(pdf_dir, exist_ok=True)
    pdf_path = os.path.join(pdf_dir, f"DANFE_{note['chave']}.pdf")
    # A cancelled note's DANFE says "CANCELADA" across every sheet.
    _DanfeRenderer(_danfe_fonts(), note, pdf_path, cancelada).render()
    return pdf_path


class DanfeSource(NamedTuple):
    """One note of a PDF of several DANFEs: its full XML and whether it was cancelled."""

    xml: str
    cancelada: bool = False


def generate_danfes_pdf(sources, pdf_path):
    """Draws the DANFEs of several full NF-e XML files into one PDF, each note's sheets in
    turn (its own "FOLHA x/y", its own cancelled mark), in the order given; gives the path.

    Every file is read before anything is written: one that cannot be drawn fails
    the whole PDF with its text, naming the file.
    """
    notes = []
    for source in sources:
        try:
            # A CT-e among the notes gets its DACTE, chosen by the file's content.
            notes.append((read_printable(source.xml), bool(source.cancelada)))
        except (ValueError, etree.LxmlError) as exc:
            raise ValueError("%s (%s)" % (exc, os.path.basename(source.xml or ""))) from exc
    if not notes:
        raise ValueError("Nenhuma NF-e com XML completo para o DANFE.")
    folder = os.path.dirname(os.path.abspath(pdf_path))
    os.makedirs(folder, exist_ok=True)
    fonts = _danfe_fonts()
    canvas = danfe_canvas(fonts, pdf_path, "DANFEs de %d NF-e" % len(notes))
    rl_config = fonts.rl_config
    wrapped, rl_config.useA85 = rl_config.useA85, 0
    try:
        for document, cancelada in notes:
            _RENDERERS[document.tipo](fonts, document.dados, pdf_path, cancelada, canvas=canvas)._render()
        canvas.save()
    finally:
        rl_config.useA85 = wrapped
    return pdf_path


def danfes_pdf_name(moment, count):
    """The file name of a PDF of several DANFEs made at `moment`."""
    return "DANFEs_%s_%d_notas.pdf" % (moment.strftime("%Y%m%d_%H%M%S"), count)



# --------------------------------------------------------------------------
# DACTE
# --------------------------------------------------------------------------

# The DACTE follows the portrait layout of the CT-e manual: the delivery receipt
# of a CT-e, the identification (issuer, title and modal, the key's barcode, the
# QR code), the parties, the cargo, the service's values, the tax, the documents
# carried, the observations, the modal's data and the fields reserved to the
# issuer and the tax authority. It is drawn with the DANFE's machinery (fields
# that wrap and grow, sheets measured before the first is drawn, the marks
# across the sheet), so both documents read and print alike.

DACTE_MODAIS = {"01": "RODOVIÁRIO", "02": "AÉREO", "03": "AQUAVIÁRIO", "04": "FERROVIÁRIO", "05": "DUTOVIÁRIO",
                "06": "MULTIMODAL"}
DACTE_TIPOS_CTE = {"0": "NORMAL", "1": "COMPLEMENTO DE VALORES", "2": "ANULAÇÃO", "3": "SUBSTITUTO"}
DACTE_TIPOS_SERVICO = {"0": "NORMAL", "1": "SUBCONTRATAÇÃO", "2": "REDESPACHO", "3": "REDESPACHO INTERMEDIÁRIO",
                       "4": "SERVIÇO VINCULADO A MULTIMODAL", "6": "TRANSPORTE DE PESSOAS",
                       "7": "TRANSPORTE DE VALORES", "8": "EXCESSO DE BAGAGEM"}
DACTE_TOMADORES = {"0": "REMETENTE", "1": "EXPEDIDOR", "2": "RECEBEDOR", "3": "DESTINATÁRIO", "4": "OUTROS"}
DACTE_UNIDADES = {"00": "M3", "01": "KG", "02": "TON", "03": "UNIDADE", "04": "LITROS", "05": "MMBTU"}
DACTE_SITUACOES = {
    "00": "00 - TRIBUTAÇÃO NORMAL DO ICMS", "20": "20 - TRIBUTAÇÃO COM BC REDUZIDA DO ICMS",
    "40": "40 - ICMS ISENÇÃO", "41": "41 - ICMS NÃO TRIBUTADO", "51": "51 - ICMS DIFERIDO",
    "60": "60 - ICMS COBRADO POR SUBSTITUIÇÃO TRIBUTÁRIA", "90": "90 - ICMS OUTROS",
}
DACTE_OUTROS_DOCUMENTOS = {"00": "DECLARAÇÃO", "10": "DUTOVIÁRIO", "59": "CF-E SAT", "65": "NFC-E", "99": "OUTROS"}
DACTE_AUTHENTICITY = ("Consulta de autenticidade no portal nacional do CT-e, no site da Sefaz Autorizadora, "
                      "ou em http://www.cte.fazenda.gov.br/portal")
DACTE_RECEIPT = ("DECLARO QUE RECEBI OS VOLUMES DESTE CONHECIMENTO EM PERFEITO ESTADO PELO QUE DOU POR CUMPRIDO O "
                 "PRESENTE CONTRATO DE TRANSPORTE")
DACTE_ROAD_NOTICE = "ESTE CONHECIMENTO DE TRANSPORTE ATENDE À LEGISLAÇÃO DE TRANSPORTE RODOVIÁRIO EM VIGOR"
# The roots of the CT-e family's documents, alone or with their authorisation.
CTE_ROOTS = frozenset(("cteProc", "CTe", "cteOSProc", "CTeOS", "GTVeProc", "gtveProc", "GTVe", "cteSimpProc",
                       "CTeSimp"))
NFE_ROOTS = frozenset(("nfeProc", "NFe"))
# Names of the fields of the modals' groups, as the DACTE prints them; a field
# not named here is printed under its name in the document.
DACTE_MODAL_FIELDS = {
    "RNTRC": "RNTRC DA EMPRESA", "TAF": "TAF", "NroRegEstadual": "Nº REGISTRO ESTADUAL", "placa": "PLACA",
    "RENAVAM": "RENAVAM", "UF": "UF", "nMinu": "Nº MINUTA", "nOCA": "Nº OCA", "dPrevAereo": "DATA PREVISTA",
    "xDime": "DIMENSÃO", "cInfManu": "INFORMAÇÕES DE MANUSEIO", "CL": "CLASSE", "cTar": "CÓDIGO DA TARIFA",
    "vTar": "VALOR DA TARIFA", "vPrest": "VALOR DA PRESTAÇÃO", "vAFRMM": "AFRMM", "xNavio": "NAVIO",
    "xBalsa": "BALSA", "nViag": "Nº VIAGEM", "direc": "DIREÇÃO", "irin": "IRIN", "tpNav": "TIPO DE NAVEGAÇÃO",
    "nCont": "CONTÊINER", "nLacre": "LACRE", "tpTraf": "TIPO DE TRÁFEGO", "fluxo": "FLUXO", "dIni": "INÍCIO",
    "dFim": "FIM", "COTM": "COTM", "indNegociavel": "NEGOCIÁVEL", "serie": "SÉRIE", "nOcc": "Nº OCC",
    "dEmi": "EMISSÃO", "CNPJ": "CNPJ", "CPF": "CPF", "IE": "IE", "xNome": "NOME", "cInt": "CÓDIGO INTERNO",
    "dPrev": "DATA PREVISTA", "CIOT": "CIOT", "tpFretamento": "TIPO DE FRETAMENTO", "dhViagem": "VIAGEM",
}


def is_cte_root(root):
    """Whether a parsed document is of the CT-e family (CT-e, CT-e OS, GTV-e), by its content."""
    name = _local_name(root)
    if name in CTE_ROOTS:
        return True
    if name in NFE_ROOTS:
        return False
    # An unknown wrapper: the CT-e's own group decides (an NF-e has none; a CT-e
    # carries infNFe groups of the notes it transports, so that test cannot come first).
    return first(root, "infCte") is not None


def _dacte_party(group):
    """The values of a party of the CT-e, or None when the document names none."""
    if group is None:
        return None
    ender = next((child for child in group.iterchildren() if _local_name(child).startswith("ender")), group)
    document = text(group, "CNPJ") or text(group, "CPF")
    municipio = text(ender, "xMun")
    if text(ender, "cPais") not in ("", "1058") and text(ender, "xPais"):
        municipio = " - ".join(part for part in (municipio, text(ender, "xPais")) if part)
    return {
        "nome": _danfe_fold(text(group, "xNome")),
        "doc": format_cnpj_cpf(document) if document else "",
        "ie": text(group, "IE"),
        "endereco": _danfe_fold(_danfe_joined(ender, ("xLgr", "nro", "xCpl", "xBairro"), ", ")),
        "municipio": municipio,
        "uf": text(ender, "UF"),
        "cep": format_cep(text(ender, "CEP")),
        "fone": format_phone(text(group, "fone") or text(ender, "fone")),
    }


def _dacte_taker(inf_cte, ide, parties):
    """(who, party) of the service's taker: by `toma3`, given in full (`toma4`, CT-e OS's `toma`)."""
    toma3 = _danfe_child(ide, "toma3")
    if toma3 is None:
        toma3 = _danfe_child(ide, "toma03")
    if toma3 is not None:
        code = text(toma3, "toma")
        key = {"0": "remetente", "1": "expedidor", "2": "recebedor", "3": "destinatario"}.get(code)
        return DACTE_TOMADORES.get(code, code), parties.get(key)
    full = _danfe_child(ide, "toma4")
    if full is not None:
        return DACTE_TOMADORES["4"], _dacte_party(full)
    # A CT-e OS names its taker in full, always: the row shows who it is.
    taker = _dacte_party(_danfe_child(inf_cte, "toma"))
    return (taker["nome"], taker) if taker else ("", None)


def _dacte_key_number(chave):
    """The series and number a document's key holds: "001/12345"."""
    if len(chave) != 44:
        return ""
    return "%s/%s" % (chave[22:25], chave[25:34].lstrip("0") or "0")


def _dacte_documents(inf_cte, sender_doc):
    """[(type, issuer or key, series/number)] of every document the CT-e carries or refers to."""
    documents = []
    for element in inf_cte.iter("{*}infNFe", "{*}infNF", "{*}infOutros", "{*}idDocAntEle", "{*}idDocAntPap",
                                "{*}infDocRef", "{*}infCteComp", "{*}infCteSub", "{*}infCteAnu", "{*}infGTVe"):
        name = _local_name(element)
        if name == "infNFe":
            chave = key_chars(text(element, "chave"))
            documents.append(("NF-e", chave, _dacte_key_number(chave)))
        elif name == "infNF":
            documents.append(("NF " + text(element, "mod"), sender_doc,
                              "/".join(part for part in (text(element, "serie"), text(element, "nDoc")) if part)))
        elif name == "infOutros":
            kind = text(element, "tpDoc")
            documents.append((DACTE_OUTROS_DOCUMENTOS.get(kind, kind), _danfe_fold(text(element, "descOutros")),
                              text(element, "nDoc")))
        elif name == "idDocAntEle":
            chave = key_chars(text(element, "chCTe") or text(element, "chave"))
            documents.append(("CT-e ANT.", chave, _dacte_key_number(chave)))
        elif name == "idDocAntPap":
            issuer = element.getparent().getparent() if element.getparent() is not None else None
            document = text(issuer, "CNPJ") or text(issuer, "CPF")
            documents.append(("DOC. ANT.", format_cnpj_cpf(document) if document else "",
                              "/".join(part for part in (text(element, "serie"), text(element, "nDoc")) if part)))
        elif name == "infDocRef":
            chave = key_chars(text(element, "chBPe"))
            documents.append(("DOC. REF.", chave, "/".join(
                part for part in (text(element, "serie"), text(element, "nDoc")) if part)))
        else:
            chave = key_chars(text(element, "chCTe") or text(element, "chCte"))
            kind = {"infCteComp": "CT-e COMPL.", "infCteSub": "CT-e SUBST.", "infCteAnu": "CT-e ANUL.",
                    "infGTVe": "GTV-e"}[name]
            if chave:
                documents.append((kind, chave, _dacte_key_number(chave)))
    return documents


def _dacte_tax(imp):
    """The ICMS fields of the CT-e: situation, base, rate, amount, base reduction, withheld ST."""
    icms = _danfe_child(imp, "ICMS")
    group = next(iter(icms.iterchildren()), None) if icms is not None else None
    name = _local_name(group) if group is not None else ""
    cst = text(group, "CST")
    if name == "ICMSSN":
        situacao = "SIMPLES NACIONAL"
    elif name == "ICMSOutraUF":
        situacao = "90 - ICMS DEVIDO À UF DE ORIGEM DA PRESTAÇÃO"
    else:
        situacao = DACTE_SITUACOES.get(cst, cst)
    suffix = "OutraUF" if name == "ICMSOutraUF" else ""
    return {
        "situacao": situacao,
        "vBC": _money_if_any(text(group, "vBC" + suffix) or text(group, "vBCSTRet")),
        "pICMS": _decimal_br(text(group, "pICMS" + suffix) or text(group, "pICMSSTRet"), 2, 4),
        "vICMS": _money_if_any(text(group, "vICMS" + suffix)),
        "pRedBC": _decimal_br(text(group, "pRedBC" + suffix), 2, 4),
        "vST": _money_if_any(text(group, "vICMSSTRet")),
    }


def _dacte_leaves(group, skip=()):
    """[(field name as printed, value)] of every field below `group`, in document order."""
    found = []
    for element in group.iter():
        if element is group or not isinstance(element.tag, str) or len(element):
            continue
        value = _danfe_fold(element.text or "")
        name = _local_name(element)
        if value and name not in skip:
            found.append((DACTE_MODAL_FIELDS.get(name, name.upper()), value))
    return found


def _dacte_modal(inf_cte, modal):
    """(title, [(field, value)], road data or None) of the modal's block."""
    group = first(inf_cte, "infModal")
    data = next(iter(group.iterchildren()), None) if group is not None else None
    name = _local_name(data) if data is not None else ""
    title = "DADOS ESPECÍFICOS DO MODAL " + DACTE_MODAIS.get(modal, modal or "NÃO INFORMADO")
    if data is None:
        return title, [], None
    if name == "rodo":
        occ = [(text(o, "serie"), text(o, "nOcc"), _danfe_moment(text(o, "dEmi"))[0],
                format_cnpj_cpf(text(o, "CNPJ"))) for o in data.iterchildren("{*}occ")]
        lotacao = {"0": "NÃO", "1": "SIM"}.get(text(data, "lota"), "")
        road = {"rntrc": text(data, "RNTRC"), "ciot": text(data, "CIOT"),
                "previsao": _danfe_moment(text(data, "dPrev"))[0], "lotacao": lotacao, "occ": occ,
                "veiculos": [(text(v, "placa"), text(v, "RENAVAM"), text(v, "UF")) for v in data.iter("{*}veic")]}
        return title, [], road
    return title, _dacte_leaves(data), None


def _dacte_observations(compl, imp):
    parts = []
    for element in (compl.iterchildren("{*}ObsCont", "{*}ObsFisco") if compl is not None else ()):
        parts.append("%s: %s" % (element.get("xCampo", ""), _danfe_fold(text(element, "xTexto"))))
    observations = [_danfe_fold(text(compl, "xObs"))] if compl is not None and text(compl, "xObs") else []
    observations += parts
    if text(imp, "infAdFisco"):
        observations.append(_danfe_fold(text(imp, "infAdFisco")))
    for label, name in (("CARACTERÍSTICA ADICIONAL DO TRANSPORTE", "xCaracAd"),
                        ("CARACTERÍSTICA ADICIONAL DO SERVIÇO", "xCaracSer")):
        if compl is not None and text(compl, name):
            observations.append("%s: %s" % (label, _danfe_fold(text(compl, name))))
    return [part for part in observations if part]


# Groups of the CT-e that the blocks above print; any other group below infCte
# or infCTeNorm is listed in the observations under its name, so no data of the
# document is silently left off the sheet.
_DACTE_PRINTED_GROUPS = frozenset((
    "ide", "compl", "emit", "rem", "exped", "receb", "dest", "toma", "vPrest", "imp", "infCTeNorm", "infCarga",
    "infDoc", "docAnt", "infModal", "infServico", "infDocRef", "infCteComp", "infCteSub", "infCteAnu", "infGTVe",
    "autXML", "infRespTec", "infSolicNFF", "infPAA", "Signature", "seg",
))


def _dacte_unprinted(inf_cte):
    """Observations for the groups the DACTE has no block for: their fields, named."""
    notes = []
    holders = [inf_cte] + list(inf_cte.iterchildren("{*}infCTeNorm"))
    for holder in holders:
        for group in holder.iterchildren():
            name = _local_name(group)
            if not name or name in _DACTE_PRINTED_GROUPS:
                continue
            fields = _dacte_leaves(group)
            if fields:
                notes.append("BLOCO %s (sem quadro próprio neste DACTE): %s" % (
                    name, "; ".join("%s %s" % pair for pair in fields)))
    return notes


def _dacte_of_root(root):
    """Every value the DACTE prints, read from the CT-e's groups and formatted."""
    inf_cte = first(root, "infCte")
    if inf_cte is None:
        raise ValueError("Este arquivo não tem os dados do CT-e (infCte).")
    chave = key_of_inf_cte(inf_cte)
    if len(chave) != 44:
        raise ValueError("Não foi possível identificar a chave de acesso do CT-e.")
    ide = _danfe_group(inf_cte, "ide")
    compl = _danfe_child(inf_cte, "compl")
    emit = _danfe_group(inf_cte, "emit")
    ender_emit = _danfe_group(emit, "enderEmit")
    protocol = first(root, "protCTe")
    v_prest = _danfe_child(inf_cte, "vPrest")
    imp = _danfe_child(inf_cte, "imp")
    carga = first(inf_cte, "infCarga")
    servico = first(inf_cte, "infServico")
    modelo = text(ide, "mod") or chave[20:22]
    parties = {key: _dacte_party(_danfe_child(inf_cte, name)) for key, name in (
        ("remetente", "rem"), ("destinatario", "dest"), ("expedidor", "exped"), ("recebedor", "receb"))}
    tomador, taker = _dacte_taker(inf_cte, ide, parties)
    emissao = " ".join(part for part in _danfe_moment(text(ide, "dhEmi")) if part)
    recebido = " ".join(part for part in _danfe_moment(text(protocol, "dhRecbto")) if part)
    modal = text(ide, "modal")
    modal_title, modal_fields, road = _dacte_modal(inf_cte, modal)
    quantities = []
    for infq in (carga.iterchildren("{*}infQ") if carga is not None else ()):
        unit = DACTE_UNIDADES.get(text(infq, "cUnid"), text(infq, "cUnid"))
        label = " / ".join(part for part in (_danfe_fold(text(infq, "tpMed")), unit) if part)
        quantities.append((label, _decimal_br(text(infq, "qCarga"), 2, 4)))
    reform = first(imp, "IBSCBS")
    sender = parties["remetente"]
    observations = _dacte_observations(compl, imp) + _dacte_unprinted(inf_cte)
    return {
        "chave": chave,
        "modelo": modelo,
        "os": modelo == "67",
        "numero": text(ide, "nCT"),
        "serie": text(ide, "serie"),
        "homologacao": text(ide, "tpAmb") == "2",
        "emissao": emissao,
        "protocolo": " - ".join(part for part in (text(protocol, "nProt"), recebido) if part),
        "qrcode": text(root, "qrCodCTe"),
        "modal": DACTE_MODAIS.get(modal, modal),
        "tipo_cte": DACTE_TIPOS_CTE.get(text(ide, "tpCTe"), text(ide, "tpCTe")),
        "tipo_servico": DACTE_TIPOS_SERVICO.get(text(ide, "tpServ"), text(ide, "tpServ")),
        "globalizado": "SIM" if text(ide, "indGlobalizado") == "1" else "NÃO",
        "tomador": tomador,
        "cfop": " - ".join(part for part in (text(ide, "CFOP"), _danfe_fold(text(ide, "natOp"))) if part),
        "inicio": " - ".join(part for part in (text(ide, "xMunIni"), text(ide, "UFIni")) if part),
        "termino": " - ".join(part for part in (text(ide, "xMunFim"), text(ide, "UFFim")) if part),
        "emit_nome": _danfe_fold(text(emit, "xNome")),
        "emit_endereco": [
            _danfe_joined(ender_emit, ("xLgr", "nro", "xCpl"), ", "),
            " - ".join(p for p in (text(ender_emit, "xBairro"), format_cep(text(ender_emit, "CEP"))) if p),
            _danfe_joined(ender_emit, ("xMun", "UF"), " - "),
            "CNPJ/CPF: %s   IE: %s" % (format_cnpj_cpf(text(emit, "CNPJ") or text(emit, "CPF")), text(emit, "IE")),
            ("Fone: " + format_phone(text(ender_emit, "fone"))) if text(ender_emit, "fone") else "",
        ],
        "suframa": text(_danfe_child(inf_cte, "dest"), "ISUF"),
        "remetente": sender, "destinatario": parties["destinatario"],
        "expedidor": parties["expedidor"], "recebedor": parties["recebedor"], "tomador_dados": taker,
        "produto": _danfe_fold(text(carga, "proPred")),
        "outras_caracteristicas": _danfe_fold(text(carga, "xOutCat")),
        "valor_carga": _money_if_any(text(carga, "vCarga")),
        "valor_averbado": _money_if_any(text(carga, "vCargaAverb")),
        "quantidades": quantities,
        "servico": _danfe_fold(text(servico, "xDescServ")),
        "servico_quantidade": _decimal_br(text(servico, "qCarga"), 2, 4),
        "componentes": [(_danfe_fold(text(comp, "xNome")), money_br(text(comp, "vComp")))
                        for comp in (v_prest.iterchildren("{*}Comp") if v_prest is not None else ())],
        "valor_total": money_br(text(v_prest, "vTPrest")),
        "valor_receber": money_br(text(v_prest, "vRec")),
        "tributos": _money_if_any(text(imp, "vTotTrib")),
        "imposto": _dacte_tax(imp),
        "reforma": None if reform is None else {name: _money_if_any(text(reform, name))
                                                for name in ("vBC", "vIBS", "vCBS")},
        "documentos": _dacte_documents(inf_cte, sender["doc"] if sender else ""),
        "observacoes": observations,
        "modal_titulo": modal_title,
        "modal_campos": modal_fields,
        "rodoviario": road,
    }


@functools.lru_cache(maxsize=64)
def _dacte_qr_modules(value):
    """The QR code of `value` (error correction M) as rows of dark (True) and light modules.

    One fixed mask pattern: every mask decodes alike, and scoring all eight, as the library
    would, costs several times the rest of a DACTE for no gain on a printed sheet."""
    from reportlab.graphics.barcode import qrencoder

    code = qrencoder.QRCode(None, qrencoder.QRErrorCorrectLevel.M)
    code.addData(value)
    code.version = code.calculate_version()
    code.makeImpl(False, 0)
    return tuple(tuple(bool(module) for module in row) for row in code.modules)


class _DacteRenderer(_DanfeRenderer):
    """Draws one CT-e's DACTE, with the DANFE's fields, barcode, marks and sheet
    planning: the documents carried take the place of the products, the
    observations that of the additional data."""

    RESERVED_WIDTH = 0        # the observations span the sheet
    ISSUER_WIDTH, TITLE_WIDTH, QR_WIDTH = 64 * _MM, 40 * _MM, 30 * _MM
    IDENTIFICATION = 34 * _MM
    ISSUER_GAP = 1.5
    HALF = 100                # mm of a party's half of the sheet
    DOCUMENT_SIZE = 7
    DOCUMENT_COLUMNS = (("TIPO DOC.", 17, "left"), ("CNPJ/CPF DO EMITENTE OU CHAVE DO DOCUMENTO", None, "left"),
                        ("SÉRIE/NÚMERO", 24, "center"))
    FISCO_HEIGHT = 11 * _MM
    COMPONENTS_PER_ROW = 4
    QUANTITIES_PER_ROW = 5

    KIND, SUBJECT = "DACTE", "Documento Auxiliar do Conhecimento de Transporte Eletrônico"

    def _product_columns(self):
        return []  # the documents carried have their own two-column table

    # -- receipt and identification -------------------------------------------------

    STUB_NUMBER_WIDTH = 42 * _MM

    def stub_height(self):
        return 0 if self.note["os"] else 17 * _MM + 3 * _MM

    def stub(self, top):
        """The delivery receipt of a CT-e, cut off along the dashed line below it."""
        if self.note["os"]:
            return top
        c, note = self.canvas, self.note
        width = self.width - self.STUB_NUMBER_WIDTH
        line = 6 * _MM
        c.rect(self.left, top - line, width, line)
        size, lines = self.value_fit(DACTE_RECEIPT, width, size=7, smallest=6, lines_allowed=2)
        self.lines_at(self.left + self.PAD, top - self.PAD, width - 2 * self.PAD, lines, DANFE_FONT, size)
        fields = (("NOME", 40), ("RG", 26), ("ASSINATURA / CARIMBO", None), ("CHEGADA DATA/HORA", 28),
                  ("SAÍDA DATA/HORA", 28))
        fixed = sum(mm for _name, mm in fields if mm) * _MM
        x, height = self.left, 17 * _MM - line
        for name, mm in fields:
            field_width = mm * _MM if mm else width - fixed
            c.rect(x, top - line - height, field_width, height)
            self.label(x, top - line, name)
            x += field_width
        box_x = self.left + width
        c.rect(box_x, top - 17 * _MM, self.STUB_NUMBER_WIDTH, 17 * _MM)
        middle = box_x + self.STUB_NUMBER_WIDTH / 2
        c.setFont(DANFE_FONT_BOLD, 11)
        c.drawCentredString(middle, top - 5 * _MM, "CT-E")
        c.setFont(DANFE_FONT_BOLD, 9)
        c.drawCentredString(middle, top - 9.5 * _MM, "Nº " + note["numero"])
        c.drawCentredString(middle, top - 13.5 * _MM, "SÉRIE " + note["serie"])
        return self.cut_line(top - 17 * _MM - 1.5 * _MM)

    def issuer_lines(self):
        note, width = self.note, self.ISSUER_WIDTH - 4
        parts = [(DANFE_FONT_BOLD,) + self.value_fit(note["emit_nome"], width, True, 10, DANFE_VALUE_MIN_SIZE, 2)]
        for line in (part for part in note["emit_endereco"] if part):
            parts.append((DANFE_FONT,) + self.value_fit(line, width, False, 7, 6, 2))
        return parts

    def identification_rows(self):
        note = self.note
        kind = "CT-E OS" if note["os"] else "CT-E"
        rows = [[("MODELO", note["modelo"], 16, "center"), ("SÉRIE", note["serie"], 14, "center"),
                 ("NÚMERO", note["numero"], 26, "center"), ("DATA E HORA DE EMISSÃO", note["emissao"], 40, "center"),
                 ("PROTOCOLO DE AUTORIZAÇÃO DE USO", note["protocolo"], None, "center")],
                [("TIPO DO " + kind, note["tipo_cte"], 40, "left"),
                 ("TIPO DO SERVIÇO", note["tipo_servico"], 50, "left")]]
        if note["os"]:
            rows[1].append(("TOMADOR DO SERVIÇO", note["tomador"], None, "left"))
        else:
            rows[1] += [("IND. DO CT-E GLOBALIZADO", note["globalizado"], 34, "left"),
                        ("INSC. SUFRAMA DO DESTINATÁRIO", note["suframa"], 40, "left"),
                        ("TOMADOR DO SERVIÇO", note["tomador"], None, "left")]
        rows.append([("CFOP - NATUREZA DA PRESTAÇÃO", note["cfop"], None, "left"),
                     ("INÍCIO DA PRESTAÇÃO", note["inicio"], 58, "left"),
                     ("TÉRMINO DA PRESTAÇÃO", note["termino"], 58, "left")])
        return rows

    def identification(self, top, sheet, sheets):
        """Issuer, DACTE title with the modal and the sheet, key with barcode, QR
        code; then the document's identification: repeated on every sheet."""
        note, c = self.note, self.canvas
        height = self.identification_height()
        key_width = self.width - self.ISSUER_WIDTH - self.TITLE_WIDTH - self.QR_WIDTH
        self.issuer_cell(top, height)
        x = self.left + self.ISSUER_WIDTH
        c.rect(x, top - height, self.TITLE_WIDTH, height)
        middle = x + self.TITLE_WIDTH / 2
        c.setFont(DANFE_FONT_BOLD, 14)
        c.drawCentredString(middle, top - 5.5 * _MM, "DACTE OS" if note["os"] else "DACTE")
        c.setFont(DANFE_FONT, 7)
        lines = ("DOCUMENTO AUXILIAR DO", "CONHECIMENTO DE TRANSPORTE", "ELETRÔNICO")
        if note["os"]:
            lines = ("DOCUMENTO AUXILIAR DO", "CONHECIMENTO DE TRANSPORTE", "ELETRÔNICO PARA", "OUTROS SERVIÇOS")
        for number, line in enumerate(lines):
            c.drawCentredString(middle, top - (8.6 + 2.5 * number) * _MM, line)
        c.setFont(DANFE_FONT, DANFE_LABEL_SIZE)
        c.drawCentredString(middle, top - 19.6 * _MM, "MODAL")
        c.setFont(DANFE_FONT_BOLD, 10)
        c.drawCentredString(middle, top - 23.6 * _MM, note["modal"])
        c.drawCentredString(middle, top - 29.5 * _MM, f"FOLHA {sheet}/{sheets}")
        x += self.TITLE_WIDTH
        self.key_cell(x, top, key_width, height)
        x += key_width
        c.rect(x, top - height, self.QR_WIDTH, height)
        if note["qrcode"]:
            self.qr_code(note["qrcode"], x + 2 * _MM, top - height / 2 - (self.QR_WIDTH - 4 * _MM) / 2,
                         self.QR_WIDTH - 4 * _MM)
        else:
            size, lines = self.value_fit("SEM QR CODE NO XML", self.QR_WIDTH, size=6, smallest=6, lines_allowed=2)
            self.lines_at(x + self.PAD, top - height / 2 + 3, self.QR_WIDTH - 2 * self.PAD, lines, DANFE_FONT, size,
                          "center")
        return self.block(top - height, None, self.identification_rows())

    def key_cell(self, x, top, width, height):
        c, note = self.canvas, self.note
        c.rect(x, top - self.BARCODE_BOX, width, self.BARCODE_BOX)
        self.barcode(note["chave"], x, width, top - self.BARCODE_BOX + 1.5 * _MM, self.BARCODE_BOX - 3 * _MM)
        key_top = top - self.BARCODE_BOX
        c.rect(x, key_top - self.KEY_BOX, width, self.KEY_BOX)
        self.label(x, key_top, "CHAVE DE ACESSO")
        size, lines = self.value_fit(_danfe_grouped(note["chave"]), width, True, 8, 6)
        self.lines_at(x + self.PAD, key_top - self.LABEL_SPACE, width - 2 * self.PAD, lines, DANFE_FONT_BOLD, size,
                      "center")
        rest = height - self.BARCODE_BOX - self.KEY_BOX
        c.rect(x, top - height, width, rest)
        size, lines = self.value_fit(DACTE_AUTHENTICITY, width - 4, size=7, smallest=6, lines_allowed=3)
        text_height = self.text_height(lines, size)
        self.lines_at(x + 2, key_top - self.KEY_BOX - (rest - text_height) / 2, width - 4, lines, DANFE_FONT, size,
                      "center")

    QR_BORDER = 2             # light modules around the symbol, inside the cell's own margin

    def qr_code(self, value, x, bottom, size):
        """The QR code, square in `size`: its dark runs as rectangles in module units, written
        as one filled path (hundreds of rectangles, each number printed by the library, would
        cost more than the rest of the sheet)."""
        rows = _dacte_qr_modules(value)
        side = len(rows) + 2 * self.QR_BORDER
        runs = []
        for number, row in enumerate(rows):
            y = side - self.QR_BORDER - 1 - number
            column = 0
            for dark, run in itertools.groupby(row):
                count = len(list(run))
                if dark:
                    runs.append("%d %d %d 1 re" % (column + self.QR_BORDER, y, count))
                column += count
        c = self.canvas
        c.saveState()
        c.transform(size / side, 0, 0, size / side, x, bottom)
        c.addLiteral("0 g\n" + "\n".join(runs) + "\nf")
        c.restoreState()

    # -- the first sheet's blocks ------------------------------------------------------

    def party_pair_rows(self, left_title, left, right_title, right):
        empty = {"nome": "", "doc": "", "ie": "", "endereco": "", "municipio": "", "uf": "", "cep": "", "fone": ""}
        rows = [[], [], [], []]
        for title, party, last in ((left_title, left or empty, False), (right_title, right or empty, True)):
            rest = None if last else self.HALF
            rows[0].append((title, party["nome"], rest, "left", True))
            rows[1].append(("ENDEREÇO", party["endereco"], rest, "left"))
            rows[2] += [("MUNICÍPIO", party["municipio"], 58, "left"), ("UF", party["uf"], 10, "center"),
                        ("CEP", party["cep"], None if last else self.HALF - 68, "center")]
            rows[3] += [("CNPJ/CPF", party["doc"], 36, "left"), ("INSCRIÇÃO ESTADUAL", party["ie"], 34, "left"),
                        ("FONE", party["fone"], None if last else self.HALF - 70, "left")]
        return rows

    def taker_rows(self):
        taker = self.note["tomador_dados"] or {
            "nome": "", "doc": "", "ie": "", "endereco": "", "municipio": "", "uf": "", "cep": "", "fone": ""}
        return [[("TOMADOR DO SERVIÇO", taker["nome"], None, "left", True), ("CNPJ/CPF", taker["doc"], 36, "left"),
                 ("INSCRIÇÃO ESTADUAL", taker["ie"], 34, "left"), ("FONE", taker["fone"], 30, "left")],
                [("ENDEREÇO", taker["endereco"], None, "left"), ("MUNICÍPIO", taker["municipio"], 58, "left"),
                 ("UF", taker["uf"], 10, "center"), ("CEP", taker["cep"], 32, "center")]]

    @staticmethod
    def grid(cells, per_row):
        """Cells in rows of `per_row`, the last cell of each row taking what is left."""
        rows = []
        for start in range(0, len(cells), per_row):
            chunk = [list(cell) for cell in cells[start:start + per_row]]
            chunk[-1][2] = None
            rows.append([tuple(cell) for cell in chunk])
        return rows

    def cargo_rows(self):
        note = self.note
        if note["os"]:
            return [[("DESCRIÇÃO DO SERVIÇO PRESTADO", note["servico"], None, "left"),
                     ("QUANTIDADE", note["servico_quantidade"], 40, "right")]]
        rows = [[("PRODUTO PREDOMINANTE", note["produto"], None, "left"),
                 ("OUTRAS CARACTERÍSTICAS DA CARGA", note["outras_caracteristicas"], 62, "left"),
                 ("VALOR TOTAL DA CARGA", note["valor_carga"], 38, "right")]]
        cells = [(label or "QUANTIDADE", value, self.width / _MM / self.QUANTITIES_PER_ROW, "right")
                 for label, value in note["quantidades"]]
        if note["valor_averbado"]:
            cells.append(("VALOR DA CARGA AVERBADA", note["valor_averbado"], 40, "right"))
        return rows + self.grid(cells, self.QUANTITIES_PER_ROW)

    def value_rows(self):
        note = self.note
        cells = [(name or "COMPONENTE", value, self.width / _MM / self.COMPONENTS_PER_ROW, "right")
                 for name, value in note["componentes"]]
        return self.grid(cells, self.COMPONENTS_PER_ROW) + [
            [("VALOR TOTAL DA PRESTAÇÃO DO SERVIÇO", note["valor_total"], None, "right", True),
             ("VALOR A RECEBER", note["valor_receber"], 50, "right", True),
             ("VALOR APROX. DOS TRIBUTOS", note["tributos"], 50, "right")]]

    def tax_rows(self):
        tax, reform = self.note["imposto"], self.note["reforma"]
        rows = [[("SITUAÇÃO TRIBUTÁRIA", tax["situacao"], None, "left"),
                 ("BASE DE CÁLCULO", tax["vBC"], 30, "right"), ("ALÍQ. ICMS", tax["pICMS"], 18, "right"),
                 ("VALOR DO ICMS", tax["vICMS"], 28, "right"), ("% RED. BC ICMS", tax["pRedBC"], 22, "right"),
                 ("ICMS ST", tax["vST"], 26, "right")]]
        if reform:
            rows.append([("BASE DE CÁLC. IBS/CBS", reform["vBC"], None, "right"),
                         ("VALOR DO IBS", reform["vIBS"], 60, "right"), ("VALOR DA CBS", reform["vCBS"], 60, "right")])
        return rows

    def first_blocks(self):
        note = self.note
        blocks = []
        if not note["os"]:
            blocks.append((None, self.party_pair_rows("REMETENTE", note["remetente"], "DESTINATÁRIO",
                                                      note["destinatario"])))
            blocks.append((None, self.party_pair_rows("EXPEDIDOR", note["expedidor"], "RECEBEDOR",
                                                      note["recebedor"])))
        blocks.append((None, self.taker_rows()))
        blocks.append(("INFORMAÇÕES DA PRESTAÇÃO DO SERVIÇO" if note["os"] else "INFORMAÇÕES DA CARGA",
                       self.cargo_rows()))
        blocks.append(("COMPONENTES DO VALOR DA PRESTAÇÃO DO SERVIÇO", self.value_rows()))
        blocks.append(("INFORMAÇÕES RELATIVAS AO IMPOSTO", self.tax_rows()))
        return blocks

    def first_header_height(self):
        return (self.stub_height() + self.identification_block_height()
                + sum(self.block_height(rows, titled=bool(words)) for words, rows in self.first_blocks()))

    def first_header(self, top, sheets):
        y = self.identification(self.stub(top), 1, sheets)
        for words, rows in self.first_blocks():
            y = self.block(y, words, rows)
        return y

    # -- documents carried ---------------------------------------------------------------

    def document_columns(self):
        """[(name, x offset in the half, width, alignment)] of a half of the documents table."""
        half = self.width / 2
        fixed = sum(mm for _name, mm, _align in self.DOCUMENT_COLUMNS if mm) * _MM
        columns, x = [], 0.0
        for name, mm, align in self.DOCUMENT_COLUMNS:
            width = mm * _MM if mm else half - fixed
            columns.append((name, x, width, align))
            x += width
        return columns

    def measure_documents(self):
        """[(height, [cells of each document of the row])], two documents a row."""
        rows, columns, size = [], self.document_columns(), self.DOCUMENT_SIZE
        documents = self.note["documentos"]
        for start in range(0, len(documents), 2):
            cells, most = [], 1
            for document in documents[start:start + 2]:
                fitted = [self.f.fit(value, DANFE_FONT, size, 6, width - 2 * self.ITEM_PAD)
                          for value, (_name, _x, width, _align) in zip(document, columns, strict=True)]
                most = max([most] + [len(lines) for _size, lines in fitted])
                cells.append(fitted)
            rows.append(((most - 1) * size * _LEADING + size + 2 * self.ITEM_PAD + 0.6, cells))
        return rows

    def products_header_height(self):
        return DANFE_LABEL_SIZE + 2 * self.ITEM_PAD + 1.5

    def products_heading_height(self):
        return self.TITLE + self.products_header_height()

    def products_heading(self, top):
        c = self.canvas
        y = self.title(top, "DOCUMENTOS REFERENCIADOS" if self.note["os"] else "DOCUMENTOS ORIGINÁRIOS")
        height = self.products_header_height()
        c.setFillGray(0.92)
        c.rect(self.left, y - height, self.width, height, fill=1, stroke=0)
        c.setFillGray(0)
        for half in (0, self.width / 2):
            for name, x, width, _align in self.document_columns():
                c.rect(self.left + half + x, y - height, width, height)
                self.lines_at(self.left + half + x + self.ITEM_PAD, y - self.ITEM_PAD - 0.5,
                              width - 2 * self.ITEM_PAD, [name], DANFE_FONT, DANFE_LABEL_SIZE, "center")
        return y - height

    def product_row(self, top, height, cells):
        """A row of two documents, its texts in one text object: a CT-e may carry hundreds."""
        columns, c = self.document_columns(), self.canvas
        text = c.beginText()
        current = None
        for half, fitted in zip((0, self.width / 2), cells, strict=False):
            for (size, lines), (_name, x, width, align) in zip(fitted, columns, strict=True):
                if current != size:
                    text.setFont(DANFE_FONT, size, size * _LEADING)
                    current = size
                left = self.left + half + x + self.ITEM_PAD
                inner = width - 2 * self.ITEM_PAD
                baseline = top - self.ITEM_PAD - size * _ASCENT
                for line in lines:
                    shift = inner - self.f.string_width(line, DANFE_FONT, size)
                    text.setTextOrigin(left + (shift / 2 if align == "center" else 0), baseline)
                    text.textOut(line)
                    baseline -= size * _LEADING
        c.drawText(text)
        return self.row_rule(top, height)

    def column_xs(self):
        return [self.left + half + x for half in (0, self.width / 2)
                for _name, x, _width, _align in self.document_columns() if half or x]

    # -- observations, the modal and the reserved fields ----------------------------------

    def notes_paragraphs(self):
        return [(words, False) for words in self.note["observacoes"]]

    def notes_block(self, top, height, lines):
        c = self.canvas
        c.rect(self.left, top - height, self.width, height)
        self.label(self.left, top, "OBSERVAÇÕES")
        self.note_lines(top - self.LABEL_SPACE, lines)
        return top - height

    def notes_box_height(self, count):
        return self.LABEL_SPACE + max(count, 1) * self.NOTES_LINE + 2 * self.PAD

    def modal_rows(self):
        note = self.note
        road = note["rodoviario"]
        if road is not None:
            rows = [[("RNTRC DA EMPRESA", road["rntrc"], 40, "left"), ("CIOT", road["ciot"], 40, "left"),
                     ("LOTAÇÃO", road["lotacao"], 20, "center"),
                     ("DATA PREVISTA DE ENTREGA", road["previsao"], 36, "center"),
                     ("", DACTE_ROAD_NOTICE, None, "left")]]
            for serie, numero, emissao, cnpj in road["occ"]:
                rows.append([("ORDEM DE COLETA - SÉRIE", serie, 40, "left"), ("NÚMERO", numero, 40, "left"),
                             ("EMISSÃO", emissao, 40, "center"), ("CNPJ DO EMITENTE", cnpj, None, "left")])
            for placa, renavam, uf in road["veiculos"]:
                rows.append([("PLACA DO VEÍCULO", placa, 40, "left"), ("RENAVAM", renavam, 40, "left"),
                             ("UF", uf, None, "left")])
            return rows
        cells = [(label, value, 40, "left") for label, value in note["modal_campos"]]
        if not cells:
            cells = [("", "O XML não traz dados deste modal.", None, "left")]
        return self.grid(cells, 5)

    def modal_height(self):
        return self.block_height(self.modal_rows())

    def fisco_height(self):
        return self.FISCO_HEIGHT

    def fisco(self, top):
        c = self.canvas
        fisco_width = 70 * _MM
        c.rect(self.left, top - self.FISCO_HEIGHT, self.width - fisco_width, self.FISCO_HEIGHT)
        self.label(self.left, top, "USO EXCLUSIVO DO EMISSOR DO CT-E")
        c.rect(self.left + self.width - fisco_width, top - self.FISCO_HEIGHT, fisco_width, self.FISCO_HEIGHT)
        self.label(self.left + self.width - fisco_width, top, "RESERVADO AO FISCO")

    # -- sheets ------------------------------------------------------------------------------

    def plan(self):
        first_fixed = (self.first_header_height() + self.products_heading_height() + self.modal_height()
                       + self.fisco_height())
        later_fixed = self.identification_block_height()
        return self.paginate(self.measure_documents(), first_fixed, later_fixed)

    CONTINUATION_TITLE = "OBSERVAÇÕES (CONTINUAÇÃO)"
    CONTINUATION_LABEL = None

    def first_sheet_foot(self, first_notes):
        """At the foot of the first sheet, upwards: the reserved fields, the modal's data, the
        observations."""
        bottom = self.MARGIN + self.fisco_height()
        self.fisco(bottom)
        modal = self.modal_height()
        self.block(bottom + modal, self.note["modal_titulo"], self.modal_rows())
        height = self.notes_box_height(len(first_notes))
        self.notes_block(bottom + modal + height, height, first_notes)


DOCTYPE_REFUSAL = "O XML declara um DOCTYPE, que documentos fiscais não usam; o arquivo foi recusado."


class PrintableDocument(NamedTuple):
    """A fiscal document read for printing: its kind ("DANFE" or "DACTE"), key and values."""

    tipo: str
    chave: str
    dados: dict


def read_printable(xml_path):
    """The DANFE or DACTE data of an XML file, chosen by its content; ValueError with the text to show."""
    if not xml_path or not os.path.isfile(xml_path):
        raise ValueError("O arquivo XML deste documento não foi encontrado.")
    with open(xml_path, "rb") as handle:
        data = handle.read()
    root = parse_untrusted_xml(data, DOCTYPE_REFUSAL)
    if is_cte_root(root):
        note = _dacte_of_root(root)
        return PrintableDocument("DACTE", note["chave"], note)
    if _local_name(root) not in NFE_ROOTS and first(root, "infNFe") is None and _local_name(root) != "resNFe":
        raise ValueError("Este XML não é uma NF-e nem um CT-e.")
    inf_nfe = first(root, "infNFe")
    if inf_nfe is None:
        raise ValueError("Esta nota possui somente o resumo da SEFAZ. O DANFE exige o XML completo da NF-e.")
    chave = key_chars(inf_nfe.get("Id", ""))
    if len(chave) != 44:
        raise ValueError("Não foi possível identificar a chave de acesso no XML completo.")
    return PrintableDocument("DANFE", chave, _danfe_note(root, inf_nfe, chave))


_RENDERERS = {"DANFE": _DanfeRenderer, "DACTE": _DacteRenderer}


def write_document_pdf(document, pdf_path, cancelada=False):
    """Draws a read document's DANFE or DACTE into `pdf_path`."""
    fonts = _danfe_fonts()
    rl_config = fonts.rl_config
    wrapped, rl_config.useA85 = rl_config.useA85, 0
    try:
        _RENDERERS[document.tipo](fonts, document.dados, pdf_path, cancelada)._render()
    finally:
        rl_config.useA85 = wrapped
    return pdf_path


def generate_dacte_pdf(xml_path, cancelada=False, pdf_dir=PDF_DIR):
    """Draws the DACTE of a CT-e XML file into `pdf_dir` and returns the PDF's path."""
    document = read_printable(xml_path)
    if document.tipo != "DACTE":
        raise ValueError("Este XML não é um CT-e.")
    os.makedirs(pdf_dir, exist_ok=True)
    return write_document_pdf(document, os.path.join(pdf_dir, f"DACTE_{document.chave}.pdf"), cancelada)


def generate_document_pdf(xml_path, cancelada=False, pdf_dir=PDF_DIR):
    """The DANFE or the DACTE of an XML file, by its content, into `pdf_dir`; gives the PDF's path."""
    document = read_printable(xml_path)
    os.makedirs(pdf_dir, exist_ok=True)
    return write_document_pdf(document, os.path.join(pdf_dir, f"{document.tipo}_{document.chave}.pdf"), cancelada)


def find_stored_cte_xml(folder, chave, hint=None):
    """Path of the stored document of a CT-e key in the company folder, or None: `hint` (the
    record's file) and the path known for the key first, then every file of the xml folder."""
    wanted = key_chars(chave)
    if len(wanted) != 44:
        return None
    wanted_bytes = wanted.encode("ascii")

    def holds(path):
        try:
            with open(path, "rb") as handle:
                data = handle.read()
            if wanted_bytes not in data:
                return False
            root = parse_untrusted_xml(data, DOCTYPE_REFUSAL)
            inf_cte = first(root, "infCte")
            return is_cte_root(root) and inf_cte is not None and key_of_inf_cte(inf_cte) == wanted
        except (OSError, ValueError, etree.LxmlError):
            return False

    for known in (hint, folder.known_full_xml.get(wanted)):
        if known and holds(known):
            return known
    for path in glob.glob(os.path.join(glob.escape(folder.xml_dir), "*.xml")):
        if holds(path):
            remember_full_xml(folder, wanted, path)
            return path
    return None


# --------------------------------------------------------------------------
# Documents handed on: names by key and month, whole files, the stored documents
# --------------------------------------------------------------------------

# What the accountant and the ERP receive is laid out by the company's CNPJ, the
# note's month, the family's folder and the document's key. A family: the folder
# of its documents, the suffix of a document's name, the suffix of an event's
# name, and the digits of nSeqEvento in an event's name.
# The freight documents share the CT-e's folder and events; CT-e OS and GTV-e keep
# their own processed document's name, so no two documents of a key ever meet.
HANDOFF_FAMILIES = {
    "nfe": ("NFe", "procNFe", "procEventoNFe", 2),
    "cte": ("CTe", "procCTe", "procEventoCTe", 3),
    "cteos": ("CTe", "procCTeOS", "procEventoCTe", 3),
    "gtve": ("CTe", "procGTVe", "procEventoCTe", 3),
}
HANDOFF_CTE_FAMILIES = {"cteProc": "cte", "cteOSProc": "cteos", "GTVeProc": "gtve"}
HANDOFF_EVENTOS_FOLDER = "Eventos"
# Events handed on with their notes: the supplier's cancellations and the
# recipient's own manifestations.
HANDED_ON_TP_EVENTOS = CANCEL_TP_EVENTOS + tuple(DESC_EVENTO)
# A CT-e's: the carrier's cancellation, and the taker's own disagreement and its cancellation.
CTE_CANCEL_TP_EVENTO = "110111"
CTE_OWN_TP_EVENTOS = ("610110", "610111")
HANDED_ON_CTE_TP_EVENTOS = (CTE_CANCEL_TP_EVENTO,) + CTE_OWN_TP_EVENTOS
# The service's answers under which an event stands registered ("155": a
# cancellation accepted after its deadline).
REGISTERED_EVENTO_CSTATS = ("135", "136", "155")

# What a stored document is, as far as handing it on goes.
DOC_NFE = "nfe"                    # nfeProc (or a CT-e family's processed document): with its protocol
DOC_NFE_SEM_PROTOCOLO = "nfe_sem_protocolo"   # a bare NFe (older archives): full, but no protocol
DOC_EVENTO = "evento"              # procEventoNFe: the event with the service's answer

_ISO_DAY = re.compile(r"\s*([0-9]{4})-([0-9]{2})-([0-9]{2})")
_SHOWN_DAY = re.compile(r"\s*([0-9]{2})/([0-9]{2})/([0-9]{4})")


def emission_day(value):
    """The calendar day of a date of issue as written (ISO dhEmi/dEmi, or the register's
    dd/mm/aaaa), in its own offset, never converted; None when it does not read as a date."""
    text_ = value if isinstance(value, str) else ""
    match = _ISO_DAY.match(text_)
    if match:
        year, month, day = match.groups()
    else:
        match = _SHOWN_DAY.match(text_)
        if not match:
            return None
        day, month, year = match.groups()
    try:
        return datetime.date(int(year), int(month), int(day))
    except ValueError:
        return None


def month_of_day(day):
    return "%04d-%02d" % (day.year, day.month) if day else ""


def month_of_key(chave):
    """"AAAA-MM" from the YYMM an access key carries in positions 3 to 6, or ""."""
    key = key_chars(chave)
    yymm = key[2:6]
    if len(key) != 44 or not yymm.isdigit() or not 1 <= int(yymm[2:]) <= 12:
        return ""
    return "20%s-%s" % (yymm[:2], yymm[2:])


class HandoffDocument(NamedTuple):
    """What a document is, for handing it on; `tipo` is "" for anything not handed on as a whole."""
    tipo: str
    chave: str
    emissao: str = ""        # the note's dhEmi (or dEmi) as written
    uf: str = ""             # the note's issuer's UF
    destinatario: str = ""   # the note's recipient; an event's CNPJDest when its answer names it
    tp_evento: str = ""
    n_seq: int = 0
    autor: str = ""          # the CNPJ (or CPF) that signed the event
    registrado: bool = False  # a note with its protocol; an event the service registered
    versao: str = ""         # the root's layout version
    familia: str = "nfe"     # its family in HANDOFF_FAMILIES ("cte" for every CT-e event)


def _group(parent, name):
    # A group where the layout puts it, as a child; else the first of that name below, as `first`
    # finds it, for a document laid out otherwise.
    if parent is None:
        return None
    found = parent.find("{*}" + name)
    return found if found is not None else first(parent, name)


def describe_document(root):
    """What a parsed document is: a note (with or without protocol), an event with its answer, or
    something else (summaries, batches, other families), whose `tipo` is ""."""
    name = _local_name(root)
    if name in ("nfeProc", "NFe"):
        inf_nfe = _group(_group(root, "NFe") if name == "nfeProc" else root, "infNFe")
        if inf_nfe is None:
            return HandoffDocument("", "")
        ide, emit, dest = (_group(inf_nfe, part) for part in ("ide", "emit", "dest"))
        prot = _group(root, "protNFe") if name == "nfeProc" else None
        return HandoffDocument(
            DOC_NFE if prot is not None else DOC_NFE_SEM_PROTOCOLO, key_chars(inf_nfe.get("Id")),
            emissao=text(ide, "dhEmi") or text(ide, "dEmi"),
            uf=text(_group(emit, "enderEmit"), "UF"),
            destinatario=key_chars(text(dest, "CNPJ") or text(dest, "CPF")),
            registrado=prot is not None and text(prot, "cStat") in ("100", "150"),
            versao=root.get("versao") or inf_nfe.get("versao") or "")
    if name == "procEventoNFe":
        evento, answer = _group(root, "evento"), _group(root, "retEvento")
        inf = _group(evento, "infEvento")
        if inf is None or answer is None:
            return HandoffDocument("", "")
        n_seq = text(inf, "nSeqEvento")
        return HandoffDocument(
            DOC_EVENTO, key_chars(text(inf, "chNFe")), destinatario=key_chars(text(answer, "CNPJDest")),
            tp_evento=text(inf, "tpEvento"), n_seq=int(n_seq) if n_seq.isdigit() and len(n_seq) < 4 else 0,
            autor=key_chars(text(inf, "CNPJ") or text(inf, "CPF")),
            registrado=text(answer, "cStat") in REGISTERED_EVENTO_CSTATS, versao=root.get("versao") or "")
    if name in HANDOFF_CTE_FAMILIES:
        inner = CTE_PROC_ROOTS[name][0]
        inf_cte = _child(root, inner, "infCte")
        if inf_cte is None:
            return HandoffDocument("", "")
        prot = _child(root, "protCTe", "infProt")
        return HandoffDocument(
            DOC_NFE, key_of_inf_cte(inf_cte),
            emissao=_child_text(inf_cte, "ide", "dhEmi"), uf=_child_text(inf_cte, "emit", "enderEmit", "UF"),
            registrado=_child_text(prot, "cStat") in ("100", "150"),
            versao=root.get("versao") or inf_cte.get("versao") or "", familia=HANDOFF_CTE_FAMILIES[name])
    if name == "procEventoCTe":
        inf, answer = _child(root, "eventoCTe", "infEvento"), _child(root, "retEventoCTe", "infEvento")
        if inf is None or answer is None:
            return HandoffDocument("", "")
        n_seq = _child_text(inf, "nSeqEvento")
        return HandoffDocument(
            DOC_EVENTO, key_chars(_child_text(inf, "chCTe")), tp_evento=_child_text(inf, "tpEvento"),
            n_seq=int(n_seq) if n_seq.isdigit() and len(n_seq) < 4 else 0, autor=_party_id(inf),
            registrado=_child_text(answer, "cStat") in REGISTERED_EVENTO_CSTATS, versao=root.get("versao") or "",
            familia="cte")
    return HandoffDocument("", "")


class HandoffName(NamedTuple):
    """Where a document stands in the layout handed on: cnpj/mes/pasta/nome."""
    cnpj: str
    mes: str
    pasta: str
    nome: str

    @property
    def relpath(self):
        """The name inside a ZIP, and below the integration folder: parts joined by "/"."""
        return "/".join(self)

    def path_in(self, folder):
        return os.path.join(folder, *self)


def event_id(tp_evento, chave, n_seq, family="nfe"):
    """An event's identity as its Id writes it, without "ID": tpEvento, key, nSeqEvento."""
    return "%s%s%0*d" % (tp_evento, key_chars(chave), HANDOFF_FAMILIES[family][3], n_seq)


def document_event_id(document):
    """The identity of a described event, in its family's form."""
    return event_id(document.tp_evento, document.chave, document.n_seq, document.familia)


def handoff_name(company_cnpj, document, note_emissao="", family=None):
    """The place of a document in the layout handed on, or None when it is not handed on.

    A note goes under the month of its own date of issue as written; an event
    under its note's (`note_emissao`, as the note or the register writes it),
    or, with the note unknown, under the YYMM of the key. The company's own
    manifestations are handed on, not another's; summaries, notes without
    protocol and events the service did not register never are.
    """
    family = family or document.familia
    folder, note_suffix, event_suffix, _ = HANDOFF_FAMILIES[family]
    cnpj = key_chars(company_cnpj)
    if len(document.chave) != 44:
        return None
    if document.tipo == DOC_NFE:
        if family != "nfe" and not document.registrado:
            return None  # a CT-e the service did not authorise is no document to hand on
        month = month_of_day(emission_day(document.emissao)) or month_of_key(document.chave)
        return HandoffName(cnpj, month, folder, "%s-%s.xml" % (document.chave, note_suffix)) if month else None
    handed_on, own = ((HANDED_ON_TP_EVENTOS, DESC_EVENTO) if family == "nfe"
                      else (HANDED_ON_CTE_TP_EVENTOS, CTE_OWN_TP_EVENTOS))
    if document.tipo != DOC_EVENTO or not document.registrado or document.tp_evento not in handed_on:
        return None
    if document.tp_evento in own and document.autor != cnpj:
        return None
    if not 1 <= document.n_seq <= 10 ** HANDOFF_FAMILIES[family][3] - 1:
        return None
    month = month_of_day(emission_day(note_emissao)) or month_of_key(document.chave)
    if not month:
        return None
    name = "%s-%s.xml" % (event_id(document.tp_evento, document.chave, document.n_seq, family), event_suffix)
    return HandoffName(cnpj, month, HANDOFF_EVENTOS_FOLDER, name)


def handoff_path(company_cnpj, root, note_emissao=""):
    """The relative path under which a parsed document is handed on ("" when it is not)."""
    name = handoff_name(company_cnpj, describe_document(root), note_emissao)
    return name.relpath if name else ""


# ---------------------------------------------------------------- whole files, never overwritten

WRITE_NEW = "novo"
WRITE_SAME = "igual"
WRITE_KEPT_BOTH = "mantidos_ambos"
_NUMBERED_NAMES_MAX = 1000


class WriteOutcome(NamedTuple):
    estado: str      # WRITE_NEW, WRITE_SAME or WRITE_KEPT_BOTH
    caminho: str     # where the bytes are: the name asked, or the numbered one kept beside it


def numbered_name(path, number):
    """`path` with "_<number>" before its extension: the name a second, different file gets."""
    stem, extension = os.path.splitext(path)
    return "%s_%d%s" % (stem, number, extension)


def _holds_bytes(path, data):
    # Whether the file at `path` holds exactly `data`; a missing file holds nothing.
    try:
        if os.path.getsize(path) != len(data):
            return False
        with open(path, "rb") as handle:
            return handle.read(len(data) + 1) == data
    except FileNotFoundError:
        return False


def _sync_folder(folder):
    if os.name != "posix":
        return
    try:
        descriptor = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(descriptor)
    except OSError:
        pass
    finally:
        os.close(descriptor)


# File systems where a hard link cannot be made (some network shares, FAT):
# there the free name is checked and the file renamed onto it.
_NO_LINK_ERRNOS = {errno.EPERM, errno.EXDEV, errno.EMLINK, errno.ENOSYS, errno.EOPNOTSUPP,
                   getattr(errno, "ENOTSUP", errno.EOPNOTSUPP)}


def _claim_name(temporary, target):
    """Gives the temporary file the name `target` unless that name exists; False when it does."""
    if os.name == "nt":
        try:
            os.rename(temporary, target)  # refuses an existing target on Windows
        except FileExistsError:
            return False
        return True
    try:
        os.link(temporary, target)  # one step that refuses an existing name
    except FileExistsError:
        return False
    except OSError as exc:
        if exc.errno not in _NO_LINK_ERRNOS:
            raise
        if os.path.lexists(target):
            return False
        os.rename(temporary, target)
        return True
    os.unlink(temporary)
    return True


def write_whole_file(path, data, sync_folder=True, sync=True):
    """Writes `data` at `path` so that a reader never sees half of it; never overwrites.

    The bytes go to a temporary name in the same folder, reach the disk, and
    only then take their name. A file already there with the same bytes is left
    alone (WRITE_SAME); a different one is kept, and these bytes go beside it
    under the first free numbered name (WRITE_KEPT_BOTH, with that path).
    Without `sync_folder` the new name reaches the disk when the caller syncs
    the folder (once for many files); without `sync` the bytes too (a caller
    that keeps them durable elsewhere meanwhile, as the query's journal does).
    """
    if _holds_bytes(path, data):
        return WriteOutcome(WRITE_SAME, path)
    folder, name = os.path.split(path)
    descriptor, temporary = tempfile.mkstemp(prefix="." + name[:80] + ".", suffix=".tmp", dir=folder or ".")
    try:
        with os.fdopen(descriptor, "wb") as handle:
            handle.write(data)
            handle.flush()
            if sync:
                os.fsync(handle.fileno())
        for number in range(1, _NUMBERED_NAMES_MAX + 1):
            target = path if number == 1 else numbered_name(path, number)
            if _claim_name(temporary, target):
                if sync_folder:
                    _sync_folder(folder or ".")
                return WriteOutcome(WRITE_NEW if number == 1 else WRITE_KEPT_BOTH, target)
            if _holds_bytes(target, data):
                os.unlink(temporary)
                return WriteOutcome(WRITE_SAME, target)
        raise FileExistsError(errno.EEXIST, "Nenhum nome livre para o arquivo", path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def write_json_file(path, value, compact=False):
    """A JSON file of the company folder written whole, through a temporary name of its own; in
    the data files' text form, or `compact` for a cache no person reads."""
    folder, name = os.path.split(path)
    descriptor, temporary = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=folder or ".")
    text_ = json.dumps(value, ensure_ascii=False, separators=(",", ":")) if compact else json_text(value)
    try:
        with os.fdopen(descriptor, "wb") as handle:
            handle.write(text_.encode("utf-8"))
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def read_capped(path, limit):
    """The bytes of a file, refusing (ValueError) one larger than `limit`."""
    with open(path, "rb") as handle:
        # Asked for its size (and one byte more, should it grow meanwhile): a read of
        # `limit` bytes would set that much memory aside for every small file.
        size = os.fstat(handle.fileno()).st_size
        data = handle.read(min(size, limit) + 1)
        if len(data) > size:
            data += handle.read(limit + 1 - len(data))
    if len(data) > limit:
        raise ValueError("O arquivo passa de %d MiB e não foi lido." % (limit // (1024 * 1024)))
    return data


# ---------------------------------------------------------------- the full documents of the XML folder

STORED_INDEX_FILE = "indice_documentos.json"
_STORED_INDEX_VERSION = 1
# Summaries, known by the schema in their file's name, are never read.
_SUMMARY_NAME = re.compile(r"_res(?:NFe|Evento)", re.IGNORECASE)


class StoredDocument(NamedTuple):
    caminho: str
    documento: HandoffDocument


class StoredDocuments:
    """The full documents (notes and events) of a company's XML folder, as they are on disk.

    Years of documents make tens of thousands of files: what each one is stays
    in a cache file beside the stores (checked by size and time of change), so
    a file is read once. `listing` is a quick snapshot of the folder, to be
    taken at the moment whose documents count; files written later wait for
    the next one. No stored file is ever changed.
    """

    def __init__(self, xml_dir, cache_path=None):
        self.xml_dir = xml_dir
        self.cache_path = cache_path

    def _load_cache(self):
        if not self.cache_path:
            return {}
        cache = _load_json_map(self.cache_path)
        if cache.get("versao") != _STORED_INDEX_VERSION or not isinstance(cache.get("arquivos"), dict):
            return {}
        return cache["arquivos"]

    def listing(self):
        """(name, path, size, time of change) of each file that may hold a full document, by name."""
        try:
            entries = list(os.scandir(self.xml_dir))
        except FileNotFoundError:
            return []
        found = []
        for entry in entries:
            name = entry.name
            if not name.lower().endswith(".xml") or _SUMMARY_NAME.search(name):
                continue
            try:
                if not entry.is_file(follow_symlinks=False):
                    continue
                info = entry.stat(follow_symlinks=False)
            except OSError:
                continue
            found.append((name, entry.path, info.st_size, info.st_mtime_ns))
        found.sort()
        return found

    def changed_since(self, moment_ns):
        """The full documents written or changed from `moment_ns` on (file times), read now; the
        index is left as it is, since the next scan reads only what it has not seen."""
        found = (self.document_at(path) for _name, path, _size, changed_at in self.listing()
                 if changed_at >= moment_ns)
        return [document for document in found if document is not None]

    @classmethod
    def document_at(cls, path):
        """The stored full document at `path`, read now; None for anything else."""
        fields = cls._read(path)
        return StoredDocument(path, HandoffDocument(*fields)) if fields else None

    def scan(self, progress=None, listing=None):
        """Every full document of `listing` (taken now when not given), in file-name order: received
        ones, named by NSU, before the others."""
        listing = self.listing() if listing is None else listing
        cached = self._load_cache()
        kept, found, changed = {}, [], False
        for count, (name, path, size, changed_at) in enumerate(listing, 1):
            known = cached.get(name)
            if isinstance(known, list) and len(known) == 3 and known[:2] == [size, changed_at]:
                fields = known[2]
            else:
                fields = self._read(path)
                changed = True
            kept[name] = [size, changed_at, fields]
            if fields:
                try:
                    found.append(StoredDocument(path, HandoffDocument(*fields)))
                except TypeError:
                    kept.pop(name)
                    changed = True
            if progress is not None and count % 2000 == 0:
                progress("Lendo os documentos guardados: %d de %d..." % (count, len(listing)))
        if self.cache_path and (changed or len(kept) != len(cached)):
            with contextlib.suppress(OSError):
                write_json_file(self.cache_path, {"versao": _STORED_INDEX_VERSION, "arquivos": kept}, compact=True)
        return found

    @staticmethod
    def _read(path):
        # The fields of a full document, or None for anything else (a damaged file included).
        try:
            document = describe_document(parse_untrusted_xml(read_capped(path, MAX_DOCUMENT_BYTES),
                                                             ERR_DOCTYPE_DOCUMENTO))
        except (OSError, ValueError, etree.LxmlError):
            return None
        return list(document) if document.tipo else None


class StoredIndex(NamedTuple):
    """The stored full documents by identity: notes by key, events by their Id."""
    notas: dict     # chave -> StoredDocument (with protocol, else without)
    eventos: dict   # event_id -> StoredDocument


def index_stored(documents):
    """Notes and events by identity; the first file of each wins, a note with protocol over one without."""
    notas, eventos = {}, {}
    for stored in documents:
        document = stored.documento
        if document.tipo == DOC_EVENTO:
            eventos.setdefault(document_event_id(document), stored)
        elif document.tipo in (DOC_NFE, DOC_NFE_SEM_PROTOCOLO):
            known = notas.get(document.chave)
            if known is None or (known.documento.tipo != DOC_NFE and document.tipo == DOC_NFE):
                notas[document.chave] = stored
    return StoredIndex(notas, eventos)



# --------------------------------------------------------------------------
# The company's own events as procEventoNFe
# --------------------------------------------------------------------------

PROC_EVENTO_VERSAO = "1.00"
PROC_EVENTO_SCHEMA = "procEventoNFe_v1.00.xsd"
# The exchange logs of the event service: request prefix -> response prefix.
EVENTO_LOG_PREFIXES = (("envio_evento_", "resposta_evento_"), ("envio_ciencia_", "resposta_ciencia_"))


class ProcEvento(NamedTuple):
    chave: str
    tp_evento: str
    n_seq: int
    dados: bytes     # the procEventoNFe document


def build_proc_evento_nfe(evento, ret_evento):
    """The procEventoNFe (layout 1.00) of a signed `evento` as it was sent and the service's `retEvento`."""
    return proc_evento_document(NFE_NAMESPACE, "procEventoNFe", PROC_EVENTO_VERSAO, evento, ret_evento)


def _sent_eventos(request):
    # The evento elements of a request (the SOAP envelope, or the envEvento itself), as signed.
    root = request if isinstance(request, etree._Element) else parse_untrusted_xml(request, ERR_DOCTYPE_DOCUMENTO)
    return [evento for evento in root.iter("{*}evento")]


def proc_eventos_of_exchange(request, response):
    """The procEventoNFe of each event of one exchange that the service registered.

    `request` is what was sent (bytes or parsed: the envelope or the envEvento),
    `response` the answer (bytes or parsed). An answer is matched to its event
    by the key, as the batch never holds two events of one note; an answer that
    names another tpEvento or nSeqEvento, or that refused the event, gives nothing.
    """
    answer = response if isinstance(response, etree._Element) else parse_untrusted_xml(response,
                                                                                        ERR_DOCTYPE_RESPOSTA)
    answers = {}
    for ret_evento in answer.iter("{*}retEvento"):
        answers.setdefault(key_chars(text(ret_evento, "chNFe")), ret_evento)
    made = []
    for evento in _sent_eventos(request):
        inf = first(evento, "infEvento")
        chave, tp_evento, n_seq = key_chars(text(inf, "chNFe")), text(inf, "tpEvento"), text(inf, "nSeqEvento")
        ret_evento = answers.get(chave)
        if ret_evento is None or text(ret_evento, "cStat") not in EVENTO_ACCEPTED_CSTATS:
            continue
        if text(ret_evento, "tpEvento") not in ("", tp_evento) or text(ret_evento, "nSeqEvento") not in ("", n_seq):
            continue
        if not n_seq.isdigit():
            continue
        made.append(ProcEvento(chave, tp_evento, int(n_seq), build_proc_evento_nfe(evento, ret_evento)))
    return made


def own_event_file_name(proc):
    """The name of a procEventoNFe in the XML folder: its Id, then the schema.

    It begins with letters, so it is never read as a received document's NSU.
    """
    return "ID%s_%s.xml" % (event_id(proc.tp_evento, proc.chave, proc.n_seq), PROC_EVENTO_SCHEMA)


def keep_proc_eventos(xml_dir, procs):
    """Stores each procEventoNFe in the XML folder, never overwriting; gives the outcomes."""
    os.makedirs(xml_dir, exist_ok=True)
    return [write_whole_file(os.path.join(xml_dir, own_event_file_name(proc)), proc.dados) for proc in procs]


def keep_own_events(xml_dir, request, response):
    """What the event path calls with an exchange (see `enviar_eventos`' `on_answer`): the
    registered events kept as procEventoNFe in the XML folder; gives the outcomes."""
    return keep_proc_eventos(xml_dir, proc_eventos_of_exchange(request, response))


class RebuiltEvents(NamedTuple):
    guardados: list        # paths of the procEventoNFe written now
    ja_guardados: int      # already in the XML folder
    sem_resposta: int      # exchanges whose response log is missing or unreadable


def rebuild_own_events(log_dir, xml_dir):
    """The procEventoNFe of the events the company sent, rebuilt from the exchange logs that remain."""
    guardados, ja_guardados, sem_resposta = [], 0, 0
    try:
        names = sorted(os.listdir(log_dir))
    except FileNotFoundError:
        names = []
    for name in names:
        for request_prefix, response_prefix in EVENTO_LOG_PREFIXES:
            if not (name.startswith(request_prefix) and EXCHANGE_LOG_NAME.fullmatch(name)):
                continue
            response_path = os.path.join(log_dir, response_prefix + name[len(request_prefix):])
            try:
                request = read_capped(os.path.join(log_dir, name), MAX_RESPONSE_BYTES)
                response = read_capped(response_path, MAX_RESPONSE_BYTES)
                procs = proc_eventos_of_exchange(request, response)
            except (OSError, ValueError, etree.LxmlError):
                sem_resposta += 1
                continue
            for outcome in keep_proc_eventos(xml_dir, procs):
                if outcome.estado == WRITE_SAME:
                    ja_guardados += 1
                else:
                    guardados.append(outcome.caminho)
    return RebuiltEvents(guardados, ja_guardados, sem_resposta)



# --------------------------------------------------------------------------
# The integration folder
# --------------------------------------------------------------------------

INTEGRATION_PENDING_FILE = "integracao_pendentes.json"
_HANDOFF_NAME_PART = re.compile(r"[0-9A-Za-z][0-9A-Za-z._-]{0,99}")
ERR_PASTA_INTEGRACAO = "A pasta de integração %s não está acessível (%s)."
# A fill of years of documents keeps its progress on disk this often (a restart
# in between writes some again, and finds them already there).
_PENDING_SAVE_EVERY = 5000


def integration_pending_text(count):
    """The status line's words for documents waiting for the integration folder ("" for none)."""
    if count <= 0:
        return ""
    if count == 1:
        return "1 documento aguardando a pasta de integração"
    return "%d documentos aguardando a pasta de integração" % count


class HandoffReport(NamedTuple):
    escritos: list          # relative paths written now
    iguais: int             # already there with the same bytes
    mantidos_ambos: list    # (relative path asked, path of the new file kept beside a different one)
    aguardando: int         # documents still waiting for the folder
    falha: str              # why the folder could not be written ("" when it could)
    sem_origem: list        # waiting documents whose stored file is gone (dropped from the list)


class IntegrationFolder:
    """Hands the company's full documents on to a folder an ERP reads (a local folder or a share).

    Every document is first put on a waiting list kept in the company folder,
    then written; what could not be written (the share offline, a full disk,
    no permission) stays on the list, across restarts, until a later `flush`
    writes it. Nothing here raises into monitoring: failures come back in the
    report. `note_emissao(chave)` gives the date of issue the register knows for a
    note ("" when unknown), so that an event goes with its note's month.
    """

    def __init__(self, destino, company_cnpj, pending_path, note_emissao=None):
        self.destino = destino
        self.company_cnpj = key_chars(company_cnpj)
        self.pending_path = pending_path
        self.note_emissao = note_emissao or (lambda _chave: "")
        self._lock = threading.RLock()
        self._touched = set()
        loaded = _load_json_map(pending_path).get("documentos")
        self._pending = [entry for entry in loaded if self._valid_entry(entry)] if isinstance(loaded, list) else []

    @staticmethod
    def _valid_entry(entry):
        # A list edited by hand or damaged never names a place outside the folder.
        return (isinstance(entry, dict) and isinstance(entry.get("arquivo"), str)
                and isinstance(entry.get("destino"), list) and len(entry["destino"]) == 4
                and all(isinstance(part, str) and _HANDOFF_NAME_PART.fullmatch(part) for part in entry["destino"]))

    @property
    def pending_count(self):
        return len(self._pending)

    def pending_text(self):
        return integration_pending_text(self.pending_count)

    def _name(self, document):
        # Where a described document goes in the folder, or None when it is not handed on.
        note_emissao = self.note_emissao(document.chave) if document.tipo == DOC_EVENTO else ""
        return handoff_name(self.company_cnpj, document, note_emissao)

    def _save_pending(self):
        write_json_file(self.pending_path, {"documentos": self._pending}, compact=True)

    def _enqueue(self, items):
        # items: (stored path, HandoffName)
        with self._lock:
            known = {(entry["arquivo"], tuple(entry["destino"])) for entry in self._pending}
            added = False
            for path, name in items:
                if (path, tuple(name)) not in known:
                    known.add((path, tuple(name)))
                    self._pending.append({"arquivo": path, "destino": list(name)})
                    added = True
            if added:
                try:
                    self._save_pending()
                except OSError:
                    pass  # the list stays in memory; the flush that follows tries to save it again

    def hand_on(self, paths, progress=None):
        """Hands on the full documents among these stored files (summaries and the rest are passed over)."""
        found = (StoredDocuments.document_at(path) for path in paths)
        return self.fill([document for document in found if document is not None], progress)

    def fill(self, stored_documents, progress=None):
        """Hands on these stored documents (`StoredDocuments.scan()` or a sweep's): what is named goes."""
        items = []
        for stored in stored_documents:
            name = self._name(stored.documento)
            if name is not None:
                items.append((stored.caminho, name))
        self._enqueue(items)
        return self.flush(progress)

    def flush(self, progress=None):
        """Writes what waits, in order, until done or until the folder fails (the rest waits on)."""
        with self._lock:
            written, same, kept_both, gone = [], 0, [], []
            failure = ""
            done = 0
            self._touched = set()
            if not os.path.isdir(self.destino):
                # A missing folder is never made here: on an unmounted drive or an offline
                # share that would write into the wrong place.
                failure = ERR_PASTA_INTEGRACAO % (self.destino, "pasta não encontrada")
            else:
                for entry in list(self._pending):
                    name = HandoffName(*entry["destino"])
                    try:
                        data = read_capped(entry["arquivo"], MAX_DOCUMENT_BYTES)
                    except (OSError, ValueError):
                        gone.append(entry["arquivo"])
                        done += 1
                        continue
                    target = name.path_in(self.destino)
                    try:
                        os.makedirs(os.path.dirname(target), exist_ok=True)
                        outcome = write_whole_file(target, data, sync_folder=False)
                        self._touched.add(os.path.dirname(target))
                    except OSError as exc:
                        failure = ERR_PASTA_INTEGRACAO % (self.destino, _error_text(exc))
                        break
                    done += 1
                    if outcome.estado == WRITE_NEW:
                        written.append(name.relpath)
                    elif outcome.estado == WRITE_SAME:
                        same += 1
                    else:
                        kept_both.append((name.relpath, outcome.caminho))
                    if done == _PENDING_SAVE_EVERY:
                        self._drop_done(done)
                        done = 0
                        if progress is not None:
                            progress("Pasta de integração: %d documentos gravados, %d aguardando..."
                                     % (len(written) + same + len(kept_both), len(self._pending)))
            self._drop_done(done)
            return HandoffReport(written, same, kept_both, len(self._pending), failure, gone)

    def _drop_done(self, count):
        if not count:
            return
        # The names written are on disk before the list forgets them.
        for folder in self._touched:
            _sync_folder(folder)
        self._touched.clear()
        del self._pending[:count]
        try:
            self._save_pending()
        except OSError:
            # Kept in memory; written again at most: the folder's copies are then "iguais".
            pass



# --------------------------------------------------------------------------
# The month's export
# --------------------------------------------------------------------------

EXPORTS_FILE = "exportacoes.json"
LISTING_HEADER = ("Chave", "Número", "Série", "Emissão", "CNPJ Emitente", "Emitente", "UF", "Valor", "Situação",
                  "Manifestação", "Lançada", "XML")
ERR_MES_INVALIDO = "Mês inválido: \"%s\". Use AAAA-MM, por exemplo 2026-07."
ERR_PERIODO_INVALIDO = "Período inválido: a data final (%s) vem antes da inicial (%s)."
ERR_DESTINO_INEXISTENTE = "A pasta de destino %s não existe ou não é uma pasta."
ERR_DESTINO_GRAVACAO = "Não foi possível gravar a exportação em %s: %s"
ERR_SEM_EXPORTACAO = "O período %s ainda não foi exportado; exporte-o inteiro primeiro."
# Shown by name at the end of an export; the rest are counted.
SO_RESUMO_NOMEADAS = 20
DANFE_WORKERS = 2
_DANFE_CHUNK = 8
_UF_BY_CODE = {code: uf for uf, code in UF_CODES.items()}
# A cell that begins with one of these is a formula to a spreadsheet; a
# supplier's name is the supplier's to write.
_FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


class ExportError(RuntimeError):
    """An export that could not be made; its message is the text to show."""


class ExportPeriod(NamedTuple):
    inicio: datetime.date
    fim: datetime.date
    rotulo: str      # "AAAA-MM" for a whole month, "AAAA-MM-DD_a_AAAA-MM-DD" otherwise

    def holds(self, day):
        return day is not None and self.inicio <= day <= self.fim

    @property
    def meses(self):
        months, day = set(), self.inicio.replace(day=1)
        while day <= self.fim:
            months.add(month_of_day(day))
            day = (day + datetime.timedelta(days=32)).replace(day=1)
        return months

    @property
    def shown(self):
        if self.rotulo == month_of_day(self.inicio):
            return self.inicio.strftime("%m/%Y")
        return "%s a %s" % (self.inicio.strftime("%d/%m/%Y"), self.fim.strftime("%d/%m/%Y"))


def _month_end(day):
    return (day.replace(day=28) + datetime.timedelta(days=4)).replace(day=1) - datetime.timedelta(days=1)


def month_period(value):
    """The period of a month written AAAA-MM; ValueError with the text to show otherwise."""
    match = re.fullmatch(r"\s*([0-9]{4})-([0-9]{2})\s*", value or "")
    if not match or not 1 <= int(match.group(2)) <= 12 or int(match.group(1)) < 2000:
        raise ValueError(ERR_MES_INVALIDO % (value or ""))
    start = datetime.date(int(match.group(1)), int(match.group(2)), 1)
    return ExportPeriod(start, _month_end(start), month_of_day(start))


def date_range_period(inicio, fim):
    """The period from `inicio` to `fim` (dates), both included; a whole month is named as the month."""
    if fim < inicio:
        raise ValueError(ERR_PERIODO_INVALIDO % (fim.strftime("%d/%m/%Y"), inicio.strftime("%d/%m/%Y")))
    if inicio.day == 1 and fim == _month_end(inicio):
        return ExportPeriod(inicio, fim, month_of_day(inicio))
    return ExportPeriod(inicio, fim, "%s_a_%s" % (inicio.isoformat(), fim.isoformat()))


class ListingRow(NamedTuple):
    """One note of the listing, with typed values; the CSV and the spreadsheet word them."""
    chave: str
    numero: str
    serie: str
    emissao: object          # datetime.date, or None when the register has no readable date
    cnpj_emitente: str
    emitente: str
    uf: str
    valor: object            # decimal.Decimal, or None when the value is not a number
    valor_texto: str
    situacao: str
    manifestacao: str
    lancada: bool
    completo: bool


def listed_situacao(record):
    """Autorizada, Cancelada or Denegada (or what else the register says of a note)."""
    if is_cancelada(record):
        return "Cancelada"
    situacao = _field_text(record, "situacao")
    if situacao in ("Cancelada", "Denegada"):
        return situacao
    if not situacao or situacao == "Autorizada" or record.get("autorizada") is True:
        return "Autorizada"
    return situacao


def _decimal_value(value):
    try:
        number = decimal.Decimal(value.strip().replace(",", "."))
    except (decimal.InvalidOperation, AttributeError):
        return None
    return number if number.is_finite() else None


def listing_row(key, record, stored_note=None, launched=False):
    """The listing's row of a register record; `stored_note` the note's full document when stored."""
    document = stored_note.documento if stored_note is not None else None
    serie = _field_text(record, "serie")
    if not serie and key[22:25].isdigit():
        serie = str(int(key[22:25]))  # a summary has no series; its key carries it
    valor = _field_text(record, "valor")
    return ListingRow(
        chave=key,
        numero=_field_text(record, "numero") or numero_da_chave(key),
        serie=serie,
        emissao=emission_day(_field_text(record, "emissao")) or (emission_day(document.emissao) if document else None),
        cnpj_emitente=_field_text(record, "cnpj"),
        emitente=_field_text(record, "fornecedor"),
        uf=(document.uf if document is not None and document.uf else _UF_BY_CODE.get(key[:2], "")),
        valor=_decimal_value(valor),
        valor_texto=valor,
        situacao=listed_situacao(record),
        manifestacao=_field_text(record, "manifestacao"),
        lancada=launched,
        completo=has_full_xml(record) or document is not None,
    )


def _text_cell(value):
    return "'" + value if value.startswith(_FORMULA_START) else value


# The CT-e listing: the freight documents of the period, beside the NF-e's, in the same CSV form.
CTE_LISTING_HEADER = ("Chave", "Modelo", "Número", "Série", "Emissão", "CNPJ Transportador", "Transportador", "UF",
                      "Papel da empresa", "Valor", "Situação", "NF-e transportadas", "Lançado", "XML")


class CteListingRow(NamedTuple):
    """One CT-e (CT-e OS, GTV-e) of the listing, with typed values."""
    chave: str
    modelo: str              # "CT-e", "CT-e OS" or "GTV-e"
    numero: str
    serie: str
    emissao: object          # datetime.date, or None
    cnpj_transportador: str
    transportador: str
    uf: str
    papel: str
    valor: object            # decimal.Decimal, or None when the value is not a number
    valor_texto: str
    situacao: str
    chaves_nfe: str
    lancado: bool
    completo: bool


def substituted_ctes(historico):
    """Key of a CT-e -> "Substituído" or "Anulado", for every CT-e a later one of the history names."""
    found = {}
    for record in historico.values():
        if isinstance(record, dict) and record.get("substitui") and is_cte_document(record):
            replaced = key_chars(_field_text(record, "substitui"))
            if len(replaced) == 44:
                found[replaced] = SUBSTITUICAO_WORDS.get(_field_text(record, "tpCTe"), SUBSTITUICAO_WORDS["3"])
    return found


def cte_listing_row(key, record, stored_note=None, launched=False, substituicao=""):
    """The CT-e listing's row of a register record; `substituicao` the word of a CT-e a later one names."""
    base = listing_row(key, record, stored_note, launched)
    situacao = base.situacao
    if substituicao and situacao != "Cancelada":
        situacao = substituicao
    label = rotulo_do_documento(record) if record.get("modelo") else MODELOS_CTE.get(key[20:22], "CT-e")
    return CteListingRow(key, label, base.numero, base.serie, base.emissao, base.cnpj_emitente, base.emitente,
                         base.uf, _field_text(record, "papel"), base.valor, base.valor_texto, situacao,
                         " ".join(nfe_keys_carried(record)), launched, base.completo)


def cte_listing_csv(rows):
    """The CT-e listing in the NF-e listing's CSV form (UTF-8 with BOM, ";", CRLF, Brazilian dates and amounts)."""
    buffer = io.StringIO()
    writer = csv.writer(buffer, delimiter=";", quotechar='"', lineterminator="\r\n", quoting=csv.QUOTE_MINIMAL)
    writer.writerow(CTE_LISTING_HEADER)
    writer.writerows((
        row.chave, row.modelo, row.numero, row.serie, row.emissao.strftime("%d/%m/%Y") if row.emissao else "",
        format_cnpj_cpf(row.cnpj_transportador), _text_cell(row.transportador), row.uf, row.papel,
        money_br(str(row.valor)) if row.valor is not None else _text_cell(row.valor_texto), row.situacao,
        row.chaves_nfe, "Sim" if row.lancado else "Não", XML_WORDS[row.completo]) for row in rows)
    return buffer.getvalue().encode("utf-8-sig")


def _csv_cells(row):
    return (
        row.chave,
        row.numero,
        row.serie,
        row.emissao.strftime("%d/%m/%Y") if row.emissao else "",
        format_cnpj_cpf(row.cnpj_emitente),
        _text_cell(row.emitente),
        row.uf,
        money_br(str(row.valor)) if row.valor is not None else _text_cell(row.valor_texto),
        row.situacao,
        row.manifestacao,
        "Sim" if row.lancada else "Não",
        XML_WORDS[row.completo],
    )


def listing_csv(rows):
    """The listing as Excel in Portuguese opens it: UTF-8 with BOM, ";", CRLF, quoted where needed."""
    buffer = io.StringIO()
    writer = csv.writer(buffer, delimiter=";", quotechar='"', lineterminator="\r\n", quoting=csv.QUOTE_MINIMAL)
    writer.writerow(LISTING_HEADER)
    writer.writerows(_csv_cells(row) for row in rows)
    return buffer.getvalue().encode("utf-8-sig")


# Column widths of the spreadsheet, in characters.
_XLSX_WIDTHS = (47, 11, 6, 11, 20, 40, 5, 14, 11, 14, 8, 10)


def listing_xlsx(rows):
    """The listing as a spreadsheet: keys and CNPJs as text (whole, never a number in E notation),
    values as numbers and dates as dates, shown the Brazilian way by a Brazilian Excel."""
    try:
        import xlsxwriter
    except ImportError as exc:
        # Installed with the Monitor since the export exists; an older installation lacks it.
        raise ExportError("A planilha precisa do pacote XlsxWriter, que não está instalado. "
                          "Instale o monitor novamente para obtê-lo.") from exc

    output = io.BytesIO()
    workbook = xlsxwriter.Workbook(output, {"in_memory": True, "strings_to_numbers": False,
                                            "strings_to_formulas": False, "strings_to_urls": False})
    sheet = workbook.add_worksheet("Notas")
    header = workbook.add_format({"bold": True})
    as_text = workbook.add_format({"num_format": "@"})
    as_date = workbook.add_format({"num_format": "dd/mm/yyyy"})
    as_money = workbook.add_format({"num_format": "#,##0.00"})
    sheet.write_row(0, 0, LISTING_HEADER, header)
    for line, row in enumerate(rows, 1):
        sheet.write_string(line, 0, row.chave, as_text)
        for column, value in ((1, row.numero), (2, row.serie)):
            if value.isdigit() and len(value) <= 15:
                sheet.write_number(line, column, int(value))
            else:
                sheet.write_string(line, column, value)
        if row.emissao:
            sheet.write_datetime(line, 3, datetime.datetime.combine(row.emissao, datetime.time()), as_date)
        else:
            sheet.write_blank(line, 3, None, as_date)
        sheet.write_string(line, 4, format_cnpj_cpf(row.cnpj_emitente), as_text)
        sheet.write_string(line, 5, row.emitente, as_text)
        sheet.write_string(line, 6, row.uf, as_text)
        if row.valor is not None:
            sheet.write_number(line, 7, row.valor, as_money)
        else:
            sheet.write_string(line, 7, row.valor_texto)
        sheet.write_string(line, 8, row.situacao)
        sheet.write_string(line, 9, row.manifestacao)
        sheet.write_string(line, 10, "Sim" if row.lancada else "Não")
        sheet.write_string(line, 11, XML_WORDS[row.completo])
    for column, width in enumerate(_XLSX_WIDTHS):
        sheet.set_column(column, column, width)
    sheet.freeze_panes(1, 0)
    sheet.autofilter(0, 0, max(len(rows), 1), len(LISTING_HEADER) - 1)
    workbook.close()
    return output.getvalue()


def _danfe_pdf_job(job):
    # Runs in a worker process: (xml path, cancelled, scratch folder) -> (PDF bytes, None, "DANFE" or
    # "DACTE") or (None, error, ""). The document's content chooses: a CT-e gets its DACTE.
    xml_path, cancelada, folder = job
    try:
        pdf_path = generate_document_pdf(xml_path, cancelada, pdf_dir=folder)
        with open(pdf_path, "rb") as handle:
            data = handle.read()
        os.unlink(pdf_path)
        return data, None, os.path.basename(pdf_path).partition("_")[0]
    except Exception as exc:
        return None, _error_text(exc), ""


def render_danfes(jobs, workers=DANFE_WORKERS):
    """(PDF bytes or None, error text or None, "DANFE" or "DACTE") for each (xml path, cancelled) job,
    in order.

    With more than one worker the PDFs are drawn by a pool of processes; when
    the pool cannot start or breaks, the rest are drawn here, one after another.
    """
    with tempfile.TemporaryDirectory(prefix="tavro_danfe_") as folder:
        work = [(path, cancelada, folder) for path, cancelada in jobs]
        done = 0
        if workers > 1 and len(work) > 1:
            import concurrent.futures
            try:
                pool = concurrent.futures.ProcessPoolExecutor(max_workers=workers)
            except (OSError, ValueError, NotImplementedError):
                pool = None
            if pool is not None:
                try:
                    for result in pool.map(_danfe_pdf_job, work, chunksize=_DANFE_CHUNK):
                        yield result
                        done += 1
                except (OSError, concurrent.futures.process.BrokenProcessPool):
                    pass
                finally:
                    # An export given up (its ZIP could not be written) does not wait for the rest.
                    pool.shutdown(wait=True, cancel_futures=True)
        for job in work[done:]:
            yield _danfe_pdf_job(job)


class ExportResult(NamedTuple):
    arquivo: str            # the ZIP written ("" when there was nothing to write)
    notas: int              # notes listed
    xml: int                # full documents in the ZIP, notes and events
    eventos: int
    danfes: int
    so_resumo: list         # keys of the notes known only by their summary (the Ciência may be offered)
    mensagem: str           # the closing text
    substituiu: bool        # an earlier file of the same name was replaced
    falhas: list            # what could not go in (a DANFE that failed, a stored file gone)
    ctes: int = 0           # CT-e (CT-e OS, GTV-e) listed apart


class _PeriodDocument(NamedTuple):
    nome: HandoffName
    caminho: str
    chave: str
    evento: str             # the event's Id (without "ID"), "" for a note


def _load_exports(company_dir):
    exports = _load_json_map(os.path.join(company_dir, EXPORTS_FILE)).get("exportacoes")
    return [entry for entry in exports if isinstance(entry, dict)] if isinstance(exports, list) else []


_exports_lock = threading.Lock()


def _record_export(company_dir, entry):
    with _exports_lock:
        path = os.path.join(company_dir, EXPORTS_FILE)
        state = _load_json_map(path)
        exports = state.get("exportacoes") if isinstance(state.get("exportacoes"), list) else []
        exports.append(entry)
        state["exportacoes"] = exports
        write_json_file(path, state)


def _handed_on(exports, rotulo):
    notes, events, supplements = set(), set(), 0
    for entry in exports:
        if entry.get("rotulo") != rotulo:
            continue
        notes.update(value for value in entry.get("notas", ()) if isinstance(value, str))
        events.update(value for value in entry.get("eventos", ()) if isinstance(value, str))
        if isinstance(entry.get("complemento"), int):
            supplements = max(supplements, entry["complemento"])
    return notes, events, supplements


class MonthExport:
    """One company's notes of a month (or a date range) in one ZIP for the accountant.

    Built on the caller's thread from the register it is given, of which it
    keeps copies of the period's records and marks; `run` may then go on a
    worker thread: it reads only those copies and stored files, which are
    never changed once written, and writes only its ZIP (under a name of its
    own until the end) and the record of what it handed on.
    With `complemento`, the ZIP holds only what arrived since the period's
    earlier exports.
    """

    def __init__(self, company_cnpj, periodo, destino, xml_dir, company_dir, historico, lancamentos,
                 danfe=False, complemento=False, workers=DANFE_WORKERS, index_path=None, snapshot=True):
        self.company_cnpj = key_chars(company_cnpj)
        self.periodo = periodo
        self.destino = destino
        self.xml_dir = xml_dir
        self.company_dir = company_dir
        self.danfe = danfe
        self.complemento = complemento
        self.workers = workers
        self.index_path = index_path if index_path is not None else os.path.join(company_dir, STORED_INDEX_FILE)
        self.records, known = {}, set()
        months = periodo.meses
        for record in historico.values():
            key = shown_key(record)
            if not key:
                continue
            known.add(key)
            day = emission_day(_field_text(record, "emissao"))
            if periodo.holds(day) or (day is None and month_of_key(key) in months):
                self.records[key] = dict(record)
        self.known_keys = frozenset(known)
        self.launched = {key: is_launched(lancamentos, key) for key in self.records}
        # The freight documents are listed apart; a CT-e a later one names says so, whatever its month.
        self.cte_keys = frozenset(key for key, record in self.records.items() if is_cte_document(record, key))
        substituted = substituted_ctes(historico) if self.cte_keys else {}
        self.substituted = {key: word for key, word in substituted.items() if key in self.cte_keys}
        self._replaced = False
        self._danfes = 0
        self._supplement = 0
        self._cte_rows = []
        # The stored documents of the same moment as the register's copy (without `snapshot`,
        # those of the moment of the scan: a period only compared, never handed on).
        self._stored = StoredDocuments(xml_dir, self.index_path)
        self._listing = self._stored.listing() if snapshot else None

    # ---------------------------------------------------------------- what the period holds

    def documents(self, stored):
        """The period's documents to hand on (`stored`: a StoredIndex), notes then events, by name."""
        found = []
        for key in self.records:
            note = stored.notas.get(key)
            if note is None or note.documento.tipo != DOC_NFE:
                continue
            name = handoff_name(self.company_cnpj, note.documento)
            if name is not None:
                found.append(_PeriodDocument(name, note.caminho, key, ""))
        months = self.periodo.meses
        for identity, event in stored.eventos.items():
            key = event.documento.chave
            record = self.records.get(key)
            if record is None and (key in self.known_keys or month_of_key(key) not in months):
                continue
            name = handoff_name(self.company_cnpj, event.documento,
                                _field_text(record, "emissao") if record is not None else "")
            if name is not None:
                found.append(_PeriodDocument(name, event.caminho, key, identity))
        found.sort(key=lambda document: (document.evento != "", document.nome))
        return found

    def rows(self, stored, keys=None):
        """The listing's rows of the period's NF-e (or of `keys` among them), by date of issue and key."""
        rows = [listing_row(key, record, stored.notas.get(key), self.launched.get(key, False))
                for key, record in self.records.items()
                if (keys is None or key in keys) and key not in self.cte_keys]
        rows.sort(key=lambda row: (row.emissao or datetime.date.min, row.chave))
        return rows

    def cte_rows(self, stored, keys=None):
        """The CT-e listing's rows of the period (or of `keys` among them), by date of issue and key."""
        rows = [cte_listing_row(key, self.records[key], stored.notas.get(key), self.launched.get(key, False),
                                self.substituted.get(key, ""))
                for key in self.cte_keys if keys is None or key in keys]
        rows.sort(key=lambda row: (row.emissao or datetime.date.min, row.chave))
        return rows

    def scan(self, progress=None):
        return index_stored(self._stored.scan(progress, self._listing))

    # ---------------------------------------------------------------- the ZIP

    def run(self, progress=None):
        """Writes the ZIP and records what it handed on; gives an ExportResult. ExportError with
        the text to show when the destination cannot be written."""
        report = progress or (lambda _text: None)
        if not os.path.isdir(self.destino):
            raise ExportError(ERR_DESTINO_INEXISTENTE % self.destino)
        report("Lendo os documentos guardados...")
        stored = self.scan(report)
        documents = self.documents(stored)
        label = "%s_%s" % (self.company_cnpj, self.periodo.rotulo)
        supplement = 0
        if self.complemento:
            exports = _load_exports(self.company_dir)
            if not any(entry.get("rotulo") == self.periodo.rotulo for entry in exports):
                raise ExportError(ERR_SEM_EXPORTACAO % self.periodo.shown)
            notes, events, supplement = _handed_on(exports, self.periodo.rotulo)
            documents = [document for document in documents
                         if (document.evento not in events if document.evento else document.chave not in notes)]
            if not documents:
                return ExportResult("", 0, 0, 0, 0, [], "Nenhum documento novo de %s desde a última exportação."
                                    % self.periodo.shown, False, [])
            supplement += 1
            self._supplement = supplement
            label += "_complemento_%d" % supplement
            keys = {document.chave for document in documents}
            rows, cte_rows = self.rows(stored, keys), self.cte_rows(stored, keys)
        else:
            rows, cte_rows = self.rows(stored), self.cte_rows(stored)
        final = os.path.join(self.destino, label + ".zip")
        failures = []
        self._cte_rows = cte_rows
        written = self._write_zip(final, label, documents, rows, stored, failures, report)
        so_resumo = [row.chave for row in rows if not row.completo]
        entry = {"rotulo": self.periodo.rotulo, "inicio": self.periodo.inicio.isoformat(),
                 "fim": self.periodo.fim.isoformat(), "arquivo": final,
                 "em": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
                 "complemento": supplement,
                 "notas": [document.chave for document in written if not document.evento],
                 "eventos": [document.evento for document in written if document.evento]}
        with contextlib.suppress(OSError):
            _record_export(self.company_dir, entry)
        return self._result(final, rows, written, so_resumo, failures)

    def _write_zip(self, final, label, documents, rows, stored, failures, report):
        try:
            descriptor, temporary = tempfile.mkstemp(prefix="." + os.path.basename(final) + ".", suffix=".tmp",
                                                     dir=self.destino)
        except OSError as exc:
            raise ExportError(ERR_DESTINO_GRAVACAO % (self.destino, _error_text(exc))) from exc
        self._replaced = os.path.exists(final)
        written = []
        try:
            with os.fdopen(descriptor, "wb") as handle:
                with zipfile.ZipFile(handle, "w", zipfile.ZIP_DEFLATED) as archive:
                    stamp = datetime.datetime.now().timetuple()[:6]
                    for count, document in enumerate(documents, 1):
                        try:
                            data = read_capped(document.caminho, MAX_DOCUMENT_BYTES)
                        except (OSError, ValueError) as exc:
                            failures.append("%s: %s" % (document.nome.nome, _error_text(exc)))
                            continue
                        # The fastest deflate: XML shrinks to a tenth all the same.
                        _zip_add(archive, document.nome.relpath, data, stamp, 1)
                        written.append(document)
                        if count % 500 == 0:
                            report("Exportando: %d de %d documentos..." % (count, len(documents)))
                    self._danfes = 0
                    if self.danfe:
                        self._add_danfes(archive, rows, stored, stamp, failures, report)
                    report("Gravando a planilha...")
                    _zip_add(archive, "notas_%s.csv" % label, listing_csv(rows), stamp, 6)
                    _zip_add(archive, "notas_%s.xlsx" % label, listing_xlsx(rows), stamp, 1)
                    if self._cte_rows:
                        # A company that receives no CT-e gets no listing of them.
                        _zip_add(archive, "cte_%s.csv" % label, cte_listing_csv(self._cte_rows), stamp, 6)
                handle.flush()
                os.fsync(handle.fileno())
            os.replace(temporary, final)
        except OSError as exc:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
            raise ExportError(ERR_DESTINO_GRAVACAO % (self.destino, _error_text(exc))) from exc
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
            raise
        return written

    def _add_danfes(self, archive, rows, stored, stamp, failures, report):
        jobs, keys = [], []
        for row in rows:
            note = stored.notas.get(row.chave)
            if note is not None:
                jobs.append((note.caminho, is_cancelada(self.records[row.chave])))
                keys.append(row.chave)
        report("Gerando DANFE 0 de %d..." % len(jobs))
        for count, (key, (pdf, error, kind)) in enumerate(zip(keys, render_danfes(jobs, self.workers),
                                                                  strict=True), 1):
            if pdf is None:
                failures.append("%s %s: %s" % ("DACTE" if is_cte_key(key) else "DANFE", key, error))
            else:
                # A CT-e's DACTE goes in its own folder beside the notes' DANFEs.
                _zip_add(archive, "%s/%s.pdf" % (kind, key), pdf, stamp, 1)
                self._danfes += 1
            if count % 10 == 0 or count == len(jobs):
                report("Gerando DANFE %d de %d..." % (count, len(jobs)))

    def _result(self, final, rows, written, so_resumo, failures):
        events = sum(1 for document in written if document.evento)
        shown = self.periodo.shown
        ctes = len(self._cte_rows)
        if not rows and not ctes:
            message = ("Nenhuma NF-e de %s no registro de %s. A planilha de %s segue vazia, só com o cabeçalho."
                       % (shown, format_cnpj_cpf(self.company_cnpj), final))
        else:
            what = "Complemento %d da exportação de %s concluído" % (self._supplement, shown) if self._supplement \
                else "Exportação de %s concluída" % shown
            message = "%s: %d nota%s%s, %d XML (%d evento%s)%s em %s." % (
                what, len(rows), "" if len(rows) == 1 else "s", ", %d CT-e" % ctes if ctes else "", len(written),
                events, "" if events == 1 else "s", ", %d DANFE" % self._danfes if self.danfe else "", final)
        if self._replaced:
            message += " O arquivo anterior de mesmo nome foi substituído."
        if so_resumo:
            message += "\n" + summary_only_text([(key, self.records[key]) for key in so_resumo])
        if failures:
            message += "\nNão entraram na exportação: " + "; ".join(failures)
        return ExportResult(final, len(rows), len(written), events, self._danfes, so_resumo, message,
                            self._replaced, failures, ctes)


def summary_only_text(notes):
    """ "N notas só com resumo: nº 12 de FORNECEDOR, …", the first of them by name. `notes`: (key, record)."""
    named = ["nº %s de %s" % (_field_text(record, "numero") or numero_da_chave(key), _field_text(record, "fornecedor"))
             for key, record in notes[:SO_RESUMO_NOMEADAS]]
    rest = len(notes) - len(named)
    return "%d nota%s só com resumo: %s%s" % (len(notes), "" if len(notes) == 1 else "s", ", ".join(named),
                                               " e mais %d" % rest if rest > 0 else "")


def _zip_add(archive, name, data, stamp, level):
    info = zipfile.ZipInfo(name, date_time=stamp)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = 0o644 << 16
    archive.writestr(info, data, compresslevel=level)


class LateArrivals(NamedTuple):
    periodo: ExportPeriod
    notas: list     # keys of notes whose full XML arrived after the period was exported
    eventos: list   # Ids (without "ID") of events that arrived since


def late_arrivals(company_cnpj, xml_dir, company_dir, historico, lancamentos=None, index_path=None):
    """The documents of already exported periods that were not in their exports: a supplement to offer."""
    exports = _load_exports(company_dir)
    periods = {}
    for entry in exports:
        try:
            period = date_range_period(datetime.date.fromisoformat(entry["inicio"]),
                                       datetime.date.fromisoformat(entry["fim"]))
        except (KeyError, TypeError, ValueError):
            continue
        periods.setdefault(period.rotulo, period)
    if not periods:
        return []
    stored = None
    found = []
    for rotulo, period in sorted(periods.items()):
        export = MonthExport(company_cnpj, period, "", xml_dir, company_dir, historico, lancamentos or {},
                             index_path=index_path, snapshot=False)
        if stored is None:
            stored = export.scan()
        notes, events, _ = _handed_on(exports, rotulo)
        documents = export.documents(stored)
        late_notes = [document.chave for document in documents if not document.evento and document.chave not in notes]
        late_events = [document.evento for document in documents if document.evento and document.evento not in events]
        if late_notes or late_events:
            found.append(LateArrivals(period, late_notes, late_events))
    return found



# --------------------------------------------------------------------------
# Import of older XMLs
# --------------------------------------------------------------------------

# Input from the user's disk gets the caps network input gets: one document at
# most as large as a decompressed one, and a ZIP read only member by member,
# in memory, within a total; a member's name is only ever shown, never used as a path.
MAX_IMPORT_FILE_BYTES = MAX_DOCUMENT_BYTES
MAX_IMPORT_TOTAL_BYTES = 4 * 1024 * 1024 * 1024
MAX_IMPORT_ENTRIES = 500_000
# Events whose note may come later in the same import wait in memory within this.
MAX_IMPORT_DEFERRED_BYTES = 256 * 1024 * 1024
ERR_DOCTYPE_IMPORTACAO = "O arquivo contém uma declaração DOCTYPE, que uma NF-e nunca tem, e foi recusado."
ERR_ORIGEM_IMPORTACAO = "%s não é uma pasta nem um arquivo ZIP."
SEM_PROTOCOLO_SITUACAO = "Sem protocolo de autorização"
_SHOWN_NAME_MAX = 240


class ImportSkip(NamedTuple):
    origem: str      # the file (or "arquivo.zip:member") as the user knows it
    motivo: str


class ImportResult(NamedTuple):
    """What an import found; `registros` and `fatos` go to the register through `apply_import`."""
    novos: int               # documents stored now
    ja_conhecidos: int       # documents the company already had
    ignorados: int           # documents for another company, or not NF-e documents
    ilegiveis: int           # files that could not be read as XML
    lista_ignorados: list    # ImportSkip
    lista_ilegiveis: list    # ImportSkip
    registros: dict          # key -> the note's record, as a query makes it
    fatos: list              # what the documents tell the register (cancellations, manifestations, full XML)
    arquivos: list           # paths stored now

    def text(self):
        return ("Importação concluída: %d novo%s, %d já conhecido%s, %d ignorado%s, %d ilegíve%s." % (
            self.novos, "" if self.novos == 1 else "s", self.ja_conhecidos, "" if self.ja_conhecidos == 1 else "s",
            self.ignorados, "" if self.ignorados == 1 else "s", self.ilegiveis,
            "l" if self.ilegiveis == 1 else "is"))


def _shown_name(name):
    shown = "".join(char if char.isprintable() else "?" for char in name)
    return shown if len(shown) <= _SHOWN_NAME_MAX else shown[:_SHOWN_NAME_MAX] + "…"


class _ImportBudget:
    def __init__(self):
        self.bytes = 0
        self.entries = 0

    def take(self, size):
        self.entries += 1
        self.bytes += size
        return self.entries <= MAX_IMPORT_ENTRIES and self.bytes <= MAX_IMPORT_TOTAL_BYTES


def _zip_sources(path, shown, budget):
    # (shown name, reader) for each XML member of a ZIP; readers give the bytes or raise ValueError.
    try:
        archive = zipfile.ZipFile(path)
    except (OSError, zipfile.BadZipFile, ValueError) as exc:
        yield shown, _refusal("não é um arquivo ZIP legível (%s)" % _error_text(exc))
        return
    with archive:
        for info in archive.infolist():
            if info.is_dir():
                continue
            name = "%s:%s" % (shown, _shown_name(info.filename))
            lower = info.filename.lower()
            if lower.endswith(".zip"):
                yield name, _refusal("um ZIP dentro de outro não é lido; extraia-o antes")
            elif not lower.endswith(".xml"):
                continue
            elif info.file_size > MAX_IMPORT_FILE_BYTES:
                yield name, _refusal("passa de %d MiB" % (MAX_IMPORT_FILE_BYTES // (1024 * 1024)))
            elif not budget.take(info.file_size):
                yield name, _refusal("passa do limite de uma importação; importe o restante à parte")
            else:
                yield name, functools.partial(_read_member, archive, info)


def _read_member(archive, info):
    try:
        with archive.open(info) as handle:
            data = handle.read(MAX_IMPORT_FILE_BYTES + 1)
    except (OSError, zipfile.BadZipFile, RuntimeError, ValueError, NotImplementedError, EOFError,
            zlib.error) as exc:
        raise ValueError("não pôde ser extraído (%s)" % _error_text(exc)) from exc
    if len(data) > MAX_IMPORT_FILE_BYTES:
        raise ValueError("passa de %d MiB" % (MAX_IMPORT_FILE_BYTES // (1024 * 1024)))
    return data


def _refusal(reason):
    def refuse():
        raise ValueError(reason)
    return refuse


def _file_reader(path):
    def read():
        try:
            return read_capped(path, MAX_IMPORT_FILE_BYTES)
        except ValueError as exc:
            raise ValueError("passa de %d MiB" % (MAX_IMPORT_FILE_BYTES // (1024 * 1024))) from exc
        except OSError as exc:
            raise ValueError("não pôde ser lido (%s)" % _error_text(exc)) from exc
    return read


def import_sources(origem):
    """(shown name, reader) of each XML in a folder (its ZIPs included) or a ZIP; never follows links."""
    budget = _ImportBudget()
    if os.path.isfile(origem) and origem.lower().endswith(".zip"):
        yield from _zip_sources(origem, os.path.basename(origem), budget)
        return
    if not os.path.isdir(origem):
        raise ValueError(ERR_ORIGEM_IMPORTACAO % origem)
    for folder, subfolders, names in os.walk(origem):
        subfolders.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            shown = _shown_name(os.path.relpath(path, origem))
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            lower = name.lower()
            if lower.endswith(".zip"):
                yield from _zip_sources(path, shown, budget)
            elif lower.endswith(".xml"):
                try:
                    size = os.path.getsize(path)
                except OSError:
                    size = 0
                if not budget.take(min(size, MAX_IMPORT_FILE_BYTES)):
                    yield shown, _refusal("passa do limite de uma importação; importe o restante à parte")
                else:
                    yield shown, _file_reader(path)


def _import_schema(root, document):
    # The schema name an imported document is filed under, as the service names its documents.
    if document.familia != "nfe":
        version = re.sub(r"[^0-9.]", "", document.versao) or "4.00"
        _folder, note_suffix, event_suffix, _digits = HANDOFF_FAMILIES[document.familia]
        return "%s_v%s.xsd" % (event_suffix if document.tipo == DOC_EVENTO else note_suffix, version)
    version = re.sub(r"[^0-9.]", "", document.versao) or ("4.00" if document.tipo != DOC_EVENTO else "1.00")
    if document.tipo == DOC_NFE:
        return "procNFe_v%s.xsd" % version
    if document.tipo == DOC_EVENTO:
        return "procEventoNFe_v%s.xsd" % version
    return "nfe_v%s.xsd" % version


def imported_file_name(document, schema):
    """The XML folder's name of an imported document: its Id and its schema. It begins with
    letters, so it is never read as a received document's NSU."""
    if document.tipo == DOC_EVENTO:
        identity = "ID" + document_event_id(document)
    else:
        identity = ("NFe" if document.familia == "nfe" else "CTe") + document.chave
    return "%s_%s.xml" % (_UNSAFE_NAME_CHAR.sub("_", identity), _UNSAFE_NAME_CHAR.sub("_", schema))


class XmlImport:
    """Brings a folder or a ZIP of older NF-e and events into the company's XML folder.

    Documents are checked to be the company's (the note's recipient; for an
    event, its author, the recipient its answer names, or its note), stored
    under their Id and schema without ever overwriting, and turned into
    register records and facts the way a query turns what it receives. The
    register is the caller's: `apply_import` applies the result.
    """

    def __init__(self, company_cnpjs, xml_dir, historico, index_path=None):
        self.cnpjs = {key_chars(cnpj) for cnpj in company_cnpjs}
        self.xml_dir = xml_dir
        self.known_keys = {key for key in map(shown_key, historico.values()) if key}
        # The company folder holds its XML folder and the index of it.
        self.index_path = index_path or os.path.join(os.path.dirname(os.path.abspath(xml_dir)), STORED_INDEX_FILE)

    def run(self, origem, progress=None):
        stored = index_stored(StoredDocuments(self.xml_dir, self.index_path).scan(progress))
        self._notes = {key: note.documento.tipo for key, note in stored.notas.items()}
        self._events = set(stored.eventos)
        self._counts = {"novos": 0, "ja_conhecidos": 0}
        self._skipped, self._unreadable, self._records, self._facts, self._stored = [], [], {}, [], []
        os.makedirs(self.xml_dir, exist_ok=True)
        deferred, deferred_bytes = [], 0
        for count, (name, read) in enumerate(import_sources(origem), 1):
            parsed = self._parse(name, read)
            if parsed is not None:
                root, data, document = parsed
                if document.tipo == DOC_EVENTO:
                    if not self._event_is_ours(document) and deferred_bytes + len(data) <= MAX_IMPORT_DEFERRED_BYTES:
                        # Its note may come later in the same import.
                        deferred.append((name, data))
                        deferred_bytes += len(data)
                    else:
                        self._take_event(name, root, data, document)
                elif document.tipo:
                    self._take_note(name, root, data, document)
                else:
                    self._skipped.append(ImportSkip(name, "não é uma NF-e, um CT-e nem um evento deles"))
            if progress is not None and count % 200 == 0:
                progress("Importando: %d arquivos lidos..." % count)
        for name, data in deferred:
            root = parse_untrusted_xml(data, ERR_DOCTYPE_IMPORTACAO)
            self._take_event(name, root, data, describe_document(root))
        if self._stored:
            _sync_folder(self.xml_dir)  # the names, as the files, on disk before the register points at them
        return ImportResult(self._counts["novos"], self._counts["ja_conhecidos"], len(self._skipped),
                            len(self._unreadable), self._skipped, self._unreadable, self._records, self._facts,
                            self._stored)

    def _parse(self, name, read):
        try:
            data = read()
            root = parse_untrusted_xml(data, ERR_DOCTYPE_IMPORTACAO)
        except ValueError as exc:
            self._unreadable.append(ImportSkip(name, _error_text(exc)))
            return None
        except etree.LxmlError as exc:
            self._unreadable.append(ImportSkip(name, "não é um XML válido (%s)" % _error_text(exc)))
            return None
        return root, data, describe_document(root)

    def _store(self, document, root, data):
        schema = _import_schema(root, document)
        outcome = write_whole_file(os.path.join(self.xml_dir, imported_file_name(document, schema)), data,
                                   sync_folder=False)
        if outcome.estado == WRITE_SAME:
            self._counts["ja_conhecidos"] += 1
            return None
        self._counts["novos"] += 1
        self._stored.append(outcome.caminho)
        if document.familia == "nfe":
            row = extract_row("", schema, root)
        elif document.tipo == DOC_EVENTO:
            row = {"chave": document.chave, "schema": schema}
        else:
            row = self._cte_record(root)
            row["schema"] = schema
        row["arquivo"] = outcome.caminho
        return row

    def _cte_record(self, root):
        # The CT-e's record for the company that takes part in it (the first of its CNPJs that does).
        record = None
        for cnpj in sorted(self.cnpjs):
            record = cte_record_from_document(root, cnpj)
            if record is None or record["papel"]:
                break
        return record

    def _takes_part(self, name, root, document):
        # A CT-e is the company's when it is one of its parties (the taker included).
        record = self._cte_record(root)
        if record is not None and record["papel"]:
            return True
        self._skipped.append(ImportSkip(name, "%s %s em que a empresa não é remetente, destinatária, expedidora, "
                                              "recebedora nem tomadora" % (
                                                  MODELOS_CTE.get(document.chave[20:22], "CT-e"), document.chave)))
        return False

    def _take_note(self, name, root, data, document):
        if len(document.chave) != 44:
            self._skipped.append(ImportSkip(name, "%s sem chave de acesso legível" % (
                "NF-e" if document.familia == "nfe" else "CT-e")))
            return
        if document.familia != "nfe":
            if not self._takes_part(name, root, document):
                return
        elif document.destinatario not in self.cnpjs:
            self._skipped.append(ImportSkip(name, "NF-e %s de outro destinatário (%s)" % (
                document.chave, format_cnpj_cpf(document.destinatario) or "não informado")))
            return
        held = self._notes.get(document.chave)
        if held == DOC_NFE or (held and document.tipo == DOC_NFE_SEM_PROTOCOLO):
            self._counts["ja_conhecidos"] += 1
            return
        row = self._store(document, root, data)
        if row is None:
            return
        self._notes[document.chave] = document.tipo
        if document.familia != "nfe":
            if row.get("autorizada"):
                self._records[document.chave] = row
            return
        key = document.chave
        if document.tipo == DOC_NFE_SEM_PROTOCOLO:
            # No protocol: the note's authorisation is not shown by this file. A note the register
            # knows takes it as its full XML; an unknown one is listed as what it is.
            if key in self.known_keys or key in self._records and self._records[key].get("autorizada"):
                self._facts.append({"tipo": "nfe", "chave": key, "arquivo": row["arquivo"], "completo": True,
                                    "autorizacao": ""})
                return
            row.update(situacao=SEM_PROTOCOLO_SITUACAO, xml_completo=True)
            self._records[key] = row
            return
        if passes_display_filter(row, set()):
            self._records[key] = row
        fact = document_fact(row, root)
        if fact:
            self._facts.append(fact)

    def _event_is_ours(self, document):
        return (document.autor in self.cnpjs or document.destinatario in self.cnpjs
                or document.chave in self.known_keys or document.chave in self._notes)

    def _take_event(self, name, root, data, document):
        if len(document.chave) != 44 or not document.tp_evento:
            self._skipped.append(ImportSkip(name, "evento sem chave de acesso legível"))
            return
        key = document.chave
        if not self._event_is_ours(document):
            self._skipped.append(ImportSkip(name, "evento %s de %s que não é desta empresa" % (
                key, "uma NF-e" if document.familia == "nfe" else "um CT-e")))
            return
        identity = document_event_id(document)
        if identity in self._events:
            self._counts["ja_conhecidos"] += 1
            return
        row = self._store(document, root, data)
        if row is None:
            return
        self._events.add(identity)
        fact = document_fact(row, root) if document.familia == "nfe" else cte_document_fact({}, root)
        if fact:
            self._facts.append(fact)


def import_xmls(origem, company_cnpjs, xml_dir, historico, index_path=None, progress=None):
    """Imports a folder or ZIP of NF-e and events for the company (see XmlImport); gives an ImportResult.
    ValueError with the text to show when `origem` is neither a folder nor a ZIP."""
    return XmlImport(company_cnpjs, xml_dir, historico, index_path).run(origem, progress)


class ImportApplied(NamedTuple):
    novas: list          # keys of notes new to the register
    alteradas: list      # keys of notes whose records changed
    canceladas: list     # keys of notes newly marked cancelled


def apply_import(historico, result, obligations):
    """Puts an import's records and facts into the history map, as a query's are put.

    `obligations` is the register's NoteObligations over this same map (it
    keeps cancellations that came before their notes and the events' log).
    Saving is the caller's.
    """
    new = []
    for key, record in result.registros.items():
        if not isinstance(historico.get(key), dict):
            new.append(key)
        stored = merged_record(historico.get(key), record)
        stored["arquivo"] = _field_text(stored, "arquivo")
        historico[key] = stored
        obligations.note_arrived(key, stored)
    changed, cancelled = obligations.apply_facts(result.fatos)
    return ImportApplied(new, list(dict.fromkeys([key for key in result.registros if key not in new] + changed)),
                         cancelled)



# --------------------------------------------------------------------------
# Company setup checks
# --------------------------------------------------------------------------

# A certificate that expires within this many days is announced, once a day.
CERT_EXPIRY_WARNING_DAYS = 30
# ICP-Brasil certificates of a company carry its CNPJ in this otherName of subjectAltName.
ICP_BRASIL_CNPJ_OID = "2.16.76.1.3.3"
# The content types a PKCS#12 PFX's authSafe may declare: data and signedData.
_PFX_CONTENT_OIDS = (bytes.fromhex("2a864886f70d010701"), bytes.fromhex("2a864886f70d010702"))


# The fields of the setup form a refusal may point at.
SETUP_FIELDS = ("cnpj", "cert", "password", "uf", "nome")


class SetupError(ValueError):
    """A setup that is neither stored nor monitored with; the text says why, for the user.

    `field` names the form's field that is wrong (one of SETUP_FIELDS), "" when none is.
    """

    def __init__(self, message, field=""):
        super().__init__(message)
        self.field = field


@dataclass(frozen=True)
class CompanySetup:
    """A company as the form gives it, read and checked once and handed to the jobs."""

    cnpj: str   # its 14 characters
    cert: str   # the A1 file's path, trimmed
    password: str = dataclasses.field(repr=False)
    uf: str = "MS"

    @property
    def cuf(self):
        """The state's code as the services take it (cUFAutor)."""
        if self.uf not in UF_CODES:
            raise SetupError("UF desconhecida: %s" % self.uf, "uf")
        return UF_CODES[self.uf]


def setup_missing(cnpj, cert):
    """The first use: no CNPJ (no letter or digit in it) or no certificate path; the window shows its panel."""
    return not key_chars(cnpj) or not cert.strip()


def company_setup(cnpj, cert, password, uf):
    """The form's values as a CompanySetup; ValueError with the text to show, the rules in this order.

    The password is not trimmed: blanks are a password. The UF is checked where it is used.
    """
    cnpj = key_chars(cnpj)
    if len(cnpj) != 14:
        raise SetupError("Informe um CNPJ com 14 dígitos.", "cnpj")
    cert = cert.strip()
    if not os.path.isfile(cert):
        raise SetupError("Selecione o certificado A1 (.pfx ou .p12).", "cert")
    if not password:
        raise SetupError("Informe a senha do certificado.", "password")
    error_log.hide(password)
    return CompanySetup(cnpj, cert, password, uf)


def cnpj_check_digits_ok(cnpj):
    """Whether the CNPJ's last two places are its check digits (modulo 11).

    Letters of an alphanumeric CNPJ count as their character code minus 48, so
    for digits the rule is the classic one; the check digits are always digits.
    """
    chars = key_chars(cnpj)
    if len(chars) != 14 or not chars[12:].isdigit():
        return False
    values = [ord(char) - 48 for char in chars]
    for size in (12, 13):
        # Weights 2 to 9 from the right, starting again at 2 after 9.
        total = sum(value * (2 + (size - 1 - place) % 8) for place, value in enumerate(values[:size]))
        remainder = total % 11
        if values[size] != (0 if remainder < 2 else 11 - remainder):
            return False
    return True


def _der_element(data, offset=0):
    """(tag, start, end) of the content of the DER element at `offset`; ValueError when malformed.

    An indefinite length (BER, which some tools write in PKCS#12 files) runs to the end of `data`.
    """
    if offset + 2 > len(data):
        raise ValueError("DER truncado")
    tag, length, start = data[offset], data[offset + 1], offset + 2
    if length == 0x80:
        return tag, start, len(data)
    if length & 0x80:
        count = length & 0x7F
        if count > 4 or start + count > len(data):
            raise ValueError("DER com comprimento inválido")
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    if start + length > len(data):
        raise ValueError("DER truncado")
    return tag, start, start + length


def looks_like_pkcs12(data):
    """Whether `data` has the outer form of a PKCS#12 file: SEQUENCE { 3, ContentInfo { data | signedData ...."""
    try:
        tag, start, _end = _der_element(data)
        if tag != 0x30:
            return False
        tag, version_start, version_end = _der_element(data, start)
        if tag != 0x02 or data[version_start:version_end] != b"\x03":
            return False
        tag, info_start, _info_end = _der_element(data, version_end)
        if tag != 0x30:
            return False
        tag, oid_start, oid_end = _der_element(data, info_start)
        return tag == 0x06 and data[oid_start:oid_end] in _PFX_CONTENT_OIDS
    except ValueError:
        return False


def open_certificate(cert_path, password):
    """The certificate of the A1 file, opened with the password; SetupError saying what is wrong."""
    name = os.path.basename(cert_path)
    try:
        with open(cert_path, "rb") as handle:
            data = handle.read()
    except FileNotFoundError:
        raise SetupError("O arquivo do certificado não foi encontrado: %s" % cert_path, "cert") from None
    except OSError as exc:
        raise SetupError("Não foi possível ler o arquivo do certificado %s: %s"
                         % (cert_path, exc.strerror or _error_text(exc)), "cert") from None
    try:
        key, certificate, _others = pkcs12.load_key_and_certificates(data, password.encode("utf-8"))
    except (ValueError, TypeError):
        # The reader says the same for both; the file's own form tells them apart.
        if looks_like_pkcs12(data):
            raise SetupError("Senha do certificado incorreta: a senha informada não abre o arquivo %s. "
                             "Confira a senha (letras maiúsculas e minúsculas são diferentes)." % name,
                             "password") from None
        raise SetupError("O arquivo %s não é um certificado A1 (arquivo PKCS#12, .pfx ou .p12)." % name,
                         "cert") from None
    if key is None or certificate is None:
        raise SetupError("Não foi possível extrair a chave e o certificado do arquivo A1.", "cert")
    return certificate


def _der_string(value):
    # The otherName's value: a string type, possibly inside an explicit [0] tag.
    tag, start, end = _der_element(value)
    if tag == 0xA0:
        return _der_string(value[start:end])
    return value[start:end].decode("latin-1")


def certificate_cnpj(certificate):
    """The CNPJ the certificate carries: the ICP-Brasil field, else what follows ':' in its name; "" when none."""
    from cryptography import x509
    from cryptography.x509.oid import NameOID

    try:
        alternative = certificate.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    except (x509.ExtensionNotFound, ValueError):
        alternative = []
    for name in alternative:
        if isinstance(name, x509.OtherName) and name.type_id.dotted_string == ICP_BRASIL_CNPJ_OID:
            try:
                found = key_chars(_der_string(name.value))
            except ValueError:
                continue
            if len(found) == 14:
                return found
    for attribute in certificate.subject.get_attributes_for_oid(NameOID.COMMON_NAME):
        _head, colon, tail = str(attribute.value).rpartition(":")
        if colon and len(key_chars(tail)) == 14:
            return key_chars(tail)
    return ""


def _local_day(moment):
    return moment.astimezone().strftime("%d/%m/%Y")


def certificate_expiry_warning(expires_at, now):
    """The warning for a certificate that expires within the warning period; "" otherwise."""
    if now >= expires_at:
        return "O certificado A1 venceu em %s. Selecione um certificado válido." % _local_day(expires_at)
    days_left = (expires_at.astimezone().date() - now.astimezone().date()).days
    if days_left > CERT_EXPIRY_WARNING_DAYS:
        return ""
    when = "hoje" if days_left <= 0 else "em %d dia(s)" % days_left
    return ("O certificado A1 vence %s, em %s. Renove-o e selecione o novo arquivo para que "
            "o monitoramento não pare." % (when, _local_day(expires_at)))


class CertificateFacts(NamedTuple):
    """What a certificate says of itself, as the setup shows it and the company's sidecar keeps it."""

    titular: str       # the holder's name
    cnpj: str          # the holder's CNPJ, its 14 characters ("" when it carries none)
    validade: str      # the end of its validity, ISO 8601 in UTC
    impressao: str     # SHA-256 of the certificate, in hexadecimal: the same certificate in any file

    @property
    def expires_at(self):
        return datetime.datetime.fromisoformat(self.validade)

    def text(self):
        """The setup's read-out of the certificate chosen."""
        parts = [self.titular or "titular sem nome"]
        if self.cnpj:
            parts.append("CNPJ " + format_cnpj_cpf(self.cnpj))
        parts.append("válido até " + _local_day(self.expires_at))
        return "Certificado: " + " · ".join(parts)


def certificate_holder_name(certificate):
    """The holder's name: the common name without the ":CNPJ" that ICP-Brasil appends, else the organisation."""
    from cryptography.x509.oid import NameOID

    for oid in (NameOID.COMMON_NAME, NameOID.ORGANIZATION_NAME):
        for attribute in certificate.subject.get_attributes_for_oid(oid):
            name = str(attribute.value)
            head, colon, tail = name.rpartition(":")
            if colon and len(key_chars(tail)) == 14:
                name = head
            if name.strip():
                return " ".join(name.split())
    return ""


def certificate_facts(certificate):
    return CertificateFacts(certificate_holder_name(certificate), certificate_cnpj(certificate),
                            certificate.not_valid_after_utc.isoformat(),
                            certificate.fingerprint(hashes.SHA256()).hex())


def read_certificate_facts(cert_path, password):
    """The facts of the A1 file's certificate, opened with the password; SetupError saying what is wrong."""
    return certificate_facts(open_certificate(cert_path, password))


def certificate_note(sidecar):
    """The setup's read-out of the certificate last seen for a company, from its sidecar; "" when none."""
    facts = sidecar.get("certificado")
    if not isinstance(facts, dict):
        return ""
    try:
        return CertificateFacts(*(_field_text(facts, name) for name in CertificateFacts._fields)).text()
    except ValueError:
        return ""


def cnpj_as_typed(value):
    """The CNPJ as the setup shows it while it is typed: its characters (letters upper-cased),
    at most 14, with the mask's marks as far as they go ("11.222.3", "12.ABC.345/01DE-35")."""
    shown = []
    for index, char in enumerate(key_chars(value)[:14]):
        shown.append({2: ".", 5: ".", 8: "/", 12: "-"}.get(index, ""))
        shown.append(char)
    return "".join(shown)


class CertificateCheck:
    """What the setup checks learnt of the certificate: when it expires, the warning to give now
    and what it says of itself (CertificateFacts, or None)."""

    def __init__(self, expires_at, warning, facts=None):
        self.expires_at = expires_at
        self.warning = warning
        self.facts = facts


def check_setup(cnpj, cert_path, password, now):
    """Checks, before anything is stored, that this setup can monitor; SetupError with the reason.

    `now` is an aware date-time. The certificate must open with the password,
    be within its validity dates and belong to the same company as the CNPJ,
    whose check digits must be right. The service knows a company by the
    root of its CNPJ (first eight places), so a branch may use its head
    office's certificate.
    """
    certificate = open_certificate(cert_path, password)
    expires_at, starts_at = certificate.not_valid_after_utc, certificate.not_valid_before_utc
    if now >= expires_at:
        raise SetupError(certificate_expiry_warning(expires_at, now), "cert")
    if now < starts_at:
        raise SetupError("O certificado A1 só é válido a partir de %s." % _local_day(starts_at), "cert")
    cnpj = key_chars(cnpj)
    if not cnpj_check_digits_ok(cnpj):
        raise SetupError("O CNPJ %s não é válido: confira os dígitos verificadores." % format_cnpj_cpf(cnpj),
                         "cnpj")
    holder = certificate_cnpj(certificate)
    if not holder:
        raise SetupError("O certificado não traz o CNPJ de uma empresa. Selecione o certificado A1 "
                         "(e-CNPJ) da empresa %s." % format_cnpj_cpf(cnpj), "cert")
    if holder[:8] != cnpj[:8]:
        raise SetupError("O certificado é da empresa de CNPJ %s, não da empresa de CNPJ %s. Selecione o "
                         "certificado A1 desta empresa (ou da sua matriz)."
                         % (format_cnpj_cpf(holder), format_cnpj_cpf(cnpj)), "cert")
    return CertificateCheck(expires_at, certificate_expiry_warning(expires_at, now),
                            certificate_facts(certificate))


class ExpiryReminder:
    """Tells at most once a day that the certificate in use expires soon, until a later one replaces it.

    Before a reminder `reopen()` gives the expiry of the certificate in use now
    (None when it cannot tell), since the file may have been replaced meanwhile.
    The day of the last reminder lives in the state file, so restarts do not repeat it.
    """

    SECTION = "certificado"

    def __init__(self, sections, reopen=None):
        self._load = sections.load_section
        self._save = sections.save_section
        self._reopen = reopen
        self._told_on = None
        self.expires_at = None

    def watch(self, expires_at):
        """The certificate that monitoring started with."""
        self.expires_at = expires_at

    def mark_told(self, now):
        day = now.astimezone().date().isoformat()
        self._told_on = day
        try:
            self._save(self.SECTION, {"aviso_vencimento": day})
        except Exception:
            pass  # at worst the reminder comes again today

    def due(self, now):
        """The reminder to give now, or ""."""
        if self.expires_at is None:
            return ""
        day = now.astimezone().date().isoformat()
        if self._told_on is None:
            told = self._load(self.SECTION).get("aviso_vencimento")
            self._told_on = told if isinstance(told, str) else ""
        if self._told_on == day or not certificate_expiry_warning(self.expires_at, now):
            return ""
        current = self._reopen() if self._reopen is not None else None
        if current is not None:
            self.expires_at = current
        warning = certificate_expiry_warning(self.expires_at, now)
        if warning:
            self.mark_told(now)
        return warning


# --------------------------------------------------------------------------
# Failures as the user reads them
# --------------------------------------------------------------------------

def _causes(exc):
    # The exception and what lies under it: causes, contexts, and the reasons
    # that the HTTP client keeps in its arguments.
    seen, pending = set(), [exc]
    while pending:
        current = pending.pop(0)
        if not isinstance(current, BaseException) or id(current) in seen:
            continue
        seen.add(id(current))
        yield current
        pending.extend([current.__cause__, current.__context__, getattr(current, "reason", None)])
        pending.extend(arg for arg in getattr(current, "args", ()) if isinstance(arg, BaseException))


def _from_the_machinery(message):
    # The HTTP client's own texts name its pool and the chain of causes; a text
    # without those was written for the user (the transport's own) and passes.
    return not message or any(mark in message for mark in (
        "Max retries", "Caused by", "HTTPSConnectionPool", "HTTPConnectionPool", "[SSL", "Connection aborted"))


def _service_host(exc):
    request = getattr(exc, "request", None)
    url = getattr(request, "url", None) or ""
    import urllib.parse

    try:
        host = urllib.parse.urlsplit(url).hostname
    except ValueError:
        host = None
    return host or "SEFAZ"


def _service_fault_text(exc):
    response = getattr(exc, "response", None)
    status = getattr(response, "status_code", None)
    reason = ""
    body = getattr(response, "content", b"") or b""
    try:
        root = parse_xml(body)
        reason = text(root, "Text") or text(root, "faultstring")
    except Exception:
        reason = ""
    if not reason:
        reason = getattr(response, "reason", "") or ""
    reason = " ".join(str(reason).split())[:300]
    return "O serviço da SEFAZ respondeu com erro (HTTP %s)%s" % (status, ": " + reason if reason else ".")


def _connection_failure_text(exc):
    import socket

    host = _service_host(exc)
    causes = list(_causes(exc))
    if any(isinstance(cause, socket.gaierror) or type(cause).__name__ == "NameResolutionError" for cause in causes):
        return ("Não foi possível encontrar o endereço %s. Verifique a conexão com a internet "
                "e as configurações de DNS." % host)
    if any(isinstance(cause, ConnectionRefusedError) for cause in causes):
        return ("O serviço %s recusou a conexão. Tente novamente mais tarde; se continuar, "
                "verifique o firewall ou o proxy." % host)
    if any(isinstance(cause, (requests.exceptions.Timeout, TimeoutError, socket.timeout)) for cause in causes):
        return "O serviço %s não respondeu a tempo. Tente novamente mais tarde." % host
    if any(isinstance(cause, requests.exceptions.SSLError) for cause in causes):
        return ("Falha na conexão segura (TLS) com o serviço %s: o servidor não foi verificado "
                "ou o certificado A1 foi recusado." % host)
    if any(isinstance(cause, (ConnectionResetError, ConnectionAbortedError)) for cause in causes):
        return "A conexão com o serviço %s foi interrompida. Tente novamente mais tarde." % host
    return "Não foi possível conectar ao serviço %s. Verifique a conexão com a internet." % host


def user_error_text(exc):
    """The Portuguese text the user reads for a failure of a query or a DANFE job.

    The technical failures a user meets (certificate file, password, DNS,
    refused connection, time-out, TLS, the service's faults) get texts of
    their own; a text already written for the user passes unchanged.
    """
    if isinstance(exc, ConsultaInterrompida):
        exc = exc.cause  # the pages before it were kept; the failure is what ended the query
    message = _error_text(exc)
    if isinstance(exc, requests.exceptions.HTTPError) and getattr(exc, "response", None) is not None:
        return _service_fault_text(exc)
    if isinstance(exc, ServerCertificateError):
        return message  # the transport's own text, naming the issuer the server presented
    if isinstance(exc, requests.exceptions.RequestException):
        return _connection_failure_text(exc) if _from_the_machinery(str(exc)) else message
    if isinstance(exc, FileNotFoundError):
        return "Arquivo não encontrado: %s" % (exc.filename or message)
    if isinstance(exc, PermissionError):
        return "Sem permissão para usar o arquivo: %s" % (exc.filename or message)
    if isinstance(exc, ValueError) and "PKCS12" in message:
        # The certificate reader's own words, for a wrong password or a file of another kind.
        return ("Não foi possível abrir o certificado A1: a senha está incorreta ou o arquivo "
                "não é um certificado PKCS#12 (.pfx ou .p12).")
    return message


# Failures that are the program's own fault rather than the world's: worth a
# line in the error log besides the text the user reads.
INTERNAL_FAILURE_TYPES = (LookupError, TypeError, AttributeError, NameError, AssertionError, ArithmeticError,
                          RecursionError)


def job_failure_text(exc, job):
    """The text of a background job's failure; one of the program's own goes to the error log too.
    Secrets are blanked as the error log blanks them: the text reaches boxes, the status line and
    notifications."""
    if isinstance(exc, ConsultaInterrompida):
        exc = exc.cause
    if isinstance(exc, INTERNAL_FAILURE_TYPES):
        error_log.record(job, type(exc), exc, exc.__traceback__)
        return error_log.redact("Erro interno (%s: %s); os detalhes foram registrados em %s" % (
            type(exc).__name__, _error_text(exc), error_log.path))
    return error_log.redact(user_error_text(exc))


class FailureNotices:
    """One notification per distinct failure, until a query succeeds."""

    def __init__(self):
        self._told = set()

    def first_time(self, reason):
        if reason in self._told:
            return False
        self._told.add(reason)
        return True

    def clear(self):
        self._told.clear()


# --------------------------------------------------------------------------
# Error log of unexpected failures
# --------------------------------------------------------------------------

# Started without a console, the Monitor has nowhere else to put a traceback.
ERROR_LOG_FILE = os.path.join(DATA_DIR, "logs", "erros.log")
ERROR_LOG_MAX_BYTES = 512 * 1024
ERROR_LOG_BACKUPS = 3
INTERNAL_ERROR_TEXT = "Ocorreu um erro interno; os detalhes foram registrados em %s"
_PRIVATE_KEY_BLOCK = re.compile(r"-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----", re.S)


def redacted(text_, secrets):
    """`text_` with private keys in PEM form and every one of `secrets` blanked."""
    text_ = _PRIVATE_KEY_BLOCK.sub("[chave privada omitida]", text_)
    for secret in sorted(secrets, key=len, reverse=True):
        text_ = text_.replace(secret, "[omitido]")
    return text_


class _RedactingFormatter(logging.Formatter):
    def __init__(self, secrets):
        super().__init__("%(asctime)s %(message)s")
        self._secrets = secrets

    def format(self, record):
        return redacted(super().format(record), self._secrets)


class ErrorLog:
    """Unhandled exceptions written to a bounded, rotated file in the logs folder.

    Passwords handed to `hide` and private keys in PEM form never reach the file.
    """

    def __init__(self, path=None):
        self.path = path or ERROR_LOG_FILE
        self._secrets = set()
        self._handler = None
        self._lock = threading.Lock()

    def hide(self, secret):
        if secret:
            self._secrets.add(secret)

    def redact(self, text_):
        """A text for the user with the secrets handed to `hide` blanked, as the file has them."""
        return redacted(text_, set(self._secrets))

    def record(self, where, exc_type, exc, tb):
        """Writes one exception with its traceback; False when the file cannot be written."""
        import logging.handlers

        try:
            with self._lock:
                if self._handler is None:
                    os.makedirs(os.path.dirname(self.path), exist_ok=True)
                    self._handler = logging.handlers.RotatingFileHandler(
                        self.path, maxBytes=ERROR_LOG_MAX_BYTES, backupCount=ERROR_LOG_BACKUPS,
                        encoding="utf-8", delay=True)
                    self._handler.setFormatter(_RedactingFormatter(self._secrets))
            entry = logging.LogRecord("tavro", logging.ERROR, __file__, 0, "Erro não tratado (%s)",
                                      (where,), (exc_type, exc, tb))
            self._handler.handle(entry)
            self._handler.flush()
        except Exception:
            return False
        return True


error_log = ErrorLog()


def report_thread_exception(app, args):
    """threading.excepthook: the error log, then the window's status line when there is a window."""
    if issubclass(args.exc_type, SystemExit):
        return
    name = args.thread.name if args.thread is not None else "?"
    error_log.record("linha de execução %s" % name, args.exc_type, args.exc_value, args.exc_traceback)
    if app is not None:
        app.env.post(app.internal_error_recorded)


# --------------------------------------------------------------------------
# The process seams
# --------------------------------------------------------------------------

# Some openers hand the file over and exit, others stay with the viewer they
# started; one that has not failed within this time counts as started.
OPENER_CHECK_SECONDS = 2.0
# How much of an opener's complaint a message box shows.
OPENER_REASON_MAX_CHARS = 200


def open_with_default_app(path):
    """Opens a file or a folder with the system's default application; OSError when that fails."""
    # Absolute, so that no path can reach an opener as one of its options.
    path = os.path.abspath(path)
    if sys.platform == "win32":
        os.startfile(path)
        return
    command = ["open", path] if sys.platform == "darwin" else ["xdg-open", path]
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, start_new_session=True)
    try:
        _, errors = process.communicate(timeout=OPENER_CHECK_SECONDS)
    except subprocess.TimeoutExpired:
        threading.Thread(target=process.communicate, name="abridor", daemon=True).start()
        return
    if process.returncode != 0:
        raise OSError("%s terminou com o código %d%s" % (command[0], process.returncode,
                                                          _opener_reason(errors)))


def _opener_reason(errors):
    # xdg-open reports every browser it tried before its verdict; the verdict is
    # its last line, and a long dump would push the PDF's path off the box.
    lines = [line.strip() for line in errors.decode("utf-8", "replace").splitlines() if line.strip()]
    if not lines:
        return ""
    reason = lines[-1]
    if len(reason) > OPENER_REASON_MAX_CHARS:
        reason = reason[:OPENER_REASON_MAX_CHARS - 1] + "…"
    return ": " + reason


class Env:
    """What the capabilities ask of the process: the wall clock, the clock that
    certificates are judged by, threads, the event loop, pauses and the
    system's opener of documents and folders.

    A worker thread never touches the window: what it `post`s runs on the event
    loop, which drains the posted calls (`run_posted`). Tests give the
    capabilities a fake of this.
    """

    def __init__(self, clock=datetime.datetime.now, certificate_clock=None, sleep=time.sleep, opener=None):
        self.now = clock
        self.certificate_now = certificate_clock or (lambda: datetime.datetime.now(datetime.timezone.utc))
        self.sleep = sleep
        self.open_document = opener or open_with_default_app
        self._posted = queue.SimpleQueue()

    def event_now(self):
        """The moment an event is dated by: the PC's clock, with its offset."""
        return self.now().astimezone().replace(microsecond=0)

    def start_thread(self, target, *args, name):
        """Runs target(*args) on a new thread that does not keep the process alive."""
        threading.Thread(target=target, args=args, name=name, daemon=True).start()

    def post(self, func, *args):
        """Runs func(*args) on the event loop; safe from any thread."""
        self._posted.put((func, args))

    def run_posted(self):
        """Runs, on the event loop, every call posted so far."""
        while True:
            try:
                func, args = self._posted.get_nowait()
            except queue.Empty:
                return
            func(*args)


class Feedback:
    """What the capabilities put before the user; the window implements it.

    Every method is called on the event loop. `message` kinds are "showinfo",
    "showwarning", "showerror" and the question "askyesno", which gives the answer.
    """

    def set_status(self, text):
        """The footer's status line."""
        raise NotImplementedError

    def set_auto_status(self, text):
        """The action bar's read-out of the monitoring cycle."""
        raise NotImplementedError

    def message(self, kind, title, text):
        """A message box, or a yes/no question whose answer it gives."""
        raise NotImplementedError

    def ask_dont_ask(self, title, text):
        """A yes/no question with a "Não perguntar novamente" box: (answer, don't ask again)."""
        raise NotImplementedError

    def confirm(self, title, text):
        """A yes/no question for what cannot be undone lightly; its default answer is "Não"."""
        raise NotImplementedError

    def ask_justification(self, title, note, prompt=None):
        """The justification the user types for the note named (15 to 255 characters),
        or None when the user gives up; `prompt` is the question the box asks (the
        Operação não Realizada's when None)."""
        raise NotImplementedError

    def ask_secret(self, title, prompt):
        """A secret the user types (a password), hidden as it is typed; None when the user gives up."""
        raise NotImplementedError

    def notify(self, text, title):
        """A notification of the icon in the notification area."""
        raise NotImplementedError

    def window_shown(self):
        """Whether the window is on screen (a hidden Monitor shows no box of its own accord)."""
        raise NotImplementedError

    def notes_changed(self, keys=None):
        """The register changed: with `keys`, the records of those notes changed in place;
        without, notes were added and the list is shown again, keeping the user's place."""
        raise NotImplementedError

    def cycle_changed(self):
        """Monitoring started or stopped, or the last NSU moved."""
        raise NotImplementedError

    def company_changed(self, company):
        """What the company selector shows of a company (a CompanyMonitor) may have changed."""
        raise NotImplementedError


def tell_not_saved(feedback, path, exc):
    """The box of a store or a configuration the disk did not take."""
    feedback.message("showerror", "Erro ao salvar", "Não foi possível gravar o arquivo %s.\n\n%s"
                     % (path, _error_text(exc)))


# --------------------------------------------------------------------------
# Notes register
# --------------------------------------------------------------------------

class RowCells(NamedTuple):
    """A table row's cells as the register holds them, in the table's column order."""

    nsu: str
    emissao: str
    fornecedor: str
    cnpj: str
    numero: str
    serie: str
    valor: str
    situacao: str
    lancamento: str
    chave: str
    manifestacao: str
    xml: str
    prazo: str
    doc: str = "NF-e"
    papel: str = ""


TREE_COLUMNS = RowCells._fields


CANCELLED_WORD = "CANCELADA"
XML_WORDS = {True: "Completo", False: "Resumo"}
LAUNCHED_WORD = "LANÇADA"
PENDING_WORD = "PENDENTE"

# Where a note stands for the bookkeeper; one rule gives its STATUS word, its
# row's colours, the cards that count it and the card filter that lists it.
PENDENTE, LANCADA, DISPENSADA = "pendente", "lancada", "dispensada"
CANCELADA, CANCELADA_A_REVISAR, CANCELADA_REVISADA = "cancelada", "cancelada_a_revisar", "cancelada_revisada"
CANCELLED_STATES = (CANCELADA, CANCELADA_A_REVISAR, CANCELADA_REVISADA)
# The recipient's answers that settle a note for booking: nothing to book.
SETTLING_WORDS = {MANIFESTACAO_WORDS["210220"]: "DESCONHECIDA", MANIFESTACAO_WORDS["210240"]: "NÃO REALIZADA"}
STATE_WORDS = {
    PENDENTE: PENDING_WORD,
    LANCADA: LAUNCHED_WORD,
    CANCELADA: CANCELLED_WORD,
    # A booked note cancelled afterwards keeps the trace of its booking.
    CANCELADA_A_REVISAR: "CANCELADA — estava lançada",
    CANCELADA_REVISADA: "CANCELADA — lançada, revisada",
}
# The row's tag of each state (the table gives the tags their colours).
STATE_TAGS = {PENDENTE: "nao_lancada", LANCADA: "lancada", DISPENSADA: "dispensada", CANCELADA: "cancelada",
              CANCELADA_A_REVISAR: "cancelada_a_revisar", CANCELADA_REVISADA: "cancelada"}

# The cards that filter the table when clicked: name -> its caption.
CARD_TOTAL, CARD_PENDENTES, CARD_LANCADAS, CARD_CANCELADAS, CARD_A_MANIFESTAR = (
    "", "pendentes", "lancadas", "canceladas", "a_manifestar")
CARD_CAPTIONS = {CARD_TOTAL: "TOTAL DE NOTAS", CARD_PENDENTES: "PENDENTES", CARD_LANCADAS: "LANÇADAS",
                 CARD_CANCELADAS: "CANCELADAS", CARD_A_MANIFESTAR: "A MANIFESTAR"}


# An NSU has 15 digits; a longer run of digits is no NSU (and int() refuses
# texts of more than 4,300 digits).
NSU_MAX_DIGITS = 20


def nsu_number(record):
    """The register's sort value: the NSU as a whole number, 0 without digits or when absurd."""
    value = digits(_field_text(record, "nsu")).lstrip("0")
    if len(value) > NSU_MAX_DIGITS:
        return 0
    return int(value or 0)


def is_launched(lancamentos, key):
    return lancamentos.get(key) is True


def note_state(record, launched):
    """Where the note stands: pending, booked, settled by the recipient's answer, or
    cancelled (and, when it had been booked, whether its booking was reviewed)."""
    if record.get("cancelada") is True:
        if not launched:
            return CANCELADA
        return CANCELADA_REVISADA if record.get("revisada") is True else CANCELADA_A_REVISAR
    if launched:
        return LANCADA
    return DISPENSADA if record.get("manifestacao") in SETTLING_WORDS else PENDENTE


# A CT-e that a later one substitutes (tpCTe 3) or annuls (tpCTe 2, older layouts): its STATUS
# says so while it is not cancelled, with its booking when it has one.
SUBSTITUICAO_WORDS = {"3": "Substituído", "2": "Anulado"}
SUBSTITUICAO_STATUS = {word: (word.upper(), word.upper() + " — lançado") for word in SUBSTITUICAO_WORDS.values()}


def status_word(record, launched, substituicao=""):
    state = note_state(record, launched)
    if substituicao in SUBSTITUICAO_STATUS and state not in CANCELLED_STATES:
        return SUBSTITUICAO_STATUS[substituicao][state == LANCADA]
    return SETTLING_WORDS[record.get("manifestacao")] if state == DISPENSADA else STATE_WORDS[state]


def in_card(card, record, launched):
    """Whether a card counts the note (and, clicked, lists it)."""
    if card == CARD_TOTAL:
        return True
    if card == CARD_A_MANIFESTAR:
        return aguardando_manifestacao(record)
    state = note_state(record, launched)
    if card == CARD_CANCELADAS:
        return state in CANCELLED_STATES
    return state == {CARD_PENDENTES: PENDENTE, CARD_LANCADAS: LANCADA}.get(card)


def row_values(record, key, launched, today=None, substituicao=""):
    """The cells of a table row; with `today` the deadline says how far off it is. `substituicao`
    is the word of a CT-e that a later one substitutes or annuls ("Substituído", "Anulado")."""
    return RowCells(
        _field_text(record, "nsu"),
        _field_text(record, "emissao"),
        _field_text(record, "fornecedor"),
        _field_text(record, "cnpj"),
        _field_text(record, "numero"),
        _field_text(record, "serie"),
        _field_text(record, "valor"),
        substituicao or _field_text(record, "situacao", "Autorizada"),
        status_word(record, launched, substituicao),
        key,
        _field_text(record, "manifestacao"),
        XML_WORDS[has_full_xml(record)],
        prazo_text(record, today),
        rotulo_do_documento(record),
        _field_text(record, "papel"),
    )


def row_tag(record, launched, today=None, substituicao=""):
    """The row's tag: its state's, "prazo_proximo" for a note whose conclusive answer is due soon,
    or the cancelled one's colours for a CT-e substituted or annulled and not booked."""
    if today is not None and prazo_proximo(record, today):
        return "prazo_proximo"
    state = note_state(record, launched)
    if substituicao and state == PENDENTE:
        return STATE_TAGS[CANCELADA]
    return STATE_TAGS[state]


def _emission_day(value):
    # "dd/mm/yyyy HH:MM" as the number yyyymmdd; 0 when the text is no such date.
    if type(value) is str and len(value) >= 10 and value[2] == "/" and value[5] == "/":
        day = value[6:10] + value[3:5] + value[0:2]
        if day.isascii() and day.isdigit():
            return int(day)
    return 0


class _KeptRow:
    """A history record as the register lists it, with what searching and sorting compare.

    Built for every listed note at start-up; its table item is created only when
    the row is first shown, so the window opens and searches fast over years of
    notes. What only some searches compare (the day, the supplier's CNPJ) is
    read the first time one asks for it.
    """

    __slots__ = ("key", "record", "nsu", "supplier", "number", "day", "cnpj", "familia")

    def __init__(self, record, key):
        self.fill(record, key)

    def fill(self, record, key):
        self.record = record
        self.key = key
        get = record.get
        # Bare texts, as nearly every stored record holds, are read directly; anything else
        # goes through the general readers. Years of notes are listed at every start.
        nsu, fornecedor, numero = get("nsu"), get("fornecedor"), get("numero")
        if type(nsu) is str and len(nsu) <= 18 and nsu.isascii() and nsu.isdigit():
            self.nsu = int(nsu)
        else:
            self.nsu = nsu_number(record)
        self.supplier = search_text(fornecedor if type(fornecedor) is str else _field_text(record, "fornecedor"))
        self.number = numero if type(numero) is str and numero.isascii() and numero.isdigit() else digits(
            _field_text(record, "numero"))
        # The model the record names, else the key's (positions 21-22): read at every start, for years of notes.
        modelo = get("modelo")
        if type(modelo) is not str or not modelo:
            modelo = key[20:22]
        self.familia = FAMILIA_CTE if modelo in MODELOS_CTE else FAMILIA_NFE
        self.day = self.cnpj = None  # read by `index` when a search first needs them

    @classmethod
    def listed(cls, record):
        """The row of a history record, or None for a record the register does not list."""
        chave = record.get("chave") if type(record) is dict else None
        if (type(chave) is str and len(chave) == 44 and chave.isascii() and chave.isalnum()
                and not chave.startswith("NFe")):
            row = cls(record, chave.upper())
            return row if row.number else None
        key = shown_key(record)
        return cls(record, key) if key else None

    @property
    def arquivo(self):
        return _field_text(self.record, "arquivo")

    @property
    def aguardando(self):
        return aguardando_manifestacao(self.record)

    def index(self):
        """Reads what only some searches compare: the date of issue as yyyymmdd (0 when
        unknown) and the supplier's CNPJ (or CPF) as its characters."""
        record = self.record
        self.day = _emission_day(record.get("emissao"))
        cnpj = record.get("cnpj")
        self.cnpj = cnpj if type(cnpj) is str and cnpj.isascii() and cnpj.isdigit() else key_chars(
            _field_text(record, "cnpj"))

    def matches(self, search):
        """Whether the row passes the search's fields (see RegisterSearch); the card is the register's."""
        if self.day is None:
            self.index()
        return bool(filter_rows([self], search))


class RegisterSearch(NamedTuple):
    """The search as the rows compare it: the days of issue from and to (yyyymmdd, 0 for
    no bound), the supplier's name folded and the CNPJ characters typed in the same
    field, the number's digits, the access key's characters and the card clicked."""

    desde: int = 0
    ate: int = 0
    fornecedor: str = ""
    cnpj: str = ""
    numero: str = ""
    chave: str = ""
    cartao: str = CARD_TOTAL
    familia: str = ""  # FAMILIA_NFE or FAMILIA_CTE; "" lists both

    def fields_active(self):
        return any(self[:6]) or bool(self.familia)


EVERY_NOTE = RegisterSearch()
# The document families the register lists apart: NF-e, and the freight documents (CT-e, CT-e OS, GTV-e).
FAMILIA_NFE, FAMILIA_CTE = "nfe", "cte"
FAMILIA_CHOICES = (("", "Todos"), (FAMILIA_NFE, "NF-e"), (FAMILIA_CTE, "CT-e"))
_CNPJ_TYPED = re.compile(r"[0-9A-Za-z./-]+")
_DATE_BOUND = re.compile(r"(?:(\d{1,2})[/.-])?(?:(\d{1,2})[/.-])?(\d{4})")


def date_bound(value, end=False):
    """A day typed as dd/mm/aaaa, mm/aaaa or aaaa, as yyyymmdd: the first day of the
    month or year given (the last with `end`). None for a text that is no such date
    (being typed, say); 0 for an empty one."""
    value = (value or "").strip()
    if not value:
        return 0
    match = _DATE_BOUND.fullmatch(value)
    if not match:
        return None
    first_part, second_part, year = match.groups()
    day, month = (first_part, second_part) if second_part else (None, first_part)
    year = int(year)
    try:
        if month is None:
            moment = datetime.date(year, 12, 31) if end else datetime.date(year, 1, 1)
        elif day is None:
            start = datetime.date(year, int(month), 1)
            moment = (_month_end(start) if end else start)
        else:
            moment = datetime.date(year, int(month), int(day))
    except ValueError:
        return None
    return moment.year * 10000 + moment.month * 100 + moment.day


def register_search(desde="", ate="", fornecedor="", numero="", chave="", cartao=CARD_TOTAL, familia=""):
    """The search fields as typed, made a RegisterSearch. A date not yet complete bounds nothing.

    The supplier's field finds a name, or a CNPJ typed with or without its
    punctuation (a text of digits, letters and the mask's signs, with a digit
    in it); the key's field takes a key
    pasted with spaces, dots or its "NFe" prefix.
    """
    supplier = fornecedor.strip()
    looks_like_cnpj = _CNPJ_TYPED.fullmatch(supplier) is not None and any(char.isdigit() for char in supplier)
    return RegisterSearch(date_bound(desde) or 0, date_bound(ate, end=True) or 0, search_text(supplier),
                          key_chars(supplier) if looks_like_cnpj else "", digits(numero), key_chars(chave), cartao,
                          familia if familia in (FAMILIA_NFE, FAMILIA_CTE) else "")


def filter_rows(rows, search):
    """The rows, in their order, that pass the search's fields; one pass per field that holds a query."""
    if search.desde:
        rows = [row for row in rows if row.day >= search.desde]
    if search.ate:
        rows = [row for row in rows if 0 < row.day <= search.ate]
    if search.fornecedor:
        name, cnpj = search.fornecedor, search.cnpj
        if cnpj:
            rows = [row for row in rows if cnpj in row.cnpj or name in row.supplier]
        else:
            rows = [row for row in rows if name in row.supplier]
    if search.numero:
        rows = [row for row in rows if search.numero in row.number]
    if search.chave:
        rows = [row for row in rows if search.chave in row.key]
    if search.familia:
        rows = [row for row in rows if row.familia == search.familia]
    return rows


def _register_position(rows, nsu):
    # Where a row with this NSU goes among rows in register order: after every row whose NSU is not lower.
    low, high = 0, len(rows)
    while low < high:
        middle = (low + high) // 2
        if rows[middle].nsu >= nsu:
            low = middle + 1
        else:
            high = middle
    return low


def sort_register(rows):
    """In register order: highest NSU first, equal NSUs in the order given (the store's)."""
    rows.sort(key=operator.attrgetter("nsu"), reverse=True)
    return rows


_VALOR_CELL = TREE_COLUMNS.index("valor")
_CNPJ_CELL = TREE_COLUMNS.index("cnpj")
_FORNECEDOR_CELL = TREE_COLUMNS.index("fornecedor")
_PAPEL_CELL = TREE_COLUMNS.index("papel")


def valor_text(value):
    """VALOR as the table shows it, in Brazilian money ("5400.00" -> "5.400,00"); empty stays empty."""
    return money_br(value) if str(value).strip() else value


def shown_cells(values):
    """A row's cells as the table displays them (VALOR as money, the CNPJ masked, a CT-e's carrier
    followed by the company's role in it); the register keeps the stored ones."""
    cells = list(values)
    cells[_VALOR_CELL] = valor_text(cells[_VALOR_CELL])
    cells[_CNPJ_CELL] = cnpj_text(cells[_CNPJ_CELL])
    if cells[_PAPEL_CELL]:
        cells[_FORNECEDOR_CELL] = "%s (%s)" % (cells[_FORNECEDOR_CELL], cells[_PAPEL_CELL])
    return cells


def cnpj_text(value):
    """A supplier's CNPJ (letters allowed) or CPF with its mask; anything else as stored."""
    if len(key_chars(value)) == 14 or len(digits(value)) in (11, 14):
        return format_cnpj_cpf(value)
    return value


class RegisterCounts(NamedTuple):
    """The cards' counts over the whole register (EXIBIDAS is the table's)."""

    total: int
    pendentes: int
    lancadas: int
    canceladas: int
    a_manifestar: int = 0


# Rows read per step of `NotesRegister.search_steps`.
SEARCH_STEP_ROWS = 10000
MSG_CANCELADA_NAO_LANCA = "Esta NF-e foi cancelada pelo emitente e não pode ser lançada."
MSG_CANCELADA_MANTEM_LANCAMENTO = ("Esta NF-e foi cancelada pelo emitente depois de lançada: a marca de lançamento "
                                   "fica como registro. Revise o lançamento e marque a nota como revisada.")

# What the launch button does for the notes selected.
LAUNCH_BOOK, LAUNCH_UNBOOK, LAUNCH_REVIEW, LAUNCH_NONE = "lancar", "desmarcar", "revisar", "nenhuma"


class LaunchPlan(NamedTuple):
    """What the launch button does (`acao`), for how many notes, and for a selection
    that can be neither booked nor reviewed, the state it is in."""

    acao: str
    quantas: int
    estado: str = ""


class MarkOutcome(NamedTuple):
    """Marks set together: the new mark (None when the save failed), the keys changed and
    the keys refused (cancelled notes)."""

    lancada: object
    alteradas: list
    recusadas: list


def nfe_keys_carried(record):
    """The NF-e keys a CT-e carries, in its order, each once."""
    keys = (key_chars(part) for part in _field_text(record, "chaves_nfe").split())
    return list(dict.fromkeys(key for key in keys if len(key) == 44))


class Substituicao(NamedTuple):
    """A later CT-e that substitutes or annuls a stored one: its word and its key."""

    palavra: str
    chave: str


def note_details(record, key, launched, today, substituicao=None, carried=()):
    """A note's detail, one line per fact: number and series, supplier and CNPJ, issue,
    value, key, booking, cancellation, the recipient's answer with its protocol, deadline.

    A CT-e's names its carrier, the company's role, the later CT-e that substitutes
    or annuls it (a Substituicao) and the NF-e it carries (`carried`: (key, the NF-e
    as messages name it, "" when the register does not hold it))."""
    cte = is_cte_document(record, key)
    cnpj = _field_text(record, "cnpj")
    lines = ["%s %s, série %s" % (rotulo_do_documento(record) if cte else "NF-e",
                                  _field_text(record, "numero") or numero_da_chave(key),
                                  _field_text(record, "serie") or "não informada"),
             "%s: %s%s" % ("Transportador" if cte else "Fornecedor", _field_text(record, "fornecedor"),
                           " (CNPJ %s)" % cnpj_text(cnpj) if cnpj else ""),
             "Emissão: %s" % (_field_text(record, "emissao") or "não informada"),
             "Valor: %s" % (valor_text(_field_text(record, "valor")) or "não informado"),
             "Chave: %s" % key,
             "Status: %s" % status_word(record, launched, substituicao.palavra if substituicao else "")]
    if cte:
        papel = _field_text(record, "papel")
        lines.insert(2, "Papel da empresa: %s" % (papel or "não informado"))
        if substituicao:
            lines.append("%s pelo CT-e %s (chave %s)" % (substituicao.palavra, numero_da_chave(substituicao.chave),
                                                        substituicao.chave))
        replaced = key_chars(_field_text(record, "substitui"))
        if len(replaced) == 44:
            lines.append("%s o CT-e %s (chave %s)" % (
                "Anula" if _field_text(record, "tpCTe") == "2" else "Substitui", numero_da_chave(replaced), replaced))
        for nfe_key, name in carried:
            lines.append("NF-e transportada: %s — %s" % (nfe_key, name or "não está no registro"))
    if is_cancelada(record):
        lines.append(cancellation_text(record))
    manifestacao = _field_text(record, "manifestacao")
    if manifestacao:
        protocolo = _field_text(record, "manifestacao_protocolo")
        when = format_date(_field_text(record, "manifestacao_registro") or _field_text(record, "manifestacao_em"))
        lines.append("Manifestação: %s%s%s" % (manifestacao, " em %s" % when if when else "",
                                               ", protocolo %s" % protocolo if protocolo else ""))
    prazo = prazo_text(record, today)
    if prazo:
        lines.append("Prazo da manifestação conclusiva: %s" % prazo)
    lines.append("XML: %s" % XML_WORDS[has_full_xml(record)])
    return "\n".join(lines)


def keep_record(historico, obligations, record):
    """A note summary into a history map, replacing its key's record and keeping what the
    register added; gives the key ("" for a record without one)."""
    key = key_chars(_field_text(record, "chave"))
    if len(key) != 44:
        return ""
    stored = merged_record(historico.get(key), record)
    stored["arquivo"] = _field_text(stored, "arquivo")
    historico[key] = stored
    obligations.note_arrived(key, stored)
    return key


class NotesRegister:
    """One company's notes register, the model behind the table: the history and
    the launch marks (both stores), the rows it lists and their order, counts,
    merging a query's result and saving, with the mark put back when its save fails.

    A row whose record changed, or that is no longer listed, is kept as stale
    until the table takes it (`take_stale`) to follow it.
    """

    def __init__(self, folder, feedback, clock=datetime.datetime.now):
        self.folder = folder
        self.feedback = feedback
        self.lancamentos = folder.load_lancamentos()
        self.historico = folder.load_historico()
        self.obligations = NoteObligations(self.historico, folder, clock=clock)
        self._kept = {}      # history member -> _KeptRow
        self._order = None   # kept rows in register order; None when stale
        self._counts = None  # RegisterCounts; None once a row or a mark changed
        self._stale = {}     # row -> still listed, for the table to follow
        self._unindexed = True  # some row's day and CNPJ are not read yet (`_KeptRow.index`)
        self._restored = False
        self._substituidos = {}  # key of a CT-e -> Substituicao of the later CT-e that names it

    def restore(self):
        """Lists the history's notes (at start-up, once); gives how many."""
        if self._restored:
            return len(self._kept)
        self._restored = True
        with _collector_paused():
            for member, record in self.historico.items():
                row = _KeptRow.listed(record)
                if row is not None:
                    self._kept[member] = row
                    if has_full_xml(record):
                        remember_full_xml(self.folder, row.key, row.arquivo)
                    if row.familia == FAMILIA_CTE:
                        self._note_substitution(row)
            self._order = sort_register(list(self._kept.values()))
        # The register lives as long as the program: the cycle collector need not walk it ever again.
        gc.freeze()
        return len(self._kept)

    def store_steps(self):
        """The stores' saved text made in small steps (see StoreFile.prepare_steps), after what
        only some searches compare (`search_steps`)."""
        return itertools.chain(self.search_steps(),
                               self.folder.historico_store.prepare_steps(self.historico),
                               self.folder.lancamentos_store.prepare_steps(self.lancamentos))

    def search_steps(self, chunk=SEARCH_STEP_ROWS):
        """The day of issue and the supplier's CNPJ of every row, read in small steps after
        start-up, so that the first search by date or CNPJ does not read years of notes at once."""
        rows = list(self._kept.values())
        for start in range(0, len(rows), chunk):
            for row in rows[start:start + chunk]:
                if row.day is None:
                    row.index()
            yield start
        self._unindexed = any(row.day is None for row in self._kept.values())

    def _indexed(self, rows):
        # A row made since start-up, or not reached by the steps yet, is read now.
        for row in rows:
            if row.day is None:
                row.index()
        self._unindexed = False

    def rows(self):
        """Every listed row, in register order."""
        if self._order is None:
            self._order = sort_register([self._kept[member] for member in self.historico if member in self._kept])
        return self._order

    def search(self, search=None):
        """The rows of the card clicked that pass the search's fields, in register order."""
        search = search or EVERY_NOTE
        rows = self.rows()
        if (search.desde or search.ate or search.cnpj) and self._unindexed:
            self._indexed(rows)
        if search.cartao != CARD_TOTAL:
            marks = self.lancamentos
            rows = [row for row in rows if in_card(search.cartao, row.record, marks.get(row.key) is True)]
        return filter_rows(rows, search)

    def is_launched(self, key):
        return is_launched(self.lancamentos, key)

    def today(self):
        return self.obligations.today()

    def cells(self, row, today=None):
        """A listed row's cells, as the table shows them before VALOR and the CNPJ are formatted."""
        return row_values(row.record, row.key, self.is_launched(row.key), today or self.today(),
                          self.substitution_word(row.key))

    def tag(self, row, today=None):
        return row_tag(row.record, self.is_launched(row.key), today or self.today(), self.substitution_word(row.key))

    def _note_substitution(self, row):
        """A CT-e that names an earlier one it substitutes or annuls marks that one (whenever either arrives)."""
        replaced = key_chars(_field_text(row.record, "substitui"))
        if len(replaced) != 44 or replaced == row.key:
            return
        word = SUBSTITUICAO_WORDS.get(_field_text(row.record, "tpCTe"), SUBSTITUICAO_WORDS["3"])
        self._substituidos[replaced] = Substituicao(word, row.key)
        earlier = self._kept.get(replaced)
        if earlier is not None:
            self._stale[earlier] = True

    def substitution(self, key):
        """The Substituicao of a CT-e that a later one substitutes or annuls, or None."""
        return self._substituidos.get(key)

    def substitution_word(self, key):
        found = self._substituidos.get(key) if self._substituidos else None
        return found.palavra if found else ""

    def carried_nfe(self, key):
        """The NF-e a CT-e carries: (key, the NF-e as messages name it, "" when not in the register)."""
        listed = {row.key for row in self._kept.values() if row.familia == FAMILIA_NFE}
        return [(nfe_key, self.note_name(nfe_key) if nfe_key in listed else "")
                for nfe_key in nfe_keys_carried(self.historico.get(key, {}))]

    def listed_nfe_carried(self, key):
        """The keys of the NF-e a CT-e carries that the register lists."""
        return [nfe_key for nfe_key, name in self.carried_nfe(key) if name]

    def take_stale(self):
        """(row, still listed) of every row changed since the last call."""
        stale, self._stale = self._stale, {}
        return stale.items()

    def _keep(self, member):
        """Brings the row of one history member in line with its record."""
        record = self.historico.get(member)
        key = shown_key(record)
        row = self._kept.get(member)
        if not key:
            if row is not None:
                del self._kept[member]
                self._stale[row] = False
                self._order = self._counts = None
            return None
        if row is None:
            row = _KeptRow(record, key)
            row.index()
            self._kept[member] = row
            self._counts = None
            if row.familia == FAMILIA_CTE:
                self._note_substitution(row)
            if self._order is not None and next(reversed(self.historico)) == member:
                # Last in the store, so last among equal NSUs.
                self._order.insert(_register_position(self._order, row.nsu), row)
            else:
                self._order = None
            return row
        old_nsu = row.nsu
        row.fill(record, key)
        row.index()
        self._counts = None
        if row.familia == FAMILIA_CTE:
            self._note_substitution(row)
        if row.nsu != old_nsu:
            self._order = None
        self._stale[row] = True
        return row

    def persist(self, record):
        """Keeps a note summary in the history (replacing its key's record, keeping what the register added)."""
        key = keep_record(self.historico, self.obligations, record)
        if key:
            self._keep(key)

    def replace_history(self, historico):
        """The history made anew (rebuilt from the documents): every note listed again."""
        for row in self._kept.values():
            self._stale[row] = False
        self.historico.clear()
        self.historico.update(historico)
        self._kept, self._order, self._counts = {}, None, None
        self._substituidos = {}
        self._unindexed, self._restored = True, False
        return self.restore()

    def merge(self, notes):
        """A query's notes into the history; gives how many were not listed yet.

        A note already listed, even hidden by the search, is not new, but its record is replaced.
        """
        listed = {row.key for row in self._kept.values()}
        added = 0
        for note in notes:
            key = key_chars(_field_text(note, "chave"))
            if key not in listed:
                listed.add(key)
                added += 1
            self.persist(note)
        return added

    def take_import(self, applied):
        """An import put in the history (see `apply_import`): its rows follow, the history is saved."""
        for key in applied.novas + applied.alteradas:
            self._keep(key)
        try:
            self.folder.save_historico(self.historico)
        except Exception as exc:
            tell_not_saved(self.feedback, self.folder.historico_file, exc)
        self.feedback.notes_changed(None)

    def records_changed(self, keys, report=True):
        """Records changed in place (by the obligations): saved, and their rows follow them."""
        if not keys:
            return
        try:
            self.folder.save_historico(self.historico)
        except Exception as exc:
            # Kept in memory; the next save of the history writes it.
            if report:
                tell_not_saved(self.feedback, self.folder.historico_file, exc)
        for key in keys:
            self._keep(key)
        self.feedback.notes_changed(keys)

    def counts(self):
        """The cards' counts (see `in_card`), each note counted once."""
        if self._counts is None:
            # Every kept row's record is a map (`_KeptRow.listed`); read directly, and in whole sets,
            # years of notes are counted. Few notes carry a manifestation.
            rows = self._kept.values()
            keys = {row.key for row in rows}
            # One walk finds the few notes cancelled or answered.
            marked = [(row.key, record) for row in rows
                      if (record := row.record).get("cancelada") is True or record.get("manifestacao")]
            cancelled = {key for key, record in marked if record.get("cancelada") is True}
            launched = keys.intersection([key for key, mark in self.lancamentos.items() if mark is True]) - cancelled
            answered = [(key, record["manifestacao"]) for key, record in marked if record.get("manifestacao")]
            settled = {key for key, word in answered if word in SETTLING_WORDS} - cancelled - launched
            awaiting = {key for key, record in marked if aguardando_manifestacao(record)}
            self._counts = RegisterCounts(len(keys), len(keys) - len(cancelled) - len(launched) - len(settled),
                                          len(launched), len(cancelled), len(awaiting))
        return self._counts

    def _rows_of(self, keys):
        wanted = set(keys)
        return [row for row in self._kept.values() if row.key in wanted]

    def state(self, key):
        return note_state(self.historico.get(key, {}), self.is_launched(key))

    def booking_refusal(self, key, launched):
        """Why this note's mark may not become `launched` (a text), or None."""
        state = self.state(key)
        if state == CANCELADA and launched:
            return MSG_CANCELADA_NAO_LANCA
        if state in (CANCELADA_A_REVISAR, CANCELADA_REVISADA) and not launched:
            return MSG_CANCELADA_MANTEM_LANCAMENTO
        return None

    def set_marks(self, keys, launched):
        """Every note of `keys` booked (or pending) and saved once: a MarkOutcome. A cancelled
        note is never booked, and one booked before its cancellation keeps its mark. A failed
        save puts the marks back (told to the user), so the screen shows what the disk holds."""
        refused, changed = [], []
        for key in dict.fromkeys(keys):
            if self.booking_refusal(key, launched):
                refused.append(key)
            elif self.is_launched(key) != launched:
                changed.append(key)
        if not changed:
            return MarkOutcome(launched, [], refused)
        previous = {key: (key in self.lancamentos, self.lancamentos.get(key)) for key in changed}
        for key in changed:
            self.lancamentos[key] = launched
        try:
            self.folder.save_lancamentos(self.lancamentos)
        except Exception as exc:
            for key, (had_mark, mark) in previous.items():
                if had_mark:
                    self.lancamentos[key] = mark
                else:
                    del self.lancamentos[key]
            tell_not_saved(self.feedback, self.folder.lancamentos_file, exc)
            return MarkOutcome(None, [], refused)
        self._counts = None
        for row in self._rows_of(changed):
            self._stale[row] = True
        return MarkOutcome(launched, changed, refused)

    def toggle_mark(self, key):
        """Turns the note's launch mark over and saves it; gives the new mark, or None when it
        may not change (told to the user) or the save failed."""
        launched = not self.is_launched(key)
        refusal = self.booking_refusal(key, launched)
        if refusal:
            self.feedback.message("showinfo", "Status de lançamento", refusal)
            return None
        return self.set_marks([key], launched).lancada

    def mark_reviewed(self, keys):
        """The booked notes of `keys` that were cancelled since are marked reviewed; gives those keys."""
        reviewed = [key for key in dict.fromkeys(keys) if self.state(key) == CANCELADA_A_REVISAR]
        for key in reviewed:
            self.historico[key]["revisada"] = True
        self.records_changed(reviewed)
        return reviewed

    def press_launch(self, keys):
        """The launch button (or the row menu's entries) for the notes selected: books them,
        makes them pending after the user confirms it, or marks cancelled ones reviewed, as
        `launch_plan` says; `acao` forces one of those. Gives the status text, or None when
        nothing changed."""
        keys = list(dict.fromkeys(keys))
        plan = self.launch_plan(keys)
        if plan.acao == LAUNCH_NONE:
            self.feedback.message("showinfo", "Status de lançamento", MSG_CANCELADA_NAO_LANCA if len(keys) == 1
                                  else "As NF-e selecionadas foram canceladas pelo emitente e não podem ser lançadas.")
            return None
        if plan.acao == LAUNCH_REVIEW:
            return self.review(keys)
        return self.book(keys) if plan.acao == LAUNCH_BOOK else self.unbook(keys)

    def book(self, keys):
        """The notes of `keys` that may be booked are booked; gives the status text or None."""
        wanted = [key for key in keys if self.state(key) in (PENDENTE, DISPENSADA)]
        if not wanted:
            return None
        outcome = self.set_marks(wanted, True)
        return self._marked_text(outcome, LAUNCHED_WORD, "LANÇADAS", len(keys) - len(wanted))

    def unbook(self, keys):
        """The booked notes of `keys` become pending once the user confirms it ("Não" by default)."""
        wanted = [key for key in keys if self.state(key) == LANCADA]
        if not wanted:
            return None
        named = self.note_name(wanted[0]) if len(wanted) == 1 else "%d NF-e" % len(wanted)
        question = ("Marcar %s como PENDENTE%s?\n\nA marca de lançamento será desfeita." % (
            named, "" if len(wanted) == 1 else "S"))
        if not self.feedback.confirm("Desfazer lançamento", question):
            return None
        return self._marked_text(self.set_marks(wanted, False), PENDING_WORD, "PENDENTES", len(keys) - len(wanted))

    def review(self, keys):
        reviewed = self.mark_reviewed(keys)
        if not reviewed:
            return None
        if len(reviewed) == 1:
            return "%s %s marcada como revisada" % (self.document_label(reviewed[0]), self.note_words(reviewed[0])[0])
        return "%d NF-e marcadas como revisadas" % len(reviewed)

    def _marked_text(self, outcome, word, plural, left_out):
        if outcome.lancada is None or not outcome.alteradas:
            return None
        if len(outcome.alteradas) == 1 and not left_out:
            key = outcome.alteradas[0]
            return "%s %s marcada como %s" % (self.document_label(key), self.note_words(key)[0], word)
        said = "%d NF-e marcadas como %s" % (len(outcome.alteradas), plural)
        left_out += len(outcome.recusadas)
        return said + ("; %d ficaram como estavam" % left_out if left_out else "")

    def launch_plan(self, keys):
        """What the launch button does for the selected notes: a LaunchPlan."""
        states = [self.state(key) for key in dict.fromkeys(keys)]
        bookable = [state for state in states if state in (PENDENTE, LANCADA, DISPENSADA)]
        if not states:
            return LaunchPlan(LAUNCH_BOOK, 0)
        if CANCELADA_A_REVISAR in states and (len(states) == 1 or not bookable):
            return LaunchPlan(LAUNCH_REVIEW, states.count(CANCELADA_A_REVISAR))
        if not bookable:
            return LaunchPlan(LAUNCH_NONE, len(states), states[0] if len(set(states)) == 1 else CANCELADA)
        if all(state == LANCADA for state in bookable):
            return LaunchPlan(LAUNCH_UNBOOK, len(bookable))
        return LaunchPlan(LAUNCH_BOOK, sum(1 for state in bookable if state != LANCADA))

    def actions(self, keys):
        """Which of the row menu's actions (ROW_ACTIONS) apply to the notes selected: a map of flags.

        The recipient's answers apply to one NF-e the service would take them for,
        and not the very answer it already holds last.
        """
        keys = list(dict.fromkeys(keys))
        states = [self.state(key) for key in keys]
        one = len(keys) == 1
        record = self.historico.get(keys[0], {}) if one else {}
        flags = {
            "danfe": bool(keys) and not (one and is_cancelada(record) and not has_full_xml(record)),
            "copiar": bool(keys),
            "lancar": any(state in (PENDENTE, DISPENSADA) for state in states),
            "pendente": LANCADA in states,
            "revisar": CANCELADA_A_REVISAR in states,
            "detalhes": one,
            "ir_nfe": one and bool(self.listed_nfe_carried(keys[0])),
        }
        for tp_evento in CONCLUSIVE_TP_EVENTOS:
            flags[tp_evento] = (one and is_nfe_record(record) and not is_cte_key(keys[0])
                                and record.get("manifestacao") != MANIFESTACAO_WORDS[tp_evento]
                                and not self.obligations.refusal(keys[0], tp_evento))
        return flags

    def note_words(self, key):
        """(número, fornecedor) of a note, as messages name it."""
        record = self.historico.get(key, {})
        return _field_text(record, "numero") or numero_da_chave(key), _field_text(record, "fornecedor")

    def document_label(self, key):
        """"NF-e", "CT-e", "CT-e OS" or "GTV-e": what the document under this key is."""
        record = self.historico.get(key, {})
        if not is_cte_document(record, key):
            return "NF-e"
        return rotulo_do_documento(record) if record.get("modelo") else MODELOS_CTE[key_chars(key)[20:22]]

    def note_name(self, key):
        """"NF-e 45 de Fornecedor" (or "CT-e 12 de Transportadora"), as messages name a document."""
        numero, fornecedor = self.note_words(key)
        label = self.document_label(key)
        return "%s %s de %s" % (label, numero, fornecedor) if fornecedor else "%s %s" % (label, numero)

    def details(self, key):
        """The note as the row's detail shows it: a text of one line per fact."""
        record = self.historico.get(key, {})
        return note_details(record, key, self.is_launched(key), self.today(), self.substitution(key),
                            self.carried_nfe(key) if is_cte_document(record, key) else ())


# --------------------------------------------------------------------------
# The register rebuilt from the documents
# --------------------------------------------------------------------------

# The documents of the XML folder are the truth of the history: a damaged or
# missing history, or one the user asks for, is made again from them, as the
# queries that received them made it.

REBUILD_PROGRESS_EVERY = 500
MSG_RECONSTRUINDO = "Reconstruindo a lista a partir dos XML: {feitos} de {total} documentos..."
REBUILD_QUESTION = ("Reconstruir a lista de notas a partir dos XML guardados?\n\n"
                    "A lista é refeita com o que os documentos da pasta de XML dizem. As marcas de "
                    "lançamento não mudam.")


class RebuiltHistory(NamedTuple):
    """A history made from the documents, with what the register keeps beside it."""

    historico: dict
    pendentes: dict     # cancellations of notes not in the history
    eventos: dict       # each note's registered events
    documentos: int     # documents read
    ilegiveis: list     # names of files that could not be read as XML


def _received_name(name):
    """(NSU, schema) of a document named by the query that received it, or None for another name.
    A CT-e family document's name carries the CT-e prefix before its NSU (see `is_cte_file`)."""
    stem = name[:-len(".xml")]
    if stem.startswith(CTE_FILE_PREFIX):
        stem = stem[len(CTE_FILE_PREFIX):]
    nsu, _, schema = stem.partition("_")
    if not nsu or not _NSU_TEXT.fullmatch(nsu):
        return None
    return nsu, _schema_of_name(schema)


def _schema_of_name(schema):
    # A name taken by other bytes got a number: "<schema>_2".
    match = re.fullmatch(r"(.+\.xsd)_[0-9]+", schema)
    return match.group(1) if match else schema


def rebuild_listing(xml_dir):
    """The documents of the XML folder in the order they came: those named by their NSU by it,
    then the others (fetched by key, imported) by name. Temporary files a kill left are removed."""
    try:
        entries = list(os.scandir(xml_dir))
    except FileNotFoundError:
        return []
    received, others = [], []
    for entry in entries:
        name = entry.name
        if name.startswith("."):
            if name.endswith(".tmp"):
                with contextlib.suppress(OSError):
                    os.remove(entry.path)  # a document's temporary name: its write never ended
            continue
        try:
            if not name.lower().endswith(".xml") or not entry.is_file(follow_symlinks=False):
                continue
        except OSError:
            continue
        parts = _received_name(name)
        if parts is not None:
            received.append((int(parts[0]), name, entry.path, parts[0], parts[1]))
        else:
            others.append((0, name, entry.path, "", _schema_of_name(name[:-len(".xml")].partition("_")[2])))
    received.sort()
    others.sort()
    return received + others


class _ScratchSections:
    """A company folder's state sections copied in memory: a rebuild works on them off the event loop."""

    def __init__(self, folder):
        self._folder = folder
        self.known_full_xml = folder.known_full_xml

    def load_section(self, name):
        return self._folder.load_section(name)

    def save_section(self, name, value):
        pass  # the rebuild's result is saved on the event loop


def is_cte_file(name):
    """Whether a file of the XML folder is a CT-e family document the CT-e query received."""
    return name.startswith(CTE_FILE_PREFIX)


def rebuild_history(folder, clock=datetime.datetime.now, progress=None):
    """The history the documents of the company's XML folder make, as the queries made it: every
    listable summary in the order received, then what the documents say beyond their summaries.
    A document fetched by key or imported adds its note only when no received one has it. The
    CT-e the CT-e query received are read as it read them."""
    listing = rebuild_listing(folder.xml_dir)
    records, late, facts, unreadable = [], [], [], []
    known = set()
    company = key_chars(config_text(folder.load_config(), "cnpj", ""))
    for count, (_, name, path, nsu, schema) in enumerate(listing, 1):
        if progress is not None and count % REBUILD_PROGRESS_EVERY == 0:
            progress(count, len(listing))
        try:
            root = parse_untrusted_xml(read_capped(path, MAX_DOCUMENT_BYTES), ERR_DOCTYPE_DOCUMENTO)
        except (OSError, ValueError, etree.LxmlError):
            unreadable.append(name)
            continue
        if (nsu and is_cte_file(name)) or is_cte_root(root) or _local_name(root) == "procEventoCTe":
            # Also the CT-e imported or fetched without an NSU, and the company's own events.
            row = extract_cte_row(nsu, schema, root, company)
            row["arquivo"] = path
            fact = cte_document_fact(row, root) or cte_own_event_fact(root)
        else:
            row = extract_row(nsu, schema, root)
            row["arquivo"] = path
            fact = document_fact(row, root)
        if fact:
            facts.append(fact)
        key = key_chars(row["chave"])
        if nsu:
            if listable_note(row):
                records.append(row)
                known.add(key)
        elif key not in known and len(key) == 44:
            if listable_note(row):
                late.append(row)
                known.add(key)
            elif describe_document(root).tipo == DOC_NFE_SEM_PROTOCOLO:
                # As the import lists a full note without its protocol.
                row.update(situacao=SEM_PROTOCOLO_SITUACAO, xml_completo=True)
                late.append(row)
                known.add(key)
    historico = {}
    obligations = NoteObligations(historico, _ScratchSections(folder), clock=clock)
    for record in records + late:
        keep_record(historico, obligations, record)
    obligations.apply_facts(facts)
    return RebuiltHistory(historico, obligations.pendentes, obligations.eventos, len(listing), unreadable)


class RegisterRebuild:
    """The notes register made again from the documents of the XML folder: when the history
    was found damaged or missing at start, and when the user asks ("Reconstruir a lista a
    partir dos XML"). The documents are read on a worker thread, with progress in the
    status line; the new history replaces the old on the event loop, and is saved."""

    def __init__(self, env, feedback, company):
        self.env = env
        self.feedback = feedback
        self.folder = company.folder
        self.company = company
        self.cycle = company.cycle
        self.running = False  # the history is being made again from the documents
        self._started = False

    @property
    def register(self):
        return self.company.register

    def at_start(self):
        """When the company is first shown: a rebuild that a damaged or missing history calls for,
        and the launch marks recovered from damage, told."""
        if self._started:
            return
        self._started = True
        recovery = self.folder.marks_recovery
        if recovery is not None:
            # Told once the event loop runs, with the icon there for a Monitor started hidden.
            self.env.post(self._tell_marks, recovery)
        pending = self.folder.load_section(REBUILD_SECTION)
        if pending.get("motivo") in (REBUILD_DAMAGED, REBUILD_MISSING, REBUILD_REQUESTED):
            self._start(pending)

    def _tell_marks(self, recovery):
        text_ = marks_recovery_text(recovery)
        self.feedback.set_status(text_)
        if self.feedback.window_shown():
            self.feedback.message("showwarning", "Marcas de lançamento recuperadas", text_)
        else:
            self.feedback.notify(text_, "Marcas de lançamento recuperadas")

    def request(self):
        """"Reconstruir a lista a partir dos XML", once the user confirms it."""
        if self.running:
            self.feedback.message("showinfo", "Reconstruir a lista", "A lista já está sendo reconstruída.")
            return
        if self.cycle.query_running:
            # What the query brings must be in the folder the rebuild reads.
            self.feedback.message("showinfo", "Reconstruir a lista", "Aguarde a consulta atual terminar.")
            return
        if not self.feedback.message("askyesno", "Reconstruir a lista", REBUILD_QUESTION):
            return
        pending = {"motivo": REBUILD_REQUESTED}
        try:
            self.folder.save_section(REBUILD_SECTION, pending)
        except Exception as exc:
            tell_not_saved(self.feedback, self.folder.state_file, exc)
            return
        self._start(pending)

    def _start(self, pending):
        self.running = True
        if pending.get("motivo") == REBUILD_DAMAGED:
            self.feedback.set_status("A lista de notas estava danificada; reconstruindo a partir dos XML...")
        else:
            self.feedback.set_status("Reconstruindo a lista a partir dos XML...")
        self.env.start_thread(self._worker, pending, name="reconstrucao")

    def _worker(self, pending):
        def progress(done, total):
            self.env.post(self.feedback.set_status, MSG_RECONSTRUINDO.format(feitos=done, total=total))

        try:
            rebuilt = rebuild_history(self.folder, clock=self.env.now, progress=progress)
        except Exception as exc:
            self.env.post(self._failed, job_failure_text(exc, "reconstrução"))
            return
        self.env.post(self._finished, pending, rebuilt)

    def _failed(self, error):
        self.running = False
        self.feedback.set_status("A lista não pôde ser reconstruída")
        self.feedback.message("showerror", "Reconstruir a lista", error)

    def _finished(self, pending, rebuilt):
        self.running = False
        count = self.register.replace_history(rebuilt.historico)
        obligations = self.register.obligations
        obligations.pendentes.clear()
        obligations.pendentes.update(rebuilt.pendentes)
        obligations.eventos.clear()
        obligations.eventos.update(rebuilt.eventos)
        self.feedback.notes_changed()
        try:
            self.folder.save_historico(self.register.historico)
            self.folder.save_section(CANCELAMENTOS_SECTION, obligations.pendentes)
            self.folder.save_section(MANIFESTACOES_SECTION, obligations.eventos)
            self.folder.save_section(REBUILD_SECTION, {})
        except Exception as exc:
            tell_not_saved(self.feedback, self.folder.historico_file, exc)
            return
        text_ = rebuilt_text(pending, count, rebuilt)
        self.feedback.set_status(rebuilt_summary(count, rebuilt))
        self.feedback.message("showinfo" if not rebuilt.ilegiveis else "showwarning", "Lista reconstruída", text_)


def rebuilt_summary(count, rebuilt):
    cte = sum(1 for record in rebuilt.historico.values() if is_cte_record(record))
    if not cte:
        return "A lista foi reconstruída a partir de %d documento(s) XML: %d NF-e." % (rebuilt.documentos, count)
    return "A lista foi reconstruída a partir de %d documento(s) XML: %d NF-e e %d CT-e." % (
        rebuilt.documentos, count - cte, cte)


def rebuilt_text(pending, count, rebuilt):
    """What the user is told once the list was made again."""
    lines = [rebuilt_summary(count, rebuilt)]
    if pending.get("motivo") == REBUILD_DAMAGED:
        lines.insert(0, "O arquivo da lista de notas (historico_notas.json) estava danificado. A cópia danificada "
                        "foi guardada em %s." % (pending.get("copia") or "(não foi possível copiá-la)"))
    elif pending.get("motivo") == REBUILD_MISSING:
        lines.insert(0, "O arquivo da lista de notas (historico_notas.json) não foi encontrado.")
    if rebuilt.ilegiveis:
        shown = ", ".join(rebuilt.ilegiveis[:5]) + (" e outros" if len(rebuilt.ilegiveis) > 5 else "")
        lines.append("%d arquivo(s) da pasta de XML não puderam ser lidos: %s." % (len(rebuilt.ilegiveis), shown))
    return "\n".join(lines)


def marks_recovery_text(recovery):
    return ("O arquivo das marcas de lançamento (notas_lancadas.json) estava danificado; a cópia danificada foi "
            "guardada em %s. %d marca(s) recuperada(s) da cópia anterior e do que ainda podia ser lido; %d não "
            "puderam ser recuperadas: confira as notas lançadas recentemente."
            % (recovery.copia or "(não foi possível copiá-la)", recovery.recuperadas, recovery.perdidas))


# --------------------------------------------------------------------------
# Monitoring cycle
# --------------------------------------------------------------------------

SAFE_WAIT_SECONDS = 60 * 60


def wait_text(seconds):
    if seconds >= SAFE_WAIT_SECONDS:
        return "1 hora"
    if seconds >= 60:
        return "%d minutos" % round(seconds / 60)
    return "instantes"


MSG_NSU_RECUPERADO = ("O último NSU salvo (\"{valor}\") não é um número; a consulta continuará do NSU {nsu}, "
                      "o maior entre os documentos já recebidos.")


MSG_NSU_AUSENTE = ("A configuração estava danificada e foi guardada à parte; a consulta continuará do NSU {nsu}, "
                   "o maior entre os documentos já recebidos.")


def recover_ult_nsu(folder, historico):
    """The highest NSU among the history and the saved document names, 15 digits ("0" padded)."""
    highest = max((nsu_number(record) for record in historico.values() if isinstance(record, dict)), default=0)
    try:
        names = os.listdir(folder.xml_dir)
    except OSError:
        names = []
    for name in names:
        match = re.match(r"([0-9]+)_", name)
        if match:
            highest = max(highest, int(match.group(1)))
    return "%015d" % highest


QUERY_PAGE_TEXT = "Consultando a SEFAZ: lote %d de documentos..."
REBUILD_ACTION_TEXT = "Reconstruir a lista a partir dos XML"
RESET_NSU_QUESTION = (
    "Reiniciar o NSU para zero?\n\n"
    "Desde as regras de 2022 da SEFAZ, consultar a partir do NSU 0 é pedir fora de sequência: a empresa fica "
    "bloqueada por uma hora e nenhuma nota volta. A SEFAZ responde com o seu próprio último NSU, e as notas só "
    "ficam disponíveis nela por 90 dias.\n\n"
    "Para refazer a lista de notas, use \"%s\" no menu MAIS: ela lê os XML já guardados neste computador, "
    "sem consultar a SEFAZ.\n\n"
    "Reiniciar o NSU mesmo assim?" % REBUILD_ACTION_TEXT
)


def monitoring_config(cnpj, cert, ult_nsu, uf, autostart=True):
    """The configuration written by the cycle: always these five keys, in this order.

    `autostart` is false only for a company the user removed: its folder stays, inactive.
    """
    return {"cnpj": cnpj, "cert": cert, "ult_nsu": ult_nsu, "uf": uf, "autostart": autostart}


@dataclass(frozen=True)
class QueryOutcome:
    """What one query by NSU gave, handed to the event loop.

    `result` holds the pages received: all of them, or those before the failure
    whose text `error` holds; `notice` is told in the status line after the
    failure (the way on after an out-of-sequence block); `facts` what the
    documents said beyond their summaries. `stops` says that the failure is one
    that waiting does not mend: monitoring stops. `recovering` says that the
    query met its own interrupted page: `notice` tells how it comes back.
    """

    setup: CompanySetup
    manual: bool
    result: ResultadoConsulta = None
    error: str = ""
    notice: str = ""
    facts: tuple = ()
    stops: bool = False
    recovering: bool = False
    nfe: bool = True          # the NF-e query ran (False: only the CT-e one was due)
    cte: object = None        # the CT-e query's CteOutcome, when it ran after the NF-e one


MSG_CONSULTA_RETOMADA = ("A consulta anterior não terminou; o que ela já tinha recebido foi incluído na lista "
                         "({n} NF-e nova(s)).")


def nothing_more(result):
    """Whether a query's answer says the service has nothing more to hand over for now."""
    return result.cstat == "137" or (_is_nsu(result.ult_nsu) and _is_nsu(result.max_nsu)
                                     and int(result.ult_nsu) >= int(result.max_nsu))


def starting_ult_nsu(folder, config, historico):
    """The last NSU to go on from, and the notice when the saved one was no number and had to be recovered.

    `historico` is the history, or a function giving it (read only when the NSU must be recovered).
    """
    if folder.config_damaged and "ult_nsu" not in config:
        # The configuration was set aside damaged: the documents received say where the sequence stands.
        recovered = recover_ult_nsu(folder, historico() if callable(historico) else historico)
        return (recovered, MSG_NSU_AUSENTE.format(nsu=recovered)) if int(recovered) else ("0", "")
    saved = config_text(config, "ult_nsu", "0")
    if re.fullmatch(r"[0-9]*", saved.strip()):
        return saved, ""
    recovered = recover_ult_nsu(folder, historico() if callable(historico) else historico)
    return recovered, MSG_NSU_RECUPERADO.format(valor=saved, nsu=recovered)


MSG_SO_CTE = "Os CT-e, que têm o seu próprio intervalo, estão sendo consultados agora."


class MonitoringCycle:
    """One company's monitoring by NSU: when its query may go, running it on a
    worker thread and what its answer changes.

    It owns the last NSU and the next query's due time; `QueryPacing` stays the
    one owner of when the service may be asked, and the scheduler of who goes on
    the wire. The form is read through `read_setup` at every start and query.
    """

    def __init__(self, env, feedback, company, scheduler, credentials, read_setup, after_query=None):
        self.env = env
        self.feedback = feedback
        self.company = company
        self.folder = company.folder
        self.pacing = company.pacing
        self.credentials = credentials
        self.read_setup = read_setup
        self.after_query = after_query
        self.monitoring = False
        self.query_running = False
        self.next_query_at = None
        self.ult_nsu, self.notice = starting_ult_nsu(self.folder, company.config, lambda: self.register.historico)
        self.cnpj = key_chars(config_text(company.config, "cnpj", ""))  # the company the cycle asks for
        self._stop = threading.Event()   # the program is ending: no further request
        self._idle = threading.Event()   # no query thread is running
        self._idle.set()
        self._stores_saved = True
        self._fold_journal(company.config)
        self.failure_notices = FailureNotices()
        self.expiry = ExpiryReminder(self.folder, reopen=self._certificate_expiry)
        self._setup = None
        self._first_query_box = False
        # False once the user removed the company: a query still running keeps its notes
        # and its NSU but leaves the company inactive.
        self.active = True
        self.setup_error = None   # why the last start was refused (a SetupError names the field)
        self.certificate = None   # what the setup checks learnt at the last start (CertificateCheck)
        # Told of every finished query, after everything else: f(outcome, notes added).
        self.finished_listeners = []
        # Run on the worker thread before a result goes to the event loop (what the merge will need).
        self.prepare_merge = None
        self.scheduler = scheduler
        scheduler.add(self)

    @property
    def register(self):
        return self.company.register

    # -- starting and stopping ----------------------------------------------

    def toggle(self, keep_password=True, unattended=False):
        """The start/stop button: stops, or checks the form and starts; True when started."""
        if self.monitoring:
            self.stop()
            return False
        self.setup_error = None
        try:
            setup = self.read_setup()
            certificate = check_setup(setup.cnpj, setup.cert, setup.password, self.env.certificate_now())
        except ValueError as exc:
            self.setup_error = exc
            self.feedback.message("showerror", "Dados inválidos", str(exc))
            return False
        self.certificate = certificate
        self.expiry.watch(certificate.expires_at)
        if keep_password:
            self.credentials.store(setup.cnpj, setup.password)
        new = not os.path.exists(self.folder.config_file)
        try:
            self.folder.save_config(monitoring_config(setup.cnpj, setup.cert, self.ult_nsu, setup.uf, self.active))
        except Exception as exc:
            # Without its configuration on disk the cycle could not keep its NSU: do not start.
            tell_not_saved(self.feedback, self.folder.config_file, exc)
            return False
        if new and CTE_KEY not in self.company.sidecar:
            self.company._keep(new_company_sidecar())  # set up now: its CT-e are collected
        self._setup, self.cnpj = setup, setup.cnpj
        self.monitoring = True
        self.feedback.set_auto_status("Monitoramento automático: ativo")
        self.next_query_at, _ = self._next_due()
        self._first_query_box = not unattended
        self.feedback.cycle_changed()
        if certificate.warning and not unattended:
            self.expiry.mark_told(self.env.certificate_now())
            self.feedback.message("showwarning", "Certificado perto do vencimento", certificate.warning)
        return True

    def stop(self):
        """Monitoring off; a query that is running goes on to its end."""
        self.monitoring = False
        self.feedback.set_auto_status("Monitoramento automático: parado")
        self.next_query_at = None
        self.feedback.cycle_changed()

    def _certificate_expiry(self):
        if self._setup is None:
            return None
        try:
            return open_certificate(self._setup.cert, self._setup.password).not_valid_after_utc
        except Exception:
            return None

    # -- the second by second ------------------------------------------------

    def tick(self):
        """One second of monitoring: the certificate's reminder and the countdown; True when the query is due."""
        if not self.monitoring:
            return False
        reminder = self.expiry.due(self.env.certificate_now())
        if reminder:
            self.feedback.notify(reminder, APP_TITLE)
        if self.next_query_at is None:
            return False
        left = int((self.next_query_at - self.env.now()).total_seconds())
        if left <= 0:
            return True
        minutes, seconds = divmod(left, 60)
        demanded = self.pacing.query_due(self.cnpj)[1]
        self.feedback.set_auto_status("Monitoramento automático: próxima verificação em %02d:%02d%s"
                                      % (minutes, seconds, " (intervalo exigido pela SEFAZ)" if demanded else ""))
        return False

    def _next_due(self):
        """When the next automatic query may go, as the pacing rules say, and how far off (seconds):
        the NF-e query's, or the CT-e one's when that comes first (each service keeps its own waits)."""
        due, _ = self.pacing.query_due(self.cnpj)
        cte_due = self.company.cte.due(self.cnpj)
        if cte_due is not None:
            due = min(due, cte_due)
        now = self.env.now()
        wait = max(0, due - now.timestamp())
        return now + datetime.timedelta(seconds=wait), wait

    # -- the query -------------------------------------------------------------

    def start_query(self, manual):
        """"ATUALIZAR NOTAS" (manual) or the due time (automatic)."""
        if self.scheduler.on_the_wire():
            if manual:
                self.feedback.message("showinfo", "Consulta em andamento", "Aguarde a consulta atual terminar.")
            return
        if self.company.rebuild.running:
            # What the query brings goes into the list once it is made again.
            if manual:
                self.feedback.message("showinfo", "Reconstruindo a lista",
                                      "Aguarde a reconstrução da lista a partir dos XML terminar.")
            return
        try:
            setup = self.read_setup()
        except ValueError as exc:
            if self.monitoring:
                self.stop()
            self.feedback.message("showerror", "Dados inválidos", str(exc))
            return
        self._setup, self.cnpj = setup, setup.cnpj
        nfe, wait = True, ""
        cte = self.company.cte.may_query(setup.cnpj)
        try:
            self.pacing.check_query(setup.cnpj)
        except ConsultaAdiada as exc:
            # Nothing is sent: asking now would block the company for an hour. The CT-e
            # query keeps its own waits and goes alone when due.
            nfe, wait = False, str(exc)
            if not cte:
                if manual:
                    self.feedback.message("showinfo", "Aguarde", wait)
                elif self.monitoring:
                    self.next_query_at, _ = self._next_due()
                return
        self.query_running = True
        self.feedback.set_status("Consultando a SEFAZ...")
        if self.monitoring:
            self.feedback.set_auto_status("Monitoramento automático: consultando agora...")
        self._idle.clear()
        self.env.start_thread(self._worker, setup, manual, self.ult_nsu, nfe, cte, name="consulta-nsu")
        if manual and not nfe:
            self.feedback.message("showinfo", "Aguarde", "%s %s" % (wait, MSG_SO_CTE))

    def _worker(self, setup, manual, ult_nsu, nfe=True, cte=False):
        # Whatever ends this thread, the event loop hears of it and clears the query-running mark.
        outcome = QueryOutcome(setup, manual, error="A consulta foi interrompida por um erro interno.")
        try:
            if not nfe:
                outcome = QueryOutcome(setup, manual, nfe=False)
                return
            # The status line speaks of pages of documents, not of the NSUs they are asked from.
            pages = itertools.count(1)

            def page_status(text_):
                return QUERY_PAGE_TEXT % next(pages) if text_.startswith(MSG_CONSULTANDO_LOTE_PREFIX) else text_

            result = consultar(self.folder, setup.cnpj, setup.cert, setup.password, ult_nsu, setup.cuf,
                               lambda text_: self.env.post(self.feedback.set_status, page_status(text_)),
                               pacing=self.pacing, journal=self.folder.journal, stop=self._stop)
            outcome = QueryOutcome(setup, manual, result=result)
        except Exception as exc:
            # The pages received before a failure are kept, and the NSU they reached.
            result = exc.result if isinstance(exc, ConsultaInterrompida) else None
            cause = exc.cause if isinstance(exc, ConsultaInterrompida) else exc
            if getattr(cause, "interrompida", None):
                outcome = QueryOutcome(setup, manual, result=result, notice=_error_text(exc), recovering=True)
            else:
                # Out of sequence: the failure, then why and what follows.
                outcome = QueryOutcome(setup, manual, result=result, error=job_failure_text(exc, "consulta"),
                                       notice=_error_text(exc) if getattr(cause, "ult_nsu", "") else "",
                                       stops=getattr(cause, "para_monitoramento", False))
        finally:
            facts = outcome.result.fatos if outcome.result is not None else ()
            outcome = dataclasses.replace(outcome, facts=tuple(fact for fact in facts if fact))
            if cte and not self._stop.is_set():
                # Right after the NF-e query, on the same thread: the wire is still ours.
                outcome = dataclasses.replace(outcome, cte=self.company.cte.query(setup, stop=self._stop))
            if outcome.result is not None and self.prepare_merge is not None:
                try:
                    self.prepare_merge()
                except Exception:
                    pass  # the event loop reads what it needs itself
            self._idle.set()
            self.env.post(self.finished, outcome)

    def finished(self, outcome):
        """A query's outcome, on the event loop: its notes merged, its failure told, what its documents said."""
        added = 0
        if not outcome.nfe:
            self._cte_only_finished()
        if outcome.result is not None:
            added = self._merge(outcome)
        if outcome.recovering:
            self._recovering(outcome)
        elif outcome.error:
            self._fail(outcome)
        if outcome.notice and not outcome.recovering:
            self.feedback.set_status(outcome.notice)
        if outcome.result is not None:
            # After the merge: the notes of the query are in the register by then.
            if self.after_query is not None:
                self.after_query(outcome.facts)
            for aviso in outcome.result.avisos:
                self.feedback.set_status(aviso)
                self.feedback.notify(aviso, APP_TITLE)
            self._journal_folded(outcome)
        if outcome.cte is not None:
            # After the NF-e: its status line gives way only to news of the CT-e.
            self.company.cte.finished(outcome.cte, quiet=outcome.nfe)
        for listener in list(self.finished_listeners):
            listener(outcome, added)

    def _merge(self, outcome):
        result, setup = outcome.result, outcome.setup
        saved, added = True, 0
        try:
            added = self.register.merge(result.para_o_registro)
            try:
                self.folder.save_historico(self.register.historico)
            except Exception as exc:
                # The notes stay listed and in the journal of the query, which the next
                # save, or the next start, puts in the history.
                saved = False
                tell_not_saved(self.feedback, self.folder.historico_file, exc)
            self.feedback.notes_changed()
            # The journal holds every page received: the NSU goes on from where they reached.
            self.ult_nsu = result.ult_nsu
            try:
                self.folder.save_config(monitoring_config(setup.cnpj, setup.cert, result.ult_nsu, setup.uf,
                                                          self.active))
            except Exception as exc:
                saved = False
                tell_not_saved(self.feedback, self.folder.config_file, exc)
        finally:
            self._stores_saved = saved
            self.query_running = False
            if not outcome.error:
                self._first_query_box = False
            self.failure_notices.clear()
            self.feedback.cycle_changed()
        if saved:
            self.feedback.set_status("Concluído: %d NF-e nova(s). %s" % (added, (
                "A SEFAZ não tem mais documentos por enquanto." if nothing_more(result)
                else "Há mais documentos na SEFAZ; a próxima consulta continua de onde esta parou.")))
        else:
            self.feedback.set_status("Consulta concluída, mas os dados não foram salvos")
        if added:
            self.feedback.notify("%d nova(s) NF-e encontrada(s). Abra o Monitor para conferir." % added, APP_TITLE)
        if self.monitoring:
            self.next_query_at, wait = self._next_due()
            self.feedback.set_auto_status("Monitoramento automático: próxima verificação em %s" % wait_text(wait))
        if outcome.manual and not outcome.error and saved:
            self.feedback.message("showinfo", "Consulta concluída", "Foram adicionadas %d NF-e nova(s)." % added)
        return added

    def _cte_only_finished(self):
        # Only the CT-e query went (the NF-e one waits): the wire is free, the next due time follows.
        self.query_running = False
        self._stores_saved = not self.folder.historico_unsaved
        if self.monitoring:
            self.next_query_at, wait = self._next_due()
            self.feedback.set_auto_status("Monitoramento automático: próxima verificação em %s" % wait_text(wait))
        self.feedback.cycle_changed()

    def _fail(self, outcome):
        error = outcome.error
        self.query_running = False
        self.feedback.set_status("Falha na consulta: %s" % " ".join(error.split()))
        first, self._first_query_box = self._first_query_box, False
        # Keeps a longer wait that the query's own answers or block demand.
        self.pacing.record_failure(outcome.setup.cnpj)
        if outcome.stops:
            # Asking again would only be refused again: the user must act first.
            was_monitoring = self.monitoring
            if was_monitoring:
                self.stop()
            self.feedback.message("showerror", "Erro", error)
            if was_monitoring and not outcome.manual:
                self.feedback.notify("Falha na consulta: %s" % error, APP_TITLE)
            return
        if self.monitoring:
            self.next_query_at, wait = self._next_due()
            self.feedback.set_auto_status("Falha: nova tentativa automática em %s" % wait_text(wait))
        if outcome.manual or not self.monitoring or first:
            self.feedback.message("showerror", "Erro", error)
        elif self.failure_notices.first_time(error):
            self.feedback.notify("Falha na consulta: %s" % error, APP_TITLE)

    def _recovering(self, outcome):
        """The query met its own page that an interruption left unanswered: no failure, the way back."""
        self.query_running = False
        self._first_query_box = False
        self.feedback.set_status(outcome.notice)
        if self.monitoring:
            self.next_query_at, _ = self._next_due()
            self.feedback.set_auto_status("Monitoramento automático: próxima verificação às %s"
                                          % self.next_query_at.strftime("%H:%M"))
        if outcome.manual:
            self.feedback.message("showinfo", "Consulta interrompida", outcome.notice)
        elif self.failure_notices.first_time(outcome.notice):
            self.feedback.notify(outcome.notice, APP_TITLE)
        self.feedback.cycle_changed()

    # -- what a query leaves on disk ----------------------------------------------

    def _journal_folded(self, outcome):
        """The query's pages are in the saved stores: the journal may let them go (at the next query)."""
        if self.folder.historico_unsaved or not self._stores_saved or outcome.result is None:
            return
        try:
            # Lost to a power cut, it only makes the next start put the same pages in again.
            self.folder.journal.append({"t": "incorporado"}, durable=False)
        except OSError:
            pass  # the next start puts the same pages in the stores again

    def _fold_journal(self, config):
        """At start: what a query that did not end left in the journal, put in the stores."""
        journal = self.folder.journal
        left = journal_left(journal, self.folder.xml_dir)
        if left is None:
            return
        records = left.registros
        historico = self.register.historico
        new = {key_chars(_field_text(record, "chave")) for record in records} - {
            member for member, record in historico.items() if shown_key(record)}
        self.register.merge(records)
        self.register.obligations.apply_facts(left.fatos)
        if left.ult_nsu and (_journal_nsu(self.ult_nsu) is None or int(left.ult_nsu) >= int(self.ult_nsu or "0")):
            self.ult_nsu = left.ult_nsu
        try:
            self.folder.save_historico(historico)
            if isinstance(config, dict) and config:
                self.folder.save_config(dict(config, ult_nsu=self.ult_nsu))
            journal.append({"t": "incorporado"})
        except Exception as exc:
            self.notice = "Não foi possível gravar o que a consulta interrompida recebeu: %s" % _error_text(exc)
            return
        self.notice = MSG_CONSULTA_RETOMADA.format(n=len(new))

    # -- ending the program ----------------------------------------------------------

    def request_stop(self):
        """The program is ending: a query that runs sends no further request."""
        self._stop.set()

    def wait_stopped(self, timeout):
        """Waits, at most `timeout` seconds, for the query that runs to end; True when none runs."""
        return self._idle.wait(timeout)

    # -- maintenance -------------------------------------------------------------

    def reset_nsu(self):
        """"Reiniciar NSU (avançado)...", once the user confirms it."""
        if not self.feedback.confirm("Reiniciar NSU", RESET_NSU_QUESTION):
            return
        config = self.folder.load_config()
        if not isinstance(config, dict):
            config = {}
        config["ult_nsu"] = "0"
        try:
            self.folder.save_config(config)
        except Exception as exc:
            # Memory keeps the NSU on disk, so that what the window shows is what the next start reads.
            tell_not_saved(self.feedback, self.folder.config_file, exc)
            return
        self.ult_nsu = "0"
        self.pacing.forget_resume_nsu(self.cnpj)
        self.feedback.cycle_changed()


# How long ending the program waits for the page a query has on the wire.
QUIT_WAIT_SECONDS = 10


class QueryScheduler:
    """Who goes on the wire next: at most one query by NSU at a time, whichever
    monitoring cycle (company) it belongs to; every cycle adds itself here.

    Each CNPJ keeps its own pacing: the scheduler only orders the cycles whose
    query is due, the one due longest first, so no company waits behind another
    for more than the queries ahead of it.
    """

    def __init__(self):
        self.cycles = []

    def add(self, cycle):
        self.cycles.append(cycle)

    def remove(self, cycle):
        if cycle in self.cycles:
            self.cycles.remove(cycle)

    def on_the_wire(self):
        return any(cycle.query_running for cycle in self.cycles)

    def tick(self):
        """One second of every cycle; the one due longest goes when the wire is free.
        Gives whether any cycle is still monitoring."""
        due = [cycle for cycle in self.cycles if cycle.tick()]
        if due and not self.on_the_wire():
            min(due, key=lambda cycle: cycle.next_query_at).start_query(manual=False)
        return any(cycle.monitoring for cycle in self.cycles)

    def stop_for_exit(self, timeout):
        """The program ends: no query sends another request, and the one on the wire gets at
        most `timeout` seconds to be kept; what is still on the wire then is left to the
        journal and the next start. Gives whether every query had ended."""
        deadline = time.monotonic() + timeout
        for cycle in self.cycles:
            cycle.request_stop()
        return all(cycle.wait_stopped(max(0.0, deadline - time.monotonic())) for cycle in self.cycles)


# --------------------------------------------------------------------------
# DANFE view
# --------------------------------------------------------------------------

ERR_CTE_SEM_XML = ("O XML deste CT-e não está na pasta da empresa. O DACTE é impresso do documento que o serviço "
                   "de distribuição do CT-e entregou.")
CIENCIA_QUESTION = ("Para baixar o XML completo a SEFAZ exige registrar a Ciência da Operação, que obriga a "
                    "empresa a uma manifestação conclusiva em até %d dias. Registrar agora?" % MANIFESTACAO_PRAZO_DIAS)


class DanfeJob:
    """A note's DANFE: its full XML (saved, queried by key, or released after the
    Ciência, which the user is asked for), the PDF, and the system's viewer.
    At most one job runs at a time."""

    def __init__(self, env, feedback, company, manifestations, read_setup):
        self.env = env
        self.feedback = feedback
        self.company = company
        self.folder = company.folder
        self.pacing = company.pacing
        self.manifestations = manifestations
        self.read_setup = read_setup
        self.running = False
        self._refused = {}  # key -> the service's refusal of its query by key, which asking again repeats

    @property
    def register(self):
        return self.company.register

    def request(self, key, selected=True):
        """"VISUALIZAR DANFE" for the selected note (`key` "" when its key cannot be read)."""
        if not selected:
            self.feedback.message("showinfo", "Visualizar DANFE", "Selecione uma NF-e autorizada na lista.")
            return
        setup = self._ready_setup()
        if setup is None:
            return
        cuf = setup.cuf
        if not key:
            self.feedback.message("showwarning", "Visualizar DANFE", "Não foi possível identificar a chave desta NF-e.")
            return
        if self._is_cte(key):
            # A CT-e comes whole from its own service: its stored document is printed,
            # nothing is asked of the NF-e services and no event is sent.
            self.running = True
            self.feedback.set_status("Preparando o DACTE...")
            self.env.start_thread(self._cte_worker, key, self._availability(key)[0], name="danfe")
            return
        cancelada, unavailable = self._availability(key)
        # Asked only when the service holds the full XML back, from the job's thread.
        registrar_ciencia = False if unavailable else self._ciencia_policy(key)
        if registrar_ciencia is None:
            registrar_ciencia = self._ask_from_worker
        self.running = True
        self.feedback.set_status("Preparando o DANFE...")
        self.env.start_thread(self._worker, setup, cuf, key, cancelada, registrar_ciencia, unavailable, name="danfe")

    def _worker(self, setup, cuf, chave, cancelada, registrar_ciencia, unavailable=""):
        post = self.env.post

        def ciencia_registered(cstat, motivo, protocolo="", registrado_em=""):
            when = self.env.now().astimezone().isoformat(timespec="seconds")
            post(self.manifestations.ciencia_answered, chave, cstat, motivo, when, protocolo, registrado_em)

        # Whatever ends this thread, the event loop hears of it and clears the DANFE mark.
        outcome = (self._failed, "O DANFE foi interrompido por um erro interno.")
        try:
            if unavailable:
                xml_path = find_full_xml(self.folder, chave)
                if not xml_path:
                    raise RuntimeError(unavailable)
            else:
                xml_path = obter_xml_completo(self.folder, setup.cnpj, setup.cert, setup.password, chave, cuf,
                                              lambda text_: post(self.feedback.set_status, text_),
                                              sleep=self.env.sleep, pacing=self.pacing,
                                              registrar_ciencia=registrar_ciencia, on_ciencia=ciencia_registered,
                                              now=self.env.event_now)
            post(self._xml_saved, chave, xml_path)
            outcome = (self._rendered, generate_danfe_pdf(xml_path, cancelada=cancelada, pdf_dir=self.folder.pdf_dir))
        except ConsultaAdiada as exc:
            outcome = (self._postponed, str(exc))
        except Exception as exc:
            if isinstance(exc, EventoRecusado):
                when = self.env.now().astimezone().isoformat(timespec="seconds")
                post(self.manifestations.ciencia_answered, chave, exc.cstat, exc.motivo, when)
            if isinstance(exc, ConsultaChaveRecusada):
                post(self._key_refused, chave, exc.cstat, _error_text(exc))
            outcome = (self._failed, job_failure_text(exc, "DANFE"))
        finally:
            post(*outcome)

    def _is_cte(self, key):
        return is_cte_key(key) or is_cte_record(self.register.historico.get(key, {}))

    def _cte_worker(self, chave, cancelada):
        outcome = (self._failed, "O DACTE foi interrompido por um erro interno.")
        try:
            outcome = (self._rendered, generate_document_pdf(self._stored_cte(chave), cancelada=cancelada,
                                                             pdf_dir=self.folder.pdf_dir))
        except Exception as exc:
            outcome = (self._failed, job_failure_text(exc, "DACTE"))
        finally:
            self.env.post(*outcome)

    def _stored_cte(self, chave):
        xml_path = find_stored_cte_xml(self.folder, chave,
                                       _field_text(self.register.historico.get(chave, {}), "arquivo") or None)
        if not xml_path:
            raise RuntimeError(ERR_CTE_SEM_XML)
        return xml_path

    def _ready_setup(self):
        """The form's setup when a job may start now, else None (the user told why)."""
        if self.running:
            self.feedback.message("showinfo", "Visualizar DANFE", "Aguarde o processamento do DANFE atual.")
            return None
        try:
            setup = self.read_setup()
            setup.cuf  # noqa: B018 - an unknown state is refused before anything starts
        except ValueError as exc:
            self.feedback.message("showerror", "Dados inválidos", str(exc))
            return None
        return setup

    def request_many(self, keys):
        """"VISUALIZAR DANFE" for several notes: one PDF of all their DANFEs, in the order given.

        Notes known only by their summary are named first, with the queries by key
        their full XML would spend of the hour's budget, and fetched only if the
        user agrees; without that, the PDF holds the others.
        """
        keys = [key for key in dict.fromkeys(keys) if key]
        if len(keys) <= 1:
            self.request(keys[0] if keys else "", selected=bool(keys))
            return
        setup = self._ready_setup()
        if setup is None:
            return
        cuf = setup.cuf
        historico = self.register.historico
        availability = {key: self._availability(key) for key in keys}
        summaries = [key for key in keys if not has_full_xml(historico.get(key, {})) and not availability[key][1]
                     and not self._is_cte(key)]
        fetch = False
        if summaries:
            fetch = self.feedback.message("askyesno", "Visualizar DANFE", self._summaries_question(setup, summaries))
            if not fetch and len(summaries) == len(keys):
                return
        plan = [(key, *availability[key], fetch and key in summaries, self._ciencia_policy(key)) for key in keys]
        registrar = self._ask_once_from_worker()
        self.running = True
        self.feedback.set_status("Preparando os DANFEs de %d NF-e..." % len(keys))
        self.env.start_thread(self._many_worker, setup, cuf, plan, registrar, name="danfe")

    def _availability(self, key):
        """Whether the note is cancelled, and why the service cannot give its full XML ("" when it can)."""
        record = self.register.historico.get(key, {})
        situacao = _field_text(record, "situacao")
        cancelada = is_cancelada(record) or situacao == "Cancelada"
        # The service keeps a cancelled or denied note's full XML to itself (653, 654), and a key
        # it refused stays refused: only a saved file can serve, and no query by key is spent.
        unavailable = self._refused.get(key) or (unavailable_text(record) if cancelada or situacao == "Denegada"
                                                 else "")
        return cancelada, unavailable

    def _ciencia_policy(self, key):
        """Whether the DANFE path may register the note's Ciência: False, True, or None to ask the user."""
        record = self.register.historico.get(key, {})
        if is_cancelada(record) or is_cte_document(record, key) or self.register.obligations.ciencia_needless(key):
            return False
        if has_full_xml(record) or _field_text(record, "manifestacao"):
            return True
        return None

    def _summaries_question(self, setup, summaries):
        named = "\n".join("- %s" % self.register.note_name(key) for key in summaries[:10])
        if len(summaries) > 10:
            named += "\n- e mais %d" % (len(summaries) - 10)
        left = self.pacing.key_queries_left(setup.cnpj)
        return ("%s conhecida(s) só pelo resumo:\n%s\n\nBuscar o XML completo gasta ao menos %d das %d consultas por "
                "chave que a SEFAZ permite por hora (restam %d agora); sem a Ciência da Operação registrada, cada "
                "nota pode gastar até 4.\n\nBuscar agora? Com \"Não\", o PDF terá só as notas com XML completo."
                % ("1 NF-e" if len(summaries) == 1 else "%d NF-e" % len(summaries), named, len(summaries),
                   KEY_QUERY_BUDGET, left))

    def _ask_once_from_worker(self):
        # The Ciência question of a batch is asked once, when the first note needs it.
        answered = []

        def ask():
            if not answered:
                answered.append(self._ask_from_worker())
            return answered[0]

        return ask

    def _many_worker(self, setup, cuf, plan, registrar):
        post = self.env.post
        sources, left_out = [], []
        outcome = (self._failed, "O DANFE foi interrompido por um erro interno.")
        try:
            postponed = ""
            for number, (key, cancelada, unavailable, fetch, policy) in enumerate(plan, 1):
                post(self.feedback.set_status, "Preparando os DANFEs: NF-e %d de %d..." % (number, len(plan)))
                try:
                    if is_cte_key(key):  # the key's model tells, without the register off the event loop
                        sources.append(DanfeSource(self._stored_cte(key), cancelada))
                        continue
                    if unavailable or not fetch or postponed:
                        xml_path = find_full_xml(self.folder, key)
                        if not xml_path:
                            raise RuntimeError(unavailable or ("conhecida só pelo resumo" if not fetch else postponed))
                    else:
                        # A saved file is looked for there first: the folder is searched once.
                        registrar_ciencia = registrar if policy is None else policy
                        xml_path = obter_xml_completo(self.folder, setup.cnpj, setup.cert, setup.password, key, cuf,
                                                      sleep=self.env.sleep, pacing=self.pacing,
                                                      registrar_ciencia=registrar_ciencia,
                                                      on_ciencia=self._ciencia_poster(key), now=self.env.event_now)
                    post(self._xml_saved, key, xml_path)
                    sources.append(DanfeSource(xml_path, cancelada))
                except ConsultaAdiada as exc:
                    postponed = str(exc)
                    left_out.append((key, postponed))
                except Exception as exc:
                    if isinstance(exc, EventoRecusado):
                        post(self.manifestations.ciencia_answered, key, exc.cstat, exc.motivo,
                             self.env.now().astimezone().isoformat(timespec="seconds"))
                    if isinstance(exc, ConsultaChaveRecusada):
                        post(self._key_refused, key, exc.cstat, _error_text(exc))
                    left_out.append((key, job_failure_text(exc, "DANFE")))
            if not sources:
                raise RuntimeError("Nenhuma das NF-e selecionadas tem o XML completo para o DANFE.\n\n"
                                   + self._left_out_text(left_out))
            pdf_path = os.path.join(self.folder.pdf_dir, danfes_pdf_name(self.env.now(), len(sources)))
            outcome = (self._rendered_many, generate_danfes_pdf(sources, pdf_path), len(sources), left_out)
        except Exception as exc:
            outcome = (self._failed, job_failure_text(exc, "DANFE"))
        finally:
            post(*outcome)

    def _ciencia_poster(self, key):
        def registered(cstat, motivo, protocolo="", registrado_em=""):
            when = self.env.now().astimezone().isoformat(timespec="seconds")
            self.env.post(self.manifestations.ciencia_answered, key, cstat, motivo, when, protocolo, registrado_em)
        return registered

    def _left_out_text(self, left_out):
        return "\n".join("- %s: %s" % (self.register.note_name(key), reason) for key, reason in left_out)

    def _rendered_many(self, pdf_path, count, left_out):
        self._rendered(pdf_path)
        if left_out:
            self.feedback.message("showwarning", "Visualizar DANFE",
                                  "O PDF tem os DANFEs de %d NF-e. Ficaram de fora:\n%s"
                                  % (count, self._left_out_text(left_out)))

    def ask_ciencia(self):
        """The question before the DANFE path registers a Ciência; False when the user declines."""
        obligations = self.register.obligations
        if obligations.option(DONT_ASK_CIENCIA_OPTION):
            return True
        answer, dont_ask = self.feedback.ask_dont_ask("Ciência da Operação", CIENCIA_QUESTION)
        if dont_ask:
            try:
                obligations.set_option(DONT_ASK_CIENCIA_OPTION, True)
            except Exception as exc:
                tell_not_saved(self.feedback, self.folder.state_file, exc)
        return answer

    def _ask_from_worker(self):
        # The job's thread waits while the event loop asks the user.
        answered = threading.Event()
        answer = []

        def ask():
            try:
                answer.append(self.ask_ciencia())
            finally:
                answered.set()

        self.env.post(ask)
        answered.wait()
        return bool(answer and answer[0])

    def _key_refused(self, key, cstat, message):
        """A refusal of the query by key that asking again would repeat: remembered, and a note the
        service says is cancelled or denied is marked so in the register."""
        self._refused[key] = message
        record = self.register.historico.get(key)
        if not isinstance(record, dict):
            return
        if cstat == "653" and mark_cancelada(record, ""):
            self.register.records_changed([key])
        elif cstat == "654" and _field_text(record, "situacao") != "Denegada":
            record["situacao"] = "Denegada"
            self.register.records_changed([key])

    def _xml_saved(self, key, xml_path):
        if self.register.obligations.full_xml_found(key, xml_path):
            self.register.records_changed([key])
        _hand_on_later(self.company)

    def _rendered(self, pdf_path):
        self.running = False
        # Opening may wait on the viewer for a moment; the window must not.
        self.env.start_thread(self._open, pdf_path, name="abrir-danfe")

    def _open(self, pdf_path):
        try:
            self.env.open_document(pdf_path)
        except Exception as exc:
            self.env.post(self._not_opened, pdf_path, _error_text(exc))
            return
        self.env.post(self.feedback.set_status, "DANFE aberto: " + os.path.basename(pdf_path))

    def _not_opened(self, pdf_path, error):
        self.feedback.message("showerror", "DANFE gerado",
                              "O PDF foi gerado, mas não pôde ser aberto automaticamente:\n%s\n\nArquivo: %s"
                              % (error, pdf_path))
        self.feedback.set_status("DANFE gerado")

    def _postponed(self, message):
        self.running = False
        self.feedback.message("showinfo", "Aguarde", message)
        self.feedback.set_status("DANFE adiado")

    def _failed(self, message):
        self.running = False
        self.feedback.message("showerror", "Não foi possível gerar o DANFE", message)
        self.feedback.set_status("Falha ao gerar DANFE")


def unavailable_text(record):
    """Why a note's full XML cannot come from the service."""
    return ERR_DENEGADA_SEM_XML if _field_text(record, "situacao") == "Denegada" else ERR_CANCELADA_SEM_XML


def open_folder(env, path):
    """Opens a folder of the company (made again if the user removed it) off the event
    loop; touches no state and reports nothing."""
    def run():
        try:
            os.makedirs(path, exist_ok=True)
            env.open_document(path)
        except Exception:
            pass

    env.start_thread(run, name="abrir-pasta")


# --------------------------------------------------------------------------
# The recipient's manifestation
# --------------------------------------------------------------------------

def _hand_on_later(company):
    # The company's integration folder takes what was just stored (a company without one: nothing).
    handoff = getattr(company, "handoff", None)
    if handoff is not None:
        handoff.request()


def evento_registered_text(tp_evento):
    """"Confirmação da Operação registrada", "Desconhecimento da Operação registrado"..."""
    article, name = EVENTO_NOMES[tp_evento].split(" ", 1)
    return "%s%s %s" % (name[0].upper(), name[1:], "registrado" if article == "o" else "registrada")


def protocol_text(protocolo, registrado_em):
    """The protocol and the moment of registration the service gave an event, as a message says them."""
    if not protocolo:
        return ""
    when = format_date(registrado_em)
    return "Protocolo %s%s." % (protocolo, ", registrado em %s" % when if when else "")


def justification_line(value):
    """What the user typed in the justification's box as the one line the event takes:
    line breaks and runs of blanks become one space."""
    return " ".join((value or "").split())


# The row menu's entries that act on a note: name -> whether it applies to the note.
ROW_ACTIONS = ("danfe", "copiar", "lancar", "pendente", "revisar", "detalhes", "ir_nfe") + CONCLUSIVE_TP_EVENTOS


class Manifestations:
    """The recipient's events for one company: those the user sends, the automatic
    Ciência, and what a query's documents change (cancellations, deadlines)."""

    def __init__(self, env, feedback, company, read_setup):
        self.env = env
        self.feedback = feedback
        self.company = company
        self.folder = company.folder
        self.read_setup = read_setup
        self.running = False
        self.clock_refused = ""  # the service refused an automatic Ciência for the PC's clock: the text

    @property
    def register(self):
        return self.company.register

    @property
    def obligations(self):
        return self.company.register.obligations

    def set_auto_ciencia(self, on):
        """The option "Registrar Ciência automaticamente"; gives the option as it stands after."""
        try:
            self.obligations.set_option(AUTO_CIENCIA_OPTION, on)
        except Exception as exc:
            tell_not_saved(self.feedback, self.folder.state_file, exc)
        return self.obligations.option(AUTO_CIENCIA_OPTION)

    # -- after a query ---------------------------------------------------------

    def after_query(self, facts, announce=True):
        """What the documents of a finished query said beyond the new notes; runs right after its merge.

        Without `announce` (a round with nobody to read it) the deadlines stay untold for the window.
        """
        changed, cancelled = self.obligations.apply_facts(facts)
        # A failure to save was reported by the query's own save just before.
        self.register.records_changed(changed, report=False)
        for key in cancelled:
            if self.register.is_launched(key):
                self._announce_booked_cancelled(key)
        if announce:
            self.announce_deadlines()
        if self.obligations.option(AUTO_CIENCIA_OPTION):
            self.start_auto_ciencia()

    def _announce_booked_cancelled(self, key):
        record = self.register.historico.get(key, {})
        if is_cte_document(record, key):
            label = self.register.document_label(key)
            title = "%s cancelado" % label
            text_ = ("O %s, já marcado como LANÇADO, foi cancelado pelo transportador. %s Revise o lançamento e "
                     "marque o documento como revisado." % (self.register.note_name(key), cancellation_text(record)))
        else:
            title = "NF-e cancelada"
            text_ = ("A %s, já marcada como LANÇADA, foi cancelada pelo emitente. %s Revise o lançamento e marque a "
                     "nota como revisada." % (self.register.note_name(key), cancellation_text(record)))
        self.feedback.notify(text_, title)
        if self.feedback.window_shown():
            self.feedback.message("showwarning", title, text_)

    def announce_deadlines(self):
        try:
            due = self.obligations.deadlines_to_announce()
        except Exception:
            due = []
        desacordos = [aviso for aviso in due if aviso.tipo == PRAZO_DESACORDO]
        if desacordos:
            self.feedback.notify(desacordo_deadlines_text(desacordos), "Prazo de desacordo")
        for aviso in due:
            if aviso.tipo == PRAZO_DESACORDO:
                continue
            self.feedback.notify("A NF-e %s de %s aguarda manifestação conclusiva até %s."
                                 % (_field_text(aviso.registro, "numero"), _field_text(aviso.registro, "fornecedor"),
                                    aviso.prazo.strftime("%d/%m/%Y")), "Prazo de manifestação")

    # -- the user's events -----------------------------------------------------

    def request(self, key, tp_evento):
        """One of the conclusive events for the selected note (`key`), after the user confirms it."""
        title = "Manifestação do destinatário"
        if not key:
            self.feedback.message("showinfo", title, "Selecione uma NF-e na lista.")
            return
        if self.running:
            self.feedback.message("showinfo", title, "Aguarde o envio da manifestação atual.")
            return
        try:
            setup = self.read_setup()
        except ValueError as exc:
            self.feedback.message("showerror", "Dados inválidos", str(exc))
            return
        refusal = self.obligations.refusal(key, tp_evento)
        if refusal:
            self.feedback.message("showwarning", title, refusal)
            return
        xjust = None
        if tp_evento == NAO_REALIZADA_TP_EVENTO:
            xjust = self._ask_justificativa(key)
            if xjust is None:
                return
        question = ("Registrar %s da %s?\n\nChave: %s\n\n%sÉ um ato legal da empresa perante a SEFAZ e não pode "
                    "ser desfeito." % (EVENTO_NOMES[tp_evento], self.register.note_name(key), key,
                                       "Justificativa: %s\n\n" % xjust if xjust else ""))
        if not self.feedback.message("askyesno", title, question):
            return
        n_seq = self.obligations.next_n_seq(key, tp_evento)
        self.running = True
        self.feedback.set_status("Registrando %s..." % EVENTO_NOMES[tp_evento])
        self.env.start_thread(self._worker, setup, [(key, tp_evento, xjust, n_seq)], name="manifestacao")

    def _ask_justificativa(self, key):
        """The justification of an "Operação não Realizada", checked; None when the user gives up."""
        while True:
            value = self.feedback.ask_justification("Operação não realizada", self.register.note_name(key))
            if value is None:
                return None
            try:
                return justificativa_evento(justification_line(value))
            except ValueError as exc:
                self.feedback.message("showerror", "Justificativa inválida", str(exc))

    def _worker(self, setup, eventos):
        moment = self.env.event_now()
        when = moment.isoformat(timespec="seconds")
        try:
            answers = enviar_eventos(self.folder, setup.cnpj, setup.cert, setup.password, eventos, now=moment,
                                     on_answer=self._kept_answer)
        except Exception as exc:
            self.env.post(self._failed, job_failure_text(exc, "manifestação"), True)
            return
        self.env.post(self._answered, eventos, answers, when, True)

    def _failed(self, error, manual):
        self.running = False
        self.feedback.set_status("Falha ao registrar a manifestação")
        if manual:
            self.feedback.message("showerror", "Manifestação do destinatário", error)

    def _answered(self, eventos, answers, when, manual):
        self.running = False
        refused, registered, repeated = [], [], False
        for key, tp_evento, _xjust, n_seq in eventos:
            if key not in answers:
                refused.append("A SEFAZ não respondeu ao evento da NF-e %s." % self.register.note_words(key)[0])
                continue
            answer = answers[key]
            if self.obligations.record_answer(key, tp_evento, n_seq, answer.cstat, answer.motivo, when,
                                              answer.protocolo, answer.registrado_em):
                registered.append(key)
                repeated = repeated or answer.cstat == "573"
            else:
                refused.append(evento_rejection_text(tp_evento, answer.cstat, answer.motivo, when,
                                                     answer.registrado_em))
                if answer.cstat in EVENTO_RELOGIO_CSTATS and not manual and not self.clock_refused:
                    # Every other event of the batch would meet the same clock: the automatic
                    # Ciência waits until the program starts again (or an event of the user's goes).
                    self.clock_refused = refused[-1]
                    self.feedback.notify(refused[-1], "Ciência automática")
        if manual and registered:
            self.clock_refused = ""
        self.register.records_changed(registered)
        _hand_on_later(self.company)
        if manual:
            key, tp_evento = eventos[0][0], eventos[0][1]
            if registered:
                answer = answers[key]
                protocol = protocol_text(answer.protocolo, answer.registrado_em)
                self.feedback.set_status(evento_registered_text(tp_evento)
                                         + (" (protocolo %s)" % answer.protocolo if answer.protocolo else ""))
                self.feedback.message("showinfo", "Manifestação do destinatário",
                                      "Este evento já estava registrado na SEFAZ para a %s."
                                      % self.register.note_name(key) if repeated
                                      else "A SEFAZ registrou %s da %s.%s"
                                      % (EVENTO_NOMES[tp_evento], self.register.note_name(key),
                                         "\n\n" + protocol if protocol else ""))
            else:
                self.feedback.set_status("Manifestação recusada")
                self.feedback.message("showerror", "Manifestação do destinatário", "\n".join(refused))
        else:
            self.feedback.set_status("Ciência automática: %d registrada(s), %d recusada(s)"
                                     % (len(registered), len(refused)))

    # -- the automatic Ciência -------------------------------------------------

    def start_auto_ciencia(self, only=None):
        """The Ciência of every new summary-only note (or of those of `only` among them), in batches
        of 20, on a worker thread; gives how many notes it sends."""
        if self.running or self.clock_refused:
            return 0
        batches = self.obligations.ciencia_batches(only)
        if not batches:
            return 0
        try:
            setup = self.read_setup()
        except ValueError:
            return 0
        self.running = True
        self.env.start_thread(self._auto_worker, setup, batches, name="ciencia-automatica")
        return sum(len(batch) for batch in batches)

    def start_ciencia(self, keys):
        """The Ciência the user asked for these notes (known only by summary), through the automatic
        Ciência's batches; gives how many notes it sends."""
        if self.running:
            self.feedback.message("showinfo", "Ciência da Operação", "Aguarde o envio da manifestação atual.")
            return 0
        return self.start_auto_ciencia(only=keys)

    def _kept_answer(self, request, response):
        # The company's registered events kept whole (procEventoNFe) with its documents.
        keep_own_events(self.folder.xml_dir, request, response)

    def _auto_worker(self, setup, batches):
        done = []
        moment = self.env.event_now()
        when = moment.isoformat(timespec="seconds")
        for batch in batches:
            try:
                answers = enviar_eventos(self.folder, setup.cnpj, setup.cert, setup.password, batch, now=moment,
                                         on_answer=self._kept_answer)
            except Exception as exc:
                self.env.post(self._failed, job_failure_text(exc, "ciência automática"), False)
                return
            done.append((batch, answers))
        self.env.post(self._auto_answered, done, when)

    def _auto_answered(self, done, when):
        for batch, answers in done:
            self._answered(batch, answers, when, False)

    def ciencia_answered(self, key, cstat, motivo, when, protocolo="", registro=""):
        """The service's answer to a Ciência sent on the DANFE path."""
        if self.obligations.record_answer(key, CIENCIA_TP_EVENTO, 1, cstat, motivo, when, protocolo, registro):
            self.register.records_changed([key])


# --------------------------------------------------------------------------
# The taker's disagreement from the register
# --------------------------------------------------------------------------

DESACORDO_TITLE = "Serviço em desacordo"
DESACORDO_ACTIONS = ("desacordo", "cancelar_desacordo")


def desacordo_question(cte, xobs):
    """The confirmation of a disagreement: the carrier, the value, the key and what the taker wrote."""
    valor = valor_text(cte.valor)
    return ("Registrar na SEFAZ que o serviço do %s não foi prestado como consta no documento?\n\n"
            "Transportador: %s\nValor do serviço: %s\nChave: %s\n\nObservação: %s\n\nÉ um ato legal da empresa "
            "perante a SEFAZ; só pode ser desfeito pelo cancelamento do desacordo."
            % (cte_nome(cte), cte.transportador or "não informado", "R$ " + valor if valor else "não informado",
               cte.chave, xobs))


class Desacordos:
    """The taker's disagreement with a CT-e of one company, as the register's row asks for it: the
    justification, a confirmation naming the carrier and the value, the event sent on a worker thread
    (DesacordoServico) and the answer with its protocol; its withdrawal while it stands."""

    def __init__(self, env, feedback, company, read_setup):
        self.env = env
        self.feedback = feedback
        self.company = company
        self.read_setup = read_setup
        self.running = False

    @property
    def register(self):
        return self.company.register

    def actions(self, keys):
        """Which of the row menu's disagreement entries apply to the rows selected: a map of flags."""
        keys = list(dict.fromkeys(keys))
        record = self.register.historico.get(keys[0]) if len(keys) == 1 else None
        if not is_tomador(record):
            return dict.fromkeys(DESACORDO_ACTIONS, False)
        # The register keeps the substituted CT-e as rows arrive: a right click reads no history.
        substituido = self.register.substitution(keys[0]) is not None
        return {"desacordo": desacordo_possivel(record, self.register.today(), substituido),
                "cancelar_desacordo": (record.get("manifestacao") == EM_DESACORDO_WORD
                                       and bool(_field_text(record, "manifestacao_protocolo"))
                                       and not substituido)}

    def _prepared(self, key, tp_evento):
        # (servico, cte, record) for an event the user asked for, or None after telling why not.
        if not key:
            self.feedback.message("showinfo", DESACORDO_TITLE, "Selecione um CT-e na lista.")
            return None
        if self.running:
            self.feedback.message("showinfo", DESACORDO_TITLE, "Aguarde o envio do evento atual.")
            return None
        record = self.register.historico.get(key)
        if not is_tomador(record):
            self.feedback.message("showwarning", DESACORDO_TITLE,
                                  "O desacordo só pode ser registrado para um CT-e em que a empresa é a tomadora "
                                  "do serviço.")
            return None
        if tp_evento == DESACORDO_TP_EVENTO and cte_cancelado(record):
            self.feedback.message("showwarning", DESACORDO_TITLE, "Este CT-e foi cancelado pelo transportador; "
                                  "a SEFAZ não aceita o desacordo de um CT-e cancelado.")
            return None
        if self.register.substitution(key) is not None:
            self.feedback.message("showwarning", DESACORDO_TITLE, "O transportador já emitiu um CT-e que "
                                  "substitui (ou anula) este; a SEFAZ não aceita mais eventos de desacordo para ele.")
            return None
        try:
            setup = self.read_setup()
        except ValueError as exc:
            self.feedback.message("showerror", "Dados inválidos", str(exc))
            return None
        moment = self.env.event_now()
        servico = DesacordoServico(self.company.folder, setup.cnpj, setup.cert, setup.password,
                                   clock=self.env.event_now)
        try:
            cte = servico.cte(_field_text(record, "arquivo"))
            refusal = (desacordo_recusa(cte, setup.cnpj, moment, tp_evento)
                       or (None if cte.chave == key else "O XML guardado não é o deste CT-e."))
        except ValueError as exc:
            refusal = str(exc)
        if refusal:
            self.feedback.message("showwarning", DESACORDO_TITLE, refusal)
            return None
        return servico, cte, record

    def request(self, key):
        """The disagreement (610110) with the selected CT-e, after the justification and the confirmation."""
        prepared = self._prepared(key, DESACORDO_TP_EVENTO)
        if prepared is None:
            return
        servico, cte, record = prepared
        if record.get("manifestacao") == EM_DESACORDO_WORD:
            self.feedback.message("showinfo", DESACORDO_TITLE, "O desacordo com o %s já está registrado (protocolo "
                                  "%s)." % (cte_nome(cte), _field_text(record, "manifestacao_protocolo")))
            return
        while True:
            value = self.feedback.ask_justification(
                DESACORDO_TITLE, cte_nome(cte),
                prompt="Por que o serviço do %s não foi prestado como consta no documento?" % cte_nome(cte))
            if value is None:
                return
            try:
                xobs = justificativa_evento(justification_line(value))
                break
            except ValueError as exc:
                self.feedback.message("showerror", "Justificativa inválida", str(exc))
        if not self.feedback.confirm(DESACORDO_TITLE, desacordo_question(cte, xobs)):
            return
        n_seq = self.register.obligations.next_n_seq(key, DESACORDO_TP_EVENTO)
        self._start(servico.registrar, (_field_text(record, "arquivo"), xobs, n_seq), key, cte)

    def request_cancel(self, key):
        """The withdrawal (610111) of the disagreement in force for the selected CT-e, after a confirmation."""
        prepared = self._prepared(key, CANCELA_DESACORDO_TP_EVENTO)
        if prepared is None:
            return
        servico, cte, record = prepared
        protocolo = _field_text(record, "manifestacao_protocolo")
        if record.get("manifestacao") != EM_DESACORDO_WORD or not protocolo:
            self.feedback.message("showinfo", DESACORDO_TITLE, "Este CT-e não tem desacordo registrado a cancelar.")
            return
        if not self.feedback.confirm(DESACORDO_TITLE, "Cancelar o desacordo registrado para o %s (protocolo %s)?\n\n"
                                     "A SEFAZ passa a considerar o serviço prestado como consta no documento."
                                     % (cte_nome(cte), protocolo)):
            return
        n_seq = self.register.obligations.next_n_seq(key, CANCELA_DESACORDO_TP_EVENTO)
        self._start(servico.cancelar, (_field_text(record, "arquivo"), protocolo, n_seq), key, cte)

    def _start(self, send, args, key, cte):
        self.running = True
        when = self.env.event_now().isoformat(timespec="seconds")
        self.feedback.set_status("Registrando o evento de desacordo do %s..." % cte_nome(cte))
        self.env.start_thread(self._worker, send, args, key, cte, when, name="desacordo")

    def _worker(self, send, args, key, cte, when):
        try:
            resposta = send(*args)
        except Exception as exc:
            self.env.post(self._failed, job_failure_text(exc, "desacordo"))
            return
        self.env.post(self._answered, key, cte, resposta, when)

    def _failed(self, error):
        self.running = False
        self.feedback.set_status("Falha ao registrar o evento de desacordo")
        self.feedback.message("showerror", DESACORDO_TITLE, error)

    def _answered(self, key, cte, resposta, when):
        self.running = False
        withdrawal = resposta.tp_evento == CANCELA_DESACORDO_TP_EVENTO
        if not self.register.obligations.record_desacordo(key, resposta, when):
            self.feedback.set_status("Evento de desacordo recusado")
            self.feedback.message("showerror", DESACORDO_TITLE,
                                  desacordo_rejection_text(resposta.tp_evento, resposta.cstat, resposta.motivo))
            return
        self.register.records_changed([key])
        _hand_on_later(self.company)
        what = "o cancelamento do desacordo" if withdrawal else "o desacordo"
        protocol = protocol_text(resposta.protocolo, resposta.registrado_em)
        self.feedback.set_status("%s registrado (protocolo %s)" % (what[2:].capitalize(), resposta.protocolo)
                                 if resposta.protocolo else "%s registrado" % what[2:].capitalize())
        if resposta.ja_registrado:
            text_ = "A SEFAZ já tinha %s registrado para o %s." % (what, cte_nome(cte))
        else:
            text_ = "A SEFAZ registrou %s com o %s." % (what, cte_nome(cte))
        self.feedback.message("showinfo", DESACORDO_TITLE, text_ + ("\n\n" + protocol if protocol else ""))


# --------------------------------------------------------------------------
# Tray presence and the credential store
# --------------------------------------------------------------------------

KEYRING_SERVICE = "Quintarel"
# A credential store or a notification area that does not answer (a locked
# keychain, a session bus that never replies) must not hold the window: their
# calls give up after this many seconds.
SYSTEM_SERVICE_TIMEOUT_SECONDS = 5

TRAY_ICON_NAME = "TAVROConsultaNFe"
TRAY_ICON_TITLE = APP_TITLE + " • ativo em segundo plano"
# Where the platform's tooltip cannot hold the bullet (X11 names windows in Latin-1).
TRAY_ICON_TITLE_PLAIN = APP_TITLE + " - ativo em segundo plano"


def call_with_timeout(func, *args, timeout=None):
    """func(*args) on a helper thread; TimeoutError when it has not returned in time."""
    timeout = SYSTEM_SERVICE_TIMEOUT_SECONDS if timeout is None else timeout
    outcome = {}
    done = threading.Event()

    def run():
        try:
            outcome["value"] = func(*args)
        except BaseException as exc:  # handed to the caller as it is
            outcome["error"] = exc
        finally:
            done.set()

    threading.Thread(target=run, name="servico-do-sistema", daemon=True).start()
    if not done.wait(timeout):
        raise TimeoutError("o serviço do sistema não respondeu em %d s" % timeout)
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


def credential_store_usable():
    """Whether keyring found a backend that keeps passwords (not its failing or null one)."""
    import keyring

    return getattr(keyring.get_keyring(), "priority", 0) > 0


def read_credential(user):
    import keyring

    return keyring.get_password(KEYRING_SERVICE, user)


def write_credential(user, password):
    import keyring

    keyring.set_password(KEYRING_SERVICE, user, password)


def _xembed_tray_owned():
    # The freedesktop system tray: a client owns the selection _NET_SYSTEM_TRAY_S<screen>.
    if not os.environ.get("DISPLAY"):
        return False
    from Xlib import X
    from Xlib import display as xdisplay

    connection = xdisplay.Display()
    try:
        atom = connection.intern_atom("_NET_SYSTEM_TRAY_S%d" % connection.get_default_screen())
        return connection.get_selection_owner(atom) != X.NONE
    finally:
        connection.close()


def _status_notifier_watched():
    # pystray reaches a StatusNotifier host only through the AppIndicator bindings of GTK.
    import importlib.util

    if importlib.util.find_spec("gi") is None:
        return False
    from jeepney import DBusAddress, new_method_call
    from jeepney.io.blocking import open_dbus_connection

    bus = DBusAddress("/org/freedesktop/DBus", bus_name="org.freedesktop.DBus", interface="org.freedesktop.DBus")
    with open_dbus_connection(bus="SESSION") as connection:
        reply = connection.send_and_get_reply(
            new_method_call(bus, "NameHasOwner", "s", ("org.kde.StatusNotifierWatcher",)), timeout=2)
    return bool(reply.body[0])


def tray_host_available():
    """Whether a notification area can take the icon.

    pystray on Linux draws into a system tray or a StatusNotifier host and logs
    errors forever when neither exists (a bare X server, Xvfb); such a session
    gets no icon instead.
    """
    if sys.platform == "win32":
        return True
    if sys.platform == "darwin":
        # The icon there must own the main thread, which the window toolkit holds.
        return False
    if os.environ.get("PYSTRAY_BACKEND"):
        return True
    for probe in (_xembed_tray_owned, _status_notifier_watched):
        try:
            if probe():
                return True
        except Exception:
            continue
    return False


def load_tray_backend():
    """The notification-area library (imported late: on X11 importing it opens a display)."""
    import pystray

    return pystray


# The icon is drawn at 64 pixels and shown at 16 to 24 (the system scales it
# down): "NF" in thick strokes of plain shapes, no font, filling most of its height.
TRAY_IMAGE_SIZE = 64
TRAY_GLYPH = (
    # N: two stems and the diagonal between them
    ("rect", (6, 9, 15, 55)), ("rect", (26, 9, 35, 55)), ("poly", ((6, 9), (15, 9), (35, 55), (26, 55))),
    # F: its stem, the top bar and the shorter middle bar
    ("rect", (41, 9, 50, 55)), ("rect", (41, 9, 59, 18)), ("rect", (41, 28, 56, 36)),
)


def draw_tray_image(size=TRAY_IMAGE_SIZE):
    """The icon's image: a blue rounded square with a white "NF", `size` pixels square."""
    from PIL import Image, ImageDraw

    scale = size / TRAY_IMAGE_SIZE
    image = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    draw.rounded_rectangle((0, 0, size - 1, size - 1), radius=round(12 * scale), fill="#1f5ae8")
    for shape, points in TRAY_GLYPH:
        if shape == "rect":
            left, top, right, bottom = (round(value * scale) for value in points)
            draw.rectangle((left, top, right - 1, bottom - 1), fill="white")
        else:
            draw.polygon([(x * scale, y * scale) for x, y in points], fill="white")
    return image


def tray_image_at(pixels):
    """The icon as the notification area shows it at `pixels` (scaled down as the system does)."""
    from PIL import Image

    image = draw_tray_image()
    image.thumbnail((pixels, pixels), Image.Resampling.LANCZOS, reducing_gap=None)
    return image


class CredentialStore:
    """The certificate passwords in the system's credential store, one per CNPJ.

    A store that is missing, fails or does not answer is found out once; from
    then on nothing is asked of it, and `on_lost` is told.
    """

    def __init__(self, on_lost=None):
        self.on_lost = on_lost
        self._usable = None  # unknown until first needed

    def available(self):
        """Whether a password can be kept; "Salvar senha neste computador" is usable only then."""
        if self._usable is None:
            try:
                self._usable = bool(call_with_timeout(credential_store_usable))
            except Exception:
                self._usable = False
            if not self._usable and self.on_lost is not None:
                self.on_lost()
        return self._usable

    def _lost(self):
        self._usable = False
        if self.on_lost is not None:
            self.on_lost()

    def read(self, user):
        """The password stored for `user`, or "" when none is (or no store answers)."""
        if not self.available():
            return ""
        try:
            password = call_with_timeout(read_credential, user)
        except Exception:
            self._lost()
            return ""
        return password if isinstance(password, str) else ""

    def store(self, cnpj, password):
        """Keeps the certificate password for the CNPJ."""
        if not self.available():
            return
        try:
            call_with_timeout(write_credential, cnpj, password)
        except Exception:
            # Monitoring goes on with the password typed; only the next start will ask for it.
            self._lost()


def saved_password(config, credentials):
    """The password stored for the configured CNPJ ("default" when it has none), or ""."""
    return credentials.read(key_chars(config_text(config, "cnpj", "")) or "default")


def can_autostart(folder, credentials):
    """Whether a background start may begin monitoring by itself: the configuration read
    afresh allows it, names a CNPJ of 14 characters and a certificate file, and a password
    is stored for that CNPJ."""
    config = folder.load_config()
    if not isinstance(config, dict) or config.get("autostart") is not True:
        return False
    cnpj = key_chars(_field_text(config, "cnpj"))
    if len(cnpj) != 14 or not os.path.isfile(_field_text(config, "cert")):
        return False
    return bool(credentials.read(cnpj))


class TrayPresence:
    """The icon in the notification area: its menu, its notifications, and ending the program.

    Its menu runs on the icon's own thread: the folder entries open there, the
    window's entries are posted to the event loop (`show_window`, `end_program`).
    `on_lost` is told when the notification area goes away.
    """

    def __init__(self, env, folder, show_window, end_program, on_lost=None):
        self.env = env
        self.folder = folder
        self.show_window = show_window
        self.end_program = end_program
        self.on_lost = on_lost
        self.icon = None
        self.notifications = 0
        self._quitting = False

    def start(self):
        """Makes the icon and runs it on its own thread; False when there is no notification area."""
        try:
            reachable = call_with_timeout(tray_host_available)
        except Exception:
            reachable = False
        if not reachable:
            return False
        try:
            backend = load_tray_backend()
            image, menu = draw_tray_image(), self.menu(backend)
            try:
                icon = backend.Icon(TRAY_ICON_NAME, image, TRAY_ICON_TITLE, menu)
            except UnicodeError:
                icon = backend.Icon(TRAY_ICON_NAME, image, TRAY_ICON_TITLE_PLAIN, menu)
        except Exception:
            return False
        self.icon = icon
        self.env.start_thread(self._run, icon, name="icone-bandeja")
        return True

    def menu(self, backend):
        item, separator = backend.MenuItem, backend.Menu.SEPARATOR
        return backend.Menu(
            item("Abrir " + APP_TITLE, self.show, default=True),
            separator,
            item("Abrir DANFEs", lambda: open_folder(self.env, self.folder.pdf_dir)),
            item("Abrir XMLs", lambda: open_folder(self.env, self.folder.xml_dir)),
            separator,
            item("Encerrar monitor", self.quit),
        )

    def _run(self, icon):
        # The icon's own thread. Threads that pystray starts from here inherit
        # its daemon flag, so none of them keeps the process alive.
        try:
            icon.run()
        except Exception:
            pass
        if not self._quitting:
            self.env.post(self._lost, icon)

    def _lost(self, icon):
        # The notification area went away: the close box must end the program
        # rather than hide the window where nothing can bring it back.
        if self.icon is icon:
            self.icon = None
            if self.on_lost is not None:
                self.on_lost()

    def notify(self, text_, title):
        self.notifications += 1
        if self.icon is None:
            return
        try:
            self.icon.notify(text_, title)
        except Exception:
            pass

    def show(self):
        """"Abrir TAVRO CONSULTA NF E"; from any thread."""
        self.env.post(self.show_window)

    def quit(self):
        """"Encerrar monitor": the icon goes, then the program; from any thread."""
        self._quitting = True
        if self.icon is not None:
            try:
                self.icon.stop()
            except Exception:
                pass
        self.env.post(self.end_program)


# --------------------------------------------------------------------------
# Hand-off wired to a company: the integration folder, the export, the import
# --------------------------------------------------------------------------

INTEGRATION_FOLDER_KEY = "pasta_integracao"
INTEGRATION_SWEEP_FILE = "integracao_varredura.json"
# A file stored while a sweep lists the XML folder may carry a time a little
# before the sweep's start: the next sweep looks back this far. A document
# handed on twice is found there with the same bytes and left alone. (The mark
# of the user's choice of a folder is exact: what was stored before, the user
# chose not to copy.)
_SWEEP_OVERLAP_NS = 10 * 1_000_000_000
INTEGRATION_TITLE = "Pasta de integração"


def _read_json_map_only(path):
    # A store as it stands, read by a process that must not change it (a damaged one reads empty).
    return _load_json_map(path, set_aside=False)


def integration_report_text(report):
    """The status line's words for what a sweep of the integration folder did ("" when nothing)."""
    parts = []
    if report.escritos:
        count = len(report.escritos)
        parts.append("Pasta de integração: %d documento%s gravado%s." % (count, "" if count == 1 else "s",
                                                                        "" if count == 1 else "s"))
    if report.mantidos_ambos:
        parts.append("%d arquivo%s diferente%s já existia%s com o mesmo nome; o novo foi gravado ao lado (%s)." % (
            len(report.mantidos_ambos), *(("", "", "") if len(report.mantidos_ambos) == 1 else ("s", "s", "m")),
            ", ".join(os.path.basename(kept) for _asked, kept in report.mantidos_ambos[:3])))
    if report.falha:
        parts.append(report.falha)
    waiting = integration_pending_text(report.aguardando)
    if waiting:
        parts.append(waiting[0].upper() + waiting[1:] + ".")
    return " ".join(parts)


class CompanyHandoff:
    """The company's integration folder, kept up to date off the event loop.

    The folder is kept in the sidecar. A sweep (`request`) hands on every full
    document the XML folder gained since the last sweep, whoever stored it (a
    query, a fetch by key, an import, the company's own events), then what
    waits; the mark of the last sweep is kept beside the waiting list, so a
    document stored while the Monitor was closed is handed on at the next
    start. An unreachable folder never stops anything: its documents wait.
    """

    def __init__(self, env, feedback, company):
        self.env = env
        self.feedback = feedback
        self.company = company
        self.folder = company.folder
        self.sweep_path = os.path.join(self.folder.path, INTEGRATION_SWEEP_FILE)
        self.pending_path = os.path.join(self.folder.path, INTEGRATION_PENDING_FILE)
        self.running = False
        self._again = False
        self._integration = None
        self._lock = threading.Lock()

    @property
    def pasta(self):
        value = self.company.sidecar.get(INTEGRATION_FOLDER_KEY)
        return value.strip() if isinstance(value, str) else ""

    def _note_emissao(self, chave):
        # The register's date of issue when it is in memory; else the event follows its key's month.
        return _field_text(self.company.loaded_record(chave), "emissao")

    def integration(self):
        """The IntegrationFolder of the folder set now (None when none is)."""
        pasta = self.pasta
        with self._lock:
            if not pasta:
                self._integration = None
            elif self._integration is None or self._integration.destino != pasta:
                self._integration = IntegrationFolder(pasta, self.company.cnpj, self.pending_path,
                                                      self._note_emissao)
            return self._integration

    @property
    def pending_count(self):
        integration = self.integration()
        return integration.pending_count if integration is not None else 0

    # -- choosing the folder (the setup panel) ---------------------------------------

    def stored_count(self):
        return len(StoredDocuments(self.folder.xml_dir).listing())

    def choose(self, path):
        """The folder the user chose: kept, and when it is new, the offer to fill it with what is stored."""
        path = (path or "").strip()
        if not path or path == self.pasta:
            return
        if not os.path.isdir(path):
            self.feedback.message("showerror", INTEGRATION_TITLE, ERR_PASTA_INTEGRACAO % (path, "pasta não encontrada"))
            return
        stored = self.stored_count()
        fill = stored > 0 and self.feedback.message(
            "askyesno", INTEGRATION_TITLE,
            "Copiar para %s as NF-e e os eventos já guardados (%d arquivo%s na pasta de XML)?\n\n"
            "Os documentos que chegarem daqui em diante serão gravados lá de qualquer forma."
            % (path, stored, "" if stored == 1 else "s"))
        self.set_folder(path, fill=bool(fill))

    def set_folder(self, path, fill=False):
        """Keeps `path` as the folder ("" to clear it); from now on (or, with `fill`, from everything
        stored) its documents are handed on. OSError when the sidecar cannot be written."""
        path = (path or "").strip()
        self.folder.update_sidecar({INTEGRATION_FOLDER_KEY: path})
        self.company.sidecar = dict(self.company.sidecar, **{INTEGRATION_FOLDER_KEY: path})
        with self._lock:
            self._integration = None
        if not path:
            # What waited was for the folder given up: a folder set later starts from its own choice.
            for name in (self.pending_path, self.sweep_path):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(name)
            self.feedback.set_status("Pasta de integração desativada.")
            return
        write_json_file(self.sweep_path, {"desde_ns": 0 if fill else time.time_ns()})
        self.feedback.set_status("Pasta de integração: %s" % path)
        self.request()

    def clear(self):
        if self.pasta and self.feedback.confirm(
                INTEGRATION_TITLE, "Deixar de gravar os documentos em %s?\n\nO que já está lá não é apagado."
                % self.pasta):
            self.set_folder("")

    # -- the sweep ---------------------------------------------------------------------

    def request(self):
        """A sweep, off the event loop; one at a time (one asked meanwhile follows it)."""
        if not self.pasta:
            return
        if self.running:
            self._again = True
            return
        self.running = True
        self.env.start_thread(self._worker, name="pasta-integracao")

    def _worker(self):
        try:
            report = self.sweep(lambda text_: self.env.post(self.feedback.set_status, text_))
        except Exception as exc:
            report = HandoffReport([], 0, [], self.pending_count,
                                   ERR_PASTA_INTEGRACAO % (self.pasta, _error_text(exc)), [])
        self.env.post(self._swept, report)

    def _swept(self, report):
        self.running = False
        if report is not None:
            said = integration_report_text(report)
            if said:
                self.feedback.set_status(said)
        if self._again:
            self._again = False
            self.request()

    def _load_mark(self):
        value = _load_json_map(self.sweep_path).get("desde_ns")
        return value if type(value) is int and value >= 0 else None

    def sweep(self, progress=None):
        """Hands on what the XML folder gained since the last sweep, then what waits; gives the
        HandoffReport (None when no folder is set)."""
        integration = self.integration()
        if integration is None:
            return None
        mark = self._load_mark()
        started = time.time_ns()
        stored = StoredDocuments(self.folder.xml_dir, self.folder.index_file)
        if mark is None:
            # Set by an older Monitor, or the mark lost: only from now on.
            documents = []
        elif mark == 0:
            # Everything stored: the company's older events first, from the exchange logs that remain.
            rebuild_own_events(self.folder.log_dir, self.folder.xml_dir)
            documents = stored.scan(progress)
        else:
            documents = stored.changed_since(mark)
        report = integration.fill(documents, progress)
        with contextlib.suppress(OSError):
            write_json_file(self.sweep_path, {"desde_ns": max(started - _SWEEP_OVERLAP_NS, mark or 1)})
        return report


# -- the month's export, for the chosen companies --------------------------------------

EXPORT_TITLE = "Exportar"
ERR_DATA_INVALIDA = "Data inválida: \"%s\". Use dd/mm/aaaa, por exemplo 05/07/2026."


def _typed_day(value):
    day = None
    match = re.fullmatch(r"\s*([0-9]{1,2})/([0-9]{1,2})/([0-9]{4})\s*", value or "")
    if match:
        with contextlib.suppress(ValueError):
            day = datetime.date(int(match.group(3)), int(match.group(2)), int(match.group(1)))
    if day is None:
        raise ValueError(ERR_DATA_INVALIDA % (value or ""))
    return day


def export_period(mes="", inicio="", fim=""):
    """The period the user typed: a month AAAA-MM, or two dates dd/mm/aaaa; ValueError with the text."""
    if (inicio or "").strip() or (fim or "").strip():
        return date_range_period(_typed_day(inicio), _typed_day(fim))
    return month_period(mes)


def documents_folder():
    """The user's Documents folder (the home folder when it has none)."""
    if sys.platform == "win32":
        try:
            import ctypes

            buffer = ctypes.create_unicode_buffer(32768)
            # CSIDL_PERSONAL: the Documents folder wherever the user moved it.
            if ctypes.windll.shell32.SHGetFolderPathW(None, 5, None, 0, buffer) == 0 and buffer.value:
                return buffer.value
        except Exception:
            pass
    home = os.path.expanduser("~")
    for name in ("Documents", "Documentos"):
        if os.path.isdir(os.path.join(home, name)):
            return os.path.join(home, name)
    return home


class CompanyExported(NamedTuple):
    """One company's part of an export."""
    cnpj: str
    nome: str
    resultado: object       # ExportResult, None when it failed
    erro: str               # why it failed ("" when it did not)
    atrasados: list         # LateArrivals of periods exported earlier
    company: object = None  # the CompanyMonitor (None from the command line)

    def line(self):
        head = format_cnpj_cpf(self.cnpj)
        if self.erro:
            return "%s  falhou  %s" % (head, " ".join(self.erro.split()))
        result = self.resultado
        return "%s  %s" % (head, " ".join(result.mensagem.split("\n")[0].split()))


def export_company(cnpj, nome, folder, periodo, destino, danfe, historico, lancamentos, complemento=False,
                   progress=None, company=None):
    """One company's ZIP and the late arrivals of its earlier exports: a CompanyExported (never raises
    for the company's own failures)."""
    try:
        job = MonthExport(cnpj, periodo, destino, folder.xml_dir, folder.path, historico, lancamentos,
                          danfe=danfe, complemento=complemento)
        result = job.run(progress)
    except (ExportError, OSError) as exc:
        return CompanyExported(cnpj, nome, None, _error_text(exc), [], company)
    late = []
    with contextlib.suppress(OSError, ValueError):
        late = [found for found in late_arrivals(cnpj, folder.xml_dir, folder.path, historico, lancamentos)
                if found.periodo.rotulo != periodo.rotulo]
    return CompanyExported(cnpj, nome, result, "", late, company)


def late_arrivals_text(late):
    """ "Chegaram depois da exportação: 06/2026 (2 notas, 1 evento); …" """
    parts = ["%s (%d nota%s, %d evento%s)" % (found.periodo.shown, len(found.notas), "" if len(found.notas) == 1
                                               else "s", len(found.eventos), "" if len(found.eventos) == 1 else "s")
             for found in late]
    return "Chegaram documentos de períodos já exportados: %s." % "; ".join(parts)


class Exports:
    """EXPORTAR: the chosen companies' ZIPs, one after another off the event loop, progress in the
    status line; at the end the files, the offer of the Ciência for the notes known only by summary
    (the automatic Ciência's batches, with their deadlines) and of the supplement for late arrivals."""

    def __init__(self, env, feedback):
        self.env = env
        self.feedback = feedback
        self.running = False
        self.last = []     # the CompanyExported of the last export

    def start(self, companies, periodo, destino, danfe=False, complemento=False):
        """`companies`: CompanyMonitor to export; `complemento`: {cnpj: [ExportPeriod]} for the supplements
        (None: `periodo` for every company). Gives False when one is already running or the destination is wrong."""
        if self.running:
            self.feedback.message("showinfo", EXPORT_TITLE, "Aguarde a exportação em andamento terminar.")
            return False
        if not os.path.isdir(destino or ""):
            self.feedback.message("showerror", EXPORT_TITLE, ERR_DESTINO_INEXISTENTE % destino)
            return False
        jobs = []
        for company in companies:
            historico = lancamentos = None
            if company.register_loaded:
                # The register's maps are copied here, on the event loop (a record is copied whole, in one
                # step, where the worker reads it): a query merged meanwhile changes nothing exported.
                historico = dict(company.register.historico)
                lancamentos = dict(company.register.lancamentos)
            periods = [periodo] if not complemento else complemento.get(company.cnpj, [])
            for period in periods:
                jobs.append((company, period, historico, lancamentos))
        if not jobs:
            return False
        self.running = True
        self.feedback.set_status("Exportando...")
        self.env.start_thread(self._worker, jobs, destino, danfe, bool(complemento), name="exportacao")
        return True

    def _worker(self, jobs, destino, danfe, complemento):
        done = []
        read = {}  # company -> its saved stores, read once for all its periods
        for company, period, historico, lancamentos in jobs:
            label = company_label(company.nome, company.cnpj)

            def progress(text_, label=label):
                self.env.post(self.feedback.set_status, "%s: %s" % (label, text_) if len(jobs) > 1 else text_)

            try:
                if historico is None:
                    # A company not in memory is read from its saved stores here, as the command line
                    # reads them: an office's every company is not loaded on the event loop.
                    if company not in read:
                        read[company] = (_read_json_map_only(company.folder.historico_file),
                                         _read_json_map_only(company.folder.lancamentos_file))
                    historico, lancamentos = read[company]
                done.append(export_company(company.cnpj, company.nome, company.folder, period, destino, danfe,
                                           historico, lancamentos, complemento, progress, company))
            except Exception as exc:
                done.append(CompanyExported(company.cnpj, company.nome, None, _error_text(exc), [], company))
        self.env.post(self._finished, done, destino, danfe)

    def _finished(self, done, destino, danfe):
        self.running = False
        self.last = done
        several = len(done) > 1
        texts = []
        for part in done:
            said = ("Falhou: " + part.erro) if part.erro else part.resultado.mensagem
            texts.append("%s\n%s" % (company_label(part.nome, part.cnpj), said) if several else said)
        failed = any(part.erro for part in done)
        self.feedback.set_status("Exportação concluída" if not failed else "Exportação com falhas")
        self.feedback.message("showwarning" if failed else "showinfo", EXPORT_TITLE, "\n\n".join(texts))
        for part in done:
            if part.resultado is not None and part.resultado.so_resumo and part.company is not None:
                self._offer_ciencia(part)
        late = {part.cnpj: part for part in done if part.atrasados and part.company is not None}
        if late:
            self._offer_supplement(list(late.values()), destino, danfe)

    def _offer_ciencia(self, part):
        keys = part.resultado.so_resumo
        company = part.company
        question = ("%s\n\nRegistrar agora a Ciência da Operação para %s? Depois dela a SEFAZ libera o XML "
                    "completo, que entra nas próximas exportações." % (
                        summary_only_text([(key, company.register.historico.get(key, {})) for key in keys]),
                        "esta nota" if len(keys) == 1 else "estas notas"))
        if self.feedback.message("askyesno", EXPORT_TITLE, question):
            count = company.manifestations.start_ciencia(keys)
            self.feedback.set_status("Ciência da Operação: %d nota%s enviada%s à SEFAZ" % (
                count, "" if count == 1 else "s", "" if count == 1 else "s") if count
                else "Nenhuma destas notas aceita a Ciência agora (prazo encerrado, ou já manifestada).")

    def _offer_supplement(self, parts, destino, danfe):
        text_ = "\n".join("%s: %s" % (company_label(part.nome, part.cnpj), late_arrivals_text(part.atrasados))
                          for part in parts)
        if self.feedback.message("askyesno", EXPORT_TITLE, text_ + "\n\nExportar agora o complemento desses "
                                 "períodos para %s?" % destino):
            self.start([part.company for part in parts], None, destino, danfe,
                       complemento={part.cnpj: [found.periodo for found in part.atrasados] for part in parts})


# -- the import of older XMLs, into one company --------------------------------------

IMPORT_TITLE = "Importar XML"
_IMPORT_NAMED = 20


def import_report_text(result):
    """The import's counts, then the files skipped and unreadable (the first of each by name)."""
    lines = [result.text()]
    for title, found in (("Ignorados", result.lista_ignorados), ("Ilegíveis", result.lista_ilegiveis)):
        if found:
            lines.append("%s:" % title)
            lines.extend("  %s: %s" % skip for skip in found[:_IMPORT_NAMED])
            if len(found) > _IMPORT_NAMED:
                lines.append("  e mais %d" % (len(found) - _IMPORT_NAMED))
    return "\n".join(lines)


class XmlImportJob:
    """IMPORTAR XML for one company: the folder or ZIP read and stored off the event loop, then its
    records and facts put in the register, saved, the list refreshed, and the integration folder fed."""

    def __init__(self, env, feedback, company):
        self.env = env
        self.feedback = feedback
        self.company = company
        self.running = False
        self.last = None   # (ImportResult, ImportApplied) of the last import

    def start(self, origem):
        if not origem:
            return False
        if self.running:
            self.feedback.message("showinfo", IMPORT_TITLE, "Aguarde a importação em andamento terminar.")
            return False
        if not self.company.cnpj:
            self.feedback.message("showerror", IMPORT_TITLE, "Configure a empresa antes de importar XML.")
            return False
        folder = self.company.folder
        job = XmlImport([self.company.cnpj], folder.xml_dir, self.company.register.historico, folder.index_file)
        self.running = True
        self.feedback.set_status("Importando XML de %s..." % origem)
        self.env.start_thread(self._worker, job, origem, name="importacao")
        return True

    def _worker(self, job, origem):
        try:
            result = job.run(origem, lambda text_: self.env.post(self.feedback.set_status, text_))
        except Exception as exc:
            self.env.post(self._failed, _error_text(exc))
            return
        self.env.post(self._imported, result)

    def _failed(self, error):
        self.running = False
        self.feedback.set_status("Falha na importação")
        self.feedback.message("showerror", IMPORT_TITLE, error)

    def _imported(self, result):
        self.running = False
        applied = self.apply(result)
        self.last = (result, applied)
        self.feedback.set_status(result.text())
        self.feedback.message("showwarning" if result.ilegiveis else "showinfo", IMPORT_TITLE,
                              import_report_text(result))
        self.company.handoff.request()

    def apply(self, result):
        """The import into the register, saved; gives the ImportApplied."""
        register = self.company.register
        applied = apply_import(register.historico, result, register.obligations)
        register.take_import(applied)
        self.company.save_summary()
        return applied


# --------------------------------------------------------------------------
# CT-e beside the NF-e
# --------------------------------------------------------------------------

# The company's sidecar keeps, under this key, whether its CT-e are collected
# ("monitorar"), the CT-e NSU reached ("ult_nsu") and why the collection was turned
# off by the service ("desligado_656", the ultNSU that 656 carried). Its waits are
# the pacing's, in the state file, under a section of their own.
CTE_KEY = "cte"
CTE_LIGADO, CTE_DESLIGADO, CTE_PERGUNTAR = "ligado", "desligado", "perguntar"
CTE_QUESTION_TITLE = "Consultar também os CT-e?"
CTE_QUESTION = (
    "O Monitor agora também pode baixar os CT-e (conhecimentos de transporte) em que {empresa} é remetente, "
    "destinatária, expedidora, recebedora ou tomadora do serviço, junto com as NF-e.\n\n"
    "Responda Não se outro programa (um ERP ou um sistema de fretes) já baixa os CT-e desta empresa com o "
    "mesmo certificado: a SEFAZ bloquearia os dois por consumo indevido.\n\n"
    "Consultar também os CT-e desta empresa?")
CTE_OFF_TITLE = "Consulta de CT-e desligada"
CTE_OFF_TEXT = (
    "A consulta de CT-e de {empresa} foi desligada: na primeira consulta, a SEFAZ respondeu com bloqueio por "
    "consumo indevido (656) e informou que a sequência de CT-e desta empresa já está no NSU {nsu}. Outro "
    "programa (um ERP ou um sistema de fretes) já baixa os CT-e com o certificado desta empresa; consultar "
    "também daqui bloquearia os dois. As NF-e continuam sendo consultadas normalmente.")
CTE_FAILURE_PREFIX = "CT-e: "
# The CT-e service's refusals that name the CT-e's own settings; the others read as the NF-e ones.
RECUSAS_CTE = {
    "589": ("A SEFAZ informa que o NSU de CT-e pedido ({nsu}) é maior que o maior NSU de CT-e que ela tem para "
            "esta empresa: o NSU de CT-e salvo (em empresa.json) não é desta empresa."),
    "252": ("A SEFAZ que respondeu não é o ambiente de produção: confira o endereço do serviço de distribuição "
            "de CT-e (variável TAVRO_CTE_DIST_URL)."),
}
MSG_CTE_CONCLUIDO = "CT-e: {n} novo(s). {resto}"


def cte_settings(sidecar):
    """The CT-e part of a sidecar (a copy; empty when missing or damaged)."""
    value = sidecar.get(CTE_KEY) if isinstance(sidecar, dict) else None
    return dict(value) if isinstance(value, dict) else {}


def cte_switch(sidecar):
    """Whether a company's CT-e are collected: CTE_LIGADO, CTE_DESLIGADO, or CTE_PERGUNTAR for a
    company set up before the CT-e came and not asked yet (another program, an ERP or a freight
    system, may already read its CT-e). A company set up since is marked on when it is made
    (`mark_new_company`)."""
    monitorar = cte_settings(sidecar).get("monitorar")
    if monitorar is True:
        return CTE_LIGADO
    if monitorar is False:
        return CTE_DESLIGADO
    return CTE_PERGUNTAR


def new_company_sidecar():
    """What a company's sidecar holds when the Monitor sets the company up: its CT-e collected."""
    return {CTE_KEY: {"monitorar": True}}


@dataclass(frozen=True)
class CteOutcome:
    """What one CT-e query gave, handed to the event loop: its result (the pages received, also
    before a failure), the failure's text, and `desligar`, the ultNSU of a 656 that answered the
    company's first CT-e query (another program reads that sequence): CT-e is turned off."""

    result: ResultadoConsulta = None
    error: str = ""
    desligar: str = ""


class CteMonitoring:
    """One company's CT-e: the switch, the CT-e NSU, the query after the NF-e one on the
    monitoring cycle's thread, and what its answer changes in the register.

    Its waits are kept by a QueryPacing of their own section (per CNPJ), so a CT-e wait
    never delays an NF-e query, nor the other way round; its pages go to a journal of
    their own before the next request, as the NF-e ones do.
    """

    def __init__(self, env, feedback, company, on_block=None):
        self.env = env
        self.feedback = feedback
        self.company = company
        self.folder = company.folder

        def blocked(cnpj, kind):
            if on_block is not None:
                on_block(cnpj, "cte_" + kind)

        self.pacing = QueryPacing(self.folder, clock=lambda: env.now().timestamp(), section=CTE_PACING_SECTION,
                                  on_block=blocked)
        self.journal = QueryJournal(os.path.join(self.folder.path, CTE_JOURNAL_FILE))
        self.last_added = 0   # the CT-e the last query added (the round's line reads it)

    # -- the switch and the NSU, in the sidecar ----------------------------------

    @property
    def settings(self):
        return cte_settings(self.company.sidecar)

    def switch(self):
        return cte_switch(self.company.sidecar)

    @property
    def enabled(self):
        return self.switch() == CTE_LIGADO

    @property
    def ult_nsu(self):
        value = _field_text(self.settings, "ult_nsu", "0")
        return value if _NSU_TEXT.fullmatch(value) else "0"

    def _keep(self, **values):
        self.company._keep({CTE_KEY: dict(self.settings, **values)})

    def decide(self, monitorar):
        """The user's answer to the question (or a setting): collect the company's CT-e or not."""
        self._keep(monitorar=bool(monitorar))

    def question(self):
        """The text of the one question asked of a company that queried before the CT-e came."""
        return CTE_QUESTION.format(empresa=self.company.nome or format_cnpj_cpf(self.company.cnpj) or "a empresa")

    # -- when the CT-e query may go ------------------------------------------------

    def due(self, cnpj):
        """When the next CT-e query may go (seconds since the epoch), or None when CT-e is off."""
        if not self.enabled or not cnpj:
            return None
        return self.pacing.query_due(cnpj)[0]

    def may_query(self, cnpj):
        """Whether the CT-e query may go now (on, and no wait of the service's pending)."""
        if not self.enabled or not cnpj:
            return False
        try:
            self.pacing.check_query(cnpj)
        except ConsultaAdiada:
            return False
        return True

    # -- the query, on the cycle's thread -------------------------------------------

    def query(self, setup, progress=None, stop=None):
        """The CT-e query of the company's setup, from the NSU the sidecar keeps; a CteOutcome."""
        # The first query ever answered: a 656 then says another program reads the sequence, unless
        # a request of ours went out unanswered before (its answer moved the service's sequence).
        try:
            ours_on_the_wire = journal_pages(self.journal.read()[0]).no_ar is not None
        except OSError:
            ours_on_the_wire = True
        first_query = not self.settings.get("respondida") and not ours_on_the_wire
        try:
            result = consultar_cte(self.folder, setup.cnpj, setup.cert, setup.password, self.ult_nsu, setup.cuf,
                                   progress, pacing=self.pacing, journal=self.journal, stop=stop)
            return CteOutcome(result=result)
        except Exception as exc:
            result = exc.result if isinstance(exc, ConsultaInterrompida) else None
            cause = exc.cause if isinstance(exc, ConsultaInterrompida) else exc
            said = getattr(cause, "ult_resposta", "") if isinstance(cause, SefazBloqueio) else ""
            if (first_query and result is None and usable_nsu(said) is not None
                    and not getattr(cause, "interrompida", None)):
                return CteOutcome(desligar=said, error=CTE_FAILURE_PREFIX + _error_text(exc))
            if isinstance(cause, SefazRecusa) and cause.cstat in RECUSAS_CTE:
                motivo = str(cause).rpartition("(SEFAZ retornou ")[2].rstrip(")")
                text_ = "%s (SEFAZ retornou %s)" % (RECUSAS_CTE[cause.cstat].format(nsu=self.ult_nsu.zfill(15)),
                                                    motivo)
                return CteOutcome(result=result, error=CTE_FAILURE_PREFIX + text_)
            return CteOutcome(result=result, error=CTE_FAILURE_PREFIX + job_failure_text(exc, "consulta de CT-e"))

    # -- what the answer changes, on the event loop -----------------------------------

    def finished(self, outcome, quiet=False):
        """A CT-e query's outcome: its records in the register and the NSU in the sidecar, a
        first-query 656 turning CT-e off (told), a failure told in the status line. Gives the
        CT-e added. `quiet`: a query that found nothing new leaves the status line alone."""
        if outcome.desligar:
            self._keep(monitorar=False, desligado_656=outcome.desligar)
            text_ = CTE_OFF_TEXT.format(empresa=self.company.nome or format_cnpj_cpf(self.company.cnpj),
                                        nsu=outcome.desligar)
            self.feedback.set_status(text_)
            if self.feedback.window_shown():
                self.feedback.message("showwarning", CTE_OFF_TITLE, text_)
            else:
                self.feedback.notify(text_, CTE_OFF_TITLE)
            return 0
        added = 0
        if outcome.result is not None:
            added = self._merge(outcome.result)
        self.last_added = added
        if outcome.error:
            self.feedback.set_status(" ".join(outcome.error.split()))
        elif outcome.result is not None and (added or not quiet):
            self.feedback.set_status(MSG_CTE_CONCLUIDO.format(n=added, resto=(
                "A SEFAZ não tem mais CT-e por enquanto." if nothing_more(outcome.result)
                else "Há mais CT-e na SEFAZ; a próxima consulta continua de onde esta parou.")))
            for aviso in outcome.result.avisos:
                self.feedback.set_status(aviso)
        return added

    def _merge(self, result):
        records, facts = result.para_o_registro, [fact for fact in result.fatos if fact]
        added, saved = 0, True
        if records or facts:
            register = self.company.register
            added = register.merge(records)
            changed, _cancelled = register.obligations.apply_facts(facts)
            if changed:
                register.records_changed(changed, report=False)
            told = self.folder.historico_unsaved  # the NF-e query's save failed and was told
            try:
                self.folder.save_historico(register.historico)
            except Exception as exc:
                saved = False
                if not told:
                    tell_not_saved(self.feedback, self.folder.historico_file, exc)
            self.feedback.notes_changed()
        try:
            self._keep(ult_nsu=result.ult_nsu, respondida=True)
        except Exception:
            saved = False
        if saved and not self.folder.historico_unsaved:
            try:
                self.journal.append({"t": "incorporado"}, durable=False)
            except OSError:
                pass  # the next start puts the same pages in again
        if added:
            self.feedback.notify("%d novo(s) CT-e encontrado(s). Abra o Monitor para conferir." % added, APP_TITLE)
        return added

    def fold_journal(self):
        """At start: what a CT-e query that did not end left in its journal, put in the stores."""
        left = journal_left(self.journal, self.folder.xml_dir)
        if left is None:
            return
        register = self.company.register
        register.merge(left.registros)
        register.obligations.apply_facts(left.fatos)
        try:
            self.folder.save_historico(register.historico)
            if left.ult_nsu and int(left.ult_nsu) >= int(self.ult_nsu):
                self._keep(ult_nsu=left.ult_nsu, respondida=True)
            self.journal.append({"t": "incorporado"})
        except Exception:
            pass  # the journal keeps them for the next start


# --------------------------------------------------------------------------
# One company
# --------------------------------------------------------------------------

# The sidecar's keys: the name the user gave, the summary of the register the
# company selector shows, the outcome of the last query, the certificate last seen.
NAME_KEY = "nome"
SUMMARY_KEY = "resumo"
LAST_QUERY_KEY = "ultima_consulta"
CERTIFICATE_KEY = "certificado"


def sidecar_name(sidecar):
    """The company's name in the sidecar: the user's, else the certificate holder's; "" when neither."""
    name = sidecar.get(NAME_KEY)
    if isinstance(name, str) and name.strip():
        return " ".join(name.split())
    certificate = sidecar.get(CERTIFICATE_KEY)
    return " ".join(_field_text(certificate, "titular").split()) if isinstance(certificate, dict) else ""


def sidecar_counts(sidecar):
    """The register's counts as the sidecar's summary keeps them, or None (never kept, or not numbers)."""
    summary = sidecar.get(SUMMARY_KEY)
    if not isinstance(summary, dict):
        return None
    # A count added since the summary was kept reads as its default.
    values = [summary.get(name, RegisterCounts._field_defaults.get(name)) for name in RegisterCounts._fields]
    if not all(type(value) is int and value >= 0 for value in values):
        return None
    return RegisterCounts(*values)


def sidecar_expiry(sidecar):
    """The end of validity of the certificate last seen (aware date-time), or None."""
    certificate = sidecar.get(CERTIFICATE_KEY)
    if not isinstance(certificate, dict):
        return None
    try:
        moment = datetime.datetime.fromisoformat(_field_text(certificate, "validade"))
    except (TypeError, ValueError):
        return None
    return moment if moment.tzinfo is not None else None


class CompanyMonitor:
    """One company's capabilities, wired: its folder, notes register, query
    pacing, monitoring cycle, DANFE job and manifestations.

    Several companies are several of these, their cycles under one
    QueryScheduler; another distribution service is another cycle with a
    QueryPacing of its own section. `read_setup` gives the company's setup
    or fails with the text to show; without it the company's own setup is
    read (`read_setup` method): the window's form for the company it shows
    (`setup_source`), else what its configuration keeps with its password.

    The register is read from the folder when first needed and may be let go
    (`release_register`) while the company is not shown: a Monitor of many
    companies keeps one register in memory. What the company selector shows
    of a company not in memory comes from its sidecar (`counts`, `nome`,
    `expires_at`, `last_failure`), kept up to date as its register is saved.
    """

    def __init__(self, folder, env, feedback, scheduler, credentials, read_setup=None, on_block=None):
        self.folder = folder
        self.env = env
        self.feedback = feedback
        self.credentials = credentials
        config = folder.load_config()
        self.config = config if isinstance(config, dict) else {}
        self.sidecar = folder.load_sidecar()
        self.password = ""         # typed, asked or read from the credential store; "" while unknown
        self.setup_source = None   # f(company) -> CompanySetup: the form of the window that shows the company
        self._register = None
        self._prepared = None      # a register read on a query's thread, for the event loop to take
        self.pacing = QueryPacing(folder, clock=lambda: env.now().timestamp(), on_block=on_block)
        self.cte = CteMonitoring(env, feedback, self, on_block=on_block)
        read_setup = read_setup or self.read_setup
        self.manifestations = Manifestations(env, feedback, self, read_setup)
        self.desacordos = Desacordos(env, feedback, self, read_setup)
        self.cycle = MonitoringCycle(env, feedback, self, scheduler, credentials, read_setup,
                                     after_query=self.manifestations.after_query)
        self.danfe = DanfeJob(env, feedback, self, self.manifestations, read_setup)
        self.rebuild = RegisterRebuild(env, feedback, self)
        self.handoff = CompanyHandoff(env, feedback, self)
        self.imports = XmlImportJob(env, feedback, self)
        self.cycle.finished_listeners.append(self._query_finished)
        self.cycle.prepare_merge = self._prepare_register
        self.cte.fold_journal()

    # -- the company's setup -----------------------------------------------------

    @property
    def cnpj(self):
        """Its CNPJ as the configuration keeps it, 14 characters ("" before it is set up)."""
        return key_chars(config_text(self.config, "cnpj", ""))

    def read_setup(self):
        if self.setup_source is not None:
            return self.setup_source(self)
        return self.stored_setup()

    def known_password(self):
        """The certificate's password: typed or asked earlier, else the credential store's ("" when none)."""
        if not self.password and len(self.cnpj) == 14:
            self.password = self.credentials.read(self.cnpj)
        return self.password

    def stored_setup(self):
        """The setup its configuration keeps, with its password; SetupError naming what is missing."""
        config = self.config
        return company_setup(config_text(config, "cnpj", ""), config_text(config, "cert", ""),
                             self.known_password(), config_text(config, "uf", "MS"))

    def configured(self, config):
        """The configuration was written anew (setup saved, company removed): the cycle follows it."""
        self.config = config
        self.cycle.cnpj = self.cnpj
        self.cycle.active = config.get("autostart") is not False

    # -- the register, in memory while needed -------------------------------------

    @property
    def register(self):
        if self._register is None:
            register, self._prepared = self._prepared, None
            if register is None:
                register = NotesRegister(self.folder, self.feedback, clock=self.env.now)
                register.restore()
            self._register = register
        return self._register

    def _prepare_register(self):
        # On the query's thread: a company not in memory has its register read and its store's
        # text made there, so that merging the result on the event loop takes a moment.
        if self._register is not None:
            return
        register = NotesRegister(self.folder, self.feedback, clock=self.env.now)
        register.restore()
        for _step in register.store_steps():
            pass
        self._prepared = register

    @property
    def register_loaded(self):
        return self._register is not None

    def loaded_record(self, key):
        """The note's record when the register is in memory (from any thread; never reads it in), else None."""
        register = self._register
        return register.historico.get(key) if register is not None else None

    def busy(self):
        """Whether a job of the company (query, DANFE, manifestation, rebuild) is still at work."""
        return (self.cycle.query_running or self.danfe.running or self.manifestations.running
                or self.rebuild.running or self.imports.running or self.handoff.running)

    def release_register(self):
        """Lets the register go; False (and kept) while a job of the company still works on it."""
        if self._register is None:
            return True
        if self.busy():
            return False
        self.save_summary()
        self._register = self._prepared = None
        self.folder.forget_cached_text()
        return True

    # -- what the selector shows, kept in the sidecar -------------------------------

    @property
    def nome(self):
        """The company's name: the one the user gave, else the certificate holder's ("" when neither is known)."""
        return sidecar_name(self.sidecar)

    def counts(self):
        """RegisterCounts: the register's when in memory, else the sidecar's summary (None when never kept)."""
        if self._register is not None:
            return self._register.counts()
        return sidecar_counts(self.sidecar)

    @property
    def expires_at(self):
        """When the certificate last seen for the company expires (aware date-time), or None."""
        return sidecar_expiry(self.sidecar)

    @property
    def certificate_print(self):
        """The fingerprint of the certificate last seen for the company ("" when none was)."""
        facts = self.sidecar.get(CERTIFICATE_KEY)
        return _field_text(facts, "impressao") if isinstance(facts, dict) else ""

    @property
    def last_failure(self):
        """The text of the last query's failure, "" when it succeeded (or none ran)."""
        last = self.sidecar.get(LAST_QUERY_KEY)
        return _field_text(last, "erro") if isinstance(last, dict) and last.get("falhou") is True else ""

    def _keep(self, values):
        if all(self.sidecar.get(name) == value for name, value in values.items()):
            return
        try:
            self.sidecar = self.folder.update_sidecar(values)
        except OSError:
            self.sidecar = dict(self.sidecar, **values)  # shown this session; written with the next change

    def save_summary(self):
        """The register's counts into the sidecar, when in memory and changed."""
        if self._register is not None:
            self._keep({SUMMARY_KEY: self._register.counts()._asdict()})

    def keep_certificate_facts(self, facts):
        if facts is not None:
            self._keep({CERTIFICATE_KEY: facts._asdict()})

    def keep_name(self, nome):
        self._keep({NAME_KEY: " ".join(nome.split())})

    def _query_finished(self, outcome, added):
        self._prepared = None  # read for nothing when the window had read the register meanwhile
        values = {LAST_QUERY_KEY: {"falhou": bool(outcome.error), "erro": outcome.error}}
        if self._register is not None:
            values[SUMMARY_KEY] = self._register.counts()._asdict()
        self._keep(values)  # one write, and none when nothing changed
        self.handoff.request()


# --------------------------------------------------------------------------
# Several companies
# --------------------------------------------------------------------------

# Every company after the first keeps its folder here, named by the 14 characters of its CNPJ.
COMPANIES_FOLDER = "empresas"

# What the registry finds in a company folder.
ATIVA, REMOVIDA, DANIFICADA, NOVA = "ativa", "removida", "danificada", "nova"

# Every 656 is written here (in the first company's logs folder) with the other CNPJs of the same
# first eight characters (those its certificate may serve) asked in the hour before, so that how
# the service counts can be checked in the field.
BLOCK_LOG_NAME = "bloqueios_656.log"
BLOCK_LOG_MAX_BYTES = 1024 * 1024
BLOCK_LOOKBACK_SECONDS = 60 * 60

ONLY_COMPANY_TEXT = ("A única empresa do monitor não pode ser removida. Para monitorar outra empresa, "
                     "adicione-a primeiro.")


def read_company_config(path):
    """A company folder's configuration: (map, "") or (None, why it cannot serve, for the user).

    A damaged file is set aside (see _set_aside_damaged) before anything writes over it.
    """
    try:
        with open(path, "rb") as handle:
            data = handle.read(1 << 20)
    except FileNotFoundError:
        return None, "a pasta não tem o arquivo config.json"
    except OSError as exc:
        return None, "o arquivo config.json não pôde ser lido (%s)" % (exc.strerror or _error_text(exc))
    try:
        value = json.loads(data.decode("utf-8-sig"))
    except (ValueError, RecursionError):
        value = None
    if not isinstance(value, dict):
        _set_aside_damaged(path)
        return None, "o arquivo config.json está danificado"
    return value, ""


def company_label(nome, cnpj):
    """How texts name a company: its name and CNPJ, as far as they are known."""
    shown = format_cnpj_cpf(cnpj) if cnpj else ""
    if nome and shown:
        return "%s (%s)" % (nome, shown)
    return nome or shown or "Nova empresa"


class CompanyEntry(NamedTuple):
    """A company folder as the registry found it."""

    folder: CompanyFolder
    cnpj: str                # its 14 characters; "" when none could be read
    estado: str              # ATIVA, REMOVIDA, DANIFICADA, or NOVA (the first company before its setup)
    problema: str = ""       # why a damaged folder cannot be monitored, for the user
    primeira: bool = False   # the data folder itself
    config: dict = None      # its config.json as read, when it could be


class Companies:
    """The companies of a data folder, as found on disk.

    The first company is the data folder itself, exactly as a single-company
    Monitor keeps it, so an older Monitor still opens it. Every further one is
    a folder `empresas/<CNPJ>/` holding the same files. A folder there with a
    valid config.json whose `autostart` is true is an active company (an
    administrator may prepare companies by copying folders); removing a
    company sets it false and deletes nothing, and adding it back goes on from
    its NSU. A folder that cannot serve (no config, a damaged one, another
    CNPJ than its name, the first company's CNPJ) is damaged: listed as such,
    while the others work on.
    """

    def __init__(self, data_dir):
        self.data_dir = data_dir
        self.companies_dir = os.path.join(data_dir, COMPANIES_FOLDER)

    def folder_of(self, cnpj):
        return CompanyFolder(os.path.join(self.companies_dir, key_chars(cnpj)))

    def discover(self):
        """Every company folder, in every state: the first company first, the others by name."""
        first = self._first_entry()
        entries = [first]
        try:
            names = sorted(os.listdir(self.companies_dir))
        except OSError:
            names = []
        for name in names:
            path = os.path.join(self.companies_dir, name)
            if os.path.isdir(path):
                entries.append(self._further_entry(name, path, first))
        return entries

    def _first_entry(self):
        folder = CompanyFolder(self.data_dir)
        config, problem = read_company_config(folder.config_file)
        if config is None:
            if os.path.exists(folder.config_file):
                return CompanyEntry(folder, "", DANIFICADA, problem, True)
            return CompanyEntry(folder, "", NOVA, "", True)
        cnpj = key_chars(config_text(config, "cnpj", ""))
        if len(cnpj) != 14:
            return CompanyEntry(folder, "", NOVA, "", True, config)
        # A single-company Monitor never writes false: only removing the company does.
        return CompanyEntry(folder, cnpj, REMOVIDA if config.get("autostart") is False else ATIVA, "", True, config)

    @staticmethod
    def _further_entry(name, path, first):
        folder = CompanyFolder(path)
        if len(name) != 14 or key_chars(name) != name:
            return CompanyEntry(folder, "", DANIFICADA, "o nome da pasta %s não é um CNPJ de 14 caracteres" % name)
        config, problem = read_company_config(folder.config_file)
        if config is None:
            return CompanyEntry(folder, name, DANIFICADA, problem)
        cnpj = key_chars(config_text(config, "cnpj", ""))
        if cnpj != name:
            return CompanyEntry(folder, name, DANIFICADA, "o CNPJ do config.json (%s) não é o do nome da pasta"
                                % (format_cnpj_cpf(cnpj) or "vazio"))
        if config.get("autostart") is not True:
            return CompanyEntry(folder, name, REMOVIDA, config=config)
        if first.estado == ATIVA and first.cnpj == name:
            # Two folders asking for one CNPJ would each keep its own NSU: the service blocks that.
            return CompanyEntry(folder, name, DANIFICADA, "a primeira empresa (a pasta de dados) já tem este CNPJ",
                                config=config)
        return CompanyEntry(folder, name, ATIVA, config=config)

    @staticmethod
    def listed(entries):
        """What the company selector lists: the active and the damaged companies, and the first
        company whatever its state while no company is active (a new installation: the place of
        the first setup)."""
        shown = [entry for entry in entries if entry.estado in (ATIVA, DANIFICADA)]
        if not any(entry.estado == ATIVA for entry in shown) and entries[0] not in shown:
            shown.insert(0, entries[0])
        return shown

    def add(self, setup, nome=""):
        """Adds the company of a checked setup, or brings back one removed, going on from its NSU;
        gives its CompanyFolder. SetupError (field "cnpj") when the CNPJ is already an active company's.

        The first company goes into the data folder itself while that holds none.
        """
        cnpj = key_chars(setup.cnpj)
        entries = self.discover()
        for entry in entries:
            if entry.cnpj == cnpj and entry.estado == ATIVA:
                raise SetupError("A empresa de CNPJ %s já está no monitor." % format_cnpj_cpf(cnpj), "cnpj")
        kept = [entry.folder for entry in entries if entry.cnpj == cnpj]
        if kept:
            folder = kept[0]
        elif entries[0].estado == NOVA:
            folder = entries[0].folder
        else:
            folder = self.folder_of(cnpj)
        folder.prepare()
        config, _problem = read_company_config(folder.config_file)
        ult_nsu = config_text(config or {}, "ult_nsu", "").strip()
        if not re.fullmatch(r"[0-9]+", ult_nsu):
            # No usable NSU kept: the highest one among the documents already there, so the
            # service is never asked from below what it handed out.
            ult_nsu = recover_ult_nsu(folder, folder.load_historico())
            ult_nsu = ult_nsu if int(ult_nsu) else "0"
        folder.save_config(monitoring_config(cnpj, setup.cert, ult_nsu, setup.uf))
        # A company set up now collects its CT-e; one brought back keeps its choice.
        values = new_company_sidecar() if config is None and CTE_KEY not in folder.load_sidecar() else {}
        if nome.strip():
            values[NAME_KEY] = " ".join(nome.split())
        if values:
            folder.update_sidecar(values)
        return folder

    @staticmethod
    def save(folder, setup, ult_nsu):
        """A company's setup changed: its configuration written anew, its NSU kept; gives the configuration."""
        config = monitoring_config(setup.cnpj, setup.cert, ult_nsu, setup.uf)
        folder.save_config(config)
        return config

    @staticmethod
    def remove(folder):
        """The company stops being active; its folder and everything in it stay. Gives its configuration."""
        config, problem = read_company_config(folder.config_file)
        if config is None:
            raise SetupError("A pasta %s não pode ser removida do monitor: %s. Corrija-a ou apague-a."
                             % (folder.path, problem))
        config["autostart"] = False
        folder.save_config(config)
        return config


class CompanySummary(NamedTuple):
    """What the company selector shows of one company."""

    nome: str
    cnpj: str
    pendentes: object     # the pending count, None while not known
    falha: str = ""       # why its last query or its start failed; "" when it went well
    vencimento: str = ""  # the warning of a certificate that expires within 30 days (or expired)
    problema: str = ""    # a damaged folder's problem

    @property
    def alerta(self):
        return bool(self.falha or self.vencimento or self.problema)

    def text(self):
        parts = [company_label(self.nome, "") if self.nome else (format_cnpj_cpf(self.cnpj) or "Nova empresa")]
        if self.nome and self.cnpj:
            parts.append(format_cnpj_cpf(self.cnpj))
        if self.problema:
            parts.append("pasta danificada")
        elif self.pendentes is not None:
            parts.append("%d pendente%s" % (self.pendentes, "" if self.pendentes == 1 else "s"))
        return ("⚠ " if self.alerta else "") + " · ".join(parts)

    def details(self):
        """What the mark means, for the status line: why the last query failed, the certificate's warning."""
        return " ".join(text_ for text_ in (self.falha and "Última consulta: " + self.falha, self.vencimento)
                        if text_)


class CompanyFeedback(Feedback):
    """One company's Feedback, over the program's (the window, or a round's quiet one).

    While the Monitor serves several companies, box titles, notifications and
    the status line name the company. The read-out of its cycle reaches the
    screen only while the company is shown (kept in `auto_status` meanwhile),
    and so do its register's changes; every change is told to the program as
    `company_changed`, for the selector. `holding` keeps boxes back for the
    caller to tell together (several companies started at once).
    """

    def __init__(self, window, named=None, shown=None):
        self.window = window
        self.named = named or (lambda: "")    # f() -> the company's label, "" while it is the only one
        self.shown = shown or (lambda: True)  # f() -> whether the window shows this company
        self.company = None
        self.auto_status = "Monitoramento automático: parado"
        self.held = None

    def _title(self, title):
        label = self.named()
        return "%s — %s" % (title, label) if label else title

    def _text(self, text_):
        label = self.named()
        return "%s: %s" % (label, text_) if label else text_

    def set_status(self, text_):
        self.window.set_status(self._text(text_))

    def set_auto_status(self, text_):
        self.auto_status = text_
        if self.shown():
            self.window.set_auto_status(text_)

    def message(self, kind, title, text_):
        if self.held is not None and kind != "askyesno":
            self.held.append((kind, title, text_))
            return None
        return self.window.message(kind, self._title(title), text_)

    def ask_dont_ask(self, title, text_):
        return self.window.ask_dont_ask(self._title(title), text_)

    def confirm(self, title, text_):
        return self.window.confirm(self._title(title), text_)

    def ask_justification(self, title, note, prompt=None):
        return self.window.ask_justification(self._title(title), note, prompt=prompt)

    def ask_secret(self, title, prompt):
        return self.window.ask_secret(self._title(title), prompt)

    def notify(self, text_, title):
        self.window.notify(text_, self._title(title))

    def window_shown(self):
        return self.window.window_shown()

    def notes_changed(self, keys=None):
        if self.shown():
            self.window.notes_changed(keys)
        self.window.company_changed(self.company)

    def cycle_changed(self):
        if self.shown():
            self.window.cycle_changed()
        self.window.company_changed(self.company)

    def company_changed(self, company):
        self.window.company_changed(company)

    @contextlib.contextmanager
    def holding(self):
        """Boxes other than questions kept back as (kind, title, text); gives their list."""
        self.held = []
        try:
            yield self.held
        finally:
            self.held = None


class QuietFeedback(Feedback):
    """The program's Feedback where nobody watches (a round with no window): boxes are kept in
    `boxes` and answer no, questions are declined, everything else goes nowhere."""

    def __init__(self):
        self.boxes = []

    def set_status(self, text_):
        pass

    def set_auto_status(self, text_):
        pass

    def message(self, kind, title, text_):
        self.boxes.append((kind, title, text_))
        return False

    def ask_dont_ask(self, title, text_):
        return False, False

    def confirm(self, title, text_):
        return False

    def ask_justification(self, title, note, prompt=None):
        return None

    def ask_secret(self, title, prompt):
        return None

    def notify(self, text_, title):
        pass

    def window_shown(self):
        return False

    def notes_changed(self, keys=None):
        pass

    def cycle_changed(self):
        pass

    def company_changed(self, company):
        pass


class StartReport(NamedTuple):
    """What starting monitoring did to each company."""

    started: list     # CompanyMonitor now monitoring
    refused: list     # (CompanyMonitor, why), its setup refused
    warnings: list    # (CompanyMonitor, text) of the companies started: their certificate expires soon
    sem_senha: list   # CompanyMonitor whose certificate's password is not known


def _held_texts(held, kinds):
    return [text_ for kind, _title, text_ in held if kind in kinds]


class CompanyMonitors:
    """The Monitor's companies, wired: one CompanyMonitor per listed company, their cycles under
    one QueryScheduler (one query on the wire at a time, each CNPJ by its own pacing), the
    damaged folders listed beside them, and what concerns them all: starting and stopping
    monitoring, adding, saving and removing companies, the log of every 656, and a round of
    queries asked for from the command line.

    `window` is the program's Feedback; each company speaks through a CompanyFeedback over it.
    `shown` is the company the window shows, `setup_source(company)` its form's setup.
    """

    def __init__(self, companies, env, window, credentials):
        self.companies = companies
        self.env = env
        self.window = window
        self.credentials = credentials
        self.scheduler = QueryScheduler()
        self.entries = []     # the listed CompanyEntry, in the selector's order
        self.monitors = {}    # folder path -> CompanyMonitor, of every listed company but the damaged ones
        self.shown = None
        self.setup_source = None
        self._log_lock = threading.Lock()
        self._round = None    # the round asked from the command line that this Monitor answers
        # One notification per distinct failure for all the companies: the service or the network
        # down is told once, not once per company (the selector marks each that failed).
        self.failure_notices = FailureNotices()

    # -- the companies ---------------------------------------------------------------

    def load(self):
        """The companies as the data folder holds them now; gives itself."""
        entries = self.companies.discover()
        listed = self.companies.listed(entries)
        for entry in listed:
            monitor = self._monitor_of(entry)
            if monitor is not None and monitor.config.get("cnpj") != (entry.config or {}).get("cnpj"):
                monitor.configured(entry.folder.load_config())
        self.entries = self._ordered(listed)
        self._let_go_unlisted()
        return self

    def _monitor_of(self, entry):
        if entry.estado == DANIFICADA and not entry.primeira:
            return None
        monitor = self.monitors.get(entry.folder.path)
        if monitor is None:
            feedback = CompanyFeedback(self.window)
            monitor = CompanyMonitor(entry.folder, self.env, feedback, self.scheduler, self.credentials,
                                     on_block=self.log_block)
            feedback.company = monitor
            feedback.named = lambda: self.label(monitor) if len(self.entries) > 1 else ""
            feedback.shown = lambda: self.shown is monitor
            monitor.setup_source = self._setup_of
            monitor.cycle.failure_notices = self.failure_notices
            self.monitors[entry.folder.path] = monitor
        return monitor

    def _setup_of(self, monitor):
        if monitor is self.shown and self.setup_source is not None:
            return self.setup_source(monitor)
        return monitor.stored_setup()

    def _ordered(self, entries):
        def name(entry):
            # By name, the damaged folders last.
            monitor = self.monitors.get(entry.folder.path)
            shown = (monitor.nome if monitor is not None else "") or entry.cnpj or os.path.basename(entry.folder.path)
            return monitor is None, shown.casefold(), entry.cnpj
        return sorted(entries, key=name)

    def _let_go_unlisted(self):
        listed = {entry.folder.path for entry in self.entries}
        for path, monitor in list(self.monitors.items()):
            if path in listed:
                continue
            if monitor.cycle.monitoring:
                monitor.cycle.stop()
            # A removed company still at work (its query) stays until the work ends.
            if not monitor.busy():
                self.scheduler.remove(monitor.cycle)
                del self.monitors[path]

    def let_go_idle(self):
        """Companies no longer listed whose last job ended are let go; the shown one aside, so are registers."""
        self._let_go_unlisted()
        for monitor in self.monitors.values():
            if monitor is not self.shown:
                monitor.release_register()

    def monitor(self, entry):
        return self.monitors.get(entry.folder.path)

    def entry(self, monitor):
        return next((entry for entry in self.entries if entry.folder.path == monitor.folder.path), None)

    def listed_monitors(self):
        return [monitor for monitor in map(self.monitor, self.entries) if monitor is not None]

    def several(self):
        return len(self.entries) > 1

    def label(self, monitor):
        return company_label(monitor.nome, monitor.cnpj)

    def summary(self, entry, now):
        """What the selector shows of a listed company; `now` an aware date-time (the certificates' clock)."""
        monitor = self.monitor(entry)
        if monitor is None:
            return CompanySummary("", entry.cnpj or os.path.basename(entry.folder.path), None,
                                  problema=entry.problema or "pasta danificada")
        counts = monitor.counts()
        expires = monitor.expires_at
        failure = monitor.last_failure
        if not failure and not monitor.cycle.monitoring and monitor.cycle.setup_error is not None:
            failure = str(monitor.cycle.setup_error)
        return CompanySummary(monitor.nome, monitor.cnpj, counts.pendentes if counts is not None else None,
                              failure, certificate_expiry_warning(expires, now) if expires is not None else "",
                              entry.problema)

    def expiring(self, now):
        """(label, warning) of every listed company whose certificate expires within 30 days, or expired."""
        found = []
        for monitor in self.listed_monitors():
            expires = monitor.expires_at
            warning = certificate_expiry_warning(expires, now) if expires is not None else ""
            if warning:
                found.append((self.label(monitor), warning))
        return found

    # -- monitoring --------------------------------------------------------------------

    def monitoring(self):
        return any(monitor.cycle.monitoring for monitor in self.monitors.values())

    def start(self, attended=None, keep_password=True, unattended=False, only=None):
        """Starts monitoring every listed company that is not monitoring yet.

        `attended` (the shown company, whose form the user just filled) starts as the start
        button always started the one company: with its password kept when `keep_password`,
        its boxes shown. The others start with the setup they keep and their saved password,
        as unattended starts; a company whose password is not known is not started but given
        back (`sem_senha`). While the Monitor serves several companies, their boxes are held and
        given back (refusals, warnings) to be told together. A company that fails never stops the others.
        `only` limits the start to these companies.
        """
        candidates = [monitor for monitor in self.listed_monitors() if not monitor.cycle.monitoring
                      and (monitor is attended or self.entry(monitor).estado == ATIVA)
                      and (only is None or monitor in only)]
        several = self.several()
        report = StartReport([], [], [], [])
        for monitor in candidates:
            if monitor is not attended and not monitor.known_password():
                report.sem_senha.append(monitor)
                continue
            own = monitor is attended
            self._start_one(monitor, keep_password and own, unattended or not own, several, report)
        return report

    def _start_one(self, monitor, keep_password, unattended, hold, report):
        held = []
        if hold:
            with monitor.feedback.holding() as held:
                started = monitor.cycle.toggle(keep_password, unattended)
        else:
            started = monitor.cycle.toggle(keep_password, unattended)
        if started:
            report.started.append(monitor)
            monitor.keep_certificate_facts(monitor.cycle.certificate.facts)
            report.warnings.extend((monitor, text_) for text_ in _held_texts(held, ("showwarning",)))
        else:
            reasons = _held_texts(held, ("showerror", "showwarning", "showinfo"))
            report.refused.append((monitor, " ".join(reasons) or str(monitor.cycle.setup_error or "")))
        return started

    def ask_password(self, monitor):
        """Asks for the password of a company that the credential store no longer has, then starts it;
        True when it started."""
        password = monitor.feedback.ask_secret(
            "Senha do certificado", "A senha do certificado A1 de %s não está salva neste computador.\n\n"
            "Informe-a para monitorar esta empresa:" % self.label(monitor))
        if not password:
            return False
        monitor.password = password
        started = monitor.cycle.toggle(keep_password=True, unattended=True)
        if started:
            monitor.keep_certificate_facts(monitor.cycle.certificate.facts)
        elif isinstance(monitor.cycle.setup_error, SetupError) and monitor.cycle.setup_error.field == "password":
            monitor.password = ""
        return started

    def stop_all(self):
        for monitor in self.monitors.values():
            if monitor.cycle.monitoring:
                monitor.cycle.stop()
        self._check_round()

    def tick(self):
        """One second of every cycle (see QueryScheduler.tick); gives whether any company is monitoring."""
        monitoring = self.scheduler.tick()
        self._check_round()
        return monitoring

    # -- adding, saving, removing --------------------------------------------------------

    def save_setup(self, monitor, setup, nome=""):
        """The setup panel's SALVAR: the setup checked as a start of monitoring checks it (SetupError
        naming the wrong field), then a new company added (`monitor` None) or `monitor` saved; the
        name defaults to the certificate holder's. Gives (company, CertificateCheck)."""
        _ = setup.cuf  # an unknown state is refused before anything is written
        check = check_setup(setup.cnpj, setup.cert, setup.password, self.env.certificate_now())
        nome = nome.strip() or check.facts.titular
        monitor = self.add(setup, nome) if monitor is None else self.save(monitor, setup, nome)
        monitor.keep_certificate_facts(check.facts)
        return monitor, check

    def add(self, setup, nome=""):
        """A new company (or one removed, brought back): its folder written, its monitor made; gives it."""
        folder = self.companies.add(setup, nome)
        self.load()
        monitor = self.monitors[folder.path]
        monitor.configured(folder.load_config())
        monitor.sidecar = folder.load_sidecar()
        monitor.password = setup.password
        self.entries = self._ordered(self.entries)
        return monitor

    def save(self, monitor, setup, nome="", entries=None, reload=True):
        """The setup of a listed company saved anew (certificate, UF, name, password). `entries`, the
        registry's as just found; without `reload` the caller lists the companies again itself."""
        if monitor.cycle.query_running:
            raise SetupError("Aguarde a consulta desta empresa terminar para salvar a configuração.")
        for entry in self.companies.discover() if entries is None else entries:
            if (entry.cnpj == setup.cnpj and entry.estado == ATIVA
                    and entry.folder.path != monitor.folder.path):
                raise SetupError("A empresa de CNPJ %s já está no monitor." % format_cnpj_cpf(setup.cnpj), "cnpj")
        monitor.configured(self.companies.save(monitor.folder, setup, monitor.cycle.ult_nsu))
        monitor.password = setup.password
        if nome.strip():
            monitor.keep_name(nome)
        if reload:
            self.load()
        return monitor

    def remove(self, monitor):
        """The company stops being monitored and leaves the list; its data stays. A query of it that is
        running ends normally and keeps its notes."""
        if len(self.listed_monitors()) <= 1:
            raise SetupError(ONLY_COMPANY_TEXT)
        if monitor.cycle.monitoring:
            monitor.cycle.stop()
        monitor.configured(self.companies.remove(monitor.folder))
        if self.shown is monitor:
            self.shown = None
        self.load()

    def sharing_certificate(self, monitor, old_cert, old_fingerprint):
        """The other listed companies that used the same certificate as `monitor` before: the same file,
        or a copy of the same certificate."""
        same = []
        for other in self.listed_monitors():
            if other is monitor or not other.cnpj:
                continue
            cert = config_text(other.config, "cert", "").strip()
            if ((old_cert and _same_file(cert, old_cert))
                    or (old_fingerprint and other.certificate_print == old_fingerprint)):
                same.append(other)
        return same

    def apply_certificate(self, monitors, cert, password):
        """The new certificate (file and password) for these companies, each checked as its own setup;
        gives (company, why) of those refused."""
        refused = []
        now = self.env.certificate_now()
        # The folders are found once for all of them, and listed again once at the end.
        entries = self.companies.discover()
        for monitor in monitors:
            try:
                setup = company_setup(monitor.cnpj, cert, password, config_text(monitor.config, "uf", "MS"))
                check = check_setup(setup.cnpj, setup.cert, setup.password, now)
                self.save(monitor, setup, entries=entries, reload=False)
            except (ValueError, OSError) as exc:
                refused.append((monitor, _error_text(exc)))
                continue
            monitor.keep_certificate_facts(check.facts)
            self.credentials.store(setup.cnpj, password)
        self.load()
        return refused

    # -- the record of every 656 ------------------------------------------------------

    def log_block(self, cnpj, kind):
        """A 656 for `cnpj` into logs/bloqueios_656.log, with the other CNPJs of the same first eight
        characters asked in the hour before; from any thread."""
        now = self.env.now()
        moment = now.timestamp()
        others = []
        for monitor in list(self.monitors.values()):
            other = monitor.cnpj
            if other and other != cnpj and other[:8] == cnpj[:8]:
                last = monitor.pacing.last_query(other)
                if moment - BLOCK_LOOKBACK_SECONDS <= last <= moment:
                    others.append((last, other))
        path = os.path.join(self.companies.data_dir, "logs", BLOCK_LOG_NAME)
        with self._log_lock:
            append_block_log(path, block_log_line(now, cnpj, kind, sorted(others)))

    # -- a round asked from the command line --------------------------------------------

    def round_here(self, report, done):
        """`--consultar` answered by this running Monitor, on the event loop: for every active company,
        its query when due (started by the scheduler, one at a time, as ever), its line when it ends;
        `report(text)` gets each line, `done(exit code)` the end. Nothing is queried while monitoring
        is stopped."""
        if not self.monitoring():
            report(ROUND_STOPPED_TEXT)
            done(1)
            return
        if self._round is not None:
            report(ROUND_BUSY_TEXT)
            done(1)
            return
        lines, waiting = [], []
        now = self.env.now()
        for entry in self.entries:
            monitor = self.monitor(entry)
            cycle = monitor.cycle if monitor is not None else None
            if monitor is None or entry.estado == DANIFICADA:
                line = RoundLine(entry.cnpj, ROUND_FAILED, detalhe="pasta danificada: " + entry.problema)
            elif entry.estado != ATIVA:
                continue
            elif not cycle.monitoring:
                why = str(cycle.setup_error) if cycle.setup_error is not None else ""
                line = RoundLine(monitor.cnpj, ROUND_FAILED, detalhe="o monitoramento desta empresa está parado"
                                 + (": " + why if why else ""), nome=monitor.nome)
            elif cycle.query_running or (cycle.next_query_at is not None and cycle.next_query_at <= now):
                waiting.append(monitor)
                continue
            else:
                line = _waiting_line(monitor, cycle.next_query_at)
            lines.append(line)
            report(line.text())
        self._round = _RoundHere(self, report, done, lines, waiting)
        self._check_round()

    def _check_round(self):
        if self._round is not None and self._round.check():
            self._round = None


ROUND_OPTION = "--consultar"
ROUND_QUERIED, ROUND_FAILED, ROUND_WAITING = "consultada", "falhou", "aguardando"
ROUND_STOPPED_TEXT = "O monitoramento está parado no monitor em execução; nada foi consultado."
ROUND_BUSY_TEXT = "O monitor em execução já atende outra consulta pela linha de comando; nada foi consultado."


class RoundLine(NamedTuple):
    """One company's line of a round: its CNPJ, the outcome, the notes added and why."""

    cnpj: str
    resultado: str          # ROUND_QUERIED, ROUND_FAILED or ROUND_WAITING
    notas: int = 0
    detalhe: str = ""
    nome: str = ""
    documento: str = "NF-e"  # "NF-e", or "CT-e" for the line of the company's CT-e

    def text(self):
        count = "%d CT-e novo(s)" % self.notas if self.documento == "CT-e" else "%d NF-e nova(s)" % self.notas
        head = "%s  %s  %s" % (format_cnpj_cpf(self.cnpj) if self.cnpj else "-", self.resultado, count)
        tail = ": ".join(part for part in (self.nome, " ".join(self.detalhe.split())) if part)
        return head + ("  " + tail if tail else "")


def round_exit_code(lines):
    """0 when every company was queried or not yet due, 1 when any failed."""
    return 1 if any(line.resultado == ROUND_FAILED for line in lines) else 0


def _waiting_line(monitor, moment, pacing=None, documento="NF-e"):
    due = moment.timestamp() if isinstance(moment, datetime.datetime) else moment
    demanded = (pacing or monitor.pacing).nsu_due(monitor.cnpj)[1]
    return RoundLine(monitor.cnpj, ROUND_WAITING, detalhe="próxima consulta a partir das %s%s" % (
        clock_text(due), " (intervalo exigido pela SEFAZ)" if demanded else ""), nome=monitor.nome,
        documento=documento)


def cte_round_lines(monitor, outcome=None):
    """The line of a company's CT-e in a round ([] when its CT-e are not collected): what its CT-e
    query gave in `outcome`, else when it may go."""
    cte = monitor.cte
    if outcome is not None and outcome.cte is not None:
        ran = outcome.cte
        if ran.desligar:
            return [RoundLine(monitor.cnpj, ROUND_FAILED, 0, CTE_OFF_TEXT.format(
                empresa=monitor.nome or format_cnpj_cpf(monitor.cnpj), nsu=ran.desligar), monitor.nome, "CT-e")]
        return [RoundLine(monitor.cnpj, ROUND_FAILED if ran.error else ROUND_QUERIED, cte.last_added,
                          ran.error[len(CTE_FAILURE_PREFIX):] if ran.error.startswith(CTE_FAILURE_PREFIX)
                          else ran.error, monitor.nome, "CT-e")]
    # A company not asked yet has no CT-e line: the question is the window's.
    due = cte.due(monitor.cnpj)
    if due is None:
        return []
    return [_waiting_line(monitor, due, cte.pacing, "CT-e")]


class _RoundHere:
    """A round answered by the running Monitor: the due companies it waits for."""

    def __init__(self, monitors, report, done, lines, waiting):
        self.monitors = monitors
        self.report = report
        self.done = done
        self.lines = lines
        self.heard = {}
        self.waiting = waiting
        for monitor in waiting:
            listener = functools.partial(self._finished, monitor)
            self.heard[monitor] = listener
            monitor.cycle.finished_listeners.append(listener)

    def _finished(self, monitor, outcome, added):
        self._forget(monitor)
        if outcome.nfe:
            lines = [RoundLine(monitor.cnpj, ROUND_FAILED if outcome.error else ROUND_QUERIED, added, outcome.error,
                               monitor.nome)]
        else:
            lines = [_waiting_line(monitor, monitor.pacing.nsu_due(monitor.cnpj)[0])]
        for line in lines + cte_round_lines(monitor, outcome):
            self.lines.append(line)
            self.report(line.text())

    def _forget(self, monitor):
        listener = self.heard.pop(monitor, None)
        if listener in monitor.cycle.finished_listeners:
            monitor.cycle.finished_listeners.remove(listener)
        if monitor in self.waiting:
            self.waiting.remove(monitor)

    def check(self):
        """Ends the round once every company it waits for was heard of (or will not be queried now)."""
        now = self.monitors.env.now()
        for monitor in list(self.waiting):
            cycle = monitor.cycle
            if cycle.query_running:
                continue
            if not cycle.monitoring:
                self._forget(monitor)
                line = RoundLine(monitor.cnpj, ROUND_WAITING, detalhe="o monitoramento foi parado no monitor",
                                 nome=monitor.nome)
            elif cycle.next_query_at is not None and cycle.next_query_at > now:
                # The service's rules moved its turn (nothing was sent).
                self._forget(monitor)
                line = _waiting_line(monitor, cycle.next_query_at)
            else:
                continue
            self.lines.append(line)
            self.report(line.text())
        if self.waiting:
            return False
        self.done(round_exit_code(self.lines))
        return True


def _same_file(path, other):
    if not path or not other:
        return False
    try:
        return os.path.samefile(path, other)
    except OSError:
        return os.path.normcase(os.path.abspath(path)) == os.path.normcase(os.path.abspath(other))


# The queries a 656 answered, as the log names them.
BLOCK_KINDS = {"nsu": "NSU", "chave": "chave", "cte_nsu": "NSU de CT-e", "cte_chave": "NSU avulso de CT-e"}


def block_log_line(now, cnpj, kind, others):
    """One line of the 656 log: when, which CNPJ and query, the other CNPJs of its base asked in the hour before."""
    asked = ", ".join("%s às %s" % (format_cnpj_cpf(other),
                                    datetime.datetime.fromtimestamp(moment).strftime("%H:%M:%S"))
                      for moment, other in others) or "nenhum"
    return "%s 656 para %s (consulta por %s); outros CNPJs da raiz %s consultados na hora anterior: %s" % (
        now.strftime("%Y-%m-%d %H:%M:%S"), format_cnpj_cpf(cnpj), BLOCK_KINDS.get(kind, kind),
        format_cnpj_cpf(cnpj)[:10], asked)


def append_block_log(path, line):
    """Appends a line; the file is started anew (the old one kept as .1) past BLOCK_LOG_MAX_BYTES."""
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path) and os.path.getsize(path) > BLOCK_LOG_MAX_BYTES:
            os.replace(path, path + ".1")
        with open(path, "a", encoding="utf-8", newline="\r\n") as handle:
            handle.write(line + "\n")
    except OSError:
        pass  # the record helps checking the rule; the block itself is kept by the pacing


# --------------------------------------------------------------------------
# One round of queries with no window
# --------------------------------------------------------------------------

ROUND_NONE_TEXT = "Nenhuma empresa ativa para consultar."


def round_query(monitors, monitor, wait):
    """One company's turn in a round with no window: its queries by NSU (NF-e, then CT-e) that are
    due, when its setup passes the checks again; gives its RoundLines, the NF-e one and the CT-e
    one. `wait(until)` runs the posted calls until `until()`."""
    env, cycle, cnpj = monitors.env, monitor.cycle, monitor.cnpj
    due, _demanded = monitor.pacing.nsu_due(cnpj)
    if due - env.now().timestamp() >= 1 and not monitor.cte.may_query(cnpj):
        return [_waiting_line(monitor, due)] + cte_round_lines(monitor)
    try:
        setup = monitor.stored_setup()
        check = check_setup(setup.cnpj, setup.cert, setup.password, env.certificate_now())
    except ValueError as exc:
        return [RoundLine(cnpj, ROUND_FAILED, detalhe=str(exc), nome=monitor.nome)]
    monitor.keep_certificate_facts(check.facts)
    nome = monitor.nome
    heard = []

    def finished(outcome, added):
        heard.append((outcome, added))

    cycle.finished_listeners.append(finished)
    # Nobody reads a notification now: the deadlines stay to be told by the window.
    cycle.after_query = functools.partial(monitor.manifestations.after_query, announce=False)
    try:
        with monitor.feedback.holding() as held:
            cycle.start_query(manual=False)
            if not cycle.query_running:
                return [RoundLine(cnpj, ROUND_FAILED, detalhe=" ".join(_held_texts(
                    held, ("showerror", "showwarning", "showinfo"))) or "a consulta não pôde começar.", nome=nome)]
            # The query, then what it started (the automatic Ciência) ends before the next company.
            wait(lambda: bool(heard) and not monitor.busy())
    finally:
        cycle.finished_listeners.remove(finished)
    outcome, added = heard[0]
    if not outcome.nfe:
        line = _waiting_line(monitor, due)
    elif outcome.error:
        line = RoundLine(cnpj, ROUND_FAILED, added, outcome.error, nome)
    else:
        line = RoundLine(cnpj, ROUND_QUERIED, added, "", nome)
    return [line] + cte_round_lines(monitor, outcome)


def run_round(monitors, report, wait):
    """One round with no window over every listed company: `report(text)` for each line; gives the lines."""
    lines = []
    for entry in list(monitors.entries):
        monitor = monitors.monitor(entry)
        if monitor is None or entry.estado == DANIFICADA:
            line = RoundLine(entry.cnpj, ROUND_FAILED, detalhe="pasta danificada (%s): %s"
                             % (entry.folder.path, entry.problema))
        elif entry.estado != ATIVA:
            continue
        else:
            for line in round_query(monitors, monitor, wait):
                lines.append(line)
                report(line.text())
            continue
        lines.append(line)
        report(line.text())
    if not lines:
        report(ROUND_NONE_TEXT)
    return lines


# --------------------------------------------------------------------------
# One Monitor at a time
# --------------------------------------------------------------------------

INSTANCE_LOCK_FILE = os.path.join(DATA_DIR, "monitor.lock")
INSTANCE_SECTION = "instancia"
INSTANCE_REPLY_SECONDS = 3
# How long a start waits for the running Monitor to answer, or to end after being asked to.
INSTANCE_FIND_SECONDS = 5
INSTANCE_TAKEOVER_SECONDS = 30
SHOW_COMMAND = "mostrar"
QUIT_COMMAND = "encerrar"
ROUND_COMMAND = "consultar"
# A start that finds a round of queries with no window holding the data folder waits this long for its end.
INSTANCE_ROUND_WAIT_SECONDS = 10 * 60
# While a round runs in the Monitor its caller hears something at least this often...
ROUND_KEEPALIVE_SECONDS = 20
# ...and gives up after this long without a word.
ROUND_SILENCE_SECONDS = 5 * 60
ROUND_ELSEWHERE_TEXT = "Outra consulta pela linha de comando já está em andamento; nada foi consultado."
ROUND_OTHER_VERSION_TEXT = ("O monitor em execução é de outra versão e não atende a consulta pela linha de "
                            "comando; nada foi consultado. Ele continua monitorando as empresas por conta "
                            "própria.")
ROUND_NO_ANSWER_TEXT = "O monitor em execução não respondeu; nada foi consultado."
ROUND_REFUSED_TEXT = "O monitor em execução recusou a consulta; nada foi consultado."
ROUND_CUT_TEXT = "O monitor em execução deixou de responder durante a consulta."
ROUND_RUNNING_TEXT = ("Uma consulta pela linha de comando (--consultar) está em andamento há mais de %d minutos. "
                      "Abra o monitor novamente quando ela terminar." % (INSTANCE_ROUND_WAIT_SECONDS // 60))
ALREADY_RUNNING_TEXT = "O %s já está em execução. Use o ícone na área de notificação para abri-lo." % APP_TITLE
OLD_VERSION_STAYED_TEXT = ("A versão anterior do %s continua em execução e não encerrou. Encerre-a pelo "
                           "ícone na área de notificação (Encerrar monitor) e abra o monitor novamente." % APP_TITLE)


def program_fingerprint(path=None):
    """SHA-256 of this script's bytes: a start of another version differs from the running one."""
    with open(path or os.path.realpath(os.path.abspath(__file__)), "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def _peek_monitor_section(name):
    # Another process's view of the state file: it only reads, so a file it
    # cannot read is simply not there yet (setting it aside is its owner's call).
    try:
        with open(MONITOR_STATE_FILE, "r", encoding="utf-8-sig") as handle:
            state = json.loads(handle.read())
    except (OSError, ValueError, RecursionError):
        return {}
    section = state.get(name) if isinstance(state, dict) else None
    return section if isinstance(section, dict) else {}


def _lock_exclusively(handle):
    # Held by the operating system for the life of the process: a Monitor that
    # dies, however it dies, leaves no lock behind.
    if sys.platform == "win32":
        import msvcrt

        handle.seek(0)
        msvcrt.locking(handle.fileno(), msvcrt.LK_NBLCK, 1)
    else:
        import fcntl

        fcntl.flock(handle.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)


class MonitorInstance:
    """The one running Monitor of a data folder.

    The first start locks a file in the data folder and answers, on a loopback
    socket, the commands of later starts: show the window, or save and quit
    for a newer version. The port, a secret token and the program's fingerprint
    are in the state file's "instancia" section. `claim` gives:
    - "primeira": this process is the Monitor; `serve` then takes its commands;
    - "entregue": the running Monitor of the same program took over the request;
    - "em_execucao": another Monitor runs and did not answer;
    - "nao_encerrou": an older version was asked to quit and did not;
    - "rodada": a round of queries with no window held the data folder for too long.

    A round of queries with no window (`--consultar`) takes the lock for itself
    (`claim_round`) and marks the section so that a start meanwhile waits for
    its end instead of asking it anything; beside a running Monitor it asks
    that one to run the round (`ask_round`), never one of another version.
    """

    PRIMARY, HANDED_OVER, RUNNING, OLD_STAYED, ROUND = "primeira", "entregue", "em_execucao", "nao_encerrou", "rodada"

    def __init__(self, fingerprint, lock_path=None, load=None, save=None,
                 find_seconds=None, takeover_seconds=None, sleep=time.sleep, round_seconds=None):
        self.fingerprint = fingerprint
        self.lock_path = lock_path or INSTANCE_LOCK_FILE
        self._load = load or _peek_monitor_section
        self._save = save or functools.partial(save_state_section, MONITOR_STATE_FILE)
        self.find_seconds = INSTANCE_FIND_SECONDS if find_seconds is None else find_seconds
        self.takeover_seconds = INSTANCE_TAKEOVER_SECONDS if takeover_seconds is None else takeover_seconds
        self.round_seconds = INSTANCE_ROUND_WAIT_SECONDS if round_seconds is None else round_seconds
        self._sleep = sleep
        self._lock_handle = None
        self._listener = None
        self._token = None
        self._handler = None
        self._round_handler = None
        self._pending = []
        self._handler_lock = threading.Lock()

    # ------------------------------------------------ the start that comes second

    def claim(self, command=SHOW_COMMAND):
        """Becomes the running Monitor, or hands `command` (None: nothing) to the one running."""
        deadline = time.monotonic() + self.find_seconds
        while True:
            if self._try_lock():
                self._listen()
                return self.PRIMARY
            running = self._load(INSTANCE_SECTION)
            if running.get("rodada"):
                # A round with no window: it ends by itself and is asked nothing, least of all to quit.
                return self._wait_for_the_lock(self.round_seconds, self.ROUND)
            if running.get("versao") and running.get("versao") != self.fingerprint:
                if self._send(running, QUIT_COMMAND):
                    return self._wait_for_the_lock()
            elif running.get("versao") and (command is None or self._send(running, command)):
                return self.HANDED_OVER
            if time.monotonic() >= deadline:
                return self.RUNNING
            self._sleep(0.1)

    def _wait_for_the_lock(self, seconds=None, otherwise=None):
        deadline = time.monotonic() + (self.takeover_seconds if seconds is None else seconds)
        while time.monotonic() < deadline:
            self._sleep(0.1)
            if self._try_lock():
                self._listen()
                return self.PRIMARY
        return otherwise or self.OLD_STAYED

    def _try_lock(self):
        if self._lock_handle is not None:
            return True
        handle = open(self.lock_path, "a+b")
        try:
            _lock_exclusively(handle)
        except OSError as exc:
            if isinstance(exc, (BlockingIOError, PermissionError)) or exc.errno in (errno.EACCES, errno.EAGAIN,
                                                                                   errno.EDEADLK):
                handle.close()
                return False
            # A folder whose file system cannot lock (some network shares) must
            # not keep the Monitor from starting: it runs unguarded there.
        self._lock_handle = handle
        return True

    def _send(self, running, command):
        """Whether the running Monitor took the command."""
        import socket

        port, token = running.get("porta"), running.get("token")
        if not isinstance(port, int) or not isinstance(token, str) or not 0 < port < 65536:
            return False
        if command == SHOW_COMMAND and sys.platform == "win32" and isinstance(running.get("pid"), int):
            # Windows lets only the foreground process hand the foreground on:
            # this start is it, so the running window may come to the front.
            try:
                import ctypes

                ctypes.windll.user32.AllowSetForegroundWindow(running["pid"])
            except Exception:
                pass
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=INSTANCE_REPLY_SECONDS) as connection:
                connection.sendall(("%s %s\n" % (token, command)).encode("ascii", "replace"))
                reply = connection.recv(16)
        except OSError:
            return False
        return reply.strip() == b"ok"

    # ------------------------------------------------ a round of queries from the command line

    def claim_round(self):
        """Takes the data folder for a round with no window; False when a Monitor (or a round) holds it."""
        if not self._try_lock():
            return False
        try:
            self._save(INSTANCE_SECTION, {"rodada": True, "pid": os.getpid()})
        except Exception:
            pass  # a start meanwhile then only learns that the folder is held
        return True

    def ask_round(self, report):
        """Has the Monitor that holds the data folder run the round, its lines to `report(text)`; gives
        the exit code, or None when the folder came free (this process then holds it: run the round here).

        Nothing is asked of a round or of a Monitor of another version: an older one would not know
        the command, and none is ever asked to quit.
        """
        deadline = time.monotonic() + self.find_seconds
        while True:
            if self._try_lock():
                return None
            running = self._load(INSTANCE_SECTION)
            version = running.get("versao")
            if running.get("rodada"):
                report(ROUND_ELSEWHERE_TEXT)
                return 1
            if version and version != self.fingerprint:
                report(ROUND_OTHER_VERSION_TEXT)
                return 1
            if version:
                return self._round_exchange(running, report)
            if time.monotonic() >= deadline:
                report(ROUND_NO_ANSWER_TEXT)
                return 1
            self._sleep(0.1)

    @staticmethod
    def _round_exchange(running, report):
        import socket

        port, token = running.get("porta"), running.get("token")
        if not isinstance(port, int) or not isinstance(token, str) or not 0 < port < 65536:
            report(ROUND_NO_ANSWER_TEXT)
            return 1
        accepted = False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=INSTANCE_REPLY_SECONDS) as connection:
                connection.sendall(("%s %s\n" % (token, ROUND_COMMAND)).encode("ascii", "replace"))
                reader = connection.makefile("rb")
                if reader.readline(64).strip() != b"aceito":
                    report(ROUND_REFUSED_TEXT)
                    return 1
                accepted = True
                connection.settimeout(ROUND_SILENCE_SECONDS)
                while True:
                    line = reader.readline(64 * 1024)
                    if not line:
                        break
                    kind, _space, rest = line.rstrip(b"\r\n").partition(b" ")
                    if kind == b"linha":
                        report(rest.decode("utf-8", "replace"))
                    elif kind == b"fim":
                        return 0 if rest == b"0" else 1
        except OSError:
            pass
        report(ROUND_CUT_TEXT if accepted else ROUND_NO_ANSWER_TEXT)
        return 1

    def _serve_round(self, connection, round_handler):
        # Its own thread: the lines of the round go out as the event loop gives them.
        said = queue.SimpleQueue()
        with connection:
            try:
                connection.settimeout(ROUND_SILENCE_SECONDS)
                connection.sendall(b"aceito\n")
                round_handler(lambda text_: said.put((b"linha", text_)), lambda code: said.put((b"fim", code)))
                while True:
                    try:
                        kind, value = said.get(timeout=ROUND_KEEPALIVE_SECONDS)
                    except queue.Empty:
                        connection.sendall(b"aguarde\n")
                        continue
                    if kind == b"fim":
                        connection.sendall(b"fim %d\n" % (0 if value == 0 else 1))
                        return
                    line = str(value).replace("\r", " ").replace("\n", " ")  # one line, as said
                    connection.sendall(b"linha " + line.encode("utf-8") + b"\n")
            except OSError:
                return

    # ------------------------------------------------ the running Monitor

    def _listen(self):
        import secrets
        import socket

        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        self._listener = listener
        self._token = secrets.token_hex(16)
        try:
            self._save(INSTANCE_SECTION, {"porta": listener.getsockname()[1], "token": self._token,
                                          "versao": self.fingerprint, "pid": os.getpid()})
        except Exception:
            pass  # later starts then only learn that a Monitor runs
        threading.Thread(target=self._accept, args=(listener,), name="instancia-unica", daemon=True).start()

    def _accept(self, listener):
        while True:
            try:
                connection, _address = listener.accept()
            except OSError:
                return  # closed by release()
            try:
                handed = self._answer(connection)
            except Exception:
                handed = False  # one bad caller must not stop the answers to the next
            if not handed:
                connection.close()

    def _answer(self, connection):
        import hmac

        connection.settimeout(INSTANCE_REPLY_SECONDS)
        data = b""
        while b"\n" not in data and len(data) < 256:
            chunk = connection.recv(256)
            if not chunk:
                break
            data += chunk
        token, _space, command = data.split(b"\n")[0].partition(b" ")
        command = command.decode("ascii", "replace")
        if not hmac.compare_digest(token, self._token.encode("ascii")) or command not in (
                SHOW_COMMAND, QUIT_COMMAND, ROUND_COMMAND):
            connection.sendall(b"recusado\n")
            return False
        if command == ROUND_COMMAND:
            with self._handler_lock:
                round_handler = self._round_handler
            if round_handler is None:
                connection.sendall(b"recusado\n")  # the window is not built yet
                return False
            threading.Thread(target=self._serve_round, args=(connection, round_handler), name="rodada",
                             daemon=True).start()
            return True
        with self._handler_lock:
            handler = self._handler
            if handler is None:
                self._pending.append(command)
        if handler is not None:
            handler(command)
        connection.sendall(b"ok\n")
        return False

    def serve(self, handler, round_handler=None):
        """From now on `handler(command)` runs each command, on the listener's thread; earlier ones first.

        `round_handler(report, done)` starts a round asked from the command line: `report(text)` for
        each of its lines and `done(exit code)` at its end, from any thread.
        """
        with self._handler_lock:
            self._handler, pending, self._pending = handler, self._pending, []
            self._round_handler = round_handler
        for command in pending:
            handler(command)

    @staticmethod
    def _stop_listening(listener):
        # Closing alone does not wake an accept() that another thread waits in on Linux.
        try:
            listener.shutdown(2)
        except OSError:
            pass
        listener.close()

    def release(self):
        """Stops answering and frees the lock, so that a waiting start takes over."""
        if self._listener is not None:
            self._stop_listening(self._listener)
            self._listener = None
        if self._lock_handle is not None:
            self._lock_handle.close()
            self._lock_handle = None


def app_command_handler(app):
    """What the running window does with a later start's command (on the listener's thread)."""
    def handle(command):
        if command == QUIT_COMMAND:
            app.quit_app()
        else:
            app.show_window()

    return handle


# --------------------------------------------------------------------------
# Window
# --------------------------------------------------------------------------

# Segoe UI is Windows' own; elsewhere a face of similar width keeps the action
# bar and its read-out within the smallest window.
UI_FONTS = ("Segoe UI", "Liberation Sans", "Arial", "Helvetica")
# Room the company selector keeps in the header for a company's name, in pixels.
SELECTOR_MIN_WIDTH = 340

# Drop-down order of the states; the UF code table gives their codes.
UF_CHOICES = (
    "AC", "AL", "AP", "AM", "BA", "CE", "DF", "ES", "GO", "MA", "MT", "MS", "MG", "PA",
    "PB", "PR", "PE", "PI", "RJ", "RN", "RS", "RO", "RR", "SC", "SP", "SE", "TO",
)


# column, heading, the longest texts it shows, anchor, grows with the window. Each
# column is made as wide as its heading or longest text in the table's own font,
# so nothing is cut whatever the face; a window narrower than all of them
# scrolls the table sideways instead of cutting a column.
# The supplier's column grows with the window; its least width leaves the document's column room
# in the window's usual size.
SHOWN_COLUMNS = (
    ("doc", "DOC", ("NF-e",) + tuple(MODELOS_CTE.values()), "center", False),
    ("emissao", "DATA", ("00/00/0000 00:00",), "center", False),
    ("numero", "Nº NF", ("000000000",), "center", False),
    ("serie", "SÉRIE", ("000",), "center", False),
    ("fornecedor", "FORNECEDOR", ("Fornecedor Ltda",), "w", True),
    ("cnpj", "CNPJ", ("00.000.000/0000-00", "12.ABC.345/01DE-35"), "center", False),
    ("valor", "VALOR", ("9.999.999,99",), "e", False),
    ("lancamento", "STATUS", tuple(STATE_WORDS.values()) + tuple(SETTLING_WORDS.values())
     + tuple(word for pair in SUBSTITUICAO_STATUS.values() for word in pair), "center", False),
    ("manifestacao", "MANIFESTAÇÃO", tuple(MANIFESTACAO_WORDS.values()), "center", False),
    ("xml", "XML", tuple(XML_WORDS.values()), "center", False),
)
# The notes awaiting manifestation are listed with their deadline where the
# manifestation (a Ciência for every one of them) stands, and none of them is
# cancelled, so their STATUS column is as wide as the words they can show.
PRAZO_COLUMN = ("prazo", "PRAZO", ("00/00/0000 (venceu há 000 dias)", "00/00/0000 (faltam 00 dias)"), "center",
                False)
AWAITING_STATUS_WORDS = (PENDING_WORD, LAUNCHED_WORD)
COLUMN_PADDING = 20
MANIFESTACAO_MENU = (
    ("Confirmar operação", "210200"),
    ("Desconhecer operação", "210220"),
    ("Operação não realizada", "210240"),
)
AUTO_CIENCIA_TEXT = ("Registrar Ciência automaticamente para novas notas (cada Ciência obriga a empresa "
                     "a uma manifestação conclusiva em até %d dias)" % MANIFESTACAO_PRAZO_DIAS)
# Rows of the table, in pixels: fifteen of them show on an office laptop's screen.
TABLE_ROW_HEIGHT = 25

# The window's size: the design's 1280 x 760 where the screen has room, else
# what the work area (the screen less the taskbar) leaves once the window's
# frame and title bar are counted, so the whole window, status line included,
# is on screen.
WINDOW_SIZE = (1280, 760)
WINDOW_MIN_SIZE = (1040, 640)
WINDOW_FRAME = (16, 38)  # what the system's frame and title bar add, across and down


# Worker and icon threads never call Tk; what they post here is run by the
# event loop, which drains the queue at this period.
CALL_SOON_PERIOD_MS = 25


# The table holds items for the first rows of a search only, and more as the
# user scrolls toward its end: counts and searches always cover every row.
REGISTER_PAGE_ROWS = 100
# The history's saved text is prepared at this pace after start-up...
STORE_PREPARE_PAUSE_MS = 5
# ...and, after another company is chosen, once its table is on screen.
STORE_PREPARE_AFTER_SWITCH_MS = 300


BACKGROUND_START_TEXT = "Monitoramento iniciado. O sistema ficará trabalhando em segundo plano."
START_NOTIFICATION_DELAY_MS = 2500


# The selector's last entry, after the companies.
ADD_COMPANY_ENTRY = "＋ Adicionar empresa…"

# Told once in the status line when the Monitor runs without that part of the system.
TRAY_MISSING_TEXT = "sem ícone na área de notificação (fechar a janela encerra o monitor)"
KEYRING_MISSING_TEXT = "sem cofre de senhas do sistema (a senha não fica salva)"

# The launch button's text and colours (background, under the pointer) for what it does.
LAUNCH_BUTTON_LOOKS = {
    LAUNCH_BOOK: ("MARCAR COMO LANÇADA", "MARCAR %d COMO LANÇADAS", "#d84f5b", "#ef6671"),
    LAUNCH_UNBOOK: ("JÁ LANÇADA", "%d JÁ LANÇADAS", "#18a864", "#22c477"),
    LAUNCH_REVIEW: ("MARCAR COMO REVISADA", "MARCAR %d COMO REVISADAS", "#c9822b", "#dd9840"),
    LAUNCH_NONE: ("CANCELADA", "%d CANCELADAS", "#4c5563", "#5b6575"),
}


def countdown_short_text(text_):
    """The cycle's read-out without its "Monitoramento automático:", for a narrow window."""
    prefix = "Monitoramento automático: "
    if text_.startswith(prefix):
        rest = text_[len(prefix):]
        return rest[:1].upper() + rest[1:]
    return text_


class WorkArea(NamedTuple):
    """The part of the screen windows may use (the screen less the taskbar), in pixels."""

    x: int
    y: int
    width: int
    height: int


class WindowGeometry(NamedTuple):
    width: int
    height: int
    x: int
    y: int
    min_width: int
    min_height: int


def window_geometry(area):
    """The window's first size and place, and its least size, within the work area."""
    frame_width, frame_height = WINDOW_FRAME
    width = max(1, min(WINDOW_SIZE[0], area.width - frame_width))
    height = max(1, min(WINDOW_SIZE[1], area.height - frame_height))
    x = area.x + max(0, (area.width - frame_width - width) // 2)
    y = area.y + max(0, (area.height - frame_height - height) // 2)
    return WindowGeometry(width, height, x, y, min(WINDOW_MIN_SIZE[0], width), min(WINDOW_MIN_SIZE[1], height))


def _windows_work_area():
    import ctypes
    from ctypes import wintypes

    rect = wintypes.RECT()
    if not ctypes.windll.user32.SystemParametersInfoW(0x30, 0, ctypes.byref(rect), 0):  # SPI_GETWORKAREA
        return None
    return WorkArea(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top)


def _x11_work_area():
    # The window manager publishes it on the root window; without one there is none.
    if not os.environ.get("DISPLAY"):
        return None
    from Xlib import display as xdisplay

    connection = xdisplay.Display()
    try:
        root = connection.screen().root
        value = root.get_full_property(connection.intern_atom("_NET_WORKAREA"), 0)
        if value is None or len(value.value) < 4:
            return None
        x, y, width, height = (int(number) for number in value.value[:4])
        return WorkArea(x, y, width, height)
    finally:
        connection.close()


def screen_work_area_later():
    """Asks the system for the work area on a thread of its own (reaching the window
    system takes a moment); gives the function that waits for the answer, given the root."""
    probe = _windows_work_area if sys.platform == "win32" else _x11_work_area
    found = {}

    def ask():
        try:
            found["area"] = probe()
        except Exception:
            pass

    thread = threading.Thread(target=ask, name="area-de-trabalho", daemon=True)
    thread.start()

    def area(root):
        thread.join(SYSTEM_SERVICE_TIMEOUT_SECONDS)
        got = found.get("area")
        if got is None or got.width <= 0 or got.height <= 0:
            got = WorkArea(0, 0, root.winfo_screenwidth(), root.winfo_screenheight())
        return got

    return area


def ask_yes_no_dont_ask(parent, title, text):
    """A modal yes/no question with a "Não perguntar novamente" box: (answer, don't ask again).

    "Não perguntar novamente" counts only with "Sim"; closing the box answers no.
    """
    dialog = tk.Toplevel(parent)
    dialog.title(title)
    dialog.transient(parent)
    dialog.resizable(False, False)
    result = {"answer": False}
    dont_ask = tk.BooleanVar(dialog, False)
    frame = ttk.Frame(dialog, padding=16)
    frame.pack(fill="both", expand=True)
    ttk.Label(frame, text=text, wraplength=420, justify="left").pack(anchor="w")
    ttk.Checkbutton(frame, text="Não perguntar novamente", variable=dont_ask).pack(anchor="w", pady=(12, 0))
    buttons = ttk.Frame(frame)
    buttons.pack(anchor="e", pady=(12, 0))

    def close(answer):
        result["answer"] = answer
        result["dont_ask"] = bool(answer and dont_ask.get())
        dialog.destroy()

    ttk.Button(buttons, text="Sim", command=lambda: close(True)).pack(side="left", padx=(0, 8))
    ttk.Button(buttons, text="Não", command=lambda: close(False)).pack(side="left")
    dialog.protocol("WM_DELETE_WINDOW", lambda: close(False))
    dialog.grab_set()
    parent.wait_window(dialog)
    return result["answer"], result.get("dont_ask", False)


def justification_count_text(value):
    """The justification box's live count: the characters the event will carry, and the bounds."""
    count = len(justification_line(value))
    if count < XJUST_MIN_CHARS:
        return "%d caracteres (faltam %d para o mínimo de %d)" % (count, XJUST_MIN_CHARS - count, XJUST_MIN_CHARS)
    if count > XJUST_MAX_CHARS:
        return "%d caracteres (%d acima do máximo de %d)" % (count, count - XJUST_MAX_CHARS, XJUST_MAX_CHARS)
    return "%d de %d caracteres" % (count, XJUST_MAX_CHARS)


class JustificationDialog:
    """The box that takes an "Operação não Realizada"'s justification (or, with `prompt`, the
    taker's disagreement's): it names the note, takes several lines (sent as one), counts as
    the user types and lets "Registrar" go only with 15 to 255 characters. `result` is the
    text, or None after "Cancelar"."""

    def __init__(self, parent, title, note, prompt=None):
        self.result = None
        dialog = self.dialog = tk.Toplevel(parent)
        dialog.title(title)
        dialog.transient(parent)
        dialog.resizable(False, False)
        frame = ttk.Frame(dialog, padding=16)
        frame.pack(fill="both", expand=True)
        ttk.Label(frame, text=prompt or "Justificativa da Operação não Realizada da %s:" % note, wraplength=460,
                  justify="left").pack(anchor="w")
        self.text = tk.Text(frame, width=60, height=5, wrap="word", undo=True, font=("TkTextFont",))
        self.text.pack(fill="both", expand=True, pady=(8, 4))
        self.count = ttk.Label(frame, text=justification_count_text(""))
        self.count.pack(anchor="w")
        buttons = ttk.Frame(frame)
        buttons.pack(anchor="e", pady=(12, 0))
        self.ok = ttk.Button(buttons, text="Registrar", command=self.accept, state="disabled")
        self.ok.pack(side="left", padx=(0, 8))
        ttk.Button(buttons, text="Cancelar", command=self.cancel).pack(side="left")
        self.text.bind("<<Modified>>", self._changed, add="+")
        dialog.protocol("WM_DELETE_WINDOW", self.cancel)
        dialog.bind("<Escape>", lambda event: self.cancel())
        self.text.focus_set()
        # Over the middle of the window it belongs to.
        dialog.update_idletasks()
        x = parent.winfo_rootx() + max(0, (parent.winfo_width() - dialog.winfo_reqwidth()) // 2)
        y = parent.winfo_rooty() + max(0, (parent.winfo_height() - dialog.winfo_reqheight()) // 3)
        dialog.geometry("+%d+%d" % (x, y))

    def value(self):
        return self.text.get("1.0", "end-1c")

    def _changed(self, event=None):
        self.text.edit_modified(False)
        count = len(justification_line(self.value()))
        self.count.configure(text=justification_count_text(self.value()))
        self.ok.configure(state="normal" if XJUST_MIN_CHARS <= count <= XJUST_MAX_CHARS else "disabled")

    def accept(self):
        count = len(justification_line(self.value()))
        if XJUST_MIN_CHARS <= count <= XJUST_MAX_CHARS:
            self.result = self.value()
            self.dialog.destroy()

    def cancel(self):
        self.result = None
        self.dialog.destroy()

    def run(self, parent):
        self.dialog.grab_set()
        parent.wait_window(self.dialog)
        return self.result


class RegisterTable:
    """The notes table: one Treeview item per listed note, made when its row is first
    shown (the first page of a search at once, more as the user scrolls), the
    selection (one note or several) and the user's place kept when the list
    changes, sideways scrolling, and the row menu whose entries follow the notes
    selected."""

    def __init__(self, parent, register, menu_entries, on_open, on_copy, on_select, menu_flags=None,
                 cell_font=None, heading_font=None):
        self.register = register
        self.on_open = on_open
        self.on_select = on_select
        self.menu_flags = menu_flags
        self.view = []            # the rows that pass the search, in register order
        self.view_queries = None  # the search that chose them
        self.filled = 0           # how many of them have their item in the table, from the first
        self._items = {}          # row -> its item
        self._rows = {}           # item -> its row
        self._next_iid = 0
        self._fill_job = None
        self._today = None        # the day the cells' deadlines were counted from
        cell_font = cell_font or tkfont.nametofont("TkDefaultFont", parent)
        heading_font = heading_font or cell_font
        frame = ttk.Frame(parent, style="Panel.TFrame", padding=2)
        frame.pack(fill="both", expand=True)
        frame.columnconfigure(0, weight=1)
        frame.rowconfigure(0, weight=1)
        tree = ttk.Treeview(frame, columns=TREE_COLUMNS, displaycolumns=[c[0] for c in SHOWN_COLUMNS],
                            show="headings", selectmode="extended", height=3)
        for column in TREE_COLUMNS:
            tree.column(column, width=0, minwidth=0, stretch=False)
        self.widths = {}
        for column, heading, longest, anchor, stretch in SHOWN_COLUMNS + (PRAZO_COLUMN,):
            width = max([heading_font.measure(heading)] + [cell_font.measure(text_) for text_ in longest])
            self.widths[column] = width + COLUMN_PADDING
            tree.heading(column, text=heading)
            tree.column(column, width=self.widths[column], minwidth=self.widths[column], anchor=anchor,
                        stretch=stretch)
        self.awaiting_status_width = COLUMN_PADDING + max(
            [heading_font.measure("STATUS")] + [cell_font.measure(word) for word in AWAITING_STATUS_WORDS])
        tree.tag_configure("lancada", background="#0f3329", foreground="#c7f7dd")
        tree.tag_configure("nao_lancada", background="#321c27", foreground="#ffd7db")
        tree.tag_configure("cancelada", background="#2b2d33", foreground="#a7adb8")
        tree.tag_configure("cancelada_a_revisar", background="#3a2c12", foreground="#ffd58a")
        tree.tag_configure("dispensada", background="#1d2533", foreground="#b9c6d8")
        tree.tag_configure("prazo_proximo", background="#47310d", foreground="#ffe1a3")
        self.scrollbar = ttk.Scrollbar(frame, orient="vertical", command=tree.yview,
                                       style="Dark.Vertical.TScrollbar")
        self.sideways = ttk.Scrollbar(frame, orient="horizontal", command=tree.xview,
                                      style="Dark.Horizontal.TScrollbar")
        tree.configure(yscrollcommand=self._scrolled, xscrollcommand=self._scrolled_sideways)
        tree.grid(row=0, column=0, sticky="nsew")
        self.scrollbar.grid(row=0, column=1, sticky="ns")
        self.sideways.grid(row=1, column=0, sticky="ew")
        tree.bind("<Double-Button-1>", self._double_click)
        tree.bind("<Control-c>", on_copy)
        tree.bind("<Control-C>", on_copy)
        tree.bind("<Button-3>", self.show_menu)
        tree.bind("<<TreeviewSelect>>", on_select)
        self.tree = tree
        self.menu = tk.Menu(tree, tearoff=0)
        self.menu_index = {}      # action name -> its entry's index
        for entry in menu_entries:
            if entry is None:
                self.menu.add_separator()
                continue
            name, label, command = entry
            self.menu.add_command(label=label, command=command)
            self.menu_index[name] = self.menu.index("end")

    # Cells go to Tk as a list object, never through string quoting, so any text in a note is safe.
    # The table shows them for reading (VALOR as money, the CNPJ masked); the register keeps them as stored.
    def _put(self, command, iid, row, *where):
        today = self._today or self.register.today()
        cells = self.register.cells(row, today)
        self.tree.tk.call(str(self.tree), command, *where, iid, "-values", shown_cells(cells), "-tags",
                          self.register.tag(row, today))

    def _item(self, row):
        """The item of a listed row; one that has none yet is made at the end of the table."""
        iid = self._items.get(row)
        if iid is None:
            self._next_iid += 1
            iid = "n%d" % self._next_iid
            self._put("insert", iid, row, "", "end", "-id")
            self._items[row], self._rows[iid] = iid, row
        return iid

    def use(self, register):
        """Shows another register (another company's): the items of the last one go."""
        self.cancel()
        children = self.tree.get_children("")
        if children:
            self.tree.delete(*children)
        self.register = register
        self.view, self.view_queries, self.filled = [], None, 0
        self._items, self._rows = {}, {}

    def kept_place(self):
        """The user's place by the notes' keys, which outlive the items: (selected keys, key at the top
        of the view, rows filled)."""
        selected, top, filled = self.place()
        keys = tuple(self._rows[item].key for item in selected if item in self._rows)
        return keys, self._rows[top].key if top in self._rows else "", filled

    def show_kept(self, queries, kept):
        """Lists the search's rows at a place `kept_place` gave, in a register that may have been read anew."""
        selected_keys, top_key, filled = kept
        wanted = set(selected_keys) | ({top_key} if top_key else set())
        found = {}
        if wanted:
            rows = self.register.search(queries)
            for index, row in enumerate(rows):
                if row.key in wanted:
                    found.setdefault(row.key, index)
            # Items in list order up to the farthest one wanted, as scrolling would have made them.
            for row in rows[:max(found.values(), default=-1) + 1]:
                self._item(row)
            found = {key: self._items[rows[index]] for key, index in found.items()}
        selected = tuple(found[key] for key in selected_keys if key in found)
        self.show(queries, (selected, found.get(top_key, ""), filled))

    def sync(self):
        """The items of the rows the register changed follow them; those no longer listed go."""
        for row, listed in self.register.take_stale():
            iid = self._items.get(row)
            if iid is None:
                continue
            if listed:
                self._put("item", iid, row)
            else:
                del self._items[row], self._rows[iid]
                self.tree.delete(iid)

    def new_day(self):
        """The deadlines count from another day: every item's cells are written again."""
        self._today = self.register.today()
        for row, iid in self._items.items():
            self._put("item", iid, row)

    def cells(self, iid):
        """The cells of an item as the register holds them (None for no item)."""
        row = self._rows.get(iid)
        return self.register.cells(row) if row is not None else None

    def place(self):
        """What a change of the list keeps: the selected items, the item at the top of the view
        ("" at the very top) and how many rows are filled."""
        children = self.tree.get_children("")
        index = round(float(self.tree.yview()[0]) * len(children))
        top = children[index] if 0 < index < len(children) else ""
        return self.tree.selection(), top, self.filled

    def show(self, queries, place=None):
        """Lists the rows that pass the search, the first page of them as items.

        With a `place` (from `place`) the selection, the row at the top of the view
        and the rows already filled stay; without one the table starts at its top.
        """
        self._today = self.register.today()
        rows = self.register.search(queries)
        self.view, self.view_queries = rows, queries
        selected, top, filled = place or ((), "", 0)
        count = max(REGISTER_PAGE_ROWS, filled)
        positions = {row: index for index, row in enumerate(rows)} if (selected or top) else {}
        for item in tuple(selected) + (top,):
            row = self._rows.get(item)
            if row is not None and row in positions:
                count = max(count, positions[row] + 1)
        count = min(count, len(rows))
        items = [self._item(row) for row in rows[:count]]
        self.tree.set_children("", *items)
        self.filled = count
        shown = set(items)
        kept = tuple(item for item in selected if item in shown)
        if self.tree.selection() != kept:
            self.tree.selection_set(kept)
        self.tree.yview_moveto(0)
        if top in shown:
            self.tree.update_idletasks()  # the view's scroll range must count the rows just placed
            self.tree.yview_scroll(items.index(top), "units")

    def _scrolled(self, first, last):
        self.scrollbar.set(first, last)
        if self._fill_job is None and self.filled < len(self.view) and (
                (1.0 - float(last)) * self.filled < REGISTER_PAGE_ROWS / 2):
            self._fill_job = self.tree.after_idle(self._fill_more)

    def _scrolled_sideways(self, first, last):
        # The sideways bar shows only while the columns are wider than the table.
        self.sideways.set(first, last)
        needed = float(first) > 0.0 or float(last) < 1.0
        if needed != bool(self.sideways.winfo_manager()):
            if needed:
                self.sideways.grid()
            else:
                self.sideways.grid_remove()

    def _fill_more(self):
        """Adds the next page of the search's rows below the last one shown."""
        self._fill_job = None
        rows = self.view[self.filled:self.filled + REGISTER_PAGE_ROWS]
        for row in rows:
            iid = self._items.get(row)
            if iid is None:
                self._item(row)
            else:
                self.tree.move(iid, "", "end")
        self.filled += len(rows)

    def cancel(self):
        if self._fill_job is not None:
            self.tree.after_cancel(self._fill_job)
            self._fill_job = None

    def selected_item(self):
        """The first item selected, "" with none."""
        selection = self.tree.selection()
        return selection[0] if selection else ""

    def selected_keys(self):
        """The keys of the notes selected, in the table's order."""
        keys = []
        for item in self.tree.selection():
            row = self._rows.get(item)
            if row is not None and len(row.key) == 44:
                keys.append(row.key)
        return keys

    def selected_key(self):
        """The key of the one note selected, "" with none, several or an item without a note."""
        selection = self.tree.selection()
        row = self._rows.get(selection[0]) if len(selection) == 1 else None
        return row.key if row is not None and len(row.key) == 44 else ""

    def show_prazo_column(self, shown):
        """The deadline in the place of the manifestation, for the notes awaiting one."""
        columns = [column[0] for column in SHOWN_COLUMNS]
        if shown:
            columns[columns.index("manifestacao")] = PRAZO_COLUMN[0]
        if tuple(self.tree.cget("displaycolumns")) != tuple(columns):
            status = self.awaiting_status_width if shown else self.widths["lancamento"]
            self.tree.column("lancamento", width=status, minwidth=status)
            self.tree.configure(displaycolumns=columns)

    def follow_menu(self):
        """The row menu's entries greyed out where they do not apply to the notes selected."""
        if self.menu_flags is None:
            return
        flags = self.menu_flags()
        for name, index in self.menu_index.items():
            self.menu.entryconfigure(index, state="normal" if flags.get(name, True) else "disabled")

    def show_menu(self, event):
        """The row menu for the row under the pointer (which joins no selection it is not part of);
        nothing over empty space."""
        iid = self.tree.identify_row(event.y)
        if not iid:
            return
        if iid not in self.tree.selection():
            self.tree.selection_set(iid)
        self.tree.focus(iid)
        self.tree.focus_set()  # so that Control+C reaches the table next
        self.on_select()
        self.follow_menu()
        try:
            self.menu.tk_popup(event.x_root, event.y_root)
        finally:
            self.menu.grab_release()

    def _double_click(self, event):
        # Only a row is a request: a double click on a heading, a column's edge or
        # the empty area below the rows must not act on the selected note.
        iid = self.tree.identify_row(event.y)
        if not iid or self.tree.identify_region(event.x, event.y) not in ("cell", "tree"):
            return "break"
        self.tree.selection_set(iid)
        self.tree.focus(iid)
        return self.on_open(event)


class CompanyView(NamedTuple):
    """What the window keeps of a company while another is shown: its search and the user's place."""

    desde: str
    ate: str
    supplier: str
    number: str
    key: str
    card: str      # the card whose notes the table lists
    place: tuple   # RegisterTable.kept_place
    familia: str = ""  # the document family's choice, as the filter shows it


def integration_folder_text(company):
    """What the setup panel shows of the company's integration folder."""
    pasta = company.handoff.pasta if company is not None else ""
    if not pasta:
        return "Integração: nenhuma"
    # The folder's own name (the whole path is told when it is chosen, and in every failure).
    name = os.path.basename(os.path.normpath(pasta)) or pasta
    return "Integração: %s" % (name if len(name) <= 14 else "…" + name[-13:])


def previous_month(today):
    return month_of_day(today.replace(day=1) - datetime.timedelta(days=1))


class ExportDialog:
    """EXPORTAR's questions: the company (the one shown, or all), the month or a date range, the
    DANFEs, where to save. The export itself is `Exports`'."""

    def __init__(self, app):
        self.app = app
        root = app.root
        self.window = window = tk.Toplevel(root)
        window.title("Exportar notas")
        window.configure(bg="#0b1c2f")
        window.transient(root)
        frame = ttk.Frame(window, style="Panel.TFrame", padding=14)
        frame.pack(fill="both", expand=True)
        self.todas = tk.BooleanVar(window, False)
        self.mes = tk.StringVar(window, previous_month(app.env.now().date()))
        self.inicio = tk.StringVar(window, "")
        self.fim = tk.StringVar(window, "")
        self.danfe = tk.BooleanVar(window, False)
        self.destino = tk.StringVar(window, documents_folder())
        row = 0
        ttk.Label(frame, text="Empresa", style="Muted.TLabel").grid(row=row, column=0, sticky="w")
        ttk.Radiobutton(frame, text=company_label(app.company.nome, app.company.cnpj), variable=self.todas,
                        value=False, style="Panel.TRadiobutton").grid(row=row, column=1, columnspan=3, sticky="w")
        row += 1
        self.all_button = ttk.Radiobutton(frame, text="Todas as empresas", variable=self.todas, value=True,
                                          style="Panel.TRadiobutton")
        self.all_button.grid(row=row, column=1, columnspan=3, sticky="w")
        if not app.companies.several():
            self.all_button.state(["disabled"])
        row += 1
        ttk.Label(frame, text="Mês (AAAA-MM)", style="Muted.TLabel").grid(row=row, column=0, sticky="w", pady=(8, 0))
        ttk.Entry(frame, textvariable=self.mes, width=10, style="Dark.TEntry").grid(
            row=row, column=1, sticky="w", pady=(8, 0))
        row += 1
        ttk.Label(frame, text="ou de (dd/mm/aaaa)", style="Muted.TLabel").grid(row=row, column=0, sticky="w")
        ttk.Entry(frame, textvariable=self.inicio, width=12, style="Dark.TEntry").grid(row=row, column=1, sticky="w")
        ttk.Label(frame, text="até", style="Muted.TLabel").grid(row=row, column=2, sticky="w", padx=6)
        ttk.Entry(frame, textvariable=self.fim, width=12, style="Dark.TEntry").grid(row=row, column=3, sticky="w")
        row += 1
        ttk.Checkbutton(frame, text="Incluir os DANFEs em PDF", variable=self.danfe,
                        style="Panel.TCheckbutton").grid(row=row, column=0, columnspan=4, sticky="w", pady=(8, 0))
        row += 1
        ttk.Label(frame, text="Salvar em", style="Muted.TLabel").grid(row=row, column=0, sticky="w", pady=(8, 0))
        ttk.Entry(frame, textvariable=self.destino, width=40, style="Dark.TEntry").grid(
            row=row, column=1, columnspan=3, sticky="ew", pady=(8, 0))
        ttk.Button(frame, text="Escolher", style="Mini.TButton", command=self.choose_destino).grid(
            row=row, column=4, padx=(6, 0), pady=(8, 0))
        row += 1
        buttons = ttk.Frame(frame, style="Panel.TFrame")
        buttons.grid(row=row, column=0, columnspan=5, sticky="e", pady=(12, 0))
        ttk.Button(buttons, text="Cancelar", style="Ghost.TButton", command=window.destroy).pack(side="left")
        ttk.Button(buttons, text="EXPORTAR", style="MiniBlue.TButton", command=self.export).pack(
            side="left", padx=(6, 0))
        window.geometry("+%d+%d" % (root.winfo_rootx() + 60, root.winfo_rooty() + 60))

    def choose_destino(self):
        path = filedialog.askdirectory(parent=self.window, title="Salvar a exportação em", mustexist=True,
                                       initialdir=self.destino.get() or None)
        if path:
            self.destino.set(path)

    def export(self):
        """Starts the export asked; the dialog closes once it runs."""
        app = self.app
        try:
            periodo = export_period(self.mes.get(), self.inicio.get(), self.fim.get())
        except ValueError as exc:
            app.message("showerror", "Exportar", str(exc))
            return False
        companies = app.companies.listed_monitors() if self.todas.get() else [app.company]
        companies = [company for company in companies if company.cnpj]
        if app.exports.start(companies, periodo, self.destino.get().strip(), self.danfe.get()):
            self.window.destroy()
            return True
        return False


class App:
    """The Monitor's window: it builds the widgets, owns the Tk variables, timers and
    dialogs, and wires them to the companies' capabilities, whose Feedback it is.

    It shows one company at a time (`company`, chosen in the header's selector);
    the register, the search, the cards and the buttons act on it, and each
    company keeps its search and place while another is shown. The setup panel
    edits the shown company, or a new one (`form_company` None).
    """

    def __init__(self, root, argv=None, env=None, folder=None, work_area=None):
        self.root = root
        self.env = env or Env()
        args = sys.argv[1:] if argv is None else list(argv)
        self.background_mode = "--background" in args
        root.title(APP_TITLE)
        # Asked at once and read once the window is built, so that start-up does not wait for it.
        work_area_of = (lambda _root: work_area) if work_area else screen_work_area_later()
        root.configure(bg="#06111f")

        self._notices, self._notices_announced, self._monitoring_shown = (), False, False
        self.timer_job = self._drain_job = self._store_job = self._selector_job = None
        self.credentials = CredentialStore(on_lost=self._credential_store_lost)
        self.companies = CompanyMonitors(Companies(folder.path if folder is not None else DATA_DIR), self.env,
                                         self, self.credentials)
        self.companies.setup_source = self._form_setup
        self.companies.load()
        self.scheduler = self.companies.scheduler
        self.company = self._first_company()
        self.companies.shown = self.form_company = self.company
        self.views = {}  # folder path -> CompanyView of the companies not shown
        self.tray = TrayPresence(self.env, self.company.folder, self._show_window_now, self._end_program,
                                 on_lost=lambda: self._say_missing(TRAY_MISSING_TEXT))
        config = self.company.config
        self.cnpj = tk.StringVar(root, cnpj_as_typed(config_text(config, "cnpj", "")))
        self.cert = tk.StringVar(root, config_text(config, "cert", ""))
        self.password = tk.StringVar(root, "")
        self.nome = tk.StringVar(root, self.company.nome)
        self.setup_note = tk.StringVar(root, certificate_note(self.company.sidecar))
        self.integration_text = tk.StringVar(root, integration_folder_text(self.company))
        self.exports = Exports(self.env, self)
        self.selector_value = tk.StringVar(root, "")
        self.ult_nsu = tk.StringVar(root, self.company.cycle.ult_nsu)
        self.uf = tk.StringVar(root, config_text(config, "uf", "MS"))
        self.status = tk.StringVar(root, "Sistema pronto")
        self.save_password = tk.BooleanVar(root, True)
        self.auto_status = tk.StringVar(root, "Monitoramento automático: parado")
        self.filter_from = tk.StringVar(root, "")
        self.filter_to = tk.StringVar(root, "")
        self.filter_supplier = tk.StringVar(root, "")
        self.filter_nf = tk.StringVar(root, "")
        self.filter_key = tk.StringVar(root, "")
        self.filter_family = tk.StringVar(root, FAMILIA_CHOICES[0][1])
        self.card = CARD_TOTAL  # the card whose notes the table lists
        self.total_text = tk.StringVar(root, "0")
        self.pending_text = tk.StringVar(root, "0")
        self.launched_text = tk.StringVar(root, "0")
        self.filtered_text = tk.StringVar(root, "0")
        self.cancelled_text = tk.StringVar(root, "0")
        self.awaiting_text = tk.StringVar(root, "0")
        self.auto_ciencia = tk.BooleanVar(root, self.company.register.obligations.option(AUTO_CIENCIA_OPTION))
        self._shown_day = self.company.register.today()

        families = set(tkfont.families(root))
        self.ui_font = next((name for name in UI_FONTS if name in families), UI_FONTS[0])
        if self.ui_font != UI_FONTS[0]:
            # The theme's own texts follow the same face, as they do on Windows.
            for name in ("TkDefaultFont", "TkTextFont", "TkHeadingFont", "TkMenuFont"):
                tkfont.nametofont(name, root).configure(family=self.ui_font)
        self._define_styles()
        self._build_window()
        self.geometry = window_geometry(work_area_of(root))
        root.geometry("%dx%d+%d+%d" % self.geometry[:4])
        root.minsize(self.geometry.min_width, self.geometry.min_height)
        restored = self.company.register.restore()
        self.table.show(self._filter_queries())
        if restored:
            self.status.set("Histórico carregado: %d NF-e. Aguardando novas notas." % restored)
        # The stores' saved text is made in small steps while the user works, not at the first save.
        self._store_steps = self.company.register.store_steps()
        self._store_job = root.after(STORE_PREPARE_PAUSE_MS, self._prepare_store)
        self.update_counts()
        if self.company.cycle.notice:
            self.status.set(self.company.cycle.notice)
        self.refresh_selector()
        self._cnpj_entry_state()
        self.company.rebuild.at_start()
        for company in self.companies.listed_monitors():
            company.handoff.request()  # what waited for its integration folder, and what came meanwhile
        if setup_missing(self.cnpj.get(), self.cert.get()):
            self.show_config_panel()
        root.protocol("WM_DELETE_WINDOW", self.close_window)
        root.bind("<Destroy>", self._on_destroy, add="+")
        root.report_callback_exception = self._report_callback_exception
        self._drain_calls()
        self.start_tray()
        saved = saved_password(config, self.credentials)
        if saved:
            self.password.set(saved)
            self.company.password = saved
        if self.background_mode and self.can_autostart():
            root.after(800, self.auto_begin)
            root.after(1200, self.hide_window)
        root.after_idle(self._tell_expiring_certificates)
        if not self.background_mode:
            root.after_idle(self._ask_cte)

    # ---------------------------------------------------------------- styles

    def _define_styles(self):
        style = ttk.Style(self.root)
        try:
            style.theme_use("clam")
        except tk.TclError:
            pass
        bold9 = (self.ui_font, 9, "bold")
        style.configure("App.TFrame", background="#06111f")
        style.configure("Panel.TFrame", background="#0b1c2f")
        style.configure("Card.TFrame", background="#0d2239")
        style.configure("CardActive.TFrame", background="#164e78")
        style.configure("Title.TLabel", background="#06111f", foreground="#f5f9ff", font=(self.ui_font, 17, "bold"))
        style.configure("Sub.TLabel", background="#06111f", foreground="#95abc2", font=(self.ui_font, 10))
        style.configure("Countdown.TLabel", background="#06111f", foreground="#95abc2", font=(self.ui_font, 9))
        style.configure("Panel.TLabel", background="#0b1c2f", foreground="#e8f2ff")
        style.configure("Muted.TLabel", background="#0b1c2f", foreground="#89a1ba")
        style.configure("Panel.TCheckbutton", background="#0b1c2f", foreground="#e8f2ff")
        style.map("Panel.TCheckbutton", background=[("active", "#0b1c2f")], foreground=[("disabled", "#5d7590")])
        style.configure("Panel.TRadiobutton", background="#0b1c2f", foreground="#e8f2ff")
        style.map("Panel.TRadiobutton", background=[("active", "#0b1c2f")], foreground=[("disabled", "#5d7590")])
        for prefix, background in (("", "#0d2239"), ("Active", "#164e78")):
            style.configure("Card%sNum.TLabel" % prefix, background=background, foreground="#ffffff",
                            font=(self.ui_font, 15, "bold"))
            style.configure("Card%sCap.TLabel" % prefix, background=background,
                            foreground="#8fa8c0" if not prefix else "#dcecff", font=(self.ui_font, 8, "bold"))
        for name, background, active, foreground, font, button_padding in (
            ("Primary.TButton", "#20c875", "#39dd8d", "#062414", bold9, (16, 7)),
            ("Blue.TButton", "#1769e8", "#2d7bf0", "white", bold9, (14, 6)),
            ("Ghost.TButton", "#102a45", "#173a5c", "#dcecff", None, (12, 6)),
            ("Mini.TButton", "#102a45", "#173a5c", "#dcecff", None, (10, 3)),
            ("MiniBlue.TButton", "#1769e8", "#2d7bf0", "white", bold9, (12, 3)),
        ):
            options = {"background": background, "foreground": foreground, "padding": button_padding, "borderwidth": 0}
            if font:
                options["font"] = font
            style.configure(name, **options)
            style.map(name, background=[("active", active)])
        # The theme fills an entry's corners with its own light background; the panels' colour hides them.
        style.configure(
            "Dark.TEntry", fieldbackground="#0d2239", foreground="#f2f7fd", padding=5, insertcolor="white",
            bordercolor="#234766", lightcolor="#234766", darkcolor="#234766", background="#0b1c2f",
        )
        # A date that is no date yet is shown as such while it bounds nothing.
        style.configure("Wrong.Dark.TEntry", foreground="#ffb3b8", bordercolor="#a8434e", lightcolor="#a8434e",
                        darkcolor="#a8434e")
        # The drop-down lists (the company selector's, the UF's) in the panels' colours.
        for option, value in (("background", "#0d2239"), ("foreground", "#f2f7fd"),
                              ("selectBackground", "#164e78"), ("selectForeground", "#ffffff")):
            self.root.option_add("*TCombobox*Listbox." + option, value)
        # A field the setup found wrong: the same field edged in red.
        style.configure("Wrong.TEntry", fieldbackground="#0d2239", foreground="#f2f7fd", padding=8,
                        insertcolor="white", bordercolor="#e0525f", lightcolor="#e0525f", darkcolor="#e0525f",
                        background="#0b1c2f")
        style.configure("Wrong.TLabel", background="#0b1c2f", foreground="#ff8f99")
        # The theme draws the arrow on a light button with a light edge; on the dark panel the
        # arrow colour only reads on a field-coloured button edged like the entries.
        style.configure("Dark.TCombobox", fieldbackground="#0d2239", foreground="#f2f7fd", padding=5,
                        arrowcolor="#8fb6d8", background="#0d2239",
                        bordercolor="#234766", lightcolor="#234766", darkcolor="#234766")
        # The theme paints a read-only field light; keep the drop-down dark like the entries.
        style.map("Dark.TCombobox", fieldbackground=[("readonly", "#0d2239")],
                  foreground=[("readonly", "#f2f7fd")], background=[("active", "#102a45")])
        # The theme ignores the border width of the table's field and always draws a light
        # edge around it; in the table's own colour that edge disappears, as intended.
        style.configure("Treeview", background="#0a1c2f", fieldbackground="#0a1c2f", foreground="#eaf3fb",
                        font=(self.ui_font, 10), rowheight=TABLE_ROW_HEIGHT, borderwidth=0,
                        bordercolor="#0a1c2f", lightcolor="#0a1c2f", darkcolor="#0a1c2f")
        # The table's scroll bars in the dashboard's colours rather than the theme's light grey.
        for orient in ("Vertical", "Horizontal"):
            style.configure("Dark.%s.TScrollbar" % orient, background="#102a45", troughcolor="#0a1c2f",
                            bordercolor="#0a1c2f", lightcolor="#102a45", darkcolor="#102a45",
                            arrowcolor="#8fb6d8", gripcount=0)
            style.map("Dark.%s.TScrollbar" % orient, background=[("active", "#173a5c")])
        # Mapping only the selected state lets the row tags' colours show.
        style.map("Treeview", background=[("selected", "#164e78")], foreground=[("selected", "#ffffff")])
        style.configure("Treeview.Heading", background="#102b47", foreground="#9fc4e7", font=bold9,
                        padding=(8, 5), relief="flat")
        style.map("Treeview.Heading", background=[("active", "#153b60")])

    # ---------------------------------------------------------------- layout

    def _build_window(self):
        shell = ttk.Frame(self.root, style="App.TFrame", padding=(16, 10))
        shell.pack(fill="both", expand=True)
        self._build_header(shell)
        self._build_cards(shell)
        self._build_config_panel(shell)
        self._build_filters(shell)
        self._build_action_bar(shell)
        # The footer claims its line before the table takes what is left, so a
        # short window squeezes the table and never the status line.
        self.footer = ttk.Label(shell, textvariable=self.status, style="Sub.TLabel", anchor="w")
        self.footer.pack(side="bottom", fill="x", pady=(6, 0))
        self.footer.bind("<Configure>", self._fit_footer, add="+")
        manifestations = [(tp_evento, label, lambda tp=tp_evento: self.manifest_selected(tp))
                          for label, tp_evento in MANIFESTACAO_MENU]
        self.table = RegisterTable(shell, self.company.register, [
            ("danfe", "Visualizar DANFE PDF", self.view_selected_danfe),
            ("copiar", "Copiar chave NF-e", self.copy_selected_key),
            ("detalhes", "Detalhes da NF-e", self.show_details),
            ("ir_nfe", "Ir para a NF-e", self.go_to_carried_nfe),
            None,
            ("lancar", "Marcar como lançada", lambda: self._marked(self.company.register.book)),
            ("pendente", "Marcar como pendente", lambda: self._marked(self.company.register.unbook)),
            ("revisar", "Marcar cancelada como revisada", lambda: self._marked(self.company.register.review)),
            None] + manifestations + [None] + self._desacordo_entries(),
            on_open=self.view_selected_danfe, on_copy=self.copy_selected_key, on_select=self.update_lancamento_button,
            menu_flags=self._row_menu_flags,
            cell_font=tkfont.Font(root=self.root, font=(self.ui_font, 10)),
            heading_font=tkfont.Font(root=self.root, font=(self.ui_font, 9, "bold")))
        self.more_menu = tk.Menu(self.root, tearoff=0)
        self.more_menu.add_command(label="Exportar...", command=self.show_export_dialog)
        self.more_menu.add_command(label="Importar XML de uma pasta...", command=self.import_folder)
        self.more_menu.add_command(label="Importar XML de um ZIP...", command=self.import_zip)
        self.more_menu.add_separator()
        self.more_menu.add_command(label="Abrir pasta de XML", command=self.open_xml_dir)
        self.more_menu.add_command(label="Abrir pasta de DANFEs", command=self.open_pdf_dir)
        self.more_menu.add_separator()
        for _name, label, command in manifestations:
            self.more_menu.add_command(label=label, command=command)
        # Kept apart from the everyday actions: a rebuild reads every stored document, and
        # resetting the NSU costs the company an hour's block.
        self.more_menu.add_separator()
        self.maintenance_menu = tk.Menu(self.more_menu, tearoff=0)
        self.maintenance_menu.add_command(label="Reconstruir a lista a partir dos XML",
                                          command=lambda: self.company.rebuild.request())
        self.maintenance_menu.add_command(label="Reiniciar NSU (avançado)...",
                                          command=lambda: self.company.cycle.reset_nsu())
        self.more_menu.add_cascade(label="Manutenção", menu=self.maintenance_menu)

    def _build_header(self, shell):
        # One line: the title and its subtitle at the left, the main buttons at the right.
        # The buttons claim their room first; the subtitle shows only where it fits whole.
        header = ttk.Frame(shell, style="App.TFrame")
        header.pack(fill="x", pady=(0, 8))
        self.btn = ttk.Button(header, text="INICIAR MONITORAMENTO", style="Primary.TButton",
                              command=self.toggle_monitoring)
        self.btn.pack(side="right")
        ttk.Button(header, text="⚙  CONFIGURAÇÃO", style="Ghost.TButton",
                   command=self.toggle_config_panel).pack(side="right", padx=(0, 8))
        self.title_label = ttk.Label(header, text=APP_TITLE, style="Title.TLabel")
        self.title_label.pack(side="left")
        self.subtitle = ttk.Label(header, text="Suas notas fiscais organizadas, claras e sempre à mão.",
                                  style="Sub.TLabel")
        self.subtitle.pack(side="left", padx=(12, 0), pady=(6, 0))
        # The company selector takes the room between the titles and the buttons: no line of its own.
        self.selector = ttk.Combobox(header, textvariable=self.selector_value, state="readonly",
                                     style="Dark.TCombobox", height=16, width=10)
        self.selector.pack(side="left", fill="x", expand=True, padx=(20, 16))
        self.selector.bind("<<ComboboxSelected>>", self._selector_chosen)
        header.bind("<Configure>", self._fit_subtitle, add="+")
        self.header = header

    def _fit_subtitle(self, event=None):
        # The selector keeps room for a company's name; the subtitle shows only where it fits whole.
        header = self.header
        needed = sum(child.winfo_reqwidth() for child in header.pack_slaves()
                     if child not in (self.subtitle, self.selector))
        needed += max(self.selector.winfo_reqwidth(), SELECTOR_MIN_WIDTH) + 20 + 16 + 8
        needed += self.subtitle.winfo_reqwidth() + 12
        fits = needed <= header.winfo_width()
        if fits != bool(self.subtitle.winfo_manager()):
            if fits:
                self.subtitle.pack(side="left", padx=(12, 0), pady=(6, 0), after=self.title_label)
            else:
                self.subtitle.pack_forget()

    def _build_cards(self, shell):
        cards = ttk.Frame(shell, style="App.TFrame")
        cards.pack(fill="x", pady=(0, 8))
        captions = (
            (CARD_TOTAL, self.total_text),
            (CARD_PENDENTES, self.pending_text),
            (CARD_LANCADAS, self.launched_text),
            (CARD_CANCELADAS, self.cancelled_text),
            (CARD_A_MANIFESTAR, self.awaiting_text),
            (None, self.filtered_text),
        )
        self.cards = {}  # card -> (frame, caption, count)
        last = len(captions) - 1
        for column, (card, variable) in enumerate(captions):
            cards.columnconfigure(column, weight=1, uniform="cards")
            frame = ttk.Frame(cards, style="Card.TFrame", padding=(14, 5))
            frame.grid(row=0, column=column, sticky="nsew",
                       padx=(0 if column == 0 else 5, 0 if column == last else 5))
            caption = ttk.Label(frame, text=CARD_CAPTIONS[card] if card is not None else "EXIBIDAS",
                                style="CardCap.TLabel")
            caption.pack(anchor="w")
            count = ttk.Label(frame, textvariable=variable, style="CardNum.TLabel")
            count.pack(anchor="w")
            if card is None:
                continue
            self.cards[card] = (frame, caption, count)
            for widget in (frame, caption, count):
                widget.configure(cursor="hand2")
                widget.bind("<Button-1>", lambda event, name=card: self.choose_card(name))
        self._show_active_card()

    def _show_active_card(self):
        for card, (frame, caption, count) in self.cards.items():
            active = card == self.card and card != CARD_TOTAL
            frame.configure(style="CardActive.TFrame" if active else "Card.TFrame")
            caption.configure(style="CardActiveCap.TLabel" if active else "CardCap.TLabel")
            count.configure(style="CardActiveNum.TLabel" if active else "CardNum.TLabel")

    def _build_config_panel(self, shell):
        panel = ttk.Frame(shell, style="Panel.TFrame", padding=(16, 10))
        self.config_frame = panel
        panel.columnconfigure(1, weight=1)
        panel.columnconfigure(2, weight=2)
        self.config_heading = ttk.Label(panel, text="Configuração da empresa", style="Panel.TLabel",
                                        font=(self.ui_font, 11, "bold"))
        self.config_heading.grid(row=0, column=0, columnspan=3, sticky="w", pady=(0, 6))
        last_nsu = ttk.Frame(panel, style="Panel.TFrame")
        last_nsu.grid(row=0, column=3, columnspan=3, sticky="e", pady=(0, 6))
        ttk.Label(last_nsu, text="Último NSU:", style="Muted.TLabel").pack(side="left", padx=(0, 6))
        ttk.Label(last_nsu, textvariable=self.ult_nsu, style="Panel.TLabel").pack(side="left")
        for column, caption in ((0, "CNPJ"), (1, "Nome da empresa"), (2, "Certificado A1"), (4, "Senha"), (5, "UF")):
            ttk.Label(panel, text=caption, style="Muted.TLabel").grid(row=1, column=column, sticky="w")
        self.cnpj_entry = ttk.Entry(panel, textvariable=self.cnpj, width=22, style="Dark.TEntry")
        self.cnpj_entry.grid(row=2, column=0, sticky="w", padx=(0, 10))
        self.cnpj_entry.bind("<KeyRelease>", self._cnpj_typed, add="+")
        name_entry = ttk.Entry(panel, textvariable=self.nome, width=12, style="Dark.TEntry")
        name_entry.grid(row=2, column=1, sticky="ew", padx=(0, 10))
        cert_entry = ttk.Entry(panel, textvariable=self.cert, width=16, style="Dark.TEntry")
        cert_entry.grid(row=2, column=2, sticky="ew", padx=(0, 8))
        cert_entry.bind("<FocusOut>", self._read_certificate, add="+")
        ttk.Button(panel, text="Selecionar", style="Ghost.TButton", command=self.choose_cert).grid(
            row=2, column=3, padx=(0, 10))
        password_entry = ttk.Entry(panel, textvariable=self.password, show="*", width=16, style="Dark.TEntry")
        password_entry.grid(row=2, column=4, sticky="w", padx=(0, 10))
        for sequence in ("<FocusOut>", "<Return>"):
            password_entry.bind(sequence, self._read_certificate, add="+")
        self.uf_combo = ttk.Combobox(panel, textvariable=self.uf, values=UF_CHOICES, width=6,
                                     state="readonly", style="Dark.TCombobox")
        self.uf_combo.grid(row=2, column=5, sticky="w")
        self.setup_fields = {"cnpj": self.cnpj_entry, "cert": cert_entry, "password": password_entry,
                             "uf": self.uf_combo, "nome": name_entry}
        self.save_password_check = ttk.Checkbutton(panel, text="Salvar senha neste computador",
                                                   variable=self.save_password, style="Panel.TCheckbutton")
        self.save_password_check.grid(row=3, column=0, sticky="nw", pady=(6, 0))
        if not self.credentials.available():
            # The box stays visible but cannot claim to save what nothing stores.
            self.save_password_check.state(["disabled"])
        # What the certificate chosen says of itself, or what is wrong with the form.
        self.setup_note_label = ttk.Label(panel, textvariable=self.setup_note, style="Muted.TLabel")
        self.setup_note_label.grid(row=3, column=1, columnspan=2, sticky="nw", pady=(6, 0))
        self.setup_note_label.bind("<Configure>", lambda event: self.setup_note_label.configure(
            wraplength=max(event.width, 200)), add="+")
        actions = ttk.Frame(panel, style="Panel.TFrame")
        actions.grid(row=3, column=3, columnspan=3, sticky="ne", pady=(6, 0))
        ttk.Button(actions, text="NOVA EMPRESA", style="Mini.TButton", command=self.new_company).pack(side="left")
        self.remove_button = ttk.Button(actions, text="REMOVER", style="Mini.TButton", command=self.remove_company)
        self.remove_button.pack(side="left", padx=(6, 0))
        ttk.Button(actions, text="SALVAR", style="MiniBlue.TButton", command=self.save_company).pack(
            side="left", padx=(6, 0))
        # One line under the fields, whatever their widths: the folder an ERP reads (set, changed or
        # cleared here, kept with the company) keeps its place at the right.
        options = ttk.Frame(panel, style="Panel.TFrame")
        options.grid(row=4, column=0, columnspan=6, sticky="ew", pady=(4, 0))
        self.integration_clear_button = ttk.Button(options, text="✕", style="Mini.TButton", width=2,
                                                   command=self.clear_integration_folder)
        self.integration_clear_button.pack(side="right", padx=(4, 0))
        self.integration_button = ttk.Button(options, text="ESCOLHER", style="Mini.TButton",
                                             command=self.choose_integration_folder)
        self.integration_button.pack(side="right")
        ttk.Label(options, textvariable=self.integration_text, style="Muted.TLabel").pack(side="right", padx=(8, 4))
        ttk.Checkbutton(options, text=AUTO_CIENCIA_TEXT, variable=self.auto_ciencia,
                        style="Panel.TCheckbutton", command=self._toggle_auto_ciencia).pack(side="left")

    def _build_filters(self, shell):
        # One line of search fields; a key release in any of them searches again.
        panel = ttk.Frame(shell, style="Panel.TFrame", padding=(12, 7))
        panel.pack(fill="x", pady=(0, 8))
        self.filters_frame = panel
        self.search_entries = {}
        fields = (
            ("desde", "Emissão de", self.filter_from, 11, 0),
            ("ate", "até", self.filter_to, 11, 0),
            ("fornecedor", "Fornecedor ou CNPJ", self.filter_supplier, 18, 3),
            ("numero", "Nº NF", self.filter_nf, 8, 1),
            ("chave", "Chave", self.filter_key, 16, 2),
        )
        column = 0
        for name, caption, variable, width, weight in fields:
            ttk.Label(panel, text=caption, style="Muted.TLabel").grid(row=0, column=column, padx=(0, 6))
            entry = ttk.Entry(panel, textvariable=variable, style="Dark.TEntry", width=width)
            entry.grid(row=0, column=column + 1, sticky="ew", padx=(0, 12))
            panel.columnconfigure(column + 1, weight=weight)
            entry.bind("<KeyRelease>", self.apply_filters)
            self.search_entries[name] = entry
            column += 2
        self.filter_entries = list(self.search_entries.values())
        ttk.Label(panel, text="Documento", style="Muted.TLabel").grid(row=0, column=column, padx=(0, 6))
        self.family_combo = ttk.Combobox(panel, textvariable=self.filter_family, state="readonly",
                                         values=[label for _code, label in FAMILIA_CHOICES], width=6,
                                         style="Dark.TCombobox")
        self.family_combo.grid(row=0, column=column + 1, padx=(0, 12))
        self.family_combo.bind("<<ComboboxSelected>>", self.apply_filters)
        ttk.Button(panel, text="LIMPAR", style="Ghost.TButton", command=self.clear_filters).grid(
            row=0, column=column + 2, sticky="e")

    def _build_action_bar(self, shell):
        bar = ttk.Frame(shell, style="App.TFrame")
        bar.pack(fill="x", pady=(0, 8))
        ttk.Button(bar, text="ATUALIZAR NOTAS", style="Blue.TButton",
                   command=lambda: self.company.cycle.start_query(manual=True)).pack(side="left", padx=(0, 8))
        ttk.Button(bar, text="VISUALIZAR DANFE", style="Ghost.TButton",
                   command=self.view_selected_danfe).pack(side="left", padx=(0, 8))
        ttk.Button(bar, text="COPIAR CHAVE", style="Ghost.TButton",
                   command=self.copy_selected_key).pack(side="left", padx=(0, 8))
        self.btn_lancamento = tk.Button(
            bar, text="MARCAR COMO LANÇADA", bg="#d84f5b", fg="white", activebackground="#ef6671",
            activeforeground="white", font=(self.ui_font, 9, "bold"), relief="flat", bd=0, highlightthickness=0,
            padx=14, pady=6, cursor="hand2", command=self.toggle_lancamento,
        )
        self.btn_lancamento.pack(side="left", padx=(0, 8))
        # Windows lights a plain button only while it is pressed; this one shows its
        # pointer colour whenever the pointer is over it, as it does elsewhere.
        self.btn_lancamento.bind("<Enter>", self._light_launch_button, add="+")
        self.btn_lancamento.bind("<ButtonRelease-1>", self._relight_launch_button, add="+")
        self.more_button = ttk.Button(bar, text="MAIS ▾", style="Ghost.TButton", command=self.show_more_menu)
        self.more_button.pack(side="left")
        self.auto_status_label = ttk.Label(bar, style="Countdown.TLabel", justify="right", anchor="e")
        self.auto_status_label.pack(side="right")
        # The bar is as high as its buttons or two lines of the read-out, whichever is more,
        # and stays so: a countdown in the smallest window never moves the table.
        self._countdown_font = tkfont.Font(root=self.root, font=(self.ui_font, 9))
        self.auto_status_label.configure(text="\n")
        self.root.update_idletasks()
        bar.configure(height=max(self.more_button.winfo_reqheight(), self.btn_lancamento.winfo_reqheight(),
                                 self.auto_status_label.winfo_reqheight()))
        bar.pack_propagate(False)
        self.action_bar = bar
        self.auto_status.trace_add("write", lambda *_args: self._fit_auto_status())
        for widget in (bar, self.more_button, self.btn_lancamento):
            widget.bind("<Configure>", self._fit_auto_status, add="+")
        self._fit_auto_status()

    def _light_launch_button(self, event=None):
        if str(self.btn_lancamento.cget("state")) == "normal":
            self.btn_lancamento.configure(state="active")

    def _relight_launch_button(self, event=None):
        # A click leaves the button in its plain state on Windows while the pointer is still on it.
        def light():
            button = self.btn_lancamento
            if button.winfo_containing(*button.winfo_pointerxy()) is button:
                self._light_launch_button()

        self.btn_lancamento.after_idle(light)

    def _fit_auto_status(self, event=None):
        # The read-out wraps within the room the buttons leave, in two lines at most:
        # where the whole text would take more, it drops its "Monitoramento automático:".
        more = self.more_button
        room = max(more.master.winfo_width() - (more.winfo_x() + more.winfo_width()) - 8, 120)
        text_ = self.auto_status.get()
        if self._countdown_font.measure(text_) > 2 * room - 40:
            text_ = countdown_short_text(text_)
        label = self.auto_status_label
        if str(label.cget("wraplength")) != str(room):
            label.configure(wraplength=room)
        if label.cget("text") != text_:
            label.configure(text=text_)

    def _fit_footer(self, event):
        # A long status (the notices of a session without tray or password store) wraps
        # rather than being cut at the window's edge.
        if str(self.footer.cget("wraplength")) != str(event.width):
            self.footer.configure(wraplength=event.width)

    def config_panel_shown(self):
        return bool(self.config_frame.winfo_manager())

    def show_config_panel(self):
        self.config_frame.pack(fill="x", pady=(0, 8), before=self.filters_frame)

    def toggle_config_panel(self):
        if self.config_panel_shown():
            self.config_frame.pack_forget()
        else:
            self.show_config_panel()

    def hide_config_panel(self):
        self.config_frame.pack_forget()

    def choose_cert(self):
        path = filedialog.askopenfilename(
            parent=self.root, filetypes=[("Certificado A1", "*.pfx *.p12"), ("Todos", "*.*")])
        if path:
            self.cert.set(path)
            self._read_certificate()

    def read_setup(self):
        """The form as a CompanySetup, checked; ValueError with the text to show."""
        return company_setup(self.cnpj.get(), self.cert.get(), self.password.get(), self.uf.get())

    def _form_setup(self, company):
        # The shown company's setup: the form, while the form holds that company's values.
        if self.form_company is company:
            return self.read_setup()
        return company.stored_setup()

    # ---------------------------------------------------------------- the setup panel

    def _mark_field(self, field, text_=""):
        """Marks the form's wrong field and says why under the fields; without a field, clears the marks."""
        for name, widget in self.setup_fields.items():
            if isinstance(widget, ttk.Entry) and not isinstance(widget, ttk.Combobox):
                widget.configure(style="Wrong.TEntry" if name == field else "Dark.TEntry")
        self.setup_note_label.configure(style="Wrong.TLabel" if text_ else "Muted.TLabel")
        if text_:
            self.setup_note.set(text_)

    def _cnpj_typed(self, event=None):
        typed = self.cnpj.get()
        shown = cnpj_as_typed(typed)
        if shown != typed and not self.cnpj_entry.instate(["readonly"]):
            self.cnpj.set(shown)
            self.cnpj_entry.icursor("end")

    def _cnpj_entry_state(self):
        # An existing company is its CNPJ (its folder's name); a new one, or the only one, may type it.
        editable = self.form_company is None or not self.form_company.cnpj or not self.companies.several()
        self.cnpj_entry.state(["!readonly"] if editable else ["readonly"])
        self.remove_button.state(["!disabled"] if self.form_company is not None and self.companies.several()
                                 else ["disabled"])

    def _read_certificate(self, event=None):
        """Shows what the certificate chosen says of itself (holder, CNPJ, validity), or what is wrong."""
        cert, password = self.cert.get().strip(), self.password.get()
        if not cert:
            return
        if not password:
            self._mark_field("")
            self.setup_note.set("Informe a senha do certificado para ver seus dados.")
            return
        try:
            facts = read_certificate_facts(cert, password)
        except SetupError as exc:
            self._mark_field(exc.field, str(exc))
            return
        except (OSError, ValueError) as exc:
            self._mark_field("cert", _error_text(exc))
            return
        self._mark_field("")
        self.setup_note.set(facts.text())
        if not self.nome.get().strip():
            self.nome.set(facts.titular)

    def _fill_form(self, company):
        """The form holds the company's values (None: empty, for a new company)."""
        self.form_company = company
        config = company.config if company is not None else {}
        self.cnpj.set(cnpj_as_typed(config_text(config, "cnpj", "")))
        self.cert.set(config_text(config, "cert", ""))
        self.uf.set(config_text(config, "uf", "MS"))
        self.password.set(company.known_password() if company is not None else "")
        self.nome.set(company.nome if company is not None else "")
        self._mark_field("")
        self.setup_note.set(certificate_note(company.sidecar) if company is not None else
                            "Preencha os dados da nova empresa e clique em SALVAR.")
        self.config_heading.configure(text="Configuração da empresa" if company is not None else "Nova empresa")
        self.integration_text.set(integration_folder_text(company))
        self._cnpj_entry_state()

    def new_company(self):
        """"NOVA EMPRESA": the form empties for a company to add."""
        self._keep_typed_password()
        self._fill_form(None)
        self.show_config_panel()

    def _keep_typed_password(self):
        company = self.form_company
        if company is not None and key_chars(self.cnpj.get()) == company.cnpj and self.password.get():
            company.password = self.password.get()

    def save_company(self):
        """"SALVAR": the form checked as a setup, then the new company added or the shown one saved;
        the wrong field is marked. Gives whether it was saved."""
        adding, company = self.form_company is None, self.form_company
        old_cert = config_text(company.config, "cert", "").strip() if company is not None else ""
        old_print = company.certificate_print if company is not None else ""
        try:
            setup = self.read_setup()
            company, check = self.companies.save_setup(company, setup, self.nome.get())
        except ValueError as exc:
            self._mark_field(getattr(exc, "field", ""), str(exc))
            return False
        except OSError as exc:
            self._mark_field("", _error_text(exc))
            return False
        if self.save_password.get():
            self.credentials.store(setup.cnpj, setup.password)
        self.refresh_selector()
        if company is not self.company:
            self.select_company(company)
        self._fill_form(company)
        self.hide_config_panel()
        self.status.set("%s: configuração salva." % self.companies.label(company))
        if check.warning:
            self.message("showwarning", "Certificado perto do vencimento", check.warning)
        if not adding and (old_cert != setup.cert or (old_print and old_print != check.facts.impressao)):
            self._offer_certificate(company, old_cert, old_print, setup)
        if self.companies.monitoring() and not company.cycle.monitoring:
            self._start_companies(only=[company])
        return True

    def _offer_certificate(self, company, old_cert, old_print, setup):
        """A new certificate for one company: offered to every company that used the same one."""
        others = self.companies.sharing_certificate(company, old_cert, old_print)
        if not others:
            return
        names = "\n".join("• " + self.companies.label(other) for other in others)
        if not self.message("askyesno", "Novo certificado",
                            "Estas empresas usavam o mesmo certificado:\n\n%s\n\nUsar o novo certificado (%s) "
                            "também para elas?" % (names, os.path.basename(setup.cert))):
            return
        refused = self.companies.apply_certificate(others, setup.cert, setup.password)
        self.refresh_selector()
        if refused:
            self.message("showwarning", "Novo certificado", "O novo certificado não serve para:\n\n%s" % "\n".join(
                "• %s: %s" % (self.companies.label(other), why) for other, why in refused))

    def remove_company(self):
        """"REMOVER EMPRESA": the shown company leaves the monitor, its data stays."""
        company = self.form_company
        if company is None:
            return
        label = self.companies.label(company)
        if not self.message("askyesno", "Remover empresa",
                            "Remover %s do monitor?\n\nO monitoramento desta empresa para e nada é apagado: as "
                            "notas, os XMLs e os DANFEs continuam em %s. Para voltar a monitorá-la, adicione o "
                            "mesmo CNPJ de novo: a consulta continua do último NSU." % (label, company.folder.path)):
            return
        try:
            self.companies.remove(company)
        except SetupError as exc:
            self.message("showinfo", "Remover empresa", str(exc))
            return
        except OSError as exc:
            tell_not_saved(self, company.folder.config_file, exc)
            return
        self.views.pop(company.folder.path, None)
        self.refresh_selector()
        self.select_company(self.companies.listed_monitors()[0])
        self.hide_config_panel()
        self.status.set("%s foi removida do monitor; seus dados continuam na pasta %s."
                        % (label, company.folder.path))
        self._show_monitoring()

    # ---------------------------------------------------------------- the companies

    def _first_company(self):
        """The company shown at start: the first company (the data folder) when listed, else the first listed."""
        listed = self.companies.listed_monitors()
        first = self.companies.monitors.get(self.companies.companies.data_dir)
        return first if first in listed else listed[0]

    def refresh_selector(self):
        """The selector's entries anew: every listed company's name, CNPJ, pending count and marks."""
        self._selector_job = None
        now = self.env.certificate_now()
        self._selector_entries = list(self.companies.entries)
        labels = [self.companies.summary(entry, now).text() for entry in self._selector_entries]
        self.selector.configure(values=labels + [ADD_COMPANY_ENTRY])
        shown = self.companies.entry(self.company)
        if shown in self._selector_entries:
            self.selector_value.set(labels[self._selector_entries.index(shown)])

    def _selector_chosen(self, event=None):
        index = self.selector.current()
        entries = self._selector_entries
        if index == len(entries):
            self.refresh_selector()  # the selector keeps showing the company shown
            self.new_company()
            return
        if not 0 <= index < len(entries):
            return
        company = self.companies.monitor(entries[index])
        if company is None:
            entry = entries[index]
            self.refresh_selector()
            self.message("showwarning", "Pasta de empresa danificada",
                         "A pasta %s não pode ser monitorada: %s.\n\nAs outras empresas continuam sendo "
                         "monitoradas. Corrija a pasta (ou apague-a) e abra o monitor de novo; para recriar a "
                         "configuração, adicione a empresa pelo seu CNPJ." % (entry.folder.path, entry.problema))
            return
        self.select_company(company)

    def select_company(self, company):
        """Shows another company: its register, its search and place as left, its setup in the form."""
        if company is self.company:
            return
        old = self.company
        if old is not None and old.folder.path in self.companies.monitors:
            self.views[old.folder.path] = CompanyView(
                self.filter_from.get(), self.filter_to.get(), self.filter_supplier.get(), self.filter_nf.get(),
                self.filter_key.get(), self.card, self.table.kept_place(), self.filter_family.get())
            self._keep_typed_password()
        self._stop_store_steps()
        self.company = self.companies.shown = company
        self.tray.folder = company.folder
        register = company.register
        view = self.views.pop(company.folder.path, None) or CompanyView("", "", "", "", "", CARD_TOTAL, ((), "", 0))
        for variable, value in ((self.filter_from, view.desde), (self.filter_to, view.ate),
                                (self.filter_supplier, view.supplier), (self.filter_nf, view.number),
                                (self.filter_key, view.key)):
            variable.set(value)
        self.filter_family.set(view.familia or FAMILIA_CHOICES[0][1])
        self.card = view.card
        self._show_active_card()
        self.table.use(register)
        self.table.show_prazo_column(self.card == CARD_A_MANIFESTAR)
        self.table.show_kept(self._filter_queries(), view.place)
        self._mark_wrong_dates()
        self._fill_form(company)
        self.ult_nsu.set(company.cycle.ult_nsu)
        self.auto_status.set(company.feedback.auto_status)
        self.auto_ciencia.set(register.obligations.option(AUTO_CIENCIA_OPTION))
        self.update_counts()
        self.update_lancamento_button()
        self.refresh_selector()
        entry = self.companies.entry(company)
        details = self.companies.summary(entry, self.env.certificate_now()).details() if entry is not None else ""
        self.status.set(" ".join(filter(None, ("%s: %d NF-e." % (self.companies.label(company),
                                                                 register.counts().total), details))))
        company.rebuild.at_start()  # a damaged history found when the company was read, made again
        self._store_steps = register.store_steps()
        self._store_job = self.root.after(STORE_PREPARE_AFTER_SWITCH_MS, self._prepare_store)
        # The register of the company left goes once the event loop is free (and its jobs ended).
        self.env.post(self.companies.let_go_idle)

    def _stop_store_steps(self):
        if self._store_job is not None:
            self.root.after_cancel(self._store_job)
            self._store_job = None

    def company_changed(self, company):
        """A company's counts or marks may have changed: the selector follows, soon, once for many changes."""
        if company is not None and company is not self.company and not company.busy():
            self.env.post(self.companies.let_go_idle)
        if self._selector_job is None:
            self._selector_job = self.root.after_idle(self.refresh_selector)
        self._show_monitoring()

    def can_autostart(self):
        """Whether a background start may begin monitoring by itself: some listed company may."""
        return any(can_autostart(company.folder, self.credentials) for company in self.companies.listed_monitors())

    def _start_companies(self, unattended=False, only=None):
        """Starts monitoring the listed companies (or `only` these); tells what failed, asks the passwords missing."""
        attended = self.form_company if only is None or self.form_company in only else None
        report = self.companies.start(attended=attended, keep_password=self.save_password.get(),
                                      unattended=unattended, only=only)
        if attended is not None:
            error = attended.cycle.setup_error
            self._mark_field(getattr(error, "field", "") if error is not None else "", str(error or ""))
        if report.started:
            self.schedule_tick()
            if attended in report.started and self.config_panel_shown():
                self.hide_config_panel()  # the setup worked: the table gets the room back
        self._tell_start(report, unattended)
        for company in report.sem_senha:
            if unattended or not self.companies.ask_password(company):
                continue
            if self.timer_job is None:
                self.schedule_tick()
        self._show_monitoring()
        self.refresh_selector()

    def _tell_start(self, report, unattended):
        """The refusals and warnings of several companies started at once, in one box each."""
        label = self.companies.label
        if report.refused and (len(report.refused) > 1 or self.companies.several()):
            self.message("showerror", "Dados inválidos", "O monitoramento não começou para:\n\n%s" % "\n\n".join(
                "• %s: %s" % (label(company), why) for company, why in report.refused))
        if report.warnings:
            self.message("showwarning", "Certificado perto do vencimento", "\n\n".join(
                "• %s: %s" % (label(company), text_) for company, text_ in report.warnings))
        if report.sem_senha and unattended:
            self.notify("A senha do certificado não está salva neste computador para: %s. Abra o monitor para "
                        "informá-la." % ", ".join(label(company) for company in report.sem_senha), APP_TITLE)

    def _ask_cte(self):
        """At start, the one question to each company that queried NF-e before the CT-e came."""
        for monitor in self.companies.listed_monitors():
            if monitor.cte.switch() == CTE_PERGUNTAR:
                text_ = monitor.cte.question()
                monitor.cte.decide(bool(self.message("askyesno", CTE_QUESTION_TITLE, text_)))

    def _tell_expiring_certificates(self):
        """At start, the certificates that expire within 30 days, of every company, in one box."""
        if not self.companies.several():
            return  # the one company's start warns of its own certificate
        expiring = self.companies.expiring(self.env.certificate_now())
        if not expiring:
            return
        text_ = "\n\n".join("• %s: %s" % item for item in expiring)
        if self.window_shown():
            self.message("showwarning", "Certificados perto do vencimento", text_)
        else:
            self.notify("%d certificado(s) vence(m) em até %d dias. Abra o monitor para conferir."
                        % (len(expiring), CERT_EXPIRY_WARNING_DAYS), APP_TITLE)

    def round_handler(self, report, done):
        """A round asked from the command line (on the listener's thread): it runs on the event loop."""
        self.env.post(self.companies.round_here, report, done)

    def _show_monitoring(self):
        monitoring = self.companies.monitoring()
        if monitoring != self._monitoring_shown:
            self._monitoring_shown = monitoring
            self.btn.configure(text="PARAR MONITORAMENTO" if monitoring else "SALVAR E INICIAR")
            if not monitoring and self.timer_job is not None:
                self.root.after_cancel(self.timer_job)
                self.timer_job = None

    # ---------------------------------------------------------------- the event loop and its timers

    def _drain_calls(self):
        # Armed first, so that a box opened by one call does not hold back the others.
        self._drain_job = self.root.after(CALL_SOON_PERIOD_MS, self._drain_calls)
        self.env.run_posted()
        today = self.company.register.today()
        if today != self._shown_day:
            # The deadlines count from the new day.
            self._shown_day = today
            self.table.new_day()

    def _prepare_store(self):
        self._store_job = None
        if next(self._store_steps, None) is not None:
            self._store_job = self.root.after(STORE_PREPARE_PAUSE_MS, self._prepare_store)

    def _on_destroy(self, event):
        # Timers left armed would fire into a window that no longer exists.
        if event.widget is not self.root:
            return
        for job in (self._drain_job, self.timer_job, self._store_job, self._selector_job):
            if job is not None:
                self.root.after_cancel(job)
        self._drain_job = self.timer_job = self._store_job = self._selector_job = None
        self.table.cancel()

    def toggle_monitoring(self, unattended=False):
        """The start/stop button: every company stops, or every listed company starts."""
        if self.companies.monitoring():
            self.companies.stop_all()
            self._show_monitoring()
            return
        company = self.form_company
        before = (config_text(company.config, "cert", "").strip(), company.certificate_print
                  ) if company is not None else None
        self._start_companies(unattended)
        if before is not None and company.cycle.monitoring and company.cycle.certificate is not None:
            # The form brought a new certificate: offered to the companies that used the old one.
            setup, facts = company.cycle._setup, company.cycle.certificate.facts
            if setup is not None and (before[0] != setup.cert or (before[1] and before[1] != facts.impressao)):
                self._offer_certificate(company, before[0], before[1], setup)

    def schedule_tick(self):
        """The one-second tick of every monitoring cycle, armed again while one monitors."""
        if self.timer_job is not None:
            self.root.after_cancel(self.timer_job)
        self.timer_job = None
        if self.companies.tick():
            self.timer_job = self.root.after(1000, self.schedule_tick)

    def auto_begin(self):
        if not self.companies.monitoring():
            self.toggle_monitoring(unattended=True)

    # ---------------------------------------------------------------- what the capabilities tell (Feedback)

    def set_status(self, text):
        self.status.set(text)

    def set_auto_status(self, text):
        self.auto_status.set(text)

    def message(self, kind, title, text):
        """Every box the Monitor shows; `kind` names a tkinter.messagebox function."""
        return getattr(messagebox, kind)(title, text, parent=self.root)

    def confirm(self, title, text):
        return messagebox.askyesno(title, text, parent=self.root, icon="warning", default="no")

    def ask_dont_ask(self, title, text):
        return ask_yes_no_dont_ask(self.root, title, text)

    def ask_justification(self, title, note, prompt=None):
        return JustificationDialog(self.root, title, note, prompt=prompt).run(self.root)

    def ask_secret(self, title, prompt):
        return simpledialog.askstring(title, prompt, parent=self.root, show="*")

    def notify(self, text_, title):
        self.tray.notify(text_, title)

    def window_shown(self):
        try:
            return self.root.state() != "withdrawn"
        except tk.TclError:
            return False

    def notes_changed(self, keys=None):
        self.table.sync()
        if keys is not None:
            if keys:
                self.update_counts(update_filtered=False)
                self.update_lancamento_button()
        elif self._filters_active():
            self.apply_filters()
        else:
            self.table.show(self.table.view_queries, self.table.place())
            self.update_counts()

    def cycle_changed(self):
        self.ult_nsu.set(self.company.cycle.ult_nsu)
        self._show_monitoring()

    # ---------------------------------------------------------------- notes register

    def _filter_family(self):
        return dict((label, code) for code, label in FAMILIA_CHOICES).get(self.filter_family.get(), "")

    def _filter_queries(self):
        return register_search(self.filter_from.get(), self.filter_to.get(), self.filter_supplier.get(),
                               self.filter_nf.get(), self.filter_key.get(), self.card, self._filter_family())

    def _filters_active(self):
        return self.card != CARD_TOTAL or bool(self._filter_family()) or any(
            var.get().strip() for var in (self.filter_from, self.filter_to, self.filter_supplier, self.filter_nf,
                                          self.filter_key))

    def _mark_wrong_dates(self):
        for name, variable, end in (("desde", self.filter_from, False), ("ate", self.filter_to, True)):
            style = "Wrong.Dark.TEntry" if date_bound(variable.get(), end) is None else "Dark.TEntry"
            entry = self.search_entries[name]
            if str(entry.cget("style")) != style:
                entry.configure(style=style)

    def apply_filters(self, event=None):
        queries = self._filter_queries()
        # The same search again (after a query's result, or a key that typed nothing) keeps the user's place.
        place = self.table.place() if queries == self.table.view_queries else None
        self.table.show_prazo_column(self.card == CARD_A_MANIFESTAR)
        self.table.show(queries, place)
        self._mark_wrong_dates()
        self.filtered_text.set(str(len(self.table.view)))
        self.update_counts(update_filtered=False)
        self.update_lancamento_button()
        shown = len(self.table.view)
        if self.card != CARD_TOTAL:
            self.status.set("Exibindo %d nota(s) do cartão %s%s." % (
                shown, CARD_CAPTIONS[self.card], " conforme os filtros" if queries.fields_active() else ""))
        else:
            self.status.set("Exibindo %d nota(s) conforme os filtros." % shown)

    def choose_card(self, card):
        """A card clicked: the table lists its notes; the card already chosen (or TOTAL) lists them all."""
        self.card = CARD_TOTAL if card == self.card else card
        self._show_active_card()
        self.apply_filters()

    def clear_filters(self):
        for variable in (self.filter_from, self.filter_to, self.filter_supplier, self.filter_nf, self.filter_key):
            variable.set("")
        self.filter_family.set(FAMILIA_CHOICES[0][1])
        self.card = CARD_TOTAL
        self._show_active_card()
        self.apply_filters()

    def update_counts(self, update_filtered=True):
        counts = self.company.register.counts()
        for variable, count in ((self.total_text, counts.total), (self.pending_text, counts.pendentes),
                                (self.launched_text, counts.lancadas), (self.cancelled_text, counts.canceladas),
                                (self.awaiting_text, counts.a_manifestar)):
            variable.set(str(count))
        if update_filtered:
            self.filtered_text.set(str(len(self.table.view)))

    def update_lancamento_button(self, event=None):
        keys = self.table.selected_keys()
        plan = self.company.register.launch_plan(keys)
        one, several, background, pointer = LAUNCH_BUTTON_LOOKS[plan.acao]
        if plan.acao == LAUNCH_NONE and plan.estado == CANCELADA_REVISADA:
            one = "REVISADA"
        text_ = several % plan.quantas if len(keys) > 1 and plan.quantas > 1 else one
        self.btn_lancamento.configure(text=text_, bg=background, activebackground=pointer)

    def toggle_lancamento(self):
        if not self.table.selected_item():
            self.message("showinfo", "Status de lançamento", "Selecione uma NF-e na lista.")
            return
        keys = self.table.selected_keys()
        if not keys:
            self.message("showwarning", "Status de lançamento", "Não foi possível identificar a chave desta NF-e.")
            return
        self._marked(self.company.register.press_launch, keys)

    def _marked(self, action, keys=None):
        """A launch action of the register on the notes selected, and the table, button and cards after it."""
        said = action(self.table.selected_keys() if keys is None else keys)
        if said:
            # The selector's counts of the company follow its marks.
            self.company.save_summary()
            self.company_changed(self.company)
        self.table.sync()
        self.update_lancamento_button()
        self.update_counts()
        if said:
            self.status.set(said)

    def copy_selected_key(self, event=None):
        keys = self.table.selected_keys()
        if not keys:
            if event is None:
                self.message("showinfo", "Copiar chave", "Selecione uma NF-e autorizada na lista.")
            return "break"
        self.root.clipboard_clear()
        self.root.clipboard_append("\n".join(keys))
        self.root.update_idletasks()
        self.status.set("Chave copiada: %s" % keys[0] if len(keys) == 1 else "%d chaves copiadas" % len(keys))
        return "break"

    def show_details(self):
        key = self.table.selected_key()
        if key:
            register = self.company.register
            label = register.document_label(key)
            self.message("showinfo", "Detalhes da %s" % label if label == "NF-e" else "Detalhes do %s" % label,
                         register.details(key))

    def go_to_carried_nfe(self):
        """From a CT-e row, the NF-e it carries that the register lists are selected (the search
        cleared when it hides them)."""
        key = self.table.selected_key()
        if not key:
            return
        register = self.company.register
        wanted = register.listed_nfe_carried(key)
        if not wanted:
            carried = [nfe_key for nfe_key, _name in register.carried_nfe(key)]
            self.message("showinfo", "Ir para a NF-e", "Nenhuma NF-e transportada por este %s está no registro.%s" % (
                register.document_label(key), "\n\nChaves: %s" % "\n".join(carried) if carried else ""))
            return
        queries = self._filter_queries()
        if not set(wanted) <= {row.key for row in register.search(queries)}:
            for variable in (self.filter_from, self.filter_to, self.filter_supplier, self.filter_nf,
                             self.filter_key):
                variable.set("")
            self.filter_family.set(FAMILIA_CHOICES[0][1])
            self.card = CARD_TOTAL
            self._show_active_card()
            queries = self._filter_queries()
            self.table.show_prazo_column(False)
        self.table.show_kept(queries, (tuple(wanted), "", 0))
        selection = self.table.tree.selection()
        if selection:
            self.table.tree.see(selection[0])
            self.table.tree.focus(selection[0])
        self._mark_wrong_dates()
        self.update_counts()
        self.update_lancamento_button()
        self.status.set("%s: %s" % (register.note_name(key), ", ".join(register.note_name(nfe) for nfe in wanted)))

    # ---------------------------------------------------------------- DANFE, manifestation and the "MAIS" menu

    def view_selected_danfe(self, event=None):
        keys = self.table.selected_keys()
        if len(keys) > 1:
            self.company.danfe.request_many(keys)
        else:
            self.company.danfe.request(self.table.selected_key(), selected=bool(self.table.selected_item()))
        return "break"

    def manifest_selected(self, tp_evento):
        keys = self.table.selected_keys()
        if len(keys) > 1:
            self.message("showinfo", "Manifestação do destinatário",
                         "Selecione uma só NF-e para registrar a manifestação.")
            return
        self.company.manifestations.request(self.table.selected_key(), tp_evento)

    # The taker's disagreement with a CT-e: its row menu entries, which follow the row selected.
    def _desacordo_entries(self):
        return [("desacordo", "Serviço em desacordo",
                 lambda: self.company.desacordos.request(self._one_selected_key())),
                ("cancelar_desacordo", "Cancelar desacordo",
                 lambda: self.company.desacordos.request_cancel(self._one_selected_key()))]

    def _one_selected_key(self):
        keys = self.table.selected_keys()
        return keys[0] if len(keys) == 1 else ""

    def _row_menu_flags(self):
        keys = self.table.selected_keys()
        return {**self.company.register.actions(keys), **self.company.desacordos.actions(keys)}

    def _toggle_auto_ciencia(self):
        self.auto_ciencia.set(self.company.manifestations.set_auto_ciencia(self.auto_ciencia.get()))

    def show_more_menu(self):
        x, y = self.root.winfo_pointerxy()
        try:
            self.more_menu.tk_popup(x, y)
        finally:
            try:
                self.more_menu.grab_release()
            except tk.TclError:
                pass

    def open_xml_dir(self):
        open_folder(self.env, self.company.folder.xml_dir)

    def open_pdf_dir(self):
        open_folder(self.env, self.company.folder.pdf_dir)

    # ---------------------------------------------------------------- hand-off: integration folder, export, import

    def choose_integration_folder(self):
        company = self.form_company
        if company is None:
            self.message("showinfo", INTEGRATION_TITLE, "Salve a nova empresa antes de escolher a pasta de integração.")
            return
        path = filedialog.askdirectory(parent=self.root, title=INTEGRATION_TITLE, mustexist=True,
                                       initialdir=company.handoff.pasta or None)
        if path:
            try:
                company.handoff.choose(path)
            except OSError as exc:
                tell_not_saved(company.feedback, company.folder.sidecar_file, exc)
        self.integration_text.set(integration_folder_text(company))

    def clear_integration_folder(self):
        company = self.form_company
        if company is None:
            return
        try:
            company.handoff.clear()
        except OSError as exc:
            tell_not_saved(company.feedback, company.folder.sidecar_file, exc)
        self.integration_text.set(integration_folder_text(company))

    def show_export_dialog(self):
        return ExportDialog(self)

    def import_folder(self):
        path = filedialog.askdirectory(parent=self.root, title=IMPORT_TITLE, mustexist=True)
        if path:
            self.company.imports.start(path)

    def import_zip(self):
        path = filedialog.askopenfilename(parent=self.root, title=IMPORT_TITLE,
                                          filetypes=[("Arquivo ZIP", "*.zip"), ("Todos", "*.*")])
        if path:
            self.company.imports.start(path)

    # ---------------------------------------------------------------- tray presence and the parts the system lacks

    def _say_missing(self, what):
        """Tells once, in the status line, which part of the system the Monitor works without.

        Found during start-up, it is added to the status that start-up leaves,
        once the event loop first idles; found later, it replaces the status.
        """
        if what in self._notices:
            return
        self._notices = self._notices + (what,)
        if self._notices_announced:
            self.status.set(what[0].upper() + what[1:])

    def _announce_notices(self):
        self._notices_announced = True
        if self._notices:
            self.status.set("%s — %s" % (self.status.get(), "; ".join(self._notices)))

    def _credential_store_lost(self):
        check = getattr(self, "save_password_check", None)
        if check is not None:
            check.state(["disabled"])
        self._say_missing(KEYRING_MISSING_TEXT)

    def start_tray(self):
        # Start-up ends when the event loop first idles; what it lacked is told then.
        self.root.after_idle(self._announce_notices)
        if not self.tray.start():
            self._say_missing(TRAY_MISSING_TEXT)
        if self.background_mode:
            self.root.after(START_NOTIFICATION_DELAY_MS, self.announce_start, self.tray.notifications)

    def announce_start(self, notifications_before):
        """The background start's notice, only when monitoring did start and nothing newer was said."""
        if self.companies.monitoring() and self.tray.notifications == notifications_before:
            self.tray.notify(BACKGROUND_START_TEXT, APP_TITLE)

    def close_window(self):
        # Hidden with no icon to bring it back, the program could only be killed.
        if self.tray.icon is None:
            self.quit_app()
        else:
            self.hide_window()

    def hide_window(self):
        self.root.withdraw()

    def show_window(self):
        self.tray.show()

    def _show_window_now(self):
        self.root.deiconify()
        self.root.lift()
        self.root.focus_force()

    def quit_app(self):
        self.tray.quit()

    def _end_program(self):
        # The window goes at once (the icon went already); a query on the wire gets a
        # few seconds to keep its page, and the journal leaves the rest to the next start.
        try:
            self.root.withdraw()
            self.root.update_idletasks()
        except tk.TclError:
            pass
        self.scheduler.stop_for_exit(QUIT_WAIT_SECONDS)
        self.root.destroy()

    # ---------------------------------------------------------------- internal errors

    def _report_callback_exception(self, exc_type, exc, tb):
        error_log.record("janela", exc_type, exc, tb)
        self.internal_error_recorded()

    def internal_error_recorded(self):
        self.status.set(INTERNAL_ERROR_TEXT % error_log.path)


# --------------------------------------------------------------------------
# Entry point
# --------------------------------------------------------------------------

def _show_startup_failure(message):
    root = tk.Tk()
    root.withdraw()
    try:
        messagebox.showerror(APP_TITLE, message, parent=root)
    finally:
        root.destroy()


ROUND_USAGE_TEXT = "Opção desconhecida: %s. Uso: main.py --consultar"


def _say_line(stream, text_):
    # A console that cannot write a character gets a "?" in its place; with no console (the
    # windowless interpreter) there is nowhere to write, and the exit code still tells.
    if stream is None:
        return
    try:
        stream.write(text_ + "\n")
        stream.flush()
    except UnicodeEncodeError:
        encoding = getattr(stream, "encoding", None) or "ascii"
        stream.write(text_.encode(encoding, "replace").decode(encoding) + "\n")
        stream.flush()
    except (OSError, ValueError):
        pass


def _drain_until(env, until, pause=0.02):
    while True:
        env.run_posted()
        if until():
            return
        env.sleep(pause)


def run_round_command(args, out=None, err=None):
    """`main.py --consultar`: one round of queries, with no window, for every active company whose
    query is due; one line per company. Exit 0 when every company was queried or not yet due, 1 when
    any failed or nothing could be queried, 2 for an unknown option.

    Beside a running Monitor of this version the round runs there and its lines print here; beside one
    of another version, or with its monitoring stopped, nothing is queried. No window toolkit is started.
    """
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    unknown = [arg for arg in args if arg != ROUND_OPTION]
    if unknown:
        _say_line(err, ROUND_USAGE_TEXT % unknown[0])
        return 2
    say = functools.partial(_say_line, out)
    try:
        prepare_data_dir()
    except OSError as exc:
        say("Não foi possível preparar a pasta de dados %s: %s" % (DATA_DIR, _error_text(exc)))
        return 1
    instance = MonitorInstance(program_fingerprint())
    try:
        if not instance.claim_round():
            code = instance.ask_round(say)
            if code is not None:
                return code
            instance.claim_round()  # the folder came free meanwhile: the round runs here
        env = Env()
        monitors = CompanyMonitors(Companies(DATA_DIR), env, QuietFeedback(), CredentialStore()).load()
        return round_exit_code(run_round(monitors, say, functools.partial(_drain_until, env)))
    finally:
        instance.release()


EXPORT_OPTION = "--exportar"
IMPORT_OPTION = "--importar"
PDF_OPTION = "--pdf"
COMMAND_USAGE = {
    EXPORT_OPTION: "main.py --exportar AAAA-MM [--empresa CNPJ] [--destino PASTA] [--danfe]",
    IMPORT_OPTION: "main.py --importar PASTA [--empresa CNPJ]",
    PDF_OPTION: "main.py --pdf ARQUIVO.xml [ARQUIVO2.xml ...] [--destino PASTA]",
}
# Options that take a value, and flags, of each command.
_COMMAND_OPTIONS = {
    EXPORT_OPTION: ({EXPORT_OPTION, "--empresa", "--destino"}, {"--danfe"}),
    IMPORT_OPTION: ({IMPORT_OPTION, "--empresa"}, set()),
}
IMPORT_MONITOR_RUNNING_TEXT = ("O monitor está em execução e guarda os documentos desta pasta de dados; nada foi "
                               "importado. Use MAIS → Importar XML na janela, ou encerre o monitor e tente de novo.")


class CommandMisuse(ValueError):
    """A command line that cannot be run as typed; its message is the text to show."""


def command_options(command, args):
    """The options of a command line as {option: value} (flags: True); CommandMisuse with the text."""
    valued, flags = _COMMAND_OPTIONS[command]
    usage = " Uso: " + COMMAND_USAGE[command]
    options, index = {}, 0
    while index < len(args):
        arg = args[index]
        if arg in flags:
            options[arg] = True
        elif arg in valued:
            if index + 1 >= len(args) or args[index + 1].startswith("--"):
                raise CommandMisuse("Falta o valor de %s.%s" % (arg, usage))
            if arg in options:
                raise CommandMisuse("%s informado duas vezes.%s" % (arg, usage))
            options[arg] = args[index + 1]
            index += 1
        else:
            raise CommandMisuse("Opção desconhecida: %s.%s" % (arg, usage))
        index += 1
    return options


def command_companies(empresa):
    """(CompanyEntry, nome) of the companies a command acts on: the active ones, or the one of `empresa`
    (its CNPJ masked or not, letters in any case; a company removed from the Monitor included).
    CommandMisuse when `empresa` names no company of the data folder."""
    entries = Companies(DATA_DIR).discover()
    if empresa is None:
        chosen = [entry for entry in entries if entry.estado == ATIVA]
    else:
        cnpj = key_chars(empresa)
        chosen = [entry for entry in entries if entry.cnpj and entry.cnpj == cnpj
                  and entry.estado in (ATIVA, REMOVIDA)][:1]
        if len(cnpj) != 14 or not chosen:
            raise CommandMisuse("CNPJ desconhecido: \"%s\" não é uma empresa deste monitor." % empresa)
    return [(entry, sidecar_name(entry.folder.load_sidecar())) for entry in chosen]


def run_export_command(args, out=None, err=None):
    """`main.py --exportar AAAA-MM [--empresa CNPJ] [--destino PASTA] [--danfe]`: each company's ZIP of
    the month, one line per company. Exit 0 done, 1 a company failed, 2 misuse.

    It only reads the stores (each written whole, by rename, so any moment's file is a consistent
    one) and the stored documents, which never change; it never touches a running Monitor.
    """
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    say = functools.partial(_say_line, out)
    try:
        options = command_options(EXPORT_OPTION, args)
        periodo = month_period(options.get(EXPORT_OPTION, ""))
        destino = options.get("--destino") or documents_folder()
        if not os.path.isdir(destino):
            raise CommandMisuse(ERR_DESTINO_INEXISTENTE % destino)
        chosen = command_companies(options.get("--empresa"))
    except ValueError as exc:
        _say_line(err, str(exc))
        return 2
    if not chosen:
        say("Nenhuma empresa ativa para exportar.")
        return 1
    code = 0
    for entry, nome in chosen:
        folder = entry.folder
        historico = _read_json_map_only(folder.historico_file)
        lancamentos = _read_json_map_only(folder.lancamentos_file)
        part = export_company(entry.cnpj, nome, folder, periodo, destino, bool(options.get("--danfe")),
                              historico, lancamentos)
        say(part.line())
        if part.erro:
            code = 1
            continue
        result = part.resultado
        if result.so_resumo:
            records = [(key, historico.get(key, {})) for key in result.so_resumo]
            say("%s  %s" % (format_cnpj_cpf(entry.cnpj), summary_only_text(records)))
        if result.falhas:
            code = 1
            say("%s  Não entraram na exportação: %s" % (format_cnpj_cpf(entry.cnpj), "; ".join(result.falhas)))
        if part.atrasados:
            say("%s  %s Exporte o complemento pela janela (EXPORTAR)." % (format_cnpj_cpf(entry.cnpj),
                                                                       late_arrivals_text(part.atrasados)))
    return code


def run_import_command(args, out=None, err=None):
    """`main.py --importar PASTA [--empresa CNPJ]`: the NF-e and events of a folder or ZIP stored for
    each company (or the one named), one line per company and per file left out. Exit 0 done, 1 a
    company or a file failed (or a Monitor runs: nothing imported), 2 misuse.

    Importing writes the stores: beside a running Monitor it refuses, and it holds the data folder
    as a round does, so a Monitor started meanwhile waits for its end.
    """
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    say = functools.partial(_say_line, out)
    try:
        options = command_options(IMPORT_OPTION, args)
        origem = options.get(IMPORT_OPTION, "")
        if not os.path.isdir(origem) and not (os.path.isfile(origem) and origem.lower().endswith(".zip")):
            raise CommandMisuse(ERR_ORIGEM_IMPORTACAO % origem)
        chosen = command_companies(options.get("--empresa"))
    except ValueError as exc:
        _say_line(err, str(exc))
        return 2
    if not chosen:
        say("Nenhuma empresa ativa para importar.")
        return 1
    instance = MonitorInstance(program_fingerprint())
    try:
        if not instance.claim_round():
            say(IMPORT_MONITOR_RUNNING_TEXT)
            return 1
        env, feedback = Env(), QuietFeedback()
        code = 0
        for entry, _nome in chosen:
            company = CompanyMonitor(entry.folder, env, feedback, QueryScheduler(), CredentialStore())
            head = format_cnpj_cpf(entry.cnpj)
            try:
                job = XmlImport([company.cnpj], entry.folder.xml_dir, company.register.historico,
                                entry.folder.index_file)
                result = job.run(origem)
                company.imports.apply(result)
            except Exception as exc:
                say("%s  falhou  %s" % (head, _error_text(exc)))
                code = 1
                continue
            say("%s  %s" % (head, result.text()))
            for skip in result.lista_ignorados:
                say("%s  ignorado  %s: %s" % (head, skip.origem, skip.motivo))
            for skip in result.lista_ilegiveis:
                say("%s  ilegível  %s: %s" % (head, skip.origem, skip.motivo))
            if result.ilegiveis:
                code = 1
            if company.handoff.pasta:
                report = company.handoff.sweep()
                said = integration_report_text(report) if report is not None else ""
                if said:
                    say("%s  %s" % (head, said))
        return code
    finally:
        instance.release()


def pdf_command_files(args):
    """(XML files, destination folder or None) of a `--pdf` command line; CommandMisuse with the text."""
    usage = " Uso: " + COMMAND_USAGE[PDF_OPTION]
    files, destino, index = [], None, 0
    while index < len(args):
        arg = args[index]
        if arg == "--destino":
            if destino is not None:
                raise CommandMisuse("--destino informado duas vezes.%s" % usage)
            if index + 1 >= len(args) or args[index + 1].startswith("--"):
                raise CommandMisuse("Falta o valor de --destino.%s" % usage)
            destino = args[index + 1]
            index += 1
        elif arg.startswith("--") and arg != PDF_OPTION:
            raise CommandMisuse("Opção desconhecida: %s.%s" % (arg, usage))
        elif arg != PDF_OPTION:
            files.append(arg)
        index += 1
    if not files:
        raise CommandMisuse("Informe ao menos um arquivo XML.%s" % usage)
    if destino is not None and not os.path.isdir(destino):
        raise CommandMisuse(ERR_DESTINO_INEXISTENTE % destino)
    return files, destino


def print_document_file(xml_path, destino=None):
    """Writes the DANFE or the DACTE of an XML file as `<chave>.pdf` in `destino` (default: beside the
    file), whole (under a temporary name, then renamed); gives (kind, PDF path). ValueError with the
    reason in Portuguese when the file cannot be printed."""
    try:
        document = read_printable(xml_path)
    except etree.LxmlError as exc:
        raise ValueError("XML danificado (%s)." % _error_text(exc)) from exc
    except OSError as exc:
        raise ValueError("não foi possível ler o arquivo (%s)." % _error_text(exc)) from exc
    folder = destino or os.path.dirname(os.path.abspath(xml_path))
    target = os.path.join(folder, document.chave + ".pdf")
    try:
        handle, temporary = tempfile.mkstemp(prefix=".%s." % document.chave, suffix=".tmp", dir=folder)
        os.close(handle)
        try:
            write_document_pdf(document, temporary)
            os.replace(temporary, target)
        finally:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
    except OSError as exc:
        raise ValueError("não foi possível gravar o PDF em %s (%s)." % (folder, _error_text(exc))) from exc
    return document.tipo, target


def run_pdf_command(args, out=None, err=None):
    """`main.py --pdf ARQUIVO.xml [...] [--destino PASTA]`: the DANFE or DACTE of each XML file (a note
    or CT-e of any company, known to the data folder or not), one line per file. Exit 0 when every
    file was printed, 1 when one could not be, 2 misuse. No window and no data folder are touched."""
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    try:
        files, destino = pdf_command_files(args)
    except CommandMisuse as exc:
        _say_line(err, str(exc))
        return 2
    code = 0
    for xml_path in files:
        try:
            kind, target = print_document_file(xml_path, destino)
        except ValueError as exc:
            _say_line(out, "%s: não foi impresso: %s" % (xml_path, _error_text(exc)))
            code = 1
            continue
        _say_line(out, "%s: %s gravado em %s" % (xml_path, kind, target))
    return code


def main(argv=None):
    args = sys.argv[1:] if argv is None else list(argv)
    if PDF_OPTION in args:
        return run_pdf_command(args)
    if ROUND_OPTION in args:
        return run_round_command(args)
    if EXPORT_OPTION in args:
        return run_export_command(args)
    if IMPORT_OPTION in args:
        return run_import_command(args)
    try:
        prepare_data_dir()
    except OSError as exc:
        # Started without a console, a traceback would go nowhere: say why the Monitor cannot run.
        _show_startup_failure("Não foi possível preparar a pasta de dados %s.\n\n%s" % (DATA_DIR, exc))
        return 1
    earlier_hook = threading.excepthook
    threading.excepthook = functools.partial(report_thread_exception, None)
    instance = MonitorInstance(program_fingerprint())
    try:
        claimed = instance.claim(None if "--background" in args else SHOW_COMMAND)
        if claimed == MonitorInstance.PRIMARY:
            return _run_window(args, instance)
        if claimed == MonitorInstance.RUNNING and "--background" not in args:
            _show_startup_failure(ALREADY_RUNNING_TEXT)
        elif claimed == MonitorInstance.OLD_STAYED:
            _show_startup_failure(OLD_VERSION_STAYED_TEXT)
        elif claimed == MonitorInstance.ROUND and "--background" not in args:
            _show_startup_failure(ROUND_RUNNING_TEXT)
        return 0
    finally:
        instance.release()
        threading.excepthook = earlier_hook


def _run_window(args, instance):
    # Years of hourly exchanges make many thousand files: removed off the event loop.
    threading.Thread(target=prune_exchange_logs, args=(CompanyFolder(DATA_DIR).log_dir,), name="limpeza-logs",
                     daemon=True).start()
    root = tk.Tk()
    if "--background" in args:
        # Hidden before anything is drawn, so a start with Windows does not flash the window.
        root.withdraw()
    try:
        app = App(root, argv=args)
    except Exception as exc:
        # A window that cannot be built (a store it cannot read, say) is told, not a silent exit.
        error_log.record("início", type(exc), exc, exc.__traceback__)
        try:
            root.destroy()
        except tk.TclError:
            pass
        _show_startup_failure("Não foi possível abrir o monitor: %s\n\nOs detalhes foram registrados em %s"
                              % (_error_text(exc), error_log.path))
        return 1
    threading.excepthook = functools.partial(report_thread_exception, app)
    instance.serve(app_command_handler(app), app.round_handler)
    if app.background_mode and app.can_autostart():
        root.withdraw()
    root.mainloop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
