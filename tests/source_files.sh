#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The files of the source tree, for the tests that copy or read it whole (sourced):
#
#   source_files DIR    prints each file's path under DIR, each ended by a NUL
#
# Every file but those of the folders that are not the source: .git, the npm packages, the
# folders that .gitignore leaves out at the top (build*, dist*, out), and any build folder, under
# any name and at any depth (a folder holding a CMakeCache.txt, as dh's obj-x86_64-linux-gnu),
# which is left without being entered: a build inside the tree is never read, copied or walked.
source_files() {
  (cd "$1" && find . -mindepth 1 \( -name .git -o -type d \( -name node_modules -o -path './build*' \
    -o -path './dist*' -o -path ./out -o -exec test -e '{}/CMakeCache.txt' \; \) \) -prune -o \
    \( -type f -o -type l \) -printf '%P\0')
}
