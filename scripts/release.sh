#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release files of the checked-out commit into dist/:
#
#   velmar-VERSION-linux-x86_64.tar.gz    a prefix tree: the static program (static-pie), its
#                                         manual page, the library with its header, pkg-config
#                                         file and CMake package, and share/doc/velmar/
#   velmar_VERSION-1_amd64.deb            the Debian package of the program, linked dynamically
#                                         (it does not use the library)
#   libvelmar1_VERSION-1_amd64.deb        the shared library, at its soname
#   libvelmar-dev_VERSION-1_amd64.deb     its header, .so link, static library, pkg-config file
#                                         and CMake package
#   velmar-VERSION-windows-x86_64.zip     velmar.exe; libvelmar.dll with its import library and
#                                         header; README.txt (for Windows users), README.md,
#                                         LICENSE.txt
#   velmar-VERSION-web.zip                the web page as a static site
#   velmar-VERSION.html                   the web page as one file that opens from the disk
#   velmar-VERSION.tar.gz                 the source (git archive)
#   SHA256SUMS                            the SHA-256 of each of them
#
#   bash scripts/release.sh
#
# The checkout must have no uncommitted change: every file is built from the commit, whose time
# is the one date inside them (SOURCE_DATE_EPOCH), so that two runs of the same commit, in two
# clones at any paths, give the same bytes. It builds in build/dist/ (and in build/windows/ and
# build/web*/ through their scripts, from scratch) and replaces dist/ only once every file is
# made: a run that fails leaves the dist/ of before. A piece that cannot be built (a missing
# tool, a build script or an installed file missing) ends the run with a message saying which.
# Each download carries the licences of what is inside it: LICENSE, and LICENSES/ for the code
# of others that its binaries hold. VELMAR_JOBS limits the parallel build jobs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export VELMAR_JOBS="${VELMAR_JOBS:-$(nproc)}"
jobs="$VELMAR_JOBS"

fail() {
  echo "release.sh: $*" >&2
  exit 1
}
step() { echo "release.sh: $*"; }

for tool in git cmake c++ readelf strip file dpkg-deb dpkg-buildflags dpkg-shlibdeps dpkg-gensymbols \
            zip gzip sha256sum x86_64-w64-mingw32-g++-posix emcmake; do
  command -v "$tool" >/dev/null ||
    fail "$tool is missing (bash scripts/install-test-deps.sh installs it)"
done
# A checkout of its own: in an unpacked source tarball git finds no repository, or the one of a
# folder around it.
[[ "$(git rev-parse --show-toplevel 2>/dev/null)" == "$root" ]] ||
  fail "$root is not a git checkout: a release is built from a commit (clone the repository)"
