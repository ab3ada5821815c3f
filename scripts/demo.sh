#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the converter (installing a C++20 compiler and CMake when they are missing) and
# converts the bundled demo module into build/mph.ntk. The converter is build/release/velmar.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

# CMake 3.25 or later and a C++ compiler; Debian's g++ 12 and CMake 3.25 are enough.
cmake_recent() {
  local version
  version="$(cmake --version 2>/dev/null | sed -n 's/^cmake version \([0-9]*\.[0-9]*\).*/\1/p')"
  [[ -n "$version" ]] && printf '3.25\n%s\n' "$version" | sort -C -V
}
if ! cmake_recent || ! command -v c++ >/dev/null || ! command -v make >/dev/null; then
  install_packages "a C++20 compiler and CMake 3.25 or later" g++ cmake make
fi

cmake --preset release >/dev/null
cmake --build --preset release -j "${VELMAR_JOBS:-$(nproc)}" >/dev/null
build/release/velmar demo/mph.xm build/mph.ntk
