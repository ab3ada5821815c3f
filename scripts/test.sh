#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the tests need, fetches the corpus of real modules, and runs every phase: the
# normal suite (with the Windows build, tested under Wine: label windows), the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the library's tests under ThreadSanitizer, and
# a bounded fuzzing run of the conversion core. Every phase runs even when one before it failed;
# the last lines say how each went, and the status is 0 only when all passed.
#
# Environment: CI=true (a corpus that cannot be fetched fails the run), VELMAR_FUZZ_SECONDS
# (length of the fuzzing run, default 60), VELMAR_JOBS (parallel build and test jobs, default
# all cores).
set -uo pipefail
cd "$(dirname "$0")/.."
jobs="${VELMAR_JOBS:-$(nproc)}"
mkdir -p build

results=()
failed=0
# record PHASE RESULT: one line of the closing summary, with the time since the phase began.
record() { results+=("$(printf '%-17s %s, %s' "$1:" "$2" "$(took)")"); }
# took: the time since the last call of started, as "1 min 05 s".
started() { phase_start=$SECONDS; }
took() {
  local s=$((SECONDS - phase_start))
  if ((s >= 60)); then printf '%d min %02d s' $((s / 60)) $((s % 60)); else printf '%d s' "$s"; fi
}

echo "== packages =="
started
bash scripts/install-test-deps.sh || exit 1
record packages "installed"
source tests/skip.sh

# The counts of a ctest run, from its closing line ("100% tests passed, 0 tests failed out of
# 126") and the skipped tests it lists.
suite() {
  local preset="$1" log="build/ctest-$1.log"
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs"; } >&2; then
    echo "build failed"
    return 1
  fi
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log" >&2
  local status=${PIPESTATUS[0]}
  local total skipped
  # (The last such line is the suite's own: a test that runs a suite inside, the source
  # tarball's, prints that one's lines before it.)
  total="$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)"
  skipped="$(grep -c '(Skipped)' "$log")"
  if [[ $status -eq 0 ]]; then
    echo "passed (${total:-?} tests, $skipped skipped)"
  else
    echo "FAILED ($(sed -n 's/.*tests passed, \([0-9]*\) tests failed.*/\1/p' "$log" | tail -n 1) of ${total:-?} tests; $log)"
  fi
  # What the skipped tests wanted, under the phase's line.
  skip_reasons "$log" "build/$preset" | sed 's/^\([0-9]*\): /  skipped \1: /'
  return "$status"
}

echo "== corpus =="
started
if bash scripts/fetch-corpus.sh 2>&1 | tee build/fetch-corpus.log; then
  record corpus "$(tail -n 1 build/fetch-corpus.log | sed 's/^corpus: //')"
elif [[ "${CI:-}" == "true" ]]; then
  record corpus "FAILED (see build/fetch-corpus.log)"
  failed=1
else
  record corpus "not fetched, its tests skip (see build/fetch-corpus.log)"
fi

for preset in dev sanitize thread-sanitize; do
  name="normal suite"
  [[ $preset == sanitize ]] && name="sanitizer suite"
  [[ $preset == thread-sanitize ]] && name="thread sanitizer"
  echo "== $name =="
  started
  lines="$(suite "$preset")" || failed=1
  record "$name" "$(head -n 1 <<<"$lines")"
  while IFS= read -r line; do results+=("$(printf '%-17s %s' "" "$line")"); done < <(tail -n +2 <<<"$lines")
done

echo "== fuzzing =="
started
seconds="${VELMAR_FUZZ_SECONDS:-60}"
fuzz_log="build/fuzz.log"
if bash fuzz/run.sh "$seconds" >"$fuzz_log" 2>&1; then
  record fuzzing "passed ($seconds s, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$fuzz_log" | grep -o '[0-9]*$' | tail -1) inputs; $fuzz_log)"
else
  record fuzzing "FAILED (see $fuzz_log)"
  failed=1
fi

echo
phase_start=0
record total "$([[ $failed -eq 0 ]] && echo passed || echo FAILED)"
printf '%s\n' "${results[@]}"
exit "$failed"
