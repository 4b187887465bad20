#!/usr/bin/env bash
# Builds the Windows Installer with mingw-w64 into
# dist/TAVRO-CONSULTA-NFE-Instalador.exe, embedding package/ as payload.zip,
# and checks that it needs no DLL beyond the ones Windows itself provides.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${INSTALLER_WINDOWS_BUILD_DIR:-build-mingw}"
EXE_NAME="TAVRO-CONSULTA-NFE-Instalador.exe"

cmake -S installer -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/installer/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j2 --target installer

# Only system DLLs may be imported: the executable must run on a clean
# Windows 10/11 with nothing beside it.
allowed='^(kernel32|user32|advapi32|shell32|ole32|oleaut32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+|ws2_32|winhttp|wintrust|crypt32|bcrypt|secur32|shlwapi)\.dll$'
imports=$(x86_64-w64-mingw32-objdump -p "$BUILD_DIR/$EXE_NAME" |
  sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
bad=$(grep -Ev "$allowed" <<<"$imports" || true)
if [ -n "$bad" ]; then
  echo "error: $EXE_NAME imports non-system DLLs:" $bad >&2
  exit 1
fi

# These are not among Windows' known DLLs: imported directly, they would be
# looked for first beside the executable, so they must stay delay-loaded.
if grep -Eq '^(winhttp|wintrust|crypt32)\.dll$' <<<"$imports"; then
  echo "error: $EXE_NAME imports winhttp, wintrust or crypt32 directly" >&2
  exit 1
fi

mkdir -p dist
cp "$BUILD_DIR/$EXE_NAME" "dist/$EXE_NAME"
echo "built dist/$EXE_NAME (imports: $(tr '\n' ' ' <<<"$imports"))"
