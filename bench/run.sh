#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmark: velmar against a user-space copy of its output (`dd bs=128K`, the cost of just
# moving the bytes), `cat` of its output (coreutils 9 copies inside the kernel) and libxmp's
# loader (the cost of reading the same XM), on generated modules of about 10, 100 and 300 MiB,
# with 8-bit and 16-bit samples.
#
#   bench/run.sh [--runs N] [--sizes "10 100 300"] [--keep]
#
# Builds Release in build-bench/, installs libxmp-dev when it is missing, checks the generator
# against libxmp, generates the modules in build-bench/modules/ and prints the table. Every
# module has the same make-up: 16 channels, 128 instruments of one sample, and one dense pattern
# of 64 rows per 2.34 MiB (128 patterns at 300 MiB, 4 at 10 MiB), so that the modules differ in
# size only. Each program runs once untimed on each module (so all start with the module in the
# page cache), then two blocks of N timed runs (default 5) interleaved across the programs; the
# figures are medians. Every timed run starts after `sync`, so no run pays for an earlier run's
# writeback. In the "new" block each output file is deleted before its run; in the "replace"
# block the previous velmar output and the previous copy stay in place, so velmar, cat and dd
# each replace a file, as when a module is converted again after a fix. Replacing must give the
# same NTK bytes as a new file. Modules are deleted at the end unless --keep (they are then
# reused while make_xm is unchanged). Peak disk use: the modules (~0.8 GiB) plus one NTK file and
# its copy (~1.2 GiB at most).
#
# With 100 among the sizes, the web page converts the 100 MiB modules too, in headless Chromium
# (bench/page_bench.mjs: from the files chosen in the page's input to the download link), against
# the floor of the browser itself (two workers at once, one reading the same File, the other
# writing the song's bytes into a file of the origin private file system), with velmar's median
# beside it; and a small module, against the worker's own conversion time. Skipped when emscripten, Chromium or the npm packages (npm ci)
# are missing.
set -euo pipefail

runs=5
sizes="10 100 300"
keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,28p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if (( runs < 5 )); then echo "run.sh: at least 5 runs" >&2; exit 2; fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
work="$build/modules"

