#!/usr/bin/env bash
# A rehearsed upgrade (orvanel upgrade --root R --yes --no-backup, from the
# engine as built to the same engine reporting the next version) against
# what it cannot do without, in the same run: cp of the engine executable
# to its kept copy and of the new one over it, and the files the upgrade
# wrote written again (cp, then sync of each, as the upgrade syncs them).
# One of each a round for ROUNDS rounds (5); prints the medians of each and
# the ratio line (goal: 3x or less), with the load.
#   bench/versioning/upgrade_rehearsal.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/cmd/orvanel/orvanel
rounds=${ROUNDS:-5}
[ -x "$bin" ] || { echo "no $bin: build the orvanel target first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

# The same engine reporting the next version: its one version literal changed.
from=$("$bin" version)
to=$(echo "$from" | awk -F. -v OFS=. '{$NF = $NF + 1; print}')
python3 - "$bin" "$work/next" "$from" "$to" <<'PY' || exit 77
import sys
src, dst, old, new = sys.argv[1:]
d = open(src, "rb").read()
a, b = b"\0" + old.encode() + b"\0", b"\0" + new.encode() + b"\0"
if d.count(a) != 1 or len(a) != len(b):
    sys.exit(f"the version {old} is not one literal in {src}")
open(dst, "wb").write(d.replace(a, b))
PY
chmod +x "$work/next"
"$bin" install --root "$work/base" --yes >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }

for i in $(seq "$rounds"); do
  cp -a "$work/base" "$work/r"
  start=$(date +%s%N)
  "$work/next" upgrade --root "$work/r" --yes --no-backup >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  ms "$start" >>"$work/upgrade.ms"
  mapfile -t written < <(sed -n 's/^    write //p' "$work/out" | sort -u)

  mkdir -p "$work/b"
  start=$(date +%s%N)
  cp "$bin" "$work/b/orvanel.previous"
  cp "$work/next" "$work/b/orvanel"
  n=0
  for f in "${written[@]}"; do
    n=$((n + 1))
    cp "$f" "$work/b/f$n"
  done
  sync "$work/b"/*
  ms "$start" >>"$work/base.ms"
  rm -rf "$work/b" "$work/r"
done
upgrade=$(median <"$work/upgrade.ms")
base=$(median <"$work/base.ms")
echo "upgrade rehearsal $from -> $to: ${upgrade} ms (median of $rounds)"
echo "cp of the executable twice and ${#written[@]} files written again: ${base} ms"
# A part of a millisecond reads as one.
paste -d' ' "$work/upgrade.ms" "$work/base.ms" | awk '{print $1, ($2 > 0 ? $2 : 1)}' >"$work/rounds"
awk -v what="upgrade rehearsal/cp and the files again" -f "$root/bench/ratio_line.awk" "$work/rounds"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
