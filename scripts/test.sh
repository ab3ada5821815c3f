#!/usr/bin/env bash
# Installs what the tests need, builds, and runs the whole suite: the normal build, a bounded
# fuzzing run of the conversion core, and the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install-test-deps.sh
# The real modules of the tests; without them (and without CI=true) the corpus tests skip.
bash scripts/fetch-corpus.sh || [[ "${CI:-}" != "true" ]]

cmake --preset dev
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

bash fuzz/run.sh "${VELMAR_FUZZ_SECONDS:-60}"

cmake --preset sanitize
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"
