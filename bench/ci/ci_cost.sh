#!/usr/bin/env bash
# What CI costs: each phase's wall and processor time from a scripts/test log,
# and the translation units and links that took longest in a build, from its
# .ninja_log (the last run of each output; a ccache hit counts as what it
# took, so read a cold build's log).
#
#   bench/ci/ci_cost.sh [--build DIR] [--log FILE] [--top N] [--first] [--tests]
#   bench/ci/ci_cost.sh --measure [--top N]
#   bench/ci/ci_cost.sh --warm DIR [--top N]
#
# --first takes each output's first run in the log instead of its last: the
# cold build, when later builds of the same folder were incremental.
#
# --tests lists the longest tests of the build's last CTest runs (CTest's own
# averages) in the form of scripts/test-costs.txt, the timings scripts/test
# gives a new build so that the long tests start first. With --log (or
# --measure) it reads each test's seconds from that run's CTest lines
# instead: a measure's build folder keeps no timings of the two-core run.
#
# --measure is the two-core cold measure: a fresh clone of HEAD under
# `taskset -c 0,1` (ORVANEL_CI_COST_CPUS chooses other cores) with empty ccache
# and cargo target folders, its .ci/run (as CI runs it, CI=true) logged, then
# the report of that clone's build. It takes about as long as CI does on a
# two-core machine; keep the rest of the machine off those cores.
#
# --warm DIR is the same with warm caches: a new clone, built with the ccache
# and cargo folders and the kept checkout (.ci/run) that the --measure run in
# DIR (its "measuring in" folder) filled. The build report then reads the
# kept checkout's build, whose outputs mostly come from earlier runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
log=""
top=20
measure=0
first=0
tests=0
caches=""
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    --top) top=$2; shift 2 ;;
    --measure) measure=1; shift ;;
    --warm) measure=1; caches=$2; shift 2 ;;
    --first) first=1; shift ;;
    --tests) tests=1; shift ;;
    *) echo "usage: bench/ci/ci_cost.sh [--build DIR] [--log FILE] [--top N] [--first] [--tests] | --measure [--top N] | --warm DIR [--top N]" >&2; exit 2 ;;
  esac
done

if [ "$measure" = 1 ]; then
  if [ -n "$caches" ] && [ ! -d "$caches/ccache" ]; then
    echo "ci_cost: $caches holds no ccache folder of an earlier measure" >&2
    exit 2
  fi
  # Not under /tmp (some tests refuse it for a backup target, and the
  # whole-install sandbox mounts its own), and open to other accounts (the
  # sandbox runs the built stand-ins as the services' users).
  base=${ORVANEL_CI_COST_DIR:-/var/cache/orvanel-ci-cost}
  mkdir -p "$base"
  chmod 755 "$base"
  work=$(mktemp -d "$base/run.XXXXXX")
  chmod 755 "$work"
  git clone -q "$root" "$work/src"
  cache_dir=${caches:-$work}
  mkdir -p "$cache_dir/ccache" "$cache_dir/cargo"
  log=$work/ci.log
  echo "ci_cost: measuring in $work (log $log; caches in $cache_dir)"
  set +e
  (cd "$work/src" && CI=true CCACHE_DIR=$cache_dir/ccache ORVANEL_CARGO_TARGET=$cache_dir/cargo \
    ORVANEL_CI_TREE=$cache_dir/tree taskset -c "${ORVANEL_CI_COST_CPUS:-0,1}" .ci/run) >"$log" 2>&1
  rc=$?
  set -e
  echo "ci_cost: .ci/run exited $rc"
  build=$work/src/build
  if grep -q "^ci: running in $cache_dir/tree" "$log"; then build=$cache_dir/tree/build; fi
fi

if [ -n "$log" ]; then
  echo "phases ($log):"
  sed -n '/^test: phase times/,$p' "$log" | sed '1d'
  echo
fi

