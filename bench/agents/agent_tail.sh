#!/usr/bin/env bash
# The agent's reading and sending against a plain copy, in turns for ROUNDS
# rounds (3): (a) cat of a generated log into a TCP sink that counts bytes,
# (b) the agent, budgets off, tailing the same file into an acking collector
# receiver, (c) `tail -F | socat` of the same file into the counting sink;
# prints each round's rates and the ratio lines of (b)/(a) (goal: 0.3 or
# more) and of (b) against (c) in lines/s and in CPU per MB (user + system of
# the agent, and of tail and socat). Then the agent paced at RATE events/s
# of 200 bytes, ROUNDS rounds of SECS: its CPU from /proc against 5 % of a
# core and, in turns, against gzip -1's of the same bytes (goal: at most 2x).
#   bench/agents/agent_tail.sh [build-dir]     SIZE_MB=1024 ROUNDS=3 RATE=10000 SECS=20
#   AGENT=path/to/orvanel-agent bench/agents/agent_tail.sh   (another build, e.g. the one before a change)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib.sh"
build=${1:-$root/build}
agent=${AGENT:-$build/cmd/orvanel-agent/orvanel-agent}
[ -x "$agent" ] || { echo "build orvanel-agent first (scripts/build orvanel-agent)"; exit 1; }
size_mb=${SIZE_MB:-1024}
rate=${RATE:-10000}
secs=${SECS:-20}
rounds=${ROUNDS:-3}
command -v socat >/dev/null || { echo "bench/agents/agent_tail.sh: needs socat for its tail -F | socat reference"; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# The receiver in C++: the Python one costs milliseconds a batch, which would
# be timed along with the agent.
command -v c++ >/dev/null || { echo "bench/agents/agent_tail.sh: needs a C++ compiler (c++) and zlib's headers to build bench/agents/agent_sink.cpp"; exit 1; }
c++ -O2 -std=c++20 -I"$root" -o "$work/agent_sink" "$root/bench/agents/agent_sink.cpp" -lfmt -lz -lpthread ||
  { echo "bench/agents/agent_tail.sh: bench/agents/agent_sink.cpp does not build"; exit 1; }
sink=$work/agent_sink

# Lines of about 200 bytes, numbered.
python3 - "$work/big.log" "$size_mb" <<'PY'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
pad = "x" * 160
with open(path, "w") as f:
    n, total = 0, 0
    while total < mb << 20:
        line = f"2024-05-01T12:00:00Z host app[1]: n={n:010d} {pad}\n"
        f.write(line)
        total += len(line)
        n += 1
PY
bytes=$(stat -c %s "$work/big.log")
lines=$(wc -l < "$work/big.log")

wait_for() {  # file, field, count
  while :; do
    got=$(tail -n1 "$1" | awk -v f="$2" '{print $f}')
    [ -n "$got" ] && [ "$got" -ge "$3" ] && return
    sleep 0.2
  done
}

ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
now() { date +%s.%N; }

# A counting sink; sets raw_pid and raw_port.
raw_sink() {
  # Gone first: the last round's port must not be read before the new sink's.
  rm -f "$work/raw.out"
  "$sink" --raw > "$work/raw.out" &
  raw_pid=$!
  wait_until 120 '[ -s "$work/raw.out" ]'
  raw_port=$(head -n1 "$work/raw.out")
}

# (a): seconds of cat into the sink.
copy_round() {
  raw_sink
  local t0
  t0=$(now)
  cat "$work/big.log" > /dev/tcp/127.0.0.1/"$raw_port"
  raw_s=$(echo "$(now) - $t0" | bc -l)
  wait "$raw_pid" 2>/dev/null || true
}

# (b): seconds of the agent until the sink has every line, and its CPU seconds.
agent_round() {
  rm -rf "$work/state" "$work/sink.out"
  "$sink" "$work/big.log" off > "$work/sink.out" &
  local spid=$! t0 apid
  wait_until 120 '[ -s "$work/sink.out" ]'
  port=$(head -n1 "$work/sink.out")
  printf '{"servers":["http://127.0.0.1:%s"],"enroll_key":"qve_bench"}\n' "$port" > "$work/agent.json"
  t0=$(now)
  "$agent" run --config "$work/agent.json" --state "$work/state" --root "$work/opt" 2> "$work/agent.log" &
  apid=$!
  pids+=($apid $spid)
  wait_for "$work/sink.out" 4 "$lines"
  agent_s=$(echo "$(now) - $t0" | bc -l)
  agent_cpu=$(echo "$(ticks_of "$apid") / $hz" | bc -l)
  kill "$apid" "$spid"; wait "$apid" "$spid" 2>/dev/null || true
}

# (c): seconds of tail -F | socat until the sink has every byte (a fifo is
# the pipe, so that each side's pid is known), and their CPU seconds.
tail_round() {
  raw_sink
  rm -f "$work/pipe"; mkfifo "$work/pipe"
  local t0 tpid spid
  t0=$(now)
  socat -u - TCP:127.0.0.1:"$raw_port" < "$work/pipe" &
  spid=$!
  tail -F -n +1 "$work/big.log" > "$work/pipe" 2>/dev/null &
  tpid=$!
  pids+=($tpid $spid)
  wait_for "$work/raw.out" 2 "$bytes"
  tail_s=$(echo "$(now) - $t0" | bc -l)
  tail_cpu=$(echo "($(ticks_of "$tpid") + $(ticks_of "$spid")) / $hz" | bc -l)
  kill "$tpid"; wait "$tpid" "$spid" "$raw_pid" 2>/dev/null || true
}

echo "file: $bytes bytes, $lines lines; $rounds rounds in turns"
: > "$work/rounds"
mb=$(echo "$bytes / 1048576" | bc -l)
for r in $(seq 1 "$rounds"); do
  copy_round
  agent_round
  tail_round
  printf "round %d: (a) cat %.1f MB/s; (b) agent %.1f MB/s, %.0f lines/s, %.2f CPU ms/MB; (c) tail -F | socat %.1f MB/s, %.0f lines/s, %.2f CPU ms/MB\n" \
    "$r" "$(echo "$mb / $raw_s" | bc -l)" "$(echo "$mb / $agent_s" | bc -l)" "$(echo "$lines / $agent_s" | bc -l)" \
    "$(echo "$agent_cpu * 1000 / $mb" | bc -l)" "$(echo "$mb / $tail_s" | bc -l)" "$(echo "$lines / $tail_s" | bc -l)" \
    "$(echo "$tail_cpu * 1000 / $mb" | bc -l)"
  echo "$raw_s $agent_s $tail_s $agent_cpu $tail_cpu" >> "$work/rounds"
done
# Rates: the reference's seconds over ours. /proc's resolution is a tick: a
# small file's reference may take none.
tick=$(echo "1 / $hz" | bc -l)
awk '{print $1, $2}' "$work/rounds" | awk -v what="agent/cat MB per second" -f "$root/bench/ratio_line.awk"
awk '{print $3, $2}' "$work/rounds" | awk -v what="agent/tail -F | socat lines per second" -f "$root/bench/ratio_line.awk"
awk -v t="$tick" '{print $4, ($5 > t ? $5 : t)}' "$work/rounds" |
  awk -v what="agent/tail -F | socat CPU per MB" -f "$root/bench/ratio_line.awk"

# Paced: a writer at RATE lines/s of 200 bytes; the agent's CPU from /proc.
rm -rf "$work/state"
: > "$work/paced.log"
"$sink" "$work/paced.log" > "$work/sink2.out" &
pids+=($!)
wait_until 120 '[ -s "$work/sink2.out" ]'
port=$(head -n1 "$work/sink2.out")
printf '{"servers":["http://127.0.0.1:%s"],"enroll_key":"qve_bench"}\n' "$port" > "$work/agent.json"
"$agent" run --config "$work/agent.json" --state "$work/state" --root "$work/opt" 2> "$work/agent2.log" &
apid=$!
pids+=($apid)
sleep 2
# In turns, ROUNDS rounds: the agent's CPU over SECS of paced writing and a
# second to catch up, then gzip -1's over the bytes of that round.
: > "$work/paced.rounds"
for r in $(seq "$rounds"); do
  off=$(stat -c %s "$work/paced.log")
  python3 - "$work/paced.log" "$rate" "$secs" <<'PY' &
import sys, time
path, rate, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pad = "y" * 150
with open(path, "a", buffering=1 << 16) as f:
    n, t0 = 0, time.time()
    while time.time() - t0 < secs:
        for _ in range(rate // 10):
            f.write(f"2024-05-01T12:00:00Z host app[1]: n={n:010d} {pad}\n")
            n += 1
        f.flush()
        time.sleep(max(0, t0 + n / rate - time.time()))
PY
  writer=$!
  t0=$(ticks_of "$apid")
  wait "$writer"
  sleep 1
  t1=$(ticks_of "$apid")
  tail -c +$((off + 1)) "$work/paced.log" > "$work/paced.part"
  gz_s=$( { TIMEFORMAT='%3U %3S'; time gzip -1 < "$work/paced.part" > /dev/null; } 2>&1 | awk '{print $1 + $2}')
  cpu_s=$(echo "($t1 - $t0) / $hz" | bc -l)
  printf "paced round %d, %d events/s: agent CPU %.2f %% of a core (goal: at most 5 %%), gzip -1 of the same bytes %.2f %%\n" \
    "$r" "$rate" "$(echo "$cpu_s / ($secs + 1) * 100" | bc -l)" "$(echo "$gz_s / ($secs + 1) * 100" | bc -l)"
  echo "$cpu_s $gz_s" >> "$work/paced.rounds"
done
# gzip's CPU from bash's clock, in milliseconds: a round too short for one
# counts one.
awk '{print $1, ($2 > 0.001 ? $2 : 0.001)}' "$work/paced.rounds" |
  awk -v what="agent/gzip -1 CPU for the same paced bytes" -f "$root/bench/ratio_line.awk"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
