#!/usr/bin/env python3
"""Every test that failed in any round of `scripts/test --stress N`, with the
rounds it failed in and its output: the lines a failed GoogleTest assertion
printed, else the output's last lines; the whole output of each failure goes
to DIR/failed/NAME.round-R.txt.

    stress_failures.py DIR ROUNDS   # DIR holds CTest's round-R.xml files
"""
import html
import os
import re
import sys
import xml.etree.ElementTree as ET

TAIL = 40
CASE = re.compile(r'<testcase name="([^"]*)"[^>]*status="([^"]*)"[^>]*>(.*?)</testcase>', re.S)
OUT = re.compile(r"<system-out>(.*?)</system-out>", re.S)


def cases(path):
    """(name, status, output) of each test in one round's file."""
    text = open(path, encoding="utf-8", errors="replace").read()
    try:
        root = ET.fromstring(text)
        for c in root.iter("testcase"):
            out = c.find("system-out")
            yield c.get("name", ""), c.get("status", ""), (out.text or "") if out is not None else ""
    except ET.ParseError:
        # An output with bytes XML does not allow: read it as text.
        for name, status, body in CASE.findall(text):
            m = OUT.search(body)
            yield html.unescape(name), status, html.unescape(m.group(1)) if m else ""


def gist(output):
    lines = output.splitlines()
    picked = []
    for i, line in enumerate(lines):
        if line.endswith(": Failure") or re.match(r"^\[  FAILED  \] [A-Za-z]", line):
            picked.extend(lines[i:i + 7] if line.endswith(": Failure") else [line])
    return picked[:80] if picked else lines[-TAIL:]


def main():
    folder, rounds = sys.argv[1], int(sys.argv[2])
    failed = {}
    ran = 0
    for r in range(1, rounds + 1):
        path = os.path.join(folder, "round-%d.xml" % r)
        if not os.path.exists(path):
            print("stress: round %d left no results (%s)" % (r, path))
            continue
        ran += 1
        for name, status, output in cases(path):
            if status == "fail":
                failed.setdefault(name, []).append((r, output))
    keep = os.path.join(folder, "failed")
    os.makedirs(keep, exist_ok=True)
    print()
    print("stress: %d rounds under load, %d tests failed in at least one" % (ran, len(failed)))
    for name in sorted(failed):
        runs = failed[name]
        print("stress: %s failed in %d of %d rounds (%s)" % (name, len(runs), ran, ", ".join(str(r) for r, _ in runs)))
        for r, output in runs:
            path = os.path.join(keep, "%s.round-%d.txt" % (re.sub(r"[^A-Za-z0-9_.-]", "_", name), r))
            with open(path, "w", encoding="utf-8") as f:
                f.write(output)
            print("  round %d, whole output in %s:" % (r, path))
            for line in gist(output):
                print("    " + line)
    # Rounds, in the closing line every runner's reader takes.
    bad = len({r for runs in failed.values() for r, _ in runs})
    print("rounds: %d passed, %d failed" % (ran - bad, bad))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
