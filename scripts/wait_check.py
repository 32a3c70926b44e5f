#!/usr/bin/env python3
"""Refuses a wait counted in tries, or given less than the one default, in
the tree's tests and scripts.

  wait_check.py --root DIR [FILE...]

A wait is a loop that sleeps between looks and ends early once what it
waits for holds. Counted in tries (`for _ in $(seq 100); do ...; sleep 0.1;
done`, `for _ in range(50): ... time.sleep(0.2)`, `for (int i = 0; i < 50;
++i) { ... sleep_for(...) }`) its bound is a number of looks, which a loaded
machine outlasts without a word; a wait is a deadline on its condition that
says what it waited for: `wait_until SECS COND` in scripts/lib.sh,
`lib.waitUntil` in the browser tests, a `testutil::Deadline` loop in C++, a
time.monotonic() bound in Python.
A loop that sleeps a fixed number of rounds and never ends early paces
(a benchmark's load) and is left alone; so are, in C++, rounds of an action
rather than looks: a loop whose body reads its count (beyond a first-round
guard, `if (i) sleep...`: the round's name, key or message), one that leaves
early only with a child's failure code (`return 2;`), and one whose sleeps
are a nested loop's (that loop is judged itself).

A count may hide: tested in the body of a `while true` or an `until` rather
than in its condition, stepped in a for's increment beside the sleep
(`++i, sleep_for(50ms)`), or written out as a list of pauses (`for d in 0.1
0.5 1 2`, `for (auto ms : {10, 50, 100})`): each is a count of tries too.
The shell a C++ test writes in its strings (`sh -c "..."`, a fake
service's script; adjacent literals joined) is read as a script.

A deadline's budget written out below the one default (120 s,
testutil::kWait: `Deadline d(60s)`, `WaitUntil(cond, 30s)`, `WaitPort(p,
10s)`, `WaitFile(f, 10s)`, `wait_until 60 COND`, a file's own constant) is
refused too: a wait that holds returns when it holds, so a short budget
saves nothing and fails on a loaded machine. So is one in the other shapes
a test waits in: a process's or server's `.Wait(30s)`, a future's
`wait_for(10s)` or a condition variable's `wait_for(lock, 60s, pred)` (a
budget of 0 is a look, not a wait), `Eventually(f, 20s)`, a call of a test
helper whose duration parameter is named as a budget (budget, timeout,
limit, wait, deadline, grace; with a default or without; a lambda's; the
helpers of every file read are known to every other; a number whose unit
is in its name, `long wait_ms`, read in that unit; each branch of a
conditional, `killed ? 30000 : 0`) and that parameter's default (a local
variable of that name is none), a field of that kind of a test helper's
record (`long timeout_ms = 60000;`, `.timeout_ms = 800` where it is made),
a context's timeout that a child process's run is given (`proc::Run(
bg.WithTimeout(3s), argv)`, or a context so made and run later in its
scope), a deadline written by hand (`auto until = steady_clock::now() + 30s`,
`time.monotonic() + 30` in Python) that a wait ends on (a loop that ends
early or tests another condition beside it, an if that leaves, the time left
counted down, a deadline returned or given to a wait; a loop bounded by the
clock alone is a load's length), poll()'s timeout where its end ends the wait
(one look of a loop of its own is left alone), a socket's SO_RCVTIMEO or
SO_SNDTIMEO written as a timeval, in Python a call's `timeout=N` (subprocess's
run, a client's, a helper's), the timeout a call takes in its place
(`Popen.wait(30)`, `communicate`, a thread's `join`, `settimeout`,
`create_connection`, `urlopen`), a helper's budget parameter at its calls and
its default, the budgets of the commands it runs (an argv's `timeout 30` or
curl's `--max-time`) and of the shell and Python it writes in its strings or
gives to `python3 -c` (one look of a loop of its own, `while not
done.wait(0.5)`, is left alone), and in a browser test
Playwright's `{timeout: N}`, `waitUntil(fn, what, ms)`, a timer that
rejects or kills, and a file's deadline constant (in milliseconds). A bare
number is no duration (a server's id). A wait meant to end without its
condition (nothing arrives within N s, one look of a loop of its own, a
grace before a kill) says so on its line or the line before (or the line
before its call), `// short wait: <why>` (`#` in a script). A budget worked out at run time is not read, nor a
context's timeout handed to a function of the product that runs a program.

Each counted or short wait is printed as "<file>:<line>: <why>"; the exit status is 1
when there is any. Without FILEs every shell script, Python file, C++ test
file, test helper and fixture (`*_testing.h`, `testing.h`, `testing.cpp`,
`*_fixture.h`, the tests' helpers in testutil) and browser test of the
repository's git files is read.
"""

import argparse
import ast
import functools
import os
import re
import subprocess
import sys

SHELL_SHEBANG = re.compile(r"^#!.*\b(ba)?sh\b")


def blanked(s):
    """s with every character but its newlines made a space."""
    return "".join("\n" if ch == "\n" else " " for ch in s)


def quote_end(text, i, escapes, one_line):
    """The index of the quote that closes the one at i."""
    j = i + 1
    while j < len(text) and text[j] != text[i] and not (one_line and text[j] == "\n"):
        if escapes and text[j] == "\\":
            j += 1
        j += 1
    return j


# --- shell ---

def blank_shell(text):
    """The text with comments and quoted strings blanked (its length and
    lines kept), so that keywords are found only in code."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == "#" and (i == 0 or text[i - 1] in " \t\n;"):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
            continue
        if c == "\\" and i + 1 < n:
            out.append("  " if text[i + 1] != "\n" else " \n")
            i += 2
            continue
        if c in "'\"":
            j = quote_end(text, i, c == '"', False)
            out.append(c + blanked(text[i + 1:j]) + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


SH_WORD = r"(?:^|(?<=[\s;&|(]))"
SH_END = r"(?=[\s;&|)]|$)"
SH_NUMBER = r"\d+(?:\.\d+)?"
SH_COUNTED_FOR = re.compile(
    SH_WORD + r"for\s+(?:\w+\s+in\s+(?:\$\(\s*seq\b[^)]*\)|\{[^}]*\.\.[^}]*\}|%s(?:[ \t]+%s)+[ \t]*(?=[;\n]))|\(\()"
    % (SH_NUMBER, SH_NUMBER), re.M)
SH_DASH_C = re.compile(SH_WORD + r"(?:ba)?sh\s+-c\s+['\"]", re.M)
SH_PYTHON_C = re.compile(SH_WORD + r"(?:\S*/)?python3?(?:\s+-[A-Za-z]+)*\s+-c\s+['\"]", re.M)
SH_WHILE = re.compile(SH_WORD + r"(while|until)\s+(.*?)(?:;|\n)\s*do" + SH_END, re.M | re.S)
SH_DO = re.compile(SH_WORD + r"do" + SH_END, re.M)
SH_KEY = re.compile(SH_WORD + r"(do|done)" + SH_END, re.M)
SH_SLEEP = re.compile(SH_WORD + r"sleep\s")
SH_EXIT = re.compile(SH_WORD + r"(break|return|exit)" + SH_END)
SH_COMPARED = re.compile(r"\$\{?(\w+)\}?\s*\"?\s*(?:-lt|-le|-gt|-ge|-ne|-eq|<=?|>=?|==)|(\w+)(?:\+\+|--)?\s*(?:<=?|>=?|==)"
                         r"|(?:-lt|-le|-gt|-ge|-eq|<=?|>=?)\s*\"?\$\{?(\w+)\}?")


def sh_body_span(code, start):
    """Where the text from the loop's `do` to its `done` lies, or None."""
    m = SH_DO.search(code, start)
    if not m:
        return None
    depth = 0
    for k in SH_KEY.finditer(code, m.start()):
        depth += 1 if k.group(1) == "do" else -1
        if depth == 0:
            return m.end(), k.start()
    return None


def sh_body(code, start):
    """The text from the loop's `do` to its `done`, or None."""
    span = sh_body_span(code, start)
    return code[span[0]:span[1]] if span else None


