#!/usr/bin/env bash
# The listener firewall end to end, in a network namespace this test makes
# (no root needed): lo up with 198.18.0.1-9 and 2001:db8::1-9, the engine on
# all of them with TLS, clients picking their source address. Not loopback,
# so refusals are real; nothing outside the namespace is touched. Rules are
# written to the engine's state store as the firewall API would store them;
# every check waits for the state it reads, bounded.
#   internal/firewall/api/netns_test.sh [build-dir]     (skips, exit 77, without user namespaces)
set -euo pipefail
self=$(realpath "$0")
root=$(cd "$(dirname "$self")/../../.." && pwd)
build=${1:-${ORVANEL_BUILD_DIR:-$root/build}}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "build orvanel first"; exit 1; }

cd "$root"
. scripts/lib.sh
own_netns "$self" "$build"
for i in $(seq 1 9); do ip -6 addr add 2001:db8::$i/128 dev lo nodad; done

engine_work engine2
# The product never touches the host's packet filter.
mkdir -p "$work/stubs"
for c in nft iptables ip6tables; do
  printf '#!/bin/sh\necho "%s $*" >> %s/forbidden\nexit 1\n' "$c" "$work" > "$work/stubs/$c"
  chmod +x "$work/stubs/$c"
done
export PATH=$work/stubs:$PATH

engine_fixture "$work" "$bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=orvanel.test \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
# serve PORT LOG: an engine on every address of the namespace, refreshing
# its rules every 2 s rather than 10 (the waits below are for refreshes).
refresh_s=2
serve() {
  ORVANEL_ADDR="[::]:$1" ORVANEL_TLS_CERT=$work/cert.pem ORVANEL_TLS_KEY=$work/key.pem ORVANEL_LOG_FORMAT=json \
    ORVANEL_REQUEST_BUDGET=off ORVANEL_TEST_FIREWALL_REFRESH=${refresh_s}s tied "$bin" serve >>"$2" 2>&1 &
}
port=$(free_port)
serve "$port" "$work/engine.log"
engine=$!

fail() {
  echo "FAIL: $*"
  echo "--- engine log (tail, without requests)"
  grep -v '"msg":"request"' "$work/engine.log" | tail -20
  exit 1
}
# code SOURCE PATH [curl args...]: the status, or 000 when no answer came.
code() {
  local src=$1 host=198.18.0.1 path=$2
  shift 2
  case "$src" in *:*) host="[2001:db8::1]" ;; esac
  curl -sk -o /dev/null -w '%{http_code}' --max-time 120 --interface "$src" "$@" "https://$host:${P:-$port}$path" || true
}
# until_code WANT SOURCE PATH [curl args...]: waits up to two minutes for
# that answer.
until_code() {
  local want=$1 got= args
  shift
  args=("$@")
  wait_until --every 0.25 120 'got=$(code "${args[@]}"); [ "$got" = "$want" ]' 2>/dev/null ||
    fail "$* answered $got, not $want"
}
now_plus() { date -u -d "@$(( $(date +%s) + $1 ))" +%Y-%m-%dT%H:%M:%SZ; }
# rules JSON: firewall.json in the engine's files store, replaced whole.
rules() {
  printf '%s\n' "$1" > "$ORVANEL_DATA/.firewall.json.new"
  mv "$ORVANEL_DATA/.firewall.json.new" "$ORVANEL_DATA/firewall.json"
}

until_code 200 198.18.0.2 /healthz
echo "engine up on [::]:$port"

# Loopback and everyone else get in while there are no rules.
[ "$(code 2001:db8::2 /)" = 200 ] || fail "no rules, 2001:db8::2 refused"

# 150 refused addresses in a minute: 100 lines, then one summary of 50
# (first, so that no other refusal shares their window).
for i in $(seq 1 150); do ip addr add 198.18.1.$i/32 dev lo; done
rules '{"version": 6, "scopes": {"ui": {"mode": "enforce", "deny": [{"match": "198.18.1.0/24"}]}}}'
until_code 403 198.18.1.1 /
for i in $(seq 2 150); do code 198.18.1.$i / >/dev/null; done
wait_until --every 1 120 'grep -q "\"msg\":\"firewall: refused 50 more addresses\"" "$work/engine.log"' || true
lines=$(grep '"msg":"firewall: refused",' "$work/engine.log" | grep -c '"address":"198.18.1.' || true)
[ "$lines" = 100 ] || fail "$lines refusal lines, not 100"
grep -q '"msg":"firewall: refused 50 more addresses"' "$work/engine.log" || fail "no summary line"
echo "ok: 100 lines and a summary"

# A trial allowing only 198.18.0.2 on ui cuts 2001:db8::2 within one refresh
# and lets it in again at until, with no confirm.
until=$(now_plus 45)
rules '{"version": 1, "scopes": {"ui": {"mode": "enforce", "allow": [{"match": "198.18.0.2"}]}},
  "trial": {"until": "'"$until"'", "by": "test", "previous": {}}}'
until_code 403 2001:db8::2 /
[ "$(code 198.18.0.2 /)" = 200 ] || fail "198.18.0.2 refused during the trial"
[ "$(code 127.0.0.1 /)" = 200 ] || fail "127.0.0.1 refused"
[ "$(code ::1 /)" = 200 ] || fail "::1 refused"
[ "$(code 2001:db8::2 /healthz)" = 200 ] || fail "/healthz refused"
[ "$(code 2001:db8::2 /api/agent/v1x)" = 403 ] || fail "/api/agent/v1x not judged as ui"
page=$(curl -sk -D - --interface 2001:db8::3 -H 'Accept: text/html,application/xhtml+xml' "https://[2001:db8::1]:$port/")
grep -qi '^cache-control: no-store' <<<"$page" || fail "refusal page without Cache-Control no-store"
grep -qi "^content-security-policy: default-src 'none'; style-src 'sha256-.*'; frame-ancestors 'none'" <<<"$page" ||
  fail "refusal page without its hash policy"
