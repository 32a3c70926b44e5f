#!/usr/bin/env bash
# The agents page data over a fleet of AGENTS (10,000) collectors whose
# check-ins are all in the engine's samples, against its overview form
# (agents=false) on the same engine, with the same client (wrk, 2
# connections), the two in turns for ROUNDS rounds (5) of SECS seconds each
# (3). Prints the median requests/s of each and the ratio line of their
# times (goal: at most 20x).
#   bench/agents/agents_api.sh [build-dir]      SECS=3 ROUNDS=5 AGENTS=10000
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
. "$root/bench/agents/agent_bench_lib.sh"
agent_bench_setup
command -v wrk >/dev/null || { echo "needs wrk"; exit 1; }
secs=${SECS:-3}
rounds=${ROUNDS:-5}
agents=${AGENTS:-10000}
ulimit -n "$(ulimit -Hn)"
start_agents "$agents"
session=$(awk '$1=="session" {print $2}' "$work/agent")

body='{"facts":{"hostname":"fleet","os":"linux","arch":"amd64","version":"1.4.0"},"status":{"events_sent":1}}'
checkin_lua "$body" > "$work/checkin.lua"
# Warm: every collector checks in at least once, so each has a sample.
wrk -t2 -c16 -d5s -s "$work/checkin.lua" "http://127.0.0.1:$api_port/" >/dev/null

run() {
  wrk -t1 -c2 -d"${secs}s" -H "Cookie: orvanel_session=$session" -H "X-Orvanel-Client: web" "$1" |
    awk '/^Requests\/sec/ {r=$2} /Non-2xx/ {bad=$NF} END {print r, bad+0}'
}
seen=$(curl -fsS -H "Cookie: orvanel_session=$session" -H "X-Orvanel-Client: web" \
  "http://127.0.0.1:$api_port/api/agents" | python3 -c 'import json,sys; a=json.load(sys.stdin)["agents"]; print(len(a), sum(1 for x in a if "last_seen" in x))')
# A round's line: the overview's req/s then the page's, so that their ratio
# is the page's time over the overview's.
: >"$work/rounds"
bad=0
for _ in $(seq "$rounds"); do
  read -r over over_bad < <(run "http://127.0.0.1:$api_port/api/agents?agents=false")
  read -r full full_bad < <(run "http://127.0.0.1:$api_port/api/agents")
  echo "$over $full" >>"$work/rounds"
  bad=$((bad + over_bad + full_bad))
done
echo "fleet: $seen (agents, with a sample); load: $(cut -d' ' -f1-3 /proc/loadavg); $bad non-2xx"
printf '%-32s %10.1f req/s\n' "GET /api/agents?agents=false" "$(cut -d' ' -f1 "$work/rounds" | median)"
printf '%-32s %10.1f req/s\n' "GET /api/agents" "$(cut -d' ' -f2 "$work/rounds" | median)"
awk -v what="agents page/overview, times" -f "$root/bench/ratio_line.awk" "$work/rounds"
