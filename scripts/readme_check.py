#!/usr/bin/env python3
"""Checks what the README and the docs name against the tree and the built
executable: every path under docs/, scripts/, bench/, internal/, cmd/ and
standins/ exists; every `orvanel <command>` is a command `orvanel help` lists
(built or not yet); every --flag in a code span that runs a script or an
orvanel command is one that script's text or that command's --help names;
the first hour's alert step names the alert editor's actions, each by its
label in the editor's menu.

With --searches it also runs, against the sample of `orvanel dev load` in a
database of its own on ORVANEL_TEST_CLICKHOUSE, every search a page shows:
each ```search block (a ```result block right after it is the table the
search must print) and each code span that is a search with a pipe
(`index=… | …`). With
--rehearse it runs each ```console block's commands in order, one rehearsal
root per host prompt (`host-a$ `), and compares the output a block shows.
With any of these, a page that shows nothing for them to run fails. With
--engine it runs each ```console block's `$ ` lines (orvanel and curl
only) against an engine it starts on that sample, as the engine's host
would: the data directory and ClickHouse of the engine in the environment,
`ORVANEL_URL` its address and `ORVANEL_TOKEN` an administrator's full token;
the output a block shows is what the command must print. It runs them twice:
over plain HTTP, and over HTTPS on the certificates an install rehearsal
makes (the installer's own CA), with `CURL_CA_BUNDLE` that CA as
docs/AUTH.md sets it and each `/etc/orvanel/` a line names in that
rehearsal's root; a page that shows a curl of the engine must say how a
script trusts that CA.

    scripts/readme_check.py [--readme PAGE]... [--searches] [--rehearse] [--engine] ORVANEL_BINARY
"""
import argparse
import json
import os
import re
import secrets
import shlex
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

# The shared claimed picker, with no __pycache__ left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from free_port import free_port  # noqa: E402
from child_life import ends_with_parent  # noqa: E402

ROOTS = ("docs", "scripts", "bench", "internal", "cmd", "standins")
PATH = re.compile(r"(?<![\w./-])((?:%s)/[\w./-]*[\w/])" % "|".join(ROOTS))
SPAN = re.compile(r"`([^`\n]+)`")
FLAG = re.compile(r"(?<![\w-])--([a-z][a-z0-9-]*)")
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)
PROMPT = re.compile(r"^([a-z][a-z0-9-]*)\$ (.*)$")
ENGINE_PROMPT = re.compile(r"^\$ (.*)$")
SKIP = 77


def fences(text):
    """(kind, body, end offset) of each fenced block."""
    return [(m.group(1), m.group(2), m.end()) for m in FENCE.finditer(text)]


def spans(text):
    """Code spans, the lines of indented code blocks and of console blocks."""
    out = SPAN.findall(FENCE.sub("", text))
    out += [line.strip() for line in text.splitlines() if line.startswith("    ") and line.strip()]
    for kind, body, _ in fences(text):
        if kind == "console":
            out += [m.group(2) for m in map(PROMPT.match, body.splitlines()) if m]
            out += [m.group(1) for m in map(ENGINE_PROMPT.match, body.splitlines()) if m]
    return out


def run(binary, args):
    p = subprocess.run([binary] + args, capture_output=True, text=True, timeout=120)
    return p.stdout + p.stderr


def examples(text):
    """How many searches and console lines a page shows for a test to run."""
    n = len(searches(text))
    for kind, body, _ in fences(text):
        if kind == "console":
            n += sum(1 for line in body.splitlines() if PROMPT.match(line) or ENGINE_PROMPT.match(line))
    return n


