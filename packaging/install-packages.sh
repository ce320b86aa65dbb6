#!/usr/bin/env bash
# Installs the Debian packages of packaging/packages.txt that a part of the work needs and that
# are missing: as root with apt-get, otherwise with sudo where it works without a password;
# otherwise it stops at once with the one command to run.
#
#   packaging/install-packages.sh NEED...   (run, test, rom, package, bench, fuzz, format, ci;
#                                            all: every package of the list)
#
# Nothing is printed when nothing is missing. Off Debian (no dpkg-query or apt-get) it names the
# packages it would want and goes on.
set -euo pipefail

list="$(dirname "$0")/packages.txt"
[ $# -gt 0 ] || { echo "usage: $0 NEED..." >&2; exit 2; }

# The packages whose needs meet the ones asked for, in the order of the list.
wanted=()
while read -r package needs _; do
  case "$package" in '' | '#'*) continue ;; esac
  for need in "$@"; do
    if [ "$need" = all ] || [[ ",$needs," == *",$need,"* ]]; then
      wanted+=("$package")
      break
    fi
  done
done <"$list"
[ ${#wanted[@]} -gt 0 ] || exit 0

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
  echo "pcebg: not a Debian system: make sure these (Debian's names) are installed: ${wanted[*]}" >&2
  exit 0
fi

installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${wanted[@]}" 2>/dev/null |
  awk '$1 == "ii" { print $2 }' || true)
missing=()
for package in "${wanted[@]}"; do
  grep -qxF -- "$package" <<<"$installed" || missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0

as_root=()
if [ "$(id -u)" != 0 ]; then
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    as_root=(sudo -n)
  else
    echo "pcebg: these Debian packages are missing: ${missing[*]}" >&2
    echo "pcebg: install them with this command, then run make again:" >&2
    command="apt-get install --no-install-recommends ${missing[*]}"
    if command -v sudo >/dev/null; then
      echo "    sudo $command" >&2
    else
      echo "    su -c '$command'" >&2
    fi
    exit 1
  fi
fi

echo "pcebg: installing the missing Debian packages: ${missing[*]}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "pcebg: apt-get could not install: ${missing[*]}" >&2
  exit 1
fi
