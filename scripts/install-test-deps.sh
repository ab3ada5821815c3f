#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing Velmar needs on Debian or Ubuntu: the compilers, CMake,
# GoogleTest, libxmp and libopenmpt (the independent XM readers of the interop tests) and
# clang's fuzzer runtime, and for the web page emscripten, Chromium, Firefox and the npm packages
# of the page and its browser tests. The converter itself needs nothing beyond the C++ standard library.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/packages.sh"

# One list: a tool that the tests come to need is added here.
test_packages=(
  g++ make cmake pkg-config  # building
  libgtest-dev               # the test suites
  libxmp-dev                 # the independent XM reader of the interop tests
  libopenmpt-dev             # a second one, for the kept modules
  clang libclang-rt-dev      # the fuzzer
  man-db                     # man -l, the test of the manual page
  python3 python3-venv python3-setuptools python3-wheel  # the Python package, in a venv offline
  emscripten node-acorn      # the web page in WebAssembly (emcc needs Debian's acorn)
  chromium firefox-esr       # the browsers of the web page's tests
  pulseaudio                 # a sound server of a null sink: headless Firefox plays no audio without one
  dpkg-dev lintian zip unzip # the release files: the Debian package, its checker, the zips
  diffoscope-minimal         # names what differs between two release runs
  reuse                      # reuse lint: every file's copyright and licence
  dosfstools fusefat         # a FAT file system: no case told apart, no unnamed files
  bindfs                     # a FUSE mirror of a folder: real inode numbers, no unnamed files
  g++-mingw-w64-x86-64-posix wine wine64  # velmar.exe for Windows, tested under Wine
  # Installed with recommendations, these came along; the tests need them named:
  python3                    # the tests' readers of code page 437, JSON and ZIP; libvelmar over ctypes
  git                        # the release tests clone the commit
  file                       # release.sh checks that the Linux program is a static-pie
  ca-certificates            # npm ci fetches the locked packages over https
  iproute2                   # the distribution-like builds bring up the loopback of their own network
  # On a fresh Debian 12 without them, these tests skipped:
  clang-format               # Style.Format: every C and C++ source as .clang-format lays it out
  # And without it this one failed:
  ninja-build                # the Arch-like build of the source tarball configures with Ninja
)
# npm for the browser tests' packages, unless a node installation brings its own.
command -v npm >/dev/null || test_packages+=(npm)

install_packages "the tools of its tests" "${test_packages[@]}"

# The npm packages of the browser tests, exactly as locked (no browser download: the tests use
# Debian's Chromium), only when the lock file is newer than the installed tree.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  echo "Installing the npm packages of the browser tests"
  npm ci --no-audit --no-fund
fi

# Links in sticky folders followed only by their owners, the kernel's usual protection, which a
# container may start without: the file tests check that a run refuses another user's link there
# as the kernel does. Turned on only as root and only where it is off; where the setting is
# read-only the test says that it skipped.
if [[ $(cat /proc/sys/fs/protected_symlinks 2>/dev/null) == 0 && $(id -u) == 0 ]]; then
  echo 1 2>/dev/null >/proc/sys/fs/protected_symlinks &&
    echo "Turned on fs.protected_symlinks, the kernel's usual protection of sticky folders"
fi
