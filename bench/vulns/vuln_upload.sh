#!/usr/bin/env bash
# The copy phase of a 500 MiB advisory upload against its irreducible work:
# `orvanel serve` on a ClickHouse stand-in takes POST /api/vulns/upload of a
# 500 MiB file (the route logs the copy up to the file reader), against
# `curl --data-binary` of the same file into a loopback socat that writes it
# to a file, one of each a round for ROUNDS rounds (3). Goal: at most 1.3x.
# Before the timing it checks the route from outside: an announced body over
# 512 MiB and the same body chunked both answer 413, and no temporary file
# is left.
#   bench/vulns/vuln_upload.sh [build-dir]      (default: build; SIZE_MB=500 timed)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "build orvanel first (scripts/build orvanel)"; exit 1; }
command -v socat >/dev/null || { echo "needs socat"; exit 1; }
export ORVANEL_CHDB_LIBRARY=${ORVANEL_CHDB_LIBRARY:-$root/.deps/chdb/libchdb.so}
. "$root/scripts/lib.sh"
cd "$root"

engine_work sink
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"
engine_fixture "$work" "$bin"
serve_engine "$work" "$bin"
E=http://127.0.0.1:$engine_port
cookie=$(engine_session "$E")
up() { curl -sS -o "$work/answer" -w '%{http_code}' -H "Cookie: orvanel_session=$cookie" -H 'X-Orvanel-Client: web' "$@"; }

over=$(head -c 537919488 /dev/zero | up --data-binary @- -H 'Content-Length: 537919488' "$E/api/vulns/upload?name=x" || true)
chunked=$(head -c 537919488 /dev/zero | up --data-binary @- -H 'Transfer-Encoding: chunked' "$E/api/vulns/upload?name=x" || true)
left=$(find "$TMPDIR" -name 'orvanel-vulns-*' | wc -l)
echo "over the cap: $over; chunked: $chunked; temporary files left: $left"
[ "$over" = 413 ] && [ "$chunked" = 413 ] && [ "$left" = 0 ] || { echo "the cap did not hold"; cat "$work/answer"; exit 1; }

file=$work/upload.bin
head -c $((${SIZE_MB:-500} << 20)) /dev/urandom > "$file"
route_ms() {
  up -H 'Expect:' --data-binary @"$file" "$E/api/vulns/upload?name=bench.bin" >/dev/null || true
  grep 'an upload arrived' "$work/engine.log" | tail -1 | sed -n 's/.*ms=\([0-9]*\).*/\1/p'
}
# The reference sink: the request's head read, then the body into a file,
# then an empty answer.
cat > "$work/sink.sh" <<'SH'
while IFS= read -r line; do line=${line%$'\r'}; [ -z "$line" ] && break; done
head -c "$1" > "$2"
printf 'HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n'
SH
socat_ms() {
  local port out=$work/sink.bin start end
  port=$(free_port)
  rm -f "$out"
  socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr EXEC:"bash $work/sink.sh $(stat -c %s "$file") $out" &
  sink=$!
  wait_until 120 'ss -ltn | grep -q ":$port "'
  start=$(date +%s%N)
  curl -sS -o /dev/null -H 'Expect:' --data-binary @"$file" "http://127.0.0.1:$port/"
  end=$(date +%s%N)
  wait "$sink" 2>/dev/null || true
  sink=
  echo $(((end - start) / 1000000))
}
route_ms >/dev/null  # warm-up
: >"$work/rounds"
for _ in $(seq "${ROUNDS:-3}"); do
  r=$(route_ms)
  s=$(socat_ms)
  # A part of a millisecond reads as one.
  echo "$r $((s > 0 ? s : 1))" >>"$work/rounds"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'upload copy (route)   %6d ms\n' "$(cut -d' ' -f1 "$work/rounds" | median)"
printf 'curl into socat       %6d ms\n' "$(cut -d' ' -f2 "$work/rounds" | median)"
awk -v what="vuln upload copy/curl into socat" -f "$root/bench/ratio_line.awk" "$work/rounds"
