#!/usr/bin/env bash
# scripts/deps against fake dpkg-query, id, sudo and apt-get: what it reports
# and what it would install, as root, with sudo and without.
set -uo pipefail
deps=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir "$bin"
ln -s "$(command -v env)" "$bin/env"
cat >"$bin/dpkg-query" <<'SH'
#!/bin/sh
for p; do :; done
case " $MISSING " in *" $p "*) echo "unknown ok not-installed"; exit 1 ;; esac
echo "install ok installed"
SH
printf '#!/bin/sh\necho "$FAKE_UID"\n' >"$bin/id"
printf '#!/bin/sh\necho "apt-get $*" >>"$LOG"\n' >"$bin/apt-get"
printf '#!/bin/sh\necho "sudo $*" >>"$LOG"\n' >"$work/sudo"
chmod +x "$bin"/*  "$work/sudo"

failures=0
# check NAME SET UID SUDO(yes|no) MISSING EXPECTED_RC EXPECTED_STDERR EXPECTED_LOG
check() {
  local name=$1 set=$2 uid=$3 sudo=$4 missing=$5 rc=$6 err=$7 log=$8
  rm -f "$bin/sudo" "$work/log" "$work/err" && touch "$work/log"
  [ "$sudo" = yes ] && ln -s "$work/sudo" "$bin/sudo"
  env -i PATH="$bin" FAKE_UID="$uid" MISSING="$missing" LOG="$work/log" /bin/bash "$deps" $set >"$work/out" 2>"$work/err"
  local got=$?
  if [ "$got" != "$rc" ] || [ "$(cat "$work/err")" != "$err" ] || [ "$(cat "$work/log")" != "$log" ] || [ -s "$work/out" ]; then
    echo "FAIL $name: exit $got (want $rc)"
    echo "  stderr: $(cat "$work/err")"; echo "  want:   $err"
    echo "  ran:    $(cat "$work/log")"; echo "  want:   $log"
    failures=$((failures + 1))
  fi
}

check "nothing missing, ordinary user" build 1000 no "" 0 "" ""
check "no sudo: one line, nothing run" build 1000 no "libsodium-dev" 1 \
  "Missing Debian packages: libsodium-dev. Install them as root: apt-get install libsodium-dev" ""
check "the build set leaves the test packages alone" "" 1000 no "libgtest-dev cmake" 1 \
  "Missing Debian packages: cmake. Install them as root: apt-get install cmake" ""
check "the test set adds them" test 1000 no "libgtest-dev cmake" 1 \
  "Missing Debian packages: cmake libgtest-dev. Install them as root: apt-get install cmake libgtest-dev" ""
check "the demo set adds Git to the build, not the test packages" demo 1000 no "git libgtest-dev libcpp-httplib-dev" 1 \
  "Missing Debian packages: libcpp-httplib-dev git. Install them as root: apt-get install libcpp-httplib-dev git" ""
check "the bench set has the benchmark tools" bench 1000 no "hyperfine" 1 \
  "Missing Debian packages: hyperfine. Install them as root: apt-get install hyperfine" ""
check "with sudo" test 1000 yes "libgtest-dev" 0 "" \
  "sudo apt-get update -qq
sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev"
check "as root" package 0 no "lintian dpkg-dev" 0 "" \
  "apt-get update -qq
apt-get install -y -qq dpkg-dev lintian"
check "the fuzz set adds clang 16 and its runtime, not the test packages" fuzz 1000 no "libgtest-dev libclang-rt-16-dev clang-16" 1 \
  "Missing Debian packages: clang-16 libclang-rt-16-dev. Install them as root: apt-get install clang-16 libclang-rt-16-dev" ""
check "the Windows set: MinGW-w64 and Wine without Wine's recommendations" win 0 no "wine64 g++-mingw-w64-x86-64-posix cmake" 0 "" \
  "apt-get update -qq
apt-get install -y -qq --no-install-recommends cmake g++-mingw-w64-x86-64-posix wine64"
check "unknown set" tests 0 no "" 2 "usage: scripts/deps [build|demo|test|bench|package|fuzz|win]" ""
exit $((failures > 0))
