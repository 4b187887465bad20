"""Thirty simulated days of monitoring against the simulator of the national services.

The Monitor's own scheduling runs here without its window: `QueryPacing`
decides when the next query by NSU may go (as the window's cycle asks it at
every tick and at an automatic start), `consultar` runs each query with it,
and `obter_xml_completo` fetches the DANFE XML of summary-only notes through
it. The simulator (over HTTPS, client certificate demanded, with the
service's consumption rules) and the Monitor share one injected clock, which
jumps from one moment of interest to the next, so thirty days take a few
minutes.

What happens in the thirty days (seeded, the same every run):
- notes reach the service at random moments, a burst of 150 in one hour on one
  day (several pages in one query); about one in twelve is a summary only,
  whose full XML the service releases after the recipient's "Ciência da
  Operação";
- a simulated user opens the DANFE of every summary-only note some minutes to
  hours after it is listed, and once opens fifteen in a row (more queries by
  key than the hour's budget allows: the Monitor says to wait, the user tries
  again at the time shown);
- the Monitor is closed and started again one to five minutes later on eight
  days (the pacing, the history and the last NSU are read back from disk);
- the service is out for 90 minutes on one day (HTTP 503);
- CT-e reach the CT-e distribution service at random moments too (a freight
  document for many of the notes, a few CT-e OS, some cancelled later), and the
  Monitor asks for them right after its NF-e query, each service under its own
  waits (the CT-e one is out in the same 90 minutes).

It prints the 656 answers each service gave, the notes listed out of those the
service received, the median and maximum time from a note's arrival at the
service to its listing, and the distribution queries sent per day (pages by
NSU and queries by key, failed ones included); then the same for the CT-e.

A note that arrives just after a query waits for the next one, which the
service's rules put 61 minutes later; one whose query falls in the outage
waits for the first query after it (up to 10 minutes later), so the maximum
latency is about the outage's length plus the hour and ten minutes; away
from the outage it stays within 61 minutes plus a restart's pause.

Run: python3 bench/bench_30_days.py [--seed N]
"""

import argparse
import datetime
import heapq
import os
import random
import statistics
import sys
import tempfile

from benchlib import load_main

from sefaz_sim import FakeClock, HttpReply, Simulator, cte_distribution, cte_documents, documents, evento
from sefaz_sim import pki as pki_module
from sefaz_sim.server import StoredDocument

DAY = 24 * 3600
DAYS = 30
START = 1_782_874_800.0  # 2026-07-01 00:00 in Brasília
CNPJ = documents.COMPANY_CNPJ
PASSWORD = "senha-do-certificado"
UF = "MS"
NOTES = 2250
BURST = 150
SUMMARY_ONLY_EVERY = 12
RESTART_DAYS = (2, 5, 9, 13, 17, 21, 24, 28)
OUTAGE = (11 * DAY + 14 * 3600, 11 * DAY + 15.5 * 3600)
SUPPLIERS = [documents.cnpj_with_check_digits("%08d0001" % (10_000_000 + n * 7919)) for n in range(12)]
CTE_DOCS = 900
CTE_OS_EVERY = 15
CTE_CANCELLED_EVERY = 40
CARRIERS = [documents.cnpj_with_check_digits("%08d0001" % (20_000_000 + n * 104729)) for n in range(4)]


