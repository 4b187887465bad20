"""The capabilities know nothing of the window: their source names no part of Tk, and a
company is built and run in a process that has no Tk root and no Tk variable."""

import inspect
import os
import re
import subprocess
import sys

from testbase import MAIN_PY

TK_FREE = [
    "Env", "Feedback", "CompanyFolder", "StoreFile", "QueryPacing", "NoteObligations", "ExpiryReminder",
    "CompanySetup", "company_setup", "NotesRegister", "QueryOutcome", "MonitoringCycle", "QueryScheduler",
    "DanfeJob", "open_folder", "Manifestations", "CredentialStore", "saved_password", "can_autostart",
    "TrayPresence", "CompanyMonitor", "note_details", "register_search", "RegisterSearch", "window_geometry",
    "countdown_short_text", "justification_count_text", "Companies", "read_company_config", "CompanySummary",
    "CompanyFeedback", "QuietFeedback", "CompanyMonitors", "RoundLine", "round_query", "run_round",
    "run_round_command", "cnpj_as_typed", "certificate_note",
]
WINDOW_WORDS = re.compile(r"\b(?:tk|ttk|tkinter|messagebox|simpledialog|filedialog|StringVar|BooleanVar|root)\b"
                          r"|\.after(?:_idle|_cancel)?\(")


def test_the_capabilities_name_nothing_of_the_window(main):
    named = {name: WINDOW_WORDS.findall(inspect.getsource(getattr(main, name))) for name in TK_FREE}
    assert {name: words for name, words in named.items() if words} == {}


def test_the_window_and_the_recording_answer_to_every_feedback(main, feedback):
    wanted = {name for name in vars(main.Feedback) if not name.startswith("_")}
    assert wanted <= set(dir(main.App)) and wanted <= set(dir(feedback))


NO_WINDOW_RUN = r"""
import gc, importlib.util, sys, tkinter
spec = importlib.util.spec_from_file_location("main", sys.argv[1])
main = importlib.util.module_from_spec(spec)
spec.loader.exec_module(main)
main.prepare_data_dir()

class Quiet(main.Feedback):
    def set_status(self, text): pass
    def set_auto_status(self, text): pass
    def message(self, kind, title, text): return False
    def notify(self, text, title): pass
    def window_shown(self): return False
    def notes_changed(self, keys=None): pass
    def cycle_changed(self): pass

env = main.Env()
scheduler = main.QueryScheduler()

def setup():
    raise ValueError("Informe um CNPJ com 14 dígitos.")

company = main.CompanyMonitor(main.CompanyFolder(main.DATA_DIR), env, Quiet(), scheduler,
                              main.CredentialStore(), setup)
company.register.restore()
company.cycle.toggle()
company.cycle.start_query(manual=True)
company.danfe.request("", selected=False)
scheduler.tick()
env.run_posted()
gc.collect()
variables = [obj for obj in gc.get_objects() if isinstance(obj, tkinter.Variable)]
print("root:", tkinter._default_root, "variables:", len(variables))
"""


def test_a_company_runs_with_no_tk_root_and_no_tk_variable(tmp_path):
    environment = {name: value for name, value in os.environ.items() if name != "DISPLAY"}
    environment["LOCALAPPDATA"] = str(tmp_path)
    run = subprocess.run([sys.executable, "-c", NO_WINDOW_RUN, str(MAIN_PY)], capture_output=True, text=True,
                         env=environment, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "root: None variables: 0"