def sh_own(body):
    """The body without the bodies of the loops nested in it: a sleep there
    paces that loop, not this one."""
    out, depth = [], 0
    pos = 0
    for k in SH_KEY.finditer(body):
        if depth == 0:
            out.append(body[pos:k.start()])
        depth += 1 if k.group(1) == "do" else -1
        pos = k.end()
    if depth == 0:
        out.append(body[pos:])
    return "".join(out)


HEREDOC = re.compile(r"<<-?\s*(['\"]?)(\w+)\1[^\n]*\n")


def heredocs(text):
    """(first line, body, command line) of each here-document."""
    for m in HEREDOC.finditer(text):
        tag = m.group(2)
        end = re.compile(r"^\s*%s\s*$" % re.escape(tag), re.M).search(text, m.end())
        stop = end.start() if end else len(text)
        line_start = text.rfind("\n", 0, m.start()) + 1
        yield text.count("\n", 0, m.end()) + 1, text[m.end():stop], text[line_start:m.start()], (m.end(), stop)


def sh_counts(body, var):
    """Whether the body steps var arithmetically from itself, as a count of
    tries does (n=$((n + 1)), ((n++)), let n+=1, $((n += 1))); a value worked
    out afresh (left=$((end - SECONDS))) is no count."""
    v = re.escape(var)
    return re.search(r"(?:^|[\s;(])%s=\$\(\(\s*\$?\{?%s\}?\s*[+-]|\(\(\s*(?:%s\s*(?:\+\+|--|[+-]=)|(?:\+\+|--)\s*%s)"
                     r"|\blet\s+\"?%s|\$\(\(\s*%s\s*(?:\+\+|[+-]=)" % (v, v, v, v, v, v), body) is not None


def check_shell(text):
    found = []
    # Python in here-documents is read as Python, and no here-document as shell.
    plain = list(text)
    for first, body, command, (a, b) in heredocs(text):
        if re.search(r"\bpython3?\b", command):
            found += [(first + line - 1, why) for line, why in check_python(body)]
        for i in range(a, b):
            if plain[i] != "\n":
                plain[i] = " "
    plain = "".join(plain)
    code = blank_shell(plain)
    # The script given to a shell's -c (`sh -c '...'`, `bash -c "..."`) is
    # read as a script of its own.
    for m in SH_DASH_C.finditer(code):
        q = m.end() - 1
        end = quote_end(plain, q, plain[q] == '"', False)
        first = code.count("\n", 0, q) + 1
        found += [(first + line - 1, why) for line, why in check_shell(plain[q + 1:end])]
    # A Python program given to -c, its reason on the shell's line or before.
    lines = text.split("\n")
    for m in SH_PYTHON_C.finditer(code):
        q = m.end() - 1
        end = quote_end(plain, q, plain[q] == '"', False)
        first = code.count("\n", 0, q) + 1
        found += [(first + line - 1, why) for line, why in check_python(plain[q + 1:end])
                  if not annotated(lines, first, first + line - 1)]
    found += check_shell_budgets(text, code)
    for m in SH_COUNTED_FOR.finditer(code):
        body = sh_body(code, m.end())
        own = sh_own(body) if body is not None else ""
        if body is not None and SH_SLEEP.search(own) and SH_EXIT.search(own):
            found.append((code.count("\n", 0, m.start()) + 1, "a wait counted in tries (a for loop of a number of rounds "
                          "that sleeps and ends early): wait on a deadline, wait_until SECS COND"))
    for m in SH_WHILE.finditer(code):
        cond = plain[m.start(2):m.end(2)]  # with its quoted words
        body = sh_body(code, m.start(2))
        if body is None or not SH_SLEEP.search(sh_own(body)):
            continue
        # A count tested in the body (`while true; do ...; [ $n -ge 9 ] &&
        # break; n=$((n+1))`) counts as one tested in the condition; the
        # body's quoted words are kept for the comparison's operands.
        span = sh_body_span(code, m.start(2))
        own_plain = sh_own(plain[span[0]:span[1]])
        for g in SH_COMPARED.finditer(cond + "\n" + own_plain):
            var = g.group(1) or g.group(2) or g.group(3)
            if var in ("SECONDS", "EPOCHSECONDS") or not sh_counts(cond + "\n" + body, var):
                continue
            found.append((code.count("\n", 0, m.start()) + 1, "a wait counted in tries (%s over a counter, $%s, "
                          "that sleeps): wait on a deadline, wait_until SECS COND" % (m.group(1), var)))
            break
    return found


# --- Python ---

def py_calls_sleep(nodes):
    for n in nodes:
        for sub in ast.walk(n):
            if isinstance(sub, ast.Call):
                f = sub.func
                name = f.attr if isinstance(f, ast.Attribute) else f.id if isinstance(f, ast.Name) else ""
                if name == "sleep":
                    return True
    return False


def py_exits(nodes):
    return any(isinstance(sub, (ast.Break, ast.Return)) for n in nodes for sub in ast.walk(n))


def check_python(text, strings=True):
    try:
        tree = ast.parse(text)
    except SyntaxError:
        return []
    found = []
    for n in ast.walk(tree):
        if isinstance(n, ast.For) and isinstance(n.iter, ast.Call) and isinstance(n.iter.func, ast.Name) \
                and n.iter.func.id == "range":
            if py_calls_sleep(n.body) and py_exits(n.body):
                found.append((n.lineno, "a wait counted in tries (for ... in range(...) that sleeps and ends early): "
                              "wait on a deadline, a time.monotonic() bound that names what it waited for"))
        elif isinstance(n, ast.For) and isinstance(n.iter, (ast.List, ast.Tuple)) and len(n.iter.elts) > 1 and all(
                isinstance(e, ast.Constant) and isinstance(e.value, (int, float)) for e in n.iter.elts):
            if py_calls_sleep(n.body) and py_exits(n.body):
                found.append((n.lineno, "a wait counted in tries (a list of pauses that sleeps and ends early): "
                              "wait on a deadline, a time.monotonic() bound"))
        elif isinstance(n, ast.While) and py_calls_sleep(n.body):
            compared = {s.id for s in ast.walk(n.test) if isinstance(s, ast.Name)} if any(
                isinstance(s, ast.Compare) for s in ast.walk(n.test)) else set()
            # A count tested in the body (while True: ... if n > 30: break).
            compared |= {x.id for b in n.body for c in ast.walk(b) if isinstance(c, ast.Compare)
                         for x in ast.walk(c) if isinstance(x, ast.Name)}
            stepped = {s.target.id for b in n.body for s in ast.walk(b)
                       if isinstance(s, ast.AugAssign) and isinstance(s.target, ast.Name)}
            if compared & stepped:
                found.append((n.lineno, "a wait counted in tries (while over a counter, %s, that sleeps): wait on a "
                              "deadline, a time.monotonic() bound" % sorted(compared & stepped)[0]))
    return found + py_hand_deadlines(tree, text) + py_budgets(tree, text, strings)


def py_leaves(nodes):
    """Whether the statements leave their loop or the program."""
    for n in nodes:
        for sub in ast.walk(n):
            if isinstance(sub, (ast.Break, ast.Return, ast.Raise)):
                return True
            if isinstance(sub, ast.Call) and isinstance(sub.func, ast.Attribute) and sub.func.attr == "exit":
                return True
    return False


def py_hand_deadlines(tree, text):
    """A deadline written as time.monotonic() + N (or time.time()) below the
    one default that a wait ends on: a while that tests it beside another
    condition or leaves early, or an if on it that leaves."""
    lines = text.split("\n")
    found = []

    def clock(e):
        return isinstance(e, ast.Call) and isinstance(e.func, ast.Attribute) and e.func.attr in ("monotonic", "time") \
            and isinstance(e.func.value, ast.Name) and e.func.value.id == "time"

    def names(e):
        return {x.id for x in ast.walk(e) if isinstance(x, ast.Name)}

    for n in ast.walk(tree):
        if not (isinstance(n, ast.Assign) and len(n.targets) == 1 and isinstance(n.targets[0], ast.Name)):
            continue
        v = n.value
        if not (isinstance(v, ast.BinOp) and isinstance(v.op, ast.Add) and clock(v.left)
                and isinstance(v.right, ast.Constant) and isinstance(v.right.value, (int, float))):
            continue
        secs, var = v.right.value, n.targets[0].id
        if secs <= 0 or secs >= DEFAULT_WAIT:
            continue
        waits = False
        for u in ast.walk(tree):
            if isinstance(u, ast.While) and var in names(u.test):
                waits = waits or isinstance(u.test, ast.BoolOp) or py_leaves(u.body)
            elif isinstance(u, ast.If) and var in names(u.test):
                waits = waits or py_leaves(u.body)
        if waits and not annotated(lines, n.lineno):
            found.append((n.lineno, short_why(secs, "a deadline written as time.monotonic() + N")))
    return found


