#!/usr/bin/env bash
# Prints every answer of this directory through `qel ai request` of the qel
# binary given (served from a loopback HTTP server) and writes what it printed
# as NAME.out, or as NAME.sha256 (digest and length) when larger than 64 KiB.
#   make.sh QEL_BINARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
qel=$(realpath "$1")
work=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www/api/ai/v1/requests"
cp "$here"/*.json "$work/www/api/ai/v1/requests/"
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
(cd "$work/www" && exec python3 -m http.server "$port" --bind 127.0.0.1 >/dev/null 2>&1) &
server=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
export HOME=$work QEL_AI_CONFIG_FILE=$work/ai.json QEL_AI_ORIGIN=http://127.0.0.1:$port
export QEL_AI_API_KEY=qel_ai_$(printf 'b%.0s' $(seq 43))
for f in "$here"/*.json; do
  name=$(basename "$f" .json)
  "$qel" ai request "$name.json" >"$work/out"
  rm -f "$here/$name.out" "$here/$name.sha256"
  if [ "$(stat -c %s "$work/out")" -gt 65536 ]; then
    echo "$(sha256sum <"$work/out" | cut -d' ' -f1) $(stat -c %s "$work/out")" >"$here/$name.sha256"
  else
    cp "$work/out" "$here/$name.out"
  fi
done
