#!/usr/bin/env python3
"""Power cuts during an upgrade. A tree installed by this engine (as the
version it was built as) sits on an ext4 image mounted through a loop
device; the engine reporting the next version upgrades it, and the image file
(sparse, 8 GiB: the installer's preflight wants 5 GiB free) is copied at random
moments of that run: what had reached the block device. The image lives on a
second ext4 of its own, frozen (fsfreeze) while it is copied: a copy taken
while the loop device still writes is torn across moments, older blocks beside
newer ones in an order no disk's flushes allow (a renamed engine whose blocks
are not yet there), which no power cut produces.
Each copy is checked with e2fsck -fy and mounted where the tree was: the
installed engine answers either version, upgrade.json decodes, the kept copy
is the older engine whenever the record goes to the newer one, and a re-run
ends with the record "ok". Also, under strace, every write of upgrade.json is
a temporary file, its fsync, the rename and the folder's fsync.

  power_cut_test.py ORVANEL_BINARY     (root, loop devices, mount namespaces)
"""
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

# The tests' children end with them (scripts/child_life.py); no __pycache__
# left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "../..", "scripts"))
from child_life import ends_with_parent  # noqa: E402

binary = os.path.abspath(sys.argv[1])
ROUNDS = int(os.environ.get("POWER_CUTS", "30"))


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(77)


if os.environ.get("ORVANEL_POWER_CUT_NS") != "1":
    if os.geteuid() != 0:
        skip("needs root for loop devices")
    for tool in ("unshare", "losetup", "mkfs.ext4", "e2fsck", "strip", "mount", "fsfreeze"):
        if shutil.which(tool) is None:
            skip(f"needs {tool}")
    env = dict(os.environ, ORVANEL_POWER_CUT_NS="1")
    r = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv, env=env)
    sys.exit(r.returncode)

failures = []
seen = {}


def sh(*argv, check=True, **kw):
    r = subprocess.run(list(argv), capture_output=True, text=True, timeout=600, **kw)
    if check and r.returncode != 0:
        sys.exit(f"{argv}: exit {r.returncode}\n{r.stdout}\n{r.stderr}")
    return r


def version_of(path):
    try:
        r = subprocess.run([path, "version"], capture_output=True, text=True, timeout=120)
    except OSError as e:
        return f"<{e}>"
    return r.stdout.strip() if r.returncode == 0 else f"<exit {r.returncode}>"


