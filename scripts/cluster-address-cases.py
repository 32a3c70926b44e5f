#!/usr/bin/env python3
# Writes internal/cluster/testdata/address_oracle.txt: 1,000 addresses a
# node's address change may be given, each with what Python's ipaddress says
# of it. Each line: the address as typed, in hex; a tab; the address the plan
# must write (u compressed, where u is the IPv4 address of an IPv4-mapped one
# and the address itself otherwise), or "-" where the plan must refuse it.
#
# Refused: where u is loopback, unspecified, multicast or link-local; and
# where the dialer's rule that nothing lifts refuses it (0.0.0.0/8, the
# broadcast address, the cloud metadata addresses, and those as NAT64
# addresses), since no cluster dial could reach the node there.
#
#   python3 scripts/cluster-address-cases.py > internal/cluster/testdata/address_oracle.txt
import ipaddress
import random

rng = random.Random(216)

METADATA = {ipaddress.ip_address(a) for a in ("169.254.169.254", "169.254.170.2", "fd00:ec2::254", "100.100.100.200")}
NAT64 = ipaddress.ip_network("64:ff9b::/96")
THIS_NET = ipaddress.ip_network("0.0.0.0/8")
BROADCAST = ipaddress.ip_address("255.255.255.255")


def refused(u):
    if u.is_loopback or u.is_unspecified or u.is_multicast or u.is_link_local:
        return True
    a = u
    if a.version == 6 and a in NAT64:
        a = ipaddress.ip_address(int(a) & 0xFFFFFFFF)
        if a.is_link_local or a.is_multicast or a.is_unspecified:
            return True
    if a in METADATA:
        return True
    return a.version == 4 and (a in THIS_NET or a == BROADCAST)


def v4():
    return ipaddress.IPv4Address(rng.getrandbits(32))


def v6text(a):
    return rng.choice([a.compressed, a.exploded, a.compressed.upper()])


def case(kind):
    if kind == "v4":
        return str(v4())
    if kind == "v6":
        groups = [rng.choice([0, 0, rng.getrandbits(16)]) for _ in range(8)]
        return v6text(ipaddress.IPv6Address(b"".join(g.to_bytes(2, "big") for g in groups)))
    if kind == "mapped":
        a = v4()
        return rng.choice(["::ffff:%s" % a, "::ffff:%x:%x" % (int(a) >> 16, int(a) & 0xFFFF)])
    if kind == "compatible":
        a = v4()
        return rng.choice(["::%s" % a, "::%x:%x" % (int(a) >> 16, int(a) & 0xFFFF)])
    if kind == "loopback":
        return rng.choice(["127.%d.%d.%d" % tuple(rng.randrange(256) for _ in range(3)), "::1",
                           "::ffff:127.0.%d.%d" % (rng.randrange(256), rng.randrange(256))])
    if kind == "link-local":
        return rng.choice(["169.254.%d.%d" % (rng.randrange(256), rng.randrange(256)),
                           "fe%x::%x" % (rng.randrange(0x80, 0xC0), rng.getrandbits(16)),
                           "::ffff:169.254.%d.%d" % (rng.randrange(256), rng.randrange(256))])
    if kind == "multicast":
        return rng.choice(["%d.%d.%d.%d" % (rng.randrange(224, 240), rng.randrange(256), rng.randrange(256),
                                            rng.randrange(256)),
                           "ff%02x::%x" % (rng.randrange(256), rng.getrandbits(16))])
    raise ValueError(kind)


FIXED = ["::", "0.0.0.0", "0.1.2.3", "255.255.255.255", "169.254.169.254", "fd00:ec2::254", "100.100.100.200",
         "64:ff9b::a9fe:a9fe", "64:ff9b::10.0.0.5", "::ffff:0.0.0.0", "::a00:5", "::10.0.0.5", "::ffff:a00:5",
         "1:0:0:2:0:0:0:3", "fd00::1", "FD00:0:0:0:0:0:0:7"]
KINDS = ["v4", "v6", "mapped", "compatible", "loopback", "link-local", "multicast"]
rows = list(FIXED)
while len(rows) < 1000:
    rows.append(case(KINDS[len(rows) % len(KINDS)]))

for row in rows:
    ip = ipaddress.ip_address(row)
    u = (ip.ipv4_mapped if ip.version == 6 else None) or ip
    print("%s\t%s" % (row.encode().hex(), "-" if refused(u) else u.compressed))
