#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a Windows program under Wine, headless: `wine.sh PROGRAM.exe [ARG]...`, with its exit
# status. `wine.sh --start` starts a wine server that stays up until `wine.sh --stop`, so that the
# programs of a test suite do not each wait for one to start (about 3 s the first time a prefix
# is made, then some 0.05 s per program while the server runs).
#
# The Wine prefix is $WINEPREFIX, or else the user's cache (~/.cache/velmar/wine); it is created
# on first use, without the .NET and HTML engines that Wine would otherwise offer to install.
# Unix paths work as arguments: Wine's drive Z: is the Unix root, and the working directory is
# on it.
set -uo pipefail
export WINEPREFIX="${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/velmar/wine}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Windows programs see the environment but no HOME: the corpus of real modules (see
# tests/corpus.hpp) is found here, the Unix way.
export VELMAR_CORPUS_DIR="${VELMAR_CORPUS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velmar/corpus}"
mkdir -p "$WINEPREFIX"

case "${1:-}" in
  --start)
    # (Already up, from a run that was cut short: it is used as it is.)
    wineserver -p 2>/dev/null
    # Makes the prefix (or checks that it is up to date) while nothing else waits for it.
    wine cmd /c exit 0 >/dev/null 2>&1 || { echo "wine cannot run programs in $WINEPREFIX" >&2; exit 1; }
    ;;
  --stop) wineserver -k 2>/dev/null || true ;;
  "") echo "usage: wine.sh PROGRAM.exe [ARG]... | --start | --stop" >&2; exit 2 ;;
  *) exec wine "$@" ;;
esac
