#!/usr/bin/env bash
# One listener poll of 100 deliveries against loopback fakes: time per
# delivery (Google Benchmark, 10 polls) and fsyncs per delivery (strace -c over
# the same 10 polls, so 1000 deliveries).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/row.sh"
dir=${QEL_BUILD_DIR:-$root/build-bench}
"$root/scripts/deps" bench
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" --target bench_listener_poll >/dev/null
bench=$dir/bench/bench_listener_poll
out=$(mktemp)
trap 'rm -f "$out" "$out.json"' EXIT
"$bench" --benchmark_counters_tabular=true --benchmark_out="$out.json" --benchmark_out_format=json
row "Listener: one poll of 100 deliveries, time per delivery" \
  "$(python3 -c "import json,sys;b=json.load(open(sys.argv[1]))['benchmarks'][0];print(f\"{b['per_delivery']*1e3:.2f} ms\")" "$out.json")" \
  "wall time, 10 polls" ""
strace -f -c -o "$out" -e trace=fsync,fdatasync,sync_file_range,syncfs,sync "$bench" >/dev/null
calls=$(awk '$NF=="fsync"||$NF=="fdatasync"||$NF=="sync_file_range"||$NF=="syncfs"||$NF=="sync"{n+=$4} END{print n+0}' "$out")
echo "fsync-family calls for 1000 deliveries: $calls ($(awk -v c="$calls" 'BEGIN{printf "%.2f", c/1000}') per delivery)"
row "Listener: fsync-family calls per delivery" "$(awk -v c="$calls" 'BEGIN{printf "%.2f", c/1000}')" "1000 deliveries" ""
