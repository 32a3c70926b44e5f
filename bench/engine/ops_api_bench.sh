#!/usr/bin/env bash
# Following a step's output: GET /api/ops/{id}?offset=N through `orvanel
# serve` against the same "status" asked straight on the root helper's
# socket, in one run, each poll after a line more in the job's log (p50 of
# COUNT (500) of each, alternating, a pair of polls a round, with their ratio
# line). Goal: the engine at most 1.5x the socket.
# Beside them, the route for an id that is no job's (404 before the helper is
# asked): the HTTP exchange and sign-in alone, which the goal's ratio cannot
# go under.
#   bench/engine/ops_api_bench.sh [build-dir]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "build orvanel first (scripts/build orvanel)"; exit 1; }
# The helper admits root, or the engine's own account, which this host lacks.
[ "$(id -u)" = 0 ] || { echo "the root helper admits root only here: run as root"; exit 77; }
export ORVANEL_CHDB_LIBRARY=${ORVANEL_CHDB_LIBRARY:-$root/.deps/chdb/libchdb.so}
. "$root/scripts/lib.sh"
cd "$root"
polls=${COUNT:-500}

engine_work helper
engine_fixture "$work" "$bin"
# Engine and helper on a rehearsal root, with one running job in it.
export ORVANEL_ROOT=$work/host
sock=$ORVANEL_ROOT/run/orvanel/helper.sock
mkdir -p "$(dirname "$sock")"
chmod 755 "$ORVANEL_ROOT" "$ORVANEL_ROOT/run" "$(dirname "$sock")"
id=$(date -u +%Y%m%dT%H%M%SZ)-abcdef
job=$ORVANEL_ROOT/var/lib/orvanel/ops/$id
mkdir -p "$job"
cat >"$job/job.json" <<J
{"id":"$id","op":"backup","title":"Back up now","command":"orvanel backup run","params":{},"changes":false,
 "actor":"root","started":"$(date -u +%Y-%m-%dT%H:%M:%SZ)","unit":"orvanel-op-$id","state":"running","exit":0,"offset":0}
J
: >"$job/output.log"
"$bin" helper --socket "$sock" >"$work/helper.log" 2>&1 &
helper=$!
wait_until 120 '[ -S "$sock" ]'
serve_engine "$work" "$bin"
E=http://127.0.0.1:$engine_port
cookie=$(engine_session "$E")

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$engine_port" "$cookie" "$sock" "$id" "$job/output.log" "$polls" "$work/rounds" <<'PY'
import json, re, socket, statistics, sys, time
port, cookie, sock, jid, log, polls = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])
rounds = sys.argv[7]
# The engine's side is asked as the socket's is: the request written whole,
# the answer read by its length (http.client's header parsing alone costs
# about as much as the helper's whole exchange).
conn = socket.create_connection(("127.0.0.1", int(port)))
conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
pending = b""
content_length = re.compile(rb"\r\ncontent-length:[ \t]*(\d+)", re.I)
chunked = re.compile(rb"\r\ntransfer-encoding:", re.I)
def http_get(target):
    global pending
    conn.sendall((f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                  f"Cookie: orvanel_session={cookie}\r\nX-Orvanel-Client: web\r\n\r\n").encode())
    buf = pending
    while (end := buf.find(b"\r\n\r\n")) < 0:
        b = conn.recv(1 << 16)
        if not b: sys.exit("engine closed the connection")
        buf += b
    head = buf[:end + 2]
    status = int(head[9:12])
    if chunked.search(head): sys.exit("engine answered in chunks, not with a length")
    m = content_length.search(head)
    if not m: sys.exit("engine answered without a length")
    length = int(m[1])
    buf = buf[end + 4:]
    while len(buf) < length:
        b = conn.recv(1 << 16)
        if not b: sys.exit("engine closed the connection")
        buf += b
    pending = buf[length:]
    return status, buf[:length]
def via_engine(off):
    status, body = http_get(f"/api/ops/{jid}?offset={off}")
    if status != 200: sys.exit(f"engine answered {status}: {body[:300]!r}")
    return json.loads(body)["offset"]
def via_floor(off):
    # The same route for an id that is no job's: the HTTP exchange and the
    # sign-in check without the helper, the floor under the engine's figure.
    status, body = http_get("/api/ops/not-a-job")
    if status != 404: sys.exit(f"engine answered {status}: {body[:300]!r}")
    json.loads(body)
    return off + 1
def via_socket(off):
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock)
    data = json.dumps({"do": "status", "id": jid, "offset": off})
    s.sendall((json.dumps({"action": "ops", "data": data}) + "\n").encode())
    buf = b""
    while not buf.endswith(b"\n"):
        b = s.recv(1 << 16)
        if not b: break
        buf += b
    s.close()
    resp = json.loads(buf)
    if not resp.get("ok"): sys.exit(f"helper said {resp.get('error')}")
    return json.loads(resp["output"])["offset"]
times = {"engine": [], "socket": [], "floor": []}
offs = {"engine": 0, "socket": 0, "floor": 0}
n = 0
with open(log, "a") as f:
    for i in range(polls + 10):  # the first 10 of each warm up
        for name, fn in (("engine", via_engine), ("socket", via_socket), ("floor", via_floor)):
            f.write(f"step 1 of 1: line {n} of the backup's output, as a running step writes it\n")
            f.flush()
            n += 1
            t = time.perf_counter()
            got = fn(offs[name])
            d = time.perf_counter() - t
            if got <= offs[name]: sys.exit(f"{name}: the offset did not move past {offs[name]}")
            offs[name] = got
            if i >= 10: times[name].append(d)
e, s, b = (statistics.median(times[k]) for k in ("engine", "socket", "floor"))
print(f"{'helper socket status':32s} p50 {s * 1e6:8.0f} us")
print(f"{'GET /api/ops/{bad id}, no helper':32s} p50 {b * 1e6:8.0f} us  {b / s:.2f}x the socket")
print(f"{'GET /api/ops/{id}?offset=N':32s} p50 {e * 1e6:8.0f} us, {polls} polls")
# A round: the engine's poll and the socket's after it.
with open(rounds, "w") as f:
    for a, b in zip(times["engine"], times["socket"]):
        f.write(f"{a * 1e6:.1f} {b * 1e6:.1f}\n")
PY
awk -v what="ops route poll/helper socket status" -f "$root/bench/ratio_line.awk" "$work/rounds"
