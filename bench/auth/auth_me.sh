#!/usr/bin/env bash
# Signed-in requests against public ones: the same wrk load on GET /api/auth/me
# (with a session cookie, then with an API token) and on GET / in one run,
# over an accounts store in a fresh data directory, the three in turns for
# ROUNDS rounds (5) of SECS seconds each (3); prints the median requests/s
# and the ratio line of each signed-in form to GET / (goal: 0.5x or more).
#   bench/auth/auth_me.sh [build-dir]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=${AUTH_ME_BIN:-$build/bench/auth_me_bench}
[ -x "$bin" ] || { echo "build auth_me_bench first (scripts/build auth_me_bench)"; exit 1; }
command -v wrk >/dev/null || { echo "needs wrk"; exit 1; }
. "$root/scripts/lib.sh"

conns=${CONNS:-100}
threads=${THREADS:-4}
secs=${SECS:-3}
rounds=${ROUNDS:-5}
port=$(free_port)
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

"$bin" serve 127.0.0.1:$port "$work/data" > "$work/secrets" &
pid=$!
wait_until 120 'curl -sf -o /dev/null http://127.0.0.1:$port/'
cookie=$(awk '$1=="cookie" {print $2}' "$work/secrets")
token=$(awk '$1=="token" {print $2}' "$work/secrets")
curl -sf -o /dev/null -H "Cookie: orvanel_session=$cookie" http://127.0.0.1:$port/api/auth/me
curl -sf -o /dev/null -H "Authorization: Bearer $token" http://127.0.0.1:$port/api/auth/me

run() { wrk -t"$threads" -c"$conns" -d"${secs}s" "$@" | awk '/^Requests\/sec/ {print $2}'; }
run -d2s http://127.0.0.1:$port/ >/dev/null  # warm-up
: >"$work/session" && : >"$work/token"
for _ in $(seq "$rounds"); do
  public=$(run http://127.0.0.1:$port/)
  session=$(run -H "Cookie: orvanel_session=$cookie" http://127.0.0.1:$port/api/auth/me)
  token_rps=$(run -H "Authorization: Bearer $token" http://127.0.0.1:$port/api/auth/me)
  echo "$session $public" >>"$work/session"
  echo "$token_rps $public" >>"$work/token"
done
printf '%-28s %10.0f req/s\n' "GET /" "$(cut -d' ' -f2 "$work/session" | median)"
printf '%-28s %10.0f req/s\n' "GET /api/auth/me (session)" "$(cut -d' ' -f1 "$work/session" | median)"
printf '%-28s %10.0f req/s\n' "GET /api/auth/me (token)" "$(cut -d' ' -f1 "$work/token" | median)"
awk -v what="auth/me session/GET / req/s" -f "$root/bench/ratio_line.awk" "$work/session"
awk -v what="auth/me token/GET / req/s" -f "$root/bench/ratio_line.awk" "$work/token"
