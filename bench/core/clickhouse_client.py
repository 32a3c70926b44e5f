#!/usr/bin/env python3
"""The ClickHouse stand-in under ClickHouse's official Python client
(clickhouse-connect, from the environment scripts/setup makes):

- insert of ROWS rows (id, two strings, a float, a time) with lz4 request
  bodies (the client's default) against the same rows uncompressed;
- a streaming read of READ rows in Native (the client's default) against the
  same rows as TSV, with the stand-in's memory growth during each.

    bench/core/clickhouse_client.py [build-dir]        ROWS=1000000 READ=20000000
"""
import datetime
import os
import sys
import threading
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(root, "standins", "clickhouse"))
import client_test  # noqa: E402  (re-runs this in the client's environment when needed)
import clickhouse_connect  # noqa: E402


class Peak:
    """The stand-in's resident memory over a stretch of work."""

    def __init__(self, pid):
        self.pid, self.start, self.peak = pid, client_test.rss_bytes(pid), 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.watch)

    def watch(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, client_test.rss_bytes(self.pid))
            time.sleep(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def growth_mb(self):
        return max(self.peak - self.start, 0) / (1 << 20)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    rows_n = int(os.environ.get("ROWS", "1000000"))
    read_n = int(os.environ.get("READ", "20000000"))
    args = type("A", (), {})()
    args.standin = os.path.join(root, build, "standins", "clickhouse", "clickhouse-standin")
    args.library = os.environ.get("ORVANEL_CHDB_LIBRARY", os.path.join(root, ".deps", "chdb", "libchdb.so"))
    client_test.ARGS = args
    proc, port, folder = client_test.start_standin()
    client_test.SERVER = (proc, port, folder)
    try:
        def connect(**kw):
            return clickhouse_connect.get_client(host="127.0.0.1", port=port, username="app", password="pw", **kw)

        c = connect()
        base = datetime.datetime(2026, 3, 1, tzinfo=datetime.timezone.utc)
        rows = [[i, f"host-{i % 50}", f"user {i} signed in from 10.0.{i % 256}.{i % 7}", i / 3,
                 base + datetime.timedelta(milliseconds=i)] for i in range(rows_n)]
        names = ["id", "host", "msg", "f", "t"]
        times = {}
        for label, kw in [("lz4", {"compress": "lz4"}), ("none", {"compress": False})]:
            table = f"ins_{label}"
            c.command(f"CREATE TABLE {table} (id UInt64, host LowCardinality(String), msg String, f Float64, "
                      f"t DateTime64(3, 'UTC')) ENGINE = MergeTree ORDER BY id")
            client = connect(**kw)
            with Peak(proc.pid) as peak:
                start = time.perf_counter()
                summary = client.insert(table, rows, column_names=names)
                times[label] = time.perf_counter() - start
            assert summary.written_rows == rows_n, summary.written_rows
            print(f"insert {rows_n} rows, {label:4}: {times[label]:.2f} s, "
                  f"{rows_n / times[label]:,.0f} rows/s, stand-in grew {peak.growth_mb():.0f} MB")
        print(f"insert lz4 / uncompressed time: {times['lz4'] / times['none']:.2f}")

        sql = f"SELECT number, toString(number) AS s FROM numbers({read_n})"
        reads = {}
        with Peak(proc.pid) as peak:
            start = time.perf_counter()
            got = 0
            with c.query_column_block_stream(sql) as stream:
                for block in stream:
                    got += len(block[0])
            reads["Native"] = time.perf_counter() - start
        assert got == read_n, got
        print(f"stream {read_n} rows, Native: {reads['Native']:.2f} s, stand-in grew {peak.growth_mb():.0f} MB")
        with Peak(proc.pid) as peak:
            start = time.perf_counter()
            lines = 0
            with c.raw_stream(sql, fmt="TabSeparated") as stream:
                for chunk in stream:
                    lines += chunk.count(b"\n")
            reads["TSV"] = time.perf_counter() - start
        assert lines == read_n, lines
        print(f"stream {read_n} rows, TSV:    {reads['TSV']:.2f} s, stand-in grew {peak.growth_mb():.0f} MB")
        print(f"stream Native / TSV time: {reads['Native'] / reads['TSV']:.2f}")
    finally:
        proc.terminate()
        proc.wait(120)
        import shutil
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
