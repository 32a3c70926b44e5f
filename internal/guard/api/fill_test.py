#!/usr/bin/env python3
"""A disk that really fills: ClickHouse's data and the engine's data on a
64 MiB ext4 image, Vector's disk buffer on a 32 MiB tmpfs, in a mount
namespace of its own. A sender numbers its events and keeps each until it is
answered Success, waiting out 503s as Retry-After says; a filler writes to the
image until ENOSPC. The guard halts within a tick (503, Retry-After 30, the
notice lists the node halted), resumes by itself once the filler is gone, and
every event answered Success is in ClickHouse once, none missing.

    unshare -m --propagation private python3 fill_test.py SOURCE_DIR BUILD_DIR

Exits 77 (skipped) when not root or the image cannot be mounted.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77


def skip(why):
    print("skipped: " + why)
    sys.exit(SKIP)


try:
    import urllib3
    from urllib3.util.retry import Retry
except ImportError:
    skip("urllib3 is not installed (scripts/requirements-test.txt)")


# The shared claimed picker: an ephemeral port could meet another test's.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../..", "scripts"))
from free_port import free_port  # noqa: E402


def free_pair():
    for _ in range(100):
        p = free_port()
        if p + 20000 > 65535:
            continue
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", p + 20000))
            return p
        except OSError:
            continue
    raise RuntimeError("no free port pair")


def until(what, f, budget):
    end = time.time() + budget
    while time.time() < end:
        v = f()
        if v:
            return v
        time.sleep(0.5)
    raise AssertionError("gave up waiting for " + what)


class Seen(Retry):
    """Retry that notes every answer it retries: status and Retry-After."""

    answers = []
    lock = threading.Lock()

    def increment(self, method=None, url=None, response=None, error=None, _pool=None, _stacktrace=None):
        if response is not None:
            with Seen.lock:
                Seen.answers.append((response.status, response.headers.get("Retry-After")))
        return super().increment(method, url, response, error, _pool, _stacktrace)


def main():
    if os.geteuid() != 0:
        skip("not root: no loop mount")
    source, build = sys.argv[1], sys.argv[2]
    orvanel = os.path.join(build, "cmd/orvanel/orvanel")
    vector = os.path.join(build, "standins/vector/vector")
    for b in (orvanel, vector, os.path.join(build, "standins/clickhouse/clickhouse-standin")):
        if not os.access(b, os.X_OK):
            skip(b + " is not built")
    top = tempfile.mkdtemp(prefix="orvanel-guard-fill-", dir=os.environ.get("ORVANEL_TEST_TMP") or None)
    disk, vbuf = os.path.join(top, "disk"), os.path.join(top, "vbuf")
    os.makedirs(disk)
    os.makedirs(vbuf)
    procs = []
    mounted = []
    try:
        if subprocess.call(["mount", "--make-rprivate", "/"]) != 0:
            skip("no private mount namespace (run under unshare -m)")
        img = os.path.join(top, "disk.img")
        subprocess.check_call(["truncate", "-s", "64M", img])
        subprocess.check_call(["mkfs.ext4", "-q", "-m", "0", img])
        if subprocess.call(["mount", "-o", "loop", img, disk]) != 0:
            skip("the image cannot be loop-mounted")
        mounted.append(disk)
        subprocess.check_call(["mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", vbuf])
        mounted.append(vbuf)

        chport = free_port()
        chlog = open(os.path.join(top, "standin.log"), "w")
        procs.append(subprocess.Popen(
            [os.path.join(source, "standins/clickhouse/run"), "--port", str(chport), "--path", os.path.join(disk, "ch"),
             "--user", "default:", "--user", "orvanel:pw"],
            stdout=chlog, stderr=subprocess.STDOUT, env=dict(os.environ, ORVANEL_BUILD_DIR=build)))
        http = urllib3.PoolManager(retries=False, timeout=120)
        until("the stand-in", lambda: _ping(http, chport), 120)
        dsn = "http://orvanel:pw@127.0.0.1:%d" % chport

        data = os.path.join(disk, "data")
        bindir = os.path.join(top, "bin")
        os.makedirs(bindir)
        vlog = os.path.join(top, "vector.log")
        with open(os.path.join(bindir, "journalctl"), "w") as f:
            f.write("#!/bin/sh\ncat '%s' 2>/dev/null\nexit 0\n" % vlog)
        os.chmod(os.path.join(bindir, "journalctl"), 0o755)
        key = os.path.join(top, "master.key")
        with open(key, "w") as f:
            f.write(os.urandom(32).hex() + "\n")
        os.chmod(key, 0o400)
        engine_port, metrics, hec = free_port(), free_port(), free_pair()
        vconf = os.path.join(top, "vector")
        env = {
            "PATH": bindir + ":/usr/bin:/bin:/usr/sbin:/sbin", "HOME": top, "ORVANEL_DATA": data,
            "ORVANEL_ADDR": "127.0.0.1:%d" % engine_port, "ORVANEL_CH_DSN": dsn,
            "ORVANEL_CH_USER": "orvanel", "ORVANEL_CH_PASSWORD": "pw",
            "ORVANEL_VECTOR_BINARY": vector, "ORVANEL_VECTOR_CONFIG": vconf, "ORVANEL_VECTOR_DATA": vbuf,
            "ORVANEL_VECTOR_METRICS": "127.0.0.1:%d" % metrics, "ORVANEL_VECTOR_LOG": vlog,
            "ORVANEL_VECTOR_CH_ENDPOINT": "http://127.0.0.1:%d" % chport, "ORVANEL_ACTOR": "fill-test", "ORVANEL_MASTER_KEY": key,
        }

        def run(*args):
            r = subprocess.run([orvanel] + list(args), env=env, capture_output=True, text=True, timeout=180)
            return r.returncode, r.stdout + r.stderr

        code, out = run("dev", "load", "--schema-only", "--dsn", dsn)
        assert code == 0, out
        code, out = run("inputs", "add", "--type", "hec", "--id", "web", "--bind", "127.0.0.1", "--port", str(hec))
        assert code == 0, out
        token = out.split('"default": ')[1].split()[0] if '"default": ' in out else None
        assert token, out
        code, out = run("storage", "guard", "set", "--disk", "50/60/55")
        assert code == 0, out
        code, out = run("vector", "apply", "--no-validate", "--out", vconf, "--vector-dir", vconf, "--vector-data", vbuf,
                        "--ch-endpoint", "http://127.0.0.1:%d" % chport, "--ch-user", "orvanel", "--ch-password", "pw",
                        "--metrics", "127.0.0.1:%d" % metrics)
        assert os.path.exists(os.path.join(vconf, "vector.yaml")), out

        with open(vlog, "a") as vl:
            procs.append(subprocess.Popen([vector, "--config", os.path.join(vconf, "vector.yaml"), "--watch-config"],
                                          stdout=subprocess.DEVNULL, stderr=vl, env=dict(env, VECTOR_LOG_FORMAT="json")))
        englog = open(os.path.join(top, "engine.log"), "w")
        engine = subprocess.Popen([orvanel, "serve"], stdout=englog, stderr=subprocess.STDOUT, env=env)
        procs.append(engine)
        until("the engine", lambda: "msg=listening" in open(os.path.join(top, "engine.log")).read(), 120)
        password = open(os.path.join(top, "engine.log")).read().split("password: ")[1].split()[0]
        base = "http://127.0.0.1:%d" % engine_port
        session = _sign_in(http, base, password)
        until("Vector's HEC source", lambda: _accepts(hec + 20000), 120)

        # The sender.
        url = "http://127.0.0.1:%d/services/collector/event" % hec
        sender = urllib3.PoolManager(timeout=urllib3.Timeout(connect=120, read=120),
                                     retries=Seen(total=None, connect=20, read=5, status=1000, backoff_factor=0.2,
                                                  status_forcelist=[503], allowed_methods=None,
                                                  respect_retry_after_header=True, raise_on_status=True))
        ok = []
        stop = threading.Event()
        failures = []

        def send():
            k = 0
            while not stop.is_set():
                try:
                    r = sender.request("POST", url, body=json.dumps({"event": "n %d" % k}),
                                       headers={"Authorization": "Splunk " + token})
                except Exception as e:  # the sender keeps the event and tries again
                    failures.append(repr(e))
                    time.sleep(1)
                    continue
                if r.status == 200 and b"Success" in r.data:
                    ok.append(k)
                    k += 1
                else:
                    failures.append("%d %r" % (r.status, r.data[:200]))
                    time.sleep(1)
                time.sleep(0.02)

        t = threading.Thread(target=send)
        t.start()
        until("events before the fill", lambda: len(ok) >= 20, 120)

        # Fill the image until ENOSPC.
        filler = os.path.join(disk, "filler")
        subprocess.call(["dd", "if=/dev/zero", "of=" + filler, "bs=1M", "count=100"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t0 = time.time()
        notice = until("the halt in the notice", lambda: _halted(http, base, session), 120)
        print("halted after %.1f s: %s" % (time.time() - t0, notice["nodes"][0]["reason"]))
        until("a 503 with Retry-After 30", lambda: any(s == 503 and ra == "30" for s, ra in Seen.answers), 120)
        with Seen.lock:
            bad = [a for a in Seen.answers if a != (503, "30")]
        assert not bad, bad
        taken = len(ok)

        # Room again.
        os.remove(filler)
        until("the resume", lambda: not _halted(http, base, session), 120)
        until("a resume entry", lambda: "resume" in [e["event"] for e in _get(http, base, session, "/api/guard")["history"] or []], 120)
        until("events after the resume", lambda: len(ok) >= taken + 20, 120)
        stop.set()
        t.join(120)
        sent = len(ok)
        assert ok == list(range(sent)), "the sender skipped a number"
        q = "SELECT count(DISTINCT _raw), count() FROM orvanel.events WHERE _raw LIKE 'n %'"
        got = until("every event in ClickHouse",
                    lambda: (lambda v: v if v and v[0] >= sent else None)(_query(http, chport, q)), 180)
        print("sent %d, stored %d distinct of %d rows, %d retried answers, failures %r" %
              (sent, got[0], got[1], len(Seen.answers), failures[:3]))
        assert got[0] == sent, got
        assert not failures, failures[:5]
        print("ok")
    except AssertionError:
        for name in ("engine.log", "vector.log", "standin.log"):
            p = os.path.join(top, name)
            if os.path.exists(p):
                print("---- " + name)
                print(open(p).read()[-4000:])
        raise
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                # short wait: a grace before the kill
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
        for m in reversed(mounted):
            subprocess.call(["umount", "-l", m])
        shutil.rmtree(top, ignore_errors=True)


def _ping(http, port):
    try:
        return http.request("GET", "http://127.0.0.1:%d/ping" % port).data.strip() == b"Ok."
    except Exception:
        return False


def _accepts(port):
    try:
        # short wait: one look of until's
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def _query(http, port, sql):
    r = http.request("POST", "http://127.0.0.1:%d/?user=orvanel&password=pw" % port, body=sql + " FORMAT JSONCompact")
    if r.status != 200:
        return None
    return [int(x) for x in json.loads(r.data)["data"][0]]


def _sign_in(http, base, password):
    h = {"X-Orvanel-Client": "web", "Content-Type": "application/json"}
    r = http.request("POST", base + "/api/auth/login", body=json.dumps({"username": "admin", "password": password}), headers=h)
    assert r.status == 200, r.data
    cookie = r.headers.get("Set-Cookie").split(";")[0]
    if json.loads(r.data).get("must_change_password"):
        fresh = "a long fill-test passphrase"
        r = http.request("POST", base + "/api/auth/password", body=json.dumps({"current": password, "new": fresh}),
                         headers=dict(h, Cookie=cookie))
        assert r.status < 300, r.data
        r = http.request("POST", base + "/api/auth/login", body=json.dumps({"username": "admin", "password": fresh}), headers=h)
        cookie = r.headers.get("Set-Cookie").split(";")[0]
    return cookie


def _get(http, base, cookie, path):
    r = http.request("GET", base + path, headers={"X-Orvanel-Client": "web", "Cookie": cookie})
    assert r.status == 200, (path, r.status, r.data)
    return json.loads(r.data)


def _halted(http, base, cookie):
    n = _get(http, base, cookie, "/api/guard/notice")
    if n["active"] and any(x["halted"] for x in n["nodes"]):
        return n
    return None


if __name__ == "__main__":
    main()
