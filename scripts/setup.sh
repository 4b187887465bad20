#!/usr/bin/env bash
# Installs everything the build, the run and the tests need on a fresh Debian
# machine. Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  # Installer: Linux test build and the Windows cross build
  cmake ninja-build g++ googletest libgtest-dev zlib1g-dev libcurl4-openssl-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  # Installer: the archive fuzzer (clang with libFuzzer and the sanitizers)
  clang libclang-rt-dev
  # Installer: the real .exe under Wine
  wine64 wine
  # Installer: signing test programs for the signature check under Wine
  osslsigncode openssl ca-certificates
  # Monitor: Tk under a virtual display, PDF read-back, signature verification
  xvfb xauth x11-utils python3-tk poppler-utils xmlsec1 imagemagick
  # Monitor: the DANFE barcode read back from a rendered page
  zbar-tools
  # Monitor: the export's spreadsheet read back through another program (about 25 s to install)
  libreoffice-calc-nogui
  # Monitor: the window measures its text in these faces where Segoe UI is missing
  fonts-liberation fonts-dejavu-core
  # Monitor: the opener and the tray's fallback are harmless to have
  xdg-utils
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY="${PYTHON:-python3}"
"$PY" -m pip install -q --disable-pip-version-check \
  -r package/requirements.txt -r requirements-dev.txt
