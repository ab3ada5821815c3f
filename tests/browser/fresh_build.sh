#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `bash scripts/web.sh --build` as the first command in a fresh copy of the sources (no build/
# folder): it builds the whole site and velmar.html. Then, with a page file gone from the
# sources, it stops with status 1 and says so, leaving no page that looks built.
#
#   bash fresh_build.sh SOURCE_DIR WORK_DIR
#
# The copy holds the files of the source tree (tests/source_files.sh: no build folder, the
# release's or the npm packages, whatever their names), and the installed npm packages
# the page bundles (its lock file's record dated now, so that web.sh sees no need for npm ci and
# stays off the network).
set -euo pipefail
src="$1"
work="$2"
here="$(dirname "$0")"
source "$here/../skip.sh"
source "$here/../source_files.sh"
command -v emcmake >/dev/null || skip "emscripten is not installed (Debian package emscripten)"
command -v node >/dev/null || skip "node is not installed (Debian package nodejs)"
command -v python3 >/dev/null || skip "python3 is not installed (Debian package python3)"
[[ -d "$src/node_modules/fflate" && -d "$src/node_modules/chiptune3" ]] || skip "the page's npm packages are not installed: run npm ci in $src"
copy="$work/fresh-clone"
rm -rf "$copy"
mkdir -p "$copy/node_modules"
# The source's own files: never this build's folder, which may lie inside the tree under any name.
source_files "$src" | (cd "$src" && xargs -0 -r cp -P --parents -t "$copy")
cp -r "$src/node_modules/fflate" "$src/node_modules/chiptune3" "$copy/node_modules/"
cp "$src/node_modules/.package-lock.json" "$copy/node_modules/"
touch "$copy/node_modules/.package-lock.json"

fail() { echo "FAIL: $*"; exit 1; }
[[ ! -e "$copy/build" ]] || fail "the copy has a build folder"
status=0
VELMAR_JOBS=4 bash "$copy/scripts/web.sh" --build >"$work/fresh.log" 2>&1 || status=$?
[[ $status -eq 0 ]] || { cat "$work/fresh.log"; fail "web.sh --build exited $status on a fresh copy"; }
list="$copy/build/web-wasm/web/site.txt"
[[ -s "$list" ]] || fail "web.sh --build made no site list ($list)"
while read -r file; do
  [[ -s "$copy/build/web/$file" ]] || fail "build/web/$file is missing after web.sh --build"
done <"$list"
for file in index.html velmar.wasm worker.js fflate.js; do
  [[ -s "$copy/build/web/$file" ]] || fail "build/web/$file is missing after web.sh --build"
done
[[ -s "$copy/build/velmar.html" ]] || fail "build/velmar.html is missing after web.sh --build"

# A file of the page gone: the build fails, loudly.
rm "$copy/web/style.css"
rm -rf "$copy/build"
status=0
VELMAR_JOBS=4 bash "$copy/scripts/web.sh" --build >"$work/fresh.log" 2>&1 || status=$?
[[ $status -eq 1 ]] || fail "web.sh --build exited $status without web/style.css, want 1"
grep -q "web.sh: the build failed" "$work/fresh.log" || fail "web.sh said nothing of the failed build"
! grep -q "page built" "$work/fresh.log" || fail "web.sh said the page was built without web/style.css"
rm -rf "$copy"
echo "fresh build: passed"
