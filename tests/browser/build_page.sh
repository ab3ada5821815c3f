#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the web page for the browser tests into DIR, from the npm packages already installed:
# skips (status 77) when emscripten, node or python3 is not installed or npm ci has not run in
# the source folder (a test never fetches anything), unless CI=true, where a missing tool is a
# failure.
set -euo pipefail
here="$(dirname "$0")"
source "$here/../skip.sh"
src="$(cd "$here/../.." && pwd)"
command -v emcmake >/dev/null || skip "emscripten is not installed (Debian package emscripten)"
command -v node >/dev/null || skip "node is not installed (Debian package nodejs)"
command -v python3 >/dev/null || skip "python3 is not installed (Debian package python3)"
# web.sh would run npm ci itself, a download: without the packages the test skips instead.
if [[ ! -f "$src/node_modules/.package-lock.json" ||
      "$src/package-lock.json" -nt "$src/node_modules/.package-lock.json" ]]; then
  skip "the page's npm packages are not installed: run npm ci in $src"
fi
exec bash "$src/scripts/web.sh" --build --out "$1"
