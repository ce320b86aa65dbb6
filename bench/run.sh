#!/usr/bin/env bash
# The whole-run benchmark: pcebg against cp of its picture, in time, instructions, memory and
# system calls, on five pictures, and the quality modes on three; then the benchmarks of the
# passes. Each ratio stands beside its target; a ratio over it is marked "over".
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
here=$(dirname "$(realpath "$0")")
for tool in convert valgrind strace python3 /usr/bin/time; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench: $tool is missing (packages: imagemagick valgrind strace python3 time)" >&2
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
# A photograph: ImageMagick's built-in rose, stretched to the picture's size.
convert rose: -resize '352x224!' -type TrueColor "BMP3:$work/rose.bmp"

# The median wall times of `cp picture.bmp copy.bmp` and of command $2 in directory $1, run in
# turns 1000 times, and the median of their ratios.
paired() {
  python3 "$here/paired_runs.py" 1000 "$1" "cp picture.bmp copy.bmp" "$2"
}

# Total instructions (Ir) of one run of a command, counted by callgrind.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" >/dev/null 2>&1
  sed -n 's/^summary: //p;s/^totals: //p' "$work/callgrind.out" | head -n 1
}

# Peak resident memory of a run, in KiB: the median of 21 runs, as the pages that the system maps
# around those a run touches move with where the libraries land.
peak_kib() {
  for _ in $(seq 21); do
    /usr/bin/time -f %M -o "$work/time.txt" "$@" >/dev/null
    cat "$work/time.txt"
  done | sort -n | sed -n 11p
}

# System calls of one run, children included.
syscalls() {
  strace -f -o "$work/strace.txt" "$@" >/dev/null
  grep -v -c -e ' +++ ' -e ' --- ' "$work/strace.txt"
}

# Target $2 with "ok" or "over": whether ratio $1 is within it; "-" where there is no target.
verdict() {
  if [ "$2" = - ]; then echo -; return; fi
  awk -v r="$1" -v t="$2" 'BEGIN { print t, (r <= t ? "ok" : "over") }'
}

# Peak memory of $@ and of cp of the picture in the current directory: "PCEBG_KIB CP_KIB RATIO".
memory() {
  local ours theirs
  ours=$(peak_kib "$@")
  theirs=$(peak_kib cp picture.bmp copy.bmp)
  echo "$ours $theirs $(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')"
}

memory_target=1.2
rows=()
for picture in noise rose busy flat tiles; do
  dir=$work/$picture
  mkdir "$dir"
  cp "$work/$picture.bmp" "$dir/picture.bmp"
  cd "$dir"
  read -r cp_us pcebg_us ratio < <(paired "$dir" "$pcebg picture.bmp")
  tiles=$(($(stat -c %s bmp.set) / 32))
  # Random noise is the hardest case; the smooth colour with noise has no target of its own.
  case $picture in
    noise) target=1.3 ;;
    busy) target=- ;;
    *) target=1.2 ;;
  esac
  read -r ours theirs memory_ratio < <(memory "$pcebg" picture.bmp)
  rows+=("| $picture | $tiles | $cp_us | $pcebg_us | $ratio | $(verdict "$ratio" $target) |\
 $(instructions "$pcebg" picture.bmp) | $(instructions cp picture.bmp copy.bmp) | $ours | $theirs |\
 $memory_ratio | $(verdict "$memory_ratio" $memory_target) | $(syscalls "$pcebg" picture.bmp) |\
 $(syscalls cp picture.bmp copy.bmp) |")
done

echo "Whole runs: medians of 1000 runs in turns with cp of the same picture; instructions (Ir) and"
echo "system calls of one run; peak memory, the median of 21 runs"
echo
echo "| picture | tiles | cp µs | pcebg µs | pcebg / cp | target | pcebg Ir | cp Ir | pcebg KiB | cp KiB | memory / cp's | target | pcebg syscalls | cp syscalls |"
echo "| --- | ---: | ---: | ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: | --- | ---: | ---: |"
printf '%s\n' "${rows[@]}"
echo
echo "pcebg --version alone: $(instructions "$pcebg" --version) Ir"

# The quality modes on the photograph, the noise and the flat picture.
echo
echo "Quality modes: medians of 1000 runs in turns with cp of the same picture; peak memory, the"
echo "median of 21 runs"
echo
echo "| mode | picture | tiles | cp µs | pcebg µs | pcebg / cp | target | pcebg Ir | pcebg KiB | cp KiB | memory / cp's | target |"
echo "| --- | --- | ---: | ---: | ---: | ---: | --- | ---: | ---: | ---: | ---: | --- |"
for mode in --quality --dither --dither=ordered; do
  for picture in rose noise flat; do
    cd "$work/$picture"
    read -r cp_us pcebg_us ratio < <(paired "$work/$picture" "$pcebg $mode picture.bmp")
    read -r ours theirs memory_ratio < <(memory "$pcebg" "$mode" picture.bmp)
    echo "| $mode | $picture | $(($(stat -c %s bmp.set) / 32)) | $cp_us | $pcebg_us | $ratio |" \
      "$(verdict "$ratio" 2) | $(instructions "$pcebg" "$mode" picture.bmp) | $ours | $theirs |" \
      "$memory_ratio | $(verdict "$memory_ratio" $memory_target) |"
  done
done

