#!/usr/bin/env python3
"""The witness relay between two hosts running the real executable: n1
(127.0.0.3) and the witness w1 (127.0.0.1), each a chroot over an overlay of
"/" with its own /etc, /opt, /usr/local and /var, in a network of the test's
own with three ZooKeeper servers (Debian's) as their Keepers. n1 runs
`orvanel cluster witness-upgrade --step rollback-check`; the witness's sync,
run every 2 s as its timer would, takes the request and starts `orvanel
cluster witness-run` through systemd-run, which runs the real `orvanel
upgrade --rollback --check --json` there. No systemd runs on these machines,
so systemd-run is a script that records its unit and starts the command with
setsid (and systemctl the service steps' fake); keeper-client is the fake
over kazoo.

Before that, on two fresh hosts of the same names, the check and upgrade
steps with a release that the test signs with a key of its own, put in the
carried release.pub of the test's copies of the engine: n1 fetches it from
a release channel (testdata/release-channel.py over HTTPS) and stages it;
`witness-upgrade --step check` offers it to w1 through a one-time account
on n1's ClickHouse (a stand-in behind an haproxy TLS front on
127.0.0.3:8443 that wants the witness's certificate); w1 fetches, verifies
and stages it and runs the real `orvanel upgrade --staged VERSION --check
--json`; then `--step upgrade` runs the real `orvanel upgrade --staged
VERSION --yes` there, and w1's engine, kept copy and record are the
release's. Without haproxy, the stand-in, python3-trustme or
python3-cryptography that part says so and is left out.

  witness_e2e_test.py ORVANEL_BINARY
Exits 77 (skipped) without root, namespaces, overlayfs, ZooKeeper or kazoo.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

# The tests' children end with them (scripts/child_life.py); no __pycache__
# left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "../..", "scripts"))
from child_life import ends_with_parent  # noqa: E402
# A claimed port below the ephemeral range: one the system picked and let go
# could be any outgoing connection's before its server binds it.
from free_port import free_port  # noqa: E402

MARK = "ORVANEL_WITNESS_E2E_INSIDE"
SRC = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(SRC))
ZK_JAR = "/usr/share/java/zookeeper.jar"
VENV = os.environ.get("ORVANEL_TEST_VENV", os.path.expanduser("~/.cache/orvanel-venv/test"))
REQUEST = "20261215T011214Z-a1b2c3"
# The cluster's Keeper identity: a digest, as the membership apply derives it.
IDENTITY = "orvanel:" + "5e" * 32
UNIT = "orvanel-witness-op-20261215t011214za1b2c3"
WITNESS_TLS = {"WitnessCA": "/etc/orvanel/keeper/tls/ca.crt", "WitnessCert": "/etc/orvanel/keeper/tls/keeper.crt",
               "WitnessKey": "/etc/orvanel/keeper/tls/keeper.key"}
ADDRS = {"n1": "127.0.0.3", "n2": "127.0.0.2", "w1": "127.0.0.1"}  # Keeper ids 1, 2, 3
MEMBERSHIP = {
    "id": "c0ffee000093", "name": "prod", "created": "2026-03-01T09:00:00Z", "interserver": "enc:v1:AAAA",
    "nodes": [
        {"name": "n1", "addr": ADDRS["n1"], "roles": ["data", "engine"], "keeper_id": 1, "shard": 1,
         "added": "2026-03-01T09:00:00Z"},
        {"name": "n2", "addr": ADDRS["n2"], "roles": ["data", "engine"], "keeper_id": 2, "shard": 1,
         "added": "2026-03-01T09:00:00Z"},
        {"name": "w1", "addr": ADDRS["w1"], "roles": ["witness"], "keeper_id": 3, "added": "2026-03-01T09:00:00Z"},
    ],
}


def skip(why):
    print(f"skipped: {why}")
    sys.exit(77)


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def four_letters(addr, word="mntr"):
    try:
        # short wait: one look of the ensemble's start
        with socket.create_connection((addr, 9181), timeout=2) as s:
            s.sendall(word.encode())
            data = b""
            while chunk := s.recv(4096):
                data += chunk
            return data.decode()
    except OSError:
        return ""


def zk_state(addr):
    for line in four_letters(addr).splitlines():
        if line.startswith("zk_server_state\t"):
            return line.split("\t", 1)[1]
    return ""


def start_zookeeper(tmp):
    procs = []
    servers = "".join(f"server.{i + 1}={a}:2888:3888:participant;{a}:9181\n"
                      for i, a in enumerate(ADDRS.values()))
    for i, addr in enumerate(ADDRS.values()):
        d = os.path.join(tmp, f"zk{i + 1}")
        os.makedirs(d + "/data")
        open(d + "/data/myid", "w").write(f"{i + 1}\n")
        open(d + "/zoo.cfg", "w").write(
            f"tickTime=500\ninitLimit=20\nsyncLimit=10\ndataDir={d}/data\nclientPort=9181\n"
            f"clientPortAddress={addr}\nadmin.enableServer=false\n4lw.commands.whitelist=mntr,ruok,srvr\n"
            f"reconfigEnabled=true\nstandaloneEnabled=false\n{servers}")
        procs.append(subprocess.Popen(
            ["java", "-Xmx128m", "-XX:+UseSerialGC", "-Dzookeeper.skipACL=yes", "-cp", ZK_JAR,
             "org.apache.zookeeper.server.quorum.QuorumPeerMain", d + "/zoo.cfg"],
            stdout=open(d + "/zk.log", "w"), stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=ends_with_parent))
    end = time.time() + 120
    while time.time() < end:
        states = [zk_state(a) for a in ADDRS.values()]
        if states.count("leader") == 1 and all(s in ("leader", "follower") for s in states):
            return procs
        time.sleep(0.5)
    sys.exit("the ensemble did not come up: " + open(os.path.join(tmp, "zk1/zk.log")).read()[-3000:])


def wait_for(ready, what, seconds=120, every=0.2):
    """Waits for ready() as long as a loaded two-core machine needs; one that
    never comes ends the test saying what did not, rather than going on."""
    end = time.time() + seconds
    while not ready():
        if time.time() >= end:
            sys.exit(f"{what} within {seconds} s")
        time.sleep(every)


def make_host(tmp, name):
    """An overlay of "/" with its upper layer on a tmpfs: the host's "/"."""
    base = os.path.join(tmp, name)
    os.makedirs(base)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", base], check=True)
    for d in ("u", "w", "m"):
        os.makedirs(os.path.join(base, d))
    m = os.path.join(base, "m")
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir=/,upperdir={base}/u,workdir={base}/w", m], check=True)
    for sub in ("proc", "dev", "sys"):
        subprocess.run(["mount", "--rbind", "/" + sub, os.path.join(m, sub)], check=True)
    # The tests' scratch stays the host's own: none of the outer one shows.
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", os.path.join(m, "tmp")], check=True)
    return m


