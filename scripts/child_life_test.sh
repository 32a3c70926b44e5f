#!/usr/bin/env bash
# A test killed at its time-out (SIGKILL: no exit trap, no exit handler)
# takes the servers it started with it, for each way the script tests start
# them: lib.sh's tied in a shell test, child_life.py's ends_with_parent in a
# Python one, browser_test_lib's spawnTied in a browser test. A server
# started plainly stays, as all of them did before.
#   scripts/child_life_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${ORVANEL_TEST_TMP:-/tmp}/child-life.XXXXXX")
left=()
cleanup() {
  for p in ${left[@]+"${left[@]}"}; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
. "$root/scripts/lib.sh"

# gone PID: no such process, or a zombie nobody reaped yet.
gone() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  case "$stat" in *") Z "*) return 0 ;; esac
  return 1
}

# case NAME WANT PROGRAM...: runs the program as the test, which starts its
# server and writes the server's pid to $PEER_FILE, kills it once the pid is
# there and checks the server is gone (WANT=gone) or still there (stays).
failed=0
case_() {
  local name=$1 want=$2 peer
  shift 2
  rm -f "$work/peer"
  PEER_FILE=$work/peer "$@" &
  local test=$!
  wait_until 120 '[ -s "$work/peer" ]' || true
  peer=$(cat "$work/peer" 2>/dev/null || true)
  if [ -z "$peer" ] || gone "$peer"; then
    echo "FAIL $name: no server came up"
    failed=1
    kill -KILL "$test" 2>/dev/null || true
    return
  fi
  kill -KILL "$test"
  wait "$test" 2>/dev/null || true
  # The signal is sent as the test ends; a server that is to stay is
  # looked at once.
  local got=stays
  if [ "$want" = gone ]; then
    wait_until 120 'gone "$peer"' 2>/dev/null && got=gone
  else
    gone "$peer" && got=gone
  fi
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: the server $got"
    failed=1
  else
    echo "ok $name: the server $got"
  fi
  gone "$peer" || left+=("$peer")
}

shell_test='. "$0/scripts/lib.sh"; '
case_ "shell, tied" gone bash -c "$shell_test"'tied sleep 120 & echo $! >"$PEER_FILE.new"; mv "$PEER_FILE.new" "$PEER_FILE"; wait' "$root"
# Stopped once it is the server (tied's exec done), not before.
case_ "shell, tied, stopped" gone bash -c "$shell_test"'tied sleep 120 & p=$!; until [ "$(cat /proc/$p/comm)" = sleep ]; do sleep 0.05; done; kill -STOP $p; echo $p >"$PEER_FILE.new"; mv "$PEER_FILE.new" "$PEER_FILE"; wait' "$root"
case_ "shell, plain" stays bash -c "$shell_test"'sleep 120 & echo $! >"$PEER_FILE.new"; mv "$PEER_FILE.new" "$PEER_FILE"; wait' "$root"
# tied in the test's own shell would replace it: refused.
if bash -c '. "$0/scripts/lib.sh"; tied true' "$root" 2>/dev/null; then
  echo "FAIL shell: tied ran in the foreground"
  failed=1
fi

py_test='import os, signal, subprocess, sys, time
sys.path.insert(0, os.path.join(sys.argv[1], "scripts"))
from child_life import ends_with_parent
p = subprocess.Popen(["sleep", "120"], preexec_fn=ends_with_parent if sys.argv[2] != "plain" else None)
if sys.argv[2] == "stopped":
    os.kill(p.pid, signal.SIGSTOP)
open(os.environ["PEER_FILE"] + ".new", "w").write(str(p.pid))
os.rename(os.environ["PEER_FILE"] + ".new", os.environ["PEER_FILE"])
time.sleep(120)'
case_ "python, ends_with_parent" gone python3 -B -c "$py_test" "$root" tied
case_ "python, plain" stays python3 -B -c "$py_test" "$root" plain
# A server the test froze (a fault it plays) acts on no signal but SIGKILL.
case_ "python, ends_with_parent, stopped" gone python3 -B -c "$py_test" "$root" stopped

if command -v node >/dev/null; then
  js_test='const fs = require("fs");
const lib = require(process.argv[1] + "/internal/web/browser_test_lib");
const p = process.argv[2] === "tied" ? lib.spawnTied("sleep", ["120"], {stdio: "ignore"})
                                      : require("child_process").spawn("sleep", ["120"], {stdio: "ignore"});
fs.writeFileSync(process.env.PEER_FILE + ".new", String(p.pid));
fs.renameSync(process.env.PEER_FILE + ".new", process.env.PEER_FILE);
setTimeout(() => {}, 120000);'
  case_ "node, spawnTied" gone node -e "$js_test" "$root" tied
  case_ "node, plain spawn" stays node -e "$js_test" "$root" plain
else
  echo "not here: node"
fi
exit "$failed"