# The largest picture, 1024 x 512 (a 128 x 64 BAT): a scrolling level of one flat sky colour with
# the rose in it, so that its distinct tiles fit in VRAM; the quality modes take it.
level=$work/level
mkdir "$level"
convert -size 1024x512 'xc:rgb(36,72,145)' \( rose: -resize '352x224!' \) -geometry +336+144 \
  -composite -type TrueColor "BMP3:$level/picture.bmp"
echo
echo "1024 x 512 level: medians of 1000 runs in turns with cp of the same picture"
echo
echo "| mode | tiles | cp µs | pcebg µs | pcebg / cp |"
echo "| --- | ---: | ---: | ---: | ---: |"
for mode in --quality --dither --dither=ordered; do
  cd "$level"
  read -r cp_us pcebg_us ratio < <(paired "$level" "$pcebg $mode --map-width 128 --tile-base 512 picture.bmp")
  echo "| $mode | $(($(stat -c %s bmp.set) / 32)) | $cp_us | $pcebg_us | $ratio |"
done

# A tile budget on the photograph: --max-tiles 400 and 256 in each quality mode, against cp;
# the target is 10. A run takes 15 to 20 ms, so 300 pairs.
echo
echo "--max-tiles: medians of 300 runs in turns with cp of the same picture"
echo
echo "| mode | N | tiles | cp µs | pcebg µs | pcebg / cp | target |"
echo "| --- | ---: | ---: | ---: | ---: | ---: | --- |"
for mode in --quality --dither --dither=ordered; do
  for budget in 400 256; do
    cd "$work/rose"
    read -r cp_us pcebg_us ratio < <(python3 "$here/paired_runs.py" 300 "$work/rose" \
      "cp picture.bmp copy.bmp" "$pcebg $mode --max-tiles $budget picture.bmp")
    echo "| $mode | $budget | $(($(stat -c %s bmp.set) / 32)) | $cp_us | $pcebg_us | $ratio |" \
      "$(verdict "$ratio" 10) |"
  done
done

# The results compressed: a whole run with --compress, both forms, on the photograph and the
# picture of distinct tiles (the largest set), against cp; the target is 20. rose is the photograph.
echo
echo "--compress: medians of 1000 runs in turns with cp of the same picture"
echo
echo "| form | picture | set bytes | set.zx0 bytes | cp µs | pcebg µs | pcebg / cp | target |"
echo "| --- | --- | ---: | ---: | ---: | ---: | ---: | --- |"
for form in zx0 zx0-vram; do
  for picture in rose tiles; do
    cd "$work/$picture"
    read -r cp_us pcebg_us ratio < <(paired "$work/$picture" "$pcebg --compress $form picture.bmp")
    "$pcebg" picture.bmp >/dev/null
    echo "| $form | $picture | $(stat -c %s bmp.set) | $(stat -c %s bmp.set.zx0) | $cp_us |" \
      "$pcebg_us | $ratio | $(verdict "$ratio" 20) |"
  done
done

# Sprites: a 256 x 256 sheet of 32 x 32 frames, a 32-bit BMP whose alpha leaves a disc of each
# frame opaque, against cp of the sheet; the target is 3. "art" is pixel art (12 colours in all,
# so every sprite is shown exactly), "rose" the photograph (16 palettes fitted).
sheets=$work/sheets
mkdir "$sheets"
convert -size 32x32 xc:black -fill white -draw 'circle 15.5,15.5 15.5,2' "$sheets/disc.png"
convert -size 256x256 plasma:fractal -blur 0x4 +dither -colors 12 "$sheets/art.png"
convert rose: -resize '256x256!' "$sheets/rose.png"
echo
echo "--sprites 32x32: medians of 1000 runs in turns with cp of the same sheet"
echo
echo "| sheet | frames | patterns | palettes | cp µs | pcebg µs | pcebg / cp | target | pcebg Ir |"
echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: | --- | ---: |"
for sheet in art rose; do
  mkdir "$sheets/$sheet"
  cd "$sheets/$sheet"
  convert "$sheets/$sheet.png" \( -size 256x256 "tile:$sheets/disc.png" \) -alpha off \
    -compose CopyOpacity -composite -define bmp:format=bmp4 BMP:picture.bmp
  read -r cp_us pcebg_us ratio < <(paired "$sheets/$sheet" "$pcebg --sprites 32x32 picture.bmp")
  read -r frames _ patterns _ palettes _ < <("$pcebg" --sprites 32x32 picture.bmp | tr -d ,)
  echo "| $sheet | $frames | $patterns | $palettes | $cp_us | $pcebg_us | $ratio |" \
    "$(verdict "$ratio" 3) | $(instructions "$pcebg" --sprites 32x32 picture.bmp) |"
done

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
  read -r _ with_us _ < <(paired "$work/busy" "$pcebg picture.bmp")
  read -r _ without_us _ < <(paired "$work/busy" "$without_window picture.bmp")
  echo "busy, no display: $with_us µs with the preview window built in, $without_us µs without it;" \
    "$(instructions "$pcebg" picture.bmp) Ir with, $(instructions "$without_window" picture.bmp)" \
    "Ir without"
fi

if [ -x "$build/pcebg_passes_bench" ]; then
  echo
  "$build/pcebg_passes_bench" --benchmark_min_time=0.2
fi