def put(root, path, data, mode=0o644):
    full = root + path
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(data)
    os.chmod(full, mode)


def host_env(extra=None):
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": os.environ.get("HOME", "/root"),
           "FAKE_SYSTEMCTL_DIR": "/var/lib/fake-systemctl", "ORVANEL_TEST_VENV": VENV,
           "FAKE_KEEPER_CONNECT_TIMEOUT": "2"}
    env.update(extra or {})
    return env


def in_host(root, argv):
    return ["chroot", root] + argv


def make_next(binary, dst):
    """The built engine reporting the next patch version: its version literal changed."""
    old = run([binary, "version"]).stdout.strip()
    parts = old.split(".")
    new = ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])
    data = open(binary, "rb").read()
    a, b = b"\0" + old.encode() + b"\0", b"\0" + new.encode() + b"\0"
    if data.count(a) != 1 or len(a) != len(b):
        skip(f"the version {old} is not one literal in {binary}")
    with open(dst, "wb") as f:
        f.write(data.replace(a, b))
    os.chmod(dst, 0o755)
    return old, new


def setup_host_files(n1, w1):
    """What both hosts have: the cluster file, the fake ClickHouse, systemctl
    and systemd-run."""
    fake_ch = os.path.join(TOP, "internal/cluster/host/testdata/keeper/clickhouse")
    steps = os.path.join(TOP, "internal/install/testdata/service-steps/systemctl")
    for root, name in ((n1, "n1"), (w1, "w1")):
        doc = dict(MEMBERSHIP, this=name)
        put(root, "/etc/orvanel/cluster.json", json.dumps(doc), 0o640)
        # The cluster's Keeper identity, which the witness's reads and the
        # data node's writes carry.
        put(root, "/etc/orvanel/keeper-client.xml",
            "<clickhouse><zookeeper><identity>%s</identity></zookeeper></clickhouse>\n" % IDENTITY, 0o600)
        os.makedirs(root + "/opt/orvanel/bin", exist_ok=True)
        os.symlink(fake_ch, root + "/opt/orvanel/bin/clickhouse")
        os.makedirs(root + "/usr/local/sbin", exist_ok=True)
        shutil.copy(steps, root + "/usr/local/sbin/systemctl")
        os.makedirs(root + "/var/lib/fake-systemctl", exist_ok=True)
        put(root, "/var/lib/fake-systemctl/orvanel-keeper.service.active", "active\n")
        # systemd-run: the unit and its arguments recorded, the command
        # started in a session of its own, its output kept beside.
        put(root, "/usr/local/sbin/systemd-run",
            "#!/bin/sh\nlog=/var/log/fake-systemd-run\nmkdir -p $log\n"
            "printf '%s\\n' \"$@\" >>$log/argv\n"
            "while [ $# -gt 0 ] && [ \"$1\" != -- ]; do shift; done\nshift\n"
            "setsid \"$@\" >>$log/unit.out 2>&1 </dev/null &\nexit 0\n", 0o755)


