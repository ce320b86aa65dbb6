#!/usr/bin/env bash
# The package set-up of make run and make test (packaging/install-packages.sh), with stand-ins
# for dpkg-query, apt-get, sudo and id: what it installs as root, with sudo and without, and the
# one command it names when it cannot install.
#
#   tests/install_packages_test.sh REPO_ROOT
set -uo pipefail

repo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "install_packages: FAIL $case: $*"
  failures=$((failures + 1))
}

# The script beside a list of its own: two packages for "run", one for "test".
mkdir -p "$work/packaging"
cp "$repo/packaging/install-packages.sh" "$work/packaging/"
cat >"$work/packaging/packages.txt" <<'LIST'
# package   needed by
alpha       run
beta        run,test   # a comment
gamma       test
LIST

# Only these tools are on the PATH, so that no real sudo or apt-get can be reached.
mkdir -p "$work/tools"
for tool in bash dirname awk grep mktemp cat rm env; do
  ln -s "$(command -v "$tool")" "$work/tools/$tool"
done

# $1: the installed packages; $2: the user id; $3: sudo "none", "password" or "works";
# $4: "fails" for an apt-get that fails.
stand_ins() {
  rm -rf "$work/bin" "$work/apt.log"
  mkdir -p "$work/bin"
  printf '#!/bin/bash\nfor p in %s; do printf "ii  %%s\\n" "$p"; done\n' "$1" >"$work/bin/dpkg-query"
  printf '#!/bin/bash\necho "$*" >>"%s/apt.log"\nexit %s\n' "$work" \
    "$([ "${4:-}" = fails ] && echo 100 || echo 0)" >"$work/bin/apt-get"
  printf '#!/bin/bash\necho %s\n' "$2" >"$work/bin/id"
  case $3 in
    works) printf '#!/bin/bash\n[ "$1" = -n ] && shift\n[ "$1" = true ] && exit 0\nexec "$@"\n' ;;
    password) printf '#!/bin/bash\necho "sudo: a password is required" >&2\nexit 1\n' ;;
  esac >"$work/bin/sudo"
  [ "$3" != none ] || rm "$work/bin/sudo"
  chmod +x "$work/bin"/*
}

run_setup() {
  PATH="$work/bin:$work/tools" "$work/tools/bash" "$work/packaging/install-packages.sh" "$@" \
    >"$work/out" 2>"$work/err"
  status=$?
}

case="nothing missing"
stand_ins "alpha beta gamma" 1000 none
run_setup run test
[ "$status" = 0 ] || fail "status $status"
[ ! -s "$work/out" ] && [ ! -s "$work/err" ] || fail "it printed: $(cat "$work/out" "$work/err")"
[ ! -f "$work/apt.log" ] || fail "apt-get ran: $(cat "$work/apt.log")"

case="as root"
stand_ins "alpha" 0 none
run_setup run
[ "$status" = 0 ] || fail "status $status: $(cat "$work/err")"
[ "$(cat "$work/apt.log")" = "update -qq
install -y -qq --no-install-recommends beta" ] || fail "apt-get ran as: $(cat "$work/apt.log")"
grep -q "installing the missing Debian packages: beta" "$work/out" || fail "$(cat "$work/out")"

case="only the needs asked for"
stand_ins "" 0 none
run_setup test
grep -q "install -y -qq --no-install-recommends beta gamma$" "$work/apt.log" ||
  fail "apt-get ran as: $(cat "$work/apt.log")"

case="with sudo that needs no password"
stand_ins "alpha beta" 1000 works
run_setup run test
[ "$status" = 0 ] || fail "status $status: $(cat "$work/err")"
grep -q "install -y -qq --no-install-recommends gamma$" "$work/apt.log" ||
  fail "apt-get ran as: $(cat "$work/apt.log" 2>/dev/null)"

case="with sudo that asks for a password"
stand_ins "alpha" 1000 password
run_setup run test
[ "$status" = 1 ] || fail "status $status"
[ ! -f "$work/apt.log" ] || fail "apt-get ran: $(cat "$work/apt.log")"
grep -qx "    sudo apt-get install --no-install-recommends beta gamma" "$work/err" ||
  fail "it did not name the command: $(cat "$work/err")"

case="without sudo"
stand_ins "alpha" 1000 none
run_setup run
[ "$status" = 1 ] || fail "status $status"
[ ! -f "$work/apt.log" ] || fail "apt-get ran: $(cat "$work/apt.log")"
grep -qx "    su -c 'apt-get install --no-install-recommends beta'" "$work/err" ||
  fail "it did not name the command: $(cat "$work/err")"

case="apt-get fails"
stand_ins "" 0 none fails
run_setup run
[ "$status" = 1 ] || fail "status $status"
grep -q "apt-get could not install: alpha beta" "$work/err" || fail "$(cat "$work/err")"

case="the project's own list"
# Every line of the real list names a package and what needs it.
awk '$1 !~ /^#/ && NF > 0 && $2 !~ /^[a-z,]+$/ { print; bad = 1 } END { exit bad }' \
  "$repo/packaging/packages.txt" || fail "lines without needs in packaging/packages.txt"

if [ "$failures" = 0 ]; then
  echo "install_packages: every case passed"
  exit 0
fi
exit 1
