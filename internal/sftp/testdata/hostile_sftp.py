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
window LOG   holds back the reply to the first WRITE; once 32 WRITEs are in,
             notes in LOG whether another comes within a second, then
             answers the first and notes every later WRITE
reverse N    gathers N STATs, then answers them last first, each with the
             number that ends its path as the size
"""
import os
import select
import struct
import sys

out = sys.stdout.buffer
SIZE = 100000
pending = bytearray()


def read_exact(n):
    # Our own buffer over the descriptor, so that select sees what is unread.
    while len(pending) < n:
        chunk = os.read(0, 1 << 16)
        if not chunk:
            sys.exit(0)
        pending.extend(chunk)
    data = bytes(pending[:n])
    del pending[:n]
    return data


def more_within(seconds):
    return bool(pending) or bool(select.select([0], [], [], seconds)[0])


def note(text):
    with open(sys.argv[2], "a") as f:
        f.write(text + "\n")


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
        while os.read(0, 4096):
            pass
        return
    else:
        send(2, struct.pack(">I", 3))
    writes, held, stats = 0, None, []
    while True:
        typ, payload = read_packet()
        rid = struct.unpack(">I", payload[:4])[0]
        if mode == "window" and typ == 6:
            writes += 1
            if writes == 1:
                held = rid
                continue
            if writes > 32:
                note("write %d" % writes)
            status(rid, 0)
            if writes == 32:
                note("another came early" if more_within(1.0) else "32 in flight, none more")
                status(held, 0)
                note("answered the first")
            continue
        if mode == "reverse" and typ == 17:
            hlen = struct.unpack(">I", payload[4:8])[0]
            stats.append((rid, int(payload[8:8 + hlen].rsplit(b"/", 1)[1])))
            if len(stats) == int(sys.argv[2]):
                for rid, n in reversed(stats):
                    send(105, struct.pack(">IIQ", rid, 1, n))
                stats = []
            continue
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
