#!/usr/bin/env bash
# Installs what building and testing Velmar needs on a Debian machine: the compilers, CMake,
# GoogleTest, libxmp (the independent XM reader of the interop tests and the benchmark) and
# clang's fuzzer runtime. The converter itself needs nothing beyond the C++ standard library.
set -euo pipefail

packages=(g++ make cmake pkg-config libgtest-dev libxmp-dev clang libclang-rt-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
