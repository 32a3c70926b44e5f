#!/usr/bin/env python3
"""Checks that the includes of internal/* run the way the libraries link.

  include_check.py --map build/include_map.tsv --root . [--pretend FILE=HEADER]... [--pretend-link LIB=DEP]...

A source or header of a folder may include the headers of its own library
and of the libraries that library links (directly or through them); a test
(a *_test.cpp, or a header named for tests) also those its test binary
links. On top of the links, the rooms run one way:
- the installer (internal/install) includes no backup, doctor, storage,
  upgrade or root helper's daemon, nor host code of the cluster, the
  operations, support or the routes (internal/cluster/host, internal/ops/run,
  internal/support/host and internal/routes/host sit on it), and the cluster
  model (internal/cluster's own library) no host code;
- no library the doctor links includes the doctor;
- the engine's routes (every api/ folder and internal/routes) include nothing
  of the installer: what they read of an installation is in the rooms below
  it (internal/hostpaths, internal/hostenv, internal/helper/client, the
  cluster model, internal/upgrade/record) or is handed to them by the serve
  command (internal/routes/host); and a library of routes links no installer
  library, not even through a room it links;
- the engine's core (the HTTP core, the search language, its SQL builder,
  executor and planner, and the stores, records and helpers under them)
  includes only core rooms: an area reaches the core through an interface
  the core owns (the guard asks the accounts through server::Accounts).
Each breach is printed as "<file>: includes <header>: <why>"; the exit
status is 1 when there is any. The older breaches are listed below by file
and header, each arrow between two rooms with its reason, so that no new
include joins them unseen, even in a file listed there.
--pretend adds an include to a file as if it were written there, and
--pretend-link a link to a library (the refusal tests show the check fails).
"""


import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"(internal/[^"]+)"', re.M)
# What the installer never includes: the rooms that sit on it, but for the
# lower rooms inside two of them (the root helper's client and the upgrade
# record, which the installer and the routes read).
ABOVE_INSTALL = ("internal/backup/", "internal/doctor/", "internal/storage/", "internal/cluster/host/",
                 "internal/ops/run/", "internal/support/host/", "internal/routes/host/", "internal/upgrade/",
                 "internal/helper/")
BELOW_INSTALL = ("internal/helper/client/", "internal/upgrade/record/")
# The cluster model (the library of internal/cluster itself, not its api/ or
# host/) includes nothing of the host side that runs it.
MODEL, HOST = "internal/cluster", "internal/cluster/host/"
# The doctor reads every room it links; none of them includes it.
DOCTOR = "internal/doctor/"
# The engine's routes: every api/ folder, and the list of areas.
ROUTES = ("internal/routes",)
# The engine's core and what it stands on. A core room includes only these.
CORE = ("internal/base", "internal/json", "internal/fsutil", "internal/logx", "internal/asio", "internal/ch",
        "internal/state", "internal/limits", "internal/schema", "internal/server", "internal/spl",
        "internal/chsql", "internal/exec", "internal/plan", "internal/lookup/match", "internal/auth/records")
# Breaches that are older than this check, by the arrow between two rooms
# with its reason, and under it each by file and header, so that no new
# include joins them unseen, even in a file listed here. An entry that no
# longer breaches fails the check until it is dropped here.
ARROWS = {
    ("internal/agentd/queue", "internal/agentd"): (
        "the sender's worker thread is a class inline in its header; the agent links the queue, "
        "not the queue the agent",
        [("internal/agentd/queue/queue.cpp", "internal/agentd/worker.h")]),
    ("internal/deploy/api", "internal/apps"): (
        "apps::strictKeys, the refusal of unknown keys, is a template of the header alone; "
        "the deploy routes link no apps code",
        [("internal/deploy/api/agent_admin.cpp", "internal/apps/strict.h")]),
    ("internal/guard/api", "internal/search"): (
        "search::ErrCancelled, an error kind declared inline, is the cause of a shed search; "
        "the guard's routes link no search code",
        [("internal/guard/api/hooks.cpp", "internal/search/search.h")]),
}
KNOWN = {fh: reason for reason, files in ARROWS.values() for fh in files}
# The installer's library, which no library of routes links.
INSTALLER = "orvanel_install"
# Routes that reach the installer through a room of theirs that sits on it,
# each with its reason. An entry that no longer links it fails the check
# until it is dropped here.
LINKS_KNOWN = {
    "orvanel_cluster_api": "the cluster report reads a table's replication state, the shards and the TLS files "
                           "through the cluster's host room, the backup status through the backup room and the "
                           "upgrade order through the upgrade, which all sit on the installer",
    "orvanel_routes": "it links every area's routes, among them the cluster's, the only routes left "
                      "that link the installer",
}
# Test support: inline helpers for the tests that include them, which link
# what the helpers name.
TEST_SUPPORT = "internal/testutil/"


def read_map(path):
    targets = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 3:
                continue
            name, kind, folder = parts[0], parts[1], parts[2]
            links = parts[3].split(";") if len(parts) > 3 else []
            targets[name] = (kind, folder, [l for l in links if l.startswith("orvanel_")])
    return targets


def closures(targets):
    memo = {}

    def walk(t):
        if t in memo:
            return memo[t]
        memo[t] = {t}
        seen, stack = {t}, [t]
        while stack:
            for l in targets.get(stack.pop(), ("", "", []))[2]:
                if l not in seen:
                    seen.add(l)
                    stack.append(l)
        memo[t] = seen
        return seen

    return {t: walk(t) for t in targets}


