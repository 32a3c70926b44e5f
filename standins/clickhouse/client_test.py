#!/usr/bin/env python3
"""The stand-in as ClickHouse's official Python client uses it (clickhouse-connect,
default settings: compression on, a session per client, Native answers).

    client_test.py --standin build/standins/clickhouse/clickhouse-standin --library .deps/chdb/libchdb.so

Starts its own stand-in on a free 127.0.0.1 port with data under
$ORVANEL_TEST_TMP (or /tmp). Runs in the environment scripts/setup makes
(scripts/requirements-clickhouse.txt); skipped (77) when that is not there.
"""
import argparse
import datetime
import decimal
import ipaddress
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import uuid

# The tests' children end with them (scripts/child_life.py); no __pycache__
# left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "../..", "scripts"))
from child_life import ends_with_parent  # noqa: E402

SKIP = 77


def reexec_in_venv():
    venv = os.environ.get("ORVANEL_PYTHON_VENV") or os.path.expanduser("~/.cache/orvanel-venv/clickhouse")
    python = os.path.join(venv, "bin", "python")
    if os.path.realpath(sys.prefix) != os.path.realpath(venv) and os.access(python, os.X_OK):
        os.execv(python, [python] + sys.argv)
    print(f"clickhouse-connect is not installed (run scripts/setup to make {venv}); skipped")
    sys.exit(SKIP)


try:
    import clickhouse_connect
    from clickhouse_connect.driver.exceptions import DatabaseError
except ImportError:
    reexec_in_venv()

ARGS = None
SERVER = None  # (process, port, dir)


# The shared claimed picker: an ephemeral port could meet another test's.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..", "scripts"))
from free_port import free_port  # noqa: E402


def start_standin():
    base = os.environ.get("ORVANEL_TEST_TMP") or tempfile.gettempdir()
    os.makedirs(base, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="clickhouse-connect-", dir=base)
    port = free_port()
    env = dict(os.environ, ORVANEL_CHDB_LIBRARY=ARGS.library)
    log = open(os.path.join(folder, "standin.log"), "wb")
    proc = subprocess.Popen(
        [ARGS.standin, "--port", str(port), "--path", folder, "--user", "default:", "--user", "app:pw"],
        stdout=log, stderr=log, env=env, preexec_fn=ends_with_parent)
    end = time.monotonic() + 120
    while time.monotonic() < end:
        try:
            # short wait: one look of the two-minute wait
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/ping", timeout=1) as r:
                if r.read() == b"Ok.\n":
                    return proc, port, folder
        except OSError:
            pass
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    proc.kill()
    raise RuntimeError(f"the stand-in did not answer /ping on port {port} within 120 s or ended: " + open(os.path.join(folder, "standin.log")).read()[-2000:])


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def client(**kw):
    return clickhouse_connect.get_client(host="127.0.0.1", port=SERVER[1], username="app", password="pw", **kw)


