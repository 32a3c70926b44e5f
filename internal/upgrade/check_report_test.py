#!/usr/bin/env python3
"""orvanel upgrade --check --json on rehearsal trees: the report matches its
golden file, and jq -e '.ok' agrees with the command's exit status."""
import json
import os
import subprocess
import sys
import tempfile

binary = sys.argv[1]
here = os.path.dirname(os.path.abspath(__file__))


def write(root, rel, text, mode=0o644):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def tree(root, engine):
    write(root, "etc/orvanel/install.json",
          json.dumps({"engine_version": engine, "clickhouse_version": "24.8.1.1", "vector_version": "0.58.0"}))
    write(root, "opt/orvanel/bin/versions.json", json.dumps({"clickhouse": "24.8.2.3"}))
    write(root, "var/lib/orvanel/engine/retention.json", '{"default_days":20000,"indexes":{"web":30000}}')
    write(root, "opt/orvanel/bin/orvanel.previous", "#!/bin/sh\necho 1.5.0\n", 0o755)
    write(root, "var/lib/orvanel/upgrade.json", json.dumps({
        "at": "2026-12-01T09:30:00Z", "from_engine": "1.5.0", "to_engine": "1.6.2", "outcome": "running"}))
    write(root, "etc/orvanel/cluster.json", json.dumps({
        "id": "0123456789ab", "name": "prod", "created": "2026-01-01T00:00:00Z", "interserver": "",
        "nodes": [{"name": "n1", "addr": "10.0.0.1", "roles": ["data", "engine"], "keeper_id": 1, "shard": 1,
                   "added": "2026-01-01T00:00:00Z"}],
        "this": "n1"}))


def check(root):
    run = subprocess.run([binary, "upgrade", "--check", "--json", "--root", root], capture_output=True, text=True)
    jq = subprocess.run(["jq", "-e", ".ok"], input=run.stdout, capture_output=True, text=True)
    if (run.returncode == 0) != (jq.returncode == 0):
        sys.exit(f"exit {run.returncode} but jq -e .ok exits {jq.returncode}:\n{run.stdout}")
    return run


version = subprocess.run([binary, "version"], capture_output=True, text=True, check=True).stdout.strip()
failures = []
with tempfile.TemporaryDirectory(dir=os.environ.get("ORVANEL_TEST_TMP")) as tmp:
    ok_root = os.path.join(tmp, "ok")
    tree(ok_root, "1.6.2")
    run = check(ok_root)
    with open(os.path.join(here, "testdata/check-report.golden.json")) as f:
        want = f.read().replace("@ROOT@", ok_root).replace("@BINARY@", version)
    if run.returncode != 0 or run.stdout != want:
        failures.append(f"report (exit {run.returncode}) differs from the golden file:\n{run.stdout}\n{run.stderr}")

    # An installed engine newer than this binary: a refused downgrade.
    bad_root = os.path.join(tmp, "downgrade")
    tree(bad_root, "99.0.0")
    run = check(bad_root)
    report = json.loads(run.stdout)
    if run.returncode != 1 or report["ok"] is not False or run.stderr != "error: the upgrade would be refused\n":
        failures.append(f"downgrade: exit {run.returncode}, ok {report['ok']}, stderr {run.stderr!r}")
    engine = [c for c in report["checks"] if c["name"] == "engine"]
    if not engine or engine[0]["status"] != "fail":
        failures.append(f"downgrade: engine row {engine}")
for args, code, says in [
        (["upgrade", "foo"], 2, 'error: unexpected argument "foo"; usage: orvanel upgrade [--check [--json]]'),
        (["upgrade", "--staged", "1.9.1", "--rollback"], 2,
         "error: --staged runs an upgrade; a rollback runs with the binary that is installed: orvanel upgrade "
         "--rollback")]:
    run = subprocess.run([binary] + args, capture_output=True, text=True)
    if run.returncode != code or not run.stderr.startswith(says):
        failures.append(f"{args}: exit {run.returncode}, {run.stderr!r}")
if failures:
    sys.exit("\n".join(failures))
print("ok")
