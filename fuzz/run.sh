#!/usr/bin/env bash
# Builds the libFuzzer target and fuzzes the conversion core for a bounded time.
#
#   fuzz/run.sh [SECONDS]     (default 60)
#
# Seeds: the real modules of ../shared/corpus beside the checkout (VELMAR_CORPUS_DIR overrides).
# New inputs that libFuzzer keeps go to the working corpus under the build directory, never into
# the repository; a finding is written to BUILD/artifacts/ and makes this script fail.
# Environment: VELMAR_FUZZ_BUILD (build directory, default build-fuzz), VELMAR_FUZZ_JOBS
# (parallel fuzzing processes, default 1).
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMAR_FUZZ_BUILD:-$root/build-fuzz}"
corpus="${VELMAR_CORPUS_DIR:-$root/../shared/corpus}"
jobs="${VELMAR_FUZZ_JOBS:-1}"

if [[ ! -d "$corpus" ]]; then
  echo "fuzz/run.sh: seed corpus $corpus not found" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMAR_FUZZ=ON -DVELMAR_TESTS=OFF -DVELMAR_WERROR=ON >/dev/null
cmake --build "$build" --target fuzz_convert -j "$(nproc)"

work="$build/fuzz-corpus"
artifacts="$build/artifacts"
mkdir -p "$work" "$artifacts"

# Each input runs in milliseconds; ten seconds on one input is a hang. The largest seed is 2.5 MB, so
# inputs may grow to 3 MiB. Leaks are reported too (detect_leaks is on by default).
args=()
if [[ "$jobs" -gt 1 ]]; then args+=("-fork=$jobs"); fi
status=0
"$build/fuzz/fuzz_convert" "${args[@]}" \
  -max_total_time="$seconds" \
  -timeout=10 \
  -rss_limit_mb=2048 \
  -max_len=3145728 \
  -dict="$root/fuzz/xm.dict" \
  -artifact_prefix="$artifacts/" \
  -print_final_stats=1 \
  "$work" "$corpus" || status=$?

if compgen -G "$artifacts/*" >/dev/null; then
  echo "fuzz/run.sh: findings in $artifacts:" >&2
  ls -l "$artifacts" >&2
  [[ $status -ne 0 ]] || status=1
fi
exit "$status"
