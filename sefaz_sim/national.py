"""What the national environment knows of a note, gathered from the documents every
company holds on the simulator.

The services judge a query by key or an event by the note itself: whether the
national environment has it, when it was issued and authorised, whether it was
cancelled or denied, who its recipient is and who else may see it. The
simulator has no note base of its own: a note is known when some company holds
its summary (`resNFe`), its full document (`nfeProc`) or its cancellation. A
summary is distributed only to the note's recipient, so its holder is the
recipient; a full document names its recipient (`dest`), its carrier and the
parties allowed its XML (`autXML`), and its holder is one of them.
"""

import dataclasses
import datetime

from lxml import etree

from .server import BRASILIA, SAFE_PARSER

CANCELLATION_EVENTS = ("110111", "110112")
CANCELLED_PROTOCOLS = ("101", "151")
DENIED_PROTOCOLS = ("110", "205", "301", "302", "303")


@dataclasses.dataclass
class NoteFacts:
    key: str
    known: bool = False
    emitted_at: float = None        # dhEmi, seconds
    authorised_at: float = None     # dhRecbto, seconds
    situation: str = "autorizada"   # "autorizada", "cancelada" or "denegada"
    recipients: set = dataclasses.field(default_factory=set)   # CNPJ or CPF of the note's recipient
    parties: set = dataclasses.field(default_factory=set)      # everyone the note is distributed to

    @property
    def emitter(self):
        """The issuer's CNPJ as the key carries it (a CPF issuer's as "000" + CPF)."""
        return self.key[6:20]


def moment(value):
    """Seconds of an NF-e date and time (a bare date is midnight in Brasília), or None."""
    try:
        parsed = datetime.datetime.fromisoformat((value or "").strip())
    except ValueError:
        return None
    if parsed.tzinfo is None:
        parsed = parsed.replace(tzinfo=BRASILIA)
    return parsed.timestamp()


def _text(root, name):
    found = next((e.text for e in root.iter("{*}" + name) if e.text), None)
    return found.strip() if found else ""


def _ids(element):
    if element is None:
        return set()
    return {e.text.strip() for e in element if etree.QName(e).localname in ("CNPJ", "CPF") and e.text}


def _learn(facts, holder, root):
    kind = etree.QName(root).localname
    if kind == "resNFe":
        facts.known = True
        facts.recipients.add(holder)
        facts.parties.add(holder)
        situation = _text(root, "cSitNFe")
        if situation in ("2", "3"):
            facts.situation = "denegada" if situation == "2" else "cancelada"
    elif kind in ("nfeProc", "NFe"):
        facts.known = True
        dest = _ids(next(root.iter("{*}dest"), None))
        facts.recipients |= dest or {holder}
        facts.parties |= dest | {holder} | _ids(next(root.iter("{*}transporta"), None))
        for allowed in root.iter("{*}autXML"):
            facts.parties |= _ids(allowed)
        protocol = next(root.iter("{*}infProt"), None)
        status = _text(protocol, "cStat") if protocol is not None else ""
        if status in CANCELLED_PROTOCOLS:
            facts.situation = "cancelada"
        elif status in DENIED_PROTOCOLS:
            facts.situation = "denegada"
    elif kind in ("resEvento", "procEventoNFe"):
        if _text(root, "tpEvento") in CANCELLATION_EVENTS:
            facts.known = True
            facts.parties.add(holder)
            facts.situation = "cancelada"
        return
    else:
        return
    facts.emitted_at = facts.emitted_at or moment(_text(root, "dhEmi") or _text(root, "dEmi"))
    facts.authorised_at = facts.authorised_at or moment(_text(root, "dhRecbto"))


def note_facts(simulator, key):
    """What the documents of every company say of the note of `key`."""
    facts = NoteFacts(key)
    for holder, doc in simulator.documents_of_key(key):
        try:
            root = etree.fromstring(doc.xml, SAFE_PARSER)
        except etree.XMLSyntaxError:
            continue  # tests feed broken documents on purpose
        _learn(facts, holder, root)
    return facts
