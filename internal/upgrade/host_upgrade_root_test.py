#!/usr/bin/env python3
"""A host upgrade on "/" with its services running, killed after each step
line. In namespaces of its own (mounts, network, pids) this engine is
installed for real (testdata/sandbox_install.sh's host: /etc, /var,
/usr/local, /opt and /run overlays on a tmpfs, the ClickHouse and Vector
stand-ins behind the pinned paths, the fake systemctl that runs the units)
and takes one event; its services are stopped and that host kept. Each case
then runs in namespaces of its own over a fresh overlay of the kept host:
the services start, the engine reporting the next version upgrades it and
is killed (SIGKILL, its process group) right after its k-th step line.
After the kill the installed engine is a whole old or new one, upgrade.json
decodes and the kept copy is the old engine whenever the record goes to
the new one; the same command again then ends with the record "ok", the
new engine installed and running (healthz answers, its process runs the
installed file), the kept copy the old engine and the event still there.

  host_upgrade_root_test.py ORVANEL_BINARY [--points all|K,K,...]

CI runs the default points (a few spread over the run); --points all kills
after every step line. Exits 77 (skipped) without root, namespaces,
overlayfs or the stand-ins.
"""
import argparse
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
from free_port import held_ids  # noqa: E402

MARK = "ORVANEL_UPGRADE_ROOT_INSIDE"
SRC = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(SRC))
FAKE_SYSTEMD = os.path.join(TOP, "cmd/orvanel/testdata/fake-systemd")
DIRS = ("/etc", "/var", "/usr/local", "/opt", "/run")
UNITS = ("orvanel-clickhouse.service", "orvanel-helper.service", "orvanel-vector.service", "orvanel.service")
EVENT = "upgrade-root-event-5d2c"
# The step lines at which CI kills: once the kept copy is made, once the new
# engine is in place, while ClickHouse and while the engine start.
DEFAULT_POINTS = (3, 10, 16, 18)


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(77)


