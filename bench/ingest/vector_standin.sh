#!/usr/bin/env bash
# The Vector stand-in's throughput: events/s from the event-collector source
# through one remap into the ClickHouse stand-in (answered once buffered,
# counted once in the table), against a direct JSONEachRow insert of the same
# rows into the same stand-in, one of each a round for ROUNDS rounds (3),
# with their ratio line. Goal: at least 0.85x.
#   bench/ingest/vector_standin.sh [build-dir]     EVENTS=200000 BATCH=500 SENDERS=4 ROUNDS=3
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
. scripts/lib.sh
export ORVANEL_BUILD_DIR=${1:-build}
vector=$(vector_binary)
[ -x "$vector" ] || { echo "build the stand-in first (scripts/build vector-standin)"; exit 1; }
events=${EVENTS:-200000}
batch=${BATCH:-500}
senders=${SENDERS:-4}

work=$(mktemp -d /tmp/vector-bench.XXXXXX)
CLICKHOUSE_PID=""
VECTOR_PID=""
cleanup() { stop_pid "$VECTOR_PID"; stop_pid "$CLICKHOUSE_PID"; rm -rf "$work"; }
trap cleanup EXIT
ch_port=$(free_port)
start_clickhouse "$ch_port" "$work/ch" --user "orvanel:pw"
ch="http://127.0.0.1:$ch_port"
sql() { curl -fsS -u orvanel:pw --data-binary "$1" "$ch/"; }
sql "CREATE DATABASE IF NOT EXISTS orvanel"
for t in events events_direct; do
  sql "CREATE TABLE orvanel.$t (\`_time\` DateTime64(3, 'UTC'), \`_indextime\` DateTime64(3, 'UTC'), \`index\` LowCardinality(String), \`host\` LowCardinality(String), \`source\` String, \`sourcetype\` LowCardinality(String), \`_raw\` String, \`fields\` JSON) ENGINE = MergeTree ORDER BY (\`index\`, \`sourcetype\`, \`_time\`)"
done

hec_port=$(free_port)
metrics_port=$(free_port)
echo '{"ch_password": "pw", "tok": "benchtoken"}' > "$work/secrets.json"
cat > "$work/vector.yaml" <<YAML
data_dir: "$work/data"
secret:
  orvanel:
    type: "file"
    path: "$work/secrets.json"
sources:
  in_hec:
    type: "splunk_hec"
    address: "127.0.0.1:$hec_port"
    valid_tokens:
      - "SECRET[orvanel.tok]"
    store_hec_token: true
  vector_metrics:
    type: "internal_metrics"
transforms:
  finalize:
    type: "remap"
    inputs:
      - "in_hec"
    source: |
      if ._time == null { ._time = .timestamp }
      if .index == null { .index = del(.splunk_index) }
      if .index == null { .index = "main" }
      if .host == null { .host = "unknown" }
      fields = object(.fields) ?? {}
      fields.input_id = "bench"
      . = {"_time": ._time, "_indextime": now(), "index": .index, "host": .host, "source": "bench",
           "sourcetype": "bench", "_raw": .message, "fields": fields}
sinks:
  clickhouse:
    type: "clickhouse"
    inputs:
      - "finalize"
    endpoint: "$ch"
    database: "orvanel"
    table: "events"
    skip_unknown_fields: true
    date_time_best_effort: true
    auth:
      strategy: "basic"
      user: "orvanel"
      password: "SECRET[orvanel.ch_password]"
    batch:
      timeout_secs: 1
      max_events: 10000
    buffer:
      type: "disk"
      max_size: 1073741824
      when_full: "block"
    acknowledgements:
      enabled: true
  vector_metrics_out:
    type: "prometheus_exporter"
    inputs:
      - "vector_metrics"
    address: "127.0.0.1:$metrics_port"
YAML
"$vector" --config "$work/vector.yaml" 2>"$work/vector.log" &
VECTOR_PID=$!
wait_until 120 'curl -fsS "http://127.0.0.1:$metrics_port/metrics" >/dev/null 2>&1'
kill -0 "$VECTOR_PID" 2>/dev/null || { echo "the stand-in did not start:"; cat "$work/vector.log"; exit 1; }

