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
Over all of these, the rooms stand on the floors of the map in
docs/DEVELOPING.md (read from there, so the map cannot drift): no room
includes one on a floor above its own, whatever it links; a room the map
puts on no floor, a map name that is not a room, a cycle of links, an
area's routes missing from the map's table of areas and a path there that
does not exist fail too, and so do a room or a ui/ folder inside an area's
folders that the table leaves out, a page cell that is no ui/ folder, a
step of the page's two roads (a search, a collector's event) that names no
file or a file that is not there, and a host room that the README's one
line on them (--readme) puts on another floor, or leaves out. Every include spelling counts: "internal/...",
<internal/...> and one relative to the including file ("../x.h"); an
internal file includes nothing of cmd/, the top floor. Every file is read
whatever its ending (.hpp, .inc, .ipp and the like), and every file another
includes; every link form is held: a static library's INTERFACE links, a
link inside a generator expression, and a target of ours of any name that
carries a link on (scripts/include_check_test.py shows each refused). Every CMakeLists.txt
of internal/, cmd/ and standins/ opens with a comment saying what the room
is.
--pretend adds an include to a file as if it were written there (a header
path, or a spelling in its quotes or brackets), and --pretend-link a link to
a library (the refusal tests show the check fails).
"""


import argparse
import collections
import fnmatch
import os
import re
import sys

# The files read for their includes, besides every file one of them includes.
SOURCES = (".cpp", ".cc", ".cxx", ".c", ".h", ".hh", ".hpp", ".hxx", ".inc", ".ipp", ".tcc", ".def")
# Every spelling: the path in quotes or in angle brackets.
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">\n]+)[">]', re.M)
# The map's page and its two tables, by their heads.
MAP_PAGE = "docs/DEVELOPING.md"
FLOORS_HEAD = "| floor | name | rooms |"
AREAS_HEAD = "| area | doc | folders | routes | page | command |"
# The cluster model (the library of internal/cluster itself, not its api/ or
# host/) includes nothing of the host side that runs it.
MODEL, HOST = "internal/cluster", "internal/cluster/host/"
# The doctor reads every room it links; none of them includes it.
DOCTOR = "internal/doctor/"
# The engine's routes: every api/ folder, and the list of areas.
ROUTES = ("internal/routes",)
# The engine's core and what it stands on (the map's floors up to the one of
# internal/server): a core room includes only these.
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


# A name a link may be spelled with, bare or inside a generator expression
# ($<LINK_ONLY:orvanel_x>, $<$<BOOL:ON>:orvanel_y>).
LINK_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_.+-]*")


def read_map(path):
    """Each target's kind, folder and links, every link form read: the links
    that name a target of the map (our own, whatever its name: a bridge
    target between two of ours carries the link), also those inside a
    generator expression. Imported libraries are left out."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 3:
                continue
            rows.append((parts[0], parts[1], parts[2], parts[3] if len(parts) > 3 else ""))
    names = {r[0] for r in rows}
    targets = {}
    for name, kind, folder, text in rows:
        links = []
        for l in LINK_NAME.findall(text):
            if l in names and l != name and l not in links:
                links.append(l)
        targets[name] = (kind, folder, links)
    return targets


