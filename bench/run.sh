#!/usr/bin/env bash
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
# page cache), then N timed runs (default 5) interleaved across the programs; the figures are
# medians. Every timed run starts after `sync`, with its output file deleted, so no run pays for
# an earlier run's writeback. Modules are deleted at the end unless --keep (they are then reused
# while make_xm is unchanged). Peak disk use: the modules (~0.8 GiB) plus one NTK file and its
# copy (~1.2 GiB at most).
#
# With 100 among the sizes, the web page converts the 100 MiB modules too, in headless Chromium
# (bench/page_bench.mjs: from the file handed to the page's input to its download link), against
# velmar's median on the same module; skipped when emscripten, Chromium or the npm packages
# (npm ci) are missing.
set -euo pipefail

runs=5
sizes="10 100 300"
keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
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
cmake -S "$root" -B "$build" -DVELMAR_BENCH=ON -DVELMAR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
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
results=()   # "bits size xm_bytes ntk_bytes velmar_s velmar_kib cat_s xmp_s xmp_kib copy_s"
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

    v_t=() v_m=() c_t=() u_t=() x_t=() x_m=()
    for ((r = 0; r < runs; r++)); do
      rm -f "$out"
      res=$(timed "$velmar" "$xm" "$out"); read -r t m <<<"$res"; v_t+=("$t"); v_m+=("$m")
      rm -f "$copy"
      res=$(timed --stdout "$copy" cat "$out"); read -r t m <<<"$res"; c_t+=("$t")
      rm -f "$copy"
      res=$(timed dd if="$out" of="$copy" bs=128K status=none); read -r t m <<<"$res"; u_t+=("$t")
      res=$(timed "$xmp_load" "$xm"); read -r t m <<<"$res"; x_t+=("$t"); x_m+=("$m")
    done
    cmp -s "$out" "$copy" || { echo "run.sh: copy differs from the NTK file" >&2; exit 1; }
    if (( size == 100 )); then
      page_xm[$bits]=$xm
      page_velmar[$bits]=$(printf '%s\n' "${v_t[@]}" | median)
    fi
    results+=("$bits $size $(stat -c %s "$xm") $(stat -c %s "$out") \
$(printf '%s\n' "${v_t[@]}" | median) $(printf '%s\n' "${v_m[@]}" | median) \
$(printf '%s\n' "${c_t[@]}" | median) $(printf '%s\n' "${x_t[@]}" | median) \
$(printf '%s\n' "${x_m[@]}" | median) $(printf '%s\n' "${u_t[@]}" | median)")
    rm -f "$out" "$copy"
  done
done

# ---- report ----
echo
echo "velmar $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?'), $(nproc) cores," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg), medians of $runs runs, times in seconds," \
  "1 MiB = 1048576 bytes"
