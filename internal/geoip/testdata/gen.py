#!/usr/bin/env python3
"""Writes the GeoIP fixture files into a folder: MaxMind-shaped CSV zips, DB-IP
City Lite CSV (plain and gzip), the wrong editions and wrong files the loader
must refuse, and on request a large DB-IP file for timing. Every place sits in
non-reserved ranges (1.0.0.0/16, 2a00:1450::/32); the reserved ones are used
on purpose only.

    gen.py OUT            # the fixture set
    gen.py OUT --rows N   # also dbip-big.csv.gz of N rows (and rows.tsv)
"""
import gzip
import io
import os
import sys
import tarfile
import zipfile

LOC_HEADER = ("geoname_id,locale_code,continent_code,continent_name,country_iso_code,country_name,"
              "subdivision_1_iso_code,subdivision_1_name,subdivision_2_iso_code,subdivision_2_name,"
              "city_name,metro_code,time_zone,is_in_european_union")
BLOCK_HEADER = ("network,geoname_id,registered_country_geoname_id,represented_country_geoname_id,"
                "is_anonymous_proxy,is_satellite_provider,postal_code,latitude,longitude,accuracy_radius,"
                "is_anycast")

LOCATIONS = [
    # geoname, continent code, continent, cc, country, sub1, city, metro, tz
    ("100", "OC", "Oceania", "AU", "Australia", "Queensland", "South Brisbane", "", "Australia/Brisbane"),
    ("200", "EU", "Europe", "DE", "Germany", "", "", "", "Europe/Berlin"),
    ("300", "NA", "North America", "US", "United States", "California", "Mountain View", "807",
     "America/Los_Angeles"),
    ("400", "EU", "Europe", "IE", "Ireland", "Leinster", "Dublin, \"Docklands\"", "", "Europe/Dublin"),
]

BLOCKS4 = [
    # network, geoname, registered, postal, lat, lon
    ("0.0.0.0/0", "300", "", "94043", "37.4", "-122.1"),
    ("1.0.0.0/24", "100", "", "4101", "-27.4748", "153.017"),
    ("1.0.1.0/24", "", "200", "", "51.3", "9.5"),
    ("1.0.2.0/24", "999", "", "12345", "10.5", "20.5"),
    ("1.0.3.0/24", "", "", "", "", ""),
]
BLOCKS6 = [
    ("2a00:1450::/32", "400", "", "D02", "53.3", "-6.2"),
    ("::ffff:1.2.3.0/120", "100", "", "", "1", "1"),
]


def csv_lines(header, rows):
    return (header + "\n" + "".join(",".join(cell(c) for c in r) + "\n" for r in rows)).encode()


def cell(c):
    if any(ch in c for ch in ',"\n'):
        return '"' + c.replace('"', '""') + '"'
    return c


def locations(prefix_rows=LOCATIONS):
    rows = []
    for g, ccode, cont, cc, country, sub1, city, metro, tz in prefix_rows:
        rows.append((g, "en", ccode, cont, cc, country, "", sub1, "", "", city, metro, tz, "0"))
    return csv_lines(LOC_HEADER, rows)


def blocks(rows):
    return csv_lines(BLOCK_HEADER, [(n, g, r, "", "0", "0", p, la, lo, "100", "") for n, g, r, p, la, lo in rows])


