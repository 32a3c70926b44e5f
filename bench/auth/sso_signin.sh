#!/usr/bin/env bash
# Engine CPU per sign-in through a provider against a local password sign-in
# (Argon2id), on one engine, in ROUNDS rounds (5) of one batch of each in
# turns: local POST /api/auth/login, OIDC sign-ins (start and callback,
# against the tests' issuer on loopback, the issuer's CPU apart), LDAP
# sign-ins (search then bind over StartTLS to slapd), SAML sign-ins started
# here (start, then an ACS post of a signed, aes256-gcm encrypted response
# pysaml2 makes for that flow) and SAML by the artifact binding (start, then
# the ACS's GET with SAMLart, which the engine resolves with a signed
# ArtifactResolve over SOAP at the tests' artifact service on loopback,
# answering the same kind of response); N (200) of the first three and
# SAML_N (50) of the two SAML ones in all. Prints the engine's CPU
# milliseconds per sign-in from /proc/<pid>/stat and the wall time (medians
# of the rounds), a ratio line to the local sign-in for each: OIDC goal 0.3x
# or less, LDAP goal 0.5x or less, SAML goal 0.3x, artifact goal 0.4x. And
# ldapwhoami -ZZ against the same slapd as the client-side floor of a
# directory check. Then SAML_N sign-ins started at the provider with 1,000
# live keys in the record of used assertions and with the record full but
# for them (the cap, 100,000 keys), which must then refuse one more.
#   bench/auth/sso_signin.sh [build-dir]      (default: build; N=200, SAML_N=50, ROUNDS=5)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "build orvanel first (scripts/build orvanel clickhouse-standin)"; exit 1; }
. "$root/scripts/lib.sh"
n=${N:-200}
saml_n=${SAML_N:-50}
rounds=${ROUNDS:-5}
py=$root/.deps/venv/bin/python3
[ -x "$py" ] || py=python3

engine_work idp slapd arsvc
engine_fixture "$work" "$bin"
"$bin" users add local --role readonly --password-stdin <<<"$password" >/dev/null

python3 "$root/internal/sso/testdata/oidc/idp.py" "$work/idp.port" &
idp=$!
wait_until 120 '[ -s "$work/idp.port" ]'
issuer="http://127.0.0.1:$(cat "$work/idp.port")/t/main"
ldap_port=$(free_port)
ldaps_port=$(free_port)
"$root/internal/sso/testdata/ldap/start.sh" "$work/ldap" "$ldap_port" "$ldaps_port"
slapd=$(cat "$work/ldap/pid")
mkdir -p "$work/ar"
"$py" "$root/internal/sso/testdata/saml/arserver.py" "$work/ar.port" "$work/ar" &
arsvc=$!
wait_until 120 '[ -s "$work/ar.port" ]'

# Secrets in the clear: the store seals them at the engine's first start.
jstr() { python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$1"; }
# saml_provider ID FIELDS: a provider of the scripted SAML identity provider,
# responses encrypted to the engine's key here.
saml_provider() {
  local d=$root/internal/sso/testdata/saml
  printf '{"id":"%s","type":"saml","name":"Bench SAML %s","enabled":true,"idp_entity_id":"https://idp.example.org/idp",
  "idp_sso_url":"https://idp.example.org/sso","idp_cert_pem":%s,"want_encrypted":true,%s,
  "sp_key":%s,"sp_cert":%s}' "$1" "$1" "$(jstr "$d/sign.crt")" "$2" "$(jstr "$d/responses/sp.key")" "$(jstr "$d/responses/sp.crt")"
}
cat >"$ORVANEL_DATA/sso.json" <<EOF
{"providers":[
 {"id":"bench","type":"oidc","name":"Bench issuer","enabled":true,"preset":"oidc","issuer":"$issuer",
  "client_id":"orvanel-test","client_secret":"s3cret-test","scopes":["openid","profile","email"],
  "username_claim":"preferred_username","name_claim":"name","email_claim":"email","groups_claim":"groups"},
 $(saml_provider saml '"allow_idp_initiated":true'),
 $(saml_provider art "\"binding\":\"artifact\",\"idp_artifact_url\":\"http://127.0.0.1:$(cat "$work/ar.port")/ok\""),
 {"id":"dir","type":"ldap","name":"Bench directory","enabled":true,"preset":"openldap",
  "url":"ldap://127.0.0.1:$ldap_port","start_tls":true,"insecure_skip_verify":true,
  "bind_dn":"cn=service,dc=orvanel,dc=test","bind_password":"svc-pw","base_dn":"dc=orvanel,dc=test",
  "user_filter":"(&(objectClass=inetOrgPerson)(uid={username}))","username_attr":"uid","display_attr":"cn",
  "email_attr":"mail","group_attr":"memberOf","group_filter":"(|(member={dn})(memberUid={username}))",
  "group_name_attr":"cn"}]}
