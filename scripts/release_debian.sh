# SPDX-License-Identifier: MIT
# The Debian packages of a release, for scripts/release.sh (sourced, not run; it uses the
# release's variables and helpers: root, work, out, version, debian_revision, maintainer,
# hardened_flags, hardened_ldflags, jobs, fail, touch_tree, normalise_modes):
#
#   velmar        the program, linked dynamically against the C and C++ runtimes, and its manual
#                 page (it does not use the library: it stays one program of its own)
#   libvelmar1    the shared library at its soname (libvelmar.so.1), with shlibs and symbols
#                 files so that the packages built against it depend on it
#   libvelmar-dev the header, the libvelmar.so link, the static library, velmar.pc and the CMake
#                 package
#
# Each is built as Debian builds one: the flags of dpkg-buildflags with every hardening option,
# binaries stripped, Depends from dpkg-shlibdeps, a machine-readable copyright file, and files in
# the multiarch library folder.

multiarch=x86_64-linux-gnu

# deb_docs PKG NAME: the copyright file and the Debian change log of package NAME in tree PKG.
deb_docs() {
  local doc="$1/usr/share/doc/$2" copyright
  # The year and the holders as LICENSE states them, the one place that says them.
  copyright="$(sed -n 's/^Copyright (c) \([0-9].*\)$/\1/p' "$root/LICENSE")"
  [[ -n $copyright ]] || fail "LICENSE has no line 'Copyright (c) YEAR ...'"
  install -d "$doc"
  {
    echo "$2 ($version-$debian_revision) unstable; urgency=medium"
    echo
    echo "  * Release $version; see /usr/share/doc/velmar/changelog.gz of the velmar package."
    echo
    echo " -- $maintainer  $(date -R -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9n >"$doc/changelog.Debian.gz"
  {
    echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    echo "Upstream-Name: velmar"
    echo
    echo "Files: *"
    echo "Copyright: $copyright"
    echo "License: Expat"
    sed -n '/^Permission is hereby granted/,/^SOFTWARE\.$/p' "$root/LICENSE" |
      sed 's/^$/./; s/^/ /'
  } >"$doc/copyright"
}

# deb_depends FILE...: the Depends that dpkg-shlibdeps finds for the binaries. It reads the
# packages' names from a debian/control, which a build outside a Debian source tree has to make
# up, and the shlibs of libvelmar1 from the staged package (so that no other is looked for).
deb_depends() {
  mkdir -p "$work/shlibdeps/debian"
  printf 'Source: velmar\n\nPackage: velmar\nArchitecture: amd64\n\nPackage: libvelmar1\nArchitecture: amd64\n\nPackage: libvelmar-dev\nArchitecture: amd64\n' \
    >"$work/shlibdeps/debian/control"
  (cd "$work/shlibdeps" && dpkg-shlibdeps -O "$@" | sed -n 's/^shlibs:Depends=//p')
}

# deb_build PKG NAME: DEBIAN/control (from standard input, less Package, Version, Architecture,
# Maintainer and Installed-Size, which are added), md5sums, and the package in out/.
deb_build() {
  local pkg="$1" name="$2"
  install -d "$pkg/DEBIAN"
  {
    echo "Package: $name"
    echo "Source: velmar"
    echo "Version: $version-$debian_revision"
    echo "Architecture: amd64"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $(du -k -s --apparent-size "$pkg/usr" | cut -f1)"
    cat
  } >"$pkg/DEBIAN/control"
  (cd "$pkg" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$pkg/DEBIAN/md5sums"
  normalise_modes "$pkg"
  touch_tree "$pkg"
  dpkg-deb --root-owner-group -Zxz --build "$pkg" \
    "$out/${name}_${version}-${debian_revision}_amd64.deb" >/dev/null
}

# The build, installed into a staging root with the packages' paths; the packages take their
# files from there.
deb_stage() {
  cmake -S "$root" -B "$work/deb" -DCMAKE_BUILD_TYPE=Release -DVELMAR_TESTS=OFF -DVELMAR_STATIC=OFF \
        -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
        -DCMAKE_CXX_FLAGS="$hardened_flags" -DCMAKE_EXE_LINKER_FLAGS="$hardened_ldflags" \
        -DCMAKE_SHARED_LINKER_FLAGS="$hardened_ldflags" >"$work/deb.log" 2>&1 &&
    cmake --build "$work/deb" -j "$jobs" >>"$work/deb.log" 2>&1 &&
    DESTDIR="$work/deb-root" cmake --install "$work/deb" >>"$work/deb.log" 2>&1 ||
    { cat "$work/deb.log" >&2; fail "the build of the Debian packages failed"; }
  local staged="$work/deb-root/usr" lib="$work/deb-root/usr/lib/$multiarch"
  [[ -f "$staged/bin/velmar" && -f "$lib/libvelmar.so.1" && -f "$lib/libvelmar.a" ]] ||
    fail "the build of the Debian packages installed no velmar, libvelmar.so.1 or libvelmar.a"
  # What lintian asks of binaries: no symbol table, no comment or note of the build.
  strip --remove-section=.comment --remove-section=.note "$staged/bin/velmar"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$lib"/libvelmar.so.1.*
  strip --strip-debug --remove-section=.comment "$lib/libvelmar.a"
}

# velmar: the program.
deb_program() {
  local pkg="$work/stage/deb" staged="$work/deb-root/usr"
  install -D -m 755 "$staged/bin/velmar" "$pkg/usr/bin/velmar"
  install -d "$pkg/usr/share/man/man1"
  gzip -9n <"$staged/share/man/man1/velmar.1" >"$pkg/usr/share/man/man1/velmar.1.gz"
  deb_docs "$pkg" velmar
  gzip -9n <"$root/CHANGELOG.md" >"$pkg/usr/share/doc/velmar/changelog.gz"
  local depends
  depends="$(deb_depends "$pkg/usr/bin/velmar")"
  [[ -n "$depends" ]] || fail "dpkg-shlibdeps found no library for the Debian package"
  deb_build "$pkg" velmar <<EOF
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
}

# libvelmar1: the shared library, its shlibs and symbols files and the ldconfig trigger.
deb_library() {
  local pkg="$work/stage/libvelmar1" lib="$work/deb-root/usr/lib/$multiarch"
  install -d "$pkg/usr/lib/$multiarch"
  cp -P "$lib"/libvelmar.so.1 "$lib"/libvelmar.so.1.* "$pkg/usr/lib/$multiarch/"
  deb_docs "$pkg" libvelmar1
  local depends
  depends="$(deb_depends "$pkg"/usr/lib/$multiarch/libvelmar.so.1.*)"
  [[ -n "$depends" ]] || fail "dpkg-shlibdeps found no library for libvelmar1"
  install -d "$pkg/DEBIAN"
  echo "libvelmar 1 libvelmar1 (>= $version)" >"$pkg/DEBIAN/shlibs"
  # The symbols file: each exported function with the version that brought it (this one, the
  # first to be packaged), so that dpkg-shlibdeps can ask for no newer library than needed.
  # A package built against it names its -dev package for the version it needs.
  (cd "$work/shlibdeps" && dpkg-gensymbols -q -v"$version" -plibvelmar1 -P"$pkg" \
     -O"$pkg/DEBIAN/symbols") || fail "dpkg-gensymbols failed for libvelmar1"
  sed -i '1a * Build-Depends-Package: libvelmar-dev' "$pkg/DEBIAN/symbols"
  echo "activate-noawait ldconfig" >"$pkg/DEBIAN/triggers"
  deb_build "$pkg" libvelmar1 <<EOF
Depends: $depends
Multi-Arch: same
Section: libs
Priority: optional
Description: library converting XM tracker modules into NTK song files
 libvelmar converts one tracker module in the XM format into one NTK song
 file, from a file or through the caller's streams, and tells its caller of
 each step of the conversion as a structured event (the module's header,
 progress, warnings, what the song does not hold). It streams the module,
 so a module of any size converts in a few MiB of memory.
 .
 This package holds the shared library.
EOF
}

# libvelmar-dev: what a program built against the library needs.
deb_development() {
  local pkg="$work/stage/libvelmar-dev" staged="$work/deb-root/usr"
  local lib="$staged/lib/$multiarch"
  install -d "$pkg/usr/include" "$pkg/usr/lib/$multiarch"
  cp -r "$staged/include/velmar" "$pkg/usr/include/"
  cp -P "$lib/libvelmar.so" "$lib/libvelmar.a" "$pkg/usr/lib/$multiarch/"
  cp -r "$lib/pkgconfig" "$lib/cmake" "$pkg/usr/lib/$multiarch/"
  install -d "$pkg/usr/share/man/man3"
  gzip -9n <"$staged/share/man/man3/libvelmar.3" >"$pkg/usr/share/man/man3/libvelmar.3.gz"
  deb_docs "$pkg" libvelmar-dev
  deb_build "$pkg" libvelmar-dev <<EOF
Depends: libvelmar1 (= $version-$debian_revision)
Multi-Arch: same
Section: libdevel
Priority: optional
Description: library converting XM tracker modules into NTK song files (development files)
 libvelmar converts one tracker module in the XM format into one NTK song
 file, from a file or through the caller's streams, and tells its caller of
 each step of the conversion as a structured event.
 .
 This package holds the C header (velmar/velmar.h), the static library, the
 link to the shared library, the pkg-config file (velmar), the CMake
 package (find_package(velmar)) and the manual page libvelmar(3).
EOF
}

debian_packages() {
  deb_stage
  deb_program
  deb_library
  deb_development
}
