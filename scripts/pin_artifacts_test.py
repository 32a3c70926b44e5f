#!/usr/bin/env python3
"""scripts/pin-artifacts against a release server of this test's own on
127.0.0.1: the four archives of the real table, renamed onto it, with their
published sums; then archives fetched by hand (--from DIR); then the
refusals, each leaving the table as it was."""
import functools
import hashlib
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "pin-artifacts")
REAL = os.path.join(ROOT, "internal", "install", "artifacts.tsv")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)


def rows(path):
    with open(path) as f:
        return [l.split("\t") for l in f.read().split("\n") if l and not l.startswith("#")]


def run(*args):
    r = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout + r.stderr


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    work = tempfile.mkdtemp(prefix="pin-artifacts-", dir=os.environ.get("ORVANEL_TEST_TMP"))
    try:
        release = os.path.join(work, "release")
        os.makedirs(release)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=release))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        base = "http://127.0.0.1:%d" % server.server_address[1]

        # The shipped table's rows, each archive served under its own name.
        with open(REAL) as f:
            real = f.read()
        table_text = []
        want = {}
        for line in real.split("\n"):
            row = line.split("\t")
            if line and not line.startswith("#") and len(row) == 7:
                row[3] = row[4] = ""  # unpinned here, whatever the shipped table holds
                data = os.urandom(4096) + row[1].encode()
                with open(os.path.join(release, row[1]), "wb") as f:
                    f.write(data)
                alg = "sha512" if row[6] == "clickhouse" else "sha256"
                want[row[1]] = (alg, hashlib.new(alg, data).hexdigest())
                row[2] = base + "/" + row[1]
                line = "\t".join(row)
            table_text.append(line)
        check(len(want) == 4, "four archives in the shipped table")
        for name, (alg, hexd) in want.items():
            if name.startswith("vector-0.61.0-aarch64"):
                continue  # published only in the release's listing below
            with open(os.path.join(release, name + "." + alg), "w") as f:
                f.write(hexd + ("  " + name if alg == "sha256" else "") + "\n")
        arm = [n for n in want if n.startswith("vector-0.61.0-aarch64")][0]
        with open(os.path.join(release, "vector-0.61.0-SHA256SUMS"), "w") as f:
            f.write("%s  %s\n%s  other.tar.gz\n" % (want[arm][1], arm, "0" * 64))

        def fresh(name):
            path = os.path.join(work, name)
            with open(path, "w") as f:
                f.write("\n".join(table_text))
            return path

        # Downloaded from the release server: every digest filled, the rest kept.
        table = fresh("table.tsv")
        rc, out = run("--table", table)
        check(rc == 0, "pins from the release server: " + out)
        for row in rows(table):
            alg, hexd = want[row[1]]
            check(row[4 if alg == "sha512" else 3] == hexd, "%s pinned with its %s" % (row[1], alg))
            check(row[3 if alg == "sha512" else 4] == "", "%s keeps its other column empty" % row[1])
        with open(table) as f:
            pinned = f.read()
        check(pinned.split("\n")[:2] == table_text[:2], "the comment lines stay")
        # Again: the same digests, nothing changes.
        rc, out = run("--table", table)
        check(rc == 0, "a second run: " + out)
        with open(table) as f:
            check(f.read() == pinned, "a second run changes nothing")

        # Fetched by hand into a folder beside their sums; one architecture only.
        by_hand = os.path.join(work, "by-hand")
        shutil.copytree(release, by_hand)
        table = fresh("hand.tsv")
        rc, out = run("--from", by_hand, "--arch", "arm64", "--table", table)
        check(rc == 0, "pins from a folder: " + out)
        for row in rows(table):
            alg, hexd = want[row[1]]
            got = row[4 if alg == "sha512" else 3]
            check(got == (hexd if row[0] == "arm64" else ""), "only arm64 pinned from the folder: " + row[1])

        # Refusals: each leaves the table as it was.
        def refused(what, args, table, said):
            with open(table) as f:
                before = f.read()
            rc, out = run(*args, "--table", table)
            check(rc != 0, what + ": refused")
            check(said in out, "%s: says %r: %s" % (what, said, out))
            with open(table) as f:
                check(f.read() == before, what + ": the table is unchanged")

        ch_amd = [n for n in want if n.startswith("clickhouse") and "amd64" in n][0]
        with open(os.path.join(by_hand, ch_amd), "ab") as f:
            f.write(b"changed")
        refused("an archive that is not the published one", ["--from", by_hand], fresh("bad.tsv"),
                "%s: its SHA512 is " % ch_amd)
        with open(os.path.join(release, ch_amd + ".sha512"), "w") as f:
            f.write("f" * 128 + "\n")
        refused("a download whose published sum differs", [], fresh("bad2.tsv"), "refusing to pin it")
        os.remove(os.path.join(by_hand, arm))
        refused("an archive missing from the folder", ["--from", by_hand, "--arch", "arm64"], fresh("bad3.tsv"),
                "%s: not in %s" % (arm, by_hand))
        other = fresh("pinned.tsv")
        with open(other) as f:
            text = f.read()
        with open(other, "w") as f:
            f.write(text.replace(base + "/" + arm + "\t\t", base + "/" + arm + "\t" + "a" * 64 + "\t"))
        refused("a row pinned to another digest", ["--arch", "arm64"], other, "refusing to change a pinned digest")
        server.shutdown()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d checks failed" % len(failures), file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
