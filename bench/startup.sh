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
. "$root/bench/row.sh"
dir=${QEL_BUILD_DIR:-$root/build-bench}
"$root/scripts/deps" bench
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${QEL_BUILD_TYPE:-Release} -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" --target qel bench_startup_race >/dev/null
commands=(/bin/true "$dir/qel version")
for other in "$@"; do commands+=("$other version"); done
load=$(cut -d' ' -f1 /proc/loadavg)
"$dir/bench/bench_startup_race" "${RUNS:-300}" "${WARMUP:-30}" "${commands[@]}" | tee "$dir/startup_race.txt"
echo "load average at the start: $load"
# GNU time forks and executes, so the figure is qel's own (and at least
# time's, about 1 MiB).
for q in "$dir/qel" "$@"; do
  rss=$(/usr/bin/time -f %M "$q" version 2>&1 >/dev/null | tail -n1)
  echo "$q version: peak RSS $rss KiB"
  [ "$q" != "$dir/qel" ] || qel_rss=$rss
done
# The race's line of `qel version`: "... wall W ms ratio R CPU C ms ratio Q ...".
read -r wall ratio cpu cpu_ratio ref < <(awk -v q="$dir/qel version" '
  $1 == "/bin/true" { ref = $3 }
  index($0, q) == 1 { for (i = 1; i <= NF; ++i) { if ($i == "wall") w = $(i+1); if ($i == "CPU") c = $(i+1); if ($i == "ratio") r[++n] = $(i+1) } }
  END { print w, r[1], c, r[2], ref }' "$dir/startup_race.txt")
row "\`qel version\` vs \`/bin/true\` (Linux, median of ${RUNS:-300} interleaved runs)" "${ratio}x wall, ${cpu_ratio}x CPU" \
  "qel $wall ms, /bin/true $ref ms" "<= 1.2x"
row "\`qel version\` peak RSS (Linux)" "$qel_rss KiB" "" "<= 3 MiB"