def table(text, head):
    """The rows of the markdown table under head: its cells, each a list of
    the code spans in it (a cell of none is [])."""
    rows, at = [], text.find(head)
    if at < 0:
        return rows
    for line in text[at:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        rows.append([re.findall(r"`([^`]+)`", c) or [c.strip()] for c in line.strip().strip("|").split("|")])
    return rows


class Floors:
    """The map's floors: a room's floor is the row naming it, else the row of
    the longest pattern that matches it."""

    def __init__(self, rows):
        self.names, self.exact, self.patterns = {}, {}, []
        for cells in rows:
            n = int(cells[0][0])
            self.names[n] = cells[1][0]
            for room in cells[2]:
                if "*" in room:
                    self.patterns.append((room, n))
                else:
                    self.exact[room] = n
        self.patterns.sort(key=lambda p: -len(p[0]))

    def of(self, room):
        if room in self.exact:
            return self.exact[room]
        for pat, n in self.patterns:
            if fnmatch.fnmatchcase(room, pat):
                return n
        return None

    def label(self, n):
        return f"floor {n} ({self.names[n]})"


def resolve(rel, quote, spelled, root):
    """The repository path an include of file rel names, or "" for one of
    the system's (a library's header)."""
    if spelled.startswith(("internal/", "cmd/")):
        return os.path.normpath(spelled)
    if quote == '"':
        near = os.path.normpath(os.path.join(os.path.dirname(rel), spelled))
        if near.startswith(("internal/", "cmd/")) and os.path.exists(os.path.join(root, near)):
            return near
    return ""


def cycles(targets):
    """Each cycle of the link map once, as the names along it."""
    found, state, stack = [], {}, []

    def walk(t):
        state[t] = 1
        stack.append(t)
        for l in targets.get(t, ("", "", []))[2]:
            if l not in targets:
                continue
            if state.get(l) == 1:
                found.append(stack[stack.index(l):] + [l])
            elif l not in state:
                walk(l)
        stack.pop()
        state[t] = 2

    for t in sorted(targets):
        if t not in state:
            walk(t)
    return found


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


def areas_left_out(rows, libs, root, page):
    """The table of areas holds every room and page inside an area's folders:
    a room below a folder it names (internal/inbox/sink under internal/inbox)
    and every ui/ folder below one (internal/ingest/library/ui); a page cell
    names a ui/ folder."""
    out, folders, named = [], {}, set()
    for cells in rows:
        area = cells[0][0]
        for cell in cells[1:]:
            named |= {p for p in cell if p != "-"}
        for f in cells[2]:
            folders.setdefault(f, area)
        for p in cells[4]:
            if p != "-" and os.path.basename(p) != "ui":
                out.append(f"{page}: the area {area} names {p} as its page, which is no ui/ folder")

    def area_of(path):
        up = os.path.dirname(path)
        while up and up not in folders:
            up = os.path.dirname(up)
        return folders.get(up)

    for room in sorted(libs):
        if room not in named and not room.endswith("/api") and area_of(room):
            out.append(f"{room}: a room inside the folders of the area {area_of(room)} that the table of areas in "
                       f"{page} does not name")
    for dirpath, dirs, _ in os.walk(os.path.join(root, "internal")):
        dirs[:] = sorted(d for d in dirs if d not in ("testdata", "node_modules"))
        rel = os.path.relpath(dirpath, root)
        if os.path.basename(rel) == "ui" and rel not in named:
            where = area_of(rel)
            out.append(f"{rel}: a page the table of areas in {page} does not name" +
                       (f" (it is inside the folders of the area {where})" if where else ""))
    return out


# The roads through the rooms: a section of the map's page, each road a
# numbered list whose every step names the files it runs through.
ROADS_HEAD = "## Two roads through the rooms"


def roads_breaches(page_text, root, page):
    at = page_text.find(ROADS_HEAD)
    if at < 0:
        return [f"{page}: no section {ROADS_HEAD!r}"]
    end = page_text.find("\n## ", at + len(ROADS_HEAD))
    text = page_text[at:end if end >= 0 else len(page_text)]
    out, roads = [], re.split(r"^### ", text, flags=re.M)[1:]
    if len(roads) < 2:
        out.append(f"{page}: {ROADS_HEAD} holds {len(roads)} road(s), not the search's and the event's")
    for road in roads:
        title = road.splitlines()[0]
        steps = re.findall(r"^\d+\. (.*?)(?=^\d+\. |\Z)", road, flags=re.M | re.S)
        if not steps:
            out.append(f"{page}: the road {title!r} has no numbered steps")
        for i, step in enumerate(steps, 1):
            files = [p for p in re.findall(r"`([^`]+)`", step) if p.startswith(("internal/", "cmd/", "standins/"))]
            if not files:
                out.append(f"{page}: step {i} of the road {title!r} names no file")
            for f in files:
                if not os.path.exists(os.path.join(root, f)):
                    out.append(f"{page}: step {i} of the road {title!r} names {f}, which does not exist")
    return out


# The README's one line on the host's rooms, floor by floor in the map's
# words: "by their floor on the map: below the installer `a`, `b`; the
# installer `c`; above the installer `d`".
README_FLOORS = "by their floor on the map"
HOST_FLOORS = ("below the installer", "installer", "above the installer")


def readme_floors(text, floors, libs, readme):
    m = re.search(r"\s+".join(README_FLOORS.split()), text)
    if not m:
        return [f"{readme}: no line on the host's rooms {README_FLOORS!r}"]
    body = text[m.end():]
    body = body[body.find(":") + 1:body.find("\n-")].replace("\n", " ")
    out, said = [], {}
    for part in body.split(";"):
        head = part.split("`")[0].strip().rstrip(".").lower()
        head = re.sub(r"^(and|the) ", "", head) if head not in HOST_FLOORS else head
        names = re.findall(r"`(internal/[^`]+)`", part)
        if not names:
            continue
        n = next((k for k, v in floors.names.items() if v == head or v == "the " + head), None)
        if n is None:
            out.append(f"{readme}: the host's rooms name the floor {head!r}, which the map does not have")
            continue
        for room in names:
            said[room] = n
            if floors.of(room) != n:
                on = floors.of(room)
                out.append(f"{readme}: puts {room} on {floors.label(n)}, the map on "
                           f"{floors.label(on) if on is not None else 'no floor'}")
    for room in sorted(libs):
        n = floors.of(room)
        if n is not None and floors.names[n] in HOST_FLOORS and room not in said:
            out.append(f"{readme}: the host's rooms leave out {room}, on {floors.label(n)} of the map")
    return out


def is_test(path):
    base = os.path.basename(path)
    return base.endswith("_test.cpp") or "testing" in base or base.endswith("_test.h")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--map", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--pretend", action="append", default=[])
    ap.add_argument("--pretend-link", action="append", default=[])
    ap.add_argument("--page", default=MAP_PAGE, help="the page the map is read from, relative to --root")
    ap.add_argument("--readme", default="README.md", help="the page whose host rooms follow the map, relative to --root")
    args = ap.parse_args()

    targets = read_map(args.map)
    for p in args.pretend_link:
        lib, _, dep = p.partition("=")
        targets[lib][2].append(dep)
    reach = closures(targets)
    root = os.path.abspath(args.root)
    page = open(os.path.join(root, args.page), encoding="utf-8").read()
    floors = Floors(table(page, FLOORS_HEAD))
    map_breaches = []
    if not floors.names:
        map_breaches.append(f"{args.page}: no table of floors ({FLOORS_HEAD})")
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

    # Every room on a floor, every room the map names there.
    for room in sorted(libs):
        if floors.of(room) is None:
            map_breaches.append(f"{room}: on no floor of the map in {args.page}")
    for room in sorted(floors.exact):
        if room not in libs:
            map_breaches.append(f"{room}: on the map in {args.page}, and not a room (no library there)")
    for cyc in cycles(targets):
        map_breaches.append(f"link cycle: {' -> '.join(cyc)}")
    # The areas' table: its paths are there, and it names every area's routes.
    named = set()
    for cells in table(page, AREAS_HEAD):
        for cell in cells[1:]:
            for path in cell:
                if path == "-":
                    continue
                named.add(path)
                if not os.path.exists(os.path.join(root, path)):
                    map_breaches.append(f"{args.page}: the area {cells[0][0]} names {path}, which does not exist")
    for room in sorted(libs):
        if room.endswith("/api") and room not in named:
            map_breaches.append(f"{room}: routes the table of areas in {args.page} does not name")
    map_breaches += areas_left_out(table(page, AREAS_HEAD), libs, root, args.page)
    map_breaches += roads_breaches(page, root, args.page)
    readme = os.path.join(root, args.readme)
    if os.path.exists(readme):
        map_breaches += readme_floors(open(readme, encoding="utf-8").read(), floors, libs, args.readme)
    # What each room's CMakeLists.txt is for, said first.
    for top in ("internal", "cmd", "standins"):
        for dirpath, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in ("testdata", "node_modules"))
            if "CMakeLists.txt" in files:
                with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as f:
                    first = f.readline()
                if not first.startswith("#"):
                    map_breaches.append(f"{os.path.relpath(dirpath, root)}/CMakeLists.txt: opens with no comment "
                                        "saying what the room is")
    install_floor = floors.of("internal/install")
    core_floor = floors.of("internal/server")
    core = {r for r in libs if floors.of(r) is not None and floors.of(r) <= core_floor}

    # The libraries the doctor reads (all it links, not itself).
    below_doctor = set()
    for lib in libs.get(DOCTOR.rstrip("/"), []):
        below_doctor |= reach.get(lib, set()) - {lib}

    pretend = {}
    for p in args.pretend:
        f, _, h = p.partition("=")
        pretend.setdefault(f, []).append(h)

    breaches = []
    # Every source and header of internal/, whatever its ending, and every
    # file any of them includes (a table.inc, a .def): each is read, and a
    # pretended file as if it were there.
    queue = collections.deque()
    for dirpath, dirs, files in os.walk(os.path.join(root, "internal")):
        dirs[:] = sorted(d for d in dirs if d not in ("testdata", "node_modules"))
        for name in sorted(files):
            if name.endswith(SOURCES) and not name.endswith("_fuzz.cpp"):
                queue.append(os.path.relpath(os.path.join(dirpath, name), root))
    queue.extend(sorted(f for f in pretend if f.startswith("internal/")))
    read = set()
    while queue:
        rel = queue.popleft()
        if rel in read:
            continue
        read.add(rel)
        if rel.startswith(TEST_SUPPORT):
            continue
        spelled = []
        if os.path.isfile(os.path.join(root, rel)):
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                spelled = INCLUDE.findall(f.read())
        for p in pretend.get(rel, []):
            spelled.append((p[0], p[1:-1]) if p[:1] in '<"' else ('"', p))
        included = [inc for inc in (resolve(rel, q, sp, root) for q, sp in spelled) if inc]
        queue.extend(inc for inc in included if inc.startswith("internal/") and inc not in read
                     and os.path.isfile(os.path.join(root, inc)))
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
            if inc.startswith("cmd/"):
                breaches.append(f"{rel}: includes {inc}: cmd/ is the top floor, which no room includes")
                continue
            there = owner(os.path.dirname(inc))
            if (rel.startswith("internal/install/") and there and there != home
                    and (floors.of(there) or 0) > install_floor):
                breaches.append(f"{rel}: includes {inc}: the installer includes no backup, doctor, storage, "
                                "upgrade, root helper's daemon or host code")
                continue
            if home == MODEL and inc.startswith(HOST):
                breaches.append(f"{rel}: includes {inc}: the cluster model includes no host code")
                continue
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
            if home in core and there not in core and not is_test(rel):
                breaches.append(f"{rel}: includes {inc}: the engine's core ({home}) includes no area ({there})")
                continue
            # Down or level only, whatever the links say.
            up, mine = floors.of(there), floors.of(home)
            if up is not None and mine is not None and up > mine and not is_test(rel):
                breaches.append(f"{rel}: includes {inc}: {home} stands on {floors.label(mine)}, "
                                f"{there} above it on {floors.label(up)}")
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
    breaches += link_breaches + map_breaches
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
