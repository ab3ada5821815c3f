#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A test that cannot run here for want of a tool says so in one line, "SKIP: REASON", and skips
# (status 77, which the tests' SKIP_RETURN_CODE makes CTest count as skipped; scripts/test.sh
# lists the reasons). With CI=true, where scripts/install-test-deps.sh has installed every tool,
# it fails instead, loudly.
#
#   bash skip.sh REASON...            as a test's command, where the want is known at configure
#   source skip.sh; skip REASON...    in a test's script
skip() {
  if [[ ${CI:-} == true ]]; then
    echo "FAIL (CI): $*" >&2
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  skip "$@"
fi
