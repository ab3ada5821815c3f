#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The source tarball built as three distributions' packaging builds it: unpacked afresh, as an
# ordinary user (nobody, when run as root), with the network cut (a network namespace of its own,
# with only the loopback), each with its own flags, folders and switches:
#
#   debian   dpkg-buildflags (every hardening option), the build folder inside the source as dh
#            makes it (obj-x86_64-linux-gnu), the multiarch library folder, no node (hidden in a
#            mount namespace of its own), the whole suite; then installed into debian/tmp
#   fedora   Fedora's optimisation and hardening flags (with LTO), the build folder
#            redhat-linux-build, the prefix /usr with the absolute library folder /usr/lib64,
#            BUILD_SHARED_LIBS=ON, the suite without its page and Windows labels; then installed
#            into a buildroot, its .a removed, and the example built through find_package
#   arch     makepkg's flags, Ninja, BUILD_TESTING=OFF (no test may be built); then installed
#            into a pkg folder, the .a removed as makepkg does, and the example built through
#            find_package
#
# The suites run without CI=true, as a packager's do: what a missing tool leaves out must skip,
# saying why (the reasons are listed), and nothing may fail. The release's own label is left out
# (outside a git checkout its cases skip). /usr/lib64 and the prefix's folders of this machine
# must be as they were.
#
#   bash distributions.sh FLAVOUR --tarball velmar-VERSION.tar.gz --work DIR
#
# The corpus is copied from its cache (as corpus.hpp finds it) where the user can read it.
# Exit status 0 passed, 1 failed, 77 skipped (no tarball, or no way to cut the network or to
# run as another user here).
set -uo pipefail
flavour="$1"
shift
while [[ $# -gt 0 ]]; do
  case "$1" in
    --tarball) tarball="$(realpath -m "$2")"; shift 2 ;;
    --work) work="$(realpath -m "$2")"; shift 2 ;;
    *) echo "distributions.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../skip.sh"
case "$flavour" in debian | fedora | arch) ;; *) echo "distributions.sh: no flavour $flavour" >&2; exit 2 ;; esac
[[ -s $tarball ]] || { echo "SKIP: no source tarball at $tarball (release_make makes it)"; exit 77; }

scratch="$work/$flavour"
rm -rf "$scratch"
mkdir -p "$scratch"
# As root the build runs as nobody, who must reach its folder: under root's home (mode 700, as
# in a clone in /root) nobody cannot, and the build goes into a folder of its own under the
# temporary folder instead, removed at the end (its log is in this test's output).
if [[ $(id -u) -eq 0 ]] && ! setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$scratch" 2>/dev/null; then
  rmdir "$scratch"
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/velmar-$flavour.XXXXXX")"
  trap 'rm -rf "$scratch"' EXIT
fi
tar -C "$scratch" -xzf "$tarball"
tree="$(echo "$scratch"/velmar-*)"
[[ -f "$tree/CMakeLists.txt" ]] || { echo "FAIL: the tarball holds no velmar-VERSION/CMakeLists.txt"; exit 1; }
# The corpus, where the user can read it (a root's cache is not).
corpus="${VELMAR_CORPUS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velmar/corpus}"
[[ -d $corpus ]] && cp -r "$corpus" "$scratch/corpus"

# What this machine holds where the packages install, to see that the builds leave it so.
snapshot() {
  find /usr/lib64 /usr/lib/x86_64-linux-gnu /usr/lib /usr/include /usr/bin /usr/local -maxdepth 1 \
    -name '*velmar*' 2>/dev/null | sort
  [[ -d /usr/lib64 ]] && ls -la --time-style=+%s /usr/lib64
}
before="$(snapshot)"

# The build itself, run as the user in the namespaces, with this tree's summary of the skips.
cp "$here/../skip.sh" "$scratch/skip.sh"
cat >"$scratch/build.sh" <<'BUILD'
set -uo pipefail
flavour="$1" tree="$2" scratch="$3"
cd "$tree" || exit 1
export VELMAR_CORPUS_DIR="$scratch/corpus" HOME="$scratch/home" CI=
mkdir -p "$HOME"
jobs="${VELMAR_JOBS:-$(nproc)}"
step() { echo "== $flavour: $*"; }
fail() { echo "FAIL: $*"; exit 1; }
[[ $(id -u) -ne 0 ]] || fail "the build runs as root"
# The kernel's routing tables hold routes through the loopback alone: no address beyond it.
[[ -z "$(awk 'NR > 1 && $1 != "lo"' /proc/net/route; awk '$10 != "lo"' /proc/net/ipv6_route)" ]] ||
  fail "the build has a network route beyond the loopback"
step "as the user $(id -un), with no network route"

