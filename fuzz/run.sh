#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer target and fuzzes the conversion core for a bounded time.
#
#   fuzz/run.sh [SECONDS]     (default 60)
#
# Seeds: the bundled demo module and the real modules of the corpus that scripts/fetch-corpus.sh
# fetches (the same cache: $VELMAR_CORPUS_DIR, or ${XDG_CACHE_HOME:-$HOME/.cache}/velmar/corpus).
# Without the corpus the demo alone seeds the run; with CI=true a missing corpus is an error.
# New inputs that libFuzzer keeps go to the working corpus under the build directory, never into
# the repository; a finding is written to BUILD/artifacts/ and makes this script fail.
# Environment: VELMAR_FUZZ_BUILD (build directory, default build-fuzz), VELMAR_FUZZ_JOBS
# (parallel fuzzing processes, default 1).
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMAR_FUZZ_BUILD:-$root/build-fuzz}"
corpus="${VELMAR_CORPUS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velmar/corpus}"
jobs="${VELMAR_FUZZ_JOBS:-1}"

# The demo module is copied into a seed directory of its own, so that libFuzzer reads no README.
mkdir -p "$build/demo-seed"
cp "$root"/demo/*.xm "$build/demo-seed/"
seeds=("$build/demo-seed")
if compgen -G "$corpus/*.xm" >/dev/null; then
  seeds+=("$corpus")
elif [[ "${CI:-}" == "true" ]]; then
  echo "fuzz/run.sh: no corpus in $corpus (bash scripts/fetch-corpus.sh fetches it)" >&2
  exit 1
else
  echo "fuzz/run.sh: no corpus in $corpus; seeding with the demo module only" >&2
fi

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMAR_FUZZ=ON -DVELMAR_TESTS=OFF -DVELMAR_WERROR=ON >/dev/null
cmake --build "$build" --target fuzz_convert -j "${VELMAR_JOBS:-$(nproc)}"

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
  "$work" "${seeds[@]}" || status=$?

if compgen -G "$artifacts/*" >/dev/null; then
  echo "fuzz/run.sh: findings in $artifacts:" >&2
  ls -l "$artifacts" >&2
  [[ $status -ne 0 ]] || status=1
fi
exit "$status"
