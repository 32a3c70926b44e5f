#!/usr/bin/env bash
# A dashboard export against its irreducible work: `orvanel serve` on a
# ClickHouse stand-in started here with 1 M synthetic events, a dashboard of
# ten panels (two timecharts, bar, pie, table, two singles, gauge, map by
# country, events) exported as PDF over -24h three times, against the same
# ten panel searches submitted through POST /api/v1/jobs two at a time, each
# waited for and its result read, one of each a round. Goal: export wall
# time at most 1.15x the reference. Prints both, the rounds' ratio line, and
# the render share the engine logs.
#   bench/dashboards/dashboard_export.sh [build-dir]      (default: build; EVENTS=1000000, ROUNDS=3)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "build orvanel first (scripts/build orvanel)"; exit 1; }
export ORVANEL_CHDB_LIBRARY=${ORVANEL_CHDB_LIBRARY:-$root/.deps/chdb/libchdb.so}
. "$root/scripts/lib.sh"
cd "$root"

engine_work

engine_fixture "$work" "$bin"
serve_engine "$work" "$bin"

EVENTS=${EVENTS:-1000000} ROUNDS=${ROUNDS:-3} PYTHONPATH="$root/scripts" python3 - "http://127.0.0.1:$engine_port" "$ch" "$password" "$work/engine.log" \
  "$work/rounds" <<'PY'
import json, os, sys, threading, time
import engine_client
from engine_client import Engine

base, ch, password, log, rounds = sys.argv[1:6]

def ch_exec(sql):
    engine_client.ch_exec(ch, sql)

engine = Engine(base, timeout=300)
call = engine.call

cookie = engine.sign_in("root", password)

countries = ["Germany", "France", "Brazil", "India", "Japan", "Kenya", "Canada", "Chile"]
ch_exec("INSERT INTO orvanel.events (_time, _indextime, index, host, source, sourcetype, _raw, fields) "
        "SELECT now64(3) - toIntervalSecond(number % 86000), now64(3), 'web', concat('h-', toString(number % 64)), "
        "'s', 'access', concat('GET /p', toString(number % 97), ' ', toString(200 + (number % 5) * 100), ' ', "
        f"arrayElement([{', '.join(repr(c) for c in countries)}], 1 + number % 8)), CAST('{{}}', 'JSON') "
        f"FROM numbers({int(os.environ['EVENTS'])})")

def p(i, kind, query, x, y, opts=None):
    d = {"id": f"p{i}", "title": f"Panel {i} {kind}", "type": kind, "query": query,
         "layout": {"x": x, "y": y, "w": 6, "h": 4}}
    if opts:
        d["options"] = opts
    return d

panels = [
    p(1, "line", "index=web | timechart span=1h count", 0, 0),
    p(2, "area", "index=web | timechart span=1h limit=5 count by host", 6, 0),
    p(3, "bar", "index=web | stats count by host | sort - count | head 10", 0, 4),
    p(4, "pie", "index=web | rex \"GET /p(?<page>\\d+)\" | stats count by page | head 8", 6, 4),
    p(5, "table", "index=web | stats count by host | sort - count", 0, 8),
    p(6, "single", "index=web | stats count", 6, 8),
    p(7, "single", "index=web | stats dc(host) as hosts", 0, 12),
    p(8, "gauge", "index=web | stats count | eval pct=count/10000", 6, 12),
    p(9, "map", "index=web | rex \" (?<country>[A-Z][a-z]+)$\" | stats count by country", 0, 16),
    p(10, "events", "index=web | head 50", 6, 16),
]
board = {"title": "Export bench", "earliest": "-24h", "latest": "now", "private": True, "searches": [],
         "panels": panels}
st, data, _ = call("POST", "/api/dashboards", cookie, json.dumps(board))
if st != 201:
    sys.exit(f"create the dashboard: {st} {data[:300]!r}")
did = json.loads(data)["dashboard"]["id"]

def one_job(q):
    st, data, _ = call("POST", "/api/v1/jobs", cookie, json.dumps({"query": q, "earliest": "-24h", "wait_s": 120}))
    if st not in (200, 202):
        sys.exit(f"job: {st} {data[:300]!r}")
    job = json.loads(data)["job"]
    while job["state"] in ("queued", "running"):
        time.sleep(0.02)
        job = json.loads(call("GET", f"/api/v1/jobs/{job['id']}", cookie)[1])["job"]
    call("GET", f"/api/v1/jobs/{job['id']}/results?count=1000", cookie)
    call("DELETE", f"/api/v1/jobs/{job['id']}", cookie)

def reference():
    queue = [x["query"] for x in panels]
    lock = threading.Lock()
    def worker():
        while True:
            with lock:
                if not queue:
                    return
                q = queue.pop(0)
            one_job(q)
    t = time.monotonic()
    ws = [threading.Thread(target=worker) for _ in range(2)]
    for w in ws: w.start()
    for w in ws: w.join()
    return time.monotonic() - t

def export():
    t = time.monotonic()
    st, data, _ = call("GET", f"/api/dashboards/{did}/export?format=pdf&earliest=-24h", cookie)
    if st == 503:
        return None
    if st != 200:
        sys.exit(f"export: {st} {data[:300]!r}")
    return time.monotonic() - t, len(data)

reference()  # warm the caches both sides use
refs, exps = [], []
for _ in range(int(os.environ["ROUNDS"])):
    refs.append(reference())
    e = export()
    if e is None:
        print(f"reference (10 searches, 2 at a time): {[round(r*1000) for r in refs]} ms")
        sys.exit("export: 503, the renderer is not wired into this engine")
    exps.append(e)
ref = sorted(refs)[len(refs) // 2]
exp = sorted(e[0] for e in exps)[len(exps) // 2]
print(f"reference (10 searches, 2 at a time): median {ref*1000:.0f} ms of {[round(r*1000) for r in refs]}")
print(f"export PDF: median {exp*1000:.0f} ms of {[round(e[0]*1000) for e in exps]}, {exps[0][1]} bytes")
with open(rounds, "w") as f:
    for e, r in zip(exps, refs):
        f.write(f"{e[0]:.4f} {r:.4f}\n")
render = [l for l in open(log) if "render" in l.lower()]
print("render lines in the engine log:", len(render))
for l in render[-3:]:
    print("  ", l.strip()[:200])
PY
awk -v what="dashboard PDF export/its ten searches as jobs" -f "$root/bench/ratio_line.awk" "$work/rounds"
