#!/usr/bin/env python3
"""Whether the suite's tests keep to their own: a seeded sample of the cases
of the heaviest CTest tests, each run as two copies at once on this machine
(the same uids, the same port pickers and claims, the same temp root and
ClickHouse stand-in), beside processes running as system ids (the top of
the system range, where an unclaimed useradd lands, and drawn ones). Both
copies must pass: a test that takes a machine-wide name (a uid or gid, a
port let go before its user binds it, a fixed path outside its folder, a
namespace's name) fails one of them.

  isolation_stress.py [--build DIR] [--seed N] [--seconds S] [--only TEST:CASE] [--take-ports]

The fixed cases (the classes found so far) run first, then cases drawn by
the seed (ORVANEL_GEN_SEED, else 278) until S more seconds are spent
(ORVANEL_GEN_SECONDS, else 30); CTest runs it so, scripts/generators-long
--only isolation runs it long with a random seed. A case is drawn only from
a test whose cases take a short while on average (its recorded cost in
scripts/test-costs.txt over its number of cases), so a draw stays cheap. A
failure prints the case, both copies' last lines and the line that replays
it. Exits 77 when no test binary is built.

With --take-ports (scripts/generators-long gives it) a process beside keeps
thousands of servers on ports the system picks (bind to port 0), ever new
ones, as a busy machine's other tests do: a port let go before its user
binds it is soon one of theirs (the doctor's TLS server on a port held and
let go failed both copies of every run so). CTest's run leaves it off: it
runs beside the rest of the suite, whose tests it would fail instead of
its own; the fixed cases of that class (WITH_TAKER) run there in a network
namespace of their own with a taker beside them.
"""
import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# What an isolation fault was found in: a sandbox's account on a uid a
# process outside held (userdel refused it), and a TLS server given a port
# let go before it bound it, a suite's database on the shared ClickHouse
# stand-in under a fixed name (each copy counted the other's rows too).
FIXED = [
    ("cmd_fleet_integration", "FleetIT.InstallsAndUninstallsOnTheHostInASandbox"),
    ("doctor", "EngineHealthTest.AllAddressesProbedOnLoopbackOverTLS"),
    ("jobs_api_integration", "JobsAPIIT.QueuedJob"),
    ("cluster_harness", ""),
]
# Fixed cases whose two copies run in a network namespace of their own
# beside a port taker (PORT_TAKER below), where no other test of the run
# meets it: the doctor's TLS server on a port held and let go failed both
# copies so.
WITH_TAKER = {("doctor", "EngineHealthTest.AllAddressesProbedOnLoopbackOverTLS")}
# Tests that are not a test binary's cases, run whole (case "") in a short
# form: these arguments after the test's own, which its parser takes over
# them. The partition harness named its hosts' network namespaces in the
# machine's /run/netns, so a second copy took the first's hosts over; two
# faults that write a membership and restart a node show it.
WHOLE = {"cluster_harness": ["--faults", "drain-leader,kill-leader"]}
# The heaviest tests the sample draws from, and the longest a case of
# theirs may take on average to be drawn.
HEAVIEST = 40
CASE_SECONDS = 15


def ctest_tests(build):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], capture_output=True, text=True,
                         check=True).stdout
    tests = {}
    for t in json.loads(out)["tests"]:
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        tests[t["name"]] = {"command": t.get("command", []), "props": props}
    return tests


def gtest_split(command):
    """(wrapper, binary, filter) of a CTest command that runs a test binary."""
    for i, arg in enumerate(command):
        if os.path.basename(arg).endswith("_test") and os.access(arg, os.X_OK):
            rest = command[i + 1:]
            filters = [a.split("=", 1)[1] for a in rest if a.startswith("--gtest_filter=")]
            if len(rest) != len(filters):
                return None  # other arguments: not a plain run of cases
            return command[:i], arg, filters[0] if filters else "*"
    return None


def cases_of(binary, gfilter):
    out = subprocess.run([binary, "--gtest_list_tests", "--gtest_filter=" + gfilter], capture_output=True, text=True,
                         timeout=120).stdout
    cases, suite = [], ""
    for line in out.splitlines():
        if not line.strip() or line.startswith("Running main"):
            continue
        if not line.startswith(" "):
            suite = line.split("#")[0].strip()
        else:
            name = line.split("#")[0].strip()
            if "DISABLED_" not in suite + name:
                cases.append(suite + name)
    return cases


