#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, checks it with lintian (any error
# or warning fails), checks its control fields and its files, installs it with dpkg and checks
# the installed converter; then removes it again.
#
#   packaging/check-package.sh [BUILD_DIR]   (default: build; needs root for dpkg -i)
#
# KEEP_PACKAGE=1 leaves the package installed.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
cache="$build/CMakeCache.txt"
fail() {
  echo "check-package: $*" >&2
  exit 1
}
[ -f "$cache" ] || fail "$build is not a configured build tree"
[ -x "$build/pcebg" ] || fail "$build/pcebg is not built"
[ "$(id -u)" = 0 ] || fail "installing the package with dpkg -i needs root"

cached() { sed -n "s/^$1:[A-Z]*=//p" "$cache"; }
version=$(cached CMAKE_PROJECT_VERSION)
source=$(cached pcebg_SOURCE_DIR)
arch=$(dpkg --print-architecture)
deb="$build/pcebg_${version}_${arch}.deb"
[ -n "$version" ] && [ -d "$source" ] || fail "no project version or source directory in $cache"

echo "== cpack -G DEB"
rm -f "$deb"
(cd "$build" && cpack -G DEB) >/dev/null
[ -f "$deb" ] || fail "cpack made no $deb"

echo "== lintian $(basename "$deb")"
command -v lintian >/dev/null || fail "lintian is missing (Debian package lintian)"
status=0
report=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
# CI runs as root, which lintian only remarks on.
report=$(grep -v 'running with root privileges' <<<"$report" || true)
[ -z "$report" ] || echo "$report"
[ "$status" = 0 ] || fail "lintian reports an error or a warning (status $status)"
echo "lintian: no error, no warning"

echo "== dpkg-deb --info $(basename "$deb")"
dpkg-deb --info "$deb"
echo "== dpkg-deb --contents $(basename "$deb")"
dpkg-deb --contents "$deb"

echo "== control fields"
field() { dpkg-deb --field "$deb" "$1"; }
expect_field() {
  [ "$(field "$1")" = "$2" ] || fail "$1 is '$(field "$1")', not '$2'"
}
expect_field Package pcebg
expect_field Version "$version"
expect_field Architecture "$arch"
expect_field Section devel
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
# Depends is what dpkg-shlibdeps found for the libraries the binary links against: each one's
# package must be named.
for library in $(objdump -p "$build/pcebg" | awk '$1 == "NEEDED" { print $2 }'); do
  # ldd names the dynamic loader by its path alone ("/lib64/ld-linux-x86-64.so.2 (0x...)").
  path=$(ldd "$build/pcebg" | awk -v name="$library" '
    $1 == name && $3 ~ /^\// { print $3 }
    $1 ~ /^\// && substr($1, length($1) - length(name) + 1) == name { print $1 }' | head -n 1)
  [ -n "$path" ] || fail "ldd does not find $library"
  owner=$( (dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")") | head -n 1 | cut -d: -f1)
  [[ ", $depends," == *", $owner "[\(,]* ]] || [[ ", $depends," == *", $owner,"* ]] ||
    fail "Depends ($depends) does not name $owner, which holds $library"
done
# SDL2 is loaded only when there is a display, libspng only for a PNG picture and libturbojpeg
# only for a JPEG, so they are recommended, never required.
[[ "$depends" != *libsdl2* ]] || fail "Depends names SDL2: $depends"
[[ "$depends" != *libspng* ]] || fail "Depends names libspng: $depends"
[[ "$depends" != *turbojpeg* ]] || fail "Depends names libturbojpeg: $depends"
recommends=()
sdl=$(cached SDL2_INCLUDE_DIR)
if [ -n "$sdl" ] && [[ "$sdl" != *NOTFOUND ]]; then recommends+=(libsdl2-2.0-0); fi
if [ "$(cached SPNG_FOUND)" = 1 ]; then recommends+=(libspng0); fi
jpeg=$(cached TURBOJPEG_INCLUDE_DIR)
if [ -n "$jpeg" ] && [[ "$jpeg" != *NOTFOUND ]]; then recommends+=(libturbojpeg0); fi
expect_field Recommends "$(IFS=,; echo "${recommends[*]}" | sed 's/,/, /g')"

echo "== file list"
expected=(./usr/bin/pcebg ./usr/share/man/man1/pcebg.1.gz ./usr/share/doc/pcebg/copyright
  ./usr/share/doc/pcebg/changelog.gz)
[ ! -f "$source/README.md" ] || expected+=(./usr/share/doc/pcebg/README.md)
[ ! -f "$source/doc/games.md" ] || expected+=(./usr/share/doc/pcebg/games.md)
for file in "$source"/viewer/*.s "$source"/viewer/*.inc "$source"/viewer/*.cfg \
  "$source"/viewer/rom.mk "$source"/viewer/README.md; do
  [ ! -f "$file" ] || expected+=("./usr/share/doc/pcebg/examples/viewer/$(basename "$file")")
done
want=$(printf '%s\n' "${expected[@]}" | sort)
have=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
[ "$have" = "$want" ] || fail "the package holds other files:
$(diff <(echo "$want") <(echo "$have") || true)"
mode=$(dpkg-deb --contents "$deb" | awk '$6 == "./usr/bin/pcebg" { print $1 }')
[ "$mode" = "-rwxr-xr-x" ] || fail "usr/bin/pcebg has mode $mode"
unpacked=$(mktemp -d)
dpkg-deb --extract "$deb" "$unpacked"
gzip -dc "$unpacked/usr/share/man/man1/pcebg.1.gz" | cmp -s - "$source/doc/pcebg.1" ||
  fail "the manual page in the package is not doc/pcebg.1"
gzip -dc "$unpacked/usr/share/doc/pcebg/changelog.gz" | head -n 1 | grep -qF "pcebg ($version)" ||
  fail "the changelog's latest entry is not version $version"
rm -rf "$unpacked"

echo "== dpkg -i"
if [ "${KEEP_PACKAGE:-0}" != 1 ]; then
  trap 'dpkg -r pcebg >/dev/null || true' EXIT
fi
dpkg -i "$deb"
shown=$(/usr/bin/pcebg --version)
[ "$shown" = "pcebg $version" ] || fail "/usr/bin/pcebg --version prints '$shown', not 'pcebg $version'"
echo "$shown"

# The installed converter on a real picture, where ImageMagick can make one.
if command -v convert >/dev/null && convert -version 2>/dev/null | grep -q ImageMagick; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"; [ "${KEEP_PACKAGE:-0}" = 1 ] || dpkg -r pcebg >/dev/null || true' EXIT
  convert -size 352x224 gradient:navy-orange -type truecolor "BMP3:$work/title.bmp"
  (cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/pcebg title.bmp </dev/null >/dev/null) ||
    fail "the installed pcebg failed on a 352 x 224 gradient"
  [ "$(stat -c %s "$work/bmp.pal")" = 512 ] && [ "$(stat -c %s "$work/bmp.map")" = 2464 ] &&
    [ $(($(stat -c %s "$work/bmp.set") % 32)) = 0 ] || fail "the installed pcebg wrote files of wrong sizes"
  echo "the installed pcebg converted a 352 x 224 picture"
else
  echo "ImageMagick's convert is missing: the installed pcebg converted no picture"
fi
echo "check-package: pcebg $version ($arch) is good"