def setup_hosts(tmp, binary):
    n1, w1 = make_host(tmp, "n1"), make_host(tmp, "w1")
    setup_host_files(n1, w1)
    # The witness: a Keeper alone, upgraded last from the build to the next.
    built, nxt = make_next(binary, w1 + "/usr/local/bin/orvanel")
    shutil.copy(binary, w1 + "/opt/orvanel/bin/orvanel.previous")
    put(w1, "/etc/orvanel/keeper/keeper.xml", "<clickhouse/>\n")
    put(w1, "/opt/orvanel/bin/versions.json", json.dumps({"clickhouse": "26.8.34.13"}))
    put(w1, "/var/lib/orvanel/upgrade.json", json.dumps({
        "at": "2026-12-14T09:00:00Z", "from_engine": built, "to_engine": nxt,
        "from_clickhouse": "26.8.34.13", "to_clickhouse": "26.8.34.13",
        "previous_binary": "/opt/orvanel/bin/orvanel.previous", "outcome": "ok"}, indent=2))
    os.symlink(binary, n1 + "/usr/local/bin/orvanel")
    return n1, w1, built, nxt


def keeper_set(path, value):
    """As a member writes it: with the cluster's identity, its creations the identity's alone."""
    code = ("import sys\nfrom kazoo.client import KazooClient\nfrom kazoo.security import CREATOR_ALL_ACL\n"
            "k = KazooClient(hosts=sys.argv[1], auth_data=[('digest', sys.argv[4])], default_acl=CREATOR_ALL_ACL)\n"
            "k.start(timeout=120)\n"
            "k.ensure_path(sys.argv[2]); k.set(sys.argv[2], sys.argv[3].encode()); k.stop()\n")
    subprocess.run([VENV + "/bin/python", "-c", code, ADDRS["n1"] + ":9181", path, value, IDENTITY], check=True)


