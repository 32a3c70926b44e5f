#!/usr/bin/env bash
# The road of a new user through the intel routes of a real `orvanel serve`,
# by curl alone: a URL feed from an HTTP server, a TAXII feed found by
# discovery against medallion, and a hand-kept list; checks, the browser,
# the allowlist and its build, refreshes and removals. Feeds are served on
# this host's own non-loopback address, as the engine fetches no feed from
# loopback. No answer, log line or audit line may hold a feed's secret.
#   internal/intel/api/road_test.sh [build-dir]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build}
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "SKIP: orvanel is not built"; exit 77; }
[ -x "$build/standins/clickhouse/clickhouse-standin" ] || { echo "SKIP: no ClickHouse stand-in built"; exit 77; }
py=${ORVANEL_TEST_PYTHON:-$root/.deps/venv/bin/python}
"$py" -c 'import medallion, stix2' 2>/dev/null || { echo "SKIP: medallion and stix2 are not installed (scripts/setup)"; exit 77; }
host=$(hostname -I 2>/dev/null | tr ' ' '\n' | grep -E '^[0-9]+\.' | grep -v '^127\.' | head -1 || true)
[ -n "$host" ] || { echo "SKIP: this host has no non-loopback IPv4 address to serve feeds on"; exit 77; }
export ORVANEL_CHDB_LIBRARY=${ORVANEL_CHDB_LIBRARY:-$root/.deps/chdb/libchdb.so}
. "$root/scripts/lib.sh"
cd "$root"

engine_work feeds taxii

key=road-key-$RANDOM-$RANDOM
mkdir -p "$work/www/$key"
printf '198.51.100.7\n203.0.113.9\nevil.example.com\nhttp://bad.example.net/x\n' >"$work/www/$key/ips.txt"
feeds_port=$(free_port)
tied python3 -m http.server "$feeds_port" --bind "$host" --directory "$work/www" >"$work/feeds.log" 2>&1 &
feeds=$!
taxii_port=$(free_port)
mkdir -p "$work/taxii"
tied "$py" internal/intel/testdata/taxii_server.py serve "$taxii_port" "$work/taxii" 0 "$host" >"$work/taxii.log" 2>&1 &
taxii=$!

engine_fixture "$work" "$bin"
"$bin" users add nina --role power --password-stdin <<<"nina-road-$password" >/dev/null
"$bin" users add vic --role user --password-stdin <<<"vic-road-$password" >/dev/null
serve_engine "$work" "$bin"
kill -0 "$engine" || { echo "the engine did not start"; cat "$work/engine.log"; exit 1; }
wait_until --every 0.2 120 'curl -s -o /dev/null "http://$host:$taxii_port/taxii2/" && curl -s -o /dev/null "http://$host:$feeds_port/"' ||
  { echo "the feed servers did not answer on $host:$taxii_port and $host:$feeds_port"; exit 1; }
base=http://127.0.0.1:$engine_port
answers=$work/answers
: >"$answers"