# example PREFIX_ROOT CMAKE_DIR PROGRAM: the example of examples/ built through find_package in
# the staged tree, converting the demo module to the bytes of the built PROGRAM's song; the
# static example must be missing once the .a is gone.
example() {
  local staged="$1" package="$2" program="$3" out="$scratch/example"
  step "the example through find_package(velmar) in $package"
  cmake -S examples -B "$out" -Dvelmar_DIR="$package" >"$scratch/example.log" 2>&1 &&
    cmake --build "$out" >>"$scratch/example.log" 2>&1 || { cat "$scratch/example.log"; fail "the example does not build"; }
  [[ ! -e "$out/convert_all_static" ]] || fail "velmar::velmar_static was found without libvelmar.a"
  mkdir -p "$scratch/songs/cli" "$scratch/songs/example"
  cp demo/mph.xm "$scratch/songs/cli/" && cp demo/mph.xm "$scratch/songs/example/"
  "$program" "$scratch/songs/cli/mph.xm" >/dev/null || fail "$program does not convert the demo module"
  LD_LIBRARY_PATH="$(dirname "$(find "$staged" -name 'libvelmar.so' | head -n 1)")" \
    "$out/convert_all" "$scratch/songs/example/mph.xm" || fail "the example does not convert the demo module"
  cmp "$scratch/songs/cli/mph.ntk" "$scratch/songs/example/mph.ntk" || fail "the example's song differs"
}

# suite BUILD [CTEST OPTION...]: the tests, with the reasons of those skipped.
suite() {
  local build="$1" log="$scratch/ctest.log"
  shift
  step "the tests ($*)"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@" >"$log" 2>&1
  local status=$?
  grep -E "tests passed|tests failed" "$log" | tail -n 1
  source "$scratch/skip.sh"
  skip_reasons "$log" "$build" | sed 's/^\([0-9]*\): /  skipped \1: /'
  [[ $status -eq 0 ]] || { grep -E "\((Failed|Not Run|Timeout)\)" "$log"; fail "the tests fail (see $log)"; }
}

case "$flavour" in
debian)
  eval "$(DEB_BUILD_MAINT_OPTIONS="hardening=+all" dpkg-buildflags --export=sh)"
  export CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
  ! command -v node >/dev/null || fail "node is still found: it should be hidden"
  build=obj-x86_64-linux-gnu
  step "configure as dh_auto_configure does"
  cmake -S . -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_INSTALL_SYSCONFDIR=/etc -DCMAKE_INSTALL_LOCALSTATEDIR=/var -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DFETCHCONTENT_FULLY_DISCONNECTED=ON \
    -DCMAKE_INSTALL_RUNSTATEDIR=/run -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    -DCMAKE_INSTALL_LIBDIR=lib/x86_64-linux-gnu >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log"; fail "the configure fails"; }
  step "build"
  cmake --build "$build" -j "$jobs" >"$scratch/build.log" 2>&1 || { tail -n 40 "$scratch/build.log"; fail "the build fails"; }
  suite "$build" -LE release
  step "install into debian/tmp"
  DESTDIR="$tree/debian/tmp" cmake --install "$build" >"$scratch/install.log" 2>&1 || fail "the install fails"
  for file in usr/bin/velmar usr/lib/x86_64-linux-gnu/libvelmar.so.1 usr/lib/x86_64-linux-gnu/libvelmar.a \
              usr/lib/x86_64-linux-gnu/pkgconfig/velmar.pc usr/lib/x86_64-linux-gnu/cmake/velmar/velmar-config.cmake; do
    [[ -e "debian/tmp/$file" ]] || fail "not installed: $file"
  done
  ;;
