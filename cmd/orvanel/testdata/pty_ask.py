#!/usr/bin/python3
"""Runs a program on a fresh pseudo-terminal, types a line into it once the
prompt shows, and prints everything the terminal showed; exits with the
program's status. pty_ask.py PROMPT LINE PROGRAM ARGS..."""
import os
import pty
import sys

prompt, line, argv = sys.argv[1].encode(), sys.argv[2].encode(), sys.argv[3:]
pid, fd = pty.fork()
if pid == 0:
    os.execv(argv[0], argv)
seen = b""
typed = False
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
    if not typed and prompt in seen:
        os.write(fd, line + b"\n")
        typed = True
_, status = os.waitpid(pid, 0)
sys.stdout.buffer.write(seen)
sys.exit(os.waitstatus_to_exitcode(status))
