#!/usr/bin/env python3
"""An SFTP server with faults, run by sshd as the sftp subsystem on standard
input and output. The mode (first argument) picks the fault:

version4     answers INIT with VERSION 4
status-init  answers INIT with a STATUS packet (type 101)
silent       reads INIT and never answers
read-zero    answers every READ with DATA of no bytes
read-more    answers every READ with one byte more than asked
writes LOG   accepts every WRITE and notes its offset and length in LOG
short        serves a file of 100,000 bytes whose read at 65,536 gives only
             34,464 bytes; before each reply it sends one for an id nobody
             waits for and a packet of a 3-byte payload
"""
import struct
import sys

inp = sys.stdin.buffer
out = sys.stdout.buffer
SIZE = 100000


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def read_packet():
    length = struct.unpack(">I", read_exact(4))[0]
    body = read_exact(length)
    return body[0], body[1:]


def send(typ, payload):
    out.write(struct.pack(">IB", len(payload) + 1, typ) + payload)
    out.flush()


def string(b):
    return struct.pack(">I", len(b)) + b


def status(rid, code, msg=b""):
    send(101, struct.pack(">II", rid, code) + string(msg) + string(b""))


def main():
    mode = sys.argv[1]
    typ, _ = read_packet()
    if mode == "version4":
        send(2, struct.pack(">I", 4))
    elif mode == "status-init":
        send(101, struct.pack(">II", 0, 4))
    elif mode == "silent":
        # Says nothing and leaves when the client goes.
        while inp.read(1):
            pass
        return
    else:
        send(2, struct.pack(">I", 3))
    while True:
        typ, payload = read_packet()
        rid = struct.unpack(">I", payload[:4])[0]
        if mode == "short":
            send(101, struct.pack(">II", 999999, 0))
            send(101, b"\x00\x00\x01")
        if typ == 3:  # OPEN
            send(102, struct.pack(">I", rid) + string(b"h"))
        elif typ == 6:  # WRITE
            hlen = struct.unpack(">I", payload[4:8])[0]
            off, n = struct.unpack(">QI", payload[8 + hlen:20 + hlen])
            with open(sys.argv[2], "a") as f:
                f.write("%d %d\n" % (off, n))
            status(rid, 0)
        elif typ == 4:  # CLOSE
            status(rid, 0)
        elif typ == 5:  # READ
            off_len = payload[4:]
            hlen = struct.unpack(">I", off_len[:4])[0]
            off, n = struct.unpack(">QI", off_len[4 + hlen:4 + hlen + 12])
            if mode == "read-zero":
                send(103, struct.pack(">I", rid) + string(b""))
            elif mode == "read-more":
                send(103, struct.pack(">I", rid) + string(b"x" * (n + 1)))
            else:
                if off >= SIZE:
                    status(rid, 1)
                    continue
                end = min(off + n, SIZE)
                if off == 65536:
                    end = 65536 + 34464
                data = bytes((i * 7) % 251 for i in range(off, end))
                send(103, struct.pack(">I", rid) + string(data))
        else:
            status(rid, 8)


main()
