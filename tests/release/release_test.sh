#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The release files of scripts/release.sh, checked as the people who download them use them.
#
#   bash release_test.sh CASE --source DIR --work DIR --velmar BIN
#
# CASE:
#   make       clones the commit checked out in the source folder twice and runs
#              scripts/release.sh in both at once (the setup of the others): the second clone
#              lies at a longer path with spaces, is checked out under umask 077 and releases
#              in another time zone and locale
#   identical  the two dist/ folders hold the same files, byte for byte (diffoscope, where
#              installed, names what differs), and no member of a zip is hidden from others
#   tarball    the Linux tarball unpacked: its velmar a static-pie program converting the demo
#              module as BIN does; a C program builds against its include/ and lib/ through
#              pkg-config
#   deb        the three Debian packages: their fields and files, lintian without an error, the
#              program converting the demo as BIN does, and a C program built against the two
#              library packages (dpkg -x) through pkg-config and find_package
#   windows    the Windows zip: its texts with CRLF line ends, README.txt the short one,
#              velmar.exe with its resources converting the demo under Wine as BIN does, and a
#              C program built against libvelmar.dll doing the same
#   page       the single page, opened from file:// in Chromium, converting the demo as BIN does
#   notices    every download carries the licences of what is inside it, and lists them (the
#              demo module's GPL-2 beside it in the web zip and the page); the packages state
#              LICENSE's copyright; the source tarball's modes are 644 and 755
#   sums       sha256sum -c of SHA256SUMS, which covers every file of dist/; the README names
#              each of them, and the change log has an entry for the version
#   source     the source tarball unpacked into a folder outside any git checkout: release.sh
#              there refuses in one line, and the normal suite (the dev preset) passes
#   configure  (needs no release) a configure without GoogleTest and libxmp builds the program
#              and names the tests it leaves out; with an absolute CMAKE_INSTALL_LIBDIR the
#              installed velmar.pc points into the prefix
#
# The cases but configure need a release, which is made from a git checkout: in a source folder
# that is none (an unpacked source tarball) they are skipped, with a line saying so.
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
dist="$work/a/velmar/dist"                     # the first run's files, which the cases check
other="$work/b b/a longer path/velmar/dist"     # the second run's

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
# A source folder without git is no missing tool: an unpacked source tarball is one, in CI too.
if [[ $case_name != configure &&
      "$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null)" != "$source_dir" ]]; then
  echo "SKIP: $source_dir is not a git checkout, and a release is made from a commit"
  exit "$SKIP"
fi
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

# user_program FILE: a C program of the user's, FILE, that converts its first argument into its
# second through the library and prints the library's version.
user_program() {
  cat >"$1" <<'EOF'
#include <stdio.h>
#include <velmar/velmar.h>
int main(int argc, char **argv) {
    if (argc != 3) return 2;
    printf("%s\n", velmar_version());
    return velmar_convert_file(argv[1], argv[2], NULL, NULL);
}
EOF
}

[[ $case_name == make || $case_name == configure || -f "$dist/SHA256SUMS" ]] ||
  { echo "FAIL: no release in $dist (the make case failed or did not run)"; exit 1; }