def is_test(path):
    base = os.path.basename(path)
    return base.endswith("_test.cpp") or "testing" in base or base.endswith("_test.h")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--map", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--pretend", action="append", default=[])
    ap.add_argument("--pretend-link", action="append", default=[])
    args = ap.parse_args()

    targets = read_map(args.map)
    for p in args.pretend_link:
        lib, _, dep = p.partition("=")
        targets[lib][2].append(dep)
    reach = closures(targets)
    libs, tests = {}, {}
    for name, (kind, folder, _) in targets.items():
        if not folder.startswith("internal"):
            continue
        if kind == "EXECUTABLE":
            if name.endswith("_test"):
                tests.setdefault(folder, []).append(name)
        else:
            libs.setdefault(folder, []).append(name)

    def owner(folder):
        # The nearest folder up that builds a library (ui/, testdata/ and the
        # like belong to the one above them).
        while folder and folder not in libs:
            folder = os.path.dirname(folder)
        return folder

    # The libraries the doctor reads (all it links, not itself).
    below_doctor = set()
    for lib in libs.get(DOCTOR.rstrip("/"), []):
        below_doctor |= reach.get(lib, set()) - {lib}

    pretend = {}
    for p in args.pretend:
        f, _, h = p.partition("=")
        pretend.setdefault(f, []).append(h)

    breaches = []
    root = os.path.abspath(args.root)
    for dirpath, dirs, files in os.walk(os.path.join(root, "internal")):
        dirs[:] = sorted(d for d in dirs if d not in ("testdata", "node_modules"))
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")) or name.endswith("_fuzz.cpp"):
                continue
            rel = os.path.relpath(os.path.join(dirpath, name), root)
            if rel.startswith(TEST_SUPPORT):
                continue
            with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                included = INCLUDE.findall(f.read()) + pretend.get(rel, [])
            if not included:
                continue
            home = owner(os.path.dirname(rel))
            if not home:
                continue
            allowed = set()
            for lib in libs[home]:
                allowed |= reach.get(lib, {lib})
            if is_test(rel):
                for t in tests.get(os.path.dirname(rel), []) + tests.get(home, []):
                    allowed |= reach.get(t, {t})
            for inc in included:
                if (rel.startswith("internal/install/") and inc.startswith(ABOVE_INSTALL)
                        and not inc.startswith(BELOW_INSTALL)):
                    breaches.append(f"{rel}: includes {inc}: the installer includes no backup, doctor, storage, "
                                    "upgrade, root helper's daemon or host code")
                    continue
                if home == MODEL and inc.startswith(HOST):
                    breaches.append(f"{rel}: includes {inc}: the cluster model includes no host code")
                    continue
                there = owner(os.path.dirname(inc))
                if not there or there == home:
                    continue
                if inc.startswith(DOCTOR) and not is_test(rel) and set(libs[home]) & below_doctor:
                    breaches.append(f"{rel}: includes {inc}: the doctor reads {' or '.join(libs[home])}, "
                                    "which includes no doctor code")
                    continue
                if not set(libs[there]) & allowed:
                    breaches.append(f"{rel}: includes {inc}: {' or '.join(libs[home])} does not link "
                                    f"{' or '.join(libs[there])}")
                    continue
                if (home in ROUTES or home.endswith("/api")) and inc.startswith("internal/install/"):
                    breaches.append(f"{rel}: includes {inc}: the engine's routes include no installer code")
                    continue
                if home in CORE and there not in CORE and not is_test(rel):
                    breaches.append(f"{rel}: includes {inc}: the engine's core ({home}) includes no area ({there})")
    # A library of routes that reaches the installer's, by the first link on
    # the way.
    link_breaches, linked = [], set()
    for name, (kind, folder, links) in sorted(targets.items()):
        if kind == "EXECUTABLE" or not (folder in ROUTES or folder.endswith("/api")):
            continue
        if INSTALLER not in reach.get(name, set()):
            continue
        if name in LINKS_KNOWN:
            linked.add(name)
            continue
        via = sorted(l for l in links if l != INSTALLER and INSTALLER in reach.get(l, {l}))
        how = f"through {', '.join(via)}" if INSTALLER not in links else "directly"
        link_breaches.append(f"{name}: links {INSTALLER} {how}: the engine's routes link no installer library")
    for name in sorted(set(LINKS_KNOWN) - linked):
        link_breaches.append(f"{name}: links no {INSTALLER} now; drop it from LINKS_KNOWN in "
                             f"{os.path.basename(__file__)}")

    def key(b):
        f, _, rest = b.partition(": includes ")
        return (f, rest.split(": ", 1)[0])

    known = {key(b) for b in breaches if key(b) in KNOWN}
    breaches = [b for b in breaches if key(b) not in KNOWN]
    for f, h in sorted(set(KNOWN) - known):
        breaches.append(f"{f}: includes {h}: no longer breaches; drop it from KNOWN in {os.path.basename(__file__)}")
    breaches += link_breaches
    for b in breaches:
        print(b)
    if breaches:
        print(f"include_check: {len(breaches)} include(s) or link(s) against the direction the rooms run")
        return 1
    print("include_check: every include of internal/* is of a library its includer links, and no routes "
          "link the installer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
