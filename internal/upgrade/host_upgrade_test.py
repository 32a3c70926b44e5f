#!/usr/bin/env python3
"""A rehearsal tree installed by this engine (as 1.9.0) upgraded by the same
engine reporting 1.9.1, then rolled back; and both runs killed (the whole
process group, SIGKILL) after each step line they print. After every kill the
installed engine is a whole 1.9.0 or 1.9.1, upgrade.json decodes, and the kept
copy is 1.9.0 whenever the record goes to 1.9.1; a re-run then gives the tree
of an uninterrupted run, and a rollback the tree of before.

  host_upgrade_test.py ORVANEL_BINARY
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The tests' children end with them (scripts/child_life.py); no __pycache__
# left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "../..", "scripts"))
from child_life import ends_with_parent  # noqa: E402

binary = sys.argv[1]
failures = []


def version_of(path):
    try:
        run = subprocess.run([path, "version"], capture_output=True, text=True, timeout=120)
    except OSError as e:
        return f"<{e}>"
    return run.stdout.strip() if run.returncode == 0 else f"<exit {run.returncode}>"


base_version = version_of(binary)
parts = base_version.split(".")
next_version = ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])


def make_next(dst):
    # The same engine reporting the next version: its one version literal
    # changed in a copy.
    data = open(binary, "rb").read()
    old, new = b"\0" + base_version.encode() + b"\0", b"\0" + next_version.encode() + b"\0"
    if data.count(old) != 1 or len(old) != len(new):
        print(f"SKIP: the version {base_version} is not one literal in {binary}")
        sys.exit(77)
    with open(dst, "wb") as f:
        f.write(data.replace(old, new))
    os.chmod(dst, 0o755)


def run(argv, stdin=""):
    return subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=300)


def must(argv, what):
    r = run(argv)
    if r.returncode != 0:
        sys.exit(f"{what}: exit {r.returncode}\n{r.stdout}\n{r.stderr}")
    return r


SEALED = re.compile(r"enc(:|%3A)v1(:|%3A)[A-Za-z0-9_\-]+")
# What a killed atomic write leaves: its temporary file beside the target.
LEFTOVER = re.compile(r"(^|/)\.[^/]+\.[0-9a-f]+$|\.part$|\.tmp$")
SKIP_FILES = {"var/lib/orvanel/upgrade.json", "var/lib/orvanel/upgrade-history.jsonl",
              "var/lib/orvanel/backup-index.json", "var/lib/orvanel/engine/audit/audit.jsonl",
              "var/lib/orvanel/engine/install-summary.json", "opt/orvanel/bin/orvanel.previous",
              "var/lib/orvanel/backup-status.json"}
SKIP_DIRS = ("var/log/", "var/lib/orvanel/backups/")


def snapshot(root, tmp):
    """Every file's mode and content, less the run's own records, logs,
    backups, times and sealed values (sealed again with a fresh nonce)."""
    out = {}
    for d, dirs, files in os.walk(root):
        for name in files:
            path = os.path.join(d, name)
            rel = os.path.relpath(path, root)
            if rel in SKIP_FILES or rel.startswith(SKIP_DIRS) or LEFTOVER.search(rel):
                continue
            st = os.lstat(path)
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
                continue
            data = open(path, "rb").read()
            if rel == "usr/local/bin/orvanel":
                data = version_of(path).encode()
            elif rel == "opt/orvanel/bin/versions.json" and json.loads(data or b"{}") == {}:
                continue
            else:
                try:
                    # A tree copied to another root keeps the paths it was
                    # installed with where the installer keeps what it finds.
                    text = SEALED.sub("enc:v1:*", re.sub(re.escape(tmp) + r"/[a-z0-9]+", "@ROOT@", data.decode()))
                    text = re.sub(r'"updated_at": ?"[^"]*"', '"updated_at": "*"', text)
                    data = text.encode()
                except UnicodeDecodeError:
                    pass
            out[rel] = (oct(st.st_mode), data)
    return out


def differs(a, b):
    keys = sorted(set(a) | set(b))
    return [k for k in keys if a.get(k) != b.get(k)]


def record(root):
    path = os.path.join(root, "var/lib/orvanel/upgrade.json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)  # a half-written record fails here


def killed_run(argv, after):
    """Runs argv in its own process group and kills the group right after
    the after-th step line; gives whether it was killed and the lines."""
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                         start_new_session=True, preexec_fn=ends_with_parent)
    seen, lines = 0, []
    for raw in p.stdout:
        line = raw.decode(errors="replace")
        lines.append(line)
        if line.startswith("==> "):
            seen += 1
            if seen == after:
                os.killpg(p.pid, signal.SIGKILL)
                break
    p.stdout.close()
    p.wait()
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    return seen == after, lines


def invariants(root, where):
    engine = version_of(os.path.join(root, "usr/local/bin/orvanel"))
    if engine not in (base_version, next_version):
        failures.append(f"{where}: the installed engine answers {engine!r}")
    try:
        rec = record(root)
    except ValueError as e:
        failures.append(f"{where}: upgrade.json does not decode: {e}")
        return None
    if rec and rec.get("to_engine") == next_version:
        kept = version_of(os.path.join(root, "opt/orvanel/bin/orvanel.previous"))
        if kept != base_version:
            failures.append(f"{where}: the record goes to {next_version} while orvanel.previous answers {kept!r}")
    return rec


def steps(lines):
    return sum(1 for l in lines if l.startswith("==> "))


with tempfile.TemporaryDirectory(dir=os.environ.get("ORVANEL_TEST_TMP")) as tmp:
    nxt = os.path.join(tmp, "orvanel-" + next_version)
    make_next(nxt)
    base = os.path.join(tmp, "base")
    must([binary, "install", "--root", base, "--yes"], "the install")
    before = snapshot(base, tmp)

    # The whole way, uninterrupted.
    golden = os.path.join(tmp, "golden")
    shutil.copytree(base, golden, symlinks=True)
    up = must([nxt, "upgrade", "--root", golden, "--yes"], "the upgrade")
    rec = record(golden)
    if rec["outcome"] != "ok" or rec["from_engine"] != base_version or rec["to_engine"] != next_version:
        failures.append(f"upgrade record {rec}")
    hist = open(os.path.join(golden, "var/lib/orvanel/upgrade-history.jsonl")).read().splitlines()
    if len(hist) != 1 or json.loads(hist[0])["kind"] != "upgrade":
        failures.append(f"history after the upgrade: {hist}")
    if version_of(os.path.join(golden, "opt/orvanel/bin/orvanel.previous")) != base_version:
        failures.append("orvanel.previous is not the engine of before")
    if f"  Back to {base_version} if need be: sudo orvanel upgrade --rollback\n" not in up.stderr:
        failures.append(f"upgrade's last line:\n{up.stderr[-400:]}")
    after = snapshot(golden, tmp)
    up_steps = steps(up.stderr.splitlines(keepends=True))

    rolled = os.path.join(tmp, "rolled")
    shutil.copytree(golden, rolled, symlinks=True)
    rb = must([os.path.join(rolled, "usr/local/bin/orvanel"), "upgrade", "--rollback", "--root", rolled, "--yes"],
              "the rollback")
    if record(rolled)["outcome"] != "rolled-back":
        failures.append(f"rollback record {record(rolled)}")
    if f"\n  Rolled back to engine {base_version}, ClickHouse 26.8.34.13, Vector 0.61.0.\n" not in rb.stderr:
        failures.append(f"rollback's result line:\n{rb.stderr[-600:]}")
    bad = differs(before, snapshot(rolled, tmp))
    if bad:
        failures.append(f"the rolled-back tree differs from the install of before in {bad}")
    rb_steps = steps(rb.stderr.splitlines(keepends=True))
    again = run([os.path.join(rolled, "usr/local/bin/orvanel"), "upgrade", "--rollback", "--root", rolled, "--yes"])
    if again.returncode != 1 or "was rolled back already" not in again.stderr:
        failures.append(f"a second rollback: exit {again.returncode} {again.stderr!r}")

    # Upgraded, then again to the same version, then rolled back: the second
    # run changes nothing and says so (a kill's leftovers aside, which go and
    # are named), and the host runs the first version again.
    twice = os.path.join(tmp, "twice")
    shutil.copytree(golden, twice, symlinks=True)
    left = [os.path.join(twice, "opt/orvanel/bin/orvanel.previous.part"),
            os.path.join(twice, "var/cache/orvanel/clickhouse-common-static.tgz.part")]
    for path in left:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"\0" * 4096)
        os.utime(path, (time.time() - 60, time.time() - 60))
    r = run([nxt, "upgrade", "--root", twice, "--yes"])
    if r.returncode != 0 or \
            f"\n  Nothing to upgrade: engine {next_version} runs here already; nothing was changed" not in r.stderr:
        failures.append(f"the upgrade run again: exit {r.returncode}: {r.stderr[-800:]}")
    for path in left:
        if os.path.exists(path) or f"removed {path} (" not in r.stderr:
            failures.append(f"the upgrade run again left {path} or did not say so: {r.stderr[-800:]}")
    if version_of(os.path.join(twice, "opt/orvanel/bin/orvanel.previous")) != base_version:
        failures.append("the upgrade run again replaced the kept copy of the engine of before")
    if record(twice) != record(golden):
        failures.append(f"the upgrade run again rewrote the record: {record(twice)}")
    r = run([os.path.join(twice, "usr/local/bin/orvanel"), "upgrade", "--rollback", "--root", twice, "--yes"])
    if r.returncode != 0 or version_of(os.path.join(twice, "usr/local/bin/orvanel")) != base_version or \
            f"\n  Rolled back to engine {base_version}," not in r.stderr:
        failures.append(f"upgrade, again, rollback: exit {r.returncode}, the engine answers "
                        f"{version_of(os.path.join(twice, 'usr/local/bin/orvanel'))!r}: {r.stderr[-800:]}")
    shutil.rmtree(twice)

    # Answers, flags and arguments.
    for stdin, argv, code, says, upgraded in [
            ("", [], 1, "error: cancelled\n", False),
            ("n\n", [], 1, "error: cancelled\n", False),
            (" YES \n", [], 0, "Proceed? [y/N] ", True),
            ("yes please\n", [], 0, "Proceed? [y/N] ", True),
            ("", ["--yes", "--expect", "0.1.0"], 0, "  Back to ", True),
            ("", ["--no-such-flag"], 1, "-no-backup\n", False),
            ("", ["--yes", "now"], 2, 'error: unexpected argument "now"; usage: orvanel upgrade ', False)]:
        root = os.path.join(tmp, "answers")
        shutil.rmtree(root, ignore_errors=True)
        shutil.copytree(base, root, symlinks=True)
        r = run([nxt, "upgrade", "--root", root] + argv, stdin)
        rec = record(root)
        if r.returncode != code or says not in r.stderr or bool(rec and rec["outcome"] == "ok") != upgraded:
            failures.append(f"answer {stdin!r} {argv}: exit {r.returncode}, record {rec}: {r.stderr[-600:]}")
        if not upgraded and rec is not None:
            failures.append(f"answer {stdin!r} {argv}: wrote {rec}")

    # The upgrade killed after each step line.
    for k in range(1, up_steps + 1):
        root = os.path.join(tmp, f"up{k}")
        shutil.copytree(base, root, symlinks=True)
        was, lines = killed_run([nxt, "upgrade", "--root", root, "--yes"], k)
        where = f"upgrade killed after step line {k} ({lines[-1].strip() if lines else '-'})"
        rec = invariants(root, where)
        if not rec or rec.get("outcome") != "ok" or rec.get("to_engine") != next_version:
            # At once: the pre-upgrade backup of this second may be there already.
            r = run([nxt, "upgrade", "--root", root, "--yes"])
            if r.returncode != 0:
                failures.append(f"{where}: the re-run exits {r.returncode}: {r.stderr[-800:]}")
                continue
        invariants(root, where + ", then run again")
        bad = differs(after, snapshot(root, tmp))
        if bad:
            failures.append(f"{where}: the re-run's tree differs in {bad}")
        r = run([os.path.join(root, "usr/local/bin/orvanel"), "upgrade", "--rollback", "--root", root, "--yes"])
        bad = differs(before, snapshot(root, tmp))
        if r.returncode != 0 or bad:
            failures.append(f"{where}: the rollback (exit {r.returncode}) leaves differences in {bad}: "
                            f"{r.stderr[-800:]}")
        shutil.rmtree(root)

    # The rollback killed after each step line, its install run's included.
    for k in range(1, rb_steps + 1):
        root = os.path.join(tmp, f"rb{k}")
        shutil.copytree(golden, root, symlinks=True)
        was, lines = killed_run([os.path.join(root, "usr/local/bin/orvanel"), "upgrade", "--rollback", "--root",
                                 root, "--yes"], k)
        where = f"rollback killed after step line {k} ({lines[-1].strip() if lines else '-'})"
        rec = invariants(root, where)
        engine = version_of(os.path.join(root, "usr/local/bin/orvanel"))
        if rec and engine == base_version and rec.get("outcome") == "ok":
            failures.append(f"{where}: {base_version} is installed while the record says ok, "
                            f"{rec.get('from_engine')} -> {rec.get('to_engine')}")
        if not rec or rec.get("outcome") != "rolled-back":
            r = run([os.path.join(root, "usr/local/bin/orvanel"), "upgrade", "--rollback", "--root", root, "--yes"])
            if r.returncode != 0:
                failures.append(f"{where}: the re-run exits {r.returncode}: {r.stderr[-800:]}")
                continue
        bad = differs(before, snapshot(root, tmp))
        if bad:
            failures.append(f"{where}: the tree differs from the install of before in {bad}")
        shutil.rmtree(root)

if failures:
    sys.exit("\n".join(failures))
print(f"ok: upgrade killed at {up_steps} step lines, rollback at {rb_steps}")