class World:
    """The simulated company, its suppliers' notes and the service."""

    def __init__(self, folder, seed):
        self.random = random.Random(seed)
        self.clock = FakeClock(START)
        made = pki_module.build_pki(os.path.join(folder, "pki"), CNPJ, "EMPRESA DESTINATARIA LTDA", PASSWORD)
        self.pfx = made.company_pfx
        self.ca_pem = made.ca_pem
        self.simulator = Simulator(made.ca_pem, made.server_cert_pem, made.server_key_pem, clock=self.clock)
        self.company = self.simulator.company(CNPJ)
        self.withheld = {}   # key -> the full NF-e the service releases only after the event
        self.blocks = 0
        self.sent = 0
        self.cte_blocks = 0
        self.cte_sent = 0
        self._wrap_service()
        self.arrivals = self._arrivals()   # (moment, Doc), in order
        self.delivered = 0
        self.cte_store = cte_distribution.documents_of(self.simulator, CNPJ)
        self.cte_arrivals = self._cte_arrivals()   # (moment, Doc, listed?), in order
        self.cte_delivered = 0

    def start(self):
        self.simulator.start()
        for name, value in self.simulator.environment(self.ca_pem).items():
            os.environ[name] = value

    def _wrap_service(self):
        handle = self.simulator.handle
        releases = self.simulator.by_key_documents

        def counted(request):
            cte = request.path.startswith("/CTeDistribuicaoDFe")
            if request.path.startswith("/NFeDistribuicaoDFe"):
                self.sent += 1
            if cte:
                self.cte_sent += 1
            if OUTAGE[0] <= self.clock() - START < OUTAGE[1]:
                return HttpReply(503, b"Servico temporariamente indisponivel", "text/plain")
            reply = handle(request)
            if reply is not None and b">656<" in reply.body:
                if cte:
                    self.cte_blocks += 1
                else:
                    self.blocks += 1
            return reply

        def by_key(company, key):
            if key in self.withheld and key in evento.state(company).queries_since_event:
                return [self.withheld[key]]
            return releases(company, key)

        self.simulator.handle = counted
        self.simulator.by_key_documents = by_key

    def _arrivals(self):
        moments = sorted(self.random.uniform(0, DAYS * DAY - 3 * 3600) for _ in range(NOTES - BURST))
        burst_start = 7 * DAY + 9 * 3600
        moments += [burst_start + self.random.uniform(0, 3600) for _ in range(BURST)]
        moments.sort()
        notes = []
        for number, moment in enumerate(moments, start=1):
            supplier = SUPPLIERS[number % len(SUPPLIERS)]
            name = "FORNECEDOR %02d LTDA" % (number % len(SUPPLIERS))
            issued = _iso(START + moment)
            full = documents.proc_nfe(numero=number, emit_cnpj=supplier, emit_name=name, dh_emi=issued,
                                      items=documents.DEFAULT_ITEMS[:1])
            if number % SUMMARY_ONLY_EVERY == 0:
                self.withheld[full.key] = StoredDocument(0, full.key, full.schema, full.xml)
                doc = documents.res_nfe(full.key, numero=number, emit_cnpj=supplier, emit_name=name,
                                        dh_emi=issued)
            else:
                doc = full
            notes.append((START + moment, doc))
        return notes

    def _cte_arrivals(self):
        moments = sorted(self.random.uniform(0, DAYS * DAY - 3 * 3600) for _ in range(CTE_DOCS))
        made = []
        for number, moment in enumerate(moments, start=1):
            carrier = CARRIERS[number % len(CARRIERS)]
            issued = _iso(START + moment)
            if number % CTE_OS_EVERY == 0:
                doc = cte_documents.proc_cte_os(numero=number, emit_cnpj=carrier, dh_emi=issued)
            else:
                doc = cte_documents.proc_cte(numero=number, emit_cnpj=carrier, dh_emi=issued,
                                             chaves_nfe=[documents.access_key(numero=number)])
            made.append((START + moment, doc, True))
            if number % CTE_CANCELLED_EVERY == 0:
                made.append((START + moment + 3600, cte_documents.proc_evento_cte(
                    doc.key, author_cnpj=carrier, dh_evento=_iso(START + moment + 3600)), False))
        made.sort(key=lambda item: item[0])
        return made

    def deliver(self):
        """Hand the services every note and CT-e that has arrived by now."""
        now = self.clock()
        while self.delivered < len(self.arrivals) and self.arrivals[self.delivered][0] <= now:
            self.company.add(self.arrivals[self.delivered][1])
            self.delivered += 1
        while self.cte_delivered < len(self.cte_arrivals) and self.cte_arrivals[self.cte_delivered][0] <= now:
            self.cte_store.add(self.cte_arrivals[self.cte_delivered][1])
            self.cte_delivered += 1

    def move_to(self, moment):
        if moment > self.clock():
            self.clock.advance(moment - self.clock())
        self.deliver()

    def sleep(self, seconds):
        self.clock.advance(seconds)


BRASILIA = datetime.timezone(datetime.timedelta(hours=-3))


def _iso(moment):
    return datetime.datetime.fromtimestamp(moment, BRASILIA).replace(microsecond=0).isoformat()


