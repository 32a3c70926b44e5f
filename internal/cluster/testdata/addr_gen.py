# Writes addr_cases.txt: the canonical text of each address, from Python's
# ipaddress, or "-" where the cluster's address rule refuses it. Run by hand
# after changing the rows:
#
#   cd internal/cluster/testdata && python3 addr_gen.py > addr_cases.txt
#
# The rule: what ip_address refuses (leading zeros, brackets, ports, blanks)
# is refused; so are a zone, which ip_address keeps, and link-local and
# multicast addresses, which no dial reaches. An IPv4-mapped IPv6 address is
# its IPv4 address. Each line: the row in hex, a tab, the answer.
import ipaddress

ROWS = [
    "10.0.0.1", "010.0.0.1", "10.0.0.01", "0.0.0.0", "255.255.255.255", "256.0.0.1", "10.0.0", "10.0.0.1.2",
    "10.0.0.1 ", " 10.0.0.1", "10.0.0.1\n", "[fd00::5]", "10.0.0.5:9000", "fd00::5", "FD00::5", "fd00:0:0:0:0:0:0:5",
    "fd00:0:0:1:0:0:0:5", "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "2001:0db8::0001", "2001:db8:0:1:1:1:1:1",
    "fe80::1%eth0", "fd00::5%eth0", "fe80::1", "febf::1", "fec0::1", "169.254.10.20", "169.255.0.1",
    "224.0.0.1", "239.255.255.255", "240.0.0.1", "ff02::1", "::ffff:10.0.0.5", "::FFFF:10.0.0.5",
    "::ffff:a00:5", "::ffff:169.254.1.1", "::ffff:224.0.0.1", "::ffff:010.0.0.5", "::a00:5", "::10.0.0.5",
    "::1:0", "::", "::1", "127.0.0.1", "1::", "1:0:0:2::3", "1:0::2:0:0:3", "::ffff:0:10.0.0.5",
    "64:ff9b::10.0.0.5", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
    "1:::2", "12345::1", "g::1", "web1", "", "10.0.0.1/24", "0x0a.0.0.1", "1e2.0.0.1", "١٠.0.0.1", "10.0.0.1\x00", "10.0.0.1\x00x",
]


def answer(row):
    try:
        ip = ipaddress.ip_address(row)
    except ValueError:
        return "-"
    if ip.version == 6 and ip.scope_id is not None:
        return "-"
    if ip.version == 6 and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    if ip.is_link_local or ip.is_multicast:
        return "-"
    return str(ip)


for row in ROWS:
    print(row.encode().hex() + "\t" + answer(row))
