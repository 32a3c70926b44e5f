#!/usr/bin/env bash
# Two `orvanel serve` processes over one data directory, both running the
# report loop (there is no cluster yet, so both lead): a report due every
# minute is still mailed once a minute, to an aiosmtpd peer on loopback.
# Waits for two whole minutes.
#   internal/dashboard/api/two_engines_test.sh [build-dir]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build}
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "SKIP: orvanel is not built"; exit 77; }
[ -x "$build/standins/clickhouse/clickhouse-standin" ] || { echo "SKIP: no ClickHouse stand-in built"; exit 77; }
/usr/bin/python3 -c "import aiosmtpd" 2>/dev/null || { echo "SKIP: python3-aiosmtpd is not installed"; exit 77; }
export ORVANEL_CHDB_LIBRARY=${ORVANEL_CHDB_LIBRARY:-$root/.deps/chdb/libchdb.so}
. "$root/scripts/lib.sh"
cd "$root"

engine_work engine2 peer

engine_fixture "$work" "$bin"
serve_engine "$work" "$bin"
engine2_port=$(free_port)
ORVANEL_ADDR=127.0.0.1:$engine2_port ORVANEL_REQUEST_BUDGET=off tied "$bin" serve >"$work/engine2.log" 2>&1 &
engine2=$!
wait_until 120 'curl -sf -o /dev/null "http://127.0.0.1:$engine2_port/" || ! kill -0 "$engine2"' || true
kill -0 "$engine2" || { echo "the second engine did not start"; cat "$work/engine2.log"; exit 1; }

start_smtp_peer "$work"

PYTHONPATH="$root/scripts" python3 - "http://127.0.0.1:$engine_port" "$password" "$(cat "$work/smtp.port")" "$work/messages" <<'PY'
import json, sys, time
from engine_client import Engine, report_dashboard
base, password, smtp_port, messages = sys.argv[1:5]

engine = Engine(base, timeout=300)
call = engine.call

cookie = engine.sign_in("root", password)
did = report_dashboard(engine, cookie, smtp_port)

def count():
    try:
        with open(messages) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0

# The two whole minutes that begin in the window: two messages, not four.
start = (int(time.time()) // 60 + 1) * 60
if start - time.time() < 5:
    start += 60
while time.time() < start - 3:
    time.sleep(0.1)
before = count()
while time.time() < start + 110:
    time.sleep(0.5)
got = count() - before
print(f"messages in two minutes with two engines: {got}")
if got != 2:
    sys.exit("expected 2 messages")
PY
