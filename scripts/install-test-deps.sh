#!/usr/bin/env bash
# Installs what building and testing Velmar needs on Debian or Ubuntu: the compilers, CMake,
# GoogleTest, libxmp (the independent XM reader of the interop tests and the benchmark) and
# clang's fuzzer runtime. The converter itself needs nothing beyond the C++ standard library.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/packages.sh"

# One list: a tool that the tests come to need is added here.
test_packages=(
  g++ make cmake pkg-config  # building
  libgtest-dev               # the test suites
  libxmp-dev                 # the independent XM reader of the interop tests
  clang libclang-rt-dev      # the fuzzer
  man-db                     # man -l, the test of the manual page
)

install_packages "the tools of its tests" "${test_packages[@]}"
