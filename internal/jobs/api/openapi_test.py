#!/usr/bin/env python3
"""The jobs API's OpenAPI document: valid by openapi-spec-validator, and true
to the engine's answers by a property-based run (schemathesis) over the jobs
paths with an API token, deterministic (fixed seed and count) and bounded.

    openapi_test.py --orvanel build/cmd/orvanel/orvanel --document internal/jobs/api/openapi/openapi.json

The run needs the ClickHouse stand-in (ORVANEL_TEST_CLICKHOUSE, as
ORVANEL_TEST_CLICKHOUSE_USER); the tools come from the environment
scripts/setup.d/python-test makes. Skipped (77) without either.
"""
import argparse
import json
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

# The tests' children end with them (scripts/child_life.py); no __pycache__
# left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "../../..", "scripts"))
from child_life import ends_with_parent  # noqa: E402

SKIP = 77
VENV = os.environ.get("ORVANEL_TEST_VENV") or os.path.expanduser("~/.cache/orvanel-venv/test")

try:
    from openapi_spec_validator import validate
except ImportError:
    python = os.path.join(VENV, "bin", "python")
    if os.path.realpath(sys.prefix) != os.path.realpath(VENV) and os.access(python, os.X_OK):
        os.execv(python, [python] + sys.argv)
    print(f"openapi-spec-validator is not installed (run scripts/setup to make {VENV}); skipped")
    sys.exit(SKIP)


# The shared claimed picker: an ephemeral port could meet another test's.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../..", "scripts"))
from free_port import free_port  # noqa: E402


def call(base, method, path, body=None, headers=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(base + path, data=data, method=method, headers=dict(headers or {}))
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.status, r.headers, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, e.headers, json.loads(e.read() or b"null")


def dsn():
    url = os.environ["ORVANEL_TEST_CLICKHOUSE"]
    user = os.environ.get("ORVANEL_TEST_CLICKHOUSE_USER")
    if not user:
        return url
    p = urllib.parse.urlsplit(url)
    pw = urllib.parse.quote(os.environ.get("ORVANEL_TEST_CLICKHOUSE_PASSWORD", ""), safe="")
    return urllib.parse.urlunsplit((p.scheme, f"{user}:{pw}@{p.netloc}", p.path, p.query, p.fragment))


def clickhouse(sql):
    """Runs sql on the test stand-in as the tests' account."""
    headers = {}
    if os.environ.get("ORVANEL_TEST_CLICKHOUSE_USER"):
        headers = {"X-ClickHouse-User": os.environ["ORVANEL_TEST_CLICKHOUSE_USER"],
                   "X-ClickHouse-Key": os.environ.get("ORVANEL_TEST_CLICKHOUSE_PASSWORD", "")}
    req = urllib.request.Request(os.environ["ORVANEL_TEST_CLICKHOUSE"] + "/", data=sql.encode(), headers=headers)
    with urllib.request.urlopen(req, timeout=120) as r:
        r.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orvanel", required=True)
    ap.add_argument("--document", required=True)
    args = ap.parse_args()
    args.document = os.path.abspath(args.document)

    with open(args.document) as f:
        doc = json.load(f)
    validate(doc)
    print("the document is valid OpenAPI")

    if not os.environ.get("ORVANEL_TEST_CLICKHOUSE"):
        print("ORVANEL_TEST_CLICKHOUSE is not set; the run over the API is skipped")
        return SKIP
    base_tmp = os.environ.get("ORVANEL_TEST_TMP") or tempfile.gettempdir()
    os.makedirs(base_tmp, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="openapi-", dir=base_tmp)
    port = free_port()
    db = f"openapi_{secrets.token_hex(6)}"
    env = {"PATH": "/usr/bin:/bin", "HOME": folder, "ORVANEL_DATA": os.path.join(folder, "data"),
           "ORVANEL_ADDR": f"127.0.0.1:{port}", "ORVANEL_CH_DSN": dsn()}
    # The events table the searches read (empty).
    subprocess.run([args.orvanel, "dev", "load", "--schema-only", "--db", db, "--dsn", dsn()], env=env, check=True,
                   stdout=subprocess.DEVNULL, timeout=120)
    log_path = os.path.join(folder, "engine.log")
    log = open(log_path, "w")
    engine = subprocess.Popen([args.orvanel, "serve", "--db", db], env=env, stdout=log, stderr=subprocess.STDOUT, preexec_fn=ends_with_parent)
    base = f"http://127.0.0.1:{port}"
    try:
        text = ""
        # A deadline, not a count of looks: a loaded machine's engine may take
        # longer than thirty seconds to listen.
        end = time.monotonic() + 120
        while time.monotonic() < end:
            text = open(log_path).read()
            if "msg=listening" in text or engine.poll() is not None:
                break
            time.sleep(0.1)
        assert "msg=listening" in text, text
        password = re.search(r"password: (\S+)", text).group(1)
        # Sign in, change the first password, make a token.
        req = urllib.request.Request(base + "/api/auth/login", method="POST",
                                     data=json.dumps({"username": "admin", "password": password}).encode(),
                                     headers={"Content-Type": "application/json", "X-Orvanel-Client": "test"})
        with urllib.request.urlopen(req, timeout=120) as r:
            cookie = r.headers["Set-Cookie"].split(";")[0]
        web = {"Cookie": cookie, "X-Orvanel-Client": "test"}
        st, h, _ = call(base, "POST", "/api/auth/password", {"current": password, "new": "Another-pass-7788"}, web)
        assert st == 200, st
        if h.get("Set-Cookie"):
            web["Cookie"] = h["Set-Cookie"].split(";")[0]  # the change opens a new session
        st, _, made = call(base, "POST", "/api/tokens", {"name": "openapi"}, web)
        assert st == 201, (st, made)
        token = made["secret"]

        st_bin = os.path.join(VENV, "bin", "st")
        run = subprocess.run(
            [st_bin, "run", args.document, "--url", base, "-H", f"Authorization: Bearer {token}",
             "--include-path-regex", "^/api/v1/jobs", "--phases", "examples,coverage,fuzzing",
             "--checks", "not_a_server_error,status_code_conformance,content_type_conformance,"
             "response_schema_conformance",
             "--max-examples", "10", "--seed", "4343", "--generation-deterministic", "--workers", "1",
             "--request-timeout", "30", "--suppress-health-check", "all", "--no-color"],
            env=dict(os.environ, HOME=folder), cwd=folder, capture_output=True, text=True, timeout=600)
        print(run.stdout[-6000:])
        print(run.stderr[-3000:], file=sys.stderr)
        return 0 if run.returncode == 0 else 1
    finally:
        engine.terminate()
        try:
            # short wait: a grace before the kill
            engine.wait(30)
        except subprocess.TimeoutExpired:
            engine.kill()
        log.close()
        shutil.rmtree(folder, ignore_errors=True)
        # The stand-in is shared by the whole run, and by the next.
        clickhouse(f"DROP DATABASE IF EXISTS `{db}`")


if __name__ == "__main__":
    sys.exit(main())
