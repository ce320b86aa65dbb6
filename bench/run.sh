#!/usr/bin/env bash
# The whole-run benchmark: pcebg against cp of its picture, in time, instructions, memory and
# system calls, on three pictures; then the benchmarks of the passes.
#
#   bench/run.sh BUILD_DIR [PCEBG_WITHOUT_WINDOW]
#
# BUILD_DIR holds pcebg, pcebg_bench_pictures and pcebg_passes_bench. PCEBG_WITHOUT_WINDOW, if
# given, is a pcebg built without the preview window, to show what the window costs a run that
# has no display.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILD_DIR [PCEBG_WITHOUT_WINDOW]" >&2
  exit 2
fi
build=$(realpath "$1")
pcebg=$build/pcebg
without_window=${2:+$(realpath "$2")}
for tool in hyperfine valgrind strace python3 /usr/bin/time; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench: $tool is missing (packages: hyperfine valgrind strace python3 time)" >&2
    exit 1
  fi
done
if [ ! -x "$build/pcebg_bench_pictures" ]; then
  echo "bench: $build/pcebg_bench_pictures is missing (it is built when Google Benchmark," \
    "libbenchmark-dev, is found)" >&2
  exit 1
fi

# Every run is headless: with no display the preview window is never opened.
unset DISPLAY WAYLAND_DISPLAY
export LC_ALL=C

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/pcebg_bench_pictures" "$work"

# Runs hyperfine on the commands, 300 times each after 20 warm-up runs, into the JSON file $1.
compare() {
  local json=$1
  shift
  if ! hyperfine -N --warmup 20 --runs 300 --export-json "$json" "$@" >"$json.log" 2>&1; then
    cat "$json.log" >&2
    exit 1
  fi
}

# The median of command $2 (0 or 1) in the JSON file $1, in microseconds; with $2 = ratio, the
# median of command 1 over that of command 0.
median() {
  python3 - "$1" "$2" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
if sys.argv[2] == "ratio":
    print(f"{results[1]['median'] / results[0]['median']:.2f}")
else:
    print(round(results[int(sys.argv[2])]["median"] * 1e6))
PY
}

# Total instructions (Ir) of one run of a command, counted by callgrind.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" >/dev/null 2>&1
  sed -n 's/^summary: //p;s/^totals: //p' "$work/callgrind.out" | head -n 1
}

# Peak resident memory of one run, in KiB.
peak_kib() {
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
  sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt"
}

# System calls of one run, children included.
syscalls() {
  strace -f -o "$work/strace.txt" "$@" >/dev/null
  grep -v -c -e ' +++ ' -e ' --- ' "$work/strace.txt"
}

rows=()
for picture in busy flat tiles; do
  dir=$work/$picture
  mkdir "$dir"
  cp "$work/$picture.bmp" "$dir/picture.bmp"
  cd "$dir"
  compare "$work/$picture.json" 'cp picture.bmp copy.bmp' "$pcebg picture.bmp"
  tiles=$(($(stat -c %s bmp.set) / 32))
  rows+=("| $picture | $tiles | $(median "$work/$picture.json" 0) | $(median "$work/$picture.json" 1) |\
 $(median "$work/$picture.json" ratio) | $(instructions "$pcebg" picture.bmp) |\
 $(instructions cp picture.bmp copy.bmp) | $(peak_kib "$pcebg" picture.bmp) |\
 $(peak_kib cp picture.bmp copy.bmp) | $(syscalls "$pcebg" picture.bmp) |\
 $(syscalls cp picture.bmp copy.bmp) |")
done

echo "Whole runs: medians of 300 runs after 20 warm-up runs; instructions (Ir), peak memory and"
echo "system calls of one run"
echo
echo "| picture | tiles | cp µs | pcebg µs | pcebg / cp | pcebg Ir | cp Ir | pcebg KiB | cp KiB | pcebg syscalls | cp syscalls |"
echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
printf '%s\n' "${rows[@]}"
echo
echo "pcebg --version alone: $(instructions "$pcebg" --version) Ir"

# A headless run does not load SDL2: none of its files is opened. The same check with a display
# named (one that does not exist) shows that the check would see them.
cd "$work/busy"
opened_sdl() {
  strace -f -e trace=open,openat -o "$work/open.txt" "$@" >/dev/null
  grep -c 'libSDL2' "$work/open.txt" || true
}
echo "files of libSDL2 opened: $(opened_sdl "$pcebg" picture.bmp) with no display," \
  "$(DISPLAY=:99999 opened_sdl "$pcebg" picture.bmp) with DISPLAY=:99999"
if [ -n "$without_window" ]; then
  compare "$work/window.json" "$pcebg picture.bmp" "$without_window picture.bmp"
  echo "busy, no display: $(median "$work/window.json" 0) µs with the preview window built in," \
    "$(median "$work/window.json" 1) µs without it (without / with: $(median "$work/window.json" ratio));" \
    "$(instructions "$pcebg" picture.bmp) Ir with, $(instructions "$without_window" picture.bmp)" \
    "Ir without"
fi

if [ -x "$build/pcebg_passes_bench" ]; then
  echo
  "$build/pcebg_passes_bench" --benchmark_min_time=0.2
fi