# One line per output: its seconds, its kind and its path. Ninja's log keeps
# every run of an output; the last one is the build that made it.
units() {
  local dir=$1
  [ -f "$dir/.ninja_log" ] || return 0
  awk -F'\t' -v tree="$2" -v first="$first" '
    /^#/ { next }
    first && ($4 in t) { next }
    { t[$4] = ($2 - $1) / 1000; edge[$4] = $1 " " $2 " " $5 }
    END {
      for (o in t) {
        # An edge with several outputs (a generated .cpp and its .h) counts once.
        if (edge[o] in seen) continue
        seen[edge[o]] = 1
        kind = "other"
        if (o ~ /\.o$/) kind = (o ~ /_test\.dir\// ? "test-cc" : (o ~ /^bench\// ? "bench-cc" : "cc"))
        else if (o ~ /\.a$/) kind = "archive"
        else if (o !~ /\.(cpp|h|stamp|dirs)$/ && o !~ /CMakeFiles\// && o !~ /^(all|fuzz|vector-standin.*)$/) kind = "link"
        else if (o ~ /vector-standin/) kind = "cargo"
        # The sanitized tree apart: it builds inside CTest beside other tests.
        if (tree != "") kind = "fuzz-" kind
        printf "%.1f\t%s\t%s%s\n", t[o], kind, tree, o
      }
    }' "$dir/.ninja_log"
}
all=$(mktemp /tmp/orvanel-ci-units.XXXXXX)
trap 'rm -f "$all"' EXIT
units "$build" "" >"$all"
units "$build/fuzz" "fuzz/" >>"$all"
if [ ! -s "$all" ]; then
  echo "ci_cost: no .ninja_log in $build" >&2
  exit 1
fi

echo "build ($build): seconds summed over the outputs, by kind"
# Ninja's seconds are each output's wall time, so they are processor time
# only where the build had its cores to itself: the sanitized tree builds as
# the CTest test fuzz_build beside ten other tests, and its outputs took
# about nine times their processor time there (469 processor seconds cold,
# 4,435 summed seconds in a two-core measure).
[ -f "$build/fuzz/.ninja_log" ] && echo "  (fuzz-*: built inside CTest beside other tests; wall seconds, not processor)"
awk -F'\t' '{ s[$2] += $1; n[$2]++ } END { for (k in s) printf "  %-12s %5d outputs %8.0f s\n", k, n[k], s[k] }' "$all" | sort -k4 -rn
echo
echo "the $top heaviest translation units:"
awk -F'\t' '$2 ~ /cc$/ && $2 !~ /^fuzz-/' "$all" | sort -t$'\t' -k1,1 -rn | awk -F'\t' -v n="$top" 'NR <= n { printf "  %7.1f s  %s\n", $1, $3 }'
if grep -q $'\tfuzz-cc\t' "$all"; then
  echo
  echo "the sanitized tree's $top heaviest translation units (wall seconds inside CTest):"
  awk -F'\t' '$2 == "fuzz-cc"' "$all" | sort -t$'\t' -k1,1 -rn | awk -F'\t' -v n="$top" 'NR <= n { printf "  %7.1f s  %s\n", $1, $3 }'
fi
echo
echo "the $top slowest links:"
awk -F'\t' '$2 == "link"' "$all" | sort -t$'\t' -k1,1 -rn | awk -F'\t' -v n="$top" 'NR <= n { printf "  %7.1f s  %s\n", $1, $3 }'

if [ "$tests" = 1 ]; then
  costs=$build/Testing/Temporary/CTestCostData.txt
  echo
  if [ -n "$log" ]; then
    # CTest's lines "12/319 Test #64: cluster_host .....   Passed  898.81 sec".
    echo "the $top longest tests of $log:"
    sed -n -E 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) \.* *[A-Za-z*]+.* ([0-9.]+) sec$/\1 \2/p' "$log" |
      awk '{ printf "%s %d\n", $1, $2 + 0.5 }' | sort -k2,2rn | head -n "$top"
  elif [ -f "$costs" ]; then
    # Lines "name runs seconds" up to the "---" that starts the failed list.
    # In scripts/test-costs.txt's form: name and whole seconds.
    echo "the $top longest tests (average seconds over the runs CTest kept):"
    awk '/^---/ { exit } NF == 3 { printf "%s %d\n", $1, $3 + 0.5 }' "$costs" | sort -k2,2rn | head -n "$top"
  else
    echo "ci_cost: no CTest timings in $build (run ctest there first)"
  fi
fi
