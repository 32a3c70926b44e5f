#!/usr/bin/env bash
# The smoke runner itself: it passes a working bench script and fails the same
# script once broken (a command in it fails; it prints no figure), names it,
# skips a script whose benchmark is not built, and judges benchmark binaries
# by their rows and errors, a pair run in turns by its ratio line, and a
# source that states a goal by whether it runs its pairs in turns.
#   bench/smoke_test.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
victim=outbound/egress_test.sh
vname=$(basename "$victim")
dir=$(mktemp -d /tmp/orvanel-smoke-test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() {
  echo "FAIL: $1"
  sed 's/^/  /' "$dir/out"
  failures=$((failures + 1))
}

# A checkout whose bench/ holds copies of the scripts under test.
mkdir -p "$dir/tree/bench/$(dirname "$victim")"
for e in "$root"/*; do [ "$(basename "$e")" = bench ] || ln -s "$e" "$dir/tree/"; done
# And the helper the victim prints its ratio line with.
ln -s "$root/bench/ratio_line.awk" "$dir/tree/bench/"
smoke() {  # bench-dir build-dir
  set +e
  ORVANEL_SMOKE_BENCH_DIR=$1 ORVANEL_SMOKE_JOBS=2 "$root/bench/smoke" "$2" >"$dir/out" 2>&1
  rc=$?
  set -e
}
put() {  # name: the victim, changed by the sed script on stdin
  sed -f - "$root/bench/$victim" >"$dir/tree/bench/$victim"
}

if [ ! -x "$build/cmd/orvanel/orvanel" ]; then
  echo "bench/smoke_test.sh: needs $build/cmd/orvanel/orvanel for $victim"
  exit 1
fi
export ORVANEL_SMOKE_ONLY="^($vname|x_bench|y_bench|z_bench|p_bench|q_bench|needs_unbuilt\.sh|[ghrk]_bench\.cpp|r_bench|goal_[ab]\.sh|goal_[cd]\.js|agent_flood_memory\.sh)\$"

# Intact, it passes.
put </dev/null
smoke "$dir/tree/bench" "$build"
[ "$rc" -eq 0 ] && grep -q "^1 passed, 0 failed, 0 skipped$" "$dir/out" || fail "the intact $victim did not pass"

# A command in it fails.
put <<<'/^set -euo pipefail$/a false'
smoke "$dir/tree/bench" "$build"
[ "$rc" -ne 0 ] && grep -q "^FAIL  $vname: exit 1 (" "$dir/out" && grep -q "^0 passed, 1 failed" "$dir/out" ||
  fail "a failing $victim passed"

# It runs but prints no figure.
put <<<'/^set -euo pipefail$/a exec >/dev/null'
smoke "$dir/tree/bench" "$build"
[ "$rc" -ne 0 ] && grep -q "^FAIL  $vname: it printed no figure (" "$dir/out" || fail "a silent $victim passed"

# A script whose benchmark is not built is skipped, and says why.
put </dev/null
printf '#!/usr/bin/env bash\nbin=$build/bench/nothing_bench\n"$bin"\n' >"$dir/tree/bench/needs_unbuilt.sh"
smoke "$dir/tree/bench" "$build"
[ "$rc" -eq 0 ] && grep -q "^skip  needs_unbuilt.sh: needs bench/nothing_bench, not built$" "$dir/out" ||
  fail "an unbuilt benchmark was not skipped"
rm "$dir/tree/bench/needs_unbuilt.sh"

# Benchmark binaries: rows for the first case of each family, no error.
mkdir -p "$dir/build/bench" "$dir/none"
fake() {  # name, rows printed for a run; named as linking libbenchmark, as the runner tells them
  printf '#!/usr/bin/env bash\n# libbenchmark\nif [ "$1" = --benchmark_list_tests ]; then printf "BM_A/1\\nBM_A/64\\nBM_B\\n"; exit 0; fi\nprintf "%s"\n' "$2" \
    >"$dir/build/bench/$1"
  chmod +x "$dir/build/bench/$1"
}
fake x_bench 'BM_A/1  10 ns  10 ns  100\nBM_B  5 ns  5 ns  100\n'
smoke "$dir/none" "$dir/build"
[ "$rc" -eq 0 ] && grep -q "^ok    x_bench (" "$dir/out" || fail "a working benchmark binary did not pass"
fake y_bench 'BM_A/1  10 ns  10 ns  100\nBM_B  ERROR OCCURRED: '"'"'no fixture'"'"'\n'
fake z_bench 'BM_A/1  10 ns  10 ns  100\n'
smoke "$dir/none" "$dir/build"
[ "$rc" -ne 0 ] && grep -q "^FAIL  y_bench: BM_B  ERROR OCCURRED" "$dir/out" &&
  grep -q "^FAIL  z_bench: no row for BM_B (" "$dir/out" && grep -q "^1 passed, 2 failed" "$dir/out" ||
  fail "a benchmark binary with an error or a missing row passed"

# One whose source runs a pair in turns must print the pair's ratio line.
rm "$dir/build/bench/y_bench" "$dir/build/bench/z_bench"
mkdir -p "$dir/pairs"
printf '#include "bench/interleave.h"\n' >"$dir/pairs/p_bench.cpp"
cp "$dir/pairs/p_bench.cpp" "$dir/pairs/q_bench.cpp"
fake p_bench 'ratio a/b: 1.02x (p25-p75 0.97-1.08, 3 rounds)\nBM_A/1  10 ns  10 ns  100\nBM_B  5 ns  5 ns  100\n'
fake q_bench 'BM_A/1  10 ns  10 ns  100\nBM_B  5 ns  5 ns  100\n'
smoke "$dir/pairs" "$dir/build"
[ "$rc" -ne 0 ] && grep -q "^ok    p_bench (" "$dir/out" && grep -q "^ok    x_bench (" "$dir/out" &&
  grep -q "^FAIL  q_bench: it ran a pair in turns and printed no ratio line (" "$dir/out" &&
  grep -q "^2 passed, 1 failed" "$dir/out" ||
  fail "a pair benchmark without its ratio line passed"

# A source that states a goal must run its pairs in turns, built or not.
rm "$dir/build/bench/"*
mkdir -p "$dir/goals"
printf '// Ours against the copy (goal: at most 2x).\n' >"$dir/goals/g_bench.cpp"
printf '// Ours against the copy (goal: at most 2x).\n#include "bench/interleave.h"\nvoid A() { RunPair(); }\n' >"$dir/goals/h_bench.cpp"
smoke "$dir/goals" "$dir/build"
[ "$rc" -ne 0 ] && grep -q "^ok    h_bench.cpp (" "$dir/out" &&
  grep -q "^FAIL  g_bench.cpp: it states a ratio goal from rows run apart" "$dir/out" &&
  grep -q "^1 passed, 1 failed" "$dir/out" ||
  fail "a benchmark stating a goal from rows run apart passed"

# A program of its own that runs its rounds through bench/ratio_line.h must
# print the line too.
rm "$dir/goals/"[gh]_bench.cpp
printf '// Ours against the copy (goal: at most 2x).\n#include "bench/ratio_line.h"\nvoid A() { RatioLine(); }\n' >"$dir/goals/r_bench.cpp"
printf '#!/usr/bin/env bash\necho "ours 1.50x the copy"\n' >"$dir/build/bench/r_bench"
chmod +x "$dir/build/bench/r_bench"
smoke "$dir/goals" "$dir/build"
[ "$rc" -ne 0 ] && grep -q "^ok    r_bench.cpp (" "$dir/out" &&
  grep -q "^FAIL  r_bench: it ran a pair in turns and printed no ratio line" "$dir/out" ||
  fail "a program of its own with rounds in turns and no ratio line passed"

# Each goal, not each file: a source stating two ratio goals with one pair
# in turns fails, with a pair for each it passes.
rm -f "$dir/goals/"* "$dir/build/bench/"*
printf '// Ours against the copy (goal: at most 2x), and the list against its\n// read (goal: within 3x).\n#include "bench/interleave.h"\nvoid A() { RunPair(); }\n' >"$dir/goals/k_bench.cpp"
smoke "$dir/goals" "$dir/build"
[ "$rc" -ne 0 ] && grep -q "^FAIL  k_bench.cpp: it states 2 ratio goals and runs 1 pairs in turns" "$dir/out" ||
  fail "a benchmark stating a second goal from rows run apart passed"
printf 'void B() { RunPair(); }\n' >>"$dir/goals/k_bench.cpp"
smoke "$dir/goals" "$dir/build"
[ "$rc" -eq 0 ] && grep -q "^ok    k_bench.cpp (" "$dir/out" || fail "a benchmark with a pair for each goal did not pass"
rm "$dir/goals/k_bench.cpp"

# A script that states a ratio goal prints its ratio line from rounds in
# turns (bench/ratio_line.awk); the two sides' figures run apart fail.
mkdir -p "$dir/scripts"
printf '#!/usr/bin/env bash\n# Ours against the copy (goal: at most 2x).\necho "ours 1.50x the copy"\n' >"$dir/scripts/goal_a.sh"
printf '#!/usr/bin/env bash\n# Ours against the copy (goal: at most 2x).\nprintf "3 2\\n4 2\\n" | awk -v what="ours/copy" -f "%s/bench/ratio_line.awk"\n' "$root" >"$dir/scripts/goal_b.sh"
smoke "$dir/scripts" "$dir/build"
[ "$rc" -ne 0 ] && grep -q "^FAIL  goal_a.sh: it states 1 ratio goals and " "$dir/out" &&
  grep -q "^ok    goal_b.sh (" "$dir/out" ||
  fail "a script stating a goal from sides run apart passed"
# And a goal whose words wrap onto the next comment line is a goal too.
printf '#!/usr/bin/env bash\n# Ours against the copy (goal: at most\n# 2x).\necho "ours 1.50x the copy"\n' >"$dir/scripts/goal_a.sh"
smoke "$dir/scripts" "$dir/build"
[ "$rc" -ne 0 ] && grep -q "^FAIL  goal_a.sh: it states 1 ratio goals and " "$dir/out" ||
  fail "a script stating a goal wrapped over two lines from sides run apart passed"
# A goal given as a bare number ("the goal is 1.5 or less") is a ratio goal
# too; one of time ("goal: under 2 ms") is not.
printf '#!/usr/bin/env bash\n# Ours against the copy; the goal is 1.5 or less.\necho "ours 1.50x the copy"\n' >"$dir/scripts/goal_a.sh"
printf '#!/usr/bin/env bash\n# Ours against the copy (goal: under 2 ms).\necho "ours 1.5 ms"\n' >"$dir/scripts/goal_b.sh"
smoke "$dir/scripts" "$dir/build"
[ "$rc" -ne 0 ] && grep -q "^FAIL  goal_a.sh: it states 1 ratio goals and " "$dir/out" &&
  grep -q "^ok    goal_b.sh (" "$dir/out" ||
  fail "a script stating a goal without an x from sides run apart passed, or one of time failed"
# A goal printed beside a ratio of its sides run apart fails, in a script
# with its ratio line and in a source with its pair.
printf '#!/usr/bin/env bash\n# Ours against the copy (goal: at most 2x).\nprintf "3 2\\n" | awk -v what="ours/copy" -f "%s/bench/ratio_line.awk"\nprintf "ours 1.50x the copy (goal <= 2x)\\n"\n' "$root" >"$dir/scripts/goal_a.sh"
smoke "$dir/scripts" "$dir/build"
[ "$rc" -ne 0 ] && grep -q "^FAIL  goal_a.sh: it prints a goal beside a ratio not from a pair in turns" "$dir/out" ||
  fail "a script printing a goal beside a ratio of its sides run apart passed"
# Each goal its ratio line: two goals and one line printed fail.
printf '#!/usr/bin/env bash\n# Ours against the copy (goal: at most 2x), and the list (goal: within 3x).\nprintf "3 2\\n" | awk -v what="ours/copy" -f "%s/bench/ratio_line.awk"\n' "$root" >"$dir/scripts/goal_a.sh"
smoke "$dir/scripts" "$dir/build"
[ "$rc" -ne 0 ] && grep -q "^FAIL  goal_a.sh: it states 2 ratio goals and printed 1 ratio lines from pairs in turns" "$dir/out" ||
  fail "a script printing one ratio line for two goals passed"
# A script stating a goal whose program is not built is still read: with
# nothing in it that prints a ratio line from a pair in turns it fails
# rather than being skipped.
printf '#!/usr/bin/env bash\n# Ours against the copy (goal: at most 2x).\nbin=$build/bench/nothing_bench\n"$bin"\n' >"$dir/scripts/goal_a.sh"
smoke "$dir/scripts" "$dir/build"
[ "$rc" -ne 0 ] && grep -q "^FAIL  goal_a.sh: it states 1 ratio goals and nothing it runs prints a ratio line" "$dir/out" ||
  fail "an unbuilt script stating a goal with nothing to print its ratio line in turns was skipped"
rm "$dir/scripts/goal_a.sh" "$dir/scripts/goal_b.sh"
printf '// Ours against the copy (goal: at most 2x).\n#include "bench/interleave.h"\nvoid A() { RunPair(); }\nvoid B() { std::printf("ours %%.2fx (goal <= 2x)\\n", r); }\n' >"$dir/goals/k_bench.cpp"
smoke "$dir/goals" "$dir/build"
[ "$rc" -ne 0 ] && grep -q "^FAIL  k_bench.cpp: it prints a goal beside a ratio not from a pair in turns" "$dir/out" ||
  fail "a source printing a goal beside a ratio of its rows run apart passed"
rm "$dir/goals/k_bench.cpp"

# A page is held to the same: a goal with the sides' figures run apart
# fails, with its ratio line from rounds in turns it passes, and a goal
# printed beside a ratio of its sides run apart fails.
printf '#!/usr/bin/env node\n// Ours against the copy (goal: at most 2x).\nconsole.log("ours 1.50x the copy");\n' >"$dir/scripts/goal_c.js"
printf '#!/usr/bin/env node\n// Ours against the copy (goal: at most 2x).\nconst ratioLine = () => "ratio ours/copy: 1.50x (p25-p75 1.40-1.60, 3 rounds)";\nconsole.log(ratioLine());\n' >"$dir/scripts/goal_d.js"
smoke "$dir/scripts" "$dir/build"
[ "$rc" -ne 0 ] && grep -q "^FAIL  goal_c.js: it states 1 ratio goals and nothing it runs prints a ratio line" "$dir/out" &&
  grep -q "^ok    goal_d.js (" "$dir/out" ||
  fail "a page stating a goal from sides run apart passed, or one with its ratio line in turns failed"
printf 'const r = 1.5;\nconsole.log(`ours ${r}x (goal <= 2x)`);\n' >>"$dir/scripts/goal_d.js"
smoke "$dir/scripts" "$dir/build"
[ "$rc" -ne 0 ] && grep -q "^FAIL  goal_d.js: it prints a goal beside a ratio not from a pair in turns" "$dir/out" ||
  fail "a page printing a goal beside a ratio of its sides run apart passed"
rm "$dir/scripts/goal_c.js" "$dir/scripts/goal_d.js"

# A goal of memory against its own reading before is no pair of timed
# sides: the script the smoke names so passes with its figure, and says why.
printf '#!/usr/bin/env bash\n# Memory after a flood (goal: after at most 2x before).\necho "after: 1.20x before"\n' \
  >"$dir/scripts/agent_flood_memory.sh"
smoke "$dir/scripts" "$dir/build"
[ "$rc" -eq 0 ] && grep -q "^ok    agent_flood_memory.sh (.*ratio goals are not of two timed sides: " "$dir/out" ||
  fail "a script whose goal is of memory did not pass with its why"

if [ "$failures" -ne 0 ]; then
  echo "$failures passed-when-broken cases"
  exit 1
fi
echo "bench/smoke_test.sh: the runner fails what is broken"