changes="$(git status --porcelain --untracked-files=no)" || fail "git status failed in $root"
[[ -z "$changes" ]] || fail "the checkout has uncommitted changes; a release is built from a commit alone"
# The checkout's path goes into a compiler flag (below), quoted for the shell of the build tools.
[[ "$root" != *[\"\\\$\`=]* ]] ||
  fail "the path $root holds a character that a compiler flag cannot carry (\" \\ \$ \` =)"

version="$(sed -n 's/^project(velmar VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
[[ -n "$version" ]] || fail "no version in the project() line of CMakeLists.txt"
debian_revision=1
maintainer="The Velmar developers <velmar@users.noreply.invalid>"

# Everything that could differ from one run, one clone or one machine to the next is fixed
# here: the date is the commit's, the paths of this checkout are written as ".", the time zone,
# the locale (the order of sorted names) and the modes of new files are the same everywhere.
export SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)"
export TZ=UTC LC_ALL=C.UTF-8
umask 022
# In double quotes for the shell that runs each compiler command, so that a path with a space
# stays one argument.
prefix_map="\"-ffile-prefix-map=$root=.\""
export CFLAGS="$prefix_map" CXXFLAGS="$prefix_map" LDFLAGS=""
# Debian's hardening flags (stack protector, fortified functions, PIE, read-only relocations,
# control-flow protection): for the Linux tarball's binaries as for the Debian packages'.
# (Without dpkg's own -ffile-prefix-map, which it leaves out for a path with a space: the flags
# would differ from one clone to another.)
export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath"
hardened_flags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) $prefix_map"
hardened_ldflags="$(dpkg-buildflags --get LDFLAGS)"

work="$root/build/dist"
rm -rf "$work" "$root/dist.new"
mkdir -p "$work" "$root/dist.new"
# The files of a run that fails go with it.
trap 'rm -rf "$root/dist.new"' EXIT
out="$root/dist.new"
base="velmar-$version"

# Sets every file and folder under DIR to the commit's time.
touch_tree() { find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +; }

# Sets the modes of a tree to those of a checkout under umask 022: files 644 (755 where their
# owner may run them), folders 755. Files copied from a clone made under umask 077 would
# otherwise keep -rw-------: other bytes in the archive, and files a web server cannot read.
normalise_modes() { chmod -R u+rwX,go=rX "$1"; }

# tar_gz DIR NAME OUTPUT: DIR/NAME as a gzip-compressed tar file, its members sorted by name,
# owned by root, dated at the commit.
tar_gz() {
  touch_tree "$1/$2"
  tar -C "$1" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
      --mode='u+rwX,go=rX' --mtime="@$SOURCE_DATE_EPOCH" -cf - "$2" | gzip -9n >"$3"
}

# zip_tree DIR NAME OUTPUT: DIR/NAME as a zip file, its members sorted by name, with neither
# owners nor extended times (-X), their modes normalised; the DOS times in it are the commit's,
# in UTC.
zip_tree() {
  normalise_modes "$1/$2"
  touch_tree "$1/$2"
  (cd "$1" && find "$2" -print | sort | zip -X -9 -q -@ "$3")
}

# A copy of a text file with CRLF line ends, for Windows.
crlf() { sed 's/\r$//; s/$/\r/' "$1" >"$2"; }

# require DIR PATH...: each PATH must exist under DIR.
require() {
  local dir="$1" what="$2" path
  shift 2
  for path in "$@"; do
    [[ -e "$dir/$path" ]] || fail "$what lacks $path"
  done
}

# licences DIR DOWNLOAD NAME|FILE|WHAT...: DIR/LICENSES/NAME.txt, a copy of FILE, for each
# piece of others' code inside the download, and DIR/LICENSES/README.txt that lists them (WHAT:
# which code, and where it is). The notices are those of the very packages the binaries were
# built with.
licences() {
  local dir="$1/LICENSES" download="$2" item name file what
  shift 2
  mkdir -p "$dir"
  {
    echo "The licences of the code of others in $download."
    echo
    echo "Velmar itself is under the MIT licence (the LICENSE file beside this folder). Its files"
    echo "also hold:"
    echo
    for item in "$@"; do
      IFS='|' read -r name file what <<<"$item"
      [[ -s "$file" ]] || fail "$download needs the licence of $name, and $file is missing"
      cp "$file" "$dir/$name.txt"
      echo "- $name.txt: $what"
    done
  } >"$dir/README.txt"
}

# ---- the source ----
step "source"
# Files 644 (755 where they may be run) and folders 755, whatever git's own umask (002).
git -c tar.umask=0022 archive --format=tar --prefix="$base/" HEAD | gzip -9n >"$out/$base.tar.gz"

# ---- Linux: the static program and the library, installed into a prefix tree ----
step "Linux tarball"
cmake -S "$root" -B "$work/linux" -DCMAKE_BUILD_TYPE=Release -DVELMAR_TESTS=OFF -DVELMAR_STATIC=ON \
      -DCMAKE_CXX_FLAGS="$hardened_flags" -DCMAKE_EXE_LINKER_FLAGS="$hardened_ldflags" \
      -DCMAKE_SHARED_LINKER_FLAGS="$hardened_ldflags" >"$work/linux.log" 2>&1 &&
  cmake --build "$work/linux" -j "$jobs" >>"$work/linux.log" 2>&1 ||
  { cat "$work/linux.log" >&2; fail "the Linux build failed"; }
tree="$work/stage/$base-linux-x86_64"
cmake --install "$work/linux" --prefix "$tree" --strip >>"$work/linux.log"
mkdir -p "$tree/share/doc/velmar"
cp README.md LICENSE CHANGELOG.md "$tree/share/doc/velmar/"
gcc_major="$(c++ -dumpversion | cut -d. -f1)"
glibc_source="Its source is Debian's glibc source package; Velmar's (velmar-$version.tar.gz) lets"
glibc_source+=" you link bin/velmar again with another build of it"
licences "$tree/share/doc/velmar" "the Linux tarball" \
  "glibc|/usr/share/doc/libc6/copyright|the GNU C Library, linked statically into bin/velmar" \
  "LGPL-2.1|/usr/share/common-licenses/LGPL-2.1|the licence of the GNU C Library. $glibc_source" \
  "gcc-runtime|/usr/share/doc/gcc-$gcc_major-base/copyright|the C++ library and the runtime of GCC\
 $gcc_major (libstdc++, libgcc), linked statically into bin/velmar under the GCC Runtime Library\
 Exception"
require "$tree" "the Linux tarball" bin/velmar share/man/man1/velmar.1 \
  include/velmar/velmar.h lib/libvelmar.a lib/pkgconfig/velmar.pc lib/cmake/velmar
[[ -n "$(ls -A "$tree/lib/cmake/velmar")" ]] || fail "the Linux tarball has an empty lib/cmake/velmar/"
if readelf -d "$tree/bin/velmar" | grep -q NEEDED; then
  fail "the Linux tarball's bin/velmar is not static"
fi
file "$tree/bin/velmar" | grep -q 'static-pie linked' ||
  fail "the Linux tarball's bin/velmar is not a static-pie executable: $(file -b "$tree/bin/velmar")"
tar_gz "$work/stage" "$base-linux-x86_64" "$out/$base-linux-x86_64.tar.gz"

# ---- Debian: the program linked dynamically, and the library, with the hardening flags ----
step "Debian packages"
source "$root/scripts/release_debian.sh"
debian_packages

# ---- Windows ----
step "Windows zip"
[[ -f scripts/windows.sh ]] || fail "scripts/windows.sh is missing: no Windows build to package"
rm -rf build/windows
bash scripts/windows.sh >"$work/windows.log" 2>&1 ||
  { cat "$work/windows.log" >&2; fail "the Windows build failed"; }
require build/windows "scripts/windows.sh's build" velmar.exe lib/libvelmar.dll lib/libvelmar.dll.a \
  lib/libvelmar.def
win="$work/stage/$base-windows-x86_64"
mkdir -p "$win/include/velmar" "$win/lib"
cp build/windows/velmar.exe build/windows/lib/libvelmar.dll "$win/"
cp build/windows/lib/libvelmar.dll.a "$win/lib/"
crlf build/windows/lib/libvelmar.def "$win/lib/libvelmar.def"
crlf include/velmar/velmar.h "$win/include/velmar/velmar.h"
crlf windows/README.txt "$win/README.txt"
crlf README.md "$win/README.md"
crlf LICENSE "$win/LICENSE.txt"
licences "$win" "the Windows zip" \
  "mingw-w64-runtime|/usr/share/doc/mingw-w64-x86-64-dev/copyright|the MinGW-w64 runtime and\
 its winpthreads library, linked statically into velmar.exe and libvelmar.dll" \
  "gcc-runtime|/usr/share/doc/gcc-mingw-w64-base/copyright|the C++ library and the runtime of GCC\
 (libstdc++, libgcc) for MinGW-w64, linked statically into velmar.exe and libvelmar.dll under\
 the GCC Runtime Library Exception"
for text in "$win/LICENSES/"*.txt; do crlf "$text" "$text.crlf" && mv "$text.crlf" "$text"; done
zip_tree "$work/stage" "$base-windows-x86_64" "$out/$base-windows-x86_64.zip"

# ---- the web page: the static site and the single file ----
step "web page"
rm -rf build/web build/web-wasm build/velmar.html
bash scripts/web.sh --build >"$work/web.log" 2>&1 ||
  { cat "$work/web.log" >&2; fail "the web page's build failed"; }
require build "the web page's build" web/index.html web/velmar.wasm velmar.html
site="$work/stage/$base-web"
cp -r build/web "$site"
cp LICENSE "$site/LICENSE"
licences "$site" "the web page" \
  "fflate|node_modules/fflate/LICENSE|fflate, the ZIP writer of \"Download all\", in fflate.js" \
  "chiptune3|node_modules/chiptune3/LICENSE|chiptune3, whose build of libopenmpt for an AudioWorklet\
 is in player_worklet.js" \
  "libopenmpt|web/libopenmpt-notice.txt|libopenmpt, the XM player of the page's player, in\
 player_worklet.js" \
  "emscripten|/usr/share/doc/emscripten/copyright|Emscripten's runtime, in velmar.js and velmar.wasm" \
  "musl|/usr/share/emscripten/system/lib/libc/musl/COPYRIGHT|musl, Emscripten's C library, in\
 velmar.wasm" \
  "GPL-2|demo/GPL-2.txt|the GNU GPL version 2, the licence of the demo module in demo.js (mph.xm,\
 see the page's licences)"
zip_tree "$work/stage" "$base-web" "$out/$base-web.zip"
cp build/velmar.html "$out/$base.html"

# ---- the sums, and dist/ replaced whole ----
(cd "$out" && find . -maxdepth 1 -type f -printf '%f\n' | sort | xargs sha256sum --) >"$work/SHA256SUMS"
mv "$work/SHA256SUMS" "$out/SHA256SUMS"
rm -rf "$root/dist.old"
[[ -e "$root/dist" ]] && mv "$root/dist" "$root/dist.old"
mv "$out" "$root/dist"
rm -rf "$root/dist.old"
step "made $root/dist:"
(cd "$root/dist" && ls -l --time-style=+ | tail -n +2 | awk '{print "  " $5 "  " $NF}')