EOF
serve_engine "$work" "$bin"
base=http://127.0.0.1:$engine_port
login() { curl -sf -o /dev/null -c "$work/jar" -H 'X-Orvanel-Client: 1' -d "$1" "$base/api/auth/login"; }
login "{\"username\":\"root\",\"password\":\"$password\"}"
curl -sf -o /dev/null -b "$work/jar" -H 'X-Orvanel-Client: 1' -X PUT -d '{"default_role":"readonly"}' \
  "$base/api/sso/mapping"

tck=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$engine/stat"; }
now() { date +%s%N; }
# measure NAME COMMAND...: engine CPU ms and wall ms per run of COMMAND, n
# times (after one that warms it up, in the first round).
measure() {
  local name=$1 c0 t0 c1 t1
  shift
  [ "${round:-1}" -gt 1 ] || "$@"  # warm-up: discovery, the key set, the first connection
  c0=$(cpu)
  t0=$(now)
  for _ in $(seq "$n"); do "$@"; done
  c1=$(cpu)
  t1=$(now)
  printf -v "${name}_cpu" '%s' "$(awk -v a="$c0" -v b="$c1" -v t="$tck" -v n="$n" 'BEGIN {print (b - a) * 1000 / t / n}')"
  printf -v "${name}_wall" '%s' "$(awk -v a="$t0" -v b="$t1" -v n="$n" 'BEGIN {print (b - a) / 1e6 / n}')"
}
oidc_once() {
  rm -f "$work/oidc.jar"
  # Start, issuer, callback; the page at "/" is not part of the sign-in.
  curl -s -o /dev/null -c "$work/oidc.jar" -b "$work/oidc.jar" -L --max-redirs 2 "$base/api/auth/oidc/bench/start" || true
  grep -q orvanel_session "$work/oidc.jar"
}
# bob: alice is the issuer's account by now, and a name signs in through one provider.
ldap_once() { login '{"username":"bob","password":"pw","provider":"dir"}'; }
local_once() { login "{\"username\":\"local\",\"password\":\"$password\"}"; }

