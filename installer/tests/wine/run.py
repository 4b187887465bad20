#!/usr/bin/env python3
"""Runs the Installer's Wine end-to-end cases.

    run.py --build-dir BUILD [--package-dir DIR] [--keep] [CASE ...]

With no CASE every registered case runs. Exits non-zero when any case fails.
"""
import argparse
import importlib
import shutil
import sys
import tempfile
import time
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import harness  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--package-dir",
                        default=str(HERE.parents[2] / "package"))
    parser.add_argument("--keep", action="store_true",
                        help="keep the temporary folder for inspection")
    parser.add_argument("cases", nargs="*")
    options = parser.parse_args()

    for module in sorted(HERE.glob("cases_*.py")):
        importlib.import_module(module.stem)
    names = options.cases or list(harness.CASES)
    unknown = [n for n in names if n not in harness.CASES]
    if unknown:
        parser.error("unknown case(s): " + ", ".join(unknown))

    root = Path(tempfile.mkdtemp(prefix="installer-wine-"))
    wine = harness.Wine(root)
    failures = []
    try:
        started = time.monotonic()
        wine.boot()
        print(f"wine prefix ready in {time.monotonic() - started:.1f}s",
              flush=True)
        for index, name in enumerate(names):
            workspace = harness.Workspace(wine, options.build_dir,
                                          options.package_dir,
                                          root / f"case{index}-{name}")
            started = time.monotonic()
            try:
                harness.CASES[name](workspace)
                outcome = "PASS"
            except Exception as error:  # noqa: BLE001 - report every failure
                outcome = "FAIL"
                failures.append(name)
                detail = (str(error) if isinstance(error, harness.CaseFailure)
                          else traceback.format_exc())
                print(detail, flush=True)
            print(f"{outcome} {name} ({time.monotonic() - started:.1f}s)",
                  flush=True)
    finally:
        wine.shutdown()
        if options.keep:
            print(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)

    print(f"wine end-to-end: {len(names) - len(failures)} passed, "
          f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