grep -q 'This address, 2001:db8::3, may not open this Orvanel instance.' <<<"$page" || fail "refusal page text"
# A browser applies the page's own style and reports no policy violation;
# it connects from 198.18.0.1, which the trial refuses too.
if command -v chromium >/dev/null; then
  timeout 120 chromium --headless=new --no-sandbox --disable-gpu --ignore-certificate-errors \
    --user-data-dir="$work/chrome" --enable-logging=stderr --v=0 --dump-dom "https://198.18.0.1:$port/" \
    >"$work/dom.html" 2>"$work/chrome.log" || true
  grep -q '<h1>Not allowed</h1>' "$work/dom.html" || fail "Chromium did not get the refusal page"
  if grep -i 'content security policy' "$work/chrome.log"; then fail "Chromium reports a policy violation"; fi
fi
api=$(curl -sk --interface 2001:db8::3 "https://[2001:db8::1]:$port/api/health")
grep -q '"kind":"firewall"' <<<"$api" || fail "refusal object: $api"
wait_until --every 0.25 120 '[ "$(code 2001:db8::2 /)" = 200 ]' || true  # until, 45 s at most
until_code 200 2001:db8::2 /
# The next refresh writes the roll-back.
wait_until --every 0.25 120 'grep -q "\"updated_by\": \"system\"" "$ORVANEL_DATA/firewall.json"' || true
grep -q '"updated_by": "system"' "$ORVANEL_DATA/firewall.json" || fail "the trial was not rolled back in the store"
grep -q '"trial"' "$ORVANEL_DATA/firewall.json" && fail "the rolled-back document keeps its trial"
# The audit line is written after the document, by the audit's own writer.
revert='"event":"firewall.revert","actor":"system","via":"engine"'
wait_until --every 0.25 120 'grep -q "$revert" "$ORVANEL_DATA/audit/audit.jsonl"' || true
grep -q "$revert" "$ORVANEL_DATA/audit/audit.jsonl" || fail "no firewall.revert audit event"
echo "ok: trial cut and restored"

# tls_min 1.3 cuts TLS 1.2 from the next handshake; at until 1.2 works again.
until=$(now_plus 15)  # the cut comes within a refresh; the wait below for 1.2 again is 20 s at most
rules '{"version": 3, "scopes": {"ui": {"mode": "monitor", "tls_min": "1.3"}},
  "trial": {"until": "'"$until"'", "by": "test", "previous": {}}}'
until_code 000 198.18.0.2 /healthz --tls-max 1.2
[ "$(code 198.18.0.2 /healthz --tlsv1.3)" = 200 ] || fail "TLS 1.3 refused"
until_code 200 198.18.0.2 /healthz --tls-max 1.2
echo "ok: tls_min 1.3 and back"

# An enforced deny of "all" closes the connection at accept with no byte.
rules '{"version": 5, "scopes": {"all": {"mode": "enforce", "deny": [{"match": "198.18.0.9"}]}}}'
until_code 000 198.18.0.9 /healthz
got=$(python3 - "$port" <<'PY'
import socket, sys
s = socket.create_connection(("198.18.0.1", int(sys.argv[1])), timeout=120, source_address=("198.18.0.9", 0))
s.sendall(b"\x16\x03\x01\x00\x05hello")
try:
    print(len(s.recv(100)))
except ConnectionResetError:
    print(0)
PY
)
[ "$got" = 0 ] || fail "a refused connection received $got bytes"
[ "$(code 198.18.0.8 /healthz)" = 200 ] || fail "198.18.0.8 refused by a deny of 198.18.0.9"
echo "ok: refused at accept"

# A second engine on the same store; one of them restarts mid-trial. At
# until both let 2001:db8::2 in again, and the roll-back is written once.
port2=$(free_port)
serve "$port2" "$work/engine2.log"
engine2=$!
P=$port2 until_code 200 198.18.0.2 /healthz
until=$(now_plus "${TRIAL_S:-40}")
rules '{"version": 7, "scopes": {"ui": {"mode": "enforce", "allow": [{"match": "198.18.0.2"}]}},
  "trial": {"until": "'"$until"'", "by": "test", "previous": {}}}'
until_code 403 2001:db8::2 /
P=$port2 until_code 403 2001:db8::2 /
kill "$engine2"
wait "$engine2" || true
serve "$port2" "$work/engine2.log"
engine2=$!
P=$port2 until_code 200 2001:db8::2 /healthz  # up again; /healthz answers a refused address
P=$port2 until_code 403 2001:db8::2 /
wait_until --every 0.25 $(( ${TRIAL_S:-40} + 60 )) '[ "$(code 2001:db8::2 /)" = 200 ]' || true
until_code 200 2001:db8::2 /
P=$port2 until_code 200 2001:db8::2 /
wait_until --every 0.25 120 'grep -q "\"updated_by\": \"system\"" "$ORVANEL_DATA/firewall.json"' || true
grep -q '"version": 8,' "$ORVANEL_DATA/firewall.json" || fail "the roll-back: $(head -3 "$ORVANEL_DATA/firewall.json")"
sleep $((refresh_s + 1))  # one more refresh of each: nobody rolls it back twice
grep -q '"version": 8,' "$ORVANEL_DATA/firewall.json" || fail "rolled back twice: $(head -3 "$ORVANEL_DATA/firewall.json")"
echo "ok: two engines, one restarted mid-trial"

[ ! -e "$work/forbidden" ] || fail "the packet filter was called: $(cat "$work/forbidden")"
echo "PASS"
