#!/usr/bin/env python3
"""A free TCP port for a test, with port+20000, below the ephemeral range (so
no outgoing connection takes it) and held against every other pick on the
machine by a lock on its claim in /tmp/orvanel-port-claims, which
testutil::FreePort and HeldPort lock too. free_port() holds it until this
process ends; run alone (the shell's free_port in scripts/lib.sh, the browser
tests' freePort) it prints the port and leaves a holder of the lock behind
that ends with the process named by --for (by default the one that ran it):
the port is that test's for its whole life, however often it restarts a
server on it.
held_ids is testutil::HeldIds's twin: a block of system ids for a sandbox's
accounts."""
import fcntl
import os
import random
import select
import socket
import sys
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

# The locks this process holds: never closed, so held until it ends.
_held = []


def _lock(port):
    """The descriptor holding port's claim, or None when another holder has it."""
    try:
        fd = os.open(os.path.join(CLAIMS, str(port)), os.O_RDONLY | os.O_CREAT, 0o644)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


def _marked_by_older_picker(port):
    # Pickers built before the locks marked a pick with port-slot, good for
    # its ten-minute slot and the next (a whole run of an older tree beside).
    slot = int(time.time()) // 600
    base = os.path.join(CLAIMS, "%d-" % port)
    return os.path.exists(base + str(slot)) or os.path.exists(base + str(slot - 1))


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


def _pick():
    """(port, fd): a free pair and the descriptor that holds its claim."""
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
    for _ in range(1000):
        port = random.randint(1025, low - 1 - PAIR - SET_UP_BAND)
        if port in BAD_PORTS or port in OWN_PORTS or not _bindable(port) or _marked_by_older_picker(port):
            continue
        fd = _lock(port)
        if fd is None:
            continue
        # Looked at again once held: a program binding a fixed port may have
        # taken one since.
        if _bindable(port) and _bindable(port + PAIR):
            return port, fd
        os.close(fd)
    raise SystemExit("free_port: no port found")


def free_port():
    port, fd = _pick()
    _held.append(fd)
    return port


def _hold_for(pid, fd):
    """Leaves a process behind that keeps fd (and with it the claim) until
    pid ends: its own session, so a signal to the caller's group does not let
    go early, with no descriptor of the caller's but the lock (a shell's $(...)
    ends at once, and CTest's pipes close with the test)."""
    try:
        watched = os.pidfd_open(pid)
    except (AttributeError, OSError):
        watched = None
    if os.fork() != 0:
        return
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for i in (0, 1, 2):
        os.dup2(null, i)
    keep = {0, 1, 2, fd, watched}
    for name in os.listdir("/proc/self/fd"):
        if int(name) not in keep:
            try:
                os.close(int(name))
            except OSError:
                pass
    if watched is not None:
        select.select([watched], [], [])
    else:
        while True:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            except PermissionError:
                pass
            time.sleep(1)
    os._exit(0)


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
    holder = os.getppid()
    if len(sys.argv) == 3 and sys.argv[1] == "--for" and sys.argv[2].isdigit():
        holder = int(sys.argv[2])
    elif len(sys.argv) != 1:
        raise SystemExit("usage: free_port.py [--for PID]")
    port, fd = _pick()
    _hold_for(holder, fd)
    print(port)
