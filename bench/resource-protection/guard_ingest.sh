#!/usr/bin/env bash
# What the resource guard costs the event-collector front: bench/ingest/hec_front.sh's
# load (bodies of 100 events of about 1 KB, to the counting upstream) in
# alternating rounds through a front with no guard and through one asking a
# guard that ticks every 5 s (the real host probe, ClickHouse's figures
# included when ORVANEL_CH_DSN names one), each round the two in turns.
# Goals: at least 0.99x the events/s and at most 1.01x the front's CPU per
# event; a ratio line of each.
#   ORVANEL_CH_DSN=http://127.0.0.1:8123 bench/resource-protection/guard_ingest.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/bench/hec_front_bench
[ -x "$bin" ] || { echo "build hec_front_bench first (scripts/build hec_front_bench)"; exit 1; }
command -v wrk >/dev/null || { echo "needs wrk"; exit 1; }
conns=${CONNS:-32}
threads=${THREADS:-2}
secs=${SECS:-10}
rounds=${ROUNDS:-5}
token=bench-token
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
# The shared picker: claimed against every other pick on the machine.
. "$root/scripts/lib.sh"
cpu() { awk '{print $14+$15}' /proc/"$1"/stat; }
hz=$(getconf CLK_TCK)

python3 - "$work" <<'PY'
import sys
pad = "x" * 960
open(sys.argv[1] + "/many.json", "w").write("".join('{"event":"%d %s","sourcetype":"json"}\n' % (k, pad) for k in range(100)))
PY
cat > "$work/many.lua" <<LUA
local f = io.open("$work/many.json", "rb"); local b = f:read("*a"); f:close()
wrk.method = "POST"; wrk.body = b
wrk.headers["Authorization"] = "Splunk $token"
LUA

up=$(free_port)
"$bin" upstream 127.0.0.1:$up > "$work/upstream.out" & pids+=($!)
mkdir -p "$work/data"

round() {  # with: "" or "guard"; prints "events/s ns/event"
  local fp; fp=$(free_port)
  if [ -n "$1" ]; then "$bin" front "$fp" 127.0.0.1:$up $token guard "$work/data" & else "$bin" front "$fp" 127.0.0.1:$up $token & fi
  local fpid=$!
  sleep 1
  local before; before=$(cpu $fpid)
  local out; out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" -s "$work/many.lua" "http://127.0.0.1:$fp/services/collector/event")
  local used=$(( $(cpu $fpid) - before ))
  kill $fpid; wait $fpid 2>/dev/null || true
  if echo "$out" | grep -q "Non-2xx"; then echo "refused answers: $out" >&2; exit 1; fi
  local rps; rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  python3 -c "
import sys
rps, used, hz, secs = (float(x) for x in sys.argv[1:5])
used = max(used, 1)  # /proc counts in ticks: a short round may take none
eps = rps * 100
print(f'{eps:.0f} {used / hz / (eps * secs) * 1e9:.1f}')" "$rps" "$used" "$hz" "$secs"
}

none=(); guarded=()
: >"$work/rounds"
for i in $(seq 1 "$rounds"); do
  a=$(round ""); b=$(round guard)
  echo "round $i: no guard $a; guard $b (events/s, ns of front CPU per event)"
  none+=("$a"); guarded+=("$b")
  echo "$b $a" >>"$work/rounds"
done
awk '{print $1, $3}' "$work/rounds" | awk -v what="guard/no guard events per second" -f "$root/bench/ratio_line.awk"
awk '{print $2, $4}' "$work/rounds" | awk -v what="guard/no guard front CPU per event" -f "$root/bench/ratio_line.awk"
python3 - "${none[@]}" -- "${guarded[@]}" <<'PY'
import statistics, sys
args = sys.argv[1:]
cut = args.index("--")
def parse(xs):
    return [float(x.split()[0]) for x in xs], [float(x.split()[1]) for x in xs]
n_eps, n_cpu = parse(args[:cut])
g_eps, g_cpu = parse(args[cut + 1:])
print(f"medians: events/s {statistics.median(g_eps):.0f} with the guard, {statistics.median(n_eps):.0f} without; "
      f"front CPU per event {statistics.median(g_cpu):.1f} ns against {statistics.median(n_cpu):.1f}")
PY
