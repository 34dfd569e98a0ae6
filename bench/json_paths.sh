#!/usr/bin/env bash
# Peak RSS and wall time of the service client's JSON path (`qel secrets
# list` printing a metadata answer near its 1 MiB bound, held as a value tree)
# and Mail's (`qel mail read`, held as a compact document, of a message
# document near its 8 MiB bound, once with many small members and once with
# one long text). Each is set against the same command on a tiny answer, so
# that the growth over the process's own footprint can be compared with the
# document's size, and `jq -S .` on the same bytes is timed beside it.
#
# Uses the qel in $QEL_BUILD_DIR (default build/); QEL_BENCH_QEL measures
# another binary. RUNS sets the runs per command (default 7).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/row.sh"
dir=${QEL_BUILD_DIR:-$root/build}
qel=${QEL_BENCH_QEL:-$dir/qel}
[ -x /usr/bin/time ] || apt-get install -y -qq time >/dev/null
work=$(mktemp -d)
servers=()
trap 'for s in "${servers[@]}"; do kill "$s" 2>/dev/null || true; done; rm -rf "$work"' EXIT
umask 077

python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
def put(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, 'w').write(text)
def message(box, **extra):
    doc = {"message": {"id": "m1", "mailboxId": box, "subject": "Quarterly report",
                       "body": {"text": "Hello", "htmlSource": "", "truncated": False}}}
    doc["message"].update(extra)
    return doc
def fill(limit, make):
    items, size, i = [], 0, 0
    while True:
        item = make(i)
        n = len(json.dumps(item, separators=(',', ':'))) + 1
        if size + n > limit:
            return items
        items.append(item)
        size += n
        i += 1
mail = '/api/mail/agent/mailboxes/%s/messages/m1'
# The tiny answers: the process's own footprint.
put(work + '/tiny/api/secrets', '{"secrets":[{"id":"sec_1","name":"API_KEY","createdAt":1765000000000}]}')
put(work + '/tiny' + mail % 'box', json.dumps(message('box'), separators=(',', ':')))
# Secrets metadata just under the service client's 1 MiB bound.
secrets = fill(1048576 - 64, lambda i: {
    "id": "sec_%08d" % i, "name": "SERVICE_%d_API_KEY" % i, "createdAt": 1765000000000 + i,
    "updatedAt": 1765000000000 + 2 * i, "version": i % 7, "tags": ["prod", "team-%d" % (i % 13)],
    "rotation": None, "shared": i % 2 == 0, "value": "never-printed"})
put(work + '/large/api/secrets', json.dumps({"secrets": secrets}, separators=(',', ':')))
# Mail documents under the 8 MiB read bound (the re-encoding must fit too).
limit = 8388608 - 262144
attachments = fill(limit - 512, lambda i: {
    "id": "att_%07d" % i, "filename": "scan-%d.pdf" % i, "contentType": "application/pdf",
    "size": 1000 + i, "inline": False, "sha256": "%064x" % i})
put(work + '/large' + mail % 'many', json.dumps(message('many', attachments=attachments), separators=(',', ':')))
line = "The quarterly figures are attached; see line %d.\n"
text, i = [], 0
while sum(map(len, text)) < limit - 2048:
    text.append(line % i)
    i += 1
doc = message('text')
doc["message"]["body"]["text"] = ''.join(text)
put(work + '/large' + mail % 'text', json.dumps(doc, separators=(',', ':')))
PY

# serve ROOT: answers GET PATH with ROOT/PATH as application/json, query ignored.
serve() {
  python3 - "$1" >"$1.port" 2>/dev/null <<'PY' &
import http.server, sys, urllib.parse
root = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        try:
            body = open(root + urllib.parse.urlsplit(self.path).path, 'rb').read()
            self.send_response(200)
        except OSError:
            body = b'{}'
            self.send_response(404)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
  servers+=($!)
  for _ in $(seq 100); do [ -s "$1.port" ] && return; sleep 0.1; done
  echo "server for $1 did not start" >&2
  exit 1
}
serve "$work/tiny"
serve "$work/large"
export HOME=$work
machine() {
  printf '{"url":"http://127.0.0.1:%s","token":"bench-token"}' "$(cat "$work/$1.port")" >"$work/$1.json"
  echo "$work/$1.json"
}
tiny_config=$(machine tiny)
large_config=$(machine large)

runs=${RUNS:-7}
# measure CONFIG ARGS...: "median_wall_seconds peak_rss_kib output_bytes"
measure() {
  local config=$1; shift
  : >"$work/t"
  QEL_CONFIG_FILE=$config "$@" >"$work/out"
  for _ in $(seq "$runs"); do
    QEL_CONFIG_FILE=$config /usr/bin/time -f '%e %M' -o "$work/one" "$@" >/dev/null
    cat "$work/one" >>"$work/t"
  done
  python3 - "$work/t" "$(stat -c %s "$work/out")" <<'PY'
import sys, statistics
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
print(statistics.median(r[0] for r in rows), int(max(r[1] for r in rows)), sys.argv[2])
PY
}
report() {  # name, document, baseline_kib, wall, rss_kib, out_bytes, jq_wall
  python3 - "$@" <<'PY'
import os, sys
name, doc, base, wall, rss, out, jq = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7])
b = os.path.getsize(doc)
grow = (rss - base) * 1024
print(f"{name:26} document {b/1048576:5.2f} MiB  output {out/1048576:5.2f} MiB  wall {wall*1e3:6.0f} ms (jq -S . {jq*1e3:5.0f} ms)"
      f"  peak RSS {rss/1024:6.1f} MiB = tiny answer {base/1024:5.1f} MiB + {grow/1048576:5.1f} MiB ({grow/b:4.2f}x document)")
print(f"`{name}` of a {b/1048576:.1f} MiB answer: peak RSS growth over a tiny answer / document size\t{grow/b:.2f}x"
      f"\twall {wall*1e3:.0f} ms, jq -S . {jq*1e3:.0f} ms\t", file=open(os.environ.get("QEL_BENCH_TABLE") or os.devnull, "a"))
PY
}
jq_wall() {
  : >"$work/j"
  for _ in $(seq "$runs"); do /usr/bin/time -f '%e' -o "$work/one" jq -S . "$1" >/dev/null; cat "$work/one" >>"$work/j"; done
  python3 -c "import statistics,sys;print(statistics.median(float(l) for l in open(sys.argv[1]) if l.strip()))" "$work/j"
}

mailpath=api/mail/agent/mailboxes/%s/messages/m1
read -r _ base_list _ < <(measure "$tiny_config" "$qel" secrets list)
read -r _ base_mail _ < <(measure "$tiny_config" "$qel" mail read box m1 --binding bind)

doc=$work/large/api/secrets
read -r t m o < <(measure "$large_config" "$qel" secrets list)
report "qel secrets list" "$doc" "$base_list" "$t" "$m" "$o" "$(jq_wall "$doc")"
for box in many text; do
  doc=$work/large/$(printf "$mailpath" "$box")
  read -r t m o < <(measure "$large_config" "$qel" mail read "$box" m1 --binding bind)
  report "qel mail read ($box)" "$doc" "$base_mail" "$t" "$m" "$o" "$(jq_wall "$doc")"
done
