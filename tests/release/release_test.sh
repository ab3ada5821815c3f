#!/usr/bin/env bash
# The release files of scripts/release.sh, checked as the people who download them use them.
#
#   bash release_test.sh CASE --source DIR --work DIR --velmar BIN
#
# CASE:
#   make       clones the commit checked out in the source folder twice, at two paths of
#              different lengths, and runs scripts/release.sh in both at once (the setup of
#              the others)
#   identical  the two dist/ folders hold the same files, byte for byte (diffoscope, where
#              installed, names what differs)
#   tarball    the Linux tarball unpacked: its static velmar converts the demo module as BIN
#              does; a C program builds against its include/ and lib/ through pkg-config
#   deb        the Debian package: its fields and files, lintian without an error, and its
#              dynamically linked velmar converting the demo as BIN does
#   windows    the Windows zip: README.txt and LICENSE.txt with CRLF line ends, and its
#              velmar.exe converting the demo under Wine as BIN does
#   page       the single page, opened from file:// in Chromium, converting the demo as BIN does
#   sums       sha256sum -c of SHA256SUMS, which covers every file of dist/; the README names
#              each of them, and the change log has an entry for the version
#
# Exit status 0 passed, 1 failed, 77 skipped (a tool that is missing; with CI=true that fails).
set -uo pipefail
SKIP=77
case_name="$1"
shift
while [[ $# -gt 0 ]]; do
  case "$1" in
    --source) source_dir="$(realpath "$2")"; shift 2 ;;
    --work) work="$(realpath -m "$2")"; shift 2 ;;
    --velmar) velmar="$(realpath "$2")"; shift 2 ;;
    *) echo "release_test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
demo="$source_dir/demo/mph.xm"
version="$(sed -n 's/^project(velmar VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")"
dist="$work/a/velmar/dist"         # the first run's files, which the cases check
other="$work/bb/longer/velmar/dist"  # the second run's

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
missing() {
  if [[ ${CI:-} == true ]]; then
    echo "FAIL (CI): $*"
    exit 1
  fi
  echo "SKIP: $*"
  exit "$SKIP"
}
finish() {
  [[ $failures -eq 0 ]] && echo "passed" && exit 0
  echo "$failures check(s) failed"
  exit 1
}

scratch="$work/scratch-$case_name"
rm -rf "$scratch"
mkdir -p "$scratch"

# The song the tested build writes for the demo module, which every release binary must match.
expected="$scratch/expected.ntk"
"$velmar" "$demo" "$expected" >/dev/null || { echo "FAIL: $velmar did not convert the demo"; exit 1; }

# same_song WHAT FILE: FILE must hold the very bytes of the expected song.
same_song() {
  if [[ ! -f "$2" ]]; then
    fail "$1 wrote no song"
  elif ! cmp -s "$expected" "$2"; then
    fail "$1 wrote a song of $(stat -c %s "$2") bytes that differs from ${velmar}'s ($(stat -c %s "$expected") bytes)"
  fi
}

[[ $case_name == make || -f "$dist/SHA256SUMS" ]] ||
  { echo "FAIL: no release in $dist (the make case failed or did not run)"; exit 1; }

case "$case_name" in
make)
  git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 ||
    missing "$source_dir is not a git checkout: a release is made from a commit"
  commit="$(git -C "$source_dir" rev-parse HEAD)"
  echo "releasing commit $commit twice (changes not committed are not in it)"
  rm -rf "$work/a" "$work/bb"
  jobs="${VELMAR_JOBS:-4}"
  (( jobs > 8 )) && jobs=8
  clones=("$work/a/velmar" "$work/bb/longer/velmar")
  pids=()
  for clone in "${clones[@]}"; do
    git clone -q --no-checkout "$source_dir" "$clone" &&
      git -C "$clone" checkout -q --detach "$commit" || exit 1
    # Two runs at once, each on its own cores: the pair takes the time of one.
    (cd "$clone" && VELMAR_JOBS="$jobs" bash scripts/release.sh >"$clone.log" 2>&1) &
    pids+=($!)
  done
  for i in 0 1; do
    if ! wait "${pids[$i]}"; then
      fail "scripts/release.sh failed in ${clones[$i]}:"
      tail -n 30 "${clones[$i]}.log"
    fi
  done
  ;;

identical)
  a="$(cd "$dist" && ls)"
  b="$(cd "$other" && ls)"
  [[ "$a" == "$b" ]] || fail "the two runs made different files: $(echo $a) and $(echo $b)"
  for name in $a; do
    [[ -f "$other/$name" ]] || continue
    if ! cmp -s "$dist/$name" "$other/$name"; then
      fail "$name differs between the two runs"
      if command -v diffoscope >/dev/null; then
        diffoscope --no-progress "$dist/$name" "$other/$name" | head -n 60
      fi
    fi
  done
  ;;

