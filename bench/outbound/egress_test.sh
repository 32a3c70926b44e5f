#!/usr/bin/env bash
# The outbound test against curl: N tests (default 200) of an HTTPS target on
# this host's first non-loopback address through tinyproxy with Basic auth,
# `orvanel egress test --json` each, against `curl -w '%{time_total}'` with
# the same proxy and CA, one of each a round in turns. Reports each side's
# median and p90 in ms, the ratio line of a test's "ms" to its round's curl
# + 5 ms (goal: at most 1.5x, the worst test too, printed against curl's
# median + 5 ms), and how far the step times' sum strays from "ms" (goal: at most
# 10 %).
#   bench/outbound/egress_test.sh [build-dir]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "build orvanel first (scripts/build orvanel)"; exit 1; }
command -v tinyproxy >/dev/null && command -v curl >/dev/null || { echo "needs tinyproxy and curl"; exit 1; }
n=${N:-200}
addr=$(ip -4 -o addr show scope global | awk '{print $4}' | cut -d/ -f1 | head -1)
[ -n "$addr" ] || { echo "no non-loopback IPv4 address to put the target on"; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# The shared picker: claimed against every other pick on the machine.
. "$root/scripts/lib.sh"
pport=$(free_port)
cat > "$work/tinyproxy.conf" <<CONF
Port $pport
Listen 127.0.0.1
Timeout 30
LogLevel Critical
MaxClients 50
Allow 127.0.0.1
BasicAuth bench s3cret
CONF
tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 &
pids+=($!)
/usr/bin/python3 "$root/internal/egress/testdata/peer_server.py" --bind "$addr" --port-file "$work/port" --tls \
  --cert-host "$addr" --ca-file "$work/ca.pem" >/dev/null 2>&1 &
pids+=($!)
wait_until 120 '[ -s "$work/port" ]'
tport=$(cat "$work/port")
url="https://$addr:$tport/"

export ORVANEL_DATA="$work/data" ORVANEL_CH_DSN=http://127.0.0.1:1
mkdir -p "$ORVANEL_DATA"
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$work/master.key"; echo >> "$work/master.key"
chmod 400 "$work/master.key"
export ORVANEL_MASTER_KEY="$work/master.key"
printf 's3cret' | "$bin" egress proxy "http://127.0.0.1:$pport" --user bench --password-file - >/dev/null
"$bin" egress ca add "$work/ca.pem" >/dev/null

: > "$work/ours"
: > "$work/curl"
for _ in $(seq "$n"); do
  curl -s -o /dev/null -w '%{time_total}\n' --proxy "http://127.0.0.1:$pport" --proxy-user bench:s3cret \
    --cacert "$work/ca.pem" "$url" >> "$work/curl"
  "$bin" egress test --json "$url" | python3 -c '
import json, sys
r = json.load(sys.stdin)
assert r["ok"], r
print(r["ms"], sum(s["ms"] for s in r["steps"]))' >> "$work/ours"
done
# A round: the test's ms against its curl's + 5 ms, as the goal reads them.
paste -d' ' "$work/ours" "$work/curl" | awk '{print $1, $3 * 1000 + 5}' |
  awk -v what="egress test/curl + 5 ms, ms of a test" -f "$root/bench/ratio_line.awk"
python3 - "$work/ours" "$work/curl" <<'PY'
import statistics, sys
ours = [tuple(map(int, l.split())) for l in open(sys.argv[1])]
curl = sorted(float(l) * 1000 for l in open(sys.argv[2]))
ms = sorted(o[0] for o in ours)
def p(v, q): return v[min(len(v) - 1, int(len(v) * q))]
cm = statistics.median(curl)
worst = max(o[0] for o in ours) / (cm + 5)
median_ratio = statistics.median(ms) / (cm + 5)
strays = sorted(abs(o[0] - o[1]) / max(o[0], 1) for o in ours)
stray = strays[-1]
print(f"tests {len(ours)}: ours median {statistics.median(ms):.1f} ms p90 {p(ms, .9):.1f} ms; "
      f"curl median {cm:.1f} ms p90 {p(curl, .9):.1f} ms")
print(f"ours/(curl median + 5 ms): median {median_ratio:.2f}, worst {worst:.2f}")
print(f"step sum vs ms: median {statistics.median(strays) * 100:.0f} %, p90 {p(strays, .9) * 100:.0f} %, "
      f"worst {stray * 100:.0f} % off")
PY
