#!/usr/bin/env bash
# The sign-in settings view with 100 providers against the group mapping on
# the same engine, with the same wrk load, in turns for ROUNDS rounds (5) of
# SECS seconds each (3): GET /api/sso/providers (a third of the providers
# SAML with two IdP certificates each) and GET /api/sso/mapping. Prints the
# median requests/s and the ratio line of the mapping's rate to the view's
# (goal: 3x or less).
#   bench/auth/sso_admin.sh [build-dir]      (default: build; N=100 providers)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "build orvanel first (scripts/build orvanel clickhouse-standin)"; exit 1; }
command -v wrk >/dev/null || { echo "needs wrk"; exit 1; }
. "$root/scripts/lib.sh"
conns=${CONNS:-32}
threads=${THREADS:-4}
secs=${SECS:-3}
rounds=${ROUNDS:-5}

engine_work
engine_fixture "$work" "$bin"
serve_engine "$work" "$bin"
base=http://127.0.0.1:$engine_port
curl -sf -o /dev/null -c "$work/jar" -H 'X-Orvanel-Client: 1' \
  -d "{\"username\":\"root\",\"password\":\"$password\"}" "$base/api/auth/login"
cookie=$(awk '$6 == "orvanel_session" {print $7}' "$work/jar")
cert=$(python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read() * 2))' \
  "$root/internal/sso/testdata/saml/sign.crt")
n=${N:-100}
for i in $(seq -w 1 "$n"); do
  case $((10#$i % 3)) in
  0) body="{\"type\":\"saml\",\"name\":\"SAML $i\",\"enabled\":true,\"idp_entity_id\":\"https://idp$i.example.org/idp\",
      \"idp_sso_url\":\"https://idp$i.example.org/sso\",\"idp_cert_pem\":$cert,\"sign_requests\":true}" ;;
  1) body="{\"type\":\"oidc\",\"name\":\"OIDC $i\",\"enabled\":true,\"preset\":\"okta\",
      \"issuer\":\"https://issuer$i.example.org\",\"client_id\":\"c$i\",\"client_secret\":\"s$i\"}" ;;
  *) body="{\"type\":\"ldap\",\"name\":\"LDAP $i\",\"enabled\":true,\"preset\":\"openldap\",
      \"url\":\"ldaps://dir$i.example.org\",\"bind_dn\":\"cn=svc\",\"bind_password\":\"p$i\",\"base_dn\":\"dc=x\"}" ;;
  esac
  curl -sf -o /dev/null -b "$work/jar" -H 'X-Orvanel-Client: 1' -X PUT -d "$body" "$base/api/sso/providers/p$i"
done
[ "$(curl -sf -b "$work/jar" "$base/api/sso/providers" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["providers"]))')" = "$n" ]

run() { wrk -t"$threads" -c"$conns" -d"${secs}s" -H "Cookie: orvanel_session=$cookie" "$1" | awk '/^Requests\/sec/ {print $2}'; }
curl -s -o /dev/null -w "view %{size_download} bytes\n" -b "$work/jar" "$base/api/sso/providers"
curl -s -o /dev/null -w "mapping %{size_download} bytes\n" -b "$work/jar" "$base/api/sso/mapping"
run "$base/api/sso/mapping" >/dev/null  # warm-up
rounds_in_turns "$rounds" "$work/rounds" 'run "$base/api/sso/mapping"' 'run "$base/api/sso/providers"'
printf '%-28s %10.0f req/s\n' "GET /api/sso/mapping" "$(cut -d' ' -f1 "$work/rounds" | median)"
printf '%-28s %10.0f req/s\n' "GET /api/sso/providers" "$(cut -d' ' -f2 "$work/rounds" | median)"
awk -v what="sso mapping/providers view req/s" -f "$root/bench/ratio_line.awk" "$work/rounds"