tmp = tempfile.mkdtemp(dir=os.environ.get("ORVANEL_TEST_TMP"))
mnt = os.path.join(tmp, "mnt")
host = os.path.join(tmp, "host")
os.makedirs(mnt)
try:
    # Stripped, so that three engines fit the image.
    cur = os.path.join(tmp, "orvanel")
    sh("strip", "-o", cur, binary)
    base_version = version_of(cur)
    parts = base_version.split(".")
    next_version = ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])
    data = open(cur, "rb").read()
    old, new = b"\0" + base_version.encode() + b"\0", b"\0" + next_version.encode() + b"\0"
    if data.count(old) != 1:
        skip(f"the version {base_version} is not one literal in {binary}")
    nxt = os.path.join(tmp, "orvanel-next")
    with open(nxt, "wb") as f:
        f.write(data.replace(old, new))
    os.chmod(nxt, 0o755)

    # The strace check, on a plain rehearsal tree.
    if shutil.which("strace"):
        st_root = os.path.join(tmp, "strace-tree")
        sh(cur, "install", "--root", st_root, "--yes")
        log = os.path.join(tmp, "strace.log")
        sh("strace", "-f", "-y", "-o", log, "-e", "trace=openat,rename,renameat,renameat2,fsync,fdatasync", nxt,
           "upgrade", "--root", st_root, "--yes", "--no-backup")
        # "PID call(...)" once the run has more than one process, else "call(...)".
        lines = [re.sub(r"^\d+ +", "", l) for l in open(log).read().splitlines()]
        target = os.path.join(st_root, "var/lib/orvanel/upgrade.json")
        folder = os.path.dirname(target)
        renames = [i for i, l in enumerate(lines) if re.match(r'rename(at2?)?\(.*"' + re.escape(target) + '"', l)]
        if len(renames) != 2:
            failures.append(f"strace: {len(renames)} renames onto upgrade.json, not 2 (running, ok)")
        for i in renames:
            temp = re.search(r'"([^"]*/\.upgrade\.json\.[^"]*)"', lines[i])
            before = "\n".join(lines[max(0, i - 6):i])
            after = "\n".join(lines[i + 1:i + 4])
            if not temp or f'openat(' not in before or f"fsync(" not in before or temp.group(1) not in before:
                failures.append(f"strace: no temporary file written and synced before\n{before}\n{lines[i]}")
            elif not re.search(r"fsync\(\d+<" + re.escape(folder) + r">\)", after):
                failures.append(f"strace: the folder is not synced after the rename\n{lines[i]}\n{after}")

    # The live image's own file system, frozen for each copy: the loop
    # device's writes wait while it is read, so the copy is one moment. A
    # watchdog outside the test thaws it if the test is killed while frozen,
    # since the upgrade's writes would wait on it for ever.
    host_img = os.path.join(tmp, "host.img")
    os.makedirs(host)
    sh("truncate", "-s", "10G", host_img)
    sh("mkfs.ext4", "-q", "-F", host_img)
    if sh("mount", "-o", "loop", host_img, host, check=False).returncode != 0:
        skip("cannot mount a loop device here")
    subprocess.Popen(["sh", "-c", 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; fsfreeze -u "$2"', "-",
                      str(os.getpid()), host], cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, start_new_session=True)

    img0 = os.path.join(tmp, "base.img")
    img = os.path.join(host, "live.img")
    snap = os.path.join(tmp, "snap.img")
    sh("truncate", "-s", "8G", img0)
    sh("mkfs.ext4", "-q", "-F", img0)
    if sh("mount", "-o", "loop", img0, mnt, check=False).returncode != 0:
        skip("cannot mount a loop device here")
    root = os.path.join(mnt, "r")
    sh(cur, "install", "--root", root, "--yes")
    sh("umount", mnt)

    def one_run(cut_at):
        sh("cp", "--sparse=always", img0, img)
        sh("mount", "-o", "loop", img, mnt)
        start = time.monotonic()
        p = subprocess.Popen([nxt, "upgrade", "--root", root, "--yes"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, preexec_fn=ends_with_parent)
        if cut_at is not None:
            time.sleep(cut_at)
            sh("fsfreeze", "-f", host)
            try:
                sh("cp", "--sparse=always", img, snap)
            finally:
                sh("fsfreeze", "-u", host)
        p.wait()
        took = time.monotonic() - start
        sh("umount", mnt)
        return took

    took = one_run(None)
    for n in range(ROUNDS):
        at = random.uniform(0, took * 1.1)
        one_run(at)
        where = f"power cut {n + 1} at {at:.2f}s of {took:.2f}s"
        fsck = sh("e2fsck", "-fy", snap, check=False)
        if fsck.returncode not in (0, 1):
            failures.append(f"{where}: e2fsck exits {fsck.returncode}: {fsck.stdout[-400:]}")
            continue
        sh("mount", "-o", "loop", snap, mnt)
        try:
            engine = version_of(os.path.join(root, "usr/local/bin/orvanel"))
            if engine not in (base_version, next_version):
                failures.append(f"{where}: the installed engine answers {engine!r}")
            path = os.path.join(root, "var/lib/orvanel/upgrade.json")
            rec = None
            if os.path.exists(path):
                try:
                    rec = json.load(open(path))
                except ValueError as e:
                    failures.append(f"{where}: upgrade.json does not decode: {e}")
            state = f"{engine} {rec.get('outcome') if rec else 'no record'}"
            seen[state] = seen.get(state, 0) + 1
            if rec and rec.get("to_engine") == next_version:
                kept = version_of(os.path.join(root, "opt/orvanel/bin/orvanel.previous"))
                if kept != base_version:
                    failures.append(f"{where}: the record goes to {next_version}, orvanel.previous answers {kept!r}")
            if not rec or rec.get("outcome") != "ok":
                time.sleep(1.05 - (time.time() % 1))  # a new second for the backup's name
                r = sh(nxt, "upgrade", "--root", root, "--yes", check=False)
                if r.returncode != 0:
                    failures.append(f"{where}: the re-run exits {r.returncode}: {r.stderr[-600:]}")
            rec = json.load(open(path))
            kept = version_of(os.path.join(root, "opt/orvanel/bin/orvanel.previous"))
            if rec.get("outcome") != "ok" or kept != base_version or \
                    version_of(os.path.join(root, "usr/local/bin/orvanel")) != next_version:
                failures.append(f"{where}: after the re-run the record is {rec}, the kept copy {kept!r}")
        finally:
            sh("umount", mnt)
finally:
    subprocess.run(["umount", mnt], capture_output=True)
    subprocess.run(["fsfreeze", "-u", host], capture_output=True)
    subprocess.run(["umount", host], capture_output=True)
    shutil.rmtree(tmp, ignore_errors=True)

if failures:
    sys.exit("\n".join(failures))
print(f"ok: {ROUNDS} power cuts; engine and record found: {seen}")
