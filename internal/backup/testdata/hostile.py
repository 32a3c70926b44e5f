#!/usr/bin/python3
"""Makes a hostile copy of a backup archive: hostile.py SRC DST CASE.

Reads SRC with tarfile, changes it as CASE says, and writes DST as a pax tar
in one gzip member, so each refusal is tested on an archive that another tar
implementation produced."""
import gzip
import io
import json
import sys
import tarfile


def entries(src):
    out = []
    with tarfile.open(src, "r:gz") as t:
        for m in t.getmembers():
            data = t.extractfile(m).read() if m.isfile() else None
            out.append([m, data])
    return out


def info(name, data=b"", kind=tarfile.REGTYPE, mode=0o644):
    ti = tarfile.TarInfo(name)
    ti.type = kind
    ti.mode = mode
    ti.size = len(data) if kind == tarfile.REGTYPE else 0
    ti.uname = "root"
    ti.gname = "root"
    return ti


def manifest_of(items):
    for m, data in items:
        if m.name == "MANIFEST.json":
            return json.loads(data)
    raise SystemExit("no manifest")


def set_manifest(items, man):
    text = json.dumps(man, indent=2).encode()
    for it in items:
        if it[0].name == "MANIFEST.json":
            it[0].size = len(text)
            it[1] = text


def first_file(items):
    for it in items:
        if it[0].isfile() and it[0].name != "MANIFEST.json" and it[1]:
            return it
    raise SystemExit("no file")


def insert_before_manifest(items, ti, data=None):
    items.insert(len(items) - 1, [ti, data])


def main():
    src, dst, case = sys.argv[1], sys.argv[2], sys.argv[3]
    items = entries(src)
    if case == "after-manifest":
        items.append([info("etc/late.txt", b"late"), b"late"])
    elif case == "symlink":
        ti = info("etc/link", kind=tarfile.SYMTYPE)
        ti.linkname = "/etc/shadow"
        insert_before_manifest(items, ti)
    elif case == "hardlink":
        ti = info("etc/hard", kind=tarfile.LNKTYPE)
        ti.linkname = first_file(items)[0].name
        insert_before_manifest(items, ti)
    elif case.startswith("path:"):
        name = case[len("path:"):]
        insert_before_manifest(items, info(name, b"x"), b"x")
    elif case == "twice":
        m, data = first_file(items)
        insert_before_manifest(items, info(m.name, data, mode=m.mode), data)
    elif case == "mode":
        first_file(items)[0].mode ^= 0o020
    elif case == "owner":
        first_file(items)[0].uname = "nobody"
    elif case == "content":
        it = first_file(items)
        it[1] = bytes([it[1][0] ^ 1]) + it[1][1:]
    elif case == "missing":
        items.remove(first_file(items))
    elif case == "extra":
        insert_before_manifest(items, info("etc/extra.txt", b"extra"), b"extra")
    elif case == "format2":
        man = manifest_of(items)
        man["format"] = 2
        set_manifest(items, man)
    elif case == "unknown-key":
        man = manifest_of(items)
        man["surprise"] = True
        set_manifest(items, man)
    elif case == "big-manifest":
        data = b" " * (64 * 1024 * 1024 + 1)
        for it in items:
            if it[0].name == "MANIFEST.json":
                it[0].size = len(data)
                it[1] = data
    elif case == "big-file":
        data = b"z" * (16 * 1024 * 1024 + 1)
        insert_before_manifest(items, info("etc/big.bin", data), data)
    else:
        raise SystemExit("unknown case " + case)
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as t:
        for m, data in items:
            t.addfile(m, io.BytesIO(data) if data is not None else None)
    with open(dst, "wb") as f:
        f.write(gzip.compress(raw.getvalue()))


main()
