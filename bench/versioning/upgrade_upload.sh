#!/usr/bin/env bash
# A release upload: ORVANEL_BENCH_UPLOAD_MIB (1024) MiB through POST
# /api/upgrade/uploads of `orvanel serve` (streamed into its file, SHA-256
# and head in one pass) against `curl -T` of the same file to a PUT sink of
# our own on loopback that stores the body in a file of the same folder, in
# one run, ROUNDS (3) of each alternating: medians and their ratio line. Also
# the engine's resident memory while it takes the body, above its level
# before. Goals:
# at least 0.8x the sink's throughput, under 8 MiB more memory.
#   bench/versioning/upgrade_upload.sh [build-dir]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "build orvanel first (scripts/build orvanel)"; exit 1; }
export ORVANEL_CHDB_LIBRARY=${ORVANEL_CHDB_LIBRARY:-$root/.deps/chdb/libchdb.so}
. "$root/scripts/lib.sh"
cd "$root"
mib=${ORVANEL_BENCH_UPLOAD_MIB:-1024}
rounds=${ROUNDS:-3}

engine_work sink
engine_fixture "$work" "$bin"
export ORVANEL_ROOT=$work/host
mkdir -p "$ORVANEL_ROOT/var/lib/orvanel/engine"
# Nothing is asked of a release service: the match finds none.
export ORVANEL_UPDATE_CHECK=off ORVANEL_RELEASE_SERVER=http://127.0.0.1:9
serve_engine "$work" "$bin"
E=http://127.0.0.1:$engine_port
cookie=$(engine_session "$E")

sink_port=$(free_port)
sink_dir=$ORVANEL_ROOT/var/lib/orvanel/engine/sink
mkdir -p "$sink_dir"
python3 - "$sink_port" "$sink_dir" <<'PY' &
import http.server, os, sys
port, folder = int(sys.argv[1]), sys.argv[2]
class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_PUT(self):
        left = int(self.headers["Content-Length"])
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        with open(os.path.join(folder, "body"), "wb", buffering=0) as f:
            while left:
                n = self.rfile.readinto(view[:min(left, len(buf))])
                if not n: break
                f.write(view[:n])
                left -= n
        self.send_response(201)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Sink).serve_forever()
PY
sink=$!
wait_until 120 'curl -s -o /dev/null -X PUT --data x "http://127.0.0.1:$sink_port/"'

file=$work/release
printf '\177ELF' >"$file"
truncate -s "${mib}M" "$file"
cat "$file" >/dev/null
rss() { awk '/^VmRSS/ {print $2}' "/proc/$engine/status"; }
upload() {
  curl -sS -o "$work/answer" -w '%{time_total}' -X POST -T "$file" -H 'X-Orvanel-Client: web' \
    -H "Cookie: orvanel_session=$cookie" "$E/api/upgrade/uploads?name=orvanel-linux-amd64"
}
put() { curl -sS -o /dev/null -w '%{time_total}' -T "$file" "http://127.0.0.1:$sink_port/release"; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
engine_times=() sink_times=() growth=0
for _ in $(seq "$rounds"); do
  before=$(rss)
  ( peak=0; while kill -0 "$engine" 2>/dev/null; do r=$(rss); [ "$r" -gt "$peak" ] && peak=$r && echo "$peak" >"$work/peak"; sleep 0.05; done ) &
  sampler=$!
  engine_times+=("$(upload)")
  kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null || true
  grep -q '"kind":"binary"' "$work/answer" || { echo "the upload failed: $(cat "$work/answer")"; exit 1; }
  g=$(( $(cat "$work/peak") - before ))
  [ "$g" -gt "$growth" ] && growth=$g
  rm -rf "$ORVANEL_ROOT/var/lib/orvanel/engine/upgrade-uploads"
  sink_times+=("$(put)")
  rm -f "$sink_dir/body"
done
# A round's line: the engine's MiB/s, then the sink's.
for i in "${!engine_times[@]}"; do
  awk -v m="$mib" -v e="${engine_times[$i]}" -v s="${sink_times[$i]}" 'BEGIN {print m / e, m / s}'
done | awk -v what="release upload/curl -T to the sink MiB/s" -f "$root/bench/ratio_line.awk"
python3 - "$mib" "$growth" "${engine_times[*]}" "${sink_times[*]}" <<'PY'
import statistics, sys
mib, growth = int(sys.argv[1]), int(sys.argv[2])
e = statistics.median(float(x) for x in sys.argv[3].split())
s = statistics.median(float(x) for x in sys.argv[4].split())
print(f"upload of {mib} MiB: engine {mib / e:.0f} MiB/s, curl -T to the sink {mib / s:.0f} MiB/s")
print(f"release upload: memory while taking it: +{growth / 1024:.1f} MiB (goal < 8)")
PY
