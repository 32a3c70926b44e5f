#!/usr/bin/env bash
# SAML sign-in and single logout between a real `orvanel serve` and
# SimpleSAMLphp (testdata/simplesamlphp/start.sh) on 127.0.0.1, through a
# scripted browser (simplesamlphp_test.py): an artifact sign-in and a
# sign-out started here; POST-binding sign-ins and logouts started at the
# provider (SCENARIO "artifact" or "provider"; both when not given). Fails,
# naming the packages, when PHP or SimpleSAMLphp is missing.
#   internal/sso/api/simplesamlphp_test.sh [build-dir [SCENARIO]]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build}
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "SKIP: orvanel is not built"; exit 77; }
[ -x "$build/standins/clickhouse/clickhouse-standin" ] || { echo "SKIP: no ClickHouse stand-in built"; exit 77; }
export ORVANEL_CHDB_LIBRARY=${ORVANEL_CHDB_LIBRARY:-$root/.deps/chdb/libchdb.so}
. "$root/scripts/lib.sh"
cd "$root"
saml=$root/internal/sso/testdata/saml

engine_work idp
idp_port=$(free_port)
idp_base=http://127.0.0.1:$idp_port/simplesaml
idp_entity=$idp_base/saml2/idp/metadata.php

engine_fixture "$work" "$bin"
jstr() { python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$1"; }
# Two providers at the one identity provider: "art" signs in by the artifact
# binding, "post" by the POST binding; both with single logout. Secrets in
# the clear: the store seals them at the engine's first start.
provider() {
  cat <<JSON
 {"id":"$1","type":"saml","name":"SimpleSAMLphp $1","enabled":true,"idp_entity_id":"$idp_entity",
  "idp_sso_url":"$idp_base/saml2/idp/SSOService.php","idp_cert_pem":$(jstr "$saml/sign.crt"),
  "single_logout":true,"idp_slo_url":"$idp_base/saml2/idp/SingleLogoutService.php",
  $2 "sp_key":$(jstr "$saml/responses/sp.key"),"sp_cert":$(jstr "$saml/responses/sp.crt")}
JSON
}
{
  echo '{"providers":['
  provider art "\"binding\":\"artifact\",\"idp_artifact_url\":\"$idp_base/saml2/idp/ArtifactResolutionService.php\","
  echo ','
  provider post ''
  echo ']}'
} >"$ORVANEL_DATA/sso.json"
serve_engine "$work" "$bin"
kill -0 "$engine" 2>/dev/null || { echo "the engine did not start"; cat "$work/engine.log"; exit 1; }
base=http://127.0.0.1:$engine_port

# SimpleSAMLphp knows the engine from the engine's own SP metadata; the
# "post" copy keeps only the POST single-logout endpoint, so the provider's
# logout requests to it come by the HTTP-POST binding.
curl -sf -o "$work/sp-art.xml" "$base/api/auth/saml/art/metadata"
curl -sf "$base/api/auth/saml/post/metadata" | grep -v 'SingleLogoutService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect"' \
  >"$work/sp-post.xml"
grep -q 'HTTP-POST" Location="[^"]*/post/slo"' "$work/sp-post.xml" || { echo "no SLO endpoint in the SP metadata"; exit 1; }
if ! "$root/internal/sso/testdata/simplesamlphp/start.sh" "$work/idp" "$idp_port" "$work/sp-art.xml" "$work/sp-post.xml"; then
  exit 1
fi
idp=$(cat "$work/idp/pid")

status=0
python3 "$root/internal/sso/api/simplesamlphp_test.py" "$base" "$idp_base" "$password" "$ORVANEL_DATA/audit/audit.jsonl" \
  "${2:-}" || status=$?
if [ "$status" != 0 ]; then
  echo "--- engine log (tail)"; tail -40 "$work/engine.log"
  echo "--- SimpleSAMLphp log (tail)"; tail -60 "$work/idp/log/simplesamlphp.log" 2>/dev/null || true
fi
exit "$status"
