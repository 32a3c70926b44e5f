#!/usr/bin/env bash
# The Health page's report against its parts: GET /api/health/report (one
# caller, median of RUNS) against the same work done back to back by hand
# (the five ClickHouse figures and the ping by curl, four `systemctl show`
# where systemctl exists, the /proc reads; goal: the report within 1.5x),
# 20 concurrent callers with wrk for SECS seconds sharing each sweep (goal:
# mean latency within 1.2x of one caller's), and GET /api/health (one ping)
# beside it. The three run in turns for ROUNDS rounds (5), and each ratio
# has its line.
#   bench/health/health_report_bench.sh [build-dir]      (default: build; RUNS=5 SECS=3)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "build orvanel first (scripts/build orvanel)"; exit 1; }
command -v wrk >/dev/null || { echo "needs wrk"; exit 1; }
cd "$root"
. scripts/lib.sh

runs=${RUNS:-5}
rounds=${ROUNDS:-5}
secs=${SECS:-3}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

chport=$(free_port)
start_clickhouse "$chport" "$work/ch" --user "default:"
pids+=("$CLICKHOUSE_PID")
ch=http://127.0.0.1:$chport
curl -sf "$ch/" --data-binary 'CREATE DATABASE orvanel' >/dev/null

port=$(free_port)
E=http://127.0.0.1:$port
HOME=$work ORVANEL_DATA=$work/data ORVANEL_ADDR=127.0.0.1:$port ORVANEL_CH_DSN=$ch "$bin" serve >"$work/engine.log" 2>&1 &
pids+=("$!")
wait_until 120 'grep -q '\''msg=listening'\'' "$work/engine.log"'
pw=$(sed -n 's/.*password: \([^ ]*\).*/\1/p' "$work/engine.log" | head -1)
H='X-Orvanel-Client: web'
curl -sf -c "$work/jar" -H "$H" -H 'Content-Type: application/json' "$E/api/auth/login" \
  --data "{\"username\":\"admin\",\"password\":\"$pw\"}" >/dev/null
next="admin bench passphrase $$"
curl -sf -b "$work/jar" -c "$work/jar" -H "$H" -H 'Content-Type: application/json' "$E/api/auth/password" \
  --data "{\"current\":\"$pw\",\"new\":\"$next\"}" >/dev/null || true
cookie=$(awk '$6=="orvanel_session" {print $7}' "$work/jar" | tail -1)

ms() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1 || true; e=$(date +%s%N); echo $(( (e - s) / 1000000 )); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
get() { curl -sf -H "$H" -H "Cookie: orvanel_session=$cookie" "$E$1"; }
q() { curl -sf "$ch/" --data-binary "$1"; }
parts() {
  curl -sf "$ch/ping"
  q "SELECT name, value FROM system.server_settings WHERE name = 'max_server_memory_usage'"
  q "SELECT value FROM system.metrics WHERE metric = 'MemoryTracking'"
  q "SELECT count(), sum(rows), sum(bytes_on_disk), sum(data_uncompressed_bytes), min(partition), max(partition) FROM system.parts WHERE active AND database = 'orvanel' AND table = 'events'"
  q 'SELECT toStartOfMinute(`_indextime`) AS t, count() AS c FROM `orvanel`.`events` WHERE `_indextime` >= now() - INTERVAL 60 MINUTE GROUP BY t ORDER BY t'
  q 'SELECT `index`, count() AS c, max(`_indextime`) AS last, sum(count()) OVER () AS total FROM `orvanel`.`events` WHERE `_indextime` >= now() - INTERVAL 24 HOUR GROUP BY `index` ORDER BY c DESC LIMIT 25'
  if command -v systemctl >/dev/null; then
    for u in orvanel-clickhouse orvanel-vector orvanel orvanel-helper; do systemctl show "$u.service" >/dev/null || true; done
  fi
  cat /proc/loadavg /proc/meminfo /proc/stat >/dev/null
}

# Warm-up, and the gauge's first priming; the session must read the report.
get /api/health/report | grep -q '"checks"' || { echo "the report did not answer:"; tail -20 "$work/engine.log"; exit 1; }
: >"$work/byhand" && : >"$work/callers"
for _ in $(seq "$rounds"); do
  report=$(for _ in $(seq "$runs"); do ms get /api/health/report; done | median)
  byhand=$(for _ in $(seq "$runs"); do ms parts; done | median)
  out=$(wrk -t4 -c20 -d"${secs}s" -H "$H" -H "Cookie: orvanel_session=$cookie" "$E/api/health/report")
  if grep -q 'Non-2xx' <<<"$out"; then echo "wrk saw failed answers:"; echo "$out"; exit 1; fi
  mean=$(awk '/Latency/ {v=$2; if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' <<<"$out")
  # A part of a millisecond reads as one.
  echo "$report $((byhand > 0 ? byhand : 1))" >>"$work/byhand"
  echo "$mean $((report > 0 ? report : 1))" >>"$work/callers"
done
summary=$(for _ in $(seq "$runs"); do ms get /api/health; done | median)
printf 'load: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-40s %8s ms\n' "GET /api/health/report (one caller)" "$(cut -d' ' -f1 "$work/byhand" | median)"
printf '%-40s %8s ms\n' "its parts back to back" "$(cut -d' ' -f2 "$work/byhand" | median)"
printf '%-40s %8s ms\n' "20 callers with wrk, mean latency" "$(cut -d' ' -f1 "$work/callers" | median)"
printf '%-40s %8s ms\n' "GET /api/health (one ping)" "$summary"
awk -v what="health report/its parts by hand" -f "$root/bench/ratio_line.awk" "$work/byhand"
awk -v what="health report 20 callers mean/one caller" -f "$root/bench/ratio_line.awk" "$work/callers"
