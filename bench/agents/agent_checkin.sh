#!/usr/bin/env bash
# Check-ins of a steady fleet against GET /healthz of the same engine, with
# the same client (wrk, 16 connections), the two in turns for ROUNDS rounds
# (5) of SECS seconds each (3): 5,000 agents checking in with the facts and
# configuration hash they reported before, their status events going to the
# Vector stand-in's agents source. Prints the median requests/s of each, the
# ratio line (goal: 0.3x or more), and whether agents.json was written
# during the run (goal: never).
#   bench/agents/agent_checkin.sh [build-dir]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
. "$root/bench/agents/agent_bench_lib.sh"
agent_bench_setup
command -v wrk >/dev/null || { echo "needs wrk"; exit 1; }
secs=${SECS:-3}
rounds=${ROUNDS:-5}
conns=${CONNS:-16}
agents=${AGENTS:-5000}
ulimit -n "$(ulimit -Hn)"
start_agents "$agents"

body="{\"facts\":{\"hostname\":\"fleet\",\"os\":\"linux\",\"arch\":\"amd64\",\"version\":\"1.4.0\"},\"status\":{},\"config_hash\":\"$hash\"}"
checkin_lua "$body" > "$work/checkin.lua"

run() { wrk -t2 -c"$conns" -d"${secs}s" "$@" | awk '/^Requests\/sec/ {r=$2} /Non-2xx/ {bad=$NF} END {print r, bad+0}'; }
# Warm-up: every agent checks in once (its first status event is due).
run -d3s -s "$work/checkin.lua" "http://127.0.0.1:$api_port/" >/dev/null
before=$(stat -c %y "$work/engine/agents.json")
if [ -n "${PERF:-}" ]; then perf record -o "$PERF" -p "$engine_pid" -- sleep "$((2 * secs * rounds))" 2>/dev/null & fi
# A side's req/s; the check-ins' non-2xx answers go to checkin.bad.
health() { run "http://127.0.0.1:$api_port/healthz" | cut -d' ' -f1; }
checkin() {
  local r bad
  read -r r bad < <(run -s "$work/checkin.lua" "http://127.0.0.1:$api_port/")
  echo "$bad" >>"$work/checkin.bad"
  echo "$r"
}
: >"$work/checkin.bad"
rounds_in_turns "$rounds" "$work/rounds" checkin health
checkin_bad=$(awk '{n += $1} END {print n + 0}' "$work/checkin.bad")
after=$(stat -c %y "$work/engine/agents.json")
printf '%-32s %10.0f req/s\n' "GET /healthz" "$(cut -d' ' -f2 "$work/rounds" | median)"
printf '%-32s %10.0f req/s; %s non-2xx\n' "POST /api/agent/v1/checkin" "$(cut -d' ' -f1 "$work/rounds" | median)" \
  "$checkin_bad"
awk -v what="agent check-in/GET /healthz req/s" -f "$root/bench/ratio_line.awk" "$work/rounds"
if [ "$before" = "$after" ]; then
  echo "agents.json: not written during the run ($after)"
else
  echo "agents.json: WRITTEN during the run ($before -> $after)"
fi
