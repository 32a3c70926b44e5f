"""Writes a zip archive for the rule import tests, from a JSON list of entries.

  make_zip.py OUT SPEC.json

Each entry: {"name": N, "text": T} or {"name": N, "zeros": BYTES}; "count": K
repeats it K times with "{}" in the name replaced by 0..K-1; "dir": true makes
a folder entry; "corpus": FOLDER adds every file under FOLDER by its relative
path. Headers can lie: "declare": BYTES gives another uncompressed size,
"bad_crc": true a spoilt CRC-32.
"""
import json
import os
import struct
import sys
import zlib


def entries(spec):
    for e in spec:
        if "corpus" in e:
            root = e["corpus"]
            for d, _, files in sorted(os.walk(root)):
                for f in sorted(files):
                    p = os.path.join(d, f)
                    with open(p, "rb") as fh:
                        yield {"name": os.path.relpath(p, root), "data": fh.read()}
            continue
        for i in range(e.get("count", 1)):
            x = dict(e)
            if "count" in e:
                x["name"] = e["name"].replace("{}", str(i))
            if "zeros" in e:
                x["data"] = b"\0" * e["zeros"]
            else:
                x["data"] = e.get("text", "").encode()
            yield x


def deflate(data, cache={}):
    if data not in cache:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        cache[data] = (c.compress(data) + c.flush(), zlib.crc32(data))
    return cache[data]


def main():
    # Written by hand rather than by zipfile, so the same data is compressed
    # once however many entries hold it, and sizes and checksums can lie.
    out, spec = sys.argv[1], json.load(open(sys.argv[2]))
    body, central, n = bytearray(), bytearray(), 0
    for e in entries(spec):
        name = e["name"].encode()
        if e.get("dir"):
            name = name.rstrip(b"/") + b"/"
            packed, crc, size, method = b"", 0, 0, 0
        else:
            packed, crc = deflate(e["data"])
            size, method = len(e["data"]), 8
        size = e.get("declare", size)
        if e.get("bad_crc"):
            crc ^= 0xFFFFFFFF
        offset = len(body)
        common = struct.pack("<HHHHHIII", 20, 0, method, 0, 0x21, crc, len(packed), size)
        body += b"PK\x03\x04" + common + struct.pack("<HH", len(name), 0) + name + packed
        central += (b"PK\x01\x02" + struct.pack("<H", 20) + common +
                    struct.pack("<HHHHHII", len(name), 0, 0, 0, 0, 0, offset) + name)
        n += 1
    end = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, n & 0xFFFF, n & 0xFFFF, len(central), len(body), 0)
    with open(out, "wb") as f:
        f.write(bytes(body + central + end))


if __name__ == "__main__":
    main()
