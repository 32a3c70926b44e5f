#!/usr/bin/env python3
"""Checks what the README names against the tree and the built executable:
every path under docs/, scripts/, bench/, internal/, cmd/ and standins/
exists; every `orvanel <command>` is a command `orvanel help` lists (built or
not yet); every --flag in a code span that runs a script or an orvanel
command is one that script's text or that command's --help names.

    scripts/readme_check.py [--readme README.md] ORVANEL_BINARY
"""
import argparse
import os
import re
import subprocess
import sys

ROOTS = ("docs", "scripts", "bench", "internal", "cmd", "standins")
PATH = re.compile(r"(?<![\w./-])((?:%s)/[\w./-]*[\w/])" % "|".join(ROOTS))
SPAN = re.compile(r"`([^`\n]+)`")
FLAG = re.compile(r"(?<![\w-])--([a-z][a-z0-9-]*)")


def spans(text):
    """Code spans and the lines of indented code blocks."""
    out = SPAN.findall(text)
    out += [line.strip() for line in text.splitlines() if line.startswith("    ") and line.strip()]
    return out


def run(binary, args):
    p = subprocess.run([binary] + args, capture_output=True, text=True, timeout=60)
    return p.stdout + p.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readme", default=None)
    ap.add_argument("binary")
    a = ap.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    readme = a.readme or os.path.join(root, "README.md")
    text = open(readme, encoding="utf-8").read()
    problems = []

    for p in sorted(set(PATH.findall(text))):
        if "<" in p or "*" in p:
            continue
        if not os.path.exists(os.path.join(root, p.rstrip("/"))):
            problems.append("names %s, which does not exist" % p)

    help_text = run(a.binary, ["help"])
    commands = set(re.findall(r"^\s+orvanel (?:\[[^\]]*\] )?([a-z][a-z-]*)", help_text, re.M))
    later = re.search(r"Not built yet[^\n]*\n\s+([^\n]+)", help_text)
    if later:
        commands |= {w.strip() for w in later.group(1).split(",")}
    commands.add("help")
    for span in spans(text):
        words = span.split()
        if not words:
            continue
        prog = os.path.basename(words[0])
        if words[0] in ("sudo",) and len(words) > 1:
            words = words[1:]
            prog = os.path.basename(words[0])
        flags = FLAG.findall(span)
        if prog == "orvanel":
            if len(words) < 2 or words[1].startswith("-"):
                continue
            cmd = words[1]
            if cmd not in commands:
                problems.append("names `orvanel %s`, which `orvanel help` does not list" % cmd)
                continue
            if flags:
                known = help_text + run(a.binary, [cmd, "--help"])
                if len(words) > 2 and not words[2].startswith("-"):
                    known += run(a.binary, [cmd, words[2], "--help"])
                for f in flags:
                    if not re.search(r"(?<![\w-])--?%s\b" % re.escape(f), known):
                        problems.append("names `orvanel %s ... --%s`, a flag its help does not give" % (cmd, f))
        elif words[0].startswith("scripts/") or words[0].startswith("bench/"):
            path = os.path.join(root, words[0])
            if flags and os.path.isfile(path):
                body = open(path, encoding="utf-8", errors="replace").read()
                for f in flags:
                    if "--" + f not in body:
                        problems.append("names `%s --%s`, a flag the script does not take" % (words[0], f))

    for p in problems:
        print("README: " + p)
    if problems:
        return 1
    print("README: every path, command and flag it names is there")
    return 0


if __name__ == "__main__":
    sys.exit(main())
