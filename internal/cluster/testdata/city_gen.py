# Writes city_hashes.txt: each event host of the shard-removal fixtures and
# its cityHash64, as ClickHouse computes it. Both sources must agree: the
# ClickHouse stand-in at the URL given (SELECT toString(cityHash64(...))) and
# PyPI clickhouse-cityhash 1.0.2.6. Run by hand after changing the hosts:
#
#   cd internal/cluster/testdata && python3 city_gen.py http://127.0.0.1:PORT > city_hashes.txt
import sys
import urllib.request

from clickhouse_cityhash.cityhash import CityHash64

HOSTS = ["web-01", "web-02", "web-03", "db-01", "mail-01", "fw-01", "vpn-01", "dns-01"]

url = sys.argv[1]
for h in HOSTS:
    q = "SELECT toString(cityHash64('%s'))" % h
    with urllib.request.urlopen(urllib.request.Request(url, data=q.encode())) as r:
        server = int(r.read().decode().strip())
    local = CityHash64(h)
    if server != local:
        sys.exit("%s: the stand-in gives %d, clickhouse-cityhash %d" % (h, server, local))
    print("%s\t%d" % (h, local))
