#!/usr/bin/env bash
# Every test of the Installer:
#  1. the Linux test build (-Wall -Wextra -Werror, AddressSanitizer + UBSan)
#     and its GoogleTest suite through CTest;
#  2. the Windows build (scripts/build-installer.sh) with its test helpers;
#  3. the real .exe end to end under Wine (no display needed).
# Exits non-zero when anything fails to build or any test fails.
set -uo pipefail
cd "$(dirname "$0")/.."

LINUX_BUILD=build-linux-test
WINDOWS_BUILD=build-mingw
status=0

echo "== Installer: Linux test build (sanitizers)"
cmake -S installer -B "$LINUX_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DINSTALLER_SANITIZE=ON >/dev/null || exit 1
cmake --build "$LINUX_BUILD" -j2 || exit 1

echo "== Installer: unit tests"
(cd "$LINUX_BUILD" && ctest -j2 --output-on-failure) || status=1

echo "== Installer: Windows build"
INSTALLER_WINDOWS_BUILD_DIR="$WINDOWS_BUILD" bash scripts/build-installer.sh || exit 1
cmake --build "$WINDOWS_BUILD" -j2 || exit 1

echo "== Installer: end to end under Wine"
python3 installer/tests/wine/run.py --build-dir "$WINDOWS_BUILD" || status=1

exit $status
