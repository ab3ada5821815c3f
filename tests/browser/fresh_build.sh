#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `bash scripts/web.sh --build` as the first command in a fresh copy of the sources (no build/
# folder): it builds the whole site and velmar.html. Then, with a page file gone from the
# sources, it stops with status 1 and says so, leaving no page that looks built.
#
#   bash fresh_build.sh SOURCE_DIR WORK_DIR
#
# The copy holds the files git tracks (outside a git checkout, as in an unpacked source tarball,
# every file but the build's, the release's and the npm packages), and the installed npm package
# the page bundles (its lock file's record dated now, so that web.sh sees no need for npm ci and
# stays off the network).
set -euo pipefail
src="$1"
work="$2"
if ! command -v emcmake >/dev/null; then
  if [[ ${CI:-} == true ]]; then echo "FAIL (CI): emscripten is not installed" >&2; exit 1; fi
  echo "SKIP: emscripten is not installed"; exit 77
fi
if [[ ! -d "$src/node_modules/fflate" ]]; then
  if [[ ${CI:-} == true ]]; then echo "FAIL (CI): npm ci has not run in $src" >&2; exit 1; fi
  echo "SKIP: npm ci has not run in $src"; exit 77
fi
copy="$work/fresh-clone"
rm -rf "$copy"
mkdir -p "$copy/node_modules"
if [[ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" == "$src" ]]; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$copy")
else
  tar -C "$src" --exclude=./build --exclude=./dist --exclude=./node_modules -cf - . |
    tar -C "$copy" -xf -
fi
cp -r "$src/node_modules/fflate" "$copy/node_modules/"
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
