#!/usr/bin/env bash
# Starts the LDAP tests' directory: slapd on 127.0.0.1 with plain LDAP (and
# StartTLS) on PORT and LDAP over TLS on TLSPORT, in DIR, with a test CA and a
# certificate for "ldap.test", seeded with data.ldif. Writes DIR/pid; slapd's
# log (its statistics level: every filter and bind DN) goes to DIR/slapd.log.
# Exits 77 when slapd is not installed.
#   start.sh DIR PORT TLSPORT
set -euo pipefail
dir=$1 port=$2 tlsport=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../../scripts/lib.sh"
slapd=$(command -v slapd || true)
[ -n "$slapd" ] || slapd=/usr/sbin/slapd
if [ ! -x "$slapd" ] || ! command -v ldapadd >/dev/null; then
  echo "slapd and ldap-utils are not installed (scripts/apt-packages.txt)" >&2
  exit 77
fi
mkdir -p "$dir/db"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key "$dir/ca.key"
openssl req -x509 -new -key "$dir/ca.key" -subj "/CN=orvanel test CA" -days 2 -out "$dir/ca.pem" 2>/dev/null
key "$dir/server.key"
openssl req -new -key "$dir/server.key" -subj "/CN=ldap.test" -out "$dir/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:ldap.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$dir/ext.cnf"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
  -extfile "$dir/ext.cnf" -out "$dir/server.pem" 2>/dev/null
sed "s|@DIR@|$dir|g" "$here/slapd.conf" >"$dir/slapd.conf"
"$slapd" -f "$dir/slapd.conf" -h "ldap://127.0.0.1:$port/ ldaps://127.0.0.1:$tlsport/" -d 256 >"$dir/slapd.log" 2>&1 &
echo $! >"$dir/pid"
wait_until 120 'ldapwhoami -x -H "ldap://127.0.0.1:$port" -D "cn=admin,dc=orvanel,dc=test" -w secret >/dev/null 2>&1 ||
  ! kill -0 "$(cat "$dir/pid")" 2>/dev/null' || { echo "slapd did not answer on 127.0.0.1:$port" >&2; exit 1; }
kill -0 "$(cat "$dir/pid")" 2>/dev/null || { cat "$dir/slapd.log" >&2; exit 1; }
ldapadd -x -H "ldap://127.0.0.1:$port" -D "cn=admin,dc=orvanel,dc=test" -w secret -f "$here/data.ldif" >/dev/null
