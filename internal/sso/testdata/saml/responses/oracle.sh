#!/bin/sh
# xmlsec1's word on the Response fixtures of this folder: the valid ones, and
# the attacks a general signature check lets through, verify with it; the
# tampered one does not; the encrypted ones decrypt with the SP key, and what
# comes out verifies. Then the ResponseOracle suite compares the assertions
# we decrypt with xmlsec1's.
#   testdata/saml/responses/oracle.sh path/to/orvanel_sso_test
set -eu
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
command -v xmlsec1 >/dev/null || { echo "oracle: no xmlsec1"; exit 77; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
ids="--id-attr:ID urn:oasis:names:tc:SAML:2.0:assertion:Assertion --id-attr:ID urn:oasis:names:tc:SAML:2.0:protocol:Response"
verify() { # file certificate
  xmlsec1 --verify --pubkey-cert-pem "$2" $ids "$1" >"$out/log" 2>&1
}
n=0
while read -r name cert; do
  verify "$here/$name.xml" "$here/$cert" || { cat "$out/log"; echo "oracle: xmlsec1 does not verify $name"; exit 1; }
  n=$((n + 1))
done <<EOF
signed-assertion ../sign.crt
signed-response ../sign.crt
signed-both ../sign.crt
rsa-sha384 ../sign.crt
rsa-sha512 ../sign.crt
rsa-sha1 ../sign.crt
ecdsa-sha256 ec.crt
rollover idp2.crt
rsa1024 rsa1024.crt
rsa512 rsa512.crt
transient ../sign.crt
enveloped-only ../sign.crt
keyinfo-other ../sign.crt
comment-nameid ../sign.crt
two-assertions ../sign.crt
signature-moved ../sign.crt
reference-empty ../sign.crt
xpath-transform ../sign.crt
keyinfo-attacker attacker.crt
enc-cbc-signed-response ../sign.crt
EOF
if verify "$here/tampered.xml" "$here/../sign.crt"; then echo "oracle: xmlsec1 verifies tampered"; exit 1; fi
echo "oracle: $n fixtures verify with $(xmlsec1 --version), tampered.xml does not"
n=0
while read -r name key; do
  xmlsec1 --decrypt --privkey-pem "$here/$key" --output "$out/$name.dec" "$here/$name.xml" >"$out/log" 2>&1 ||
    { cat "$out/log"; echo "oracle: xmlsec1 does not decrypt $name"; exit 1; }
  verify "$out/$name.dec" "$here/../sign.crt" || { cat "$out/log"; echo "oracle: $name decrypted does not verify"; exit 1; }
  n=$((n + 1))
done <<EOF
enc-aes128-cbc sp.key
enc-aes256-cbc sp.key
enc-aes128-gcm sp.key
enc-aes256-gcm sp.key
enc-previous-key sp-prev.key
enc-label sp.key
bench-30k-gcm sp.key
bench-30k-cbc sp.key
EOF
if xmlsec1 --decrypt --privkey-pem "$here/sp.key" "$here/enc-gcm-changed.xml" >/dev/null 2>&1; then
  echo "oracle: xmlsec1 decrypts enc-gcm-changed"; exit 1
fi
echo "oracle: $n fixtures decrypt with xmlsec1 and verify after"
ORVANEL_SAML_ORACLE_DIR=$out "$bin" --gtest_filter='ResponseOracle.*'
