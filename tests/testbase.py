"""Paths and constants shared by the Monitor's tests (importable from every test folder)."""

import time
from pathlib import Path

PROJECT_ROOT = Path(__file__).resolve().parent.parent
MAIN_PY = PROJECT_ROOT / "package" / "main.py"


def _fixtures_dir():
    # The shared fixtures lie beside the project root. A git worktree lives
    # apart from its repository, so look beside the repository as well.
    candidates = [PROJECT_ROOT.parent / "shared" / "fixtures"]
    git_file = PROJECT_ROOT / ".git"
    if git_file.is_file():
        content = git_file.read_text(encoding="utf-8", errors="replace")
        if content.startswith("gitdir:"):
            repository = Path(content.split(":", 1)[1].strip()).parent.parent.parent
            candidates.append(repository.parent / "shared" / "fixtures")
    return next((path for path in candidates if path.is_dir()), candidates[0])


FIXTURES_DIR = _fixtures_dir()
XSD_DIR = FIXTURES_DIR / "xsd"
NFE_SAMPLES_DIR = FIXTURES_DIR / "nfe-samples"

# The test company of the simulator fixtures.
COMPANY_CNPJ = "11222333000181"


def pump_until(root, until, timeout):
    """Runs a Tk event loop until `until()` holds; fails after `timeout` real seconds.

    A window destroyed on the way (as by "Encerrar monitor") ends the pumping.
    """
    import tkinter

    deadline = time.monotonic() + timeout
    while not until():
        if time.monotonic() > deadline:
            raise AssertionError("the window did not reach the expected state in time")
        root.update()
        time.sleep(0.005)
    try:
        root.update()
    except tkinter.TclError:
        pass
