#!/usr/bin/env bash
# Builds the release files of the checked-out commit into dist/:
#
#   velmar-VERSION-linux-x86_64.tar.gz    a prefix tree: the static program, its manual page,
#                                         the library with its header, pkg-config file and
#                                         CMake package, and share/doc/velmar/
#   velmar_VERSION-1_amd64.deb            the Debian package (the program linked dynamically)
#   velmar-VERSION-windows-x86_64.zip     velmar.exe, README.txt, LICENSE.txt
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
# VELMAR_JOBS limits the parallel build jobs.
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

for tool in git cmake c++ readelf strip dpkg-deb dpkg-buildflags dpkg-shlibdeps zip gzip sha256sum \
            x86_64-w64-mingw32-g++-posix emcmake; do
  command -v "$tool" >/dev/null ||
    fail "$tool is missing (bash scripts/install-test-deps.sh installs it)"
done
[[ -z "$(git status --porcelain --untracked-files=no)" ]] ||
  fail "the checkout has uncommitted changes; a release is built from a commit alone"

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
prefix_map="-ffile-prefix-map=$root=."
export CFLAGS="$prefix_map" CXXFLAGS="$prefix_map" LDFLAGS=""

work="$root/build/dist"
rm -rf "$work" "$root/dist.new"
mkdir -p "$work" "$root/dist.new"
# The files of a run that fails go with it.
trap 'rm -rf "$root/dist.new"' EXIT
out="$root/dist.new"
base="velmar-$version"

# Sets every file and folder under DIR to the commit's time.
touch_tree() { find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +; }

# tar_gz DIR NAME OUTPUT: DIR/NAME as a gzip-compressed tar file, its members sorted by name,
# owned by root, dated at the commit.
tar_gz() {
  touch_tree "$1/$2"
  tar -C "$1" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
      --mode='u+rwX,go=rX' --mtime="@$SOURCE_DATE_EPOCH" -cf - "$2" | gzip -9n >"$3"
}

# zip_tree DIR NAME OUTPUT: DIR/NAME as a zip file, its members sorted by name, with neither
# owners nor extended times (-X); the DOS times in it are the commit's, in UTC.
zip_tree() {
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

# ---- the source ----
step "source"
git archive --format=tar --prefix="$base/" HEAD | gzip -9n >"$out/$base.tar.gz"

# ---- Linux: the static program and the library, installed into a prefix tree ----
step "Linux tarball"
cmake -S "$root" -B "$work/linux" -DCMAKE_BUILD_TYPE=Release -DVELMAR_TESTS=OFF \
      >"$work/linux.log" 2>&1 && cmake --build "$work/linux" -j "$jobs" >>"$work/linux.log" 2>&1 ||
  { cat "$work/linux.log" >&2; fail "the Linux build failed"; }
tree="$work/stage/$base-linux-x86_64"
cmake --install "$work/linux" --prefix "$tree" --strip >>"$work/linux.log"
mkdir -p "$tree/share/doc/velmar"
cp README.md LICENSE CHANGELOG.md "$tree/share/doc/velmar/"
require "$tree" "the Linux tarball" bin/velmar share/man/man1/velmar.1 \
  include/velmar/velmar.h lib/libvelmar.a lib/pkgconfig/velmar.pc lib/cmake/velmar
[[ -n "$(ls -A "$tree/lib/cmake/velmar")" ]] || fail "the Linux tarball has an empty lib/cmake/velmar/"
if readelf -d "$tree/bin/velmar" | grep -q NEEDED; then
  fail "the Linux tarball's bin/velmar is not static"
fi
tar_gz "$work/stage" "$base-linux-x86_64" "$out/$base-linux-x86_64.tar.gz"

# ---- Debian: the program linked dynamically, with Debian's hardening flags ----
step "Debian package"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
deb_flags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) $prefix_map"
cmake -S "$root" -B "$work/deb" -DCMAKE_BUILD_TYPE=Release -DVELMAR_TESTS=OFF -DVELMAR_STATIC=OFF \
      -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$deb_flags" \
      -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >"$work/deb.log" 2>&1 &&
  cmake --build "$work/deb" -j "$jobs" --target velmar >>"$work/deb.log" 2>&1 ||
  { cat "$work/deb.log" >&2; fail "the build of the Debian package failed"; }