case "$case_name" in
make)
  commit="$(git -C "$source_dir" rev-parse HEAD)"
  echo "releasing commit $commit twice (changes not committed are not in it)"
  rm -rf "$work/a" "$work/b b"
  jobs="${VELMAR_JOBS:-4}"
  (( jobs > 8 )) && jobs=8
  clones=("$work/a/velmar" "$work/b b/a longer path/velmar")
  # What may differ between two machines, in the second run: the checkout's modes, the time
  # zone, the locale (release.sh fixes those it uses).
  settings=("umask 022; export TZ=UTC LC_ALL=C.UTF-8"
            "umask 077; export TZ=Pacific/Kiritimati LC_ALL=C")
  pids=()
  for i in 0 1; do
    clone="${clones[$i]}"
    mkdir -p "$(dirname "$clone")"
    (eval "${settings[$i]}" && git clone -q --no-checkout "$source_dir" "$clone" &&
       git -C "$clone" checkout -q --detach "$commit") || exit 1
    # Two runs at once, each on its own cores: the pair takes the time of one.
    (eval "${settings[$i]}" && cd "$clone" &&
       VELMAR_JOBS="$jobs" bash scripts/release.sh >"$clone.log" 2>&1) &
    pids+=($!)
  done
  for i in 0 1; do
    if ! wait "${pids[$i]}"; then
      fail "scripts/release.sh failed in ${clones[$i]} (${settings[$i]}):"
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
  # The second clone was checked out under umask 077: its files, copied into a zip, must still
  # be readable by all (a web server serves the site as another user).
  for zip in "$other"/*.zip; do
    hidden="$(zipinfo "$zip" | grep -E '^[-d]r' | grep -Ev '^(-rw-r--r--|-rwxr-xr-x|drwxr-xr-x) ')"
    [[ -z "$hidden" ]] || fail "$(basename "$zip") has members with other modes: $hidden"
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
  # Position-independent, with the relocations read-only once resolved at start-up, as the
  # hardening flags it was built with ask.
  file -b "$tree/bin/velmar" | grep -q 'static-pie linked' ||
    fail "the tarball's bin/velmar is not static-pie: $(file -b "$tree/bin/velmar")"
  readelf -d "$tree/bin/velmar" | grep -q 'FLAGS.*BIND_NOW' &&
    readelf -l "$tree/bin/velmar" | grep -q GNU_RELRO ||
    fail "the tarball's bin/velmar is not linked with -z relro -z now"
  (cd "$scratch" && cp "$demo" song.xm && "$tree/bin/velmar" song.xm >/dev/null)
  same_song "the tarball's velmar" "$scratch/song.ntk"
  # The manual page is dated by the release's entry in the change log.
  released="$(sed -n "s/^## \[$version\] - \([0-9-]*\)\$/\1/p" "$source_dir/CHANGELOG.md")"
  grep -q "^\.TH VELMAR 1 \"$released\" " "$tree/share/man/man1/velmar.1" ||
    fail "the manual page's .TH line has not the release's date $released: $(head -n 1 "$tree/share/man/man1/velmar.1")"

  # A program of the user's, built through pkg-config against the tree where it was unpacked,
  # converts the demo module with the library.
  user_program "$scratch/user.c"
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
    # The library has its own version, that of its header (the program's is $version).
    lib_version="$(sed -n 's/^#define VELMAR_VERSION_STRING "\(.*\)"$/\1/p' "$tree/include/velmar/velmar.h")"
    [[ -n $lib_version && $named == "$lib_version" ]] ||
      fail "the tarball's library says it is version '$named', not its header's '$lib_version'"
    same_song "the tarball's library" "$scratch/lib.ntk"
  fi
  ;;

deb)
  for package in velmar libvelmar1 libvelmar-dev; do
    deb="$dist/${package}_${version}-1_amd64.deb"
    info="$(dpkg-deb --info "$deb")" || { fail "dpkg-deb --info cannot read $deb"; continue; }
    for field in "Package: $package" "Version: $version-1" "Architecture: amd64" "Maintainer: ." \
                 "Description: ."; do
      grep -q "^ $field" <<<"$info" || fail "$package's control has no '$field'"
    done
    contents="$(dpkg-deb --contents "$deb")"
    for path in copyright changelog.Debian.gz; do
      grep -q " ./usr/share/doc/$package/$path\$" <<<"$contents" ||
        fail "$package has no /usr/share/doc/$package/$path"
    done
    if grep -v ' root/root ' <<<"$contents" | grep -q .; then
      fail "$package has files not owned by root"
    fi
    if command -v lintian >/dev/null; then
      # Not a tag, down to the informational ones, but that the first change-log entry closes
      # no bug (which concerns uploads to Debian itself).
      lintian -I --fail-on error,warning,info --suppress-tags initial-upload-closes-no-bugs \
        "$deb" >"$scratch/lintian-$package.txt" 2>&1 ||
        fail "lintian on $package: $(grep '^[EWI]:' "$scratch/lintian-$package.txt")"
      cat "$scratch/lintian-$package.txt"
    elif [[ ${CI:-} == true ]]; then
      fail "lintian is not installed"
    fi
    dpkg-deb -x "$deb" "$scratch/root"
    declare "contents_${package//-/_}=$contents" "info_${package//-/_}=$info"
  done
  command -v lintian >/dev/null || echo "lintian is not installed: the packages are not checked by it"
  grep -q "^ Depends: .*libc6 (>= " <<<"$info_velmar" || fail "velmar does not depend on libc6"
  for path in ./usr/bin/velmar ./usr/share/man/man1/velmar.1.gz; do
    grep -q " $path\$" <<<"$contents_velmar" || fail "the velmar package has no $path"
  done
  readelf -d "$scratch/root/usr/bin/velmar" | grep -q 'NEEDED.*libstdc++' ||
    fail "the package's velmar is not linked dynamically against the C++ runtime"
  (cd "$scratch" && cp "$demo" song.xm && "$scratch/root/usr/bin/velmar" song.xm >/dev/null)
  same_song "the package's velmar" "$scratch/song.ntk"

  # The library at its soname, found by the programs linked against it through shlibs.
  lib="usr/lib/x86_64-linux-gnu"
  grep -q " ./$lib/libvelmar.so.1 -> " <<<"$contents_libvelmar1" ||
    fail "libvelmar1 has no $lib/libvelmar.so.1"
  dpkg-deb --ctrl-tarfile "$dist/libvelmar1_${version}-1_amd64.deb" | tar -xO ./shlibs 2>/dev/null |
    grep -q "^libvelmar 1 libvelmar1 " || fail "libvelmar1 has no shlibs line for libvelmar.so.1"
  dpkg-deb --ctrl-tarfile "$dist/libvelmar1_${version}-1_amd64.deb" | tar -xO ./symbols 2>/dev/null |
    grep -q "^ velmar_convert_file@" || fail "libvelmar1's symbols file does not list velmar_convert_file"
  grep -q "^ Depends: libvelmar1 (= $version-1)" <<<"$info_libvelmar_dev" ||
    fail "libvelmar-dev does not depend on libvelmar1 of its version"
  for path in usr/include/velmar/velmar.h "$lib/libvelmar.so" "$lib/libvelmar.a" \
              "$lib/pkgconfig/velmar.pc" "$lib/cmake/velmar/velmar-config.cmake" \
              usr/share/man/man3/libvelmar.3.gz; do
    grep -q " ./$path\\( -> .*\\)\\?\$" <<<"$contents_libvelmar_dev" || fail "libvelmar-dev has no $path"
  done
  # A program of the user's, built against the two packages unpacked into one folder, as if
  # installed there: through velmar.pc and through find_package(velmar).
  user_program "$scratch/user.c"
  flags="$(PKG_CONFIG_PATH="$scratch/root/$lib/pkgconfig" pkg-config --cflags --libs velmar)" ||
    fail "pkg-config does not find velmar in the unpacked libvelmar-dev"
  # shellcheck disable=SC2086  # the flags are words
  if cc -std=c99 -o "$scratch/user" "$scratch/user.c" $flags; then
    LD_LIBRARY_PATH="$scratch/root/$lib" "$scratch/user" "$scratch/song.xm" "$scratch/pc.ntk" >/dev/null
    same_song "a program built through the package's velmar.pc" "$scratch/pc.ntk"
  else
    fail "a C program does not build against the packages with: $flags"
  fi
  if cmake -S "$source_dir/examples" -B "$scratch/example" -DCMAKE_PREFIX_PATH="$scratch/root/usr" \
       >"$scratch/example.log" 2>&1 && cmake --build "$scratch/example" >>"$scratch/example.log" 2>&1; then
    (cd "$scratch" && cp song.xm example.xm &&
       LD_LIBRARY_PATH="$scratch/root/$lib" "$scratch/example/convert_all" example.xm >/dev/null)
    same_song "the example built through the package's CMake package" "$scratch/example.ntk"
  else
    cat "$scratch/example.log"
    fail "the example does not build against the packages through find_package(velmar)"
  fi
  ;;

windows)
  command -v wine >/dev/null || missing "wine is not installed"
  command -v x86_64-w64-mingw32-gcc-posix >/dev/null || missing "MinGW-w64 is not installed"
  unzip -q "$dist/velmar-$version-windows-x86_64.zip" -d "$scratch"
  folder="$scratch/velmar-$version-windows-x86_64"
  for text in README.txt README.md LICENSE.txt LICENSES/README.txt include/velmar/velmar.h \
              lib/libvelmar.def; do
    if [[ ! -s "$folder/$text" ]]; then
      fail "the zip has no $text"
    elif grep -q -v $'\r$' "$folder/$text"; then
      fail "$text has lines without CRLF"
    fi
  done
  # README.txt is the short text for Windows users, the whole README beside it.
  if [[ -s "$folder/README.txt" ]]; then
    grep -q '^#' "$folder/README.txt" && fail "README.txt is Markdown, not the short plain text"
    grep -q 'velmar.exe' "$folder/README.txt" || fail "README.txt does not speak of velmar.exe"
    (( $(wc -l <"$folder/README.txt") < 80 )) || fail "README.txt is not short"
  fi
  # velmar.exe's resources: the version (strings in UTF-16), the manifest, an icon.
  objdump="x86_64-w64-mingw32-objdump"
  resources="$("$objdump" -p "$folder/velmar.exe" | sed -n '/The .rsrc Resource Directory/,$p')"
  for type in 0x000003 0x00000e 0x000010 0x000018; do  # ICON, GROUP_ICON, VERSION, MANIFEST
    grep -q "^0[0-9a-f]*   Entry: ID: $type," <<<"$resources" ||
      fail "velmar.exe has no resource of type $type"
  done
  for text in "ProductName" "Velmar" "ProductVersion" "$version" "LegalCopyright"; do
    grep -qx "$text" <<<"$(strings -e l "$folder/velmar.exe")" || fail "velmar.exe's version has no '$text'"
  done
  # libvelmar.dll's version is the library's; libvelmar.def lists its functions.
  grep -q "^0[0-9a-f]*   Entry: ID: 0x000010," <<<"$("$objdump" -p "$folder/libvelmar.dll" |
    sed -n '/The .rsrc Resource Directory/,$p')" || fail "libvelmar.dll has no version resource"
  library_version="$(sed -n 's/^#define VELMAR_VERSION_STRING "\(.*\)"$/\1/p' "$source_dir/include/velmar/velmar.h")"
  grep -qx "$library_version" <<<"$(strings -e l "$folder/libvelmar.dll")" ||
    fail "libvelmar.dll's version resource has not the library's version $library_version"
  grep -q "velmar_convert_memory_with" "$folder/lib/libvelmar.def" ||
    fail "libvelmar.def does not list velmar_convert_memory_with"
  grep -qa '<longPathAware[^>]*>true</longPathAware>' "$folder/velmar.exe" ||
    fail "velmar.exe's manifest does not make it long-path aware"
  # Neither the program nor the DLL needs a DLL of MinGW beside it.
  for binary in velmar.exe libvelmar.dll; do
    needs="$("$objdump" -p "$folder/$binary" | sed -n 's/^\tDLL Name: //p' | tr '\n' ' ')"
    grep -Eqi 'libstdc|libgcc|libwinpthread' <<<"$needs" && fail "$binary needs MinGW DLLs: $needs"
  done

  cp "$demo" "$folder/song.xm"
  export WINEPREFIX="$scratch/wine" WINEDEBUG=-all
  (cd "$folder" && wine ./velmar.exe song.xm >/dev/null 2>&1) ||
    fail "velmar.exe failed under Wine"
  same_song "velmar.exe under Wine" "$folder/song.ntk"

  # A C program of the user's, built with the zip's header and import library, and run beside
  # the DLL.
  user_program "$scratch/user.c"
  mkdir -p "$scratch/program"
  if x86_64-w64-mingw32-gcc-posix -std=c99 -DVELMAR_DLL -I"$folder/include" "$scratch/user.c" \
       "$folder/lib/libvelmar.dll.a" -o "$scratch/program/user.exe"; then
    cp "$folder/libvelmar.dll" "$demo" "$scratch/program/"
    (cd "$scratch/program" && wine ./user.exe mph.xm lib.ntk >"$scratch/user.txt" 2>&1) ||
      fail "the program built against libvelmar.dll failed under Wine: $(cat "$scratch/user.txt")"
    same_song "the program built against libvelmar.dll" "$scratch/program/lib.ntk"
  else
    fail "a C program does not build against the zip's velmar.h and libvelmar.dll.a"
  fi
  wineserver -k 2>/dev/null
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

notices)
  # listed DIR DOWNLOAD NAME...: DIR/LICENSES holds NAME.txt for each NAME, and its README.txt
  # lists every one.
  listed() {
    local dir="$1" download="$2" name
    shift 2
    for name in "$@"; do
      [[ -s "$dir/LICENSES/$name.txt" ]] || fail "$download has no LICENSES/$name.txt"
      grep -q "^- $name.txt: " "$dir/LICENSES/README.txt" 2>/dev/null ||
        fail "LICENSES/README.txt of $download does not list $name.txt"
    done
  }
  tar -C "$scratch" -xzf "$dist/velmar-$version.tar.gz"
  src="$scratch/velmar-$version"
  [[ -s "$src/LICENSE" ]] || fail "the source has no LICENSE"
  grep -q 'GPL-2' "$src/demo/README.md" && cmp -s "$src/demo/GPL-2.txt" "$source_dir/demo/GPL-2.txt" ||
    fail "the source's demo module has not its notice and GPL-2.txt beside it"
  grep -q "GNU GENERAL PUBLIC LICENSE" "$src/demo/GPL-2.txt" || fail "demo/GPL-2.txt is not the GPL"
  # The modes that a checkout under umask 022 gives: files 644 or 755, folders 755.
  odd_modes="$(tar -tvzf "$dist/velmar-$version.tar.gz" | awk '$1 !~ /^(-rw-r--r--|-rwxr-xr-x|drwxr-xr-x|lrwxrwxrwx)$/')"
  [[ -z $odd_modes ]] || fail "the source tarball has members of other modes than 644 and 755:
$odd_modes"

  tar -C "$scratch" -xzf "$dist/velmar-$version-linux-x86_64.tar.gz"
  doc="$scratch/velmar-$version-linux-x86_64/share/doc/velmar"
  [[ -s "$doc/LICENSE" ]] || fail "the Linux tarball has no share/doc/velmar/LICENSE"
  listed "$doc" "the Linux tarball" glibc LGPL-2.1 gcc-runtime

  unzip -q "$dist/velmar-$version-windows-x86_64.zip" -d "$scratch"
  win="$scratch/velmar-$version-windows-x86_64"
  [[ -s "$win/LICENSE.txt" ]] || fail "the Windows zip has no LICENSE.txt"
  listed "$win" "the Windows zip" mingw-w64-runtime gcc-runtime
  grep -q "winpthreads" "$win/LICENSES/mingw-w64-runtime.txt" ||
    fail "the Windows zip's runtime notice does not cover winpthreads"

  unzip -q "$dist/velmar-$version-web.zip" -d "$scratch"
  site="$scratch/velmar-$version-web"
  cmp -s "$site/LICENSE" "$source_dir/LICENSE" || fail "the web zip has not Velmar's LICENSE"
  listed "$site" "the web zip" fflate chiptune3 libopenmpt emscripten musl GPL-2
  cmp -s "$site/LICENSES/GPL-2.txt" "$src/demo/GPL-2.txt" || fail "the web zip's GPL-2.txt is not demo/GPL-2.txt"
  # The page, in both forms, in a comment at its top and in the section its link leads to.
  fflate_copyright="$(grep -m1 '^Copyright' "$site/LICENSES/fflate.txt")"
  for page in "$site/index.html" "$dist/velmar-$version.html"; do
    head -n 3 "$page" | grep -q '^<!-- Velmar v' || fail "$(basename "$page") opens with no notice comment"
    [[ $(grep -cF "$fflate_copyright" "$page") -ge 2 ]] ||
      fail "$(basename "$page") does not carry fflate's notice twice (comment and section)"
    grep -q '<a href="#licences">' "$page" && grep -q '<section id="licences"' "$page" ||
      fail "$(basename "$page") has no link to its licences"
    # The demo module inside it, with the text of the GPL version 2 (its title line).
    [[ $(grep -c "Version 2, June 1991" "$page") -ge 2 ]] ||
      fail "$(basename "$page") holds the demo module without the GPL-2's text (comment and section)"
  done
  # One copyright year, LICENSE's, in the packages too.
  licence_line="$(sed -n 's/^Copyright (c) //p' "$src/LICENSE")"

  for package in velmar libvelmar1 libvelmar-dev; do
    # Read whole before it is searched: grep -q leaves at its first match, and the writer's
    # SIGPIPE would fail the pipeline under pipefail.
    copyright="$(dpkg-deb --fsys-tarfile "$dist/${package}_${version}-1_amd64.deb" |
      tar -xO "./usr/share/doc/$package/copyright")"
    grep -q '^License: Expat' <<<"$copyright" ||
      fail "$package's copyright file does not state the licence"
    grep -qxF "Copyright: $licence_line" <<<"$copyright" ||
      fail "$package's copyright file does not state LICENSE's copyright ($licence_line)"
  done
  ;;

source)
  # Outside any git checkout (a folder under build/ is inside this one), with the npm packages
  # the page bundles copied in, as after npm ci, so that nothing is fetched.
  unpacked="$(mktemp -d "${TMPDIR:-/tmp}/velmar-source.XXXXXX")"
  trap 'rm -rf "$unpacked"' EXIT
  tar -C "$unpacked" -xzf "$dist/velmar-$version.tar.gz"
  tree="$unpacked/velmar-$version"
  [[ ! -e "$tree/.git" ]] || fail "the source tarball holds a .git"
  if [[ -d "$source_dir/node_modules" ]]; then
    cp -r "$source_dir/node_modules" "$tree/" && touch "$tree/node_modules/.package-lock.json"
  fi
  status=0
  (cd "$tree" && bash scripts/release.sh >"$scratch/release.out" 2>"$scratch/release.err") || status=$?
  [[ $status -eq 1 && ! -s "$scratch/release.out" && $(wc -l <"$scratch/release.err") -eq 1 ]] &&
    grep -q "is not a git checkout" "$scratch/release.err" ||
    fail "release.sh outside a checkout: status $status, said: $(cat "$scratch/release.out" "$scratch/release.err")"
  jobs="${VELMAR_JOBS:-6}"
  echo "the normal suite in $tree (its log: $scratch/suite.log)"
  if (cd "$tree" && cmake --preset dev && cmake --build --preset dev -j "$jobs" &&
        ctest --preset dev -j "$jobs") >"$scratch/suite.log" 2>&1; then
    grep -E "tests passed|\\(Skipped\\)" "$scratch/suite.log"
  else
    grep -E "tests passed|\\(Failed\\)|\\(Not Run\\)|Error" "$scratch/suite.log" | tail -n 40
    fail "the normal suite fails in the unpacked source tarball"
  fi
  ;;

configure)
  # A distribution's configure: no GoogleTest, no libxmp (pkg-config finds nothing), the
  # libraries in an absolute directory, as Nix and RPM packaging pass it.
  prefix="$scratch/prefix"
  empty="$scratch/no-pkgconfig"
  mkdir -p "$empty"
  if ! PKG_CONFIG_LIBDIR="$empty" PKG_CONFIG_PATH="" cmake -S "$source_dir" -B "$scratch/build" \
         -DCMAKE_BUILD_TYPE=Release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
         -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR="$prefix/lib64" \
         >"$scratch/configure.log" 2>&1; then
    cat "$scratch/configure.log"
    fail "a configure without GoogleTest and libxmp fails"
    finish
  fi
  for left_out in "the GoogleTest suites" "interop_test"; do
    grep -q "Tests left out: $left_out" "$scratch/configure.log" ||
      fail "the configure does not say that it leaves out $left_out"
  done
  cmake --build "$scratch/build" -j "${VELMAR_JOBS:-6}" --target velmar velmar_shared velmar_static \
    >"$scratch/build.log" 2>&1 && cmake --install "$scratch/build" >>"$scratch/build.log" 2>&1 ||
    { tail -n 30 "$scratch/build.log"; fail "the program and libraries do not build and install"; finish; }
  pc="$prefix/lib64/pkgconfig/velmar.pc"
  [[ -f "$pc" ]] || { fail "no velmar.pc in $prefix/lib64/pkgconfig"; finish; }
  flags="$(PKG_CONFIG_PATH="$prefix/lib64/pkgconfig" pkg-config --cflags --libs velmar)"
  for flag in $flags; do
    case "$flag" in
      -I*|-L*) [[ ${flag:2} == "$prefix"/* ]] || fail "velmar.pc gives $flag, outside $prefix" ;;
    esac
  done
  grep -qF -- "-I$prefix/include" <<<"$flags" && grep -qF -- "-L$prefix/lib64" <<<"$flags" ||
    fail "velmar.pc gives '$flags', not $prefix/include and $prefix/lib64"
  user_program "$scratch/user.c"
  cp "$demo" "$scratch/song.xm"
  # shellcheck disable=SC2086  # the flags are words
  if cc -std=c99 -o "$scratch/user" "$scratch/user.c" $flags; then
    LD_LIBRARY_PATH="$prefix/lib64" "$scratch/user" "$scratch/song.xm" "$scratch/song.ntk" >/dev/null
    same_song "a program built through the installed velmar.pc" "$scratch/song.ntk"
  else
    fail "a C program does not build with: $flags"
  fi
  # The CMake package, installed into the absolute directory too (named by velmar_DIR: CMake
  # on Debian searches no lib64/).
  if cmake -S "$source_dir/examples" -B "$scratch/example" -Dvelmar_DIR="$prefix/lib64/cmake/velmar" \
       >"$scratch/example.log" 2>&1 && cmake --build "$scratch/example" >>"$scratch/example.log" 2>&1; then
    cp "$demo" "$scratch/example.xm"
    LD_LIBRARY_PATH="$prefix/lib64" "$scratch/example/convert_all" "$scratch/example.xm" >/dev/null
    same_song "the example built through the installed CMake package" "$scratch/example.ntk"
  else
    cat "$scratch/example.log"
    fail "the example does not build through find_package(velmar) in $prefix"
  fi
  ;;

*)
  echo "release_test.sh: unknown case $case_name" >&2
  exit 2
  ;;
esac
finish
