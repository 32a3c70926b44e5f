#!/usr/bin/env bash
# An agent's build download through GET /api/agent/v1/builds/linux/amd64
# (after its first full check) against curl reading the decompressed program
# from a file, both piped to sha256sum, one of each a round for ROUNDS
# rounds (10): an 8 MB build, gzipped. Prints the median MB/s of each and
# the ratio line (goal: 0.5x or more); then 20 downloads
# at once and the engine's resident memory before and at its highest during
# them (goal: under 2 MB more).
#   bench/agents/agent_download.sh [build-dir]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
. "$root/bench/agents/agent_bench_lib.sh"
agent_bench_setup
rounds=${ROUNDS:-10}

# The build: 8 MB that compress about as a program does (to 3 MB or so).
mkdir -p "$work/builds"
python3 - "$work/builds" <<'PY'
import gzip, hashlib, json, os, random, sys
d = sys.argv[1]
r = random.Random(1)
words = [bytes(r.getrandbits(8) for _ in range(r.randint(2, 12))) for _ in range(4096)]
out, size = [], 0
while size < 8 << 20:
    w = r.choice(words) if r.random() < 0.97 else r.getrandbits(64).to_bytes(8, "little")
    out.append(w)
    size += len(w)
prog = b"".join(out)[: 8 << 20]
open(os.path.join(d, "program"), "wb").write(prog)
gz = gzip.compress(prog, 6)
open(os.path.join(d, "orvanel-agent-linux-amd64.gz"), "wb").write(gz)
m = {"version": "9.9.9", "builds": [{"os": "linux", "arch": "amd64", "version": "9.9.9",
     "file": "orvanel-agent-linux-amd64.gz", "size": len(gz), "raw_size": len(prog),
     "sha256": hashlib.sha256(prog).hexdigest()}]}
json.dump(m, open(os.path.join(d, "manifest.json"), "w"))
print("build: %d bytes, %d compressed" % (len(prog), len(gz)))
PY
export ORVANEL_AGENT_DIR=$work/builds
start_agents 0
url=http://127.0.0.1:$api_port/api/agent/v1/builds/linux/amd64
want=$(sha256sum < "$work/builds/program" | cut -d' ' -f1)
got=$(curl -fsS -H "Authorization: Bearer $cred" "$url" | sha256sum | cut -d' ' -f1)  # the first, full check
[ "$got" = "$want" ] || { echo "the download does not match the build"; exit 1; }

# One download's MB/s.
timed() {
  local start end
  start=$(date +%s.%N)
  "$@" | sha256sum >/dev/null
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", 8 / (e - s)}'
}
rounds_in_turns "$rounds" "$work/rounds" 'timed curl -fsS -H "Authorization: Bearer $cred" "$url"' \
  'timed curl -fsS "file://$work/builds/program"'
printf '%-48s %8s MB/s\n' "curl file:// | sha256sum" "$(cut -d' ' -f2 "$work/rounds" | median)"
printf '%-48s %8s MB/s\n' "GET /api/agent/v1/builds/linux/amd64 | sha256sum" "$(cut -d' ' -f1 "$work/rounds" | median)"
awk -v what="agent build download/curl file:// MB/s" -f "$root/bench/ratio_line.awk" "$work/rounds"

rss() { awk '/^VmRSS/ {print $2}' "/proc/$engine_pid/status"; }
before=$(rss)
peak=$before
downloads=()
for _ in $(seq 1 20); do
  curl -fsS -H "Authorization: Bearer $cred" "$url" -o /dev/null &
  downloads+=($!)
done
running() { for p in "${downloads[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done; return 1; }
while running; do
  now=$(rss)
  [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.02
done
for p in "${downloads[@]}"; do wait "$p"; done
printf 'resident memory: %d kB before, %d kB at most during 20 downloads: +%d kB (goal < 2048)\n' \
  "$before" "$peak" "$((peak - before))"