def check_names(name, text, root, binary, help_text, commands):
    problems = []
    for p in sorted(set(PATH.findall(text))):
        if "<" in p or "*" in p:
            continue
        if not os.path.exists(os.path.join(root, p.rstrip("/"))):
            problems.append("names %s, which does not exist" % p)
    for span in spans(text):
        words = span.split()
        if not words:
            continue
        while len(words) > 1 and (words[0] == "sudo" or re.match(r"^[A-Z_]+=", words[0])):
            words = words[1:]
        prog = os.path.basename(words[0])
        flags = FLAG.findall(span)
        if prog == "orvanel":
            if len(words) < 2 or words[1].startswith("-"):
                continue
            cmd = words[1]
            if cmd == "…":
                continue
            if cmd not in commands:
                problems.append("names `orvanel %s`, which `orvanel help` does not list" % cmd)
                continue
            if flags:
                known = help_text + run(binary, [cmd, "--help"])
                if len(words) > 2 and not words[2].startswith("-"):
                    known += run(binary, [cmd, words[2], "--help"])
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
    return [name + ": " + p for p in problems]


def searches(text):
    """(search, the table it must print or None) of each search a page shows."""
    out = []
    blocks = fences(text)
    for i, (kind, body, end) in enumerate(blocks):
        if kind != "search":
            continue
        want = None
        if i + 1 < len(blocks) and blocks[i + 1][0] == "result":
            gap = text[end:text.index("```result", end)]
            if not gap.strip():
                want = blocks[i + 1][1]
        out.append((" ".join(body.split("\n")).strip(), want))
    out += [(s, None) for s in SPAN.findall(FENCE.sub("", text)) if s.startswith("index=") and " | " in s]
    return out


def lines(text):
    return [l.rstrip() for l in text.strip("\n").splitlines()]


class Sample:
    """The sample of `orvanel dev load` in a database of this run's own."""

    def __init__(self, binary):
        base = os.environ.get("ORVANEL_TEST_CLICKHOUSE")
        if not base:
            raise LookupError("ORVANEL_TEST_CLICKHOUSE is not set")
        u = urllib.parse.urlsplit(base)
        user = os.environ.get("ORVANEL_TEST_CLICKHOUSE_USER", "default")
        pw = os.environ.get("ORVANEL_TEST_CLICKHOUSE_PASSWORD", "")
        cred = urllib.parse.quote(user, safe="") + (":" + urllib.parse.quote(pw, safe="") if pw else "")
        self.dsn = "%s://%s@%s" % (u.scheme, cred, u.netloc)
        self.base, self.user, self.pw = base, user, pw
        self.db = "docs_check_" + secrets.token_hex(6)
        self.binary = binary
        p = subprocess.run([binary, "dev", "load", "--dsn", self.dsn, "--db", self.db], capture_output=True,
                           text=True, timeout=300)
        if p.returncode != 0:
            self.drop()  # a load that failed part way leaves what it made
            raise RuntimeError("dev load: " + p.stderr.strip())

    def search(self, q):
        return subprocess.run([self.binary, "spl", "run", "--dsn", self.dsn, "--db", self.db, "--earliest", "0",
                               "--format", "table", q], capture_output=True, text=True, timeout=120)

    def drop(self):
        req = urllib.request.Request(self.base.rstrip("/") + "/", data=("DROP DATABASE IF EXISTS " + self.db).encode(),
                                     headers={"X-ClickHouse-User": self.user, "X-ClickHouse-Key": self.pw})
        urllib.request.urlopen(req, timeout=120).read()


def check_searches(name, text, sample):
    problems = []
    for q, want in searches(text):
        p = sample.search(q)
        if p.returncode != 0:
            problems.append("search `%s` fails: %s" % (q, p.stderr.strip().splitlines()[-1:]))
            continue
        got = lines(p.stdout)
        if want is None:
            if len(got) < 3:
                problems.append("search `%s` finds nothing in the sample" % q)
        elif got != lines(want):
            problems.append("search `%s` prints\n%s\nwhere the page shows\n%s" % (q, "\n".join(got), want.rstrip()))
    return [name + ": " + p for p in problems]


