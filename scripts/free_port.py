#!/usr/bin/env python3
"""A free TCP port for a test, claimed with port+20000 in /tmp/orvanel-port-claims
below the ephemeral range, so no two picks on the machine meet and no
outgoing connection takes it. The shell's free_port (scripts/lib.sh) and the
Python tests use this one picker. Run alone, it prints the port.
held_ids is testutil::HeldIds's twin: a block of system ids for a sandbox's
accounts."""
import fcntl
import os
import random
import socket
import time

CLAIMS = "/tmp/orvanel-port-claims"
PAIR = 20000
# The pairs just under the ephemeral range are the collectors' set-up's own
# (it takes its input's pair there): never handed out.
SET_UP_BAND = 200


# The ports above 1024 that browsers and Node's fetch refuse (the Fetch
# standard's "bad ports"): a page or a test's fetch there fails at once.
BAD_PORTS = {1719, 1720, 1723, 2049, 3659, 4045, 4190, 5060, 5061, 6000, 6566,
             6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080}


# The deployment's own default ports, which the installer's preflight finds
# in use and outbound calls refuse to reach (testutil's picker skips them
# too, 9598 aside).
OWN_PORTS = {8089, 8123, 8443, 8686, 9000, 9009, 9181, 9234, 9281, 9440, 9598}


def _claim(port, slot):
    base = os.path.join(CLAIMS, "%d-" % port)
    if os.path.exists(base + str(slot - 1)):
        return False
    try:
        os.close(os.open(base + str(slot), os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
    except OSError:
        return False
    return True


def _bindable(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def free_port():
    try:
        os.mkdir(CLAIMS, 0o1777)
        os.chmod(CLAIMS, 0o1777)
    except OSError:
        pass
    low = 32768
    try:
        low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    slot = int(time.time()) // 600
    for name in os.listdir(CLAIMS):
        try:
            if int(name.split("-", 1)[1]) < slot - 1:
                os.remove(os.path.join(CLAIMS, name))
        except (ValueError, IndexError, OSError):
            pass
    for _ in range(1000):
        port = random.randint(1025, low - 1 - PAIR - SET_UP_BAND)
        if port in BAD_PORTS or port in OWN_PORTS:
            continue
        if _claim(port, slot) and _claim(port + PAIR, slot) and _bindable(port) and _bindable(port + PAIR):
            return port
    raise SystemExit("free_port: no port found")


ID_CLAIMS = "/tmp/orvanel-id-claims"


def ids_in_use():
    """The ids some process of the machine holds as a uid or gid, and those
    /etc/passwd and /etc/group give out."""
    used = set()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            for line in open("/proc/%s/status" % pid):
                key, _, rest = line.partition(":")
                if key in ("Uid", "Gid", "Groups"):
                    used.update(int(v) for v in rest.split())
        except (OSError, ValueError):
            pass
    for path in ("/etc/passwd", "/etc/group"):
        for line in open(path):
            for f in line.split(":")[2:4]:
                if f.strip().isdigit():
                    used.add(int(f))
    return used


def held_ids(count):
    """(first, last, fds): count ids, each free as a uid and a gid, in 100..999,
    that no process, account, group or other holder on the machine has,
    claimed (as testutil::HeldIds claims them: a lock on a file per id in
    ID_CLAIMS) while the fds stay open."""
    try:
        os.mkdir(ID_CLAIMS, 0o1777)
        os.chmod(ID_CLAIMS, 0o1777)
    except OSError:
        pass
    for _ in range(2000):
        start = random.randint(100, 1000 - count)
        block = range(start, start + count)
        if ids_in_use() & set(block):
            continue
        fds = []
        for i in block:
            fd = os.open(os.path.join(ID_CLAIMS, str(i)), os.O_RDONLY | os.O_CREAT, 0o644)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                break
            fds.append(fd)
        if len(fds) == count and not ids_in_use() & set(block):
            return start, start + count - 1, fds
        for fd in fds:
            os.close(fd)
    raise SystemExit("held_ids: no free block of %d system ids" % count)


if __name__ == "__main__":
    print(free_port())
