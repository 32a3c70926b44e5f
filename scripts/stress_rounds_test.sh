#!/usr/bin/env bash
# scripts/stress-rounds over a small CTest project of its own (tests that
# pass, fail, skip themselves, cannot start, wait on a failed fixture, are
# disabled, or outlast the load): a load stress-ng refuses, one that ends at
# once and one that ends during a round are refused (exit 2, saying why);
# under a real load each round names its failed, skipped and not-run tests;
# a test missing from a round's results is named as not run.
#   scripts/stress_rounds_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
command -v stress-ng >/dev/null || { echo "skipped: stress-ng is missing (scripts/setup installs it)"; exit 77; }
work=$(mktemp -d "${ORVANEL_TEST_TMP:-/tmp}/stress-rounds.XXXXXX")
trap '[ -n "${KEEP_WORK:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

mkdir -p "$work/project"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(stress_rounds_cases NONE)
enable_testing()
add_test(NAME passes COMMAND true)
add_test(NAME fails COMMAND sh -c "echo 'case.cpp:3: Failure'; exit 1")
add_test(NAME skips COMMAND sh -c "echo 'skipped: nothing to test here'; exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME cannot_start COMMAND /nonexistent/program)
add_test(NAME broken_fixture COMMAND false)
set_tests_properties(broken_fixture PROPERTIES FIXTURES_SETUP broken)
add_test(NAME needs_fixture COMMAND true)
set_tests_properties(needs_fixture PROPERTIES FIXTURES_REQUIRED broken)
add_test(NAME switched_off COMMAND true)
set_tests_properties(switched_off PROPERTIES DISABLED TRUE)
add_test(NAME outlasts_the_load COMMAND sleep 10)
CMAKE
cmake -S "$work/project" -B "$work/b" >/dev/null
quick=(--test-dir "$work/b" -E outlasts_the_load)

# run NAME LOAD ROUNDS CTEST_ARGS...: stress-rounds' output in NAME.out, its status in rc.
run() {
  local name=$1 load=$2 rounds=$3
  shift 3
  set +e
  ORVANEL_STRESS_LOAD=$load "$root/scripts/stress-rounds" "$rounds" "$work/$name" "$@" >"$work/$name.out" 2>&1
  rc=$?
  set -e
}
has() { grep -qF -- "$2" "$work/$1.out" || fail "$1: no line with '$2' in: $(cat "$work/$1.out")"; }

# Refused before any round: a mistyped option.
run typo "--cpux 1" 2 "${quick[@]}"
[ "$rc" = 2 ] || fail "a mistyped load: exit $rc, not 2"
has typo "stress-ng refuses the load ORVANEL_STRESS_LOAD='--cpux 1'"
[ ! -e "$work/typo/round-1.xml" ] || fail "a mistyped load ran a round"

# A load stress-ng takes but that ends at once (one bogo operation).
run brief "--cpu 1 --cpu-ops 1" 2 "${quick[@]}"
[ "$rc" = 2 ] || fail "a load that ends at once: exit $rc, not 2"
has brief "the load ended at once"
[ ! -e "$work/brief/round-1.xml" ] || fail "a load that ended at once ran a round"

# A load that ends during the first round: that round is not under load,
# and no round after it runs.
run ends "--cpu 1 --timeout 3s" 2 --test-dir "$work/b" -R outlasts_the_load
[ "$rc" = 2 ] || fail "a load that ends during a round: exit $rc, not 2"
has ends "stress: round 1 (not under load: stress-ng"
has ends "stress: refused: round 1 not under load"
[ ! -e "$work/ends/round-2.xml" ] || fail "a round ran after the load ended"

# Under a real load: each round names what failed, skipped or did not run.
run loaded "--cpu 1" 2 "${quick[@]}"
[ "$rc" = 1 ] || fail "two rounds with failures under load: exit $rc, not 1"
for r in 1 2; do
  has loaded "stress: round $r (under load): 1 passed, 2 failed, 1 skipped, 3 not run"
done
has loaded "  failed: fails (Failed)"
has loaded "  failed: broken_fixture (Failed)"
has loaded "  skipped: skips (skipped: nothing to test here)"
has loaded "  not run: cannot_start (Unable to find executable)"
has loaded "  not run: needs_fixture (Fixture dependency failed)"
has loaded "  not run: switched_off (disabled)"
has loaded "stress: fails failed in 2 of 2 rounds (1, 2)"
has loaded "rounds: 0 passed, 2 failed"

# A test in one round's results and not in another's did not run there.
python3 - "$work/loaded/round-2.xml" <<'PY'
import re, sys
p = sys.argv[1]
text = open(p).read()
open(p, "w").write(re.sub(r'<testcase name="passes".*?</testcase>', "", text, flags=re.S))
PY
set +e
python3 "$root/scripts/stress_failures.py" "$work/loaded" 2 >"$work/absent.out" 2>&1
set -e
has absent "stress: round 2 (under load): 0 passed, 2 failed, 1 skipped, 4 not run"
has absent "  not run: passes (absent from this round's results)"

[ "$failed" = 0 ] && echo PASS
exit "$failed"
