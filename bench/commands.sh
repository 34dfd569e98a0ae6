#!/usr/bin/env bash
# Times `qel version` against /bin/true and one service request round trip
# (`qel secrets list`) against curl doing the same request, on loopback.
# Reports medians, their ratios and qel's peak RSS. Needs hyperfine and time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/row.sh"
dir=${QEL_BUILD_DIR:-$root/build-bench}
"$root/scripts/deps" bench
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${QEL_BUILD_TYPE:-Release} -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" --target qel bench_fake_server >/dev/null
qel=$dir/qel
work=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
"$dir/bench/bench_fake_server" >"$work/port" &
server=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -n1 "$work/port")
export HOME=$work QEL_CONFIG_FILE=$work/machine.json
umask 077
printf '{"url":"http://127.0.0.1:%s","token":"bench-token"}' "$port" >"$QEL_CONFIG_FILE"
url="http://127.0.0.1:$port/api/secrets"

median() { hyperfine -N --warmup 20 --runs "${RUNS:-300}" --export-json "$work/$1.json" "$2" >/dev/null 2>&1 || hyperfine --warmup 20 --runs "${RUNS:-300}" --export-json "$work/$1.json" "$2" >/dev/null; python3 -c "import json;print(json.load(open('$work/$1.json'))['results'][0]['median'])"; }
t_true=$(median true /bin/true)
t_version=$(median version "$qel version")
t_curl=$(median curl "curl -s -o /dev/null -H 'Content-Type: application/json' -H 'Authorization: Bearer bench-token' -H 'User-Agent: QEL-CLI/bench' $url")
t_list=$(median list "$qel secrets list")
rss_version=$(/usr/bin/time -f %M "$qel" version 2>&1 >/dev/null | tail -n1)
rss_list=$(/usr/bin/time -f %M "$qel" secrets list 2>&1 >/dev/null | tail -n1)
python3 - "$t_true" "$t_version" "$t_curl" "$t_list" "$rss_version" "$rss_list" <<'PY'
import sys
t_true, t_version, t_curl, t_list = map(float, sys.argv[1:5])
print(f"qel version      median {t_version*1e3:8.3f} ms   /bin/true {t_true*1e3:8.3f} ms   ratio {t_version/t_true:5.2f}   peak RSS {sys.argv[5]} KiB")
print(f"qel secrets list median {t_list*1e3:8.3f} ms   curl      {t_curl*1e3:8.3f} ms   ratio {t_list/t_curl:5.2f}   peak RSS {sys.argv[6]} KiB")
PY
row "\`qel secrets list\` vs curl, one loopback request (medians of ${RUNS:-300} runs each)" \
  "$(python3 -c "print(f'{$t_list/$t_curl:.2f}x')")" "qel $(python3 -c "print(f'{$t_list*1e3:.1f}')") ms, curl $(python3 -c "print(f'{$t_curl*1e3:.1f}')") ms" ""