def keeper_get(path):
    code = ("import sys\nfrom kazoo.client import KazooClient\n"
            "k = KazooClient(hosts=sys.argv[1]); k.start(timeout=120)\n"
            "print(k.get(sys.argv[2])[0].decode() if k.exists(sys.argv[2]) else '<none>'); k.stop()\n")
    return run([VENV + "/bin/python", "-c", code, ADDRS["w1"] + ":9181", path]).stdout.strip()


# keygen KEY: a fresh Ed25519 key in KEY, its public half in hex on stdout.
# sign KEY DIR VERSION MIN: DIR/manifest.json for DIR/orvanel-linux-amd64.
SIGN = r"""
import base64, datetime, hashlib, json, os, sys
from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
if sys.argv[1] == "keygen":
    key = Ed25519PrivateKey.generate()
    open(sys.argv[2], "wb").write(key.private_bytes(s.Encoding.Raw, s.PrivateFormat.Raw, s.NoEncryption()))
    print(key.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex())
    sys.exit(0)
key = Ed25519PrivateKey.from_private_bytes(open(sys.argv[2], "rb").read())
d, version, minimum = sys.argv[3:6]
data = open(os.path.join(d, "orvanel-linux-amd64"), "rb").read()
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
fmt = lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ")
m = {"version": version, "released": now.strftime("%Y-%m-%d"), "notes": "Release " + version + ".\n",
     "min_version": minimum, "not_after": fmt(now + datetime.timedelta(days=30)),
     "files": [{"name": "orvanel-linux-amd64", "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}],
     "signed": fmt(now - datetime.timedelta(minutes=1))}
lines = ["orvanel-release-v2", m["version"], m["released"], m["signed"], m["min_version"], m["not_after"],
         hashlib.sha256(m["notes"].encode()).hexdigest()]
lines += [f["sha256"] + "  " + f["name"] for f in m["files"]]
m["signature"] = base64.b64encode(key.sign("\n".join(lines).encode())).decode()
json.dump(m, open(os.path.join(d, "manifest.json"), "w"))
"""


def trusting(binary, dst, pub):
    """A copy of binary whose carried release.pub is pub alone."""
    data = open(binary, "rb").read()
    carried = open(os.path.join(TOP, "internal/releasekey/release.pub"), "rb").read().strip()
    if len(carried) != 64 or data.count(carried) != 1:
        return False
    with open(dst, "wb") as f:
        f.write(data.replace(carried, pub.encode()))
    os.chmod(dst, 0o755)
    return True


def start_front(d, ch_port):
    """A CA, n1's server certificate and w1's client one (trustme), and
    haproxy on 127.0.0.3:8443 before the stand-in, a client certificate of
    the CA required."""
    code = ("import sys, trustme\nd = sys.argv[1]\nca = trustme.CA()\n"
            "ca.cert_pem.write_to_path(d + '/ca.crt')\n"
            "s = ca.issue_cert('127.0.0.3')\ns.private_key_and_cert_chain_pem.write_to_path(d + '/server.pem')\n"
            "c = ca.issue_cert('127.0.0.1', 'localhost')\nc.cert_chain_pems[0].write_to_path(d + '/w1.crt')\n"
            "c.private_key_pem.write_to_path(d + '/w1.key')\n")
    subprocess.run(["/usr/bin/python3", "-c", code, d], check=True)
    with open(d + "/haproxy.cfg", "w") as f:
        f.write(f"global\n    pidfile {d}/haproxy.pid\ndefaults\n    mode http\n    timeout connect 5s\n"
                f"    timeout client 60s\n    timeout server 60s\nfrontend f\n    bind 127.0.0.3:8443 ssl crt "
                f"{d}/server.pem ca-file {d}/ca.crt verify required\n    default_backend b\nbackend b\n"
                f"    server s 127.0.0.1:{ch_port}\n")
    subprocess.run(["haproxy", "-D", "-f", d + "/haproxy.cfg"], check=True)