def sh(*argv, check=True, timeout=600, **kw):
    r = subprocess.run(list(argv), capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        sys.exit(f"{argv}: exit {r.returncode}\n{r.stdout}\n{r.stderr}")
    return r


def version_of(path):
    try:
        r = subprocess.run([path, "version"], capture_output=True, text=True, timeout=120)
    except OSError as e:
        return f"<{e}>"
    return r.stdout.strip() if r.returncode == 0 else f"<exit {r.returncode}>"


def overlay(work):
    """Each of DIRS under an overlay whose upper layer is on a tmpfs in work."""
    ov = os.path.join(work, "ov")
    os.makedirs(ov, exist_ok=True)
    sh("mount", "-t", "tmpfs", "tmpfs", ov)
    for d in DIRS:
        name = d.replace("/", "_")
        os.makedirs(f"{ov}/u{name}")
        os.makedirs(f"{ov}/w{name}")
        sh("mount", "-t", "overlay", "overlay", "-o", f"lowerdir={d},upperdir={ov}/u{name},workdir={ov}/w{name}", d)


def enter(work):
    sh("ip", "link", "set", "lo", "up")
    sh("mount", "--make-rprivate", "/")
    overlay(work)
    # The install's accounts take ids of the block the outer run holds, which
    # no process outside runs as (userdel, and every process's signals, look
    # across the machine).
    first, last = os.environ["ORVANEL_SANDBOX_IDS"].split()
    defs = [l for l in open("/etc/login.defs") if not re.match(r"\s*SYS_[UG]ID_M(AX|IN)\s", l)]
    defs += [f"SYS_{k}ID_{m} {v}\n" for k in "UG" for m, v in (("MIN", first), ("MAX", last))]
    with open("/etc/login.defs", "w") as f:
        f.writelines(defs)
    os.environ["PATH"] = FAKE_SYSTEMD + ":" + os.environ["PATH"]


def wait_for(what, fn, timeout=180):
    end = time.time() + timeout
    while time.time() < end:
        if fn():
            return True
        time.sleep(0.2)
    return False


def healthy():
    # short wait: one look of wait_for's
    r = subprocess.run(["curl", "-sS", "--max-time", "5", "--cacert", "/etc/orvanel/tls/ca.crt",
                        "https://localhost/healthz"], capture_output=True, text=True)
    return r.stdout.strip() == "ok"


def events():
    # short wait: one look of wait_for's
    r = subprocess.run(["curl", "-sS", "--max-time", "5", "-u", "probe:probe", "http://127.0.0.1:8123/",
                        "--data-binary", f"SELECT count() FROM orvanel.events WHERE _raw LIKE '%{EVENT}%'"],
                       capture_output=True, text=True)
    return r.stdout.strip()


def service_log(unit):
    try:
        return open(f"/run/fake-systemd/{unit}.log").read()[-1500:]
    except OSError:
        return "(no log)"


def base_host(binary, standin, vector, work):
    """Installed, one event in, services stopped: the host every case starts from."""
    os.makedirs("/run/systemd/system", exist_ok=True)
    os.makedirs("/opt/orvanel/bin", exist_ok=True)
    # The stand-in's backups disk where the host's ClickHouse has it, which
    # the pre-upgrade backup reads the copy from.
    with open("/opt/orvanel/bin/clickhouse-engine.xml", "w") as f:
        f.write("<clickhouse>\n  <storage_configuration>\n    <disks><backups><type>local</type>"
                "<path>/var/lib/orvanel/clickhouse-backups/</path></backups></disks>\n  </storage_configuration>\n"
                "  <backups><allowed_disk>backups</allowed_disk>"
                "<allowed_path>/var/lib/orvanel/clickhouse-backups/</allowed_path></backups>\n</clickhouse>\n")
    with open("/opt/orvanel/bin/clickhouse", "w") as f:
        f.write(f"#!/bin/sh\nexec {standin} --port 8123 --path /var/lib/orvanel/clickhouse "
                f"--users-file /etc/orvanel/clickhouse/users.xml --user probe:probe "
                f"--config-file /opt/orvanel/bin/clickhouse-engine.xml\n")
    with open("/opt/orvanel/bin/vector", "w") as f:
        f.write(f'#!/bin/sh\nexec {vector} "$@"\n')
    for p in ("/opt/orvanel/bin/clickhouse", "/opt/orvanel/bin/vector"):
        os.chmod(p, 0o755)
    with open("/opt/orvanel/bin/versions.json", "w") as f:
        f.write('{\n  "clickhouse": "26.8.34.13",\n  "vector": "0.61.0"\n}')
    r = sh(binary, "install", "--yes", "--addr", "127.0.0.1:443", check=False)
    if r.returncode != 0:
        sys.exit(f"the install: exit {r.returncode}\n{r.stderr[-3000:]}\n{service_log('orvanel.service')}")
    secrets = json.load(open("/var/lib/orvanel/engine/vector/secrets.json"))
    token = next(v for k, v in sorted(secrets.items()) if "hec" in k)
    r = sh("curl", "-sS", "--max-time", "120", "-H", f"Authorization: Splunk {token}",
           "http://127.0.0.1:8088/services/collector", "-d", json.dumps({"event": EVENT, "sourcetype": "test"}))
    if '"code":0' not in r.stdout:
        sys.exit(f"the event was not taken: {r.stdout} {r.stderr}")
    if not wait_for("the event", lambda: events() == "1"):
        sys.exit(f"the event did not reach the events table:\n{service_log('orvanel-vector.service')}")
    sh("systemctl", "stop", *reversed(UNITS))


def start_services():
    for u in UNITS:
        sh("systemctl", "start", u)
    if not wait_for("healthz", healthy):
        sys.exit(f"the kept host's engine did not come up:\n{service_log('orvanel.service')}")


def record():
    path = "/var/lib/orvanel/upgrade.json"
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)  # a half-written record fails here


