#!/bin/sh
# Builds the picture fuzzer (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) from
# the converter's sources, seeds its corpus and fuzzes for SECONDS (default 60). Exits non-zero
# when an input crashes the conversion; the input is kept under BUILD/crashes.
#
#   fuzz/run.sh [SECONDS [REDUCTION]]   REDUCTION: default, quality, dither, ordered or indexed
#   BUILD is $PCEBG_FUZZ_BUILD, else build-fuzz in the project
#   PCEBG_FUZZ_FORMAT=bmp, png or jpeg fuzzes that reader alone, with a corpus of its own (the
#   chunk checksums of a PNG put right)
set -eu

seconds=${1:-60}
PCEBG_FUZZ_REDUCTION=${2:-default}
export PCEBG_FUZZ_REDUCTION
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${PCEBG_FUZZ_BUILD:-$root/build-fuzz}
cxx=${CXX_FUZZ:-clang++}
mkdir -p "$build/corpus${PCEBG_FUZZ_FORMAT:+-$PCEBG_FUZZ_FORMAT}" "$build/seeds" "$build/crashes"

# The passes, the file layer, the console and the preview screen; PNG pictures when libspng is
# there. The windows (the preview's, the result's, the SDL loader under them) are left out: the
# conversions of the fuzzer never open one.
sources=""
for file in "$root"/src/*/*.cpp; do
  case $(basename "$file") in
    png_picture.cpp | png_picture_none.cpp | png_encoder.cpp | png_encoder_none.cpp) ;;
    jpeg_picture.cpp | jpeg_picture_none.cpp) ;;
    window_presenter*.cpp | result_window*.cpp | sdl_library.cpp) ;;
    *) sources="$sources $file" ;;
  esac
done
png_flags=""
if [ -f "$root/src/readers/png_picture.cpp" ] && pkg-config --exists spng 2>/dev/null; then
  sources="$sources $root/src/readers/png_picture.cpp $root/src/results/png_encoder.cpp"
  png_flags="$(pkg-config --libs spng)"
else
  sources="$sources $root/src/readers/png_picture_none.cpp $root/src/results/png_encoder_none.cpp"
  echo "fuzz: PNG pictures not built (no libspng or no decoder)"
fi

# JPEG pictures when libjpeg-turbo's header is there; the library is loaded at run time.
if [ -f /usr/include/turbojpeg.h ]; then
  sources="$sources $root/src/readers/jpeg_picture.cpp"
else
  sources="$sources $root/src/readers/jpeg_picture_none.cpp"
  echo "fuzz: JPEG pictures not built (no turbojpeg.h)"
fi

echo "fuzz: building $build/fuzz_picture with $cxx"
flags="-std=c++20 -O1 -g -fno-omit-frame-pointer -Wno-psabi -fsanitize=fuzzer,address,undefined
  -fno-sanitize-recover=all -I$root/src -DPCEBG_VERSION=\"fuzz\"
  $(pkg-config --cflags spng 2>/dev/null || true)"
rm -rf "$build/objects"
mkdir -p "$build/objects"
# One compiler per source file, all at once; each object is named after its source.
# shellcheck disable=SC2086,SC2016  # the lists split into words; the inner shell expands its own
printf '%s\n' "$here/fuzz_picture.cpp" $sources |
  CXX_FUZZ="$cxx" FLAGS="$flags" OBJECTS="$build/objects" xargs -P "$(nproc)" -I{} sh -c \
    '$CXX_FUZZ $FLAGS -c "$1" -o "$OBJECTS/$(basename "$1").o"' sh {}
# shellcheck disable=SC2086
"$cxx" -fsanitize=fuzzer,address,undefined "$build"/objects/*.o $png_flags -o "$build/fuzz_picture"
"${CXX:-c++}" -std=c++20 -O2 "$here/make_seeds.cpp" -o "$build/make_seeds"
"$build/make_seeds" "$build/seeds"
# Arithmetic-coded JPEGs, whole and cut short, when libjpeg-turbo's cjpeg is there: TurboJPEG
# cannot write them.
if command -v cjpeg >/dev/null 2>&1; then
  cjpeg -arithmetic -outfile "$build/seeds/arithmetic.jpg" "$build/seeds/noise-16x16.bmp"
  cjpeg -arithmetic -progressive -outfile "$build/seeds/arithmetic-progressive.jpg" \
    "$build/seeds/noise.bmp"
  head -c 2000 "$build/seeds/arithmetic-progressive.jpg" >"$build/seeds/arithmetic-truncated.jpg"
fi

# New finds go to corpus (kept from run to run); the seeds are read only. The quality modes take
# pictures of any size, and every path of their reduction is reached by small ones: they are
# fuzzed on inputs of up to 8 KiB (a 48 x 48 BMP), from the seeds of that size, with a corpus of
# their own, so that they run hundreds of inputs a second instead of a few of full size.
corpus=$build/corpus${PCEBG_FUZZ_FORMAT:+-$PCEBG_FUZZ_FORMAT}
seeds=$build/seeds
limits=""
case $PCEBG_FUZZ_REDUCTION in
  quality | dither | ordered)
    corpus=$build/corpus-small${PCEBG_FUZZ_FORMAT:+-$PCEBG_FUZZ_FORMAT}
    seeds=$build/seeds-small
    limits="-max_len=8192"
    rm -rf "$seeds"
    mkdir -p "$corpus" "$seeds"
    find "$build/seeds" -type f -size -8193c -exec cp {} "$seeds/" \;
    ;;
esac
echo "fuzz: fuzzing the $PCEBG_FUZZ_REDUCTION reduction${PCEBG_FUZZ_FORMAT:+ on ${PCEBG_FUZZ_FORMAT} pictures} for $seconds seconds"
# shellcheck disable=SC2086  # no limits, or one option
"$build/fuzz_picture" -max_total_time="$seconds" -timeout=30 -len_control=0 -print_final_stats=1 \
  $limits -artifact_prefix="$build/crashes/" "$corpus" "$seeds"
echo "fuzz: corpus holds $(find "$corpus" -type f | wc -l) inputs beside $(find "$seeds" -type f | wc -l) seeds"
