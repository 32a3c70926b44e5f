#!/usr/bin/python3
"""A second reader and writer of the sealed-object format, from its
description alone, over PyNaCl and argon2-cffi:

  sealed.py open PASSPHRASE < sealed > plain
  sealed.py seal PASSPHRASE SALT_HEX PREFIX_HEX TIME MEMORY_KIB THREADS < plain > sealed
"""
import struct
import sys

from argon2.low_level import Type, hash_secret_raw
from nacl.bindings import (crypto_aead_xchacha20poly1305_ietf_decrypt,
                           crypto_aead_xchacha20poly1305_ietf_encrypt)

MAGIC = b"QVSEAL1\n"
CHUNK = 65536
TAG = 16


def key(passphrase, salt, time, memory, threads):
    return hash_secret_raw(passphrase, salt, time_cost=time, memory_cost=memory, parallelism=threads,
                           hash_len=32, type=Type.ID, version=19)


def nonce(prefix, n):
    return prefix + struct.pack(">Q", n)


def open_(passphrase, data):
    if data[:8] != MAGIC:
        raise SystemExit("not sealed")
    salt = data[8:24]
    time, memory = struct.unpack(">II", data[24:32])
    threads = data[32]
    prefix = data[33:49]
    k = key(passphrase, salt, time, memory, threads)
    body = data[49:]
    out = []
    n = 0
    pos = 0
    while True:
        chunk = body[pos:pos + CHUNK + TAG]
        pos += len(chunk)
        last = pos == len(body)
        out.append(crypto_aead_xchacha20poly1305_ietf_decrypt(chunk, bytes([1 if last else 0]), nonce(prefix, n), k))
        n += 1
        if last:
            return b"".join(out)


def seal(passphrase, salt, prefix, time, memory, threads, plain):
    k = key(passphrase, salt, time, memory, threads)
    out = [MAGIC, salt, struct.pack(">II", time, memory), bytes([threads]), prefix]
    chunks = [plain[i:i + CHUNK] for i in range(0, len(plain), CHUNK)] or [b""]
    for n, c in enumerate(chunks):
        last = n == len(chunks) - 1
        out.append(crypto_aead_xchacha20poly1305_ietf_encrypt(c, bytes([1 if last else 0]), nonce(prefix, n), k))
    return b"".join(out)


def main():
    data = sys.stdin.buffer.read()
    passphrase = sys.argv[2].encode()
    if sys.argv[1] == "open":
        sys.stdout.buffer.write(open_(passphrase, data))
    else:
        salt, prefix = bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4])
        time, memory, threads = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
        sys.stdout.buffer.write(seal(passphrase, salt, prefix, time, memory, threads, data))


main()
