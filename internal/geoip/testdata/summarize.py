#!/usr/bin/env python3
"""Prints N random address ranges with the prefixes Python's ipaddress cuts
them into, one range a line: first last prefix prefix ... (IPv4 prefixes in
::ffff:a.b.c.d/(n+96) form, as the loader writes them)."""
import ipaddress
import random
import sys

rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 7)
for i in range(int(sys.argv[1])):
    four = i % 2 == 0
    bits = 32 if four else 128
    a = rng.getrandbits(bits)
    span = rng.getrandbits(rng.randint(0, bits))
    b = min(a + span, (1 << bits) - 1)
    cls = ipaddress.IPv4Address if four else ipaddress.IPv6Address
    first, last = cls(a), cls(b)
    out = []
    for net in ipaddress.summarize_address_range(first, last):
        if four:
            out.append(f"::ffff:{net.network_address}/{net.prefixlen + 96}")
        else:
            out.append(f"{net.network_address}/{net.prefixlen}")
    print(first, last, *out)
