#!/usr/bin/env bash
# Two `orvanel serve` processes as the data nodes n1 and n2 of one cluster
# (a cluster file each under its own ORVANEL_ROOT), on one shared state
# table, with a 3-second lease: a search alerting every minute posts to a
# recording webhook once a minute, also while the leader is stopped with
# SIGSTOP across a minute's start; the retention apply runs on the holder
# only. Waits for about four minutes.
#   cmd/orvanel/cluster_lease_test.sh [build-dir]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "SKIP: orvanel is not built"; exit 77; }
[ -x "$build/standins/clickhouse/clickhouse-standin" ] || { echo "SKIP: no ClickHouse stand-in built"; exit 77; }
export ORVANEL_CHDB_LIBRARY=${ORVANEL_CHDB_LIBRARY:-$root/.deps/chdb/libchdb.so}
. "$root/scripts/lib.sh"
cd "$root"

engine_work engine2 hooks
export ORVANEL_STORE=clickhouse
engine_fixture "$work" "$bin"
# The shard's events as a replicated table would show them, in step: the
# stand-in has no replication, so the replica picker reads this override.
for q in "CREATE DATABASE IF NOT EXISTS standin_test" \
  "CREATE TABLE standin_test.replicas (database String, table String, is_readonly UInt8, absolute_delay UInt64, queue_size UInt32) ENGINE = Memory" \
  "INSERT INTO standin_test.replicas VALUES ('orvanel', 'events', 0, 0, 0)"; do
  curl -fsS -u orvanel:pw --data-binary "$q" "$ch/" >/dev/null
done

for n in n1 n2; do
  mkdir -p "$work/$n/etc/orvanel" "$work/$n/data"
  cat >"$work/$n/etc/orvanel/cluster.json" <<EOF
{"id":"0a1b2c3d4e5f","name":"lab","created":"2026-01-01T00:00:00Z","interserver":"enc:v1:eA",
 "nodes":[{"name":"n1","addr":"10.0.0.1","roles":["data"],"keeper_id":1,"shard":1,"added":"2026-01-01T00:00:00Z"},
          {"name":"n2","addr":"10.0.0.2","roles":["data"],"keeper_id":2,"shard":1,"added":"2026-01-01T00:00:00Z"}],
 "this":"$n"}
EOF
done
export ORVANEL_TEST_LEASE_TTL=3s ORVANEL_TEST_CLUSTER_EVERY=500ms ORVANEL_REQUEST_BUDGET=off
start_engine() {
  local n=$1 port=$2
  ORVANEL_ROOT=$work/$n ORVANEL_DATA=$work/$n/data ORVANEL_ADDR=127.0.0.1:$port \
    tied "$bin" serve --metrics-interval 0 >>"$work/$n.log" 2>&1 &
}
port1=$(free_port)
port2=$(free_port)
start_engine n1 "$port1"
engine=$!
start_engine n2 "$port2"
engine2=$!
for p in "$port1" "$port2"; do
  wait_until 120 'curl -sf -o /dev/null "http://127.0.0.1:$p/" || ! kill -0 "$engine" || ! kill -0 "$engine2"' || true
done
kill -0 "$engine" && kill -0 "$engine2" || { echo "an engine did not start"; tail -20 "$work"/n*.log; exit 1; }

tied /usr/bin/python3 internal/notify/testdata/webhook_recorder.py --port-file "$work/hooks.port" \
  --records "$work/posts" >"$work/hooks.log" 2>&1 &
hooks=$!
wait_until 120 '[ -s "$work/hooks.port" ]' || { cat "$work/hooks.log"; exit 1; }

PYTHONPATH="$root/scripts" python3 - "$port1" "$port2" "$password" "$(cat "$work/hooks.port")" "$work" \
  "$engine" "$engine2" <<'PY'
import json, os, signal, sys, time
from engine_client import Engine
port1, port2, password, hooks, work, pid1, pid2 = sys.argv[1:8]
pids = {"n1": int(pid1), "n2": int(pid2)}

