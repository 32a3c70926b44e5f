#!/usr/bin/env python3
"""Runs the scripts of this folder (idp.py, slo_cases.py) on request, in one
process, so pysaml2 is imported once per test binary rather than once per
case. Each run is the script's own as from the command line: a fresh
sys.argv and module, the same stdout, the clock read again.

On stdin, one request after another: a line with the number of words, then
each word (the script's name, then its arguments) as a line with its length
in bytes followed by the bytes. On stdout, per request: "ok N" or "err N",
a newline and N bytes, the script's output or why it failed. What the
scripts' own child processes print goes to stderr."""
import contextlib
import io
import os
import runpy
import sys
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))

out = os.fdopen(os.dup(1), "wb")
os.dup2(2, 1)
sys.stdout = sys.stderr
inp = sys.stdin.buffer


def word():
    n = int(inp.readline())
    return inp.read(n).decode() if n else ""


def reply(kind, text):
    data = text.encode()
    out.write(b"%s %d\n" % (kind, len(data)) + data)
    out.flush()


while True:
    head = inp.readline()
    if not head:
        break
    words = [word() for _ in range(int(head))]
    script, args = words[0], words[1:]
    path = os.path.join(HERE, os.path.basename(script))
    printed = io.StringIO()
    sys.argv = [path] + args
    try:
        with contextlib.redirect_stdout(printed):
            runpy.run_path(path, run_name="__main__")
        reply(b"ok", printed.getvalue())
    except SystemExit as e:
        if e.code in (None, 0):
            reply(b"ok", printed.getvalue())
        else:
            reply(b"err", "%s exited with %s" % (script, e.code))
    except Exception:
        reply(b"err", traceback.format_exc())
