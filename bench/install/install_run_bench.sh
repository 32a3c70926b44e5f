#!/usr/bin/env bash
# A rehearsed install (orvanel install --root R --yes) against the copies
# it cannot do without, in the same run: cp of the executable and, when the
# pinned ClickHouse and Vector archives are in the cache folder given, tar
# -xzf of both, one of each a round for ROUNDS rounds (5). Prints the
# medians of each and the ratio line (goal: 1.5x or less), with the
# machine's load.
#   bench/install/install_run_bench.sh [build-dir] [cache-dir]   (default: build, none)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
cache=${2:-}
bin=$build/cmd/orvanel/orvanel
rounds=${ROUNDS:-5}
[ -x "$bin" ] || { echo "no $bin: build the orvanel target first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

archives=()
if [ -n "$cache" ]; then
  for a in "$cache"/clickhouse-common-static-*.tgz "$cache"/vector-*.tar.gz; do
    [ -f "$a" ] && archives+=("$a")
  done
fi
for i in $(seq "$rounds"); do
  start=$(date +%s%N)
  "$bin" install --root "$work/r" --yes ${cache:+--cache-dir "$cache"} >"$work/out" 2>&1 ||
    { cat "$work/out" >&2; exit 1; }
  ms "$start" >>"$work/install.ms"
  rm -rf "$work/r"

  mkdir -p "$work/b"
  start=$(date +%s%N)
  cp "$bin" "$work/b/orvanel"
  for a in ${archives[@]+"${archives[@]}"}; do tar -xzf "$a" -C "$work/b"; done
  sync "$work/b/orvanel"
  ms "$start" >>"$work/base.ms"
  rm -rf "$work/b"
done
install=$(median <"$work/install.ms")
base=$(median <"$work/base.ms")
echo "install rehearsal: ${install} ms (median of $rounds)"
echo "cp of the executable$([ ${#archives[@]} -gt 0 ] && echo " and tar -xzf of ${#archives[@]} archives"): ${base} ms"
# A part of a millisecond reads as one.
paste -d' ' "$work/install.ms" "$work/base.ms" | awk '{print $1, ($2 > 0 ? $2 : 1)}' >"$work/rounds"
awk -v what="install rehearsal/cp and tar" -f "$root/bench/ratio_line.awk" "$work/rounds"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
