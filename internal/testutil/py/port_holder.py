#!/usr/bin/env python3
"""A test process holding ports as the tests do, for the picker's generator:
  port_holder.py DIR NAME PICKS ROUNDS SEED [PORT...]
picks PICKS ports with scripts/free_port.py's free_port() (held until this
process ends), or takes the PORTs its shell picked with lib.sh's free_port
(held until that shell ends); marks each as NAME's in DIR/held (a mark
already there is another holder's: two holders of one port); then ROUNDS
times listens on each and stops, as a server restarted on its port does,
with drawn pauses between; every bind must succeed. Faults are lines in
DIR/faults. The marks go before the ports do."""
import os
import random
import select
import socket
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "scripts"))
from free_port import free_port  # noqa: E402


def pause(seconds):
    # Not time.sleep: under libfaketime (a later clock) its monotonic
    # clock_nanosleep fails with EINVAL.
    select.select([], [], [], seconds)


def fault(d, text):
    with open(os.path.join(d, "faults"), "a") as f:
        f.write(text + "\n")


def main():
    d, name, picks, rounds, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    rng = random.Random(seed)
    ports = [int(p) for p in sys.argv[6:]] or [free_port() for _ in range(picks)]
    marked = []
    for p in ports:
        mark = os.path.join(d, "held", str(p))
        try:
            fd = os.open(mark, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
            os.write(fd, name.encode())
            os.close(fd)
            marked.append(mark)
        except FileExistsError:
            fault(d, "port %d given to %s while %s holds it" % (p, name, open(mark).read()))
    for r in range(rounds):
        for p in ports:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", p))
                s.listen(4)
            except OSError as e:
                fault(d, "%s's start %d on %d: %s" % (name, r + 1, p, e))
            pause(rng.choice((0, 0, 0.0005, 0.002)))
            s.close()
        pause(rng.choice((0, 0.002, 0.01, 0.05)))
    for m in marked:
        os.unlink(m)


main()
