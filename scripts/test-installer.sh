#!/usr/bin/env bash
# Every test of the Installer:
#  1. the Linux test build (-Wall -Wextra -Werror, AddressSanitizer + UBSan)
#     and its GoogleTest suite through CTest;
#  2. the archive reader and the extraction fuzzed with clang's libFuzzer
#     under the same sanitizers, INSTALLER_FUZZ_SECONDS (default 60) seconds;
#  3. the Windows build (scripts/build-installer.sh) with its test helpers;
#  4. the real .exe end to end under Wine (no display needed).
# Exits non-zero when anything fails to build or any test fails.
set -uo pipefail
cd "$(dirname "$0")/.."

LINUX_BUILD=build-linux-test
FUZZ_BUILD=build-fuzz
FUZZ_SECONDS="${INSTALLER_FUZZ_SECONDS:-60}"
WINDOWS_BUILD=build-mingw
status=0

echo "== Installer: Linux test build (sanitizers)"
cmake -S installer -B "$LINUX_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DINSTALLER_SANITIZE=ON >/dev/null || exit 1
cmake --build "$LINUX_BUILD" -j2 || exit 1

echo "== Installer: unit tests"
(cd "$LINUX_BUILD" && ctest -j2 --output-on-failure) || status=1

echo "== Installer: fuzzing the archive reader and the extraction (${FUZZ_SECONDS} s)"
CC=clang CXX=clang++ cmake -S installer -B "$FUZZ_BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DINSTALLER_FUZZ=ON >/dev/null || exit 1
cmake --build "$FUZZ_BUILD" -j2 || exit 1
mkdir -p "$FUZZ_BUILD/corpus" "$FUZZ_BUILD/crashes"
# New inputs go to the build's own corpus, which grows from run to run; the
# seeds in the repository stay as they are.
if "$FUZZ_BUILD/zip_fuzzer" -max_total_time="$FUZZ_SECONDS" -max_len=8192 \
    -timeout=10 -dict=installer/fuzz/zip.dict \
    -artifact_prefix="$FUZZ_BUILD/crashes/" -print_final_stats=1 \
    "$FUZZ_BUILD/corpus" installer/fuzz/corpus >"$FUZZ_BUILD/fuzz.log" 2>&1; then
  grep -E "^#[0-9]+[[:space:]]+DONE|^stat::" "$FUZZ_BUILD/fuzz.log"
else
  tail -n 40 "$FUZZ_BUILD/fuzz.log"
  echo "The input that broke it is in $FUZZ_BUILD/crashes/: once mended, keep it" \
       "in installer/fuzz/regressions/ (CTest replays that folder)."
  status=1
fi

echo "== Installer: Windows build"
INSTALLER_WINDOWS_BUILD_DIR="$WINDOWS_BUILD" bash scripts/build-installer.sh || exit 1
cmake --build "$WINDOWS_BUILD" -j2 || exit 1

echo "== Installer: end to end under Wine"
python3 installer/tests/wine/run.py --build-dir "$WINDOWS_BUILD" || status=1

exit $status
