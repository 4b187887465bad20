#!/usr/bin/env bash
# Every test of the project: the Installer (Linux build with sanitizers, the
# archive fuzzer, the Windows build, the .exe under Wine) and the Monitor.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
status=0
bash scripts/test-installer.sh || status=1
bash scripts/test-monitor.sh || status=1
exit $status
