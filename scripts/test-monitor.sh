#!/usr/bin/env bash
# Lint and test the Monitor; Tk tests get a virtual display when none exists.
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
"$PY" -m ruff check package tests bench sefaz_sim scripts
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$PY" -m pytest -q tests "$@"
fi
exec "$PY" -m pytest -q tests "$@"
