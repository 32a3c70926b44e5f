#!/usr/bin/env bash
# Staging a release file: Staging::Put (hash and write in one pass) against
# sha256sum F && cp F D of the same file, and Staging::Get's re-hash against
# sha256sum alone, in one run. Goals: Put at most 0.6x their summed time,
# Get at most 1.1x sha256sum.
#   bench/versioning/release_stage.sh [build-dir]     (default: build; SIZE_MB=512)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
mib=${SIZE_MB:-512}
bin=$build/bench/release_stage_bench
[ -x "$bin" ] || { echo "$bin is not built"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((mib << 20)) /dev/zero | tr '\0' e > "$work/f"
mkdir "$work/d"
t() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); awk -v s="$s" -v e="$e" 'BEGIN {printf "%.3f", e - s}'; }
sum=$(t sha256sum "$work/f")
copy=$(t cp "$work/f" "$work/d/f")
# The figures from a file of their own: the run's output also carries the
# pair's ratio lines, shown as they are.
ORVANEL_BENCH_RELEASE_MIB=$mib ORVANEL_TEST_TMP=$work "$bin" --benchmark_out="$work/bench.json" \
  --benchmark_out_format=json 2>/dev/null | grep '^ratio ' || true
secs() { python3 -c "import json,sys; b=[x for x in json.load(open(sys.argv[1]))['benchmarks'] if x['name'].startswith('$1')][0]; print('%.3f' % (b['real_time'] / 1000))" "$work/bench.json"; }
put=$(secs BM_StagePut)
get=$(secs BM_StageGet)
printf '%-32s %8s s\n' "sha256sum" "$sum" "cp" "$copy"
printf '%-32s %8s s  %.2fx of both\n' "Staging::Put" "$put" "$(awk -v a="$put" -v b="$sum" -v c="$copy" 'BEGIN {print a / (b + c)}')"
printf '%-32s %8s s  %.2fx of sha256sum\n' "Staging::Get" "$get" "$(awk -v a="$get" -v b="$sum" 'BEGIN {print a / b}')"