def date_events_by(main, clock):
    """The Monitor dates its events by the PC's clock, which here is the shared one:
    the service refuses an event dated ahead of its own clock."""
    build = main.build_eventos_xml

    def dated(cnpj, eventos, cert_path, password, now=None):
        if now is None:
            now = datetime.datetime.fromtimestamp(clock(), BRASILIA)
        return build(cnpj, eventos, cert_path, password, now=now)

    main.build_eventos_xml = dated


class Monitor:
    """What the window keeps between queries, read back from disk at every start."""

    def __init__(self, main, world):
        self.main = main
        self.world = world
        self.listed_at = {}
        self.cte_listed_at = {}
        self.cancelled = set()
        self.start()

    def start(self):
        main = self.main
        self.folder = main.CompanyFolder(main.DATA_DIR)
        self.pacing = main.QueryPacing(self.folder, clock=self.world.clock)
        self.cte_pacing = main.QueryPacing(self.folder, clock=self.world.clock, section=main.CTE_PACING_SECTION)
        self.historico = self.folder.load_historico()
        self.ult_nsu = self.folder.load_config().get("ult_nsu", "0")
        self.cte_ult_nsu = main.cte_settings(self.folder.load_sidecar()).get("ult_nsu", "0")

    def next_query_at(self):
        """The earlier of the two services' due times, as the monitoring cycle takes it."""
        due = min(self.pacing.query_due(CNPJ)[0], self.cte_pacing.query_due(CNPJ)[0])
        return max(due, self.world.clock())

    def query(self):
        """The NF-e query when its rules allow it, then the CT-e one when its own do."""
        main = self.main
        try:
            self.pacing.check_query(CNPJ)
            nfe = True
        except main.ConsultaAdiada:
            nfe = False
        try:
            self.cte_pacing.check_query(CNPJ)
            cte = True
        except main.ConsultaAdiada:
            cte = False
        if nfe:
            self.query_nfe()
        if cte:
            self.query_cte()

    def query_cte(self):
        main = self.main
        try:
            result = main.consultar_cte(self.folder, CNPJ, self.world.pfx, PASSWORD, self.cte_ult_nsu,
                                        main.UF_CODES[UF], pacing=self.cte_pacing)
        except main.ConsultaInterrompida as exc:
            result = exc.result
            self.cte_pacing.record_failure(CNPJ)
        except Exception:
            self.cte_pacing.record_failure(CNPJ)
            return
        now = self.world.clock()
        for row in result.registros:
            key = main.key_chars(row["chave"])
            self.cte_listed_at.setdefault(key, now)
            self.historico[key] = row
        for fact in result.fatos:
            if fact and fact.get("tipo") == "cancelamento" and fact["chave"] in self.historico:
                main.mark_cancelada(self.historico[fact["chave"]], main.cancellation_of(fact))
                self.cancelled.add(fact["chave"])
        if result.registros or result.fatos:
            self.folder.save_historico(self.historico)
        self.cte_ult_nsu = result.ult_nsu
        self.folder.update_sidecar({main.CTE_KEY: {"monitorar": True, "ult_nsu": result.ult_nsu}})

    def query_nfe(self):
        main = self.main
        try:
            result = main.consultar(self.folder, CNPJ, self.world.pfx, PASSWORD, self.ult_nsu, main.UF_CODES[UF],
                                    pacing=self.pacing)
        except main.ConsultaInterrompida as exc:
            result = exc.result
            self.pacing.record_failure(CNPJ)
        except Exception:
            self.pacing.record_failure(CNPJ)  # as the window's failure handler does
            return
        rows, new_ult = result.notas, result.ult_nsu
        now = self.world.clock()
        for row in rows:
            key = main.key_chars(row["chave"])
            self.listed_at.setdefault(key, now)
            self.historico[key] = row
        if rows:
            self.folder.save_historico(self.historico)
        self.ult_nsu = new_ult
        self.folder.save_config(main.monitoring_config(CNPJ, self.world.pfx, new_ult, UF))

    def open_danfe(self, key):
        """The user's DANFE request: True when the XML came, else the moment to try again."""
        main = self.main
        try:
            main.obter_xml_completo(self.folder, CNPJ, self.world.pfx, PASSWORD, key, main.UF_CODES[UF],
                                    sleep=self.world.sleep, pacing=self.pacing,
                                    now=lambda: datetime.datetime.fromtimestamp(self.world.clock(), BRASILIA))
        except main.ConsultaAdiada as exc:
            return exc.until  # "Aguarde ... a partir das HH:MM": the user comes back then
        except Exception:
            return self.world.clock() + 1800  # an error box: the user tries again later
        return True


