#!/usr/bin/env bash
# Times `qel mail raw` of a 10 MiB message against `curl -o` fetching the same
# bytes from the same loopback server, and reports qel's peak RSS for a 1 MiB
# and a 10 MiB message (it should not grow with the message: the download is
# streamed to disk). Needs hyperfine and time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/row.sh"
dir=${QEL_BUILD_DIR:-$root/build-bench}
"$root/scripts/deps" bench
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" --target qel bench_fake_server >/dev/null
qel=$dir/qel
work=$(mktemp -d)
servers=()
trap 'for s in "${servers[@]}"; do kill "$s" 2>/dev/null || true; done; rm -rf "$work"' EXIT
umask 077
export HOME=$work QEL_CONFIG_FILE=$work/machine.json

# start_server FILE PORTFILE: serves FILE as application/octet-stream. Runs
# in this shell (not in a command substitution) so that the exit trap sees it.
start_server() {
  "$dir/bench/bench_fake_server" "@$1" application/octet-stream >"$2" &
  servers+=($!)
  for _ in $(seq 50); do [ -s "$2" ] && break; sleep 0.1; done
}

head -c 10485760 /dev/urandom >"$work/big.eml"
head -c 1048576 /dev/urandom >"$work/small.eml"
start_server "$work/big.eml" "$work/port-big"
start_server "$work/small.eml" "$work/port-small"
port_big=$(head -n1 "$work/port-big")
port_small=$(head -n1 "$work/port-small")
path=/api/mail/agent/mailboxes/box/messages/m1/raw
mkdir "$work/out"

config() { printf '{"url":"http://127.0.0.1:%s","token":"bench-token"}' "$1" >"$QEL_CONFIG_FILE"; }
config "$port_big"

raw_cmd="$qel mail raw box m1 --binding bind --output $work/out/qel.eml --overwrite"
curl_cmd="curl -s -o $work/out/curl.eml -H 'Authorization: Bearer bench-token' -H 'User-Agent: QEL-CLI/bench' http://127.0.0.1:$port_big$path?bindingId=bind"

# Both must produce the served bytes before anything is timed.
eval "$raw_cmd" >/dev/null
eval "$curl_cmd"
cmp -s "$work/big.eml" "$work/out/qel.eml" && cmp -s "$work/big.eml" "$work/out/curl.eml" || { echo "downloads differ" >&2; exit 1; }

median() { hyperfine -N --warmup 3 --runs "${RUNS:-40}" --export-json "$work/$1.json" "$2" >/dev/null 2>&1 || hyperfine --warmup 3 --runs "${RUNS:-40}" --export-json "$work/$1.json" "$2" >/dev/null; python3 -c "import json;print(json.load(open('$work/$1.json'))['results'][0]['median'])"; }
t_curl=$(median curl "$curl_cmd")
t_raw=$(median raw "$raw_cmd")

rss_big=$(/usr/bin/time -f %M $raw_cmd 2>&1 >/dev/null | tail -n1)
config "$port_small"
rss_small=$(/usr/bin/time -f %M $raw_cmd 2>&1 >/dev/null | tail -n1)

python3 - "$t_raw" "$t_curl" "$rss_small" "$rss_big" <<'PY'
import sys
t_raw, t_curl = map(float, sys.argv[1:3])
print(f"qel mail raw 10 MiB median {t_raw*1e3:8.3f} ms   curl -o {t_curl*1e3:8.3f} ms   ratio {t_raw/t_curl:5.2f}")
print(f"qel mail raw peak RSS: 1 MiB message {sys.argv[3]} KiB, 10 MiB message {sys.argv[4]} KiB")
PY
row "\`qel mail raw\` of 10 MiB vs \`curl -o\` (medians of ${RUNS:-40} runs each)" "$(python3 -c "print(f'{$t_raw/$t_curl:.2f}x')")" \
  "qel $(python3 -c "print(f'{$t_raw*1e3:.0f}')") ms, curl $(python3 -c "print(f'{$t_curl*1e3:.0f}')") ms" ""
row "\`qel mail raw\` peak RSS, 10 MiB message" "$rss_big KiB" "1 MiB message: $rss_small KiB" "does not grow with the message"
