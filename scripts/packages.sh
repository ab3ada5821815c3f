# SPDX-License-Identifier: MIT
# Installing Debian packages for the scripts of this directory (sourced, not run).
#
#   install_packages WHAT PACKAGE...
#
# Installs those of the packages that are not installed yet, without the packages they only
# recommend: with apt-get when running as root, through sudo when it is there, and otherwise
# stops with the exact command to run. WHAT says in a few words what the packages are for.
# Without apt-get (not Debian or Ubuntu) it stops and names the packages.

install_packages() {
  local what="$1"
  shift
  if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
    echo "Velmar needs $what: on Debian or Ubuntu the packages $*; install their equivalents" >&2
    echo "with your system's package manager and run this again." >&2
    exit 1
  fi
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0

  local run=()
  if [[ "$(id -u)" -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
      echo "Velmar needs $what. Install them as root, then run this again:" >&2
      echo "  apt-get install -y ${missing[*]}" >&2
      exit 1
    fi
    run=(sudo)
  fi
  echo "Installing $what: ${missing[*]}"
  "${run[@]}" apt-get update -qq
  # Only what the packages depend on: their recommendations would more than double the download
  # (diffoscope-minimal's alone are some 900 packages). A tool that a test needs is in the list.
  # dpkg's unsafe I/O: without it dpkg flushes every file of every package to the disk before
  # moving it in place, and on a fresh machine, some 900 packages, that flushing is most of the
  # install's time. The cost is only on a crash or power cut during the install, which can leave
  # files of the packages then installed empty: `apt-get install --reinstall` of them mends it.
  DEBIAN_FRONTEND=noninteractive "${run[@]}" apt-get install -y -qq --no-install-recommends \
    -o Dpkg::Options::=--force-unsafe-io "${missing[@]}"
}