# A Python test's own budgets: a call's timeout= (subprocess's run and its
# kin, a client's, a helper's), the timeout a call takes in its place
# (Popen.wait, communicate, a thread's join, an event's wait, a socket's
# settimeout, create_connection, urlopen) and a helper's timeout parameter's
# default and its place at the file's calls; one look of a loop of its own
# (`while not done.wait(0.5)`) is left alone. The commands it runs are read as
# a script's (an argv's timeout(1) and curl budgets, a script given to sh -c),
# and so are the shell and Python it writes in its strings.
PY_BUDGET_NAME = re.compile(r"(?:\w+_)?timeout|budget|grace")
PY_BUDGET_AT = {"settimeout": 0, "setdefaulttimeout": 0, "create_connection": 1, "urlopen": 2, "communicate": 1,
                "wait": 0, "join": 0}
PY_SHELL_WORDS = ("curl", "timeout", "wait_until")
SH_BUDGET_WORD = re.compile(r"\b(?:%s)\b" % "|".join(PY_SHELL_WORDS))


def py_constants(tree):
    """A file's names given one value each, as written."""
    seen = {}
    for n in ast.walk(tree):
        if isinstance(n, ast.Assign):
            for t in n.targets:
                if isinstance(t, ast.Name):
                    seen.setdefault(t.id, []).append(n.value)
    return {k: v[0] for k, v in seen.items() if len(v) == 1}


def py_seconds(e, constants, depth=0):
    """The seconds an expression written out is, or None (worked out at run
    time, a truth value, nothing)."""
    if isinstance(e, ast.Constant):
        return float(e.value) if isinstance(e.value, (int, float)) and not isinstance(e.value, bool) else None
    if isinstance(e, ast.Name) and e.id in constants and depth < 4:
        return py_seconds(constants[e.id], constants, depth + 1)
    if isinstance(e, ast.UnaryOp) and isinstance(e.op, ast.USub):
        v = py_seconds(e.operand, constants, depth)
        return -v if v is not None else None
    if isinstance(e, ast.BinOp) and isinstance(e.op, (ast.Add, ast.Sub, ast.Mult, ast.Div)):
        a, b = py_seconds(e.left, constants, depth), py_seconds(e.right, constants, depth)
        if a is None or b is None or isinstance(e.op, ast.Div) and b == 0:
            return None
        return {ast.Add: a + b, ast.Sub: a - b, ast.Mult: a * b, ast.Div: a / b if b else 0}[type(e.op)]
    return None


def py_string(e):
    """The text of a string written out (an f-string's values as a word)."""
    if isinstance(e, ast.Constant) and isinstance(e.value, str):
        return e.value
    if isinstance(e, ast.JoinedStr):
        return "".join(v.value if isinstance(v, ast.Constant) else "x" for v in e.values)
    return None


def py_string_line(e, k):
    """The line of the file that holds line k of the string e."""
    s = py_string(e) or ""
    span = (e.end_lineno or e.lineno) - e.lineno
    if span and s.count("\n") in (span, span + 1):
        return min(e.lineno + k - 1, e.end_lineno)
    return e.lineno


def py_budgets(tree, text, strings=True):
    lines = text.split("\n")
    constants = py_constants(tree)
    found, seen = [], set()
    looks = {id(s) for w in ast.walk(tree) if isinstance(w, ast.While) for s in ast.walk(w.test)}
    helpers = {}
    for f in ast.walk(tree):
        if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef)):
            params = f.args.posonlyargs + f.args.args
            own = 1 if params and params[0].arg in ("self", "cls") else 0
            for k, a in enumerate(params):
                if PY_BUDGET_NAME.fullmatch(a.arg):
                    helpers[f.name] = k - own
            for a, d in zip(params[len(params) - len(f.args.defaults):], f.args.defaults):
                if PY_BUDGET_NAME.fullmatch(a.arg):
                    found_one(found, seen, lines, constants, f.lineno, d, "the default of %s's %s" % (f.name, a.arg))
            for a, d in zip(f.args.kwonlyargs, f.args.kw_defaults):
                if d is not None and PY_BUDGET_NAME.fullmatch(a.arg):
                    found_one(found, seen, lines, constants, f.lineno, d, "the default of %s's %s" % (f.name, a.arg))
    for n in ast.walk(tree):
        if not isinstance(n, ast.Call) or id(n) in looks:
            continue
        name = n.func.attr if isinstance(n.func, ast.Attribute) else n.func.id if isinstance(n.func, ast.Name) else ""
        for kw in n.keywords:
            # urllib3's Timeout(connect=5, read=60) is a client's timeout in parts.
            if kw.arg and (PY_BUDGET_NAME.fullmatch(kw.arg) or name == "Timeout" and kw.arg in ("connect", "read", "total")):
                found_one(found, seen, lines, constants, n.lineno, kw.value, "%s's %s" % (name or "a call", kw.arg))
        known = name in PY_BUDGET_AT and (isinstance(n.func, ast.Attribute) or name in ("create_connection", "urlopen"))
        k = PY_BUDGET_AT[name] if known else helpers.get(name)
        if k is not None and len(n.args) > k and not any(isinstance(a, ast.Starred) for a in n.args[:k + 1]):
            found_one(found, seen, lines, constants, n.lineno, n.args[k], "%s's timeout" % name)
    return found + py_commands(tree, lines, strings)


def found_one(found, seen, lines, constants, call_line, e, what):
    secs = py_seconds(e, constants)
    if secs is None or secs <= 0 or secs >= DEFAULT_WAIT or (e.lineno, what) in seen:
        return
    if not annotated(lines, call_line, e.lineno):
        seen.add((e.lineno, what))
        found.append((e.lineno, short_why(secs, what)))


def py_commands(tree, lines, strings=True):
    """The budgets of the commands a Python file runs and of the scripts and
    programs it writes in its strings."""
    found = []

    def keep(line, why, call_line):
        if not annotated(lines, call_line, line):
            found.append((line, why))

    words_of = []
    for n in ast.walk(tree):
        if isinstance(n, (ast.List, ast.Tuple)):
            words_of.append((n, n.elts))
        elif isinstance(n, ast.Call):
            words_of.append((n, n.args))
    for n, elts in words_of:
        words = [py_string(e) for e in elts]
        if not any(w in PY_SHELL_WORDS for w in words):
            continue
        # One word a line, continued: the budget's line is its word's.
        script = " \\\n".join(w if w is not None and re.fullmatch(r"[\w./:@%+=,-]+", w) else "x" for w in words)
        for line, why in check_shell_budgets(script, blank_shell(script)):
            keep(elts[line - 1].lineno, why + " (a command's argv)", n.lineno)
    if not strings:
        return found
    inside = set()
    for n in ast.walk(tree):
        if isinstance(n, ast.Expr) and py_string(n.value) is not None:
            inside.add(id(n.value))  # a docstring is prose
    for n in ast.walk(tree):
        if isinstance(n, ast.JoinedStr):
            inside.update(id(v) for v in n.values)  # read whole, with its f-string
        s = py_string(n) if isinstance(n, (ast.Constant, ast.JoinedStr)) and id(n) not in inside else None
        if not s or "\n" not in s and " " not in s:
            continue
        if SH_SLEEP.search(s) or SH_BUDGET_WORD.search(s):
            for line, why in check_shell(s):
                keep(py_string_line(n, line), why + " (a shell script in a string)", n.lineno)
        if re.search(r"timeout|sleep|\.wait\(|\.join\(", s):
            try:
                sub = ast.parse(s)
            except (SyntaxError, ValueError):
                continue
            if any(isinstance(c, ast.Call) for c in ast.walk(sub)):
                for line, why in check_python(s):
                    keep(py_string_line(n, line), why + " (a Python program in a string)", n.lineno)
    return found