signin() {
  curl -s -c "$work/$1.jar" -H 'X-Orvanel-Client: web' -H 'Content-Type: application/json' \
    -d "{\"username\": \"$1\", \"password\": \"$2\"}" "$base/api/auth/login" >/dev/null
}
# call USER METHOD PATH [BODY]: prints the status line "NNN" then the body.
call() {
  local out
  out=$(curl -s -b "$work/$1.jar" -H 'X-Orvanel-Client: web' -H 'Content-Type: application/json' \
    -X "$2" ${4:+--data-binary "$4"} -w '\n%{http_code}' "$base$3")
  printf '%s\n' "$out" >>"$answers"
  status=${out##*$'\n'}
  body=${out%$'\n'*}
}
# want STATUS EXPRESSION: the last answer's status, and a Python expression
# over its body (d) that must be true.
want() {
  local what="${FUNCNAME[1]}: $2"
  [ "$status" = "$1" ] || { echo "FAIL ($what): status $status, want $1: ${body:0:400}"; exit 1; }
  [ -z "$2" ] && return 0
  python3 -c 'import json, sys; d = json.loads(sys.argv[2]); sys.exit(0 if eval(sys.argv[1]) else 1)' "$2" "$body" ||
    { echo "FAIL ($2): ${body:0:600}"; exit 1; }
}
# settle ID: waits until the progress of ID is no longer running.
settle() {
  local id=$1
  wait_until 120 'call nina GET "/api/intel/progress/$id" && [ "$status" = 200 ] && ! grep -q "\"state\":\"running\"" <<<"$body"' && return 0
  echo "FAIL: $id still runs: $body"
  exit 1
}

signin nina "nina-road-$password"
signin vic "vic-road-$password"

url_feed() {
  call nina POST /api/intel/feeds "{\"feed\": {\"name\": \"Road IPs\", \"kind\": \"url\", \"enabled\": true,
    \"url\": \"http://$host:$feeds_port/{key}/ips.txt\", \"auth\": {\"kind\": \"key\", \"secret\": \"$key\"},
    \"confidence\": 90}, \"wait\": true}"
  want 201 'd["feed"]["status"]["count"] == 4 and d["feed"]["auth"]["secret_set"] and "error" not in d'
  call nina POST /api/intel/check '{"values": ["198.51.100.7"], "text": "nothing.example"}'
  want 200 '"match" in d["results"][0] and "match" not in d["results"][1]'
  call nina GET '/api/intel/indicators?type=ip&confidence=90'
  want 200 'len(d["rows"]) == 2 and d["facets"]["type"].get("domain") == 1 and d["facets"]["confidence"]["90"] == 2'
  call nina PUT /api/intel/allowlist '{"entries": [{"value": "198.51.100.7", "note": "our own scanner"}]}'
  want 200 'd["entries"][0]["by"] == "nina"'
  settle _build
  call nina POST /api/intel/check '{"values": ["198.51.100.7", "203.0.113.9"]}'
  want 200 '"match" not in d["results"][0] and d["results"][0]["allowed"]["value"] == "198.51.100.7" and "match" in d["results"][1]'
  call nina POST /api/intel/feeds/road-ips/refresh
  want 202 'd["progress"]["state"] == "running"'
  settle road-ips
  want 200 'd["state"] == "done" and d["count"] == 4'
  call vic GET /api/intel
  want 200 'not d["can_edit"] and d["feeds"][0]["active"] == 3'
  call vic PUT /api/intel/allowlist '{"entries": []}'
  want 403 ''
  call nina DELETE '/api/intel/feeds/road-ips?preview=1'
  want 200 'sorted(d) == ["active", "feed", "indicators", "matches_30d", "only_here"] and d["indicators"] == 4'
  local t0 t1
  t0=$(date +%s%N)
  call nina DELETE /api/intel/feeds/road-ips
  t1=$(date +%s%N)
  want 202 'd["progress"]["phase"] == "removing"'
  [ $(((t1 - t0) / 1000000)) -lt 600 ] || { echo "FAIL: the removal answered after $(((t1 - t0) / 1000000)) ms"; exit 1; }
  settle road-ips
  call nina GET /api/intel/feeds/road-ips
  want 404 'd["error"] == "no such feed"'
}

taxii_feed() {
  call nina POST /api/intel/taxii/discover "{\"url\": \"http://$host:$taxii_port/taxii2/\",
    \"auth\": {\"kind\": \"basic\", \"user\": \"reader\", \"secret\": \"s3cret-pass\"}}"
  want 200 'd["api_roots"][0]["collections"][0]["id"] == "91a7b528-80eb-42ed-a74d-c6fbd5a26116"'
  local root
  root=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["api_roots"][0]["url"])' "$body")
  call nina POST /api/intel/feeds "{\"feed\": {\"name\": \"Road TAXII\", \"kind\": \"taxii\", \"enabled\": true,
    \"url\": \"$root\", \"collection\": \"91a7b528-80eb-42ed-a74d-c6fbd5a26116\",
    \"auth\": {\"kind\": \"basic\", \"user\": \"reader\", \"secret\": \"s3cret-pass\"}}, \"wait\": true}"
  want 201 'd["feed"]["status"]["count"] > 5 and "error" not in d'
  call nina POST '/api/intel/feeds/road-taxii/refresh?full=1&wait=1'
  want 200 'd["feed"]["history"][-1]["ok"]'
  call nina POST /api/intel/check '{"values": ["198.51.100.3"]}'
  want 200 '"match" in d["results"][0]'
}

list_feed() {
  call nina POST /api/intel/feeds '{"feed": {"name": "Road list", "kind": "list", "enabled": true},
    "list": {"text": "hand.example.org\n192.0.2.200\n", "threat": "seen in a case"}}'
  want 201 'd["list"]["added"] == 2 and d["progress"]["state"] == "running"'
  settle road-list
  call nina POST /api/intel/feeds/road-list/list '{"text": "{\"no\": ", "format": "json"}'
  want 400 'd["kind"] == "invalid"'
  call nina GET /api/intel/feeds/road-list
  want 200 'd["list_size"] == 2 and d["feed"]["status"]["count"] == 2'
  call nina GET '/api/intel/feeds/road-list/list?q=CASE'
  want 200 'd["total"] == 2'
}

url_feed
taxii_feed
list_feed

# The keys stay where they were given.
for secret in "$key" s3cret-pass; do
  for f in "$answers" "$work/engine.log" "$ORVANEL_DATA/audit/audit.jsonl"; do
    if grep -q -- "$secret" "$f"; then
      echo "FAIL: a secret is in $(basename "$f"):"
      grep -- "$secret" "$f" | head -3
      exit 1
    fi
  done
done
grep -q '"event":"intel.taxii.discover"' "$ORVANEL_DATA/audit/audit.jsonl" || { echo "FAIL: discovery not audited"; exit 1; }
echo "PASS"