def costs():
    out = {}
    path = os.path.join(ROOT, "scripts/test-costs.txt")
    for line in open(path):
        f = line.split()
        if len(f) == 2 and not line.startswith("#"):
            out[f[0]] = float(f[1])
    return out


def beside(rng):
    """Processes running as system uids no account of this machine has: the
    top of the range and two drawn ones. [] when this cannot run as others."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return []
    taken = {int(line.split(":")[2]) for line in open("/etc/passwd") if line.count(":") >= 3}
    ids = [999] + [i for i in rng.sample(range(100, 999), 40) if i not in taken][:2]
    procs = []
    for i in ids:
        if i in taken:
            continue
        # Until this script ends, however it ends (a parent-death signal would
        # not survive the change of ids).
        procs.append(subprocess.Popen(["setpriv", f"--reuid={i}", f"--regid={i}", "--clear-groups", "sh", "-c",
                                       'while [ -d "/proc/$0" ]; do sleep 1; done', str(os.getpid())],
                                      start_new_session=True))
    return procs


# Servers on ports bind(0) gives, held by the thousand and renewed all the
# time, until the process that started it ends.
PORT_TAKER = r"""
import collections, os, resource, socket, sys, time
parent = int(sys.argv[1])
hold = min(12000, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 200)
held = collections.deque()
full = False
while os.getppid() == parent:
    for _ in range(100):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", 0))
            s.listen(1)
        except OSError:
            s.close()
            continue
        held.append(s)
        if len(held) > hold:
            held.popleft().close()
    if not full and len(held) >= hold:
        full = True
        print(len(held), flush=True)
    time.sleep(0.01)
"""


def port_taker(prefix=()):
    """The taker, once it holds its thousands."""
    p = subprocess.Popen([*prefix, sys.executable, "-c", PORT_TAKER, str(os.getpid())], stdout=subprocess.PIPE,
                         text=True, start_new_session=True)
    p.stdout.readline()
    return p


def own_network():
    """A process holding a network namespace of its own, loopback up, until
    this script ends; None where none can be made (not root)."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
        return None
    p = subprocess.Popen(["unshare", "-n", "sh", "-c",
                          'ip link set lo up && echo up && while [ -d "/proc/$0" ]; do sleep 1; done', str(os.getpid())],
                         stdout=subprocess.PIPE, text=True, start_new_session=True)
    if p.stdout.readline().strip() == "up":
        return p
    os.killpg(p.pid, signal.SIGKILL)
    p.wait()
    return None


def run_pair(name, test, case, work, label, prefix=()):
    """Both copies' (exit status, seconds, output file), each run under prefix."""
    if name in WHOLE and not case:
        cmd = test["command"] + WHOLE[name]
    else:
        wrapper, binary, _ = gtest_split(test["command"])
        cmd = wrapper + [binary, "--gtest_filter=" + case]
    cmd = [*prefix, *cmd]
    env = dict(os.environ)
    for kv in test["props"].get("ENVIRONMENT", []):
        k, _, v = kv.partition("=")
        env[k] = v
    cwd = test["props"].get("WORKING_DIRECTORY") or None
    timeout = min(float(test["props"].get("TIMEOUT", 600)), 600)
    copies = []
    for n in (1, 2):
        out = os.path.join(work, f"{label}.{n}.log")
        f = open(out, "w")
        p = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=f, stderr=subprocess.STDOUT, start_new_session=True)
        copies.append((p, f, out, time.monotonic()))
    said = []
    for p, f, out, start in copies:
        try:
            rc = p.wait(timeout=max(1, timeout - (time.monotonic() - start)))
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            rc = p.wait()
        f.close()
        said.append((rc, time.monotonic() - start, out))
    return said


