#!/usr/bin/env bash
# A scheduled report against the export of the same dashboard: `orvanel
# serve` on a ClickHouse stand-in started here, mail pointed at an aiosmtpd
# peer on loopback, a dashboard of six panels with a report every minute.
# Measures the time from the report's minute to its message at the peer
# against an export of the same dashboard just before that minute, the two
# in turns for ROUNDS rounds (3), with their ratio line. Goal: at most 1.2x.
# Takes a minute or two a round (it waits for the minute).
#   bench/dashboards/report_run.sh [build-dir]      (default: build; ROUNDS=3)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "build orvanel first (scripts/build orvanel)"; exit 1; }
export ORVANEL_CHDB_LIBRARY=${ORVANEL_CHDB_LIBRARY:-$root/.deps/chdb/libchdb.so}
. "$root/scripts/lib.sh"
cd "$root"

engine_work peer

engine_fixture "$work" "$bin"
serve_engine "$work" "$bin"

start_smtp_peer "$work"

PYTHONPATH="$root/scripts" python3 - "http://127.0.0.1:$engine_port" "$password" "$(cat "$work/smtp.port")" "$work/messages" \
  "${ROUNDS:-3}" "$work/rounds" <<'PY'
import json, sys, time
from engine_client import Engine, report_dashboard
base, password, smtp_port, messages, rounds, out = sys.argv[1:7]

engine = Engine(base, timeout=300)
call = engine.call

cookie = engine.sign_in("root", password)
did = report_dashboard(engine, cookie, smtp_port)

def export():
    t = time.monotonic()
    st, data, _ = call("GET", f"/api/dashboards/{did}/export?format=pdf", cookie)
    if st != 200:
        sys.exit(f"export: {st} {data[:300]!r}")
    return time.monotonic() - t

export()  # warm

def count():
    try:
        with open(messages) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0

# The time from the next whole minute after now to its message, after an
# export: a round's line, the report's seconds then the export's.
def report():
    seen = count()
    minute = (int(time.time()) // 60 + 1) * 60
    while count() == seen:
        if time.time() > minute + 150:
            sys.exit("no report arrived")
        time.sleep(0.01)
    arrived = time.time()
    if arrived < minute:  # a minute already under way when the count was taken
        seen = count()
        minute += 60
        while count() == seen:
            time.sleep(0.01)
        arrived = time.time()
    return arrived - minute

with open(out, "w") as f:
    for _ in range(int(rounds)):
        ref = export()
        run = report()
        print(f"export PDF (same dashboard) {ref * 1000:.0f} ms; report: minute to message at the peer {run * 1000:.0f} ms")
        f.write(f"{run} {ref}\n")
PY
awk -v what="scheduled report/export of its dashboard, times" -f "$root/bench/ratio_line.awk" "$work/rounds"