def relay_step(n1, w1, step, version, request):
    """The relay on n1 and w1's sync every 2 s until it ends: (exit, stderr, stdout)."""
    relay = subprocess.Popen(
        in_host(n1, ["/usr/local/bin/orvanel", "cluster", "witness-upgrade", "--node", "w1", "--step", step,
                     "--version", version, "--request", request]),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=host_env({"ORVANEL_ACTOR": "ann"}), preexec_fn=ends_with_parent)
    end = time.time() + 300
    while relay.poll() is None and time.time() < end:
        run(in_host(w1, ["/usr/local/bin/orvanel", "cluster", "witness-sync"]), env=host_env())
        time.sleep(2)
    if relay.poll() is None:
        relay.kill()
    out, err = relay.communicate()
    return relay.returncode, err, out


def witness_steps(tmp, binary, failures):
    """check and upgrade on w1, relayed by n1; "" when they ran, else why not."""
    build = os.path.dirname(os.path.dirname(os.path.dirname(binary)))
    standin = os.path.join(build, "standins/clickhouse/clickhouse-standin")
    if not shutil.which("haproxy"):
        return "no haproxy (scripts/apt-packages.txt lists it)"
    if not os.access(standin, os.X_OK):
        return f"{standin} is not built"
    if run(["/usr/bin/python3", "-c", "import trustme, cryptography"]).returncode != 0:
        return "no python3-trustme and python3-cryptography"
    d = os.path.join(tmp, "steps")
    os.makedirs(d + "/dist")
    pub = run(["/usr/bin/python3", "-c", SIGN, "keygen", d + "/release.key"]).stdout.strip()
    base = d + "/orvanel"
    if not trusting(binary, base, pub):
        return "the carried release.pub is not one key of 64 hex digits in the executable"
    built, nxt = make_next(base, d + "/dist/orvanel-linux-amd64")
    subprocess.run(["/usr/bin/python3", "-c", SIGN, "sign", d + "/release.key", d + "/dist", nxt, built], check=True)
    procs = []
    try:
        # n1's ClickHouse, its TLS front, the release channel.
        ch_port = free_port()
        procs.append(subprocess.Popen(
            [standin, "--host", "127.0.0.1", "--port", str(ch_port), "--path", d + "/ch", "--user", "default:",
             "--user", "orvanel:pw"], stdout=open(d + "/standin.log", "w"), stderr=subprocess.STDOUT,
            env=dict(os.environ, ORVANEL_CHDB_LIBRARY=os.path.join(TOP, ".deps/chdb/libchdb.so")),
            start_new_session=True, preexec_fn=ends_with_parent))
        wait_for(lambda: run(["curl", "-fsS", f"http://127.0.0.1:{ch_port}/ping"]).stdout == "Ok.\n",
                 "the ClickHouse stand-in did not answer its ping", every=0.3)
        run(["curl", "-fsS", "-u", "orvanel:pw", f"http://127.0.0.1:{ch_port}/", "--data-binary",
             "CREATE DATABASE IF NOT EXISTS orvanel_meta"])
        start_front(d, ch_port)
        chan, tls = d + "/channel", d + "/channel-tls"
        os.makedirs(chan + "/" + nxt)
        os.makedirs(tls)
        for f in ("manifest.json", "orvanel-linux-amd64"):
            shutil.copy(os.path.join(d, "dist", f), os.path.join(chan, nxt, f))
        open(chan + "/latest", "w").write(nxt + "\n")
        chan_port = free_port()
        procs.append(subprocess.Popen(
            ["/usr/bin/python3", os.path.join(TOP, "internal/release/testdata/release-channel.py"), "--port",
             str(chan_port), "--dir", chan, "--tls", tls], stdout=open(d + "/channel.log", "w"),
            stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=ends_with_parent))
        wait_for(lambda: os.path.exists(tls + "/ca.pem"), "the release channel wrote no CA", every=0.1)

        n1, w1 = make_host(tmp, "n1-steps"), make_host(tmp, "w1-steps")
        setup_host_files(n1, w1)
        shutil.copy(base, n1 + "/usr/local/bin/orvanel")
        shutil.copy(base, w1 + "/usr/local/bin/orvanel")
        put(n1, "/etc/orvanel/engine.env", f"ORVANEL_CH_DSN=http://orvanel:pw@127.0.0.1:{ch_port}\n", 0o640)
        put(n1, "/etc/orvanel/tls/ca.crt", open(d + "/ca.crt").read())
        put(w1, "/etc/orvanel/keeper/keeper.xml", "<clickhouse/>\n")
        put(w1, "/opt/orvanel/bin/versions.json", json.dumps({"clickhouse": "26.8.34.13"}))
        for src, dst in (("ca.crt", "WitnessCA"), ("w1.crt", "WitnessCert"), ("w1.key", "WitnessKey")):
            put(w1, WITNESS_TLS[dst], open(os.path.join(d, src)).read(), 0o600)

        # n1 stages the release from the channel, which its egress trusts.
        data = d + "/n1-data"
        os.makedirs(data)
        open(data + "/egress.json", "w").write(json.dumps({"ca_bundle": open(tls + "/ca.pem").read()}))
        fetch = run([base, "upgrade", "fetch", "--root", n1, "--version", nxt],
                    env=dict(os.environ, ORVANEL_RELEASE_SERVER=f"https://127.0.0.1:{chan_port}", ORVANEL_DATA=data,
                             ORVANEL_CH_DSN="http://127.0.0.1:1", TMPDIR=d))
        if fetch.returncode != 0:
            failures.append(f"n1's fetch of {nxt}: exit {fetch.returncode}\n{fetch.stderr[-1500:]}")
            return ""
        print(f"n1 staged {nxt}, signed by the test's key", flush=True)

        code, err, out = relay_step(n1, w1, "check", nxt, "20261216T080000Z-c0c0c0")
        where = f"\n--- relay stderr:\n{err}\n--- relay stdout:\n{out}\n--- the unit's output:\n" + \
            read(w1 + "/var/log/fake-systemd-run/unit.out")[-3000:]
        if code != 0:
            failures.append(f"the check relay exited {code}{where}")
            return ""
        for want in ("==> [1/4] The request to w1, through Keeper\n", f"==> [3/4] The check of {nxt} on w1\n",
                     f"offered to w1", "    w1 has the release; its account and table here are dropped\n",
                     f"$ orvanel upgrade --staged {nxt} --check --json\n", "==> [4/4] Done\n"):
            if want not in err:
                failures.append(f"the check relay's output lacks {want!r}{where}")
                break
        try:
            report = json.loads(out)
        except ValueError:
            report = None
        if not isinstance(report, dict) or report.get("ok") is not True:
            failures.append(f"the witness's check did not pass: {out}{where}")
        # The table alone: the stand-in's engine shows no system.users.
        left = run(["curl", "-sS", "-u", "orvanel:pw", f"http://127.0.0.1:{ch_port}/", "--data-binary",
                    "SELECT name FROM system.tables WHERE database = 'orvanel_meta' AND "
                    "startsWith(name, 'witness_release_')"])
        if left.returncode != 0 or left.stdout.strip():
            failures.append(f"the one-time table on n1 is left: {left.stdout!r} {left.stderr!r}")
        if not os.path.exists(f"{w1}/var/lib/orvanel/upgrades/{nxt}/orvanel") or \
                version_of(f"{w1}/var/lib/orvanel/upgrades/{nxt}/orvanel") != nxt:
            failures.append(f"w1 has no staged {nxt}{where}")
        print(f"check of {nxt} on w1: {'ok' if not failures else 'FAILED'}", flush=True)

        code, err, out = relay_step(n1, w1, "upgrade", nxt, "20261216T080500Z-d0d0d0")
        where = f"\n--- relay stderr:\n{err}\n--- the unit's output:\n" + \
            read(w1 + "/var/log/fake-systemd-run/unit.out")[-3000:]
        if code != 0:
            failures.append(f"the upgrade relay exited {code}{where}")
            return ""
        if f"$ orvanel upgrade --staged {nxt} --yes\n" not in err or "==> [4/4] Done\n" not in err:
            failures.append(f"the upgrade relay's output{where}")
        engine, kept = version_of(w1 + "/usr/local/bin/orvanel"), version_of(w1 + "/opt/orvanel/bin/orvanel.previous")
        rec = json.loads(read(w1 + "/var/lib/orvanel/upgrade.json") or "{}")
        if engine != nxt or kept != built or rec.get("outcome") != "ok" or rec.get("to_engine") != nxt:
            failures.append(f"after the upgrade w1 runs {engine!r}, keeps {kept!r}, records {rec}{where}")
        try:
            node = json.loads(keeper_get("/orvanel/nodes/w1"))
        except ValueError:
            node = {}
        if node.get("engine") != nxt:
            failures.append(f"w1's record in Keeper after the upgrade: {node}")
        print(f"upgrade of w1 to {nxt}: {'ok' if not failures else 'FAILED'}", flush=True)
    finally:
        for p in procs:
            try:
                os.killpg(p.pid, 9)
            except ProcessLookupError:
                pass
            p.wait()
        pid = read(d + "/haproxy.pid").strip()
        if pid.isdigit():
            try:
                os.kill(int(pid), 9)
            except ProcessLookupError:
                pass
        for name in ("n1-steps", "w1-steps"):
            subprocess.run(["umount", "-R", os.path.join(tmp, name)], capture_output=True)
    return ""


