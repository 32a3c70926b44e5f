#!/usr/bin/env python3
"""The include check on a small tree of its own, configured by CMake with the
tree's own map writer (cmake/include_map.cmake): a backward include in a
header that is neither .cpp nor .h (a .hpp, an .inc included by a source)
is refused, and so is a link cycle closed by each link form the map must
hold: an INTERFACE link of a static library, a link inside a generator
expression, and a bridge target whose name is not ours.

    scripts/include_check_test.py
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

FILES = {
    "CMakeLists.txt": """# A tree of rooms for the include check's own test.
cmake_minimum_required(VERSION 3.20)
project(rooms CXX)
include(%s/cmake/include_map.cmake)
foreach(room a b c d e f g)
  add_subdirectory(internal/${room})
endforeach()
orvanel_write_include_map(${CMAKE_BINARY_DIR}/include_map.tsv)
""" % REPO,
    "docs/DEVELOPING.md": """# Rooms

| floor | name | rooms |
|---|---|---|
| 0 | ground | `internal/*` |
""",
    # a includes b through its .hpp and its .inc, and links nothing.
    "internal/a/CMakeLists.txt": "# a\nadd_library(orvanel_a STATIC a.cpp)\n",
    "internal/a/a.cpp": '#include "internal/a/a.hpp"\n#include "table.inc"\n',
    "internal/a/a.hpp": '#pragma once\n#include "internal/b/b.h"\n',
    "internal/a/table.inc": '#include <internal/b/b.h>\n',
    # b -> c in the one list, c -> b in the other (INTERFACE) alone.
    "internal/b/CMakeLists.txt": "# b\nadd_library(orvanel_b STATIC b.cpp)\ntarget_link_libraries(orvanel_b PRIVATE orvanel_c)\n",
    "internal/b/b.cpp": "",
    "internal/b/b.h": "#pragma once\n",
    "internal/c/CMakeLists.txt": "# c\nadd_library(orvanel_c STATIC c.cpp)\ntarget_link_libraries(orvanel_c INTERFACE orvanel_b)\n",
    "internal/c/c.cpp": "",
    # d -> e inside a generator expression, e -> d.
    "internal/d/CMakeLists.txt": "# d\nadd_library(orvanel_d STATIC d.cpp)\n"
                                 "target_link_libraries(orvanel_d PRIVATE $<$<BOOL:ON>:orvanel_e>)\n",
    "internal/d/d.cpp": "",
    "internal/e/CMakeLists.txt": "# e\nadd_library(orvanel_e STATIC e.cpp)\ntarget_link_libraries(orvanel_e PRIVATE orvanel_d)\n",
    "internal/e/e.cpp": "",
    # f -> bridge -> g -> f.
    "internal/f/CMakeLists.txt": "# f\nadd_library(orvanel_f STATIC f.cpp)\nadd_library(bridge INTERFACE)\n"
                                 "target_link_libraries(bridge INTERFACE orvanel_g)\n"
                                 "target_link_libraries(orvanel_f PRIVATE bridge)\n",
    "internal/f/f.cpp": "",
    "internal/g/CMakeLists.txt": "# g\nadd_library(orvanel_g STATIC g.cpp)\ntarget_link_libraries(orvanel_g PRIVATE orvanel_f)\n",
    "internal/g/g.cpp": "",
}

WANT = [
    "internal/a/a.hpp: includes internal/b/b.h: orvanel_a does not link orvanel_b",
    "internal/a/table.inc: includes internal/b/b.h: orvanel_a does not link orvanel_b",
    "link cycle: orvanel_b -> orvanel_c -> orvanel_b",
    "link cycle: orvanel_d -> orvanel_e -> orvanel_d",
    "link cycle: bridge -> orvanel_g -> orvanel_f -> bridge",
]


def main():
    if not shutil.which("cmake"):
        print("SKIP: no cmake")
        return 77
    work = tempfile.mkdtemp(prefix="include-check-")
    try:
        root = os.path.join(work, "src")
        for path, text in FILES.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        build = os.path.join(work, "build")
        cfg = subprocess.run(["cmake", "-S", root, "-B", build], capture_output=True, text=True)
        if cfg.returncode != 0:
            print(cfg.stdout + cfg.stderr)
            return 1
        run = subprocess.run([sys.executable, os.path.join(HERE, "include_check.py"), "--map",
                              os.path.join(build, "include_map.tsv"), "--root", root],
                             capture_output=True, text=True)
        got = run.stdout.splitlines()
        missing = [w for w in WANT if w not in got]
        if run.returncode != 1 or missing:
            print("include_check answered %d:\n%s" % (run.returncode, run.stdout + run.stderr))
            for w in missing:
                print("missing: " + w)
            return 1
        print("include_check_test: each header form and each link form is seen")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