fedora)
  export CFLAGS="-O2 -flto=auto -ffat-lto-objects -fexceptions -g -grecord-gcc-switches -pipe -Wall \
-Werror=format-security -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3 -Wp,-D_GLIBCXX_ASSERTIONS \
-fstack-protector-strong -m64 -mtune=generic -fasynchronous-unwind-tables -fstack-clash-protection \
-fcf-protection -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer"
  export CXXFLAGS="$CFLAGS" LDFLAGS="-Wl,-z,relro -Wl,--as-needed -Wl,-z,now -flto=auto"
  build=redhat-linux-build
  step "configure as %cmake does"
  cmake -S . -B "$build" -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
    -DCMAKE_INSTALL_DO_STRIP=OFF -DCMAKE_INSTALL_PREFIX=/usr -DINCLUDE_INSTALL_DIR=/usr/include \
    -DLIB_INSTALL_DIR=/usr/lib64 -DSYSCONF_INSTALL_DIR=/etc -DSHARE_INSTALL_PREFIX=/usr/share \
    -DLIB_SUFFIX=64 -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_LIBDIR=/usr/lib64 \
    >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "the configure fails"; }
  step "build"
  cmake --build "$build" -j "$jobs" >"$scratch/build.log" 2>&1 || { tail -n 40 "$scratch/build.log"; fail "the build fails"; }
  # The page and the Windows build are the same whatever the host's flags and folders: the
  # normal suite and the Debian-like build test them.
  suite "$build" -LE 'release|browser|windows'
  buildroot="$scratch/buildroot"
  step "install into the buildroot, the .a removed"
  DESTDIR="$buildroot" cmake --install "$build" >"$scratch/install.log" 2>&1 || fail "the install fails"
  [[ -e "$buildroot/usr/lib64/libvelmar.so.1" ]] || fail "not installed: /usr/lib64/libvelmar.so.1"
  rm -f "$buildroot"/usr/lib64/*.a
  example "$buildroot" "$buildroot/usr/lib64/cmake/velmar" "$build/velmar"
  ;;
arch)
  export CFLAGS="-march=x86-64 -mtune=generic -O2 -pipe -fno-plt -fexceptions -Wp,-D_FORTIFY_SOURCE=3 \
-Wformat -Werror=format-security -fstack-clash-protection -fcf-protection -fno-omit-frame-pointer \
-mno-omit-leaf-frame-pointer"
  export CXXFLAGS="$CFLAGS -Wp,-D_GLIBCXX_ASSERTIONS"
  export LDFLAGS="-Wl,-O1 -Wl,--sort-common -Wl,--as-needed -Wl,-z,relro -Wl,-z,now -Wl,-z,pack-relative-relocs"
  build=build
  step "configure with Ninja and BUILD_TESTING=OFF"
  cmake -B "$build" -S . -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
    >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "the configure fails"; }
  step "build"
  cmake --build "$build" -j "$jobs" >"$scratch/build.log" 2>&1 || { tail -n 40 "$scratch/build.log"; fail "the build fails"; }
  # No test: none registered, and no test program or test tool built.
  ctest --test-dir "$build" -N | grep -q "^Total Tests: 0$" || fail "BUILD_TESTING=OFF registers tests"
  built_tests="$(find "$build" -type f -executable \( -name '*_test' -o -name '*_test.exe' -o -name swap_names \
    -o -name make_xm \) -print)"
  [[ -z $built_tests ]] || fail "BUILD_TESTING=OFF builds tests: $built_tests"
  [[ ! -d "$build/windows" ]] || fail "BUILD_TESTING=OFF makes the Windows build of the tests"
  pkgdir="$scratch/pkg"
  step "install into pkg, the .a removed as makepkg's !staticlibs does"
  DESTDIR="$pkgdir" cmake --install "$build" >"$scratch/install.log" 2>&1 || fail "the install fails"
  find "$pkgdir" -name '*.a' -delete
  # (GNUInstallDirs takes Debian's multiarch folder on this machine, lib on Arch.)
  example "$pkgdir" "$(dirname "$(find "$pkgdir" -name velmar-config.cmake)")" "$build/velmar"
  ;;
esac
echo "$flavour: passed"
BUILD

# The user and the namespaces: as root, nobody in a network and mount namespace of its own; as
# another user, that user in namespaces of its own (where the kernel allows it).
inner=(bash "$scratch/build.sh" "$flavour" "$tree" "$scratch")
hide_node=""
if [[ $flavour == debian ]]; then
  # No node: the search path is a folder of links to the system's programs but node and npm's,
  # and node itself is an empty file that may not be run, bound over it, for the lookups by
  # absolute path (CMake's find_program, which wants a file it may run, and #! lines).
  mkdir -p "$scratch/bin"
  for program in /usr/local/bin/* /usr/bin/* /usr/sbin/*; do
    case "${program##*/}" in node | nodejs | npm | npx | corepack) continue ;; esac
    [[ -e "$scratch/bin/${program##*/}" ]] || ln -s "$program" "$scratch/bin/${program##*/}"
  done
  inner=(env "PATH=$scratch/bin" "${inner[@]}")
  : >"$scratch/no-node" && chmod 644 "$scratch/no-node"
  hide_node="for f in /usr/bin/node /usr/local/bin/node; do [ -e \$f ] && mount --bind '$scratch/no-node' \$(realpath \$f); done;"
fi
if [[ $(id -u) -eq 0 ]]; then
  chown -R nobody:nogroup "$scratch"
  run=(unshare --net --mount --propagation private -- sh -c
       "ip link set lo up 2>/dev/null; $hide_node exec setpriv --reuid=nobody --regid=nogroup --clear-groups \"\$@\"" sh)
else
  run=(unshare --map-current-user --net --mount --propagation private -- sh -c
       "ip link set lo up 2>/dev/null; $hide_node exec \"\$@\"" sh)
fi
if ! "${run[@]}" true 2>"$scratch/unshare.err"; then
  skip "cannot cut the network or change the user here: $(head -n 1 "$scratch/unshare.err")"
fi
status=0
"${run[@]}" "${inner[@]}" 2>&1 | tee "$scratch/distribution.log" || status=1
after="$(snapshot)"
if [[ "$before" != "$after" ]]; then
  echo "FAIL: the $flavour build changed this machine's folders:"
  diff <(echo "$before") <(echo "$after")
  status=1
fi
[[ $status -eq 0 ]] && rm -rf "$scratch"
exit "$status"