ROUNDS=${ROUNDS:-3} ROUNDS_FILE=$work/rounds PYTHONPATH="$root/bench/ingest" python3 - "$hec_port" "$ch_port" "$events" "$batch" "$senders" \
  "$VECTOR_PID" "$CLICKHOUSE_PID" <<'PY'
import base64, gzip, http.client, json, os, sys, time
from ingest_drive import cpu, insert_all, send_all
hec, ch, total, batch, senders, vector_pid, ch_pid = (int(a) for a in sys.argv[1:8])
auth = "Basic " + base64.b64encode(b"orvanel:pw").decode()

def line(i):
    return f"2026-12-01T10:00:{i % 60:02d}Z host{i % 50} GET /item/{i} 200 user=u{i % 1000} bytes={i * 7 % 9000}"

def count(table):
    c = http.client.HTTPConnection("127.0.0.1", ch)
    c.request("POST", "/", f"SELECT count() FROM orvanel.{table}", {"Authorization": auth})
    return int(c.getresponse().read())

def wait(table, want):
    while count(table) < want:
        time.sleep(0.05)

rounds = int(os.environ.get("ROUNDS", "3"))
rows = [json.dumps({"_time": f"2026-12-01T10:00:{i % 60:02d}Z", "_indextime": "2026-12-01T10:00:00Z", "index": "web",
                    "host": f"host{i % 50}", "source": "bench", "sourcetype": "bench", "_raw": line(i),
                    "fields": {"input_id": "bench"}}) for i in range(total)]
bodies = [gzip.compress(("\n".join(rows[s:s + 10000]) + "\n").encode(), 1) for s in range(0, total, 10000)]
q = "/?query=" + "INSERT%20INTO%20orvanel.events_direct%20FORMAT%20JSONEachRow&input_format_skip_unknown_fields=1&date_time_input_format=best_effort"

def via_standin(r):
    # Collector requests of `batch` events; the bodies made before the clock
    # starts, as the direct inserts' are. Each round adds total rows.
    chunks = ["".join(json.dumps({"event": line(i), "host": f"host{i % 50}", "index": "web",
                                  "time": 1764583200 + i % 60})
                      for i in range(s, min(s + batch, total))) for s in range(0, total, batch)]
    start = time.time()
    send_all(hec, chunks, {"Authorization": "Splunk benchtoken", "X-Splunk-Request-Channel": "bench"}, senders)
    answered = time.time() - start
    wait("events", total * (r + 1))
    return answered, time.time() - start

def direct_insert():
    # The same rows as JSONEachRow inserts of 10000, gzip, `senders` at a time.
    start = time.time()
    insert_all(ch, q, bodies, auth, senders)
    return time.time() - start

# One of each a round; a round's line gives the two sides' events/s.
vector_cpu = ch_through_cpu = ch_direct_cpu = 0.0
lines = []
for r in range(rounds):
    cpu0 = (cpu(vector_pid), cpu(ch_pid))
    answered, through = via_standin(r)
    vector_cpu += cpu(vector_pid) - cpu0[0]
    ch_through_cpu += cpu(ch_pid) - cpu0[1]
    ch0 = cpu(ch_pid)
    direct = direct_insert()
    ch_direct_cpu += cpu(ch_pid) - ch0
    lines.append((total / through, total / direct))
    print(f"round {r + 1}: through the stand-in {total / through:,.0f} events/s (all answered after {answered:.2f}s, "
          f"all in the table after {through:.2f}s); direct insert {total / direct:,.0f} events/s ({direct:.2f}s)")
with open(os.environ["ROUNDS_FILE"], "w") as f:
    for a, b in lines:
        f.write(f"{a:.1f} {b:.1f}\n")
print(f"events: {total} in requests of {batch} from {senders} senders, {rounds} rounds")
us = lambda s: s * 1e6 / (total * rounds)
print(f"cpu per event: stand-in {us(vector_cpu):.1f} us, ClickHouse {us(ch_through_cpu):.1f} us through it, {us(ch_direct_cpu):.1f} us direct")
print(f"load average at the end: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
PY
awk -v what="Vector stand-in/direct insert events/s" -f "$root/bench/ratio_line.awk" "$work/rounds"
