#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The web page: builds the converter to WebAssembly with emscripten and the page around it into
# build/web/, and the same page as one self-contained file, build/velmar.html, which works when
# opened from the disk; then serves build/web/ on this machine only.
#
#   bash scripts/web.sh [--build] [--out DIR] [--port N]
#
#   --build    only build, do not serve
#   --out DIR  build the page into DIR instead of build/web (its CMake tree goes to DIR-wasm,
#              the single file beside DIR)
#   --port N   serve on port N (default 8437)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build/web"
serve=1
port=8437
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) serve=0; shift ;;
    --out) out="$(realpath -m "$2")"; shift 2 ;;
    --port) port="$2"; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "web.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

for tool in emcmake emcc node python3; do
  command -v "$tool" >/dev/null || {
    echo "web.sh: $tool is missing (bash scripts/install-test-deps.sh installs it)" >&2
    exit 1
  }
done
# Debian's emscripten runs on the machine's node, which finds Debian's acorn only here.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"

tree="$out-wasm"
log="$tree.log"
mkdir -p "$out" "$tree"
# The page bundles npm packages (its ZIP writer); they come exactly as package-lock.json pins them.
lock="$root/package-lock.json"
if [[ ! -f "$root/node_modules/.package-lock.json" || "$lock" -nt "$root/node_modules/.package-lock.json" ]]; then
  command -v npm >/dev/null || {
    echo "web.sh: npm is missing (bash scripts/install-test-deps.sh installs it)" >&2
    exit 1
  }
  (cd "$root" && npm ci --no-audit --no-fund) >"$log" 2>&1 || {
    cat "$log" >&2
    echo "web.sh: npm ci failed" >&2
    exit 1
  }
fi
if ! { emcmake cmake -S "$root" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DVELMAR_TESTS=OFF &&
       cmake --build "$tree" -j"${VELMAR_JOBS:-6}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "web.sh: the build failed" >&2
  exit 1
fi
# The served site: every file that the build lists in site.txt, each one there and not empty;
# and beside it the single-file page.
built="$tree/web"
missing=()
[[ -s "$built/site.txt" ]] || missing+=(site.txt)
[[ -s "$built/velmar.html" ]] || missing+=(velmar.html)
if [[ -s "$built/site.txt" ]]; then
  while read -r file; do
    [[ -s "$built/$file" ]] || missing+=("$file")
  done <"$built/site.txt"
fi
if (( ${#missing[@]} )); then
  echo "web.sh: the build made no ${missing[*]} in $built" >&2
  exit 1
fi
while read -r file; do
  cp -p "$built/$file" "$out/$file.tmp" && mv -f "$out/$file.tmp" "$out/$file" || {
    echo "web.sh: cannot copy $file into $out" >&2
    exit 1
  }
done <"$built/site.txt"
single="$(dirname "$out")/velmar.html"
cp -p "$built/velmar.html" "$single.tmp" && mv -f "$single.tmp" "$single" || {
  echo "web.sh: cannot write $single" >&2
  exit 1
}
echo "web.sh: page built in $out, and as one file in $single"

(( serve )) || exit 0
echo "Velmar page: http://127.0.0.1:$port/ (Ctrl+C stops it)"
cd "$out"
# Served cross-origin isolated (the two headers below), so that the page may share memory
# between its workers: a second worker then reads the file while the first one converts it.
exec python3 -c '
import http.server, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        self.send_header("Cross-Origin-Opener-Policy", "same-origin")
        self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
        super().end_headers()
Handler.extensions_map[".wasm"] = "application/wasm"
Handler.extensions_map[".webmanifest"] = "application/manifest+json"
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
' "$port"