# --- C++ and JavaScript ---

@functools.lru_cache(maxsize=None)
def blank_c(text):
    """The text with comments removed and string literals blanked."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(blanked(text[i:j]))
            i = j
            continue
        if text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                j = n if end < 0 else end + len(m.group(1)) + 2
                out.append('""' + "".join("\n" if ch == "\n" else "" for ch in text[i:j]))
                i = j
                continue
        c = text[i]
        if c == "'" and i + 1 < n and text[i + 1].isalnum() and DIGITS_BEFORE.search(text, max(0, i - 40), i):
            out.append(c)  # a digit separator, 1'000
            i += 1
            continue
        if c in "\"'`":
            j = quote_end(text, i, True, c != "`")
            if j < n and text[j] == "\n":  # unclosed on its line: the newline stays
                out.append(c + blanked(text[i + 1:j]))
                i = j
                continue
            out.append(c + blanked(text[i + 1:j]) + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


DIGITS_BEFORE = re.compile(r"(?<![\w.])\d[0-9a-fA-FxXbB']*$")


C_LOOP = re.compile(r"\b(for|while)\s*\(")
C_SLEEP = re.compile(r"\b(sleep_for|sleep_until|usleep|nanosleep|SleepFor|sleep|setTimeout|delay)\s*\(")
C_EXIT = re.compile(r"\b(break|return|throw)\b")
C_STEP = r"(?:\+\+\s*%s\b|\b%s\s*(?:\+\+|--|[+-]=)|--\s*%s\b)"
# A comparison with a number: the count's side (n > 50, ++n >= 50, 50 < n).
C_COMPARE = re.compile(r"(?:\+\+|--)?\b([A-Za-z_]\w*)\s*(?:\+\+|--)?\s*(?:<=?|>=?|==)\s*(?:k\w+|\d+)\b"
                       r"|\b(?:k\w+|\d+)\s*(?:<=?|>=?|==)\s*(?:\+\+|--)?\s*([A-Za-z_]\w*)\b")
# A range for over a written list of pauses: for (auto ms : {10, 50, 100}).
C_PAUSES = re.compile(r":\s*\{\s*[\w.']+\s*(?:,\s*[\w.']+\s*)+\}\s*$")


def c_group(code, i, open_ch, close_ch):
    """The index just past the bracket matching the one at i."""
    depth = 0
    for j in range(i, len(code)):
        if code[j] == open_ch:
            depth += 1
        elif code[j] == close_ch:
            depth -= 1
            if depth == 0:
                return j + 1
    return len(code)


FUNC_OPEN = re.compile(r"(=>|\bfunction\s*\w*\s*\([^()]*\)|\]\s*(?:\([^()]*\))?\s*(?:mutable\s*)?(?:->\s*[\w:<>]+\s*)?)\s*$")


def c_body(code, head_end):
    """The end of the loop body that starts after its head."""
    j = head_end
    while j < len(code) and code[j].isspace():
        j += 1
    if j < len(code) and code[j] == "{":
        return c_group(code, j, "{", "}")
    end = code.find(";", j)
    return len(code) if end < 0 else end + 1


def c_own(body, loops=True):
    """The body without the bodies of functions written in it (a lambda, an
    arrow function) and of the loops nested in it: their sleeps, breaks and
    returns are not the loop's (a nested wait is judged on its own);
    loops=False keeps the nested loops (a return there leaves this one too)."""
    out, i = [], 0
    while i < len(body):
        if body[i] == "{" and i > 0 and FUNC_OPEN.search(body[max(0, i - 200):i]):
            i = c_group(body, i, "{", "}")
            out.append("{}")
            continue
        m = C_LOOP.match(body, i) if loops else None
        if m and (i == 0 or not (body[i - 1].isalnum() or body[i - 1] == "_")):
            head_end = c_group(body, m.end() - 1, "(", ")")
            out.append(body[i:head_end] + "{}")
            i = c_body(body, head_end)
            continue
        out.append(body[i])
        i += 1
    return "".join(out)


# A count's first-round guard (`if (i) sleep...`, `i > 0`): a wait's own use of it.
def c_first_round(var):
    v = re.escape(var)
    return re.compile(r"\bif\s*\(\s*!?\s*%s\s*\)|\b%s\s*(?:>|!=|==)\s*0\b|\b0\s*(?:<|!=|==)\s*%s\b" % (v, v, v))


# A child's failure exit code: a round that fails, not a wait that ends.
C_FAILURE_EXIT = re.compile(r"\breturn\s+[1-9]\d*\s*;")


C_ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'", "0": ""}


def c_strings(text):
    """(line, text, raw) of each string a C++ file writes, adjacent literals
    joined ("a" "b" is "ab") and escapes read; comments and characters are
    passed over."""
    out, i, n = [], 0, len(text)
    cur = None  # [line, parts, raw]
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            continue
        m = re.match(r'R"([^(\s]*)\(', text[i:i + 20]) if text.startswith('R"', i) else None
        if m or text[i] == '"':
            line = text.count("\n", 0, i) + 1
            if m:
                start = i + m.end()
                end = text.find(")" + m.group(1) + '"', start)
                end = n if end < 0 else end
                piece, i, raw = text[start:end], end + len(m.group(1)) + 2, True
            else:
                j, chars = i + 1, []
                while j < n and text[j] != '"' and text[j] != "\n":
                    if text[j] == "\\" and j + 1 < n:
                        chars.append(C_ESCAPES.get(text[j + 1], text[j + 1]))
                        j += 2
                        continue
                    chars.append(text[j])
                    j += 1
                piece, i, raw = "".join(chars), j + 1, False
            if cur is None:
                cur = [line, [], raw]
            cur[1].append(piece)
            continue
        if not text[i].isspace() and cur:
            out.append((cur[0], "".join(cur[1]), cur[2]))
            cur = None
        if text[i] == "'" and not (i + 1 < n and text[i + 1].isalnum() and DIGITS_BEFORE.search(text, max(0, i - 40), i)):
            j = quote_end(text, i, True, True)
            i = j + 1
            continue
        i += 1
    if cur:
        out.append((cur[0], "".join(cur[1]), cur[2]))
    return out


def check_c_scripts(text):
    """The shell a C++ test writes in its strings (sh -c "...", a fake
    service's script): its counted waits are refused as a script's are."""
    found = []
    for line, script, raw in c_strings(text):
        if not SH_SLEEP.search(script) and not SH_BUDGET_WORD.search(script):
            continue
        for at, why in check_shell(script):
            found.append((line + at - 1 if raw else line, why + " (a shell script in a string)"))
    return found


def check_c(text, helpers=None, js=False):
    found = check_c_scripts(text) + check_c_budgets(text, helpers, js)
    code = blank_c(text)
    for m in C_LOOP.finditer(code):
        head_end = c_group(code, m.end() - 1, "(", ")")
        head = code[m.end():head_end - 1]
        body = c_own(code[head_end:c_body(code, head_end)])
        parts = head.split(";")
        # A sleep in the for's increment (`++i, sleep_for(50ms)`) paces it
        # as one in its body does.
        if not C_SLEEP.search(body) and not (m.group(1) == "for" and len(parts) == 3 and C_SLEEP.search(parts[2])):
            continue
        if m.group(1) == "for" and len(parts) == 1 and C_PAUSES.search(head):
            if C_EXIT.search(C_FAILURE_EXIT.sub(" ", body)):
                found.append((code.count("\n", 0, m.start()) + 1, "a wait counted in tries (a list of pauses that "
                              "sleeps and ends early): wait on a deadline on its condition (testutil::Deadline)"))
            continue
        if m.group(1) == "for":
            if len(parts) != 3:
                continue
            var = re.search(r"(\w+)\s*(?:<=?|>=?|!=)", parts[1]) or re.search(r"(?:<=?|>=?)\s*(\w+)", parts[1])
            if not var or var.group(1) in ("deadline", "end", "until") or not re.search(
                    C_STEP % ((re.escape(var.group(1)),) * 3), parts[2]):
                continue
            # The body reads the count (a round's name, key or message):
            # numbered rounds of an action, which no wait needs.
            if re.search(r"\b%s\b" % re.escape(var.group(1)), c_first_round(var.group(1)).sub(" ", body)):
                continue
            # Ends early: a break in the body, or a condition beside the
            # count (with ||, one that keeps it going longer, it paces); a
            # child's failure code ends its rounds, not a wait.
            if C_EXIT.search(C_FAILURE_EXIT.sub(" ", body)) or "&&" in parts[1]:
                found.append((code.count("\n", 0, m.start()) + 1, "a wait counted in tries (a for loop of a number "
                              "of tries that sleeps and ends early): wait on a deadline on its condition "
                              "(testutil::Deadline)"))
        else:
            names = set(re.findall(r"\b([A-Za-z_]\w*)\b", head))
            stepped = [v for v in names if re.search(C_STEP % ((re.escape(v),) * 3), head + body)]
            # A count tested in the body (`while (true) { ...; if (++n > 50)
            # return false; sleep_for(...) }`) is one tested in the head.
            if C_EXIT.search(C_FAILURE_EXIT.sub(" ", body)):
                in_body = set()
                for cmp in C_COMPARE.finditer(body):
                    in_body.update(x for x in (cmp.group(1), cmp.group(2)) if x)
                counted = [v for v in in_body if re.search(C_STEP % ((re.escape(v),) * 3), body)]
                if counted:
                    found.append((code.count("\n", 0, m.start()) + 1, "a wait counted in tries (a count, %s, tested "
                                  "in the loop's body, that sleeps): wait on a deadline on its condition "
                                  "(testutil::Deadline)" % sorted(counted)[0]))
                    continue
            if stepped and re.search(r"<|>|--|\+\+", head):
                found.append((code.count("\n", 0, m.start()) + 1, "a wait counted in tries (while over a counter, "
                              "%s, that sleeps): wait on a deadline on its condition (testutil::Deadline)" %
                              sorted(stepped)[0]))
    return found


# --- explicit budgets ---

# The one default (testutil::kWait): what CI's slowest runner needs for a
# start or a first answer. A wait that holds returns as soon as it holds, so
# a shorter budget saves nothing and turns load into a failure; a wait
# meant to end without its condition (nothing arrives within N s) says so on
# its line or the line before, with a reason: `// short wait: <why>` (`#` in
# a script).
DEFAULT_WAIT = 120
SHORT_WAIT = re.compile(r"(?://|#)\s*short wait:\s*\S")

# The waits whose budget is read, and the place of their budget among the
# arguments: the tests' own (a Deadline, WaitUntil, a file's Eventually),
# and, called on an object, a process's or a server's Wait(budget) and the
# standard wait_for of a future (its one argument) or a condition variable
# (the one after the lock). A function of the tests' helpers whose duration
# parameter is named as a budget (budget, timeout, limit, wait, deadline,
# grace), with a default or without, is read at its calls too, and its
# default is a budget of its own.
C_BUDGETED = {"Deadline": 0, "WaitUntil": 1, "WaitPort": 1, "WaitFile": 1, "Eventually": 1}
C_BUDGETED_METHODS = {"Wait": 0, "wait_for": None}
C_BUDGET_CALL = re.compile(r"(?<![\w.>:])(?:(?:orvanel::)?testutil::)?(Deadline|WaitUntil|WaitPort|WaitFile|Eventually)"
                           r"(?:\s+[A-Za-z_]\w*)?\s*([({])")
C_METHOD_CALL = re.compile(r"(?:\.|->)\s*(Wait|wait_for)\s*(\()")
C_CALL = re.compile(r"(?<![\w:])(?:(?:\.|->)\s*|(?:orvanel::)?(?:\w+::)*(?:testing|testutil)::)?([A-Za-z_]\w*)\s*(\()")
C_BUDGET_PARAM = re.compile(r"\b(?:std::)?(?:chrono::)?(?:(?:steady_clock|system_clock)::)?(?:duration|nanoseconds|"
                            r"microseconds|milliseconds|seconds|minutes)\s+(budget|timeout|limit|wait|deadline|grace)"
                            r"\s*(?:=\s*|(?=[,)]))")
# A budget counted in a number, its unit in its name (`long wait_ms`, `int
# timeout_s`): a wait's as a duration's is; a session's timeout is the
# server's setting, no wait.
C_COUNT_BUDGET = r"(?!session_)(?:\w+_)?(?:budget|timeout|limit|wait|deadline|grace)_(ms|msec|millis|s|sec|secs|seconds)"
C_COUNT_BUDGET_PARAM = re.compile(r"\b(?:unsigned\s+)?(?:long\s+long|long|int|short|unsigned|u?int(?:64|32)_t|size_t|"
                                  r"double)\s+(%s)\s*(?:=\s*|(?=[,);]))" % C_COUNT_BUDGET)
C_COUNT_UNIT = re.compile(r"(?:budget|timeout|limit|wait|deadline|grace)_(?:ms|msec|millis|s|sec|secs|seconds)\b")
C_COUNT_SCALE = {"ms": 1e-3, "msec": 1e-3, "millis": 1e-3, "s": 1, "sec": 1, "secs": 1, "seconds": 1}
C_DESIGNATED = re.compile(r"(?<![\w)\]])\.\s*([A-Za-z_]\w*)\s*=(?!=)\s*")
C_UNITS = {"hours": 3600, "minutes": 60, "seconds": 1, "milliseconds": 1e-3, "microseconds": 1e-6,
           "nanoseconds": 1e-9}
C_SUFFIX = {"h": 3600, "min": 60, "s": 1, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}
C_CONSTANT = re.compile(r"\b(?:constexpr|const)\s+(?:inline\s+)?(?:static\s+)?(?:auto|(?:std::)?(?:chrono::)?(\w+))"
                        r"\s+(k\w+)\s*(?:=\s*([^;{}]+?)|\{([^;{}]*)\})\s*;")


def c_split_args(code, open_at):
    """The top-level arguments of the call whose bracket is at open_at, with
    where each starts, and where the call ends."""
    close = {"(": ")", "{": "}"}[code[open_at]]
    end = c_group(code, open_at, code[open_at], close)
    args, depth, start = [], 0, open_at + 1
    for j in range(open_at + 1, end - 1):
        c = code[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "<" and re.search(r"\b(?:max|min|duration_cast|\w+_cast)\s*$", code[start:j]):
            depth += 1
        elif c == ">" and depth > 0 and code[j - 1] != "-":
            depth -= 1
        elif c == "," and depth == 0:
            args.append((start, code[start:j]))
            start = j + 1
    args.append((start, code[start:end - 1]))
    return args, end


def c_seconds(expr, constants, depth=0):
    """The seconds a duration written out in the text is (60s,
    std::chrono::seconds(60), kWait / 2, a file's own constant), or None
    where it is worked out at run time or is a bare number (a server's id,
    a count: no duration)."""
    v, unit = c_value(expr, constants, depth)
    return v if unit else None


def c_value(expr, constants, depth=0):
    """The value of expr and whether it carries a unit of time."""
    e = re.sub(r"\bstd::|\bchrono::|\b(?:orvanel::)?testutil::", "", expr).strip()
    if not e:
        return None, False
    e = re.sub(r"\b(\d+)'(?=\d)", r"\1", e)
    unit = [False]

    def mark(repl):
        def f(m):
            unit[0] = True
            return repl(m)
        return f

    e = re.sub(r"\b(\d+(?:\.\d+)?)(h|min|ms|us|ns|s)\b",
               mark(lambda m: "(%s*%r)" % (m.group(1), C_SUFFIX[m.group(2)])), e)
    e = re.sub(r"\b(%s)\s*[({]" % "|".join(C_UNITS), mark(lambda m: "(%r)*(" % C_UNITS[m.group(1)]), e)
    e = e.replace("}", ")")
    for name in set(re.findall(r"\bk\w+", e)):
        if name == "kWait":
            v, u = DEFAULT_WAIT, True
        elif name in constants and depth < 4:
            v, u = c_value(constants[name], constants, depth + 1)
        else:
            return None, False
        if v is None:
            return None, False
        unit[0] = unit[0] or u
        e = re.sub(r"\b%s\b" % name, "(%r)" % v, e)
    if not re.fullmatch(r"[\d.e()+\-*/ \s]*", e) or re.search(r"[a-df-z]", e):
        return None, False
    try:
        v = eval(e, {"__builtins__": {}}, {})
    except Exception:
        return None, False
    return (float(v), unit[0]) if isinstance(v, (int, float)) else (None, False)


def c_constants(code):
    out = {}
    for m in C_CONSTANT.finditer(code):
        unit, name, value, braced = m.groups()
        if value is not None:
            out[name] = value
        elif unit in C_UNITS:
            out[name] = "%s(%s)" % (unit, braced)
    return out


def annotated(lines, *at):
    """Whether a line of at, or the line before the first, says why its wait is short."""
    first = min(at)
    return any(0 < k <= len(lines) and SHORT_WAIT.search(lines[k - 1]) for k in set(at) | {first - 1})


def short_why(secs, what):
    return ("a wait whose budget (%gs) is below the one default (%ds): %s; a wait that holds returns as soon as it "
            "holds, so give the default, or say on its line why it must be shorter (\"short wait: <why>\", a wait "
            "meant to end without its condition)" % (secs, DEFAULT_WAIT, what))


@functools.lru_cache(maxsize=None)
def c_param_defaults(code):
    """(function, its budget parameter's place, where its default starts,
    the default, "" for none, the scale of a number: None for a duration)
    of each parameter named as a budget: a duration, or a number whose unit
    is in its name; a lambda's is its variable's."""
    out = []
    counts = C_COUNT_BUDGET_PARAM.finditer(code) if C_COUNT_UNIT.search(code) else ()
    for m, scale in [(m, None) for m in C_BUDGET_PARAM.finditer(code)] + [(m, C_COUNT_SCALE[m.group(2)]) for m in counts]:
        depth, j = 0, m.start() - 1
        # A `;` or a brace met first at the same depth: a local variable or a
        # member, no parameter (a lambda's local inside a call is not the
        # call's budget).
        while j >= 0 and not (code[j] in "(;{" and depth == 0):
            depth += code[j] in ")]}"
            depth -= code[j] in "([{" and depth > 0
            j -= 1
        if j >= 0 and code[j] != "(":
            continue
        name = re.search(r"([A-Za-z_]\w*)\s*(?:=\s*\[[^\]]*\]\s*)?$", code[max(0, j - 300):j]) if j >= 0 else None
        if not name:
            continue
        args, _ = c_split_args(code, j)
        place = next((k for k, (at, _) in enumerate(args) if at <= m.start() < at + len(args[k][1])), None)
        if place is None:
            continue
        expr = args[place][1][m.end() - args[place][0]:]
        out.append((name.group(1), place, m.end(), expr, scale))
    return out


@functools.lru_cache(maxsize=None)
def c_count_fields(code):
    """(field, where its default starts, the default, its scale) of each
    member of a struct or class that is a budget counted in a number
    (`long timeout_ms = 60000;`): set by name where the record is made."""
    out = []
    for m in C_COUNT_BUDGET_PARAM.finditer(code) if C_COUNT_UNIT.search(code) else ():
        given = m.group(0).rstrip().endswith("=")
        if not given and code[m.end():m.end() + 1] != ";":
            continue
        o = c_opener(code, m.start(), "")
        if o is None or code[o] != "{" or not re.search(r"\b(?:struct|class)\s+\w+[^;{}()]*$", code[max(0, o - 200):o]):
            continue
        end = c_expr_end(code, m.end())
        out.append((m.group(1), m.end(), code[m.end():end] if given else "", C_COUNT_SCALE[m.group(2)]))
    return out


@functools.lru_cache(maxsize=None)
def c_helpers(text):
    """The functions of a file that take a budget: name -> (its place, the
    scale of a number, None for a duration); and its records' fields that
    are budgets counted in a number: "." + field -> (None, scale)."""
    code = blank_c(text)
    out = {name: (place, scale) for name, place, _, _, scale in c_param_defaults(code)}
    out.update({"." + field: (None, scale) for field, _, _, scale in c_count_fields(code)})
    return out


def c_branches(expr):
    """(offset, text) of each value expr may be: a conditional's branches
    (`killed ? 30000 : 0`), else expr itself."""
    depth, q = 0, None
    for j, c in enumerate(expr):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "?" and depth == 0 and q is None:
            q = j
        elif c == ":" and depth == 0 and q is not None and expr[j - 1:j + 1] != "::" and expr[j:j + 2] != "::":
            return [(q + 1, expr[q + 1:j])] + [(j + 1 + k, e) for k, e in c_branches(expr[j + 1:])]
    return [(0, expr)]


def check_c_budgets(text, helpers=None, js=False):
    code = blank_c(text)
    lines = text.split("\n")
    constants = c_constants(code)
    helpers = dict(helpers or {})
    helpers.update(c_helpers(text))
    found, seen = [], set()

    def judge(at, expr, call_at, what, scale=None):
        for off, branch in c_branches(expr):
            judge_one(at + off, branch, call_at, what, scale)

    def judge_one(at, expr, call_at, what, scale):
        # A number where the unit is the parameter's name (`wait_ms`).
        v, unit = c_value(expr, constants)
        secs = v if unit else v * scale if v is not None and scale is not None else None
        # A budget of nothing is a look, not a wait (a future not ready yet).
        if secs is None or secs >= DEFAULT_WAIT or secs == 0:
            return
        call_line = code.count("\n", 0, call_at) + 1
        line = code.count("\n", 0, at + len(expr) - len(expr.lstrip())) + 1
        if (line, what) not in seen and not annotated(lines, call_line, line):
            seen.add((line, what))
            found.append((line, short_why(secs, what)))

    for m in C_BUDGET_CALL.finditer(code):
        args, _ = c_split_args(code, m.start(2))
        k = C_BUDGETED[m.group(1)]
        if len(args) > k:
            judge(args[k][0], args[k][1], m.start(), m.group(1))
    for m in C_METHOD_CALL.finditer(code):
        args, _ = c_split_args(code, m.start(2))
        k = C_BUDGETED_METHODS[m.group(1)]
        if k is None:
            k = 0 if len(args) == 1 else 1
        if len(args) > k:
            judge(args[k][0], args[k][1], m.start(), m.group(1))
    for m in C_CALL.finditer(code):
        k, scale = helpers.get(m.group(1), (None, None))
        if k is None or m.group(1) in C_BUDGETED or m.group(1) in C_BUDGETED_METHODS:
            continue
        args, _ = c_split_args(code, m.start(2))
        if len(args) > k:
            judge(args[k][0], args[k][1], m.start(), m.group(1), scale)
    for name, _, at, expr, scale in c_param_defaults(code):
        judge(at, expr, at, "the default of %s's budget" % name, scale)
    for field, at, expr, scale in c_count_fields(code):
        judge(at, expr, at, "the default of the field %s" % field, scale)
    for m in C_DESIGNATED.finditer(code):
        _, scale = helpers.get("." + m.group(1), (None, None))
        if scale is not None:
            judge(m.end(), code[m.end():c_expr_end(code, m.end())], m.start(), "the field " + m.group(1), scale)
    for at, expr, call_at in c_child_contexts(code):
        judge(at, expr, call_at, "a context's timeout that a child process's run is given")
    for at, expr in c_hand_deadlines(code):
        judge(at, expr, at, "a deadline written as now() + N")
    for at, expr, call_at in c_polls(code, constants):
        judge(at, "std::chrono::milliseconds(%s)" % expr, call_at, "poll()'s timeout")
    for at, expr, call_at in c_socket_timeouts(code):
        judge(at, expr, call_at, "a socket's receive or send timeout")
    return found + (check_js_budgets(code, lines) if js else [])


# A deadline written by hand (`auto until = steady_clock::now() + 30s;`) is
# a wait's where its time ends a loop that ends early too (the loop's head
# holds another condition or its body leaves), ends it from an if that
# leaves, is counted down (`until - now()`), or is handed on (returned, an
# argument); a loop bounded by the clock alone is a load's length or a
# stall, and a time compared without leaving paces (the next restart).
C_NOW_PLUS = re.compile(r"(?<![\w.>])(?:[A-Za-z_]\w*::)*now\s*\(\s*\)\s*\+")
C_WAITS_FOR = re.compile(r"(?i)wait|(?<!sleep_)until|eventually")
C_LEAVES = re.compile(r"\b(?:break|return|throw|co_return)\b|\b(?:FAIL|ADD_FAILURE|GTEST_SKIP)\s*\(")


def c_expr_end(code, i):
    """Where the expression from i ends: its statement's `;`, a `,` or an
    unmatched closing bracket."""
    depth = 0
    for j in range(i, len(code)):
        c = code[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return j
            depth -= 1
        elif c in ";," and depth == 0:
            return j
    return len(code)


def c_opener(code, at, stops=";"):
    """The unmatched `(` or `{` before at (None past a stop at its depth)."""
    depth = 0
    for j in range(at - 1, -1, -1):
        c = code[j]
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth == 0:
                return j
            depth -= 1
        elif c in stops and depth == 0:
            return None
    return None


def c_loop_heads(code):
    """(head start, head end, whether the loop ends early) of each loop."""
    out = []
    for m in C_LOOP.finditer(code):
        head_end = c_group(code, m.end() - 1, "(", ")")
        head = code[m.end():head_end - 1]
        parts = head.split(";")
        cond = parts[1] if m.group(1) == "for" and len(parts) == 3 else head
        whole = code[head_end:c_body(code, head_end)]
        # The while of a do ... while: its body is the block before it.
        j = m.start() - 1
        while j >= 0 and code[j].isspace():
            j -= 1
        if m.group(1) == "while" and j >= 0 and code[j] == "}":
            o = c_opener(code, j, "")
            if o is not None and re.search(r"\bdo\s*$", code[:o]):
                whole = code[o:j + 1]
        leaves = re.search(r"\bbreak\b", c_own(whole)) or C_LEAVES.search(re.sub(r"\bbreak\b", " ", c_own(whole, False)))
        out.append((m.end(), head_end, "&&" in cond or "||" in cond or leaves is not None))
    return out


def c_hand_deadlines(code):
    """(where, budget) of each deadline written as now() + N that a wait ends on."""
    heads = None
    out = []
    for m in C_NOW_PLUS.finditer(code):
        end = c_expr_end(code, m.end())
        expr = code[m.end():end]
        before = code[max(0, m.start() - 120):m.start()]
        var = re.search(r"\b([A-Za-z_]\w*)\s*=\s*$", before)
        if not var:  # returned, or given to a wait (not a context's deadline of a call)
            o = c_opener(code, m.start())
            callee = re.search(r"([A-Za-z_]\w*)\s*$", code[:o]) if o is not None and code[o] == "(" else None
            if re.search(r"\breturn\s*$", before) or callee and C_WAITS_FOR.search(callee.group(1)):
                out.append((m.end(), expr))
            continue
        if heads is None:
            heads = c_loop_heads(code)
        opener = c_opener(code, m.start(), "")
        while opener is not None and code[opener] != "{":
            opener = c_opener(code, opener, "")
        scope_end = c_group(code, opener, "{", "}") if opener is not None else len(code)
        name = var.group(1)
        for u in re.finditer(r"(?<![\w.>])%s\b" % re.escape(name), code[end:scope_end]):
            at = end + u.start()
            if re.match(r"\s*-(?!>)", code[at + len(name):]):  # the time left of it
                break
            head = next((h for h in heads if h[0] <= at < h[1]), None)
            if head:
                if head[2]:
                    break
                continue
            o = c_opener(code, at)
            if o is None or code[o] != "(":
                continue
            callee = re.search(r"([A-Za-z_]\w*)\s*$", code[:o])
            callee = callee.group(1) if callee else ""
            if callee == "if":
                after = c_group(code, o, "(", ")")
                k = after
                while k < len(code) and code[k].isspace():
                    k += 1
                stmt = code[k:c_group(code, k, "{", "}")] if code[k:k + 1] == "{" else code[k:c_expr_end(code, k) + 1]
                if C_LEAVES.search(stmt):
                    break
                continue
            if C_WAITS_FOR.search(callee):
                break
        else:
            continue
        out.append((m.end(), expr))
    return out


# A context's timeout that a child process's run is given (`proc::Run(
# bg.WithTimeout(30s), argv)`, or a context named so and run later in its
# scope) must hold the program's start and whole run on a loaded machine: a
# start alone may take seconds there, so it is a wait's budget too.
C_WITH_TIMEOUT = re.compile(r"(?:\.|->)\s*(WithTimeout|WithDeadline)\s*(\()")
C_CHILD_RUN = r"\bproc\s*::\s*Run\s*\(\s*"


def c_child_contexts(code):
    out = []
    for m in C_WITH_TIMEOUT.finditer(code):
        args, _ = c_split_args(code, m.start(2))
        at, expr = args[0]
        if m.group(1) == "WithDeadline":
            plus = C_NOW_PLUS.search(expr)
            if not plus:
                continue
            at, expr = at + plus.end(), expr[plus.end():]
        # Its first argument: `proc::Run(bg.WithTimeout(30s), argv)`.
        o = c_opener(code, m.start())
        if o is not None and code[o] == "(" and re.search(r"\bproc\s*::\s*Run\s*$", code[max(0, o - 40):o]) \
                and "," not in code[o + 1:m.start()]:
            out.append((at, expr, m.start()))
            continue
        # Named: `auto brief = bg.WithTimeout(3s);`, then run in its scope.
        start = max(code.rfind(";", 0, m.start()), code.rfind("{", 0, m.start()), code.rfind("}", 0, m.start())) + 1
        var = re.match(r"\s*(?:const\s+)?(?:auto|(?:orvanel::)?(?:base::)?Context)\s*&?\s*([A-Za-z_]\w*)\s*=", code[start:m.start()])
        if not var:
            continue
        scope = c_opener(code, m.start(), "")
        while scope is not None and code[scope] != "{":
            scope = c_opener(code, scope, "")
        end = c_group(code, scope, "{", "}") if scope is not None else len(code)
        if re.search(C_CHILD_RUN + r"%s\b" % re.escape(var.group(1)), code[m.end():end]):
            out.append((at, expr, m.start()))
    return out


# poll()'s timeout (milliseconds) is a wait where the timeout ends what it
# waited for; one look of a loop of its own (`<= 0) continue`, `> 0) {`, an
# error alone ends it: `< 0`, `>= 0` in a loop's head) is left alone.
C_POLL = re.compile(r"(?<![\w.>])(?:::\s*)?poll\s*(\()")


def c_polls(code, constants):
    out = []
    for m in C_POLL.finditer(code):
        args, end = c_split_args(code, m.start(1))
        if len(args) != 3:
            continue
        v, unit = c_value(args[2][1], constants)
        if v is None or unit:
            continue
        rest = code[end:end + 60]
        if re.match(r"\s*(?:<=\s*0|<\s*1|==\s*0)\s*\)\s*continue\b", rest) or re.match(r"\s*(?:<\s*0|>=\s*0|!=\s*-1)\b", rest):
            continue
        if re.search(r"\bif\s*\(\s*$", code[max(0, m.start() - 30):m.start()]) and re.match(r"\s*>\s*0\s*\)", rest):
            continue
        out.append((args[2][0], args[2][1], m.start()))
    return out


# A socket's SO_RCVTIMEO or SO_SNDTIMEO: a timeval written out.
C_SETSOCKOPT = re.compile(r"(?<![\w.>])(?:::\s*)?setsockopt\s*(\()")


def c_socket_timeouts(code):
    out = []
    for m in C_SETSOCKOPT.finditer(code):
        args, _ = c_split_args(code, m.start(1))
        if len(args) < 4 or not re.search(r"\bSO_(?:RCV|SND)TIMEO\b", args[2][1]):
            continue
        ref = re.fullmatch(r"\s*&\s*([A-Za-z_]\w*)\s*", args[3][1])
        if not ref:
            continue
        decls = list(re.finditer(r"\btimeval\s+%s\s*\{([^{}]*)\}" % re.escape(ref.group(1)), code[:m.start()]))
        if not decls:
            continue
        d = decls[-1]
        inner = d.group(1)
        sec = re.search(r"\.tv_sec\s*=\s*([^,]+)", inner)
        usec = re.search(r"\.tv_usec\s*=\s*([^,]+)", inner)
        if sec is None and ".tv_" not in inner:
            parts = inner.split(",")
            sec = parts[0] if parts[0].strip() else "0"
            usec = parts[1] if len(parts) > 1 else "0"
        else:
            sec = sec.group(1) if sec else "0"
            usec = usec.group(1) if usec else "0"
        out.append((d.start(1), "std::chrono::seconds(%s) + std::chrono::microseconds(%s)" % (sec, usec), m.start()))
    return out


# A browser test's budgets, in milliseconds: Playwright's {timeout: N}, the
# lib's waitUntil(fn, what, ms), and a timer that fails or kills after N
# (a timer that only paces is left alone); a file's own constant is read.
JS_CONSTANT = re.compile(r"\b(?:const|let|var)\s+([A-Za-z_$][\w$]*)\s*=\s*([\d_]+)\s*;")
JS_TIMEOUT_OPTION = re.compile(r"\btimeout\s*:\s*(?:[A-Za-z_$][\w$.]*\s*(?:\|\||\?\?)\s*)?([A-Za-z_$][\w$.]*|[\d_]+)")
JS_WAIT_UNTIL = re.compile(r"\bwaitUntil\s*(\()")
JS_SET_TIMEOUT = re.compile(r"\bsetTimeout\s*(\()")
JS_FAILS = re.compile(r"\b(?:reject|kill)\s*\(|\bthrow\b")


def check_js_budgets(code, lines):
    constants = {m.group(1): int(m.group(2).replace("_", "")) for m in JS_CONSTANT.finditer(code)}

    def ms(expr):
        e = expr.strip()
        e = e[len("lib."):] if e.startswith("lib.") else e
        if re.fullmatch(r"[\d_]+", e):
            return int(e.replace("_", ""))
        return constants.get(e)

    found = []

    def call_line(at):
        """The line of the call whose brackets hold at."""
        depth = 0
        for j in range(at - 1, -1, -1):
            if code[j] in ")]}":
                depth += 1
            elif code[j] in "([{":
                if depth == 0 and code[j] == "(":
                    return code.count("\n", 0, j) + 1
                depth = max(0, depth - 1)
        return code.count("\n", 0, at) + 1

    def judge(at, expr, what):
        v = ms(expr)
        if v is None or v == 0 or v >= DEFAULT_WAIT * 1000:
            return
        line = code.count("\n", 0, at) + 1
        if not annotated(lines, call_line(at), line):
            found.append((line, short_why(v / 1000, what)))

    for m in JS_TIMEOUT_OPTION.finditer(code):
        judge(m.start(1), m.group(1), "a timeout option")
    for m in JS_WAIT_UNTIL.finditer(code):
        args, _ = c_split_args(code, m.start(1))
        if len(args) > 2:
            judge(args[2][0], args[2][1], "waitUntil")
    for m in JS_SET_TIMEOUT.finditer(code):
        args, _ = c_split_args(code, m.start(1))
        if len(args) == 2 and JS_FAILS.search(args[0][1]):
            judge(args[1][0] + len(args[1][1]) - len(args[1][1].lstrip()), args[1][1], "a timer that fails")
    # A constant that is the file's deadline (named so) is one wherever used.
    for m in JS_CONSTANT.finditer(code):
        if re.search(r"(?i)deadline|timeout", m.group(1)):
            judge(m.start(2), m.group(2), "the deadline " + m.group(1))
    return found


SH_WAIT_UNTIL = re.compile(SH_WORD + r"wait_until(?:\s+--every\s+\S+)?\s+(\d+(?:\.\d+)?)" + SH_END, re.M)


# A command's own budget: timeout(1)'s duration (after its options), and
# curl's --max-time, -m and --connect-timeout within its command (continued
# lines included). Both end a wait for something to come: an answer, a
# program's end.
SH_TIMEOUT = re.compile(SH_WORD + r"timeout((?:\s+(?:-[ks]\s+\S+|--(?:kill-after|signal)=\S+|--?[\w-]+))*)"
                        r"\s+(\d+(?:\.\d+)?)([smhd]?)" + SH_END, re.M)
SH_CURL = re.compile(SH_WORD + r"curl" + SH_END, re.M)
SH_CURL_BUDGET = re.compile(r"(?<=\s)(?:--max-time|--connect-timeout|-m)\s*(\d+(?:\.\d+)?)" + SH_END)
SH_UNITS = {"": 1, "s": 1, "m": 60, "h": 3600, "d": 86400}


def sh_command_end(text, code, i):
    """Where the simple command from i ends: a `;`, `|`, `&`, `)` or a
    newline that no backslash continues."""
    for j in range(i, len(code)):
        c = code[j]
        if c in ";|&)" or c == "\n" and not (j > 0 and text[j - 1] == "\\"):
            return j
    return len(code)


def check_shell_budgets(text, code):
    lines = text.split("\n")
    found = []

    def judge(secs, call_at, at, what):
        call_line = code.count("\n", 0, call_at) + 1
        line = code.count("\n", 0, at) + 1
        if 0 < secs < DEFAULT_WAIT and not annotated(lines, call_line, line):
            found.append((line, short_why(secs, what)))

    for m in SH_WAIT_UNTIL.finditer(code):
        judge(float(m.group(1)), m.start(), m.start(), "wait_until")
    for m in SH_TIMEOUT.finditer(code):
        judge(float(m.group(2)) * SH_UNITS[m.group(3)], m.start(), m.start(2), "timeout's duration")
    for m in SH_CURL.finditer(code):
        end = sh_command_end(text, code, m.end())
        for b in SH_CURL_BUDGET.finditer(code, m.end(), end):
            judge(float(b.group(1)), m.start(), b.start(), "curl's " + b.group(0).split()[0].rstrip("0123456789"))
    return found


# --- the files ---

def kind(path, text):
    base = os.path.basename(path)
    if base.endswith((".sh", ".bash")) or ("." not in base and SHELL_SHEBANG.match(text)):
        return "shell"
    if base.endswith(".py") or ("." not in base and text.startswith("#!") and "python" in text.split("\n", 1)[0]):
        return "python"
    if base.endswith(("_test.cpp", "_test.h", "_test.cc", "_testing.h", "_testing.cpp", "_fixture.h")) \
            or base in ("testing.h", "testing.cpp") or "/testutil/" in path \
            or "/live/" in "/" + path and base.endswith((".h", ".cpp")) or path.startswith("bench/") \
            and base.endswith((".cpp", ".h")):
        return "c"
    if base.endswith((".js", ".mjs")) and ("test" in base or "/bench/" in "/" + path):
        return "c"
    return None


# The check's own cases are text it judges, never run.
OWN_TABLES = ("wait_check.py", "wait_check_test.py")
CHECKS = {"shell": check_shell, "python": check_python, "c": check_c}


def check_text(path, text, helpers=None):
    """The counted and short waits of a file; helpers: the functions of the
    tests' helpers elsewhere that take a budget (name -> its place)."""
    k = kind(path, text)
    if k == "c":
        return check_c(text, helpers, path.endswith((".js", ".mjs")))
    if k == "python" and os.path.basename(path) in OWN_TABLES:
        return check_python(text, strings=False)
    return CHECKS[k](text) if k else []


def tree_helpers(texts):
    """The budget-taking functions declared in the C++ files of texts (path ->
    text): a call in one file of a helper another declares is read too."""
    out = {}
    for path, text in texts.items():
        if kind(path, text) == "c" and not path.endswith((".js", ".mjs")):
            out.update(c_helpers(text))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=".")
    ap.add_argument("files", nargs="*")
    a = ap.parse_args()
    files = a.files or subprocess.run(["git", "-C", a.root, "ls-files"], capture_output=True, text=True,
                                      check=True).stdout.split()
    texts = {}
    for rel in files:
        path = os.path.join(a.root, rel)
        if "/node_modules/" in path or "/vendor" in rel or not os.path.isfile(path):
            continue
        try:
            texts[rel] = open(path, encoding="utf-8").read()
        except (UnicodeDecodeError, OSError):
            continue
    helpers = tree_helpers(texts)
    bad = 0
    for rel, text in texts.items():
        for line, why in check_text(rel, text, helpers):
            print("%s:%d: %s" % (rel, line, why))
            bad += 1
    if bad:
        print("wait_check: %d waits counted in tries or shorter than the default" % bad)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
