"""What every benchmark needs: the project's paths and the Monitor loaded over a data folder of its own."""

import importlib.util
import os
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