class ClickHouseConnectTest(unittest.TestCase):
    def test_round_trip_of_100000_rows_of_11_types(self):
        c = client()
        self.assertTrue(c.ping())
        c.command("CREATE DATABASE IF NOT EXISTS cc")
        c.command("DROP TABLE IF EXISTS cc.all_types")
        c.command("""CREATE TABLE cc.all_types (
            id UInt64, i Int32, f Float64, s String, n Nullable(String), d Date,
            t DateTime('UTC'), t3 DateTime64(3, 'UTC'), u UUID, dec Decimal(18, 4),
            a Array(String), ip IPv4) ENGINE = MergeTree ORDER BY id""")
        base = datetime.datetime(2026, 3, 1, 10, 0, 0, tzinfo=datetime.timezone.utc)
        rows = []
        for i in range(100_000):
            rows.append([
                i, -i, i / 7, f"row\n\n{i};", None if i % 3 == 0 else f"n{i}",
                datetime.date(2026, 1, 1) + datetime.timedelta(days=i % 365),
                base + datetime.timedelta(seconds=i),
                base + datetime.timedelta(milliseconds=i),
                uuid.UUID(int=i), decimal.Decimal(i) / 16, [str(i), ""] if i % 2 else [],
                ipaddress.IPv4Address(i)])
        names = ["id", "i", "f", "s", "n", "d", "t", "t3", "u", "dec", "a", "ip"]
        summary = c.insert("cc.all_types", rows, column_names=names)
        self.assertEqual(summary.written_rows, 100_000)
        back = c.query("SELECT * FROM cc.all_types ORDER BY id").result_rows
        self.assertEqual(len(back), 100_000)
        for want, got in zip(rows, back):
            want = list(want)
            got = list(got)
            # The client hands DateTime back with the column's zone.
            for k in (6, 7):
                got[k] = got[k].astimezone(datetime.timezone.utc) if got[k].tzinfo else got[k].replace(
                    tzinfo=datetime.timezone.utc)
            self.assertEqual(got, want)
        self.assertEqual(c.command("SELECT sum(id) = 99999 * 100000 / 2 FROM cc.all_types"), 1)

    def test_server_side_parameters(self):
        c = client()
        r = c.query("SELECT {a:UInt32} + 1 AS x, {s:String} AS s, {d:Date} AS d",
                    parameters={"a": 41, "s": "it's\ta", "d": datetime.date(2026, 5, 1)})
        self.assertEqual(r.result_rows, [(42, "it's\ta", datetime.date(2026, 5, 1))])

    def test_session_keeps_set_and_temporary_table(self):
        c = client()
        c.command("SET max_result_rows = 5")
        self.assertEqual(c.command("SELECT getSetting('max_result_rows')"), 5)
        c.command("CREATE TEMPORARY TABLE tmp_rows (x UInt8)")
        c.insert("tmp_rows", [[1], [2], [3]])
        self.assertEqual(c.command("SELECT sum(x) FROM tmp_rows"), 6)
        # Another client has a session of its own.
        with self.assertRaises(DatabaseError) as e:
            client().command("SELECT count() FROM tmp_rows")
        self.assertIn("Code: 60.", str(e.exception))

    def test_error_codes(self):
        c = client()
        for sql, code in [("SELECT * FROM no_such_table", 60), ("SELEC 1", 62),
                          ("SELECT throwIf(1)", 395)]:
            with self.subTest(sql=sql):
                with self.assertRaises(DatabaseError) as e:
                    c.query(sql)
                self.assertIn(f"Code: {code}.", str(e.exception))

    def test_streaming_20m_rows_holds_flat_memory(self):
        c = client()
        pid = SERVER[0].pid
        start = rss_bytes(pid)
        peak = [start]
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                peak[0] = max(peak[0], rss_bytes(pid))
                time.sleep(0.05)

        t = threading.Thread(target=watch)
        t.start()
        rows = 0
        try:
            with c.query_column_block_stream("SELECT number FROM numbers(20000000)") as stream:
                for block in stream:
                    rows += len(block[0])
        finally:
            stop.set()
            t.join()
        self.assertEqual(rows, 20_000_000)
        self.assertLess(peak[0] - start, 200 << 20, f"grew from {start >> 20} MB to {peak[0] >> 20} MB")


def main():
    global ARGS, SERVER
    p = argparse.ArgumentParser()
    p.add_argument("--standin", required=True)
    p.add_argument("--library", required=True)
    ARGS, rest = p.parse_known_args()
    if not os.path.exists(ARGS.library):
        print(f"no {ARGS.library} (run scripts/setup); skipped")
        return SKIP
    SERVER = start_standin()
    try:
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        return 0 if prog.result.wasSuccessful() else 1
    finally:
        SERVER[0].terminate()
        try:
            # short wait: a grace before the kill
            SERVER[0].wait(30)
        except subprocess.TimeoutExpired:
            SERVER[0].kill()
        shutil.rmtree(SERVER[2], ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
