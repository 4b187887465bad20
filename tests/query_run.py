"""One run of the Monitor's query by NSU in a process of its own, as the program runs it.

A test or a bench starts it, may kill it at any moment (SIGKILL), and starts it again:
what it finds on disk is what a Monitor killed there would find. It builds the first
company from its data folder as the window does (the journal folded in, a damaged
history rebuilt), runs one query of the monitoring cycle when the service's rules allow
it, and prints one JSON line: the NSU reached, when the next query may go, the
documents of an interrupted page still to fetch, the notes listed, the status and the notice
the start gave (what an unfinished query left, put in the list).

    LOCALAPPDATA=... TAVRO_DIST_URL=... REQUESTS_CA_BUNDLE=... \\
        python3 tests/query_run.py --agora <seconds since the epoch> --cert <pfx> --senha <password>

The Monitor's clock stands still at `--agora`, the simulator's moment; the test moves both.
"""

import argparse
import datetime
import importlib.util
import json
import sys
import time
from pathlib import Path

MAIN_PY = Path(__file__).resolve().parent.parent / "package" / "main.py"


class NoCredentials:
    def store(self, cnpj, password):
        pass

    def read(self, user):
        return ""


def silent(main):
    """The window's part in the capabilities: nobody watches, the statuses are kept as a record."""

    class Silent(main.QuietFeedback):
        def __init__(self):
            super().__init__()
            self.statuses = []

        def set_status(self, text):
            self.statuses.append(text)

        def message(self, kind, title, text):
            self.statuses.append("%s: %s" % (title, text))
            return True

        def ask_dont_ask(self, title, text):
            return True, False

    return Silent()


def load_main():
    spec = importlib.util.spec_from_file_location("main", str(MAIN_PY))
    module = importlib.util.module_from_spec(spec)
    sys.modules["main"] = module
    spec.loader.exec_module(module)
    return module


def run(args):
    main = load_main()
    main.prepare_data_dir()
    moment = datetime.datetime.fromtimestamp(args.agora)
    env = main.Env(clock=lambda: moment, sleep=lambda seconds: None)
    feedback = silent(main)
    folder = main.CompanyFolder(main.DATA_DIR)
    config = folder.load_config()

    def read_setup():
        return main.company_setup(config.get("cnpj", ""), args.cert, args.senha, config.get("uf", "SP"))

    company = main.CompanyMonitor(folder, env, feedback, main.QueryScheduler(), NoCredentials(), read_setup)
    company.register.restore()
    company.rebuild.at_start()
    cycle = company.cycle
    notice = cycle.notice
    while company.rebuild.running:
        env.run_posted()
        time.sleep(0.005)
    cycle.start_query(manual=False)
    while cycle.query_running:
        env.run_posted()
        time.sleep(0.005)
    env.run_posted()
    cnpj = main.key_chars(config.get("cnpj", ""))
    print(json.dumps({
        "ult_nsu": cycle.ult_nsu,
        "proxima": company.pacing.query_due(cnpj)[0],
        "pendentes": company.pacing.pending_singles(cnpj),
        "notas": len(company.register.rows()),
        "status": feedback.statuses[-1] if feedback.statuses else "",
        "aviso": notice,
    }), flush=True)


def main_entry():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agora", type=float, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--senha", required=True)
    run(parser.parse_args())


if __name__ == "__main__":
    main_entry()
