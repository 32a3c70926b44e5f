#!/usr/bin/env bash
# Agent batches through the engine against the same batches straight to the
# Vector stand-in's agents source (acknowledgements on, a blackhole behind
# it): gzip batches of 1,000 events of about 300 bytes from 8 concurrent
# senders, each direct send polling its acknowledgement as the engine does,
# the two in turns for ROUNDS rounds (5) of SECS seconds each (3). Prints
# events/s and CPU per event of each process (medians), a ratio line for each
# goal (the engine path at 0.7x the direct events/s or more; the engine's CPU
# per event at most 0.5x the stand-in's), and how often a send is refused
# busy with 40 senders (32 forwarder slots).
#   bench/agents/agent_intake.sh [build-dir]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
. "$root/bench/agents/agent_bench_lib.sh"
agent_bench_setup
secs=${SECS:-3}
rounds=${ROUNDS:-5}

start_agents

if [ -n "${PERF:-}" ]; then perf record -g -o "$PERF" -p "$engine_pid" 2>/dev/null & pids+=($!); fi
python3 - "$src_port" "$api_port" "$token" "$cred" "$secs" "$vector_pid" "$engine_pid" "$rounds" "$work" <<'PY'
import gzip, http.client, json, os, statistics, sys, threading, time, uuid
src, api, token, cred, secs, vector_pid, engine_pid, rounds, work = sys.argv[1:10]
src, api, secs, rounds = int(src), int(api), float(secs), int(rounds)
hz = os.sysconf("SC_CLK_TCK")

def cpu(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / hz

pad = "x" * 240
now = int(time.time())
def lines(kind):
    out = []
    for k in range(1000):
        raw = f"{k:04d} {pad}"
        if kind == "direct":
            out.append(json.dumps({"time": now, "host": "bench-host", "source": "agent:bench", "sourcetype": "bench",
                                   "index": "main", "event": raw, "fields": {"agent_id": "x", "agent_input": "bench"}}))
        else:
            out.append(json.dumps({"t": now, "r": raw, "i": "bench", "st": "bench"}))
    return gzip.compress(("\n".join(out) + "\n").encode(), 1)
bodies = {"direct": lines("direct"), "engine": lines("engine")}

def direct(conn, channel):
    h = {"Authorization": "Splunk " + token, "X-Splunk-Request-Channel": channel, "Content-Encoding": "gzip"}
    conn.request("POST", "/services/collector/event", bodies["direct"], h)
    r = conn.getresponse(); body = r.read()
    if r.status != 200: return r.status
    ack = json.loads(body).get("ackId")
    wait = 0.05
    while ack is not None:
        conn.request("POST", "/services/collector/ack", json.dumps({"acks": [ack]}), h | {"Content-Encoding": "identity"})
        r = conn.getresponse(); a = json.loads(r.read())
        if a.get("acks", {}).get(str(ack)): break
        time.sleep(wait); wait = min(wait * 2, 0.8)
    return 200

def engine(conn, _):
    conn.request("POST", "/api/agent/v1/events", bodies["engine"],
                 {"Authorization": "Bearer " + cred, "Content-Encoding": "gzip"})
    r = conn.getresponse(); r.read()
    return r.status

def load(name, fn, port, senders, seconds):
    counts = {"ok": 0, "busy": 0, "other": 0}
    lock = threading.Lock()
    end = time.time() + seconds
    def run():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        channel = str(uuid.uuid4())
        while time.time() < end:
            s = fn(conn, channel)
            with lock:
                counts["ok" if s == 200 else "busy" if s == 503 else "other"] += 1
    cv, ce = cpu(vector_pid), cpu(engine_pid)
    t0 = time.time()
    ts = [threading.Thread(target=run) for _ in range(senders)]
    for t in ts: t.start()
    for t in ts: t.join()
    took = time.time() - t0
    return counts, counts["ok"] * 1000 / took, cpu(vector_pid) - cv, cpu(engine_pid) - ce, took

load("warm", engine, api, 2, 1)
# A round's lines: the engine path's events/s then the direct one's, and the
# engine's CPU per event then the stand-in's.
eps, cpus, rows = open(f"{work}/eps.rounds", "w"), open(f"{work}/cpu.rounds", "w"), []
for _ in range(rounds):
    c1, d_eps, d_vcpu, _, d_t = load("direct", direct, src, 8, secs)
    c2, e_eps, e_vcpu, e_cpu, e_t = load("engine", engine, api, 8, secs)
    d_events, e_events = c1["ok"] * 1000, c2["ok"] * 1000
    vec_ns = d_vcpu / max(d_events, 1) * 1e9
    eng_ns = e_cpu / max(e_events, 1) * 1e9
    rows.append((d_eps, vec_ns, e_eps, eng_ns, e_vcpu / max(e_events, 1) * 1e9, c1, c2))
    eps.write(f"{e_eps} {d_eps}\n")
    cpus.write(f"{eng_ns} {vec_ns}\n")
eps.close()
cpus.close()
med = lambda i: statistics.median_high(r[i] for r in rows)
print(f"direct to the stand-in: {med(0):10.0f} events/s; stand-in {med(1):.0f} ns CPU/event  {rows[-1][5]}")
print(f"through the engine:     {med(2):10.0f} events/s; engine {med(3):.0f} ns CPU/event, "
      f"stand-in {med(4):.0f} ns  {rows[-1][6]}  (medians of {rounds} rounds)")
c3, _, _, _, _ = load("forty", engine, api, 40, secs / 2)
sends = sum(c3.values())
print(f"40 senders: {c3['busy']} of {sends} sends refused busy ({100 * c3['busy'] / max(sends, 1):.1f}%), other {c3['other']}")
PY
awk -v what="agent batches through the engine/direct to the stand-in events/s" -f "$root/bench/ratio_line.awk" "$work/eps.rounds"
awk -v what="engine/stand-in CPU per event" -f "$root/bench/ratio_line.awk" "$work/cpu.rounds"
