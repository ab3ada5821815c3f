#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds velmar.exe for 64-bit Windows with Debian's MinGW-w64: build/windows/velmar.exe, one
# static program with no DLL beside it. Installs nothing: `bash scripts/install-test-deps.sh`
# installs the compiler (g++-mingw-w64-x86-64-posix) and Wine, which runs its tests. The tests
# of the Windows build run with the others (`bash scripts/test.sh`, label `windows`).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "MinGW-w64 is not installed: apt-get install g++-mingw-w64-x86-64-posix" >&2
  echo "(or: bash scripts/install-test-deps.sh)" >&2
  exit 1
fi
cmake --preset windows-release >/dev/null
cmake --build --preset windows-release -j "${VELMAR_JOBS:-$(nproc)}"
echo "build/windows/velmar.exe ($(stat -c %s build/windows/velmar.exe) bytes)"
