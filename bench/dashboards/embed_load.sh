#!/usr/bin/env bash
# A cached embed image against GET /healthz on the same engine: `orvanel
# serve` on a ClickHouse stand-in started here, one dashboard with one panel
# and one embed link, then wrk on loopback for each path (both public, both
# through the same middleware), the two in turns for ROUNDS rounds (5) of
# SECS seconds each (3), with their ratio line. Goal: the image serves at
# least 0.5x the requests per second of /healthz.
#   bench/dashboards/embed_load.sh [build-dir] [seconds]      (default: build, SECS)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
secs=${2:-${SECS:-3}}
rounds=${ROUNDS:-5}
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "build orvanel first (scripts/build orvanel)"; exit 1; }
export ORVANEL_CHDB_LIBRARY=${ORVANEL_CHDB_LIBRARY:-$root/.deps/chdb/libchdb.so}
. "$root/scripts/lib.sh"
cd "$root"

engine_work

engine_fixture "$work" "$bin"
serve_engine "$work" "$bin"

command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }
base=http://127.0.0.1:$engine_port
token=$(PYTHONPATH="$root/scripts" python3 - "$base" "$password" <<'PY'
import json, sys
from engine_client import Engine
base, password = sys.argv[1:3]

engine = Engine(base, timeout=120)
call = engine.call

cookie = engine.sign_in("root", password)
board = {"title": "Embed bench", "earliest": "-24h", "latest": "now", "private": True,
         "panels": [{"id": "n", "title": "Count", "type": "single", "query": "| makeresults count=5 | stats count",
                     "layout": {"x": 0, "y": 0, "w": 6, "h": 4}}]}
st, data, _ = call("POST", "/api/dashboards", cookie, json.dumps(board))
if st != 201:
    sys.exit(f"create the dashboard: {st} {data[:300]!r}")
did = json.loads(data)["dashboard"]["id"]
st, data, _ = call("POST", f"/api/dashboards/{did}/embeds", cookie, json.dumps({"panel": "n"}))
if st != 201:
    sys.exit(f"make the link: {st} {data[:300]!r}")
print(json.loads(data)["url"][len("/embed/"):])
PY
)
# The first request draws; the rest of the minute is served from the cache.
curl -fsS -o /dev/null "$base/embed/$token.svg"
rate() {
  local out
  out=$(wrk -t2 -c16 -d"${secs}s" "$1")
  if grep -q "Non-2xx" <<<"$out"; then echo "$1 answered errors: $out" >&2; exit 1; fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
# A round's line: the image's requests/s, then /healthz's.
rounds_in_turns "$rounds" "$work/rounds" 'rate "$base/embed/$token.svg"' 'rate "$base/healthz"'
echo "GET /healthz: $(cut -d' ' -f2 "$work/rounds" | median) requests/s"
echo "GET /embed/<token>.svg (cached): $(cut -d' ' -f1 "$work/rounds" | median) requests/s"
awk -v what="cached embed image/GET /healthz req/s" -f "$root/bench/ratio_line.awk" "$work/rounds"
if grep -q "${token#*.}" "$work/engine.log"; then echo "the link's secret is in the engine log"; exit 1; fi
