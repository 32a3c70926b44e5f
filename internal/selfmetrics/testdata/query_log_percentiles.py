#!/usr/bin/env python3
"""The reference search latency over ClickHouse's query log, read through
ClickHouse's official Python client (clickhouse-connect):

    query_log_percentiles.py PORT USER PASSWORD QUERY_ID...

Prints "count p50 p95 p99" of the finished queries with those ids, each
percentile as ClickHouse's exact quantile defines it: the sorted value at
floor(level x count). Runs in the environment scripts/setup.d/python-clickhouse
makes (ORVANEL_PYTHON_VENV, else ~/.cache/orvanel-venv/clickhouse); exits 77
when that is not there.
"""
import math
import os
import sys


def reexec_in_venv():
    venv = os.environ.get("ORVANEL_PYTHON_VENV") or os.path.expanduser("~/.cache/orvanel-venv/clickhouse")
    python = os.path.join(venv, "bin", "python")
    if os.path.realpath(sys.prefix) != os.path.realpath(venv) and os.access(python, os.X_OK):
        os.execv(python, [python] + sys.argv)
    print(f"clickhouse-connect is not installed (run scripts/setup to make {venv})")
    sys.exit(77)


try:
    import clickhouse_connect
except ImportError:
    reexec_in_venv()


def main():
    port, user, password, ids = int(sys.argv[1]), sys.argv[2], sys.argv[3], tuple(sys.argv[4:])
    client = clickhouse_connect.get_client(host="127.0.0.1", port=port, username=user, password=password)
    rows = client.query(
        "SELECT query_duration_ms FROM system.query_log WHERE type = 'QueryFinish' AND query_id IN %(ids)s",
        parameters={"ids": ids}).result_rows
    d = sorted(r[0] for r in rows)
    out = [str(len(d))]
    for level in (0.5, 0.95, 0.99):
        out.append(str(d[min(len(d) - 1, math.floor(level * len(d)))]) if d else "-")
    print(" ".join(out))


if __name__ == "__main__":
    main()
