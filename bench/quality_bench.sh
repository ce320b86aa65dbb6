#!/usr/bin/env bash
# The picture quality benchmark: how close the default run, --quality and --dither come to the
# original pictures, and what a --quality run costs against a cp of its picture.
#
#   bench/quality_bench.sh BUILD_DIR                    the table (Markdown) and the speed
#   bench/quality_bench.sh BUILD_DIR --side-by-side OUT.png [PICTURE]
#                                                       original | default | --quality | --dither
#
# BUILD_DIR holds pcebg. The pictures are ImageMagick's built-in ones and those that Debian
# packages put on the machine (python3-skimage, debconf, mednafen); a picture whose package is
# missing is left out. Each is fitted to 352 x 224 (the rose is stretched, the others cropped).
# PSNR is over the three channels, the hardware showing level L as floor(L * 255 / 7); the
# ceiling is every pixel at the nearest of the 512 hardware colours. SSIM is measured when the
# installed ImageMagick offers it.
set -euo pipefail

if [ $# -ne 1 ] && { [ $# -lt 3 ] || [ "$2" != --side-by-side ]; }; then
  echo "usage: $0 BUILD_DIR [--side-by-side OUT.png [PICTURE]]" >&2
  exit 2
fi
pcebg=$(realpath "$1")/pcebg
tool=$(dirname "$(realpath "$0")")/quality_tool.py
for needed in convert compare python3 hyperfine jq; do
  if ! command -v "$needed" >/dev/null; then
    echo "bench: $needed is missing (packages: imagemagick python3 hyperfine jq)" >&2
    exit 1
  fi
done
unset DISPLAY WAYLAND_DISPLAY
export LC_ALL=C

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

skimage=/usr/lib/python3/dist-packages/skimage/data
fit=(-background white -alpha remove -alpha off -resize '352x224^' -gravity center
  -extent 352x224)

# name|kind|where it comes from|how ImageMagick makes it
pictures=(
  "rose|photo|ImageMagick built-in rose:|rose: -resize 352x224!"
  "astronaut|photo|python3-skimage astronaut.png|$skimage/astronaut.png ${fit[*]}"
  "chelsea|photo|python3-skimage chelsea.png|$skimage/chelsea.png ${fit[*]}"
  "coffee|photo|python3-skimage coffee.png|$skimage/coffee.png ${fit[*]}"
  "motorcycle|photo|python3-skimage motorcycle_left.png|$skimage/motorcycle_left.png ${fit[*]}"
  "rocket|photo|python3-skimage rocket.jpg|$skimage/rocket.jpg ${fit[*]}"
  "retina|photo|python3-skimage retina.jpg|$skimage/retina.jpg ${fit[*]}"
  "ihc|photo|python3-skimage ihc.png (microscopy)|$skimage/ihc.png ${fit[*]}"
  "hubble|photo|python3-skimage hubble_deep_field.jpg|$skimage/hubble_deep_field.jpg ${fit[*]}"
  "logo|artwork|ImageMagick built-in logo:|logo: ${fit[*]}"
  "wizard|artwork|ImageMagick built-in wizard:|wizard: ${fit[*]}"
  "debian-logo|artwork|debconf /usr/share/pixmaps/debian-logo.png|/usr/share/pixmaps/debian-logo.png ${fit[*]}"
  "mednafen|artwork|mednafen /usr/share/doc/mednafen/mednafen.png|/usr/share/doc/mednafen/mednafen.png ${fit[*]}"
  "granite|texture|ImageMagick built-in granite:|granite: ${fit[*]}"
  "plasma|synthetic|ImageMagick built-in plasma:, seed 7|-seed 7 -size 352x224 plasma:"
)

# Makes $work/NAME.bmp and $work/NAME.ppm; fails when the source is not on the machine.
make_picture() {
  local name=$1 recipe=$2 source
  source=${recipe%% *}
  case $source in
    /*) [ -e "$source" ] || return 1 ;;
  esac
  # shellcheck disable=SC2086  # the recipe is a list of ImageMagick arguments
  convert $recipe -strip -type truecolor "BMP3:$work/$name.bmp" 2>/dev/null || return 1
  convert "$work/$name.bmp" "$work/$name.ppm"
}

# Converts $work/NAME.bmp with the option (or none) into $work/NAME-MODE/, decoded to a PPM.
convert_with() {
  local name=$1 mode=$2 dir=$work/$1-$2
  mkdir -p "$dir"
  cp "$work/$name.bmp" "$dir/picture.bmp"
  local options=()
  [ "$mode" = default ] || options=("--$mode")
  (cd "$dir" && "$pcebg" "${options[@]}" picture.bmp >console.txt)
  python3 "$tool" decode "$dir" "$work/$name-$mode.ppm"
}

ssim_offered() { compare -list metric 2>/dev/null | grep -qx SSIM; }
ssim() { compare -metric SSIM "$1" "$2" null: 2>&1 | awk '{print $1}'; }

if [ $# -ge 3 ]; then
  out=$3
  picture=${4:-rose}
  for entry in "${pictures[@]}"; do
    IFS='|' read -r name _ _ recipe <<<"$entry"
    [ "$name" = "$picture" ] || continue
    make_picture "$name" "$recipe" || { echo "bench: $name is not on this machine" >&2; exit 1; }
    panels=("$work/$name.ppm")
    for mode in default quality dither; do
      convert_with "$name" "$mode"
      panels+=("$work/$name-$mode.ppm")
    done
    convert "${panels[@]}" +append -strip "PNG24:$out"
    echo "wrote $out: $name as original | default | --quality | --dither"
    exit 0
  done
  echo "bench: no picture named $picture" >&2
  exit 1
fi

header="| picture | kind | source | default | --quality | --dither | ceiling | gain | tiles d/q/t |"
rule="| --- | --- | --- | --- | --- | --- | --- | --- | --- |"
if ssim_offered; then
  header+=" SSIM d/q/t |"
  rule+=" --- |"
  ssim_note="SSIM by ImageMagick's compare."
else
  ssim_note="SSIM: not offered by this ImageMagick ($(convert -version | sed -n 's/^Version: ImageMagick \([^ ]*\).*/\1/p')), skipped."
fi
echo "PSNR in dB against the original; gain = --quality - default; tiles = distinct tiles in bmp.set."
echo
echo "$header"
echo "$rule"
short_photos=()
for entry in "${pictures[@]}"; do
  IFS='|' read -r name kind from recipe <<<"$entry"
  if ! make_picture "$name" "$recipe"; then
    echo "bench: $name left out ($from is not on this machine)" >&2
    continue
  fi
  declare -A psnr=() tiles=() structure=()
  for mode in default quality dither; do
    convert_with "$name" "$mode"
    psnr[$mode]=$(python3 "$tool" psnr "$work/$name.ppm" "$work/$name-$mode.ppm")
    tiles[$mode]=$(($(stat -c %s "$work/$name-$mode/bmp.set") / 32))
    if ssim_offered; then structure[$mode]=$(ssim "$work/$name.ppm" "$work/$name-$mode.ppm"); fi
  done
  python3 "$tool" snap "$work/$name.ppm" "$work/$name-ceiling.ppm"
  ceiling=$(python3 "$tool" psnr "$work/$name.ppm" "$work/$name-ceiling.ppm")
  gain=$(awk -v q="${psnr[quality]}" -v d="${psnr[default]}" 'BEGIN {printf "%+.2f", q - d}')
  row="| $name | $kind | $from | ${psnr[default]} | ${psnr[quality]} | ${psnr[dither]} | $ceiling | $gain"
  row+=" | ${tiles[default]}/${tiles[quality]}/${tiles[dither]} |"
  if ssim_offered; then row+=" ${structure[default]}/${structure[quality]}/${structure[dither]} |"; fi
  echo "$row"
  if [ "$kind" = photo ] && awk -v g="$gain" 'BEGIN {exit !(g < 2)}'; then
    short_photos+=("$name (ceiling $ceiling dB leaves $(awk -v c="$ceiling" -v d="${psnr[default]}" 'BEGIN {printf "%.2f", c - d}') dB over the default)")
  fi
done
echo
echo "$ssim_note"
if [ ${#short_photos[@]} -eq 0 ]; then
  echo "Every photograph is at least 2 dB closer with --quality than by default."
else
  echo "Photographs less than 2 dB closer with --quality: ${short_photos[*]}."
fi

# The speed: paired hyperfine runs of a cp of the picture and of a whole run, on the rose.
echo
runs=${QUALITY_BENCH_PAIRS:-5}
speed=$work/speed
mkdir -p "$speed"
cp "$work/rose.bmp" "$speed/a.bmp"
cd "$speed"
samples=()
for _ in $(seq "$runs"); do
  hyperfine -N --warmup 10 --export-json h.json 'cp a.bmp b.bmp' "$pcebg --quality a.bmp" \
    "$pcebg a.bmp" >/dev/null 2>&1
  samples+=("$(jq -r '[.results[].median * 1e3 | tostring] | join(" ")' h.json)")
done
printf '%s\n' "${samples[@]}" | python3 -c '
import statistics, sys
runs = [[float(v) for v in line.split()] for line in sys.stdin]
median = lambda values: statistics.median(values)
print("Speed (rose, %d paired hyperfine runs, medians): --quality %.2f x cp (%.1f ms against %.1f ms);"
      " default run %.2f x cp (%.1f ms)." % (
          len(runs), median([q / c for c, q, d in runs]), median([q for c, q, d in runs]),
          median([c for c, q, d in runs]), median([d / c for c, q, d in runs]),
          median([d for c, q, d in runs])))'
