#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The licences of the tree, stated as REUSE asks: every source file (C and
# C++, JavaScript, CSS, shell, Python, CMake, and any script with a #! line) names its licence in
# a line of its own, and `reuse lint` finds every file's copyright and licence (the line, or
# .reuse/dep5 for the files that cannot hold one) with its text in LICENSES/.
#
#   bash reuse_check.sh SOURCE_DIR BUILD_DIR
#
# The files are the source tree's (tests/source_files.sh: no build folder is entered, whatever
# its name). The line is checked everywhere; `reuse lint` needs Debian's reuse and a git checkout
# (elsewhere it would read the build's own files), and the test skips (77, tests/skip.sh)
# without them, saying which, unless CI=true.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/skip.sh"
source "$here/source_files.sh"
src="$1"
build="$(realpath -m "$2")"
cd "$src"
# The tag, spelled in two pieces so that reuse does not read this file's use of it as a licence.
tag="SPDX-License""-Identifier:"

mapfile -d '' files < <(source_files .)

# A source file: by its name, or a #! line.
source_file() {
  case "$1" in
    *.c | *.h | *.cpp | *.hpp | *.js | *.mjs | *.css | *.sh | *.py | *.cmake | CMakeLists.txt | */CMakeLists.txt) return 0 ;;
  esac
  [[ "$(head -c 2 "$1" 2>/dev/null | tr -d '\0')" == "#!" ]]
}
missing=()
checked=0
for file in "${files[@]}"; do
  [[ -f "$file" ]] || continue # deleted from the work tree, not yet from the index
  source_file "$file" || continue
  checked=$((checked + 1))
  # Within the first lines: after a #! line, or a comment that opens the file.
  head -n 5 "$file" | grep -q "$tag [A-Za-z0-9.+-]" || missing+=("$file")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "FAIL: these source files have no '$tag MIT' line at their head (a comment of its own,"
  echo "first in the file or right after its #! line):"
  printf '  %s\n' "${missing[@]}"
  exit 1
fi
echo "$checked source files name their licence"

# Outside a checkout (an unpacked source tarball) not for want of a tool: skipped even with CI=true.
if [[ "$(git rev-parse --show-toplevel 2>/dev/null)" != "$(pwd -P)" ]]; then
  echo "SKIP: reuse lint needs a git checkout, to tell the project's files from a build's"
  exit 77
fi
command -v reuse >/dev/null || skip "reuse lint wants reuse (Debian package reuse)"
if ! reuse lint >"$build/reuse-lint.log" 2>&1; then
  cat "$build/reuse-lint.log"
  echo "FAIL: reuse lint"
  exit 1
fi
tail -n 1 "$build/reuse-lint.log"
