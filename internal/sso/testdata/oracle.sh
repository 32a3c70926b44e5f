#!/bin/sh
# Canonical forms of every fixture under testdata/c14n by xmllint, exclusive
# and inclusive (xmllint keeps comments, so the fixtures hold none), and of
# the signed element of every fixture under testdata/saml by xmlsec1; then
# the test binary's C14NOracle suite compares our bytes with them.
#   testdata/oracle.sh path/to/orvanel_sso_test
set -eu
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
command -v xmllint >/dev/null || { echo "oracle: no xmllint (libxml2-utils)"; exit 77; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
n=0
for f in "$here"/c14n/*.xml; do
  name=$(basename "$f" .xml)
  xmllint --nonet --exc-c14n "$f" >"$out/$name.exc"
  xmllint --nonet --c14n "$f" >"$out/$name.inc"
  n=$((n + 1))
done
echo "oracle: $n fixtures canonicalized by $(xmllint --version 2>&1 | head -1)"
# Each signed fixture must verify with xmlsec1, whose bytes before the digest
# (the canonical form of the signed element) our canonicalization must give.
if command -v xmlsec1 >/dev/null; then
  for f in "$here"/saml/*.xml; do
    name=$(basename "$f" .xml)
    xmlsec1 --verify --store-references --pubkey-cert-pem "$here/saml/sign.crt" \
      --id-attr:ID urn:oasis:names:tc:SAML:2.0:metadata:EntityDescriptor \
      --id-attr:ID urn:oasis:names:tc:SAML:2.0:assertion:Assertion "$f" >"$out/$name.log" 2>&1 ||
      { cat "$out/$name.log"; echo "oracle: xmlsec1 does not verify $name"; exit 1; }
    python3 - "$out/$name.log" "$out/$name.ref" <<'PY'
import sys
log = open(sys.argv[1], "rb").read()
start = log.index(b"== PreDigest data - start buffer:\n") + len(b"== PreDigest data - start buffer:\n")
end = log.index(b"\n== PreDigest data - end buffer", start)
open(sys.argv[2], "wb").write(log[start:end])
PY
  done
  echo "oracle: the signed fixtures verify with $(xmlsec1 --version)"
else
  echo "oracle: no xmlsec1; the signed fixtures are checked against their digests only"
fi
ORVANEL_C14N_ORACLE_DIR=$out "$bin" --gtest_filter='C14NOracle.*'