# ---- tools ----
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v c++ >/dev/null || need+=(g++)
command -v pkg-config >/dev/null || need+=(pkg-config)
pkg-config --exists libxmp 2>/dev/null || need+=(libxmp-dev)
if (( ${#need[@]} > 0 )); then
  echo "== installing ${need[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${need[@]}" >/dev/null
fi

echo "== building (Release, $build)"
cmake -S "$root" -B "$build" -DVELMAR_BENCH=ON -DVELMAR_TESTS=OFF -DVELMAR_STATIC=ON -DCMAKE_BUILD_TYPE=Release \
  >/dev/null
cmake --build "$build" -j"$(nproc)" --target velmar make_xm xmp_load xm_check bench_measure \
  >/dev/null
velmar="$build/velmar"
make_xm="$build/bench/make_xm"
xmp_load="$build/bench/xmp_load"
measure="$build/bench/bench_measure"

echo "== generator check against libxmp"
"$build/bench/xm_check" | tail -n 1

mkdir -p "$work"
out="$work/out.ntk"
copy="$work/copy.ntk"
cleanup() {
  rm -f "$out" "$copy"
  if (( keep == 0 )); then rm -f "$work"/bench-*.xm; fi
}
trap cleanup EXIT

# ---- helpers ----
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
# One timed run: prints "seconds peak_kib", fails loudly on a non-zero exit.
timed() {
  local line status
  sync
  line=$("$measure" "$@")
  status=${line##* }
  if [[ $status != 0 ]]; then echo "run.sh: '$*' exited with $status" >&2; exit 1; fi
  echo "${line% *}"
}

declare -A page_xm page_velmar   # the 100 MiB modules and velmar's median on them, by bits
results=()   # "block bits size xm_bytes ntk_bytes velmar_s velmar_kib cat_s xmp_s xmp_kib copy_s"
for bits in 8 16; do
  for size in $sizes; do
    # One pattern per 2.34 MiB (300 MiB / 128), at least one.
    patterns=$(( (size * 128 + 150) / 300 ))
    (( patterns >= 1 )) || patterns=1
    (( patterns <= 128 )) || patterns=128
    xm="$work/bench-${size}mib-${bits}bit-${patterns}p.xm"
    if [[ ! -s $xm || $make_xm -nt $xm ]]; then
      "$make_xm" --target-mb "$size" --bits "$bits" --patterns "$patterns" --seed "$size$bits" \
        --output "$xm" >/dev/null
    fi
    # The module must read back as what was asked for (libxmp counts its own extra pattern).
    info=$("$xmp_load" --info "$xm")
    for want in patterns=$((patterns + 1)) channels=16 instruments=128 samples=128 \
      length=$patterns rows=64; do
      [[ " $info " == *" $want "* ]] || { echo "run.sh: $xm: libxmp reads $info" >&2; exit 1; }
    done
    echo "== ${size} MiB, ${bits}-bit: $(mib "$(stat -c %s "$xm")") MiB module, $patterns patterns," \
      "libxmp: ok"

    # Warm-up: every program once, untimed.
    rm -f "$out" "$copy"
    "$velmar" "$xm" "$out" >/dev/null
    cat "$out" >"$copy"
    "$xmp_load" "$xm"

    # Two blocks of timed rounds. "new": every output file is deleted before its run. "replace":
    # the previous velmar output and the previous copy stay in place, so velmar, cat and dd
    # each replace a file of the same size, as when a module is converted again after a fix.
    for block in new replace; do
      v_t=() v_m=() c_t=() u_t=() x_t=() x_m=()
      for ((r = 0; r < runs; r++)); do
        [[ $block == new ]] && rm -f "$out"
        res=$(timed "$velmar" "$xm" "$out"); read -r t m <<<"$res"; v_t+=("$t"); v_m+=("$m")
        [[ $block == new ]] && rm -f "$copy"
        res=$(timed --stdout "$copy" cat "$out"); read -r t m <<<"$res"; c_t+=("$t")
        [[ $block == new ]] && rm -f "$copy"
        res=$(timed dd if="$out" of="$copy" bs=128K status=none); read -r t m <<<"$res"; u_t+=("$t")
        res=$(timed "$xmp_load" "$xm"); read -r t m <<<"$res"; x_t+=("$t"); x_m+=("$m")
      done
      cmp -s "$out" "$copy" || { echo "run.sh: copy differs from the NTK file" >&2; exit 1; }
      # Replacing gives the same bytes as writing a new file.
      sum=$(md5sum <"$out")
      [[ $block == new ]] && new_sum=$sum
      [[ $sum == "$new_sum" ]] || { echo "run.sh: replacing changed the NTK bytes" >&2; exit 1; }
      if [[ $block == new ]] && (( size == 100 )); then
        page_xm[$bits]=$xm
        page_velmar[$bits]=$(printf '%s\n' "${v_t[@]}" | median)
      fi
      results+=("$block $bits $size $(stat -c %s "$xm") $(stat -c %s "$out") \
$(printf '%s\n' "${v_t[@]}" | median) $(printf '%s\n' "${v_m[@]}" | median) \
$(printf '%s\n' "${c_t[@]}" | median) $(printf '%s\n' "${x_t[@]}" | median) \
$(printf '%s\n' "${x_m[@]}" | median) $(printf '%s\n' "${u_t[@]}" | median)")
    done
    rm -f "$out" "$copy"
  done
done

# ---- report ----
echo
echo "velmar $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?'), $(nproc) cores," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg), medians of $runs runs, times in seconds," \
  "1 MiB = 1048576 bytes"
printf '%s\n' "${results[@]}" | awk '
{
  block = $1; bits = $2; size = $3; xm = $4 / 1048576; ntk = $5 / 1048576
  vt = $6; vrss = $7 / 1024; ct = $8; xt = $9; xrss = $10 / 1024; ut = $11
  vc = vt / ut; vk = vt / ct; vx = vt / xt
  vx_target = (bits == 16) ? 0.5 : 0.75
  big = size >= 300
  n = ++count[block]
  rows[block, n] = sprintf("%-13s %7.1f %7.1f | %7.3f %6.2f | %7.3f %7.3f %7.3f %7.1f | %5.2f%-5s %5.2f%-5s %5.2f%-5s",
    size " MiB " bits "-bit", xm, ntk, vt, vrss, ut, ct, xt, xrss,
    vc, (big ? (vc <= 1.2 ? " ok" : " MISS") : ""), vk, (big ? (vk <= 1.2 ? " ok" : " MISS") : ""),
    vx, (vx <= vx_target ? " ok" : " MISS"))
  if (big) big_seen = 1
  if (big && (vc > 1.2 || vk > 1.2)) ratio_miss = ratio_miss " " block "/" bits
  if (vrss > 8) rss_miss = rss_miss " " block "/" size "/" bits
  if (vrss > max_rss) max_rss = vrss
  wall[block, bits, size] = vt; ratio[block, bits, size] = vc; mib[block, bits, size] = xm
  if (!((block, bits) in order)) order[block, bits] = ""
  order[block, bits] = order[block, bits] " " size
}
function spread_of(lo, hi) { return (hi / lo - 1) * 100 }
# velmar/copy at each size, and its spread (largest over smallest): target 25 %.
function copy_ratio_line(block, bits,    n, s, k, v, lo, hi, line, spread) {
  n = split(order[block, bits], s, " "); lo = hi = ratio[block, bits, s[1]]; line = ""
  for (k = 1; k <= n; k++) {
    v = ratio[block, bits, s[k]]; line = line sprintf("  %s MiB %.3f", s[k], v)
    if (v < lo) lo = v; if (v > hi) hi = v
  }
  spread = spread_of(lo, hi)
  printf "  %-8s %2d-bit:%s   spread %3.0f%%%s\n", block, bits, line, spread,
    (n < 3 || block != "new" ? "" : spread <= 25 ? " ok" : " MISS")
}
# What each further MiB costs between sizes (the slope, a run'"'"'s fixed costs taken out), and
# the spread of the slopes: target 20 %.
function incremental_line(block, bits,    n, s, k, a, b, v, lo, hi, line, spread) {
  n = split(order[block, bits], s, " "); line = ""
  for (k = 2; k <= n; k++) {
    a = s[k - 1]; b = s[k]
    v = (wall[block, bits, b] - wall[block, bits, a]) * 1000 / (mib[block, bits, b] - mib[block, bits, a])
    line = line sprintf("  %s to %s MiB %.3f", a, b, v)
    if (k == 2 || v < lo) lo = v; if (k == 2 || v > hi) hi = v
  }
  if (n < 3) { printf "  %-8s %2d-bit:%s\n", block, bits, line; return }
  spread = spread_of(lo, hi)
  printf "  %-8s %2d-bit:%s   spread %3.0f%%%s\n", block, bits, line, spread,
    (block != "new" ? "" : spread <= 20 ? " ok" : " MISS")
}
END {
  header = sprintf("%-13s %7s %7s | %7s %6s | %7s %7s %7s %7s | %-10s %-10s %-10s", "module",
    "XM MiB", "NTK MiB", "velmar", "RSS MiB", "copy", "cat", "libxmp", "lx RSS", "v/copy",
    "v/cat", "v/libxmp")
  split("new replace", blocks, " ")
  titles["new"] = "new file (every output deleted before its run):"
  titles["replace"] = "replacing (the previous output and the previous copy left in place):"
  for (b = 1; b <= 2; b++) {
    block = blocks[b]
    print titles[block]
    print header
    for (i = 1; i <= count[block]; i++) print rows[block, i]
    print ""
  }
  printf "copy: dd bs=128K of the NTK file, read and write through user space (the floor of a\n"
  printf "streaming converter); cat: coreutils cat, which on coreutils 9 copies inside the kernel\n"
  printf "(copy_file_range) and so touches no user-space buffer at all.\n"
  printf "targets: velmar/copy and velmar/cat <= 1.2 on 300 MiB in both blocks: %s;\n",
    (!big_seen ? "not measured (no 300 MiB module)" : ratio_miss == "" ? "ok" : "MISS at" ratio_miss)
  printf "velmar/libxmp <= 0.5 (16-bit), <= 0.75 (8-bit)\n"
  printf "peak RSS <= 8 MiB: max %.2f MiB, %s\n", max_rss, (rss_miss == "" ? "ok" : "MISS at" rss_miss)
  # The scaling targets are those of new files; replacing is shown beside them.
  print "scaling, velmar/copy at each size (target for new files: flat within 25%):"
  for (b = 1; b <= 2; b++) for (bits = 8; bits <= 16; bits += 8) copy_ratio_line(blocks[b], bits)
  print "scaling, velmar ms per further MiB of XM between sizes (target for new files: flat within 20%):"
  for (b = 1; b <= 2; b++) for (bits = 8; bits <= 16; bits += 8) incremental_line(blocks[b], bits)
}' | tee "$build/bench-results.txt"

# ---- the web page ----
if (( ${#page_xm[@]} > 0 )); then
  echo
  if ! command -v emcmake >/dev/null || [[ ! -x ${VELMAR_CHROMIUM:-/usr/bin/chromium} ]] ||
     [[ ! -d $root/node_modules/playwright-core ]]; then
    echo "page: skipped (needs emscripten, /usr/bin/chromium and npm ci)" | tee -a "$build/bench-results.txt"
  else
    bash "$root/scripts/web.sh" --build --out "$build/web" >/dev/null
    # A small module as musicians mostly have: 8 patterns of 8 channels, 48 instruments of short
    # 8-bit samples, about 40 KB, whose conversion is a few hundred events.
    small="$work/bench-small.xm"
    "$make_xm" --patterns 8 --channels 8 --instruments 48 --frames 200 --bits 8 --seed 7 \
      --output "$small" >/dev/null
    "$velmar" "$small" "$out" >/dev/null
    s_t=()
    for ((r = 0; r < runs; r++)); do
      rm -f "$out"
      res=$(timed "$velmar" "$small" "$out"); read -r t m <<<"$res"; s_t+=("$t")
    done
    small_velmar=$(printf '%s\n' "${s_t[@]}" | median)
    # Served as scripts/web.sh serves it (cross-origin isolated: a second worker reads the file)
    # and without the two headers (the converter's worker reads it itself); in a profile on the
    # disk, as a user's browser has (the songs are kept as files there), and in a private one
    # (as Blobs). Not served without the headers to a private window: there the floor's copies
    # of a 200 MiB song crash its page now and then, and the browser with it.
    declare -A page_lines
    for mode in isolated,disk isolated,private plain,disk; do
      flags=()
      [[ $mode == plain,* ]] && flags+=(--plain)
      [[ $mode == *,private ]] && flags+=(--private)
      page_lines[$mode]=$(node "$root/bench/page_bench.mjs" "${flags[@]}" --page "$build/web" \
        --runs "$runs" "${page_xm[8]}" "${page_xm[16]}" "$small")
    done
    {
      echo "web page in headless Chromium: from the files chosen (the input's change event) to the"
      echo "download link (the song complete), medians of $runs runs in fresh pages, against the floor:"
      echo "two workers at once in the same kind of page, one reading the same File with the"
      echo "browser's faster reader, the other writing the song's bytes into a file of the origin"
      echo "private file system (8 MiB a write), until both have ended"
      printf '%-15s %-16s %-11s %7s %7s %7s %-12s | %7s %7s %8s %6s %6s\n' module "served, profile" song \
        velmar page floor page/floor "read File" "copy in" "write" "finish" rest
      for mode in isolated,disk isolated,private plain,disk; do
        for bits in 8 16; do
          read -r _ _ page_s read_ms in_ms out_ms blob_ms _ _ store \
            <<<"$(grep -F "page ${page_xm[$bits]} " <<<"${page_lines[$mode]}")"
          read -r _ _ floor_ms _ <<<"$(grep -F "floor ${page_xm[$bits]} " <<<"${page_lines[$mode]}")"
          awk -v b="$bits" -v m="$mode" -v st="$store" -v v="${page_velmar[$bits]}" -v p="$page_s" \
            -v f="$floor_ms" -v r="$read_ms" -v i="$in_ms" -v o="$out_ms" -v bl="$blob_ms" 'BEGIN {
            # No floor where every try of it crashed its page (see page_bench.mjs).
            if (f !~ /^[0-9.]+$/) {
              printf "%-15s %-16s %-11s %7.3f %7.3f %7s %-12s | %7.0f %7.0f %8.0f %6.0f %6.0f\n",
                "100 MiB " b "-bit", m, st, v, p, "n/a", "", r, i, o, bl, p * 1000 - r - i - o - bl
              exit
            }
            ratio = p * 1000 / f
            printf "%-15s %-16s %-11s %7.3f %7.3f %7.3f %5.2f%-7s | %7.0f %7.0f %8.0f %6.0f %6.0f\n",
              "100 MiB " b "-bit", m, st, v, p, f / 1000, ratio, (ratio <= 1.25 ? " ok" : " MISS"),
              r, i, o, bl, p * 1000 - r - i - o - bl
          }'
        done
      done
      echo "song: opfs, a file on the disk written from WebAssembly memory; staged, Blob parts of"
      echo "32 MiB as the song goes; copied, every piece copied and one Blob at the end (two names:"
      echo "the page's probe chose differently from run to run)."
      echo "read File: isolated, the converter's wait for the reading worker (its copies included);"
      echo "plain, its waits for slices still on their way (the copies are \"copy in\")."
      echo "write: into the file or the Blob parts' buffers; finish: closing the file or building"
      echo "Blobs. rest: the conversion in WebAssembly, the messages between the page and its"
      echo "worker, and the page's own work. target: page/floor <= 1.25"
      echo
      echo "a small module ($(stat -c %s "$small") bytes): from the files chosen to the link, against the"
      echo "worker's own conversion time (velmar: $(awk -v v="$small_velmar" 'BEGIN { printf "%.1f", v * 1000 }') ms on the command line)"
      printf '%-16s %-11s %9s %9s %-12s\n' "served, profile" song "page ms" "worker ms" page/worker
      for mode in isolated,disk isolated,private plain,disk; do
        read -r _ _ page_s _ _ _ _ worker_ms _ store <<<"$(grep -F "page $small " <<<"${page_lines[$mode]}")"
        awk -v m="$mode" -v st="$store" -v p="$page_s" -v w="$worker_ms" 'BEGIN {
          ratio = p * 1000 / w
          printf "%-16s %-11s %9.1f %9.1f %5.2f%-7s\n", m, st, p * 1000, w, ratio, (ratio <= 1.5 ? " ok" : " MISS")
        }'
      done
      echo "target: page/worker <= 1.5"
    } | tee -a "$build/bench-results.txt"
  fi
fi
