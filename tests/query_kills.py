"""Kill -9 at random moments of the Monitor's query, against the simulator, then the restarts
that recover: shared by the test and the bench (`bench/bench_kills.py`).

`KillExperiment` holds a data folder for the Monitor and runs `query_run.py` in a process
of its own, killing it (SIGKILL) after a given time or letting it end; between runs the
simulator's clock moves to when the Monitor's next query may go (hours of simulated time:
the service's blocks and the budget of queries by key)."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from lxml import etree

QUERY_RUN = Path(__file__).resolve().parent / "query_run.py"
COMPANY_CNPJ = "11222333000181"


class KillExperiment:
    def __init__(self, simulator, clock, pki, data_root):
        self.simulator = simulator
        self.clock = clock
        self.pki = pki
        self.data_root = Path(data_root)
        self.data = self.data_root / "Quintarel"
        self.data.mkdir(parents=True, exist_ok=True)
        with open(self.data / "config.json", "w", encoding="utf-8") as handle:
            json.dump({"cnpj": COMPANY_CNPJ, "cert": str(pki.company_pfx), "ult_nsu": "0", "uf": "SP",
                       "autostart": True}, handle)
        self.environment = dict(os.environ, LOCALAPPDATA=str(self.data_root), TZ="<-03>3",
                                **simulator.environment(pki.ca_pem))
        self.runs = 0
        self.killed = 0
        self.last = {}
        self.statuses = []   # the last status of each run that ended
        self.notices = []    # the notice each run that ended gave at its start

    def _start(self):
        self.runs += 1
        return subprocess.Popen(
            [sys.executable, str(QUERY_RUN), "--agora", repr(self.clock()), "--cert", str(self.pki.company_pfx),
             "--senha", self.pki.password], env=self.environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def killed_run(self, after):
        """A run killed `after` seconds from its start; False when it had ended by then."""
        process = self._start()
        try:
            process.wait(after)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()
            self.killed += 1
            return True
        self._read(process)
        return False

    def _read(self, process):
        out, err = process.communicate()
        if process.returncode != 0:
            raise AssertionError("the query run failed:\n%s" % err.decode("utf-8", "replace"))
        self.last = json.loads(out.decode("utf-8").strip().splitlines()[-1])
        self.statuses.append(self.last["status"])
        self.notices.append(self.last["aviso"])
        return self.last

    def whole_run(self):
        return self._read(self._start())

    def recover(self, done, limit=60):
        """Runs to the end, moving the clock to each next query, until `done(result)`; gives the runs made."""
        for count in range(1, limit + 1):
            result = self.whole_run()
            if done(result):
                return count
            self.clock.advance(max(1.0, result["proxima"] - self.clock() + 1))
        raise AssertionError("not recovered after %d runs: %r" % (limit, self.last))

    def history(self):
        with open(self.data / "historico_notas.json", encoding="utf-8") as handle:
            return json.load(handle)


def handed_out_keys(company):
    """The keys of every note the service holds for the company, authorised (as its summaries say)."""
    keys = set()
    for doc in company.documents:
        root = etree.fromstring(doc.xml)
        if etree.QName(root).localname == "resNFe" and root.findtext("{*}cSitNFe") == "1":
            keys.add(doc.key)
    return keys


def all_listed(company, experiment):
    """A recovery is over when nothing waits to be fetched and the query reached the service's last NSU."""
    def done(result):
        return not result["pendentes"] and int(result["ult_nsu"] or 0) >= company.max_nsu
    return done


def timed(function, *args):
    started = time.perf_counter()
    value = function(*args)
    return value, time.perf_counter() - started
