#!/usr/bin/env bash
# A release file from the release channel on loopback (internal/release/
# testdata/release-channel.py) into /dev/null: curl -o /dev/null against the
# release client's Download (build/bench/release_download_bench), the two in
# turns for ROUNDS rounds (3). Prints the median MB/s of each and the ratio
# line (goal: 0.9x or more), and the most resident memory a round's download
# added (goal: under 2 MiB).
#   bench/versioning/release_download.sh [build-dir]     (default: build; SIZE_MB=512 ROUNDS=3)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib.sh"
build=${1:-$root/build}
mib=${SIZE_MB:-512}
rounds=${ROUNDS:-3}
bin=$build/bench/release_download_bench
[ -x "$bin" ] || { echo "$bin is not built"; exit 77; }
work=$(mktemp -d)
port=$(python3 "$root/scripts/free_port.py")
/usr/bin/python3 "$root/internal/release/testdata/release-channel.py" --port "$port" --dir "$work" &
channel=$!
trap 'kill $channel 2>/dev/null; wait $channel 2>/dev/null || true; rm -rf "$work"' EXIT
wait_until 120 'curl -fsS "http://127.0.0.1:$port/-/log" >/dev/null 2>&1'
size=$((mib << 20))
curl -fsS -X PUT -d "{\"size\":$size}" "http://127.0.0.1:$port/-/mode"
curl_rate() {
  local start end
  start=$(date +%s.%N)
  curl -fsS -X POST -d '{}' -o /dev/null "http://127.0.0.1:$port/1.0.0/orvanel-linux-amd64"
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v m="$mib" 'BEGIN {printf "%.1f", m * 1.048576 / (e - s)}'
}
# The client's MB/s; the resident memory its download added goes to growth.kib.
client_rate() {
  # The figures from a file of their own, whatever else the run prints.
  ORVANEL_SOURCE_DIR=$root ORVANEL_BENCH_RELEASE_MIB=$mib "$bin" --benchmark_out="$work/bench.json" \
    --benchmark_out_format=json >/dev/null 2>&1
  python3 -c 'import json,sys; b=json.load(open(sys.argv[1]))["benchmarks"][0]; print(int(b["rss_growth_kib"]))' "$work/bench.json" \
    >>"$work/growth.kib"
  python3 -c 'import json,sys; b=json.load(open(sys.argv[1]))["benchmarks"][0]; print("%.1f" % (b["bytes_per_second"] / 1e6))' "$work/bench.json"
}
# A round's line: the client's MB/s, then curl's.
: >"$work/growth.kib"
rounds_in_turns "$rounds" "$work/rounds" client_rate curl_rate
growth=$(sort -n "$work/growth.kib" | awk '{g = $1} END {print (g > 0 ? g : 0)}')
printf '%-40s %8s MB/s\n' "curl -o /dev/null" "$(cut -d' ' -f2 "$work/rounds" | median)"
printf '%-40s %8s MB/s\n' "release::Client::Download to /dev/null" "$(cut -d' ' -f1 "$work/rounds" | median)"
awk -v what="release download/curl MB/s" -f "$root/bench/ratio_line.awk" "$work/rounds"
printf '%-40s %8s KiB (goal < 2048)\n' "resident memory added" "$growth"