tarball)
  tar -C "$scratch" -xzf "$dist/velmar-$version-linux-x86_64.tar.gz"
  tree="$scratch/velmar-$version-linux-x86_64"
  for path in bin/velmar share/man/man1/velmar.1 include/velmar/velmar.h lib/libvelmar.a \
              lib/pkgconfig/velmar.pc lib/cmake/velmar share/doc/velmar/README.md \
              share/doc/velmar/LICENSE share/doc/velmar/CHANGELOG.md; do
    [[ -e "$tree/$path" ]] || fail "the tarball has no $path"
  done
  if readelf -l "$tree/bin/velmar" | grep -q INTERP; then
    fail "the tarball's bin/velmar is linked dynamically"
  fi
  (cd "$scratch" && cp "$demo" song.xm && "$tree/bin/velmar" song.xm >/dev/null)
  same_song "the tarball's velmar" "$scratch/song.ntk"

  # A program of the user's, built through pkg-config against the tree where it was unpacked,
  # converts the demo module with the library.
  cat >"$scratch/user.c" <<'EOF'
#include <stdio.h>
#include <velmar/velmar.h>
int main(int argc, char **argv) {
    if (argc != 3) return 2;
    printf("%s\n", velmar_version());
    return velmar_convert_file(argv[1], argv[2], NULL, NULL);
}
EOF
  export PKG_CONFIG_PATH="$tree/lib/pkgconfig"
  if ! flags="$(pkg-config --cflags --libs --static velmar)"; then
    fail "pkg-config does not find velmar in $PKG_CONFIG_PATH"
  # shellcheck disable=SC2086  # the flags are words
  elif ! cc -std=c99 -o "$scratch/user" "$scratch/user.c" $flags; then
    fail "a C program does not build against the tarball with: $flags"
  # The tree may hold the library both static and shared, and -lvelmar take either.
  elif ! named="$(LD_LIBRARY_PATH="$tree/lib" "$scratch/user" "$scratch/song.xm" "$scratch/lib.ntk")"; then
    fail "the program built against the tarball failed: $named"
  else
    [[ $named == "$version" ]] || fail "the tarball's library says it is version '$named', not $version"
    same_song "the tarball's library" "$scratch/lib.ntk"
  fi
  ;;

deb)
  deb="$dist/velmar_${version}-1_amd64.deb"
  info="$(dpkg-deb --info "$deb")" || fail "dpkg-deb --info cannot read $deb"
  for field in "Package: velmar" "Version: $version-1" "Architecture: amd64" "Maintainer: ." \
               "Depends: .*libc6 (>= " "Description: ."; do
    grep -q "^ $field" <<<"$info" || fail "the package's control has no '$field'"
  done
  contents="$(dpkg-deb --contents "$deb")"
  for path in ./usr/bin/velmar ./usr/share/man/man1/velmar.1.gz ./usr/share/doc/velmar/copyright \
              ./usr/share/doc/velmar/changelog.Debian.gz; do
    grep -q " $path\$" <<<"$contents" || fail "the package has no $path"
  done
  if grep -v ' root/root ' <<<"$contents" | grep -q .; then
    fail "the package has files not owned by root"
  fi
  if command -v lintian >/dev/null; then
    # lintian exits non-zero for an error (its default --fail-on is error).
    lintian "$deb" >"$scratch/lintian.txt" 2>&1 || fail "lintian: $(grep '^E:' "$scratch/lintian.txt")"
    cat "$scratch/lintian.txt"
  elif [[ ${CI:-} == true ]]; then
    fail "lintian is not installed"
  else
    echo "lintian is not installed: the package is not checked by it"
  fi
  dpkg-deb -x "$deb" "$scratch/root"
  readelf -d "$scratch/root/usr/bin/velmar" | grep -q 'NEEDED.*libstdc++' ||
    fail "the package's velmar is not linked dynamically against the C++ runtime"
  (cd "$scratch" && cp "$demo" song.xm && "$scratch/root/usr/bin/velmar" song.xm >/dev/null)
  same_song "the package's velmar" "$scratch/song.ntk"
  ;;

windows)
  command -v wine >/dev/null || missing "wine is not installed"
  unzip -q "$dist/velmar-$version-windows-x86_64.zip" -d "$scratch"
  folder="$scratch/velmar-$version-windows-x86_64"
  for text in README.txt LICENSE.txt; do
    if [[ ! -s "$folder/$text" ]]; then
      fail "the zip has no $text"
    elif grep -q -v $'\r$' "$folder/$text"; then
      fail "$text has lines without CRLF"
    fi
  done
  cp "$demo" "$folder/song.xm"
  export WINEPREFIX="$scratch/wine" WINEDEBUG=-all
  (cd "$folder" && wine ./velmar.exe song.xm >/dev/null 2>&1) ||
    fail "velmar.exe failed under Wine"
  wineserver -k 2>/dev/null
  same_song "velmar.exe under Wine" "$folder/song.ntk"
  ;;

page)
  node "$here/page_file_test.mjs" "$dist/velmar-$version.html" "$demo" "$expected" "$scratch"
  exit $?
  ;;

sums)
  (cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "sha256sum -c SHA256SUMS"
  for name in $(cd "$dist" && ls); do
    [[ $name == SHA256SUMS ]] && continue
    grep -q "  $name\$" "$dist/SHA256SUMS" || fail "SHA256SUMS does not cover $name"
    grep -qF "$name" "$source_dir/README.md" || fail "the README does not name $name"
  done
  grep -q "^## \[$version\] - [0-9-]*\$" "$source_dir/CHANGELOG.md" ||
    fail "CHANGELOG.md has no entry '## [$version] - DATE'"
  ;;

*)
  echo "release_test.sh: unknown case $case_name" >&2
  exit 2
  ;;
esac
finish
