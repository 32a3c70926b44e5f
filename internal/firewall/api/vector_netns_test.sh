#!/usr/bin/env bash
# The firewall API and Vector's enforcement end to end, in a network
# namespace this test makes (no root needed): the engine on 198.18.0.1,
# signed-in callers and senders picking their source among 198.18.0.2-9,
# the Vector stand-in following the configuration the engine applies and
# writing to the ClickHouse stand-in. Every check waits for the state it
# reads, bounded.
#   internal/firewall/api/vector_netns_test.sh [build-dir]   (exit 77 without user namespaces or the stand-in)
set -euo pipefail
self=$(realpath "$0")
root=$(cd "$(dirname "$self")/../../.." && pwd)
build=${1:-${ORVANEL_BUILD_DIR:-$root/build}}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "build orvanel first"; exit 1; }
vector=${ORVANEL_VECTOR_BINARY:-$build/standins/vector/vector}
[ -x "$vector" ] || { echo "skipped: no Vector stand-in (build vector-standin)"; exit 77; }

cd "$root"
. scripts/lib.sh
own_netns "$self" "$build"

engine_work vec
engine_fixture "$work" "$bin"
mkdir -p "$work/vector" "$work/bin"
printf '#!/bin/sh\ncat %s/vector.log 2>/dev/null\nexit 0\n' "$work" > "$work/bin/journalctl"
chmod +x "$work/bin/journalctl"
port=$(free_port)
tport=$(free_port)
mport=$(free_port)
ORVANEL_ADDR="198.18.0.1:$port" ORVANEL_LOG_FORMAT=json ORVANEL_REQUEST_BUDGET=off \
  ORVANEL_VECTOR_BINARY=$vector ORVANEL_VECTOR_CONFIG=$work/vector ORVANEL_VECTOR_DATA=$work/vector-data \
  ORVANEL_VECTOR_METRICS=127.0.0.1:$mport ORVANEL_VECTOR_CH_ENDPOINT=$ch ORVANEL_CH_USER=orvanel ORVANEL_CH_PASSWORD=pw \
  ORVANEL_VECTOR_LOG=$work/vector.log PATH=$work/bin:$PATH tied "$bin" serve >"$work/engine.log" 2>&1 &
engine=$!

fail() {
  echo "FAIL: $*"
  echo "--- engine log (tail, without requests)"
  grep -v '"msg":"request"' "$work/engine.log" | tail -20
  [ -f "$work/vector.log" ] && { echo "--- vector log (tail)"; tail -10 "$work/vector.log"; }
  exit 1
}
wait_until 120 'curl -sf -o /dev/null "http://198.18.0.1:$port/healthz"' || true

# call SOURCE METHOD PATH [BODY]: the answer's body, then its status on a line of its own.
call() {
  local src=$1 method=$2 path=$3 body=${4:-}
  curl -s --max-time 120 --interface "$src" -b "$work/jar" -c "$work/jar" -X "$method" -H 'X-Orvanel-Client: web' \
    -H 'Content-Type: application/json' ${body:+--data-binary "$body"} -w '\n%{http_code}' "http://198.18.0.1:$port$path"
}
# get EXPR: EXPR (Python, over the answer as j) of the answer on stdin; the status is s.
get() {
  python3 -c 'import json,sys
t=sys.stdin.read().rstrip("\n").rsplit("\n",1)
j=json.loads(t[0]) if t[0].strip() else None
s=int(t[1])
v=eval(sys.argv[1])
print(json.dumps(v) if not isinstance(v,str) else v)' "$1"
}
# expect SOURCE METHOD PATH BODY EXPR WANT
expect() {
  local got answer
  answer=$(call "$1" "$2" "$3" "$4")
  got=$(get "$5" <<<"$answer") || fail "$2 $3: $answer"
  [ "$got" = "$6" ] || fail "$2 $3: $5 is $got, not $6 (answer: ${answer:0:600})"
}
sql() { curl -fsS -u orvanel:pw --data-binary "$1" "$ch/"; }

signin=$(call 198.18.0.2 POST /api/auth/login '{"username": "root", "password": "'"$password"'"}')
[ "$(tail -1 <<<"$signin")" = 200 ] || fail "sign-in: $signin"

# Versions: none is refused, 0 on an empty store saves the first.
expect 198.18.0.2 PUT /api/firewall '{"scopes": {}}' '[s, j["error"]]' \
  '[400, "version is required: the version of the rules the change was made to (GET /api/firewall)"]'
expect 198.18.0.2 PUT /api/firewall '{"version": 0, "scopes": {"ui": {"mode": "monitor"}}}' \
  '[s, j["document"]["version"], j["trial"]]' '[200, 1, {"state": "none"}]'
# The caller on the ui deny list is refused by name; nothing is written.
expect 198.18.0.2 PUT /api/firewall '{"version": 1, "scopes": {"ui": {"mode": "enforce", "deny": [{"match": "198.18.0.0/29"}]}}}' \
  '[s, j["kind"], j["address"], "matched by 198.18.0.0/29 on the deny list of ui" in j["error"]]' \
  '[409, "self_block", "198.18.0.2", true]'
