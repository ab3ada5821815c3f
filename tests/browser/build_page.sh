#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the web page for the browser tests into DIR; skips (status 77) when emscripten is not
# installed, unless CI=true, where a missing tool is a failure.
set -euo pipefail
if ! command -v emcmake >/dev/null; then
  if [[ ${CI:-} == true ]]; then
    echo "FAIL (CI): emscripten is not installed" >&2
    exit 1
  fi
  echo "SKIP: emscripten is not installed"
  exit 77
fi
exec bash "$(dirname "$0")/../../scripts/web.sh" --build --out "$1"
