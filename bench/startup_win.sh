#!/usr/bin/env bash
# Start-up of `qel.exe version` under Wine against a statically linked C++
# "hello" .exe built here, side by side in one run: the race of
# bench/startup.sh (bench/startup_race.cc, the commands taking turns round
# after round) with both programs started by wine64 under one persistent
# wineserver, so that neither pays for starting Wine's server and services.
# Prints for each the median wall and CPU time (of the Wine process; the
# server's share is in neither) and their ratios to hello.exe's.
#
#   bench/startup_win.sh [OTHER_QEL_EXE...]   other builds of qel.exe to race as well
#                                            (named other0.exe, other1.exe, ... in the table)
#
# qel.exe is built as scripts/test-win builds it, in the same directory
# ($QEL_WIN_BUILD_DIR, default build-win), with the libraries of
# scripts/deps-win. RUNS (default 100) sets the
# measured rounds, WARMUP (default 10) the rounds run first and not counted.
# Goal: a ratio of at most 1.2.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/row.sh"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || [ ! -x "$wine" ]; then
  echo "startup_win: needs MinGW-w64 and Wine (scripts/deps win)"
  exit 3
fi
dir=${QEL_BUILD_DIR:-$root/build-bench}
wdir=${QEL_WIN_BUILD_DIR:-$root/build-win}
"$root/scripts/deps" bench
prefix=$("$root/scripts/deps-win" | tail -1)
cmake -S "$root" -B "$wdir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE="${QEL_BUILD_TYPE:-RelWithDebInfo}" -DQEL_WIN_DEPS="$prefix" -DQEL_BUILD_TESTS=ON -DQEL_WERROR=ON >/dev/null
cmake --build "$wdir" --target qel >/dev/null
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${QEL_BUILD_TYPE:-Release} -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" --target bench_startup_race >/dev/null

work=$(mktemp -d)
server=
finish() {
  if [ -n "$server" ]; then
    "$wineserver" -k 2>/dev/null || true
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
# The plain program qel.exe is held to: the C++ runtime linked in statically,
# as qel.exe links it, printing one line.
cat >"$work/hello.cc" <<'CC'
#include <iostream>
int main() { std::cout << "hello\n"; }
CC
x86_64-w64-mingw32-g++-posix -O2 -static -o "$work/hello.exe" "$work/hello.cc"
# qel.exe as the installer ships it: stripped. (Wine reads the debug
# sections of an unstripped build at every start, which would be measured
# instead.)
x86_64-w64-mingw32-strip -o "$work/qel.exe" "$wdir/qel.exe"
others=()
for other in "$@"; do
  others+=("$work/other${#others[@]}.exe")
  x86_64-w64-mingw32-strip -o "${others[-1]}" "$other"
done

export WINEPREFIX=$work/prefix WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
"$wineserver" --foreground --persistent &
server=$!
WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" "$wine" wineboot --init >/dev/null 2>&1
"$wine" "$work/qel.exe" version >/dev/null

commands=("$wine $work/hello.exe" "$wine $work/qel.exe version")
for other in "${others[@]}"; do commands+=("$wine $other version"); done
load=$(cut -d' ' -f1 /proc/loadavg)
runs=${RUNS:-100}
"$dir/bench/bench_startup_race" "$runs" "${WARMUP:-10}" "${commands[@]}" | tee "$work/race.txt"
echo "load average at the start: $load"
echo "qel.exe imports: $(x86_64-w64-mingw32-objdump -p "$wdir/qel.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z\n' 'a-z ')"
read -r wall ratio cpu cpu_ratio ref ref_cpu < <(awk -v q="$wine $work/qel.exe version" -v h="$wine $work/hello.exe" '
  function fields(line, out,   i, n) { n = split(line, f, " "); for (i = 1; i <= n; ++i) { if (f[i] == "wall") out["wall"] = f[i+1]; if (f[i] == "CPU") out["cpu"] = f[i+1]; if (f[i] == "ratio") out["r" (++out["n"])] = f[i+1] } }
  index($0, h) == 1 { fields($0, H) }
  index($0, q) == 1 { fields($0, Q) }
  END { print Q["wall"], Q["r1"], Q["cpu"], Q["r2"], H["wall"], H["cpu"] }' "$work/race.txt")
row "\`qel.exe version\` vs a static C++ \"hello\" .exe, one persistent wineserver (median of $runs interleaved runs)" \
  "${ratio}x wall, ${cpu_ratio}x CPU" "qel.exe $wall ms / $cpu ms CPU, hello.exe $ref ms / $ref_cpu ms CPU" "<= 1.2x"