# What changes from one rehearsal to the next: cluster ids, instants, the
# rehearsal roots and the install's one-time password.
VARYING = [(re.compile(r"\b[0-9a-f]{12}\b"), "<id>"),
           (re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d UTC"), "<time>"),
           (re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d(:\d\d)?\b"), "<time>"),
           (re.compile(r"\d{8}T\d{6}Z"), "<stamp>")]


def normal(text, roots):
    for r in sorted(roots, key=len, reverse=True):
        text = text.replace(r, "")
    for pat, to in VARYING:
        text = pat.sub(to, text)
    return lines(text)


def shown_holds(got, want):
    """Whether the output got is what a page shows, want: line by line, a
    shown line that ends with `…` being the start of its line, and a last
    shown line `…` standing for the lines after."""
    if want and want[-1] == "…":
        want = want[:-1]
        got = got[:len(want)]
    return len(got) == len(want) and all(g.startswith(w[:-1]) if w.endswith("…") else g == w
                                         for g, w in zip(got, want))


def check_console(name, text, binary):
    """Each console block's commands, in order, one rehearsal root per host,
    whose own /root/ is the working folder (a rehearsal writes what the page
    names under /root/ there); `scp FILE root@HOST:/root/` copies between
    the folders."""
    problems = []
    top = tempfile.mkdtemp(prefix="docs-rehearsal-")
    hosts = {}

    def host(h):
        if h not in hosts:
            rootdir = os.path.join(top, h, "root")
            hosts[h] = (rootdir, os.path.join(rootdir, "root"))
            os.makedirs(hosts[h][1])
        return hosts[h]

    try:
        for kind, body, _ in fences(text):
            if kind != "console":
                continue
            steps = []
            for line in body.splitlines():
                m = PROMPT.match(line)
                if m:
                    steps.append([m.group(1), m.group(2), []])
                elif steps:
                    steps[-1][2].append(line)
            for h, cmd, shown in steps:
                rootdir, work = host(h)
                words = shlex.split(cmd)
                if words[:1] == ["sudo"]:
                    words = words[1:]
                if not words:
                    continue
                # /root/ is each host's working folder here.
                words = [work + w[5:] if w.startswith("/root/") else w for w in words]
                to = re.match(r"^[\w.-]+@([a-z][a-z0-9-]*):(/root/)?$", words[-1]) if len(words) == 3 else None
                if words[0] == "scp" and to:
                    shutil.copy(words[1], host(to.group(1))[1])
                    continue
                if words[0] != "orvanel":
                    problems.append("`%s` on %s: a console block runs orvanel and scp only" % (cmd, h))
                    continue
                # Every question answered yes, as the page's reader would.
                p = subprocess.run([binary] + words[1:] + ["--root", rootdir], cwd=work, capture_output=True,
                                   text=True, timeout=300, input="y\n" * 8)
                if p.returncode != 0:
                    problems.append("`%s` on %s exits %d: %s" % (cmd, h, p.returncode, p.stderr.strip()[-400:]))
                    break
                if shown:
                    roots = [r for r, _ in hosts.values()]
                    got, want = normal(p.stdout, roots), normal("\n".join(shown), roots)
                    if not shown_holds(got, want):
                        problems.append("`%s` on %s prints\n%s\nwhere the page shows\n%s" %
                                        (cmd, h, "\n".join(got), "\n".join(want)))
    finally:
        shutil.rmtree(top, ignore_errors=True)
    return [name + ": " + p for p in problems]


class Engine:
    """`orvanel serve` on the sample's database, with a data directory, a
    master key and the administrator `admin` of its own, and a full token of
    that administrator; what a `$ ` line runs with. With tls, it serves
    HTTPS on the CA and certificate of an install rehearsed in its folder,
    which `CURL_CA_BUNDLE` names."""

    def __init__(self, binary, sample, tls=False):
        self.work = tempfile.mkdtemp(prefix="docs-engine-")
        self.what = "over HTTPS" if tls else "over HTTP"
        data = os.path.join(self.work, "data")
        os.makedirs(data)
        bindir = os.path.join(self.work, "bin")
        os.makedirs(bindir)
        os.symlink(binary, os.path.join(bindir, "orvanel"))
        key = os.path.join(self.work, "master.key")
        with open(os.open(key, os.O_CREAT | os.O_WRONLY, 0o600), "w") as f:
            f.write(os.urandom(32).hex())
        self.port = free_port()
        self.url = "%s://127.0.0.1:%d" % ("https" if tls else "http", self.port)
        self.env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""), ORVANEL_DATA=data,
                        ORVANEL_MASTER_KEY=key, ORVANEL_CH_DSN=sample.dsn, ORVANEL_UPDATE_CHECK="off",
                        ORVANEL_REQUEST_BUDGET="off", ORVANEL_METRICS_INTERVAL="0", ORVANEL_URL=self.url)
        self.env.pop("CURL_CA_BUNDLE", None)
        self.root = None
        serve_tls = []
        if tls:
            self.root = os.path.join(self.work, "host")
            os.makedirs(self.root)
            p = subprocess.run([binary, "install", "--root", self.root], input="y\n" * 8, capture_output=True,
                               text=True, timeout=120)
            if p.returncode != 0:
                shutil.rmtree(self.work, ignore_errors=True)
                raise RuntimeError("install rehearsal: " + (p.stderr or p.stdout).strip()[-400:])
            etc = os.path.join(self.root, "etc/orvanel/tls")
            ca = os.path.join(etc, "ca.crt")
            serve_tls = ["--tls-cert", os.path.join(etc, "server.crt"), "--tls-key", os.path.join(etc, "server.key"),
                         "--tls-ca", ca]
            self.env["CURL_CA_BUNDLE"] = ca
        password = "docs-" + os.urandom(12).hex()
        p = subprocess.run([binary, "users", "add", "admin", "--role", "admin", "--password-stdin"], env=self.env,
                           input=password + "\n", capture_output=True, text=True, timeout=120)
        if p.returncode != 0:
            raise RuntimeError("users add: " + p.stderr.strip())
        self.log = open(os.path.join(self.work, "engine.log"), "w")
        self.proc = subprocess.Popen([binary, "serve", "--addr", "127.0.0.1:%d" % self.port, "--db", sample.db,
                                      "--dsn", sample.dsn] + serve_tls, env=self.env, cwd=self.work, stdout=self.log,
                                     stderr=subprocess.STDOUT, preexec_fn=ends_with_parent)
        try:
            cookie = self.sign_in(password)
            made = self.call("POST", "/api/tokens", {"name": "docs", "scope": "full"}, cookie)
        except BaseException:
            self.stop()
            raise
        self.env["ORVANEL_TOKEN"] = made["secret"]

    def call(self, method, path, body=None, cookie=None):
        h = {"Content-Type": "application/json", "X-Orvanel-Client": "docs"}
        if cookie:
            h["Cookie"] = "orvanel_session=" + cookie
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode() if body is not None else None,
                                     headers=h, method=method)
        with urllib.request.urlopen(req, timeout=120, context=self.trust()) as r:
            return json.loads(r.read() or b"null")

    def sign_in(self, password):
        """The session of admin, once the engine listens (it loads its state
        first); fails when the engine exits instead, or refuses the sign-in."""
        h = {"Content-Type": "application/json", "X-Orvanel-Client": "docs"}
        body = json.dumps({"username": "admin", "password": password}).encode()
        while True:
            try:
                req = urllib.request.Request(self.url + "/api/auth/login", headers=h, data=body)
                with urllib.request.urlopen(req, timeout=120, context=self.trust()) as r:
                    return r.headers["Set-Cookie"].split("orvanel_session=", 1)[1].split(";", 1)[0]
            except urllib.error.HTTPError:
                raise
            except (urllib.error.URLError, ConnectionError):
                if self.proc.poll() is not None:
                    raise RuntimeError("serve exits %d: %s" % (self.proc.returncode, open(self.log.name).read()[-800:]))
                time.sleep(0.1)

    def trust(self):
        """What this check's own calls trust: the rehearsed CA alone."""
        if "CURL_CA_BUNDLE" not in self.env:
            return None
        return ssl.create_default_context(cafile=self.env["CURL_CA_BUNDLE"])

    def run(self, cmd):
        # The host's /etc/orvanel/ is the rehearsal's.
        if self.root:
            cmd = re.sub(r"(?<![\w./-])/etc/orvanel/", self.root + "/etc/orvanel/", cmd)
        return subprocess.run(["bash", "-c", cmd], env=self.env, cwd=self.work, capture_output=True, text=True,
                              timeout=300)

    def stop(self):
        self.proc.terminate()
        try:
            # short wait: a grace before the kill
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.work, ignore_errors=True)