def run(seed):
    with tempfile.TemporaryDirectory(prefix="bench30-") as folder:
        world = World(folder, seed)
        main = load_main(os.path.join(folder, "dados"))
        date_events_by(main, world.clock)
        world.start()
        try:
            return simulate(main, world)
        finally:
            world.simulator.stop()


def simulate(main, world):
    rnd = world.random
    monitor = Monitor(main, world)
    running = True
    events = []  # (moment, order, kind, value)
    order = 0

    def schedule(moment, kind, value=None):
        nonlocal order
        order += 1
        heapq.heappush(events, (moment, order, kind, value))

    for day in RESTART_DAYS:
        stop = START + day * DAY + rnd.uniform(7 * 3600, 19 * 3600)
        schedule(stop, "stop")
        schedule(stop + rnd.uniform(60, 300), "start")  # a reboot, or closed and opened again
    end = START + DAYS * DAY
    danfe_wanted = set()
    busy_morning_done = False

    while True:
        query_at = monitor.next_query_at() if running else float("inf")
        event_at = events[0][0] if events else float("inf")
        moment = min(query_at, event_at)
        if moment >= end:
            break
        world.move_to(moment)
        if event_at <= query_at:
            _, _, kind, value = heapq.heappop(events)
            if kind == "stop":
                running = False
            elif kind == "start":
                monitor.start()
                running = True
            elif kind == "danfe":
                if not running:
                    schedule(world.clock() + 600, "danfe", value)
                    continue
                outcome = monitor.open_danfe(value)
                if outcome is not True:
                    schedule(outcome, "danfe", value)
            continue
        monitor.query()
        # The user opens the DANFE of each summary-only note a while after it is listed;
        # once, fifteen of them in a row.
        fresh = [key for key in monitor.listed_at if key in world.withheld and key not in danfe_wanted]
        for key in fresh:
            danfe_wanted.add(key)
            schedule(world.clock() + rnd.uniform(300, 4 * 3600), "danfe", key)
        if not busy_morning_done and len(danfe_wanted) >= 40:
            busy_morning_done = True
            first_at = world.clock() + 60
            for step, key in enumerate(sorted(danfe_wanted)[:15]):
                schedule(first_at + step * 30, "danfe", key)

    received = world.arrivals[:world.delivered]
    latencies = [(monitor.listed_at[main.key_chars(doc.key)] - moment) / 60
                 for moment, doc in received if main.key_chars(doc.key) in monitor.listed_at]
    listed = len(latencies)
    print("656 answers: %d" % world.blocks)
    print("notes listed: %d of %d" % (listed, len(received)))
    print("note latency median/max: %.1f min / %.1f min" % (statistics.median(latencies), max(latencies)))
    print("queries per day: %.1f" % (world.sent / DAYS))
    cte_received = [(moment, doc) for moment, doc, listed_doc in world.cte_arrivals[:world.cte_delivered]
                    if listed_doc]
    cte_latencies = [(monitor.cte_listed_at[doc.key] - moment) / 60 for moment, doc in cte_received
                     if doc.key in monitor.cte_listed_at]
    cancellations = sum(1 for _, _, listed_doc in world.cte_arrivals[:world.cte_delivered] if not listed_doc)
    print("CT-e 656 answers: %d" % world.cte_blocks)
    print("CT-e listed: %d of %d (cancellations marked: %d of %d)" % (
        len(cte_latencies), len(cte_received), len(monitor.cancelled), cancellations))
    print("CT-e latency median/max: %.1f min / %.1f min" % (statistics.median(cte_latencies), max(cte_latencies)))
    print("CT-e queries per day: %.1f" % (world.cte_sent / DAYS))
    return (world.blocks == 0 and listed == len(received) and world.cte_blocks == 0
            and len(cte_latencies) == len(cte_received) and len(monitor.cancelled) == cancellations)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=20260701)
    args = parser.parse_args(argv)
    return 0 if run(args.seed) else 1


if __name__ == "__main__":
    sys.exit(main())
