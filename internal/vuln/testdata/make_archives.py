# Writes the archives the advisory file tests read, into the folder given:
# made by Python's zipfile and gzip, patched where a test needs a lie.
import gzip
import json
import struct
import sys
import zipfile

out = sys.argv[1]


def record(i, modified):
    return json.dumps({"id": f"GHSA-{i:04d}-bbbb-cccc", "modified": modified,
                       "affected": [{"package": {"ecosystem": "npm", "name": f"p{i}"}}]})


with zipfile.ZipFile(f"{out}/osv.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("npm/GHSA-0001-bbbb-cccc.json", record(1, "2024-01-01T00:00:00Z"))
    z.writestr("npm/GHSA-0002-bbbb-cccc.JSON", record(2, "2024-02-01T00:00:00Z"))
    z.writestr("README.md", "not a record")
    z.writestr("npm/noid.json", '{"summary":"no id"}')
    z.writestr("npm/bad.json", "{not json")

with zipfile.ZipFile(f"{out}/zip64.zip", "w", zipfile.ZIP_DEFLATED, allowZip64=True) as z:
    with z.open("GHSA-0003-bbbb-cccc.json", "w", force_zip64=True) as f:
        f.write(record(3, "2024-03-01T00:00:00Z").encode())

with zipfile.ZipFile(f"{out}/big.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("README.md", "read me")
    z.writestr("big.json", '{"id":"GHSA-big","details":"' + "x" * (40 << 20) + '"}')


def patch_sizes(path, name, size):
    """Sets the uncompressed size the local header and the directory declare."""
    data = bytearray(open(path, "rb").read())
    n = name.encode()
    # (signature, where the name starts, where the size is) of each header
    for sig, name_at, size_at in ((b"PK\x03\x04", 30, 22), (b"PK\x01\x02", 46, 24)):
        at = data.find(sig)
        while at >= 0:
            if data[at + name_at:at + name_at + len(n)] == n:
                struct.pack_into("<I", data, at + size_at, size)
            at = data.find(sig, at + 4)
    open(path, "wb").write(data)


# Declared small, inflates past 32 MiB: passed over like one declared big.
with zipfile.ZipFile(f"{out}/liar-big.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("a.json", record(4, "2024-04-01T00:00:00Z"))
    z.writestr("liar.json", '{"id":"GHSA-liar","details":"' + "y" * (40 << 20) + '"}')
patch_sizes(f"{out}/liar-big.zip", "liar.json", 1000)

# Declared a little larger than it inflates: damaged.
with zipfile.ZipFile(f"{out}/liar-small.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("liar.json", record(5, "2024-05-01T00:00:00Z"))
patch_sizes(f"{out}/liar-small.zip", "liar.json", 5000)

# Just over 1 GiB inflated in 31 MiB entries, each a few KiB packed.
with zipfile.ZipFile(f"{out}/bomb.zip", "w", zipfile.ZIP_DEFLATED) as z:
    body = ('{"id":"GHSA-bomb","details":"' + "z" * (31 << 20) + '"}').encode()
    for i in range(34):
        z.writestr(f"b{i}.json", body)

with open(f"{out}/garbage.zip", "wb") as f:
    f.write(b"PK\x03\x04" + b"\x00" * 200)

csv = "#model_version:v2025.03.14,score_date:2025-06-01T00:00:00+0000\ncve,epss,percentile\n"
csv += "".join(f"CVE-2024-{i:04d},0.{i % 10},0.5\n" for i in range(1, 2001))
with gzip.open(f"{out}/epss.csv.gz", "wb") as f:
    f.write(csv.encode())
with gzip.open(f"{out}/osv.json.gz", "wb") as f:
    f.write(record(6, "2024-06-01T00:00:00Z").encode())
