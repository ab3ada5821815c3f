#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The header's names in the page: the build's generator of velmar_h.js (web/header_constants.mjs)
# takes the page's scripts as they are with the header as it is, and fails, naming it, for each
# name the scripts read once the header calls it otherwise, and for a script that reads
# VELMAR_H in any other form than VELMAR_H.NAME. Skips (77) without node.
set -euo pipefail
source=$1
scratch=$2
command -v node >/dev/null || { echo "skipped: node not found"; exit 77; }
rm -rf "$scratch" && mkdir -p "$scratch"
generate() { node "$source/web/header_constants.mjs" "$1" "$scratch/velmar_h.js" "${@:2}"; }
header=$source/include/velmar/velmar.h
mapfile -t scripts < <(find "$source/web" -maxdepth 1 -name '*.js' | sort)

generate "$header" "${scripts[@]}" || { echo "FAIL: the page's scripts and the header disagree"; exit 1; }
mapfile -t used < <(cat "${scripts[@]}" | grep -o 'VELMAR_H\.[A-Z0-9_]*' | sort -u | sed 's/^VELMAR_H\.//')
[ "${#used[@]}" -gt 0 ] || { echo "FAIL: no script reads a name of the header"; exit 1; }
failures=0
for name in "${used[@]}"; do
  sed "s/\bVELMAR_${name}\b/VELMAR_${name}_RENAMED/" "$header" > "$scratch/renamed.h"
  if generate "$scratch/renamed.h" "${scripts[@]}" 2> "$scratch/err"; then
    echo "FAIL: VELMAR_$name renamed in the header still builds"
    failures=$((failures + 1))
  elif ! grep -q "VELMAR_H\.$name (VELMAR_$name)" "$scratch/err"; then
    echo "FAIL: VELMAR_$name renamed fails without naming it: $(cat "$scratch/err")"
    failures=$((failures + 1))
  fi
done
for form in 'const F = VELMAR_H; F.FATAL_NOT_XM;' "VELMAR_H['FATAL_NOT_XM'];"; do
  echo "$form" > "$scratch/other.js"
  if generate "$header" "$scratch/other.js" 2> /dev/null; then
    echo "FAIL: a script that reads the header's names as $form builds"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "${#used[@]} names of the header in the page, each checked by the build: ${used[*]}"
