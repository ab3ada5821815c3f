#!/usr/bin/env bash
# Builds the converter and converts the bundled demo module into build/mph.ntk.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
build/release/velmar demo/mph.xm build/mph.ntk