pkg="$work/stage/deb"
install -D -m 755 "$work/deb/velmar" "$pkg/usr/bin/velmar"
strip --remove-section=.comment --remove-section=.note "$pkg/usr/bin/velmar"
install -d "$pkg/usr/share/man/man1" "$pkg/usr/share/doc/velmar" "$pkg/DEBIAN"
gzip -9n <"$work/deb/velmar.1" >"$pkg/usr/share/man/man1/velmar.1.gz"
gzip -9n <CHANGELOG.md >"$pkg/usr/share/doc/velmar/changelog.gz"
{
  echo "velmar ($version-$debian_revision) unstable; urgency=medium"
  echo
  echo "  * Release $version; see changelog.gz beside this file."
  echo
  echo " -- $maintainer  $(date -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$pkg/usr/share/doc/velmar/changelog.Debian.gz"
{
  echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  echo "Upstream-Name: velmar"
  echo
  echo "Files: *"
  echo "Copyright: $(date -u -d "@$SOURCE_DATE_EPOCH" +%Y) The Velmar developers"
  echo "License: Expat"
  sed -n '/^Permission is hereby granted/,/^SOFTWARE\.$/p' LICENSE |
    sed 's/^$/./; s/^/ /'
} >"$pkg/usr/share/doc/velmar/copyright"
# dpkg-shlibdeps works out Depends from the libraries the binary needs; it reads the package's
# name from a debian/control, which a build outside a Debian source tree has to make up.
mkdir -p "$work/shlibdeps/debian"
printf 'Source: velmar\n\nPackage: velmar\nArchitecture: amd64\n' >"$work/shlibdeps/debian/control"
depends="$(cd "$work/shlibdeps" && dpkg-shlibdeps -O "$pkg/usr/bin/velmar" |
           sed -n 's/^shlibs:Depends=//p')"
[[ -n "$depends" ]] || fail "dpkg-shlibdeps found no library for the Debian package"
cat >"$pkg/DEBIAN/control" <<EOF
Package: velmar
Version: $version-$debian_revision
Architecture: amd64
Maintainer: $maintainer
Installed-Size: $(du -k -s --apparent-size "$pkg/usr" | cut -f1)
Depends: $depends
Section: sound
Priority: optional
Description: converter of XM tracker modules into NTK song files
 Velmar converts one tracker module in the XM format (FastTracker 2,
 MilkyTracker and other XM trackers) into one NTK song file: the patterns,
 the order table, the instrument names with their first samples, the speed
 and the BPM. It streams the module, so a module of any size converts in a
 few MiB of memory, and --report tells what the song does not hold.
EOF
(cd "$pkg" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$pkg/DEBIAN/md5sums"
chmod 644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"
touch_tree "$pkg"
dpkg-deb --root-owner-group -Zxz --build "$pkg" \
  "$out/velmar_${version}-${debian_revision}_amd64.deb" >/dev/null

# ---- Windows ----
step "Windows zip"
[[ -f scripts/windows.sh ]] || fail "scripts/windows.sh is missing: no Windows build to package"
rm -rf build/windows
bash scripts/windows.sh >"$work/windows.log" 2>&1 ||
  { cat "$work/windows.log" >&2; fail "the Windows build failed"; }
[[ -f build/windows/velmar.exe ]] || fail "scripts/windows.sh made no build/windows/velmar.exe"
win="$work/stage/$base-windows-x86_64"
mkdir -p "$win"
cp build/windows/velmar.exe "$win/velmar.exe"
crlf README.md "$win/README.txt"
crlf LICENSE "$win/LICENSE.txt"
zip_tree "$work/stage" "$base-windows-x86_64" "$out/$base-windows-x86_64.zip"

# ---- the web page: the static site and the single file ----
step "web page"
rm -rf build/web build/web-wasm build/velmar.html
bash scripts/web.sh --build >"$work/web.log" 2>&1 ||
  { cat "$work/web.log" >&2; fail "the web page's build failed"; }
require build "the web page's build" web/index.html web/velmar.wasm velmar.html
site="$work/stage/$base-web"
cp -r build/web "$site"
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
