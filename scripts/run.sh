#!/usr/bin/env bash
# The main job: builds the Windows Installer into dist/, then starts the
# Monitor against the local simulator with a generated test company
# (scripts/demo.py). `--smoke` starts everything, waits until the first query
# lists the sample notes and exits 0; Ctrl+C stops the Monitor and the simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build-installer.sh
exec "${PYTHON:-python3}" scripts/demo.py "$@"