def killed_run(argv, after):
    """argv in a process group of its own, killed right after its after-th
    step line (0: never); (step lines seen, output)."""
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
    return seen, "".join(lines), p.returncode


def running_engine():
    """What orvanel.service runs: the installed file (not one replaced since)."""
    try:
        pid = open("/run/fake-systemd/orvanel.service.pid").read().strip()
        return os.readlink(f"/proc/{pid}/exe")
    except OSError as e:
        return f"<{e}>"


def one_case(nxt, base_version, next_version, k):
    """One kill point on a fresh copy of the kept host; the failures."""
    failures = []
    start_services()
    seen, out, code = killed_run([nxt, "upgrade", "--yes"], k)
    where = f"killed after step line {k}" if k else "uninterrupted"
    if k and seen != k:
        return [f"{where}: the run printed only {seen} step lines (exit {code}):\n{out[-2000:]}"], seen, out
    if k:
        where += f" ({[l for l in out.splitlines() if l.startswith('==> ')][-1]})"
    engine = version_of("/usr/local/bin/orvanel")
    if engine not in (base_version, next_version):
        failures.append(f"{where}: the installed engine answers {engine!r}")
    try:
        rec = record()
    except ValueError as e:
        return failures + [f"{where}: upgrade.json does not decode: {e}"], seen, out
    if rec and rec.get("to_engine") == next_version and \
            version_of("/opt/orvanel/bin/orvanel.previous") != base_version:
        failures.append(f"{where}: the record goes to {next_version}, the kept copy answers "
                        f"{version_of('/opt/orvanel/bin/orvanel.previous')!r}")
    if k:
        time.sleep(1.05 - (time.time() % 1))  # a new second for a second pre-upgrade backup's name
        r = sh(nxt, "upgrade", "--yes", check=False)
        if r.returncode != 0:
            return failures + [f"{where}: the run again exits {r.returncode}:\n{r.stderr[-2500:]}"], seen, out
        out = r.stderr
    rec = record()
    if not rec or rec.get("outcome") != "ok" or rec.get("from_engine") != base_version or \
            rec.get("to_engine") != next_version:
        failures.append(f"{where}: the record at the end is {rec}")
    for path, want in (("/usr/local/bin/orvanel", next_version), ("/opt/orvanel/bin/orvanel.previous", base_version)):
        if version_of(path) != want:
            failures.append(f"{where}: {path} answers {version_of(path)!r}, not {want}")
    if not wait_for("healthz", healthy, 120):
        failures.append(f"{where}: the engine does not answer after the upgrade:\n{service_log('orvanel.service')}")
    elif running_engine() != "/usr/local/bin/orvanel":
        failures.append(f"{where}: orvanel.service runs {running_engine()!r}, not the installed engine")
    if not wait_for("the event", lambda: events() == "1"):
        failures.append(f"{where}: the event before the upgrade is counted {events()!r} times")
    if f"  Upgraded: engine {base_version} -> {next_version}" not in out:
        failures.append(f"{where}: the last run does not say it upgraded:\n{out[-1500:]}")
    return failures, seen, out


