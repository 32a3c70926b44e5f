#!/usr/bin/env bash
# The firewall preview against the query it runs: POST /api/firewall/preview
# of a draft holding "all" over 8 Vector inputs, with 1 M events of the last
# day on the ClickHouse stand-in, and the same SELECT posted alone to the
# stand-in's HTTP port in the same run, one of each a round. Prints the
# medians of ROUNDS rounds and the ratio line (goal: the preview within 1.3x
# the SELECT).
#   bench/firewall/firewall_preview.sh [build-dir]      (default: build; ROUNDS=7)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "build orvanel first (scripts/build orvanel clickhouse-standin)"; exit 1; }
cd "$root"
. scripts/lib.sh
rounds=${ROUNDS:-7}

engine_work
engine_fixture "$work" "$bin"
serve_engine "$work" "$bin"
url=http://127.0.0.1:$engine_port
api() {
  curl -sf -b "$work/jar" -c "$work/jar" -H 'X-Orvanel-Client: web' -H 'Content-Type: application/json' \
    -X "$1" ${3:+--data-binary "$3"} "$url$2"
}
api POST /api/auth/login '{"username": "root", "password": "'"$password"'"}' >/dev/null

# Eight tcp inputs on ports base..base+7; 1 M events over the last 23 hours,
# their hosts 5000 IPv4 senders, some written in mapped form, and names.
base=19500
cond=
for i in $(seq 0 7); do
  api POST /api/inputs '{"id": "t'"$i"'", "type": "tcp", "enabled": true, "port": '"$((base + i))"'}' >/dev/null
  cond+="${cond:+, }if(isNull(\`fields\`.\`input_id\`), \`source\` = 'tcp:$((base + i))', toString(\`fields\`.\`input_id\`) = 't$i'), 't$i'"
done
curl -fsS -u orvanel:pw --data-binary "INSERT INTO orvanel.events (\`_time\`, \`_indextime\`, \`index\`, \`host\`, \`source\`,
  \`sourcetype\`, \`_raw\`, \`fields\`)
  SELECT now() - toIntervalSecond(number % 82800), now(), 'main',
    multiIf(number % 17 = 0, concat('web', toString(number % 40), '.example.com'),
            number % 3 = 0, concat('::ffff:', IPv4NumToString(toUInt32(3221225984 + number % 5000))),
            IPv4NumToString(toUInt32(3221225984 + number % 5000))),
    concat('tcp:', toString($base + number % 8)), 'raw', 'x', '{}'
  FROM numbers(1000000)" "$ch/"
echo "events: $(curl -fsS -u orvanel:pw --data-binary 'SELECT count() FROM orvanel.events' "$ch/")"

sql="SELECT multiIf($cond, '') AS i, \`host\`, count(), max(\`_time\`) FROM \`orvanel\`.\`events\` WHERE \`_time\` >= now() - INTERVAL 1 DAY AND (isIPv4String(\`host\`) OR isIPv6String(\`host\`)) GROUP BY i, \`host\` HAVING i != '' ORDER BY count() DESC LIMIT 2000 BY i"
draft='{"scopes": {"all": {"mode": "monitor", "deny": [{"match": "192.0.2.0/25"}]}}}'
rows=$(curl -fsS -u orvanel:pw --data-binary "$sql" "$ch/" | wc -l)
senders=$(api POST /api/firewall/preview "$draft" | python3 -c 'import json,sys
j=json.load(sys.stdin); assert "vector_error" not in j, j["vector_error"]
print(sum(s["refused_count"] + s["allowed_count"] for s in j["scopes"].values()))')
echo "the SELECT gives $rows rows; the preview $senders senders (mapped forms folded; the sign-in is a peer of ui)"

# median SECONDS...
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
p=() q=()
for _ in $(seq "$rounds"); do
  p+=("$(curl -sf -o /dev/null -w '%{time_total}' -b "$work/jar" -H 'X-Orvanel-Client: web' \
    -H 'Content-Type: application/json' --data-binary "$draft" "$url/api/firewall/preview")")
  q+=("$(curl -sf -o /dev/null -w '%{time_total}' -u orvanel:pw --data-binary "$sql" "$ch/")")
done
mp=$(median "${p[@]}")
mq=$(median "${q[@]}")
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "preview: ${mp}s  SELECT alone: ${mq}s"
for i in "${!p[@]}"; do echo "${p[$i]} ${q[$i]}"; done >"$work/rounds"
awk -v what="firewall preview/its SELECT" -f "$root/bench/ratio_line.awk" "$work/rounds"