def tail(path, n=25):
    try:
        return "".join(open(path, errors="replace").readlines()[-n:])
    except OSError:
        return ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--seed", type=int, default=int(os.environ.get("ORVANEL_GEN_SEED") or 278))
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("ORVANEL_GEN_SECONDS") or 30))
    ap.add_argument("--only", default="", help="TEST:CASE, one case")
    ap.add_argument("--take-ports", action="store_true", help="servers on ports the system picks beside")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    tests = ctest_tests(a.build)
    runnable = {n: t for n, t in tests.items() if gtest_split(t["command"]) and
                not t["props"].get("FIXTURES_REQUIRED") and not t["props"].get("RUN_SERIAL")}
    if not runnable:
        print("skipped: no test binary is built in " + a.build)
        return 77
    runnable.update({n: t for n, t in tests.items() if n in WHOLE})
    if a.only:
        name, _, case = a.only.partition(":")
        if name not in runnable:
            print(f"isolation: no runnable test {name}")
            return 2
        fixed, pool = [(name, case)], []
    else:
        fixed = [(n, c) for n, c in FIXED if n in runnable]
        runnable = {n: t for n, t in runnable.items() if n not in WHOLE}  # none of them is drawn
        cost = costs()
        pool = []
        for name in sorted(runnable, key=lambda n: -cost.get(n, 0))[:HEAVIEST]:
            _, binary, gfilter = gtest_split(runnable[name]["command"])
            try:
                cases = cases_of(binary, gfilter)
            except (subprocess.SubprocessError, OSError):
                continue
            if cases and name in cost and cost[name] / len(cases) <= CASE_SECONDS:
                pool += [(name, c) for c in cases if (name, c) not in fixed]
        pool.sort()
    print(f"isolation: seed {a.seed}, {a.seconds:.0f} s, two copies of each case at once; "
          f"{len(fixed)} fixed cases and a pool of {len(pool)}", flush=True)
    work = tempfile.mkdtemp(prefix="isolation-", dir=os.environ.get("ORVANEL_TEST_TMP"))
    hogs = beside(rng)
    if hogs:
        uid = lambda p: open(f"/proc/{p.pid}/status").read().split("Uid:\t")[1].split("\t")[0]
        # Each has become its id before the first case starts.
        end = time.monotonic() + 120
        while time.monotonic() < end and any(p.poll() is None and uid(p) == "0" for p in hogs):
            time.sleep(0.05)
        print("isolation: beside processes as uids " + " ".join(uid(p) for p in hogs if p.poll() is None), flush=True)
    if a.take_ports:
        hogs.append(port_taker())
        print("isolation: beside a process taking the ports the system picks", flush=True)
    failed, ran = [], 0
    end = None
    try:
        queue = list(fixed)
        while True:
            # The draws' seconds begin after the fixed cases (the partition
            # harness alone takes half a minute).
            if not queue and end is None:
                end = time.monotonic() + a.seconds
            if not queue and not (pool and time.monotonic() < end):
                break
            name, case = queue.pop(0) if queue else pool.pop(rng.randrange(len(pool)))
            ran += 1
            beside_pair, prefix = [], ()
            netns = own_network() if (name, case) in WITH_TAKER and not a.take_ports else None
            if netns:
                prefix = ("nsenter", f"--net=/proc/{netns.pid}/ns/net", "--")
                beside_pair = [port_taker(prefix), netns]
            try:
                said = run_pair(name, tests[name], case, work, f"case{ran}", prefix)
            finally:
                for p in beside_pair:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
            # A test skips by its exit (77), both copies alike (a whole test,
            # or an integration half's wrapper without a stand-in): one
            # skipping beside the other is the other holding what it probes.
            skips = all(rc == 77 for rc, _, _ in said)
            if skips or all(rc == 0 for rc, _, _ in said):
                skipped = skips or "[  SKIPPED ]" in open(said[0][2], errors="replace").read()
                print(f"ok {name}:{case} ({said[0][1]:.0f} s, {said[1][1]:.0f} s){' skipped' if skipped else ''}"
                      f"{' in a network of its own beside a port taker' if netns else ''}", flush=True)
                continue
            failed.append((name, case))
            print(f"FAIL {name}:{case}, two copies at once:", flush=True)
            for n, (rc, secs, out) in enumerate(said, 1):
                print(f"--- copy {n}: exit {rc} after {secs:.0f} s\n{tail(out)}", flush=True)
            print(f"replay: scripts/isolation_stress.py --seed {a.seed} --only {name}:{case}", flush=True)
    finally:
        for p in hogs:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        shutil.rmtree(work, ignore_errors=True)
    print(f"isolation: {ran} cases, {len(failed)} failed (seed {a.seed})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
