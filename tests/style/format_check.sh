#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The C++ layout: every C and C++ source of the tree as .clang-format lays it out. Skips (77)
# where clang-format is missing, as on a distribution's build machine without it.
set -euo pipefail
cd "$1"
command -v clang-format >/dev/null || { echo "skipped: clang-format not found"; exit 77; }
# The tree's sources, outside any build folder (which may sit inside the tree, under any name).
mapfile -d '' files < <(find bench cli convert examples files fuzz include lib run tests web windows \
  -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' \) -print0 2>/dev/null)
clang-format --dry-run -Werror "${files[@]}"
echo "${#files[@]} sources as .clang-format lays them out"
