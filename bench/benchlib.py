"""What every benchmark needs: the project's paths and the Monitor loaded over a data folder of its own."""

import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

PROJECT_ROOT = Path(__file__).resolve().parent.parent
MAIN_PY = PROJECT_ROOT / "package" / "main.py"
NFE_SAMPLES_DIR = PROJECT_ROOT / "fixtures" / "nfe-samples"

if str(PROJECT_ROOT) not in sys.path:
    sys.path.insert(0, str(PROJECT_ROOT))


def load_main(data_root):
    """The Monitor script executed as module `main`, its data folder under `data_root`, prepared."""
    os.environ["LOCALAPPDATA"] = str(data_root)
    spec = importlib.util.spec_from_file_location("main", str(MAIN_PY))
    module = importlib.util.module_from_spec(spec)
    sys.modules["main"] = module
    spec.loader.exec_module(module)
    module.prepare_data_dir()
    return module


def yardstick_python():
    """The interpreter that can run the yardstick generator `brazilfiscalreport`, or None:
    this Python when it can import it, else the one named by BFR_PYTHON (default:
    ../venv-bfr/bin/python beside the project)."""
    try:
        import brazilfiscalreport  # noqa: F401
        return sys.executable
    except ImportError:
        pass
    candidate = os.environ.get("BFR_PYTHON") or str(PROJECT_ROOT.parent / "venv-bfr" / "bin" / "python")
    if not os.path.isfile(candidate):
        return None
    probe = subprocess.run([candidate, "-c", "import brazilfiscalreport.danfe"], capture_output=True)
    return candidate if probe.returncode == 0 else None


def run_yardstick(python, script, arguments):
    """Runs `script` in the yardstick's interpreter; the JSON of its last line, or None
    (and a line saying why) when it failed."""
    result = subprocess.run([python, "-c", script] + [str(argument) for argument in arguments],
                            capture_output=True, text=True, timeout=3600)
    if result.returncode != 0:
        print(f"  yardstick failed: {result.stderr.strip().splitlines()[-1:]}")
        return None
    return json.loads(result.stdout.strip().splitlines()[-1])


def sheets_of(pdf_path):
    """The sheets of a PDF, as poppler's pdfinfo counts them."""
    found = subprocess.run(["pdfinfo", str(pdf_path)], capture_output=True, text=True, check=True).stdout
    return int(next(line.split()[1] for line in found.splitlines() if line.startswith("Pages:")))