printf '%s\n' "${results[@]}" | awk '
function verdict(ok) { return ok ? "ok" : "MISS" }
{
  bits = $1; size = $2; xm = $3 / 1048576; ntk = $4 / 1048576
  vt = $5; vrss = $6 / 1024; ct = $7; xt = $8; xrss = $9 / 1024; ut = $10
  vc = vt / ut; vk = vt / ct; vx = vt / xt
  vx_target = (bits == 16) ? 0.5 : 0.75
  big = size >= 300
  rows[NR] = sprintf("%-13s %7.1f %7.1f | %7.3f %6.2f | %7.3f %7.3f %7.3f %7.1f | %5.2f%-5s %5.2f%-5s %5.2f%-5s",
    size " MiB " bits "-bit", xm, ntk, vt, vrss, ut, ct, xt, xrss,
    vc, (big ? (vc <= 1.2 ? " ok" : " MISS") : ""), vk, (big ? (vk <= 1.2 ? " ok" : " MISS") : ""),
    vx, (vx <= vx_target ? " ok" : " MISS"))
  if (vrss > 8) rss_miss = rss_miss " " size "/" bits
  if (vrss > max_rss) max_rss = vrss
  wall[bits, size] = vt * 1000 / xm; dd[bits, size] = ut * 1000 / xm; ratio[bits, size] = vc
  mib[bits, size] = xm
  order[bits] = order[bits] " " size
}
# One scaling line: a figure at each size, and the spread (largest over smallest).
function scaling(label, per, bits, judged,    n, s, k, v, lo, hi, line, spread) {
  n = split(order[bits], s, " "); lo = hi = per[bits, s[1]]; line = ""
  for (k = 1; k <= n; k++) {
    v = per[bits, s[k]]; line = line sprintf("  %s MiB %.3f", s[k], v)
    if (v < lo) lo = v; if (v > hi) hi = v
  }
  spread = (hi / lo - 1) * 100
  printf "  %-14s %2d-bit:%s   spread %3.0f%%%s\n", label, bits, line, spread,
    judged ? (spread <= 20 ? " ok" : " MISS") : ""
}
END {
  printf "%-13s %7s %7s | %7s %6s | %7s %7s %7s %7s | %-10s %-10s %-10s\n", "module", "XM MiB",
    "NTK MiB", "velmar", "RSS MiB", "copy", "cat", "libxmp", "lx RSS", "v/copy", "v/cat",
    "v/libxmp"
  for (i = 1; i <= NR; i++) print rows[i]
  print ""
  printf "copy: dd bs=128K of the NTK file, read and write through user space (the floor of a\n"
  printf "streaming converter); cat: coreutils cat, which on coreutils 9 copies inside the kernel\n"
  printf "(copy_file_range) and so touches no user-space buffer at all.\n"
  printf "targets: velmar/copy and velmar/cat <= 1.2 on 300 MiB; velmar/libxmp <= 0.5 (16-bit),\n"
  printf "<= 0.75 (8-bit)\n"
  printf "peak RSS <= 8 MiB: max %.2f MiB, %s\n", max_rss, (rss_miss == "" ? "ok" : "MISS at" rss_miss)
  print "scaling, ms per MiB of XM (target: velmar flat within 20%), and the copy beside it:"
  for (bits = 8; bits <= 16; bits += 8) scaling("velmar", wall, bits, 1)
  for (bits = 8; bits <= 16; bits += 8) scaling("copy", dd, bits, 0)
  for (bits = 8; bits <= 16; bits += 8) scaling("velmar/copy", ratio, bits, 0)
  # What each further MiB costs, the fixed part of a run taken out: the slope between sizes.
  print "incremental, ms per further MiB of XM between sizes:"
  for (bits = 8; bits <= 16; bits += 8) {
    n = split(order[bits], s, " "); line = ""
    for (k = 2; k <= n; k++) {
      a = s[k - 1]; b = s[k]
      line = line sprintf("  %s to %s MiB %.3f", a, b,
        (wall[bits, b] * mib[bits, b] - wall[bits, a] * mib[bits, a]) / (mib[bits, b] - mib[bits, a]))
    }
    printf "  %-14s %2d-bit:%s\n", "velmar", bits, line
  }
}' | tee "$build/bench-results.txt"

# ---- the web page ----
if (( ${#page_xm[@]} > 0 )); then
  echo
  if ! command -v emcmake >/dev/null || [[ ! -x ${VELMAR_CHROMIUM:-/usr/bin/chromium} ]] ||
     [[ ! -d $root/node_modules/playwright-core ]]; then
    echo "page: skipped (needs emscripten, /usr/bin/chromium and npm ci)" | tee -a "$build/bench-results.txt"
  else
    bash "$root/scripts/web.sh" --build --out "$build/web" >/dev/null
    page_lines=$(node "$root/bench/page_bench.mjs" --page "$build/web" --runs "$runs" \
      "${page_xm[8]}" "${page_xm[16]}")
    {
      echo "web page in headless Chromium: from the file handed to the input to its download link"
      echo "(the Blob built), medians of $runs runs in fresh pages; where the worker's time goes, in ms"
      printf '%-15s %7s %7s %-12s | %7s %7s %8s %6s %6s\n' module velmar page page/velmar \
        "read File" "copy in" "copy out" Blob rest
      for bits in 8 16; do
        read -r _ _ page_s read_ms in_ms out_ms blob_ms worker_ms \
          <<<"$(grep -F " ${page_xm[$bits]} " <<<"$page_lines")"
        awk -v b="$bits" -v v="${page_velmar[$bits]}" -v p="$page_s" -v r="$read_ms" -v i="$in_ms" \
          -v o="$out_ms" -v bl="$blob_ms" -v w="$worker_ms" 'BEGIN {
          ratio = p / v
          printf "%-15s %7.3f %7.3f %5.2f%-7s | %7.0f %7.0f %8.0f %6.0f %6.0f\n", "100 MiB " b "-bit",
            v, p, ratio, (ratio <= 3 ? " ok" : " MISS"), r, i, o, bl, p * 1000 - r - i - o - bl
        }'
      done
      echo "rest: the conversion in WebAssembly, the messages between the page and its worker,"
      echo "and the page's own work. target: page/velmar <= 3"
    } | tee -a "$build/bench-results.txt"
  fi
fi
