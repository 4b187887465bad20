#!/usr/bin/env bash
# The main job: builds the Windows Installer into dist/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build-installer.sh