def version_of(path):
    r = run([path, "version"]) if os.access(path, os.X_OK) else None
    return r.stdout.strip() if r and r.returncode == 0 else "<none>"


def read(path):
    try:
        return open(path).read()
    except OSError:
        return ""


def inside(binary):
    tmp = tempfile.mkdtemp(prefix="witness-e2e-", dir=os.environ.get("ORVANEL_TEST_TMP") or None)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    zk = start_zookeeper(tmp)
    failures = []
    err = out = ""
    try:
        keeper_set("/orvanel/membership", json.dumps(MEMBERSHIP))
        why = witness_steps(tmp, binary, failures)
        if why:
            print(f"the check and upgrade steps left out: {why}", flush=True)
        n1, w1, built, nxt = setup_hosts(tmp, binary)
        keeper_set("/orvanel/membership", json.dumps(MEMBERSHIP))
        relay = subprocess.Popen(
            in_host(n1, ["/usr/local/bin/orvanel", "cluster", "witness-upgrade", "--node", "w1",
                         "--step", "rollback-check", "--request", REQUEST]),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=host_env({"ORVANEL_ACTOR": "ann"}), preexec_fn=ends_with_parent)
        # A second relay on n1 while the first waits for the take.
        lock = n1 + "/run/orvanel/witness-relay.lock"
        wait_for(lambda: os.path.exists(lock) and open(lock).read().strip(),
                 "the first relay took no relay lock")
        second = run(in_host(n1, ["/usr/local/bin/orvanel", "cluster", "witness-upgrade", "--node", "w1",
                                  "--step", "rollback-check", "--request", "second-relay-1"]), env=host_env())
        want = f"another witness relay runs on this node (pid {relay.pid})"
        if second.returncode == 0 or want not in second.stderr:
            failures.append(f"a second relay: exit {second.returncode}, {second.stderr!r}; wanted {want!r}")
        syncs = []
        end = time.time() + 240
        while relay.poll() is None and time.time() < end:
            s = run(in_host(w1, ["/usr/local/bin/orvanel", "cluster", "witness-sync"]), env=host_env())
            syncs.append((s.returncode, s.stdout, s.stderr))
            time.sleep(2)
        if relay.poll() is None:
            relay.kill()
        out, err = relay.communicate()
        where = f"\n--- relay stderr:\n{err}\n--- relay stdout:\n{out}\n--- syncs:\n" + "\n".join(
            f"{c}: {o}{e}" for c, o, e in syncs[-5:])
        unit_out = open(w1 + "/var/log/fake-systemd-run/unit.out").read() if os.path.exists(
            w1 + "/var/log/fake-systemd-run/unit.out") else ""
        where += f"\n--- the unit's output:\n{unit_out}"
        if relay.returncode != 0:
            failures.append(f"the relay exited {relay.returncode}{where}")
        for want in ("==> [1/4] The request to w1, through Keeper\n", "==> [2/4] Waiting for w1 to take it\n",
                     f"    w1 took it at ", f"with orvanel {nxt}\n", "==> [3/4] The rollback's check on w1\n",
                     "$ orvanel upgrade --rollback --check --json\n", "==> [4/4] Done\n"):
            if want not in err:
                failures.append(f"the relay's output lacks {want!r}{where}")
                break
        try:
            report = json.loads(out)
        except ValueError:
            report = None
            failures.append(f"the relay's standard output is not the check's JSON report{where}")
        if report is not None and (not isinstance(report, dict) or report.get("kind") != "rollback" or
                                   report.get("ok") is not True or report.get("binary") != nxt):
            failures.append(f"the witness's rollback check did not pass on {nxt}: {out}")
        elif report is not None:
            names = [c.get("name") for c in report.get("checks", [])]
            if "data" not in names or "events table" in names:
                failures.append(f"a witness's report has the data row, not the events table's: {names}")
        took = [o for c, o, e in syncs if f"took request {REQUEST} (rollback-check)" in o]
        if len(took) != 1:
            failures.append(f"the request was taken {len(took)} times{where}")
        argv = open(w1 + "/var/log/fake-systemd-run/argv").read().split("\n") if os.path.exists(
            w1 + "/var/log/fake-systemd-run/argv") else []
        want_argv = ["--unit", UNIT, "--collect", "--quiet", "--property=KillMode=mixed", "--",
                     "/usr/local/bin/orvanel", "cluster", "witness-run", "--request", REQUEST]
        if argv[:len(want_argv)] != want_argv:
            failures.append(f"systemd-run was started with {argv}")
        status = keeper_get("/orvanel/witness/w1/status")
        try:
            st = json.loads(status)
            if st.get("state") != "done" or st.get("request") != REQUEST or st.get("engine") != nxt:
                failures.append(f"the status znode: {status}")
        except ValueError:
            failures.append(f"the status znode is not JSON: {status}")
        if keeper_get("/orvanel/witness/w1/transfer") != "<none>":
            failures.append("a transfer znode exists although nothing was offered")
    finally:
        for p in zk:
            try:
                os.killpg(p.pid, 9)
            except ProcessLookupError:
                pass
            p.wait()
    # Unmounted first: the hosts' roots bind /dev, /proc and /sys.
    for name in ("n1", "w1"):
        subprocess.run(["umount", "-R", os.path.join(tmp, name)], capture_output=True)
    if not any(line.split()[1].startswith(tmp) for line in open("/proc/self/mounts")):
        shutil.rmtree(tmp, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print(err, end="")
        print(out, end="")
    sys.exit(1 if failures else 0)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    if os.environ.get(MARK) == "1":
        inside(binary)
    if os.geteuid() != 0:
        skip("needs root (namespaces, overlayfs, chroot)")
    if not os.path.exists(ZK_JAR) or not shutil.which("java"):
        skip("no ZooKeeper here: scripts/apt-packages.txt lists Debian's zookeeper")
    if run([VENV + "/bin/python", "-c", "import kazoo"]).returncode != 0:
        skip("no kazoo in the test venv: scripts/setup.d/python-test installs it")
    if run(["unshare", "-n", "-m", "true"]).returncode != 0:
        skip("no network and mount namespaces here")
    p = subprocess.run(["unshare", "-n", "-m", sys.executable, os.path.abspath(__file__), binary],
                       env=dict(os.environ, **{MARK: "1"}))
    sys.exit(p.returncode)


if __name__ == "__main__":
    main()
