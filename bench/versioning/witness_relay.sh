#!/usr/bin/env bash
# A release's trip to a witness through a ClickHouse stand-in: the relay's
# RowBinary insert of a 200 MiB executable in 1 MiB rows and the witness's
# RawBLOB read back (bench/witness_relay_bench, one process each), against
# curl --data-binary of the same bytes into a one-column table and curl -o
# of them back, one of each a round. Prints the medians, the ratio line
# (goal: 1.5x or less) and each side's peak RSS above its idle RSS (goal: under 16 MiB).
#   bench/versioning/witness_relay.sh [build-dir]   (default: build; PORT (a free one), ROUNDS, SIZE_MB)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bench=$build/bench/witness_relay_bench
. "$root/scripts/lib.sh"
port=${PORT:-$(free_port)}
rounds=${ROUNDS:-5}
mib=${SIZE_MB:-200}
[ -x "$bench" ] || { echo "no $bench: configure with -DORVANEL_BUILD_BENCH=ON and build witness_relay_bench" >&2; exit 1; }
work=$(mktemp -d)
standin=
cleanup() {
  [ -n "$standin" ] && kill "$standin" 2>/dev/null && wait "$standin" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ORVANEL_BUILD_DIR=$build "$root/standins/clickhouse/run" --port "$port" --path "$work/ch" \
  --user default: --user orvanel:pw >"$work/standin.log" 2>&1 &
standin=$!
url=http://127.0.0.1:$port
wait_until 120 '[ "$(curl -s "$url/ping" 2>/dev/null)" = "Ok." ]' || true
[ "$(curl -s "$url/ping")" = "Ok." ] || { cat "$work/standin.log" >&2; exit 1; }
q() { curl -sS -u orvanel:pw --fail-with-body "$url/" --data-binary "$1" >/dev/null; }
enc() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$1"; }

head -c $((mib << 20)) /dev/urandom >"$work/exe"
size=$(stat -c %s "$work/exe")
q "CREATE DATABASE IF NOT EXISTS orvanel_meta"
q "CREATE TABLE orvanel_meta.plain (data String) ENGINE = MergeTree ORDER BY tuple()"
ins=$(enc "INSERT INTO orvanel_meta.plain FORMAT RawBLOB")
sel=$(enc "SELECT data FROM orvanel_meta.plain FORMAT RawBLOB")
dsn="http://orvanel:pw@127.0.0.1:$port"
ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

for i in $(seq "$rounds"); do
  # curl: the same bytes in and back.
  q "TRUNCATE TABLE orvanel_meta.plain"
  start=$(date +%s%N)
  curl -sS -u orvanel:pw --fail-with-body "$url/?query=$ins" --data-binary @"$work/exe" >/dev/null
  curl -sS -u orvanel:pw --fail-with-body -o "$work/back.curl" "$url/?query=$sel"
  ms "$start" >>"$work/curl.ms"
  cmp -s "$work/exe" "$work/back.curl" || { echo "curl's copy differs" >&2; exit 1; }
  rm -f "$work/back.curl"

  # The relay: offer (table and rows) then the witness's fetch.
  start=$(date +%s%N)
  read -r _ offer_kib < <("$bench" offer "$dsn" orvanel_meta.witness_release_bench "$work/exe")
  read -r _ fetch_kib < <("$bench" fetch "$dsn" orvanel_meta.witness_release_bench "$work/back" "$size")
  ms "$start" >>"$work/relay.ms"
  cmp -s "$work/exe" "$work/back" || { echo "the relay's copy differs" >&2; exit 1; }
  rm -f "$work/back"
  echo "$offer_kib" >>"$work/offer.kib"
  echo "$fetch_kib" >>"$work/fetch.kib"
done

c=$(median <"$work/curl.ms")
r=$(median <"$work/relay.ms")
echo "witness relay of ${mib} MiB: relay ${r} ms, curl ${c} ms (median of $rounds)"
paste -d' ' "$work/relay.ms" "$work/curl.ms" | awk '{print $1, ($2 > 0 ? $2 : 1)}' >"$work/rounds"
awk -v what="witness relay/curl in and back" -f "$root/bench/ratio_line.awk" "$work/rounds"
echo "peak RSS above idle: offer $(sort -n "$work/offer.kib" | tail -1) KiB, fetch $(sort -n "$work/fetch.kib" | tail -1) KiB (goal under 16384)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
