#!/usr/bin/env bash
# Starts SimpleSAMLphp (Debian's simplesamlphp) as the SAML identity provider
# of the end-to-end tests: PHP's built-in server on 127.0.0.1:PORT serving
# /simplesaml/, configured in DIR (SIMPLESAMLPHP_CONFIG_DIR): the
# example-userpass accounts ada and bob (password "pw", groups "admins"),
# signed logout messages, logout messages checked against each service
# provider's certificate, and the artifact binding with its store in SQLite.
# Each SP_METADATA file is a service provider's metadata as the engine
# serves it. The IdP signs with testdata/saml/sign.key. Writes DIR/pid;
# SimpleSAMLphp's log is DIR/log/simplesamlphp.log, the server's DIR/php.log.
# Exits 1, saying which packages, when PHP or SimpleSAMLphp is missing.
#   start.sh DIR PORT SP_METADATA...
set -euo pipefail
dir=$1 port=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../../scripts/lib.sh"
ssp=/usr/share/simplesamlphp
if ! command -v php >/dev/null || [ ! -f "$ssp/www/_include.php" ]; then
  echo "SimpleSAMLphp and PHP are not installed: apt-get install simplesamlphp php-cli php-xml php-mbstring" \
    "php-sqlite3 (scripts/apt-packages.txt)" >&2
  exit 1
fi
modules=$(php -m)
for ext in dom mbstring pdo_sqlite openssl; do
  grep -qix "$ext" <<<"$modules" || { echo "PHP's $ext extension is missing (scripts/apt-packages.txt)" >&2; exit 1; }
done
mkdir -p "$dir/cert" "$dir/log" "$dir/data" "$dir/tmp" "$dir/metadata" "$dir/www"
cp "$here/../saml/sign.key" "$dir/cert/idp.key"
cp "$here/../saml/sign.crt" "$dir/cert/idp.crt"
# PHP's server serves one folder: the web root holds SimpleSAMLphp's under /simplesaml.
ln -sfn "$ssp/www" "$dir/www/simplesaml"
sources=""
for md in "$@"; do sources+="        ['type' => 'xml', 'file' => '$md'],"$'\n'; done
salt=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
cat >"$dir/config.php" <<PHP
<?php
\$config = [
    'baseurlpath' => 'http://127.0.0.1:$port/simplesaml/',
    'certdir' => '$dir/cert/',
    'loggingdir' => '$dir/log/',
    'datadir' => '$dir/data/',
    'tempdir' => '$dir/tmp',
    'metadatadir' => '$dir/metadata/',
    'technicalcontact_name' => 'Test',
    'technicalcontact_email' => 'test@example.org',
    'secretsalt' => '$salt',
    'auth.adminpassword' => '$salt',
    'admin.protectindexpage' => false,
    'admin.protectmetadata' => false,
    'admin.checkforupdates' => false,
    'timezone' => 'UTC',
    'showerrors' => true,
    'errorreporting' => false,
    'logging.level' => SimpleSAML\Logger::DEBUG,
    'logging.handler' => 'file',
    'logging.logfile' => 'simplesamlphp.log',
    'enable.saml20-idp' => true,
    'module.enable' => ['exampleauth' => true, 'core' => true, 'saml' => true, 'admin' => true],
    'session.cookie.secure' => false,
    'session.cookie.samesite' => null,
    'language.cookie.secure' => false,
    'language.cookie.samesite' => null,
    'production' => false,
    // The artifact store; SQLite through PDO (php-sqlite3).
    'store.type' => 'sql',
    'store.sql.dsn' => 'sqlite:$dir/data/store.sqlite',
    'metadata.sources' => [
        ['type' => 'flatfile'],
$sources    ],
];
PHP
cat >"$dir/authsources.php" <<'PHP'
<?php
$config = [
    'admin' => ['core:AdminPassword'],
    'example-userpass' => [
        'exampleauth:UserPass',
        'ada:pw' => ['uid' => ['ada'], 'mail' => ['ada@example.org'], 'groups' => ['admins']],
        'bob:pw' => ['uid' => ['bob'], 'mail' => ['bob@example.org'], 'groups' => ['admins']],
    ],
];
PHP
cat >"$dir/metadata/saml20-idp-hosted.php" <<'PHP'
<?php
$metadata['__DYNAMIC:1__'] = [
    'host' => '__DEFAULT__',
    'privatekey' => 'idp.key',
    'certificate' => 'idp.crt',
    'auth' => 'example-userpass',
    'signature.algorithm' => 'http://www.w3.org/2001/04/xmldsig-more#rsa-sha256',
    'NameIDFormat' => 'urn:oasis:names:tc:SAML:2.0:nameid-format:persistent',
    'simplesaml.nameidattribute' => 'uid',
    'sign.logout' => true,
    'validate.logout' => true,
    'saml20.sendartifact' => true,
];
PHP
SIMPLESAMLPHP_CONFIG_DIR=$dir php -S "127.0.0.1:$port" -t "$dir/www" >"$dir/php.log" 2>&1 &
echo $! >"$dir/pid"
if ! wait_until 120 'curl -sf -o "$dir/idp-metadata.xml" "http://127.0.0.1:$port/simplesaml/saml2/idp/metadata.php" ||
  ! kill -0 "$(cat "$dir/pid")" 2>/dev/null' || ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
  echo "SimpleSAMLphp did not answer on 127.0.0.1:$port" >&2
  cat "$dir/php.log" >&2
  exit 1
fi
