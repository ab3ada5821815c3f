#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fetches the real modules that the tests read: downloads the Debian packages named in
# tests/corpus.tsv with `apt-get download`, extracts them with `dpkg-deb -x`, checks every
# module's SHA-256 and puts the modules (with each package's copyright file) into the cache.
#
#   bash scripts/fetch-corpus.sh
#
# The cache is $VELMAR_CORPUS_DIR, or else ${XDG_CACHE_HOME:-$HOME/.cache}/velmar/corpus, the
# place where the tests and the fuzzer look. A cache that already holds every module with its
# hash is reused without any download. Nothing is written into the source tree, and a module
# whose hash does not match never reaches the cache.
#
# A path of the form GAME.dat#OBJECT names a module that a game keeps inside an Allegro datafile
# (kball's music): scripts/allegro-datafile.py copies that object out, unpacked.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
manifest="$root/tests/corpus.tsv"
cache="${VELMAR_CORPUS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velmar/corpus}"

# The manifest's lines, comments and blank lines left out.
files=() packages=() paths=() hashes=()
while IFS=$'\t' read -r file package path hash _; do
  [[ -z "$file" || "$file" == \#* ]] && continue
  files+=("$file") packages+=("$package") paths+=("$path") hashes+=("$hash")
done <"$manifest"

# True when $1 holds the manifest's module $2 (an index) with the right hash.
holds() {
  [[ -f "$1/${files[$2]}" ]] &&
    [[ "$(sha256sum "$1/${files[$2]}" | cut -d' ' -f1)" == "${hashes[$2]}" ]]
}

missing=()
for i in "${!files[@]}"; do
  holds "$cache" "$i" || missing+=("$i")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  echo "corpus: ${#files[@]} modules in $cache"
  exit 0
fi

tools=(apt-get dpkg-deb sha256sum)
for i in "${missing[@]}"; do
  [[ "${paths[$i]}" == *#* ]] && { tools+=(python3); break; }
done
for tool in "${tools[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "fetch-corpus: $tool not found; the corpus comes from Debian packages" >&2
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/velmar-corpus.XXXXXX")"
trap 'rm -rf "$work"' EXIT

wanted=()
for i in "${missing[@]}"; do wanted+=("${packages[$i]}"); done
mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | sort -u)

# apt drops its privileges to the _apt user for downloads, and that user may not write into a
# directory private to root: as root the download runs unsandboxed instead of warning about it.
apt_options=()
[[ "$(id -u)" -eq 0 ]] && apt_options+=(-o APT::Sandbox::User=root)
echo "corpus: downloading ${wanted[*]}"
if ! (cd "$work" && apt-get download -q "${apt_options[@]}" "${wanted[@]}" >"$work/apt.log" 2>&1); then
  cat "$work/apt.log" >&2
  echo "fetch-corpus: apt-get download failed (are the package lists current? apt-get update)" >&2
  exit 1
fi

for package in "${wanted[@]}"; do
  debs=("$work/${package}"_*.deb)
  mkdir -p "$work/x/$package"
  dpkg-deb -x "${debs[0]}" "$work/x/$package"
done

mkdir -p "$cache"
bad=0
for i in "${missing[@]}"; do
  extracted="$work/x/${packages[$i]}/${paths[$i]%%#*}"
  if [[ ! -f "$extracted" ]]; then
    echo "fetch-corpus: ${packages[$i]} holds no ${paths[$i]%%#*}" >&2
    bad=1
    continue
  fi
  if [[ "${paths[$i]}" == *#* ]]; then
    python3 "$root/scripts/allegro-datafile.py" "$extracted" "${paths[$i]#*#}" "$work/object" ||
      { bad=1; continue; }
    extracted="$work/object"
  fi
  got="$(sha256sum "$extracted" | cut -d' ' -f1)"
  if [[ "$got" != "${hashes[$i]}" ]]; then
    echo "fetch-corpus: ${files[$i]}: SHA-256 $got, expected ${hashes[$i]}" >&2
    bad=1
    continue
  fi
  # Copied under a temporary name and renamed, so that the cache never holds half a module.
  cp "$extracted" "$cache/.${files[$i]}.part"
  mv "$cache/.${files[$i]}.part" "$cache/${files[$i]}"
  copyright="$work/x/${packages[$i]}/usr/share/doc/${packages[$i]}/copyright"
  [[ -f "$copyright" ]] && cp "$copyright" "$cache/${packages[$i]}.copyright"
done
[[ $bad -eq 0 ]] || exit 1
echo "corpus: ${#files[@]} modules in $cache"
