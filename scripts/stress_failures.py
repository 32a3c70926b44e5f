#!/usr/bin/env python3
"""The report of `scripts/test --stress N` (scripts/stress-rounds): per round,
whether it ran under load and the tests that failed, were skipped or did not
run, each with CTest's reason; then every test that failed in any round,
with the rounds it failed in and its output: the lines a failed GoogleTest
assertion printed, else the output's last lines. The whole output of each
failure goes to DIR/failed/NAME.round-R.txt.

    stress_failures.py DIR ROUNDS

DIR holds CTest's round-R.xml (its JUnit file) and round-R.load ("under
load", or why not) of each round. The exit status is 2 when a round was not
under load or left no results, else 1 when a test failed, else 0.
"""
import html
import os
import re
import sys
import xml.etree.ElementTree as ET

TAIL = 40
CASE = re.compile(r'<testcase name="([^"]*)"[^>]*status="([^"]*)"[^>]*>(.*?)</testcase>', re.S)
OUT = re.compile(r"<system-out>(.*?)</system-out>", re.S)
SKIPPED = re.compile(r'<skipped message="([^"]*)"')
# CTest's reason for a test it skipped on the test's own word.
SKIP_CODE = "SKIP_RETURN_CODE="
# A result line of CTest's log: "12/300 Test  #7: name ....***Timeout 600.01 sec".
RESULT = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.*\s*\*\*\*(.+?)\s+[\d.]+ sec\s*$", re.M)


def cases(path):
    """(name, status, reason, output) of each test in one round's file:
    status is "passed", "failed", "skipped" (the test said so by its exit
    status) or "not run" (CTest did not run it: a missing executable, a
    failed fixture, disabled); reason is CTest's."""
    text = open(path, encoding="utf-8", errors="replace").read()
    raw = []
    try:
        root = ET.fromstring(text)
        for c in root.iter("testcase"):
            out = c.find("system-out")
            sk = c.find("skipped")
            raw.append((c.get("name", ""), c.get("status", ""), sk.get("message", "") if sk is not None else "",
                        (out.text or "") if out is not None else ""))
    except ET.ParseError:
        # An output with bytes XML does not allow: read it as text.
        for name, status, body in CASE.findall(text):
            m = OUT.search(body)
            s = SKIPPED.search(body)
            raw.append((html.unescape(name), status, html.unescape(s.group(1)) if s else "",
                        html.unescape(m.group(1)) if m else ""))
    for name, status, message, output in raw:
        if status == "run":
            yield name, "passed", "", output
        elif status == "fail":
            yield name, "failed", "", output
        elif status == "notrun" and message.startswith(SKIP_CODE):
            yield name, "skipped", first_line(output) or message, output
        elif status == "disabled":
            yield name, "not run", "disabled", output
        else:
            yield name, "not run", message or first_line(output) or status, output


def first_line(output):
    for line in output.splitlines():
        if line.strip():
            return line.strip()[:160]
    return ""


def gist(output):
    lines = output.splitlines()
    picked = []
    for i, line in enumerate(lines):
        if line.endswith(": Failure") or re.match(r"^\[  FAILED  \] [A-Za-z]", line):
            picked.extend(lines[i:i + 7] if line.endswith(": Failure") else [line])
    return picked[:80] if picked else lines[-TAIL:]


def read_rounds(folder, rounds):
    """Per round: (round, load, {name: (status, reason, output)}), with None
    for a round that left no results."""
    out = []
    for r in range(1, rounds + 1):
        path = os.path.join(folder, "round-%d.xml" % r)
        load_path = os.path.join(folder, "round-%d.load" % r)
        load = open(load_path).read().strip() if os.path.exists(load_path) else "not under load: no record of its load"
        if not os.path.exists(path):
            out.append((r, load, None))
            continue
        # How a failed test failed (its exit, a time-out, a signal) is in the log.
        log_path = os.path.join(folder, "round-%d.log" % r)
        how = dict(RESULT.findall(open(log_path, errors="replace").read())) if os.path.exists(log_path) else {}
        out.append((r, load, {name: (status, how.get(name, "") if status == "failed" else reason, output)
                              for name, status, reason, output in cases(path)}))
    return out


def report(folder, rounds):
    """The report's lines and its exit status."""
    lines = []
    read = read_rounds(folder, rounds)
    known = set()
    for _, _, tests in read:
        known |= set(tests or {})
    refused, failed = [], {}
    for r, load, tests in read:
        if load != "under load":
            refused.append("round %d %s" % (r, load))
        if tests is None:
            lines.append("stress: round %d (%s) left no results" % (r, load))
            refused.append("round %d left no results" % r)
            continue
        by = {"failed": [], "skipped": [], "not run": []}
        for name in sorted(tests):
            status, reason, output = tests[name]
            if status == "failed":
                failed.setdefault(name, []).append((r, output))
            if status in by:
                by[status].append(name + (" (%s)" % reason if reason else ""))
        # In another round's results but not in this one's: CTest never got to it.
        by["not run"] += ["%s (absent from this round's results)" % n for n in sorted(known - set(tests))]
        passed = sum(1 for s, _, _ in tests.values() if s == "passed")
        lines.append("stress: round %d (%s): %d passed, %d failed, %d skipped, %d not run" %
                     (r, load, passed, len(by["failed"]), len(by["skipped"]), len(by["not run"])))
        for kind in ("failed", "skipped", "not run"):
            for entry in by[kind]:
                lines.append("  %s: %s" % (kind, entry))
    keep = os.path.join(folder, "failed")
    os.makedirs(keep, exist_ok=True)
    ran = sum(1 for _, load, tests in read if tests is not None)
    lines.append("")
    lines.append("stress: %d rounds, %d under load, %d tests failed in at least one" %
                 (ran, sum(1 for _, load, t in read if t is not None and load == "under load"), len(failed)))
    for name in sorted(failed):
        runs = failed[name]
        lines.append("stress: %s failed in %d of %d rounds (%s)" %
                     (name, len(runs), ran, ", ".join(str(r) for r, _ in runs)))
        for r, output in runs:
            path = os.path.join(keep, "%s.round-%d.txt" % (re.sub(r"[^A-Za-z0-9_.-]", "_", name), r))
            with open(path, "w", encoding="utf-8") as f:
                f.write(output)
            lines.append("  round %d, whole output in %s:" % (r, path))
            lines.extend("    " + line for line in gist(output))
    for why in refused:
        lines.append("stress: refused: %s" % why)
    # Rounds, in the closing line every runner's reader takes.
    bad = len({r for runs in failed.values() for r, _ in runs})
    lines.append("rounds: %d passed, %d failed" % (ran - bad, bad))
    return lines, 2 if refused else 1 if failed else 0


def main():
    lines, status = report(sys.argv[1], int(sys.argv[2]))
    print("\n".join(lines))
    return status


if __name__ == "__main__":
    sys.exit(main())
