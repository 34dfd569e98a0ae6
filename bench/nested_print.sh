#!/usr/bin/env bash
# Prints a deeply nested secrets answer through the real `qel secrets list`:
# a 205 KB object nested 2500 deep around 100,000 elements, whose indented
# text is about 500 MB. Reports median wall time, peak RSS and the bytes
# printed, and runs it once more on a 1 MiB stack with the deepest answer the
# parser accepts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/row.sh"
dir=${QEL_BUILD_DIR:-$root/build}
# QEL_BENCH_QEL measures another qel binary (for example one built before a
# change) against the same answers.
qel=${QEL_BENCH_QEL:-$dir/qel}
[ -x /usr/bin/time ] || apt-get install -y -qq time >/dev/null
work=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www/api" "$work/deep/api"
python3 - "$work/www/api/secrets" "$work/deep/api/secrets" <<'PY'
import sys
open(sys.argv[1], 'w').write('{"items":' + '[' * 2500 + ','.join(['1'] * 100000) + ']' * 2500 + '}')
open(sys.argv[2], 'w').write('{"a":' + '[' * 9999 + ']' * 9999 + '}')
PY
bytes=$(stat -c %s "$work/www/api/secrets")
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
(cd "$work/www" && exec python3 -m http.server "$port" --bind 127.0.0.1 >/dev/null 2>&1) &
server=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
printf '{"url":"http://127.0.0.1:%s","token":"t"}' "$port" >"$work/machine.json"
chmod 600 "$work/machine.json"
export HOME=$work QEL_CONFIG_FILE=$work/machine.json

runs=${RUNS:-3}
: >"$work/t"
for _ in $(seq "$runs"); do
  /usr/bin/time -f '%e %M' -o "$work/one" "$qel" secrets list | wc -c >"$work/printed"
  cat "$work/one" >>"$work/t"
done
python3 - "$work/t" "$bytes" "$(cat "$work/printed")" <<'PY'
import sys, statistics
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
b, printed = int(sys.argv[2]), int(sys.argv[3])
print(f"answer {b} bytes, printed {printed} bytes")
print(f"qel secrets list  median wall {statistics.median(r[0] for r in rows)*1e3:7.0f} ms  "
      f"peak RSS {max(r[1] for r in rows)/1024:7.1f} MiB")
PY
read -r wall rss < <(python3 -c "import sys,statistics;r=[l.split() for l in open(sys.argv[1]) if l.strip()];print(statistics.median(float(x[0]) for x in r), max(int(x[1]) for x in r))" "$work/t")
row "\`qel secrets list\` of an answer nested 2500 deep, $(cat "$work/printed") bytes printed" "peak RSS $((rss / 1024)) MiB" "median wall ${wall} s" ""
kill $server
(cd "$work/deep" && exec python3 -m http.server "$port" --bind 127.0.0.1 >/dev/null 2>&1) &
server=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
if (ulimit -s 1024; "$qel" secrets list | wc -c >"$work/printed"); then
  echo "9999 deep on a 1 MiB stack: printed $(cat "$work/printed") bytes"
else
  echo "9999 deep on a 1 MiB stack: failed"
fi
