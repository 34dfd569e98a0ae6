#!/usr/bin/env bash
# Prints a 32 MiB AI answer through the real `qel ai request` (served from a
# loopback HTTP server) and through `jq -S .` on the same file, and reports
# median wall time and peak RSS of each beside the document size; then the
# peak RSS of qel on a 1 MiB answer of the same shape and on a tiny one (the
# process's own footprint: libcurl and what it loads). Goal: the whole
# process's peak RSS at most twice the answer, and faster than jq. Also runs
# the in-process benchmark bench_ai_print (parse + print, no network).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/row.sh"
dir=${QEL_BUILD_DIR:-$root/build-bench}
"$root/scripts/deps" bench
# QEL_BENCH_NO_BUILD=1 measures the binaries already in $QEL_BUILD_DIR.
if [ -z "${QEL_BENCH_NO_BUILD:-}" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
  cmake --build "$dir" --target qel bench_ai_print >/dev/null
fi
# QEL_BENCH_QEL measures another qel binary (for example one built before a
# change) against the same document.
qel=${QEL_BENCH_QEL:-$dir/qel}
work=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www/api/ai/v1/requests"
doc=$work/www/api/ai/v1/requests/r
# answer FILE BYTES: records of one shape up to just under BYTES.
answer() {
python3 - "$1" "$2" <<'PY'
import sys
limit = int(sys.argv[2])
parts = ['{"object":"list","data":[']
size = len(parts[0])
i = 0
while True:
    item = ('' if i == 0 else ',') + ('{"id":"req_%d","status":"succeeded","credits":12345678901234567890123,"price":1.10,'
            '"latencyMs":%d,"output":{"text":"Result <b>%d</b> & more \\u00e9","scores":[0.50,1e-7,-0.000120,3],'
            '"done":true,"next":null},"model":"vendor/model-v1"}') % (i, i % 997, i)
    if size + len(item) + 64 > limit:
        break
    parts.append(item)
    size += len(item)
    i += 1
parts.append('],"total":100000000000000000000000000001.000}')
open(sys.argv[1], 'w').write(''.join(parts))
PY
}
answer "$doc" 33554432
answer "$doc-1m" 1048576
echo '{"object":"list","data":[]}' >"$doc-tiny"
bytes=$(stat -c %s "$doc")
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
(cd "$work/www" && exec python3 -m http.server "$port" --bind 127.0.0.1 >/dev/null 2>&1) &
server=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done

export HOME=$work QEL_AI_CONFIG_FILE=$work/ai.json QEL_AI_ORIGIN=http://127.0.0.1:$port
export QEL_AI_API_KEY=qel_ai_$(printf 'b%.0s' $(seq 43))
"$qel" ai request r >"$work/qel.out"
jq -S . "$doc" >"$work/jq.out"
grep -q '"credits": 12345678901234567890123' "$work/qel.out" && grep -q '"price": 1.10' "$work/qel.out"

runs=${RUNS:-7}
# The commands take turns round after round, so that a machine shared with
# other work slows them alike; each line of NAME.t is one run's figures.
names=(qel jq small tiny)
commands=("$qel ai request r" "jq -S . $doc" "$qel ai request r-1m" "$qel ai request r-tiny")
for round in $(seq "$runs"); do
  for k in 0 1 2 3; do
    i=$(( (round + k) % 4 ))
    /usr/bin/time -f '%e %M %U %S' -o "$work/one" ${commands[$i]} >/dev/null
    cat "$work/one" >>"$work/${names[$i]}.t"
  done
done
measure() {  # name: prints "median_wall_seconds peak_rss_kib median_cpu_seconds"
  python3 - "$work/$1.t" <<'PY'
import sys, statistics
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
print(statistics.median(r[0] for r in rows), int(max(r[1] for r in rows)), statistics.median(r[2] + r[3] for r in rows))
PY
}
read -r t_qel m_qel c_qel < <(measure qel)
read -r t_jq m_jq c_jq < <(measure jq)
read -r _ m_small _ < <(measure small)
read -r _ m_tiny _ < <(measure tiny)
python3 - "$bytes" "$t_qel" "$m_qel" "$c_qel" "$t_jq" "$m_jq" "$c_jq" "$(stat -c %s "$doc-1m")" "$m_small" "$m_tiny" \
  "$(cut -d' ' -f1 /proc/loadavg)" "$runs" >"$work/lines" <<'PY'
import sys
b = int(sys.argv[1])
tq, mq, cq, tj, mj, cj = float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7])
sb, ms, mt, load, runs = int(sys.argv[8]), int(sys.argv[9]), int(sys.argv[10]), sys.argv[11], sys.argv[12]
print(f"document {b} bytes ({b / 1048576:.1f} MiB), load {load}")
print(f"qel ai request  median wall {tq*1e3:7.0f} ms  cpu {cq*1e3:7.0f} ms  peak RSS {mq/1024:6.1f} MiB ({mq*1024/b:4.2f}x document)")
print(f"jq -S .         median wall {tj*1e3:7.0f} ms  cpu {cj*1e3:7.0f} ms  peak RSS {mj/1024:6.1f} MiB ({mj*1024/b:4.2f}x document)")
print(f"qel/jq: wall {tq/tj:4.2f}  cpu {cq/cj:4.2f}")
print(f"1 MiB answer ({sb} bytes): peak RSS {ms/1024:5.1f} MiB ({ms*1024/sb:4.2f}x document); "
      f"tiny answer {mt/1024:5.1f} MiB, so the answer added {(ms-mt)*1024/sb:4.2f}x its size")
# Rows of bench/run's table: measure, figure, comparison, goal.
print(f"ROW\t`qel ai request` printing a 32 MiB answer: peak RSS / document size\t{mq*1024/b:.2f}x ({mq/1024:.0f} MiB)"
      f"\tjq -S . {mj*1024/b:.2f}x\t<= 2x")
print(f"ROW\tsame, 1 MiB answer: peak RSS / document size\t{ms*1024/sb:.2f}x ({ms/1024:.1f} MiB)"
      f"\tanswer's own share {(ms-mt)*1024/sb:.2f}x over a tiny answer's {mt/1024:.1f} MiB\t<= 2x")
print(f"ROW\tsame (32 MiB), time vs `jq -S .`\t{tq/tj:.2f}x wall, {cq/cj:.2f}x CPU\tqel {tq*1e3:.0f} ms, jq {tj*1e3:.0f} ms (medians of {runs} runs)\tfaster than jq")
PY
grep -v '^ROW' "$work/lines"
grep '^ROW' "$work/lines" | while IFS=$'\t' read -r _ measure figure comparison goal; do row "$measure" "$figure" "$comparison" "$goal"; done
if [ -x "$dir/bench/bench_ai_print" ]; then "$dir/bench/bench_ai_print" --benchmark_counters_tabular=true; fi
