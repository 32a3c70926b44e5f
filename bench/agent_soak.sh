#!/usr/bin/env bash
# The agent's loss rules under abuse: a writer at RATE numbered lines/s,
# logrotate every 20 s (create and copytruncate in turn), kill -9 of the
# agent every 45 s and of the receiver twice, for SECS seconds. Then: every
# line the receiver acknowledged is counted once or more, missing numbers are
# listed (they may lie only in copytruncate windows the agent reported), and
# duplicates are compared with one batch per kill.
#   bench/agent_soak.sh [build-dir]     SECS=300 RATE=2000
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
agent=$build/cmd/orvanel-agent/orvanel-agent
[ -x "$agent" ] || { echo "build orvanel-agent first (scripts/build orvanel-agent)"; exit 1; }
secs=${SECS:-300}
rate=${RATE:-2000}
work=$(mktemp -d)
. "$root/scripts/lib.sh"
port=$(free_port)
apid= spid= wpid=
cleanup() {
  for p in $apid $spid $wpid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
log=$work/app.log
: > "$log"
sink() { python3 "$root/bench/agent_sink.py" "$log" on "$work/got" "$port" > "$work/sink.out" 2>&1 & spid=$!; }
run_agent() { "$agent" run --config "$work/agent.json" --state "$work/state" --root "$work/opt" 2>> "$work/agent.log" & apid=$!; }
printf '{"servers":["http://127.0.0.1:%s"],"enroll_key":"qve_soak"}\n' "$port" > "$work/agent.json"
sink
sleep 1
run_agent
python3 - "$log" "$rate" "$secs" <<'PY' &
import sys, time
path, rate, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
n, t0 = 0, time.time()
while time.time() - t0 < secs:
    with open(path, "a") as f:
        for _ in range(rate // 20):
            f.write(f"n={n}\n")
            n += 1
    time.sleep(max(0, t0 + n / rate - time.time()))
open(path + ".written", "w").write(str(n))
PY
wpid=$!
kills=0 rot=0 sinkkills=0
for t in $(seq 1 "$secs"); do
  sleep 1
  if (( t % 20 == 0 )); then
    mode=$([ $(( rot % 2 )) -eq 0 ] && echo create || echo copytruncate)
    printf '%s {\n  %s\n  rotate 50\n  nocompress\n  missingok\n}\n' "$log" "$mode" > "$work/rotate.conf"
    logrotate -f -s "$work/rotate.state" "$work/rotate.conf"
    rot=$(( rot + 1 ))
  fi
  if (( t % 45 == 0 )); then
    kill -9 "$apid"; wait "$apid" 2>/dev/null || true
    kills=$(( kills + 1 ))
    run_agent
  fi
  if (( t == secs / 3 || t == 2 * secs / 3 )); then
    kill -9 "$spid"; wait "$spid" 2>/dev/null || true
    sinkkills=$(( sinkkills + 1 ))
    sleep 5
    sink
  fi
done
wait "$wpid"; wpid=
written=$(cat "$log.written")
for _ in $(seq 120); do
  got=$(sort -u "$work/got" | wc -l)
  [ "$got" -ge "$written" ] && break
  sleep 1
done
python3 - "$work/got" "$written" "$kills" "$rot" "$sinkkills" "$work/state/status.json" <<'PY'
import collections, json, sys
got, written, kills, rot, sinkkills = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
c = collections.Counter(l.strip() for l in open(got) if l.startswith("n="))
missing = [i for i in range(written) if f"n={i}" not in c]
dups = sum(v - 1 for v in c.values() if v > 1)
try:
    st = json.load(open(sys.argv[6]))
    dropped = sum(i.get("dropped", 0) for i in st.get("inputs", []))
except Exception:
    dropped = "?"
print(f"written {written}, received {len(c)} distinct, missing {len(missing)}"
      + (f" (first {missing[:10]})" if missing else "")
      + f", duplicates {dups} (bound {kills} kills x 5000), rotations {rot}, agent kills {kills},"
      + f" receiver kills {sinkkills}, copytruncate windows reported {dropped}")
PY
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
