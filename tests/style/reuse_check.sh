#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The licences of the tree, as the REUSE specification states them: every source file (C and
# C++, JavaScript, CSS, shell, Python, CMake, and any script with a #! line) names its licence in
# a line of its own, and `reuse lint` finds every file's copyright and licence (the line, or
# .reuse/dep5 for the files that cannot hold one) with its text in LICENSES/.
#
#   bash reuse_check.sh SOURCE_DIR BUILD_DIR
#
# The files are those git knows in a checkout (tracked, or new and not ignored); in an unpacked
# source tarball, every file outside the build folders (any folder with a CMakeCache.txt, under
# any name, is left without being entered), dist/ and node_modules/. The line is checked
# everywhere; `reuse lint` needs Debian's reuse and a git checkout (elsewhere it would read the
# build's own files), and the test skips (77) without them, saying which, unless CI=true.
set -euo pipefail
src="$1"
build="$(realpath -m "$2")"
cd "$src"
# The tag, spelled in two pieces so that reuse does not read this file's use of it as a licence.
tag="SPDX-License""-Identifier:"

in_git=false
[[ "$(git rev-parse --show-toplevel 2>/dev/null)" == "$(pwd -P)" ]] && in_git=true
if $in_git; then
  mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard)
else
  mapfile -d '' files < <(find . -mindepth 1 \( -type d \( -name node_modules -o -path ./dist \
    -o -path ./.git -o -exec test -e '{}/CMakeCache.txt' \; \) -prune \) -o -type f -printf '%P\0')
fi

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

skip() {
  if [[ ${CI:-} == true ]]; then echo "FAIL (CI): $*" >&2; exit 1; fi
  echo "skipped: $*"
  exit 77
}
$in_git || skip "reuse lint needs a git checkout, to tell the project's files from the build's"
command -v reuse >/dev/null || skip "reuse lint wants reuse (Debian package reuse)"
if ! reuse lint >"$build/reuse-lint.log" 2>&1; then
  cat "$build/reuse-lint.log"
  echo "FAIL: reuse lint"
  exit 1
fi
tail -n 1 "$build/reuse-lint.log"