engine = Engine(f"http://127.0.0.1:{port1}", timeout=60)
cookie = engine.sign_in("root", password)

def call(method, path, body=None):
    st, data, _ = engine.call(method, path, cookie, json.dumps(body) if body is not None else None)
    if st >= 300:
        sys.exit(f"{method} {path}: {st} {data[:300]!r}")
    return json.loads(data) if data else None

# The recorder listens on loopback: an internal service for webhooks.
eg = call("GET", "/api/egress")["egress"]
call("PUT", "/api/egress", {"mode": eg.get("mode", "environment"), "version": eg["version"],
                            "policy": {"internal": [{"match": "127.0.0.0/8"}]}})
call("POST", "/api/saved", {
    "title": "every minute", "query": "| makeresults count=1", "earliest": "-1m", "latest": "now",
    "schedule": {"cron": "* * * * *", "enabled": True},
    "alert": {"condition": "results", "severity": "high",
              "actions": [{"type": "webhook", "url": f"http://127.0.0.1:{hooks}/ok/lease"}]}})

def leader():
    """The node whose log last said it leads and has not said since it no longer does."""
    now = []
    for n in ("n1", "n2"):
        with open(os.path.join(work, n + ".log")) as f:
            said = [l for l in f if "leads the cluster" in l]
        if said and "no longer" not in said[-1]:
            now.append(n)
    return now[0] if len(now) == 1 else None

def count():
    try:
        with open(os.path.join(work, "posts")) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0

# Three whole minutes, each post counted in the minute it arrived; in the
# second the leader is stopped from 10 s before its start to 15 s after.
start = (int(time.time()) // 60 + 1) * 60
if start - time.time() < 20:
    start += 60
# Counted from 5 s before the first minute, so its post cannot slip by.
while time.time() < start - 5:
    time.sleep(0.2)
arrived, seen, stopped = {}, count(), None
while time.time() < start + 180:
    now = time.time()
    if stopped is None and now >= start + 50:
        # The logs may be caught between one holder's "no longer" and the
        # next one's lease (a loaded host renews late): looked at again
        # for a while, before the minute's start at +60.
        # short wait: the stop must come before the minute's start
        looked_until = time.time() + 8
        while not (stopped := leader()) and time.time() < looked_until:
            time.sleep(0.2)
        if not stopped:
            sys.exit("no single leader")
        os.kill(pids[stopped], signal.SIGSTOP)
        print(f"stopped the leader {stopped} at {time.strftime('%H:%M:%S')}", flush=True)
    if stopped and now >= start + 75 and pids.get(stopped):
        os.kill(pids.pop(stopped), signal.SIGCONT)
    c = count()
    if c > seen:
        m = int(now) // 60 * 60
        arrived[m] = arrived.get(m, 0) + c - seen
        seen = c
    time.sleep(0.2)
minutes = {m: arrived.get(m, 0) for m in (start, start + 60, start + 120)}
print("posts per minute:", {time.strftime("%H:%M", time.gmtime(m)): c for m, c in minutes.items()})
print("took the lease: n1", open(os.path.join(work, "n1.log")).read().count("this engine leads the cluster"),
      "times, n2", open(os.path.join(work, "n2.log")).read().count("this engine leads the cluster"), "times")
if any(c != 1 for c in minutes.values()):
    sys.exit("expected one post a minute")

# The retention apply (its first pass comes 10 s after the start) runs on
# the node that held the lease then, and only there.
applies = {}
for n in ("n1", "n2"):
    leads = False
    with open(os.path.join(work, n + ".log")) as f:
        for line in f:
            if "this engine leads the cluster" in line:
                leads = True
            elif "this engine no longer leads the cluster" in line or "leader lease" in line:
                leads = False
            elif "retention applied" in line:
                applies.setdefault(n, []).append(leads)
print("retention applied:", applies)
if sum(len(v) for v in applies.values()) != 1 or not all(all(v) for v in applies.values()):
    sys.exit("expected the retention apply once, on the lease holder")
PY