def write_zip(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            if name.endswith("/"):
                z.writestr(zipfile.ZipInfo(name), b"")
            else:
                z.writestr(name, data)


def city_zip(out, edition="GeoLite2", folder_date="20240507", with_locations=True, name=None):
    folder = f"{edition}-City-CSV_{folder_date}/"
    members = [(folder, b""),
               (folder + "COPYRIGHT.txt", b"Fixture data.\n"),
               (folder + f"{edition}-City-Blocks-IPv4.csv", blocks(BLOCKS4)),
               (folder + f"{edition}-City-Blocks-IPv6.csv", blocks(BLOCKS6))]
    if with_locations:
        members.append((folder + f"{edition}-City-Locations-en.csv", locations()))
    write_zip(os.path.join(out, name or f"{edition}-City-CSV_{folder_date}.zip"), members)


def dbip_rows():
    return [
        ("1.0.0.0", "1.0.0.255", "OC", "AU", "Queensland", "South Brisbane", "-27.4748", "153.017"),
        ("1.0.1.0", "1.0.1.2", "XX", "XK", "", "Pristina", "42.6", "21.2"),
        ("1.0.4.0", "1.0.4.255", "EU", "ZZ", "", "", "0", "0"),
        ("1.0.5.0", "1.0.5.255", "EU", "", "", "", "0", "0"),
        ("2a00:1450::", "2a00:1450:ffff:ffff:ffff:ffff:ffff:ffff", "EU", "IE", "Leinster", "Dublin", "53.3", "-6.2"),
    ]


def dbip_text(rows):
    return "".join(",".join(cell(c) for c in r) + "\n" for r in rows).encode()


def gz_named(path, inner_name, data):
    with open(path, "wb") as f:
        with gzip.GzipFile(filename=inner_name, mode="wb", fileobj=f, mtime=0) as g:
            g.write(data)


def fixtures(out):
    os.makedirs(out, exist_ok=True)
    city_zip(out)
    city_zip(out, edition="GeoIP2")
    city_zip(out, with_locations=False, name="city-no-locations.zip")
    folder = "GeoLite2-Country-CSV_20240507/"
    write_zip(os.path.join(out, "GeoLite2-Country-CSV_20240507.zip"),
              [(folder + "GeoLite2-Country-Blocks-IPv4.csv", b"network,geoname_id\n1.0.0.0/24,100\n"),
               (folder + "GeoLite2-Country-Locations-en.csv", b"geoname_id,country_iso_code\n100,AU\n")])
    folder = "GeoLite2-ASN-CSV_20240507/"
    write_zip(os.path.join(out, "GeoLite2-ASN-CSV_20240507.zip"),
              [(folder + "GeoLite2-ASN-Blocks-IPv4.csv", b"network,autonomous_system_number\n1.0.0.0/24,13335\n")])
    write_zip(os.path.join(out, "other.zip"), [("readme.txt", b"nothing here\n")])
    # A zip whose locations member lacks the city column.
    folder = "GeoLite2-City-CSV_20240507/"
    write_zip(os.path.join(out, "city-no-city-column.zip"),
              [(folder + "GeoLite2-City-Blocks-IPv4.csv", blocks(BLOCKS4)),
               (folder + "GeoLite2-City-Locations-en.csv", b"geoname_id,country_iso_code\n100,AU\n")])

    gz_named(os.path.join(out, "dbip-city-lite-2024-05.csv.gz"), "dbip-city-lite-2024-05.csv", dbip_text(dbip_rows()))
    with open(os.path.join(out, "dbip-city.csv"), "wb") as f:
        f.write(b"\xef\xbb\xbf" + dbip_text(dbip_rows()))
    with open(os.path.join(out, "dbip-country.csv"), "wb") as f:
        f.write(b"1.0.0.0,1.0.0.255,AU\n")
    with open(os.path.join(out, "dbip-asn.csv"), "wb") as f:
        f.write(b"1.0.0.0,1.0.0.255,13335,Cloudflare\n")
    with open(os.path.join(out, "dbip-nine.csv"), "wb") as f:
        f.write(b"1.0.0.0,1.0.0.255,OC,AU,Q,S,1,2,extra\n")
    with open(os.path.join(out, "header.csv"), "wb") as f:
        f.write(b"first,last,continent,country,region,city,latitude,longitude\n")
    with open(os.path.join(out, "blocks-only.csv"), "wb") as f:
        f.write(blocks(BLOCKS4))
    with open(os.path.join(out, "empty.csv"), "wb") as f:
        pass
    with open(os.path.join(out, "ab"), "wb") as f:
        f.write(b"ab")
    # Wrong rows, each on line 2.
    good = dbip_text(dbip_rows()[:1])
    for name, line in [("dbip-seven.csv", b"1.0.1.0,1.0.1.255,OC,AU,Q,S,1\n"),
                       ("dbip-reversed.csv", b"1.0.0.5,1.0.0.1,OC,AU,Q,S,1,2\n"),
                       ("dbip-mixed.csv", b"1.0.0.5,2a00::1,OC,AU,Q,S,1,2\n"),
                       ("dbip-notaddr.csv", b"1.0.0.5,nowhere,OC,AU,Q,S,1,2\n")]:
        with open(os.path.join(out, name), "wb") as f:
            f.write(good + line)
    # Only reserved networks with places.
    with open(os.path.join(out, "dbip-reserved.csv"), "wb") as f:
        f.write(b"10.0.0.0,10.0.0.255,EU,DE,,Berlin,52.5,13.4\n192.168.1.0,192.168.1.255,EU,DE,,Berlin,52.5,13.4\n")
    # The vendor's tar.gz of an .mmdb edition, and a bare .mmdb.
    mmdb = b"\x00" * 64 + b"\xab\xcd\xefMaxMind.com" + b"\x00" * 64
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
        info = tarfile.TarInfo("GeoLite2-City_20240507/GeoLite2-City.mmdb")
        info.size = len(mmdb)
        t.addfile(info, io.BytesIO(mmdb))
    gz_named(os.path.join(out, "GeoLite2-City_20240507.tar.gz"), "GeoLite2-City_20240507.tar", buf.getvalue())
    with open(os.path.join(out, "city.mmdb"), "wb") as f:
        f.write(mmdb)
    with open(os.path.join(out, "city-bin"), "wb") as f:
        f.write(b"\x01\x02\x03\x04" * 16)
    # Not gzip after the magic.
    with open(os.path.join(out, "broken.gz"), "wb") as f:
        f.write(b"\x1f\x8b\x09\x00garbage")
    with open(os.path.join(out, "broken.zip"), "wb") as f:
        f.write(b"PK\x03\x04" + b"\xff" * 40)


def big(out, rows):
    """rows DB-IP ranges of 256 addresses from 1.0.0.0 up, skipping reserved /8s."""
    reserved = {0, 10, 100, 127, 169, 172, 192, 198, 203}
    lines = []
    tsv = []
    n = 0
    a = 1 << 24
    while n < rows:
        if (a >> 24) in reserved or (a >> 24) >= 224:
            a = ((a >> 24) + 1) << 24
            continue
        first = ".".join(str((a >> s) & 255) for s in (24, 16, 8, 0))
        last = ".".join(str(((a + 255) >> s) & 255) for s in (24, 16, 8, 0))
        city = f"City{n % 50000}"
        lines.append(f"{first},{last},EU,DE,Region{n % 16},{city},52.{n % 100},13.{n % 100}\n")
        tsv.append(f"1\t::ffff:{first}/120\t{n % 50000 + 1}\t{city}\tRegion{n % 16}\tGermany\tDE\tEurope"
                   f"\t\t\t\t52.{n % 100}\t13.{n % 100}\n")
        a += 256
        n += 1
    gz_named(os.path.join(out, "dbip-big.csv.gz"), f"dbip-city-lite-2024-05.csv", "".join(lines).encode())
    with open(os.path.join(out, "rows.tsv"), "w") as f:
        f.write("".join(tsv))


if __name__ == "__main__":
    out = sys.argv[1]
    fixtures(out)
    if "--rows" in sys.argv:
        big(out, int(sys.argv[sys.argv.index("--rows") + 1]))
