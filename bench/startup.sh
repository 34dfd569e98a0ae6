#!/usr/bin/env bash
# Start-up of `qel version` against /bin/true, side by side in one run: the
# commands take turns round after round (bench/startup_race.cc), so that a
# machine shared with other work slows all of them alike. Prints for each the
# median wall and CPU time and their ratios to /bin/true's, and the median
# minor page faults; then qel's peak RSS.
#
#   bench/startup.sh [OTHER_QEL...]   other builds of qel to race as well
#
# RUNS (default 300) sets the measured rounds, WARMUP (default 30) the rounds
# run first and not counted. Goals: a ratio of at most 1.2 and a peak RSS of
# at most 3 MiB.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${QEL_BUILD_DIR:-$root/build-bench}
"$root/scripts/deps" bench
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${QEL_BUILD_TYPE:-Release} -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" --target qel bench_startup_race >/dev/null
commands=(/bin/true "$dir/qel version")
for other in "$@"; do commands+=("$other version"); done
"$dir/bench/bench_startup_race" "${RUNS:-300}" "${WARMUP:-30}" "${commands[@]}"
# GNU time forks and executes, so the figure is qel's own (and at least
# time's, about 1 MiB).
for q in "$dir/qel" "$@"; do
  echo "$q version: peak RSS $(/usr/bin/time -f %M "$q" version 2>&1 >/dev/null | tail -n1) KiB"
done
