#!/usr/bin/env bash
# The cost of the listener firewall on the engine's HTTP server: the same
# static file (judged in "ui") served without a guard and with one whose
# "all" denies 512 networks and whose "ui" enforces a 512-entry allow list,
# the same wrk load on both in the same run, in a network namespace of its
# own so that the client is not loopback (which is never judged). Keep-alive
# requests/s, then new connections/s (Connection: close), the two servers in
# turns each round; a ratio line of each, with a guard against without
# (goals: at least 0.95x for each of the two).
#   bench/firewall/firewall_gate.sh [build-dir]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib.sh"
build=${1:-$root/build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin=$build/bench/firewall_gate_bench
[ -x "$bin" ] || { echo "build firewall_gate_bench first (scripts/build firewall_gate_bench)"; exit 1; }
command -v wrk >/dev/null || { echo "needs wrk"; exit 1; }
if [ -z "${ORVANEL_IN_NETNS:-}" ]; then
  unshare -rn true 2>/dev/null || { echo "needs user namespaces (unshare -rn)"; exit 1; }
  ORVANEL_IN_NETNS=1 exec unshare -rn "$0" "$build"
fi
ip link set lo up
ip addr add 198.18.0.1/32 dev lo
# Connection: close leaves each client port in TIME_WAIT, and the rounds ran
# out of ports (285 to 7,903 connections/s): in this namespace of its own the
# client reuses them and has the widest range.
echo 1 > /proc/sys/net/ipv4/tcp_tw_reuse
echo "1024 65535" > /proc/sys/net/ipv4/ip_local_port_range

conns=${CONNS:-100}
threads=${THREADS:-4}
secs=${SECS:-10}
rounds=${ROUNDS:-3}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"
mkdir -p "$work/static" "$work/rules"
head -c 2048 /dev/urandom | base64 -w 76 | sed 's/^/p{}/' > "$work/static/app.css"

"$bin" serve 198.18.0.1:18081 "$work/static/app.css" &
pids+=($!)
"$bin" serve 198.18.0.1:18082 "$work/static/app.css" --guard="$work/rules" --client=198.18.0.1 &
pids+=($!)
for p in 18081 18082; do
  wait_until 120 'curl -sf -o /dev/null "http://198.18.0.1:$p/static/app.css"'
done

run() { wrk -t"$threads" -c"$conns" -d"${secs}s" "$@"; }
rps() { awk '/^Requests\/sec/ {print $2}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
measure() {  # label, extra wrk args...
  local label=$1 plain=() guarded=() a b
  shift
  : >"$work/rounds"
  run "$@" "http://198.18.0.1:18081/static/app.css" >/dev/null  # warm-up
  run "$@" "http://198.18.0.1:18082/static/app.css" >/dev/null
  # Rounds alternate so that load from elsewhere hits both.
  for _ in $(seq "$rounds"); do
    a=$(run "$@" "http://198.18.0.1:18081/static/app.css" | rps); plain+=("$a")
    b=$(run "$@" "http://198.18.0.1:18082/static/app.css" | rps); guarded+=("$b")
    echo "$b $a" >>"$work/rounds"
  done
  a=$(median "${plain[@]}"); b=$(median "${guarded[@]}")
  echo "$label: without a guard $a/s (rounds: ${plain[*]}), with one $b/s (rounds: ${guarded[*]})"
  awk -v what="with a guard/without, $label per second" -f "$root/bench/ratio_line.awk" "$work/rounds"
}
echo "wrk -t$threads -c$conns -d${secs}s, $rounds rounds each, medians; GET /static/app.css from 198.18.0.1"
measure "requests"
measure "new connections" -H "Connection: close"
