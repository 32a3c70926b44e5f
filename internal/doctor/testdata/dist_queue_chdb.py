"""The insert queue of events_all as another build of the engine reads it.

Opens the data directory a stopped ClickHouse stand-in left (with the same
configuration file, so the Distributed table finds its cluster) in Python's
chDB, reads system.distribution_queue, and prints one JSON line: the files,
bytes and broken files waiting, and the doctor's insert-queue sentence made
from them by the row's own rules.

    python dist_queue_chdb.py ENGINE_DIR CONFIG_FILE
"""
import json
import sys

import chdb

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB


def human(n):
    if n >= GIB:
        return "%.1f GiB" % (n / GIB)
    if n < MIB:
        return "%d B" % n
    return "%d MiB" % (n // MIB)


def sentence(files, size, broken, last):
    ending = "; last error: " + last if last else ""
    if broken > 0:
        return "fail", "%d insert(s) a shard refused for good%s" % (broken, ending)
    if files > 0:
        return "warn", "%d insert(s), %s, wait for a shard%s" % (files, human(size), ending)
    return "ok", "empty"


def main():
    engine, config = sys.argv[1], sys.argv[2]
    conn = chdb.connect("file:%s?config-file=%s" % (engine, config))
    cur = conn.cursor()
    cur.execute(
        "SELECT toInt64(sum(data_files)), toInt64(sum(data_compressed_bytes)), "
        "toInt64(sum(broken_data_files)), anyIf(last_exception, last_exception != '') "
        "FROM system.distribution_queue WHERE database = 'orvanel' AND table = 'events_all'")
    files, size, broken, last = cur.fetchone()
    status, message = sentence(files, size, broken, last or "")
    print(json.dumps({"files": files, "bytes": size, "broken": broken, "status": status, "message": message}))
    conn.close()


if __name__ == "__main__":
    main()
