#!/bin/sh
# A whole install on "/" in namespaces of its own (mounts, network, pids):
# /etc, /var, /usr/local, /opt and /run are overlays on a tmpfs, ClickHouse
# and Vector are the stand-ins behind the pinned paths, systemctl is the fake
# next to this script. What it saw goes to files in the work folder.
#   unshare -m -n -p -f --mount-proc sh sandbox_install.sh WORK ORVANEL CH_STANDIN VECTOR
# Under bash, for the deadline waits of scripts/lib.sh.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -u
work=$1 orvanel=$2 standin=$3 vector=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../scripts/lib.sh"
ip link set lo up
mount --make-rprivate /
. "$here/overlay_root.sh"
overlay_root "$work" /etc /var /usr/local /opt /run || exit 1
# The accounts' ids: a block the test holds (ORVANEL_SANDBOX_IDS="FIRST LAST").
sandbox_ids ${ORVANEL_SANDBOX_IDS:-} || { echo "no ORVANEL_SANDBOX_IDS" >&2; exit 1; }
# The fake systemctl below stands for a running systemd, which the
# preflight looks for at its run directory.
mkdir -p /run/systemd/system
mkdir -p /opt/orvanel/bin
cat >/opt/orvanel/bin/clickhouse <<SH
#!/bin/sh
exec $standin --port 8123 --path /var/lib/orvanel/clickhouse --users-file /etc/orvanel/clickhouse/users.xml --user probe:probe
SH
printf '#!/bin/sh\nexec %s "$@"\n' "$vector" >/opt/orvanel/bin/vector
chmod 0755 /opt/orvanel/bin/clickhouse /opt/orvanel/bin/vector
printf '{\n  "clickhouse": "26.8.34.13",\n  "vector": "0.61.0"\n}' >/opt/orvanel/bin/versions.json
export PATH="$here/fake-systemd:$PATH"

"$orvanel" install --yes --addr 127.0.0.1:443 >"$work/install.out" 2>&1
echo "$?" >"$work/install.rc"
curl -sS --max-time 120 --cacert /etc/orvanel/tls/ca.crt https://localhost/healthz >"$work/curl.out" 2>&1
echo "$?" >"$work/curl.rc"
# An event through the collector on 8088 (the engine's front, then Vector)
# into the events table.
token=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(next(v for k, v in sorted(d.items()) if "hec" in k))' \
  /var/lib/orvanel/engine/vector/secrets.json 2>"$work/token.err")
curl -sS --max-time 120 -H "Authorization: Splunk $token" http://127.0.0.1:8088/services/collector \
  -d '{"event": "sandbox-event-7f3a", "sourcetype": "test"}' >"$work/hec.out" 2>&1
# count_of CONDITION: the events matching it, in n.
count_of() {
  # short wait: one look of wait_until's loop below, which holds the deadline
  n=$(curl -sS --max-time 5 -u probe:probe http://127.0.0.1:8123/ \
    --data-binary "SELECT count() FROM orvanel.events WHERE $1" 2>/dev/null)
}
n=
wait_until 120 'count_of "_raw LIKE '"'"'%sandbox-event-7f3a%'"'"'" && [ "$n" = 1 ]'
echo "${n:-}" >"$work/events.count"
python3 -c 'import json,sys; print(sorted(json.load(open(sys.argv[1]))))' /var/lib/orvanel/engine/vector/secrets.json >"$work/secrets.keys" 2>&1

# Inputs added after the install, each applied, then sent a line: one
# through the engine (Vector's files written by the engine's account), one
# from root's shell with `orvanel vector apply`. Vector reads them as its own
# account.
password=$(sed -n 's/^    Sign in      admin \/ \([^ ]*\) .*/\1/p' "$work/install.out")
python3 - "$password" >"$work/late.out" 2>&1 <<'PY'
import http.cookiejar, json, ssl, sys, urllib.request
ctx = ssl.create_default_context(cafile="/etc/orvanel/tls/ca.crt")
jar = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ctx), urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
def call(method, path, body=None):
    req = urllib.request.Request("https://localhost" + path, method=method, data=None if body is None else json.dumps(body).encode(),
                                 headers={"X-Orvanel-Client": "web", "Content-Type": "application/json"})
    try:
        with jar.open(req, timeout=150) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")
pw = sys.argv[1]
s, j = call("POST", "/api/auth/login", {"username": "admin", "password": pw})
if s == 200 and j.get("must_change_password"):
    new = "sandbox passphrase after the install"
    s, j = call("POST", "/api/auth/password", {"current": pw, "new": new})
    s, j = call("POST", "/api/auth/login", {"username": "admin", "password": new})
print("login", s)
s, j = call("POST", "/api/inputs", {"id": "late", "type": "tcp", "enabled": True, "port": 5170, "index": "main"})
print("add", s)
s, j = call("POST", "/api/vector/apply", {})
print("apply", s, j.get("reload") if isinstance(j, dict) else j)
PY
# send PORT TEXT: one line to a tcp input, retried while it does not listen yet.
send() {
  python3 - "$1" "$2" <<'PY'
import socket, sys, time
deadline = time.monotonic() + 120
while True:
    try:
        # short wait: one connect of the two-minute wait
        s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("nothing listened on 127.0.0.1:%s within 120 s" % sys.argv[1])
        time.sleep(0.1)
        continue
    s.sendall(sys.argv[2].encode() + b"\n")
    s.close()
    break
PY
}
# landed TEXT: the count of events with that text, waited for.
landed() {
  n=
  wait_until 120 "count_of \"_raw = '$1'\" && [ \"\$n\" = 1 ]"
  echo "${n:-}"
}
send 5170 late-engine-input-4c1d
landed late-engine-input-4c1d >"$work/late.count"
(
  set -a
  . /etc/orvanel/engine.env
  set +a
  "$orvanel" inputs add --type tcp --id shell --port 5171 --index main &&
    "$orvanel" vector apply
) >"$work/shell.out" 2>&1
send 5171 late-shell-input-9b2e
landed late-shell-input-9b2e >"$work/shell.count"
stat -c '%n %a %U %G' /var/lib/orvanel/engine/vector/* >"$work/vector.files" 2>&1
cp /var/log/orvanel/install.log "$work/install.log" 2>/dev/null
cp /run/fake-systemd/*.log "$work/" 2>/dev/null

# Then off the host again, all of it.
"$orvanel" uninstall --purge --yes >"$work/uninstall.out" 2>&1
echo "$?" >"$work/uninstall.rc"
left=""
for p in /etc/orvanel /var/lib/orvanel /var/log/orvanel /opt/orvanel /usr/local/bin/orvanel /var/cache/orvanel \
  /etc/systemd/system/orvanel.service /etc/systemd/system/orvanel-backup.timer; do
  [ -e "$p" ] && left="$left $p"
done
echo "$left" >"$work/left.txt"
users=""
for u in orvanel orvanel-vector orvanel-clickhouse; do
  getent passwd "$u" >/dev/null && users="$users $u"
done
echo "$users" >"$work/users.txt"
exit 0
