#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A test that cannot run here for want of a tool says so in one line, "SKIP: REASON", and skips
# (status 77, which the tests' SKIP_RETURN_CODE makes CTest count as skipped; scripts/test.sh
# lists the reasons). With CI=true, where scripts/install-test-deps.sh has installed every tool,
# it fails instead, loudly.
#
#   bash skip.sh REASON [ARGUMENT...]  as a test's command, where the want is known at configure
#                                      (the arguments of the command it stands for are ignored)
#   source skip.sh; skip REASON...     in a test's script (and skip_reasons, below, for a summary)
skip() {
  if [[ ${CI:-} == true ]]; then
    echo "FAIL (CI): $*" >&2
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}

# skip_reasons LOG BUILD: why the tests that the ctest run of LOG (its output) skipped did not
# run, each reason with the number of tests that gave it, one a line ("COUNT: REASON"): the
# test's "SKIP: " (or "skipped: ") line, or the line after GoogleTest's "Skipped", read from
# BUILD's record of every test's output (Testing/Temporary/LastTest.log).
skip_reasons() {
  local names
  names="$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$1")"
  [[ -n $names ]] || return 0
  awk -v names="$names" '
    BEGIN { n = split(names, list, "\n"); for (i = 1; i <= n; i++) wanted[list[i]] = 1 }
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); reason = ""; next }
    reason == "" && next_line { reason = $0 }
    { next_line = 0 }
    reason == "" && /^(SKIP|skipped): / { reason = $0; sub(/^(SKIP|skipped): /, "", reason) }
    reason == "" && /: Skipped$/ { next_line = 1 }
    /^<end of output>$/ { if (name in wanted) count[reason == "" ? "(no reason given)" : reason]++; name = "" }
    END { for (r in count) printf "%d: %s\n", count[r], r }
  ' "$2/Testing/Temporary/LastTest.log" | sort -rn
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  skip "$1"
fi