# What changes from one engine to the next besides VARYING: its port,
# instants to the second, secrets, and the inbox's item numbers (the
# built-in health alerts may have filed some first).
ENGINE_VARYING = [(re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z"), "<time>"),
                  (re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"), "<time>"),
                  (re.compile(r"\bqv[a-z]?_[A-Za-z0-9_-]{6,}"), "<secret>"),
                  (re.compile(r"\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b"), "<uuid>"),
                  (re.compile(r"\b[0-9a-f]{7}\b(?=  )"), "<commit>"),
                  (re.compile(r"^#\d+(?= )", re.M), "#<n>")]


def engine_normal(text, engine):
    # The address a page shows is the dev engine's, whichever this one serves.
    text = text.replace(engine.url, "http://127.0.0.1:8000").replace(engine.work, "")
    for pat, to in ENGINE_VARYING:
        text = pat.sub(to, text)
    return normal(text, [])


def check_engine(name, text, engine):
    """Each console block's `$ ` lines against the engine, in order; a curl
    without a table shown must fail on an error answer (-f)."""
    problems = []
    for kind, body, _ in fences(text):
        if kind != "console":
            continue
        steps = []
        going_on = False
        for line in body.splitlines():
            m = ENGINE_PROMPT.match(line)
            if going_on:
                steps[-1][0] += "\n" + line
            elif m:
                steps.append([m.group(1), []])
            elif PROMPT.match(line):
                steps = []
                break
            elif steps:
                steps[-1][1].append(line)
            going_on = bool(steps) and not steps[-1][1] and line.endswith("\\")
        for cmd, shown in steps:
            words = shlex.split(cmd)
            while words and re.match(r"^[A-Z_]+=", words[0]):
                words = words[1:]
            if not words or words[0] not in ("orvanel", "curl"):
                problems.append("`%s`: a console block runs orvanel and curl only" % cmd)
                continue
            if words[0] == "curl" and not shown and not any(re.match(r"^-[a-zA-Z]*f", w) or w == "--fail"
                                                            for w in words):
                problems.append("`%s`: a curl that shows no answer fails on an error answer (-f)" % cmd)
                continue
            p = engine.run(cmd)
            if p.returncode != 0:
                problems.append("`%s` exits %d %s: %s" % (cmd, p.returncode, engine.what,
                                                          (p.stderr or p.stdout).strip()[-400:]))
                break
            if shown:
                got, want = engine_normal(p.stdout, engine), engine_normal("\n".join(shown), engine)
                if not shown_holds(got, want):
                    problems.append("`%s` prints %s\n%s\nwhere the page shows\n%s" %
                                    (cmd, engine.what, "\n".join(got), "\n".join(want)))
    return [name + ": " + p for p in problems]


def curls_engine(text):
    """Whether a page's console blocks call the engine with curl."""
    return any(re.match(r"^\$ curl .*\$ORVANEL_URL", line) for kind, body, _ in fences(text) if kind == "console"
               for line in body.splitlines())


def says_trust(text):
    """Whether a page says how a script trusts the installer's CA: the
    variable, curl's option, or the page that sets them."""
    return "CURL_CA_BUNDLE" in text or "--cacert" in text


# The alert editor's menu of actions, each a ['type', 'Label'] pair of the
# lists its addChoices draws from.
EDITOR = "internal/saved/ui/page-saved.js"
CHOICE = re.compile(r"\['([a-z]+)', '([^']+)'\]")


def editor_actions(root):
    js = open(os.path.join(root, EDITOR), encoding="utf-8").read()
    at = js.find("function addChoices()")
    body = js[at:js.find("\n    }\n", at)] if at >= 0 else ""
    return {label.lower() for kind, label in CHOICE.findall(body) if kind}


def check_alert_actions(name, text, root):
    """The alert step of a page's first hour names the editor's actions, by
    their labels, neither more nor fewer."""
    at = text.find("**Make an alert.**")
    if at < 0:
        return []
    step = text[at:text.find("\n\n", at)]
    m = re.search(r"actions \(([^)]*)\)", step.replace("\n", " "))
    if not m:
        return [name + ": the alert step does not list the editor's actions as \"actions (…)\""]
    named = {re.sub(r"^(and|or) ", "", w.strip()).lower() for w in re.split(r",", m.group(1)) if w.strip()}
    menu = editor_actions(root)
    out = ["%s: the alert step names the action \"%s\", which the alert editor (%s) does not offer" % (name, w, EDITOR)
           for w in sorted(named - menu)]
    out += ["%s: the alert step leaves out the editor's action \"%s\"" % (name, w) for w in sorted(menu - named)]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readme", action="append", default=None, help="a page to check (again for more); default README.md")
    ap.add_argument("--searches", action="store_true", help="run the pages' searches against the sample")
    ap.add_argument("--rehearse", action="store_true", help="run the pages' console blocks in rehearsal roots")
    ap.add_argument("--engine", action="store_true", help="run the pages' `$ ` lines against an engine on the sample")
    ap.add_argument("binary")
    a = ap.parse_args()
    a.binary = os.path.abspath(a.binary)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    pages = a.readme or [os.path.join(root, "README.md")]

    help_text = run(a.binary, ["help"])
    commands = set(re.findall(r"^\s+orvanel (?:\[[^\]]*\] )?([a-z][a-z-]*)", help_text, re.M))
    later = re.search(r"Not built yet[^\n]*\n\s+([^\n]+)", help_text)
    if later:
        commands |= {w.strip() for w in later.group(1).split(",")}
    commands.add("help")

    sample = None
    engines = []
    if a.searches or a.engine:
        try:
            sample = Sample(a.binary)
        except LookupError as e:
            print("SKIP: %s" % e)
            return SKIP
    problems = []
    try:
        if a.engine:
            for tls in (False, True):
                engines.append(Engine(a.binary, sample, tls=tls))
        for page in pages:
            text = open(page, encoding="utf-8").read()
            name = os.path.relpath(page, root) if page.startswith(root) else os.path.basename(page)
            problems += check_names(name, text, root, a.binary, help_text, commands)
            problems += check_alert_actions(name, text, root)
            if (a.searches or a.rehearse or a.engine) and not examples(text):
                problems.append(name + ": shows no search or console line for this check to run")
            if a.searches:
                problems += check_searches(name, text, sample)
            if a.rehearse:
                problems += check_console(name, text, a.binary)
            if engines and curls_engine(text) and not says_trust(text):
                problems.append(name + ": calls the engine with curl but does not say how a script trusts the "
                                "installer's CA (CURL_CA_BUNDLE or --cacert, as in docs/AUTH.md)")
            for engine in engines:
                problems += check_engine(name, text, engine)
    finally:
        for engine in engines:
            engine.stop()
        if sample:
            sample.drop()

    for p in problems:
        print(p)
    if problems:
        return 1
    what = "path, command and flag"
    if a.searches:
        what += ", search"
    if a.rehearse:
        what += ", console command"
    if a.engine:
        what += ", engine command"
    print("%s: every %s it names is there" % (", ".join(os.path.basename(p) for p in pages), what))
    return 0


if __name__ == "__main__":
    sys.exit(main())
