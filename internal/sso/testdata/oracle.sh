#!/bin/sh
# Canonical forms of every fixture under testdata/c14n by xmllint, exclusive
# and inclusive (xmllint keeps comments, so the fixtures hold none); then the
# test binary's C14NOracle suite compares our bytes with them.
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
ORVANEL_C14N_ORACLE_DIR=$out "$bin" --gtest_filter='C14NOracle.*'
