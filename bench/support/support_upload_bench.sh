#!/usr/bin/env bash
# A support bundle (60 MiB; SIZE_MB) through egress and tinyproxy to the
# support service stand-in over HTTPS, against curl -T of the same file by the
# same route, the two in turns with their ratio line (build/bench/
# support_upload_bench, its Pair/UploadThenCurl). Goals: at least 0.8x curl's
# throughput, at most 8 MiB of RSS growth.
#
# Egress sends a loopback address or localhost direct, past any proxy, so the
# run takes a user, mount and network namespace of its own: there the
# service's names (support.orvanel.test, upload.orvanel.test) resolve through
# an /etc/hosts of its own to 127.0.0.1 and 127.0.0.2 on its own lo, the
# calls go to names, and tinyproxy's log shows the CONNECTs (counted at the end).
#   bench/support/support_upload_bench.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin=$build/bench/support_upload_bench
mib=${SIZE_MB:-60}
[ -x "$bin" ] || { echo "$bin is not built"; exit 77; }
for tool in tinyproxy openssl curl python3 unshare ip; do
  command -v "$tool" >/dev/null || { echo "skipped: needs $tool"; exit 77; }
done

if [ -z "${ORVANEL_IN_NETNS:-}" ]; then
  if ! unshare -rmn true 2>/dev/null; then
    echo "skipped: user namespaces are off here (unshare -rmn fails)"
    exit 77
  fi
  ORVANEL_IN_NETNS=1 exec unshare -rmn "$0" "$build"
fi

# Inside: lo, the names, the certificate, the stand-in and the proxy.
ip link set lo up
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
printf '127.0.0.1 localhost\n127.0.0.1 support.orvanel.test\n127.0.0.2 upload.orvanel.test\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts
port=8443
proxy_port=8888
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj /CN=support.orvanel.test -addext "subjectAltName=DNS:support.orvanel.test,DNS:upload.orvanel.test" 2>/dev/null
python3 "$root/standins/support/server.py" --port "$port" --cert "$work/cert.pem" --key "$work/key.pem" \
  --upload-host upload.orvanel.test >"$work/support.log" 2>&1 &
pids+=($!)
printf 'Port %s\nListen 127.0.0.1\nTimeout 120\nLogFile "%s"\nLogLevel Connect\nMaxClients 10\nAllow 127.0.0.1\nConnectPort %s\n' \
  "$proxy_port" "$work/tinyproxy.log" "$port" >"$work/tinyproxy.conf"
tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 &
pids+=($!)
# short wait: one connect of wait_until's two minutes
up() { python3 -c 'import socket,sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 1)' "$1" "$2" 2>/dev/null; }
. "$root/scripts/lib.sh"
wait_until 120 'up 127.0.0.2 "$port" && up 127.0.0.1 "$proxy_port"' || true
up 127.0.0.2 "$port" || { echo "the support stand-in did not start:"; cat "$work/support.log"; exit 1; }
up 127.0.0.1 "$proxy_port" || { echo "tinyproxy did not start"; exit 1; }

unset NO_PROXY no_proxy http_proxy HTTP_PROXY https_proxy
ORVANEL_TEST_TMP=$work ORVANEL_BENCH_UPLOAD_MIB=$mib HTTPS_PROXY="http://127.0.0.1:$proxy_port" \
  ORVANEL_BENCH_UPLOAD_URL="https://upload.orvanel.test:$port/upload/bench" ORVANEL_BENCH_UPLOAD_CA="$work/cert.pem" \
  "$bin" --benchmark_color=false
# The client's tunnel (its warm-up and run may share one) and curl's.
connects=$(grep -c "CONNECT upload.orvanel.test:$port" "$work/tinyproxy.log" || true)
echo "through tinyproxy: $connects CONNECTs to upload.orvanel.test (the client's and curl's: at least 2)"
[ "$connects" -ge 2 ] || { echo "the uploads did not both go through the proxy"; exit 1; }