# SAML: the provider encrypts to the engine's key of sso.json.
idp_args=(--acs "$base/api/auth/saml/saml/acs" --audience "$base/api/auth/saml/saml/metadata" --encrypt "$root/internal/sso/testdata/saml/responses/sp.crt")
# start P: starts a sign-in at provider P in a fresh jar; sets relay and id
# (the AuthnRequest's ID).
start() {
  local loc
  rm -f "$work/saml.jar"
  loc=$(curl -s -o /dev/null -c "$work/saml.jar" -w '%{redirect_url}' "$base/api/auth/saml/$1/start")
  relay=$(awk '$6 == "orvanel_saml" {print $7}' "$work/saml.jar")
  id=$("$py" -c 'import sys,base64,zlib,urllib.parse,re
q=urllib.parse.parse_qs(urllib.parse.urlsplit(sys.argv[1]).query)
x=zlib.decompress(base64.b64decode(q["SAMLRequest"][0]),-15).decode()
print(re.search(r" ID=\"([^\"]+)\"",x).group(1))' "$loc")
}
saml_once() {
  start saml
  "$py" "$root/internal/sso/testdata/saml/idp.py" "${idp_args[@]}" --in-response-to "$id" --id "_a$RANDOM$RANDOM" \
    >"$work/saml.resp"
  curl -s -o /dev/null -b "$work/saml.jar" -c "$work/saml.jar" --data-urlencode "SAMLResponse@$work/saml.resp" \
    --data-urlencode "RelayState=$relay" "$base/api/auth/saml/saml/acs"
  grep -q orvanel_session "$work/saml.jar"
}
# An artifact of the provider's entity id (type 4, index 0), any message handle.
artifact=$(python3 -c 'import base64,hashlib,os; print(base64.b64encode(b"\0\4\0\0" + hashlib.sha1(b"https://idp.example.org/idp").digest() + os.urandom(20)).decode())')
art_args=(--name carol --acs "$base/api/auth/saml/art/acs" --audience "$base/api/auth/saml/art/metadata" --encrypt "$root/internal/sso/testdata/saml/responses/sp.crt")
# The artifact service answers with ar/response.xml, the Response without its
# declaration; carol: an account belongs to the provider that made it.
artifact_once() {
  start art
  "$py" "$root/internal/sso/testdata/saml/idp.py" "${art_args[@]}" --in-response-to "$id" --id "_r$RANDOM$RANDOM" |
    base64 -d | sed '1s/^<?xml[^>]*?>//' >"$work/ar/response.xml"
  curl -s -o /dev/null -b "$work/saml.jar" -c "$work/saml.jar" -G --data-urlencode "SAMLart=$artifact" \
    --data-urlencode "RelayState=$relay" "$base/api/auth/saml/art/acs"
  grep -q orvanel_session "$work/saml.jar"
}
# The responses are made beforehand: pysaml2's time is not the engine's.
make_unsolicited() {
  rm -rf "$work/unsol"
  mkdir -p "$work/unsol"
  for i in $(seq $((saml_n + 1))); do
    "$py" "$root/internal/sso/testdata/saml/idp.py" "${idp_args[@]}" --id "_u$1_$i" >"$work/unsol/$i"
  done
  unsol_i=0
}
unsolicited_once() {
  unsol_i=$((unsol_i + 1))
  rm -f "$work/unsol.jar"
  curl -s -o /dev/null -c "$work/unsol.jar" --data-urlencode "SAMLResponse@$work/unsol/$unsol_i" \
    --data-urlencode "RelayState=/" "$base/api/auth/saml/saml/acs"
  grep -q orvanel_session "$work/unsol.jar"
}
# record N: the record of assertions with N live keys, written as the engine does.
record() {
  python3 - "$ORVANEL_DATA/saml-assertions.json" "$1" <<'PY'
import json, os, sys
path, n = sys.argv[1], int(sys.argv[2])
doc = {"bench _k%06d" % i: "2099-01-01T00:00:00Z" for i in range(n)}
with open(path + ".tmp", "w") as f:
    f.write(json.dumps(doc, sort_keys=True, separators=(",", ":")))
os.replace(path + ".tmp", path)
PY
}
# Each round a batch of each in turns, so that the load of the machine
# meanwhile falls on every side alike; a round's line per goal: the side's
# CPU (or wall) ms per sign-in, then the local sign-in's.
full_n=$n
per=$((full_n / rounds)); [ "$per" -ge 1 ] || per=1
saml_per=$((saml_n / rounds)); [ "$saml_per" -ge 1 ] || saml_per=1
sides="oidc ldap saml artifact"
for side in $sides; do : >"$work/cpu.$side"; : >"$work/wall.$side"; done
: >"$work/cpu.local"; : >"$work/wall.local"
for round in $(seq "$rounds"); do
  n=$per
  measure local local_once
  measure oidc oidc_once
  measure ldap ldap_once
  n=$saml_per
  measure saml saml_once
  measure artifact artifact_once
  for side in local $sides; do
    c=${side}_cpu w=${side}_wall
    echo "${!c} $local_cpu" >>"$work/cpu.$side"
    echo "${!w} $local_wall" >>"$work/wall.$side"
  done
done
round=1
n=$saml_n
record 1000
make_unsolicited 1k
measure unsol1k unsolicited_once
# The earlier phases' keys are documents of their own, counted against the
# same cap as the record's: the record takes what is left after them and
# this phase's SAML_N + 1 sign-ins, so the phase ends at the cap exactly
# (a miscount fails at any size, the smoke's too).
kept=$(find "$ORVANEL_DATA/saml-assertions" -name '*.json' 2>/dev/null | wc -l)
record $((100000 - kept - saml_n - 1))
make_unsolicited 100k
measure unsol100k unsolicited_once
# At the cap exactly: one sign-in more is refused (a count that left room
# passes every sign-in above at small sizes).
"$py" "$root/internal/sso/testdata/saml/idp.py" "${idp_args[@]}" --id "_u100k_over" >"$work/unsol/over"
rm -f "$work/unsol.jar"
curl -s -o /dev/null -c "$work/unsol.jar" --data-urlencode "SAMLResponse@$work/unsol/over" \
  --data-urlencode "RelayState=/" "$base/api/auth/saml/saml/acs"
if grep -q orvanel_session "$work/unsol.jar"; then
  echo "the record of assertions had room after the full phase: the kept keys were miscounted" >&2
  exit 1
fi
n=$full_n
TIMEFORMAT='%U %S'
floor=$( { time (for _ in $(seq "$n"); do
  LDAPTLS_REQCERT=never ldapwhoami -x -ZZ -H "ldap://127.0.0.1:$ldap_port" -D "uid=alice,ou=people,dc=orvanel,dc=test" \
    -w pw >/dev/null
done); } 2>&1)
floor_cpu=$(awk -v u="${floor% *}" -v s="${floor#* }" -v n="$n" 'BEGIN {print (u + s) * 1000 / n}')

printf 'load: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
# side NAME LABEL: its medians over the rounds, CPU and wall.
side() {
  printf '%-34s %8.2f ms CPU %8.2f ms wall  (medians of %d rounds)\n' "$2" "$(cut -d' ' -f1 "$work/cpu.$1" | median)" \
    "$(cut -d' ' -f1 "$work/wall.$1" | median)" "$rounds"
}
side local "local POST /api/auth/login"
side oidc "OIDC start and callback"
side ldap "LDAP search and bind (StartTLS)"
side saml "SAML start and ACS (aes256-gcm)"
side artifact "SAML artifact (SOAP resolve)"
printf '%-34s %8.2f ms CPU (client side, for scale)\n' "ldapwhoami -ZZ" "$floor_cpu"
awk -v what="OIDC/local sign-in, engine CPU (goal 0.3)" -f "$root/bench/ratio_line.awk" "$work/cpu.oidc"
awk -v what="LDAP/local sign-in, engine CPU (goal 0.5)" -f "$root/bench/ratio_line.awk" "$work/cpu.ldap"
awk -v what="SAML POST/local sign-in, engine CPU (goal 0.3)" -f "$root/bench/ratio_line.awk" "$work/cpu.saml"
awk -v what="SAML artifact/local sign-in, engine CPU (goal 0.4)" -f "$root/bench/ratio_line.awk" "$work/cpu.artifact"
for s in $sides; do awk -v what="$s/local sign-in, wall" -f "$root/bench/ratio_line.awk" "$work/wall.$s"; done
printf '%-34s %8.2f ms CPU %8.2f ms wall\n' "SAML from the provider, 1k keys" "$unsol1k_cpu" "$unsol1k_wall"
printf '%-34s %8.2f ms CPU %8.2f ms wall\n' "SAML from the provider, 100k keys" "$unsol100k_cpu" "$unsol100k_wall"