def inside(args):
    work = os.environ["ORVANEL_UPGRADE_ROOT_WORK"]
    enter(os.path.join(work, "base" if os.environ[MARK] == "base" else f"case{os.environ[MARK]}"))
    binary, nxt = os.path.join(work, "orvanel"), os.path.join(work, "orvanel-next")
    base_version, next_version = version_of(binary), version_of(nxt)
    if os.environ[MARK] == "base":
        base_host(binary, args.standin, args.vector, work)
        # Each case in namespaces of its own over this host, which stays as it is.
        steps, failed, k = 0, [], 0
        points = [0] + args.points
        while points:
            k = points.pop(0)
            start = time.monotonic()
            r = subprocess.run(["unshare", "-m", "-n", "-p", "-f", "--mount-proc", sys.executable,
                                os.path.abspath(__file__)] + sys.argv[1:],
                               env=dict(os.environ, **{MARK: str(k)}), capture_output=True, text=True, timeout=900)
            said = (r.stdout + r.stderr).rstrip()
            if k == 0:
                try:
                    steps = int(said.splitlines()[-1].split()[0])
                except (ValueError, IndexError):
                    sys.exit(f"the uninterrupted upgrade failed:\n{said}")
                print(f"uninterrupted: {steps} step lines, {time.monotonic() - start:.0f} s", flush=True)
                print("\n".join(said.splitlines()[:-1]), flush=True)
                if args.all:
                    args.points = list(range(1, steps + 1))
                    points = args.points[:]
                continue
            if k > steps:
                print(f"kill after step line {k}: the run has only {steps}", flush=True)
                continue
            print(f"kill after step line {k}: {'ok' if r.returncode == 0 else 'FAILED'}, "
                  f"{time.monotonic() - start:.0f} s", flush=True)
            if r.returncode != 0:
                failed.append(said)
        if failed:
            sys.exit("\n".join(failed))
        print(f"ok: the upgrade on \"/\" killed after step lines {args.points} of {steps}, each run again to "
              f"{next_version}")
        return
    k = int(os.environ[MARK])
    failures, seen, out = one_case(nxt, base_version, next_version, k)
    if failures:
        sys.exit("\n".join(failures))
    if k == 0:
        print("".join(f"  {i + 1:2}  {l}\n" for i, l in enumerate(l for l in out.splitlines() if l.startswith("==> "))),
              end="")
    print(f"{seen} step lines")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--points", default=",".join(map(str, DEFAULT_POINTS)))
    ap.add_argument("--standin", default="")
    ap.add_argument("--vector", default=os.environ.get("ORVANEL_VECTOR_BINARY", ""))
    args = ap.parse_args()
    args.all = args.points == "all"
    args.points = [] if args.all else [int(p) for p in args.points.split(",") if p]
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(args.binary))))
    args.standin = args.standin or os.path.join(build, "standins/clickhouse/clickhouse-standin")
    args.vector = args.vector or os.path.join(build, "standins/vector/vector")
    if os.environ.get(MARK):
        inside(args)
        return
    if os.geteuid() != 0:
        skip("needs root (namespaces, overlayfs, useradd)")
    for tool in ("unshare", "setpriv", "ip", "curl", "useradd"):
        if not shutil.which(tool):
            skip(f"needs {tool}")
    for path in (args.standin, args.vector):
        if not os.access(path, os.X_OK):
            skip(f"{path} is not built")
    if sh("unshare", "-m", "-n", "-p", "-f", "--mount-proc", "true", check=False).returncode != 0:
        skip("no mount, network and pid namespaces here")
    work = tempfile.mkdtemp(prefix="upgrade-root-", dir=os.environ.get("ORVANEL_TEST_TMP"))
    os.chmod(work, 0o755)
    try:
        binary = os.path.join(work, "orvanel")
        shutil.copy(args.binary, binary)
        base_version = version_of(binary)
        parts = base_version.split(".")
        next_version = ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])
        data = open(binary, "rb").read()
        old, new = b"\0" + base_version.encode() + b"\0", b"\0" + next_version.encode() + b"\0"
        if data.count(old) != 1 or len(old) != len(new):
            skip(f"the version {base_version} is not one literal in {args.binary}")
        with open(os.path.join(work, "orvanel-next"), "wb") as f:
            f.write(data.replace(old, new))
        os.chmod(os.path.join(work, "orvanel-next"), 0o755)
        start = time.monotonic()
        first, last, _held = held_ids(4)
        r = subprocess.run(["unshare", "-m", "-n", "-p", "-f", "--mount-proc", sys.executable,
                            os.path.abspath(__file__)] + sys.argv[1:],
                           env=dict(os.environ, **{MARK: "base", "ORVANEL_UPGRADE_ROOT_WORK": work,
                                                   "ORVANEL_SANDBOX_IDS": f"{first} {last}"}))
        print(f"{time.monotonic() - start:.0f} s in all")
        sys.exit(r.returncode)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
