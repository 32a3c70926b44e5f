#!/usr/bin/env bash
# The whole road of an event: sender -> the event-collector front -> the
# Vector stand-in on the configuration the engine renders (one hec input, the
# json sourcetype) -> the ClickHouse stand-in, counted by rows landed; against
# a direct JSONEachRow insert of the same finished rows into the same
# stand-in in the same run. Goal: at least 0.8x. Also the CPU per event of
# the front and of Vector against ClickHouse's own CPU per row of the direct
# insert (goal: at most 1.0x), and the load. The road and the direct insert
# run in turns, ROUNDS rounds (3), both tables emptied before each round (the
# direct insert takes the rows the first round landed); each goal's ratio
# line gives the median of the rounds' figures and their p25-p75.
#   bench/ingest/ingest_e2e.sh [build-dir]     EVENTS=200000 BATCH=500 SENDERS=4 ROUNDS=3
#   SKIP_FRONT=20000 sends straight to Vector's collector, to tell the
#   front's share from Vector's.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
. scripts/lib.sh
export ORVANEL_BUILD_DIR=${1:-build}
build=$ORVANEL_BUILD_DIR
case "$build" in /*) ;; *) build="$root/$build" ;; esac
vector=$(vector_binary)
orvanel=$build/cmd/orvanel/orvanel
front=$build/bench/hec_front_bench
for b in "$vector" "$orvanel" "$front"; do [ -x "$b" ] || { echo "build $b first"; exit 1; }; done
events=${EVENTS:-200000}
batch=${BATCH:-500}
senders=${SENDERS:-4}
rounds=${ROUNDS:-3}

work=$(mktemp -d /tmp/ingest-e2e.XXXXXX)
CLICKHOUSE_PID=""; VECTOR_PID=""; FRONT_PID=""
cleanup() { stop_pid "$FRONT_PID"; stop_pid "$VECTOR_PID"; stop_pid "$CLICKHOUSE_PID"; rm -rf "$work"; }
trap cleanup EXIT
ch_port=$(free_port)
start_clickhouse "$ch_port" "$work/ch" --user "orvanel:pw"
ch="http://127.0.0.1:$ch_port"
sql() { curl -fsS -u orvanel:pw --data-binary "$1" "$ch/"; }
sql "CREATE DATABASE IF NOT EXISTS orvanel"
sql "CREATE DATABASE IF NOT EXISTS orvanel_meta"
export ORVANEL_DATA=$work/data ORVANEL_CH_DSN="http://orvanel:pw@127.0.0.1:$ch_port"
(umask 077; head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$work/master.key"; echo >> "$work/master.key")
chmod 0400 "$work/master.key"
export ORVANEL_MASTER_KEY=$work/master.key
"$orvanel" dev load --drop >/dev/null
sql "TRUNCATE TABLE orvanel.events"
sql "CREATE TABLE orvanel.events_direct AS orvanel.events"

# A port P with P+20000 free: the front on P, Vector's collector on P+20000.
port=$(free_port)
metrics=$(free_port)
added=$("$orvanel" inputs add --type hec --id bench --port "$port" --bind 127.0.0.1 --sourcetype json --index web)
token=$(echo "$added" | awk '/HEC token/ {print $NF}')
mkdir -p "$work/vector" "$work/vdata"
"$orvanel" vector apply --no-validate --out "$work/vector" --vector-dir "$work/vector" --vector-data "$work/vdata" \
  --ch-endpoint "$ch" --ch-user orvanel --ch-password pw --metrics "127.0.0.1:$metrics" >/dev/null
VECTOR_LOG_FORMAT=json "$vector" --config "$work/vector/vector.yaml" 2>"$work/vector.log" &
VECTOR_PID=$!
wait_until 120 'curl -fsS "http://127.0.0.1:$metrics/metrics" >/dev/null 2>&1'
"$front" front "$port" "127.0.0.1:$((port + 20000))" "$token" 2>"$work/front.log" &
FRONT_PID=$!
wait_until 120 'curl -fsS -o /dev/null "http://127.0.0.1:$port/services/collector/health"'

PYTHONPATH="$root/bench/ingest" python3 - "$((port + ${SKIP_FRONT:-0}))" "$ch_port" "$events" "$batch" "$senders" "$token" "$FRONT_PID" "$VECTOR_PID" "$CLICKHOUSE_PID" "$rounds" <<'PY'
import base64, gzip, http.client, json, os, sys, time
from ingest_drive import cpu, insert_all, ratio_line, send_all
hec, ch, total, batch, senders = (int(a) for a in sys.argv[1:6])
token = sys.argv[6]
front_pid, vector_pid, ch_pid = (int(a) for a in sys.argv[7:10])
rounds = int(sys.argv[10])
auth = "Basic " + base64.b64encode(b"orvanel:pw").decode()

def event(i):
    return json.dumps({"user": f"u{i % 1000}", "path": f"/item/{i}", "status": 200, "bytes": i * 7 % 9000, "n": i})

def query(q):
    c = http.client.HTTPConnection("127.0.0.1", ch)
    c.request("POST", "/", q, {"Authorization": auth})
    r = c.getresponse(); return r.read()

def count(table):
    return int(query(f"SELECT count() FROM orvanel.{table}"))

all_chunks = ["".join(json.dumps({"event": event(i), "host": f"host{i % 50}", "time": 1764583200 + i % 60})
                      for i in range(s, min(s + batch, total))) for s in range(0, total, batch)]
headers = {"Authorization": "Splunk " + token}
if os.environ.get("SKIP_FRONT"):
    headers["X-Splunk-Request-Channel"] = "0aa0aa0a-0000-4000-8000-000000000001"

q = "/?query=" + "INSERT%20INTO%20orvanel.events_direct%20FORMAT%20JSONEachRow&date_time_input_format=best_effort"

def road():
    cpu0 = [cpu(p) for p in (front_pid, vector_pid, ch_pid)]
    start = time.time()
    send_all(hec, all_chunks, headers, senders)
    answered = time.time() - start
    while count("events") < total:
        time.sleep(0.05)
    through = time.time() - start
    return answered, through, [cpu(p) - c for p, c in zip((front_pid, vector_pid, ch_pid), cpu0)]

def direct_insert(bodies):
    ch0 = cpu(ch_pid)
    start = time.time()
    insert_all(ch, q, bodies, auth, senders)
    return time.time() - start, cpu(ch_pid) - ch0

print(f"events: {total} in requests of {batch} from {senders} senders, {rounds} rounds in turns")
bodies = None
rates, direct_rates, cpus, ch_direct_cpus = [], [], [], []
us = lambda s: s * 1e6 / total
for r in range(rounds):
    query("TRUNCATE TABLE orvanel.events")
    query("TRUNCATE TABLE orvanel.events_direct")
    answered, through, (front_cpu, vector_cpu, ch_through_cpu) = road()
    if bodies is None:
        # The same finished rows, as they landed, inserted directly.
        rows = query("SELECT * FROM orvanel.events FORMAT JSONEachRow SETTINGS output_format_json_quote_64bit_integers=0").decode().splitlines()
        bodies = [gzip.compress(("\n".join(rows[s:s + 10000]) + "\n").encode(), 1) for s in range(0, len(rows), 10000)]
    direct, ch_direct_cpu = direct_insert(bodies)
    rates.append(total / through); direct_rates.append(total / direct)
    cpus.append(front_cpu + vector_cpu); ch_direct_cpus.append(ch_direct_cpu)
    print(f"round {r + 1}: through the front and Vector {total / through:,.0f} events/s (all answered after {answered:.2f}s, "
          f"all in the table after {through:.2f}s); direct insert {total / direct:,.0f} events/s ({direct:.2f}s); "
          f"ratio {direct / through:.2f}x")
    print(f"round {r + 1}: cpu per event: front {us(front_cpu):.1f} us, Vector {us(vector_cpu):.1f} us, ClickHouse "
          f"{us(ch_through_cpu):.1f} us through them, {us(ch_direct_cpu):.1f} us direct; front + Vector against the "
          f"direct insert: {(front_cpu + vector_cpu) / max(ch_direct_cpu, 1e-9):.2f}x")
ratio_line("road/direct insert events per second (goal: at least 0.8x)", rates, direct_rates)
ratio_line("front + Vector/direct insert CPU per event (goal: at most 1.0x)", cpus, [max(c, 1e-9) for c in ch_direct_cpus])
print(f"load average at the end: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
PY