# A tightening save runs a trial of 180 s; its answer counts from the save,
# so a save slower than half a second (two loaded cores) shows 179.
# Its confirm ends it once.
t0=$(date +%s%N)
answer=$(call 198.18.0.2 PUT /api/firewall '{"version": 1, "scopes": {"ui": {"mode": "enforce", "allow": [{"match": "198.18.0.0/24"}]}}}')
rtt=$(( ($(date +%s%N) - t0 + 999999999) / 1000000000 ))
got=$(get '[s, j["trial"]["state"], 180 - '"$rtt"' <= j["trial"]["remaining_s"] <= 180]' <<<"$answer") || fail "PUT /api/firewall: $answer"
[ "$got" = '[200, "running", true]' ] || fail "PUT /api/firewall: the trial is $got after ${rtt}s, not 180 s running (answer: ${answer:0:600})"
expect 198.18.0.2 POST /api/firewall/confirm '' '[s, j["document"]["version"], j["trial"]]' '[200, 3, {"state": "none"}]'
expect 198.18.0.2 POST /api/firewall/confirm '' '[s, j["kind"]]' '[409, "no_trial"]'
echo "ok: versions, self block, trial and confirm"

# A tcp input, applied once so that Vector has a file to start on.
expect 198.18.0.2 POST /api/inputs '{"id": "t", "type": "tcp", "enabled": true, "port": '"$tport"', "index": "main"}' 's' 201
call 198.18.0.2 POST /api/vector/apply '{}' >/dev/null
[ -f "$work/vector/vector.yaml" ] || fail "the apply wrote no vector.yaml"
VECTOR_LOG_FORMAT=json tied "$vector" --config "$work/vector/vector.yaml" --watch-config 2>>"$work/vector.log" &
vec=$!
wait_until --every 0.2 120 'curl -sf -o /dev/null "http://127.0.0.1:$mport/metrics"' || true

# Rules for the input are pending until they are applied.
expect 198.18.0.2 PUT /api/firewall '{"version": 3, "scopes": {"ui": {"mode": "enforce", "allow": [{"match": "198.18.0.0/24"}]},
  "input:t": {"mode": "enforce", "deny": [{"match": "198.18.0.9"}]}}}' '[s, j["vector"]["pending_scopes"]]' '[200, ["input:t"]]'
expect 198.18.0.2 GET /api/firewall '' '[x.get("pending") for x in j["scopes"] if x["scope"] == "input:t"]' '[true]'
expect 198.18.0.2 POST /api/vector/apply '{}' 's' 200
expect 198.18.0.2 GET /api/firewall '' '[j["vector"]["pending"], j["vector"]["pending_scopes"]]' '[false, []]'
echo "ok: pending until applied"

# send SOURCE TEXT: one line to the tcp input from SOURCE; "refused" when Vector closes at once.
send() {
  python3 - "$1" "$2" "$tport" <<'PY'
import socket, sys, time
s = socket.create_connection(("198.18.0.1", int(sys.argv[3])), timeout=120, source_address=(sys.argv[1], 0))
try:
    s.sendall(sys.argv[2].encode() + b"\n")
    time.sleep(0.3)
    s.sendall(sys.argv[2].encode() + b"-again\n")
    # short wait: a line Vector keeps gets no answer, so an open input is one that stays quiet
    s.settimeout(1)
    print("refused" if s.recv(10) == b"" else "open")
except (ConnectionResetError, BrokenPipeError):
    print("refused")
except socket.timeout:
    print("open")
PY
}
[ "$(send 198.18.0.9 from-nine)" = refused ] || fail "198.18.0.9 was not refused by Vector"
[ "$(send 198.18.0.2 from-two)" = open ] || fail "198.18.0.2 was refused by Vector"
wait_until --every 0.2 120 '[ "$(sql "SELECT count() FROM orvanel.events WHERE _raw = '"'from-two'"' AND host = '"'198.18.0.2'"'")" -ge 1 ]' || true
[ "$(sql "SELECT count() FROM orvanel.events WHERE _raw = 'from-two'")" -ge 1 ] || fail "198.18.0.2's line did not land"
[ "$(sql "SELECT count() FROM orvanel.events WHERE _raw LIKE 'from-nine%'")" = 0 ] || fail "198.18.0.9's line landed"
# refused_once: the firewall's answer counts one refusal for the input.
refused_once() {
  answer=$(call 198.18.0.2 GET /api/firewall)
  [ "$(get 'j["vector"]["counts"].get("refused", {}).get("input:t")' <<<"$answer")" = 1 ]
}
wait_until --every 0.5 120 refused_once || true
expect 198.18.0.2 GET /api/firewall '' '[j["vector"]["counts"]["refused"], "since" in j["vector"]["counts"]]' \
  '[{"input:t": 1}, true]'
echo "ok: Vector refuses 198.18.0.9, 198.18.0.2 lands, the refusal is counted"

# The preview of a draft holding "all" judges the input's senders from its events.
expect 198.18.0.2 POST /api/firewall/preview '{"scopes": {"all": {"mode": "monitor", "deny": [{"match": "198.18.0.2"}]}}}' \
  '[s, j["scopes"]["input:t"]["from"], [r["address"] for r in j["scopes"]["input:t"]["refused"]], j["scopes"]["input:t"]["note"][:30]]' \
  '[200, "events", ["198.18.0.2"], "as recorded on the events of t"]'
# A ClickHouse that answers nothing for 25 s: the preview says so, and answers.
kill -STOP "$CLICKHOUSE_PID"
answer=$(call 198.18.0.2 POST /api/firewall/preview '{"scopes": {"all": {"mode": "enforce"}}}')
kill -CONT "$CLICKHOUSE_PID"
got=$(get '[s, j.get("vector_error", "")[:46], j["scopes"]["input:t"]["allowed"]]' <<<"$answer") || fail "preview: $answer"
[ "$got" = '[200, "the events of Vector'"'"'s inputs cannot be read: ", []]' ] || fail "held preview: $got"
echo "ok: preview from events, and a held ClickHouse"
echo "PASS"
