#!/usr/bin/env python3
"""scripts/cluster-harness check over journals written here: the leader
spans come from the lease's own holds and lets-go, so a probe write that
hung across two hand-overs, or a release just before the lease's deadline,
is no overlap; a hold that starts before another node's ended is, and so
is a yes of Held outside any hold of that node. Without holds (the older
rule's lease) the probes make the spans. A heal whose first act comes
late is put down to the store or to the lease by what the leases' store
calls took in between. A membership write that no listed node applies is
told from one applied late."""
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "cluster-harness")
S = 1_000_000_000
MS = 1_000_000
failures = []


def hold(node, term, frm, until):
    return {"kind": "hold", "node": node, "term": term, "from": frm, "until": until}


def clear(node, at):
    return {"kind": "clear", "node": node, "at": at}


def probes(node, term, frm, to):
    """A probe every 100 ms in [frm, to): "held" in term, "idle" for 0."""
    out, t = [], frm
    while t < to:
        if term:
            out.append({"kind": "held", "node": node, "term": term, "t0": t, "t1": t + MS})
        else:
            out.append({"kind": "idle", "node": node, "t0": t, "t1": t + MS})
        t += 100 * MS
    return out


def write(node, term, t0, t1, term_end, seq):
    # Accepted, but the term had changed by its end. held_end as an older
    # journal had it: Held said yes at the end, in any term.
    return {"kind": "late", "node": node, "term": term, "t0": t0, "t1": t1, "t2": t1 + MS,
            "term_end": term_end, "held_end": term_end != 0, "seq": seq}


CASES = [
    ("a write of term 6 that hung across two hand-overs and ended in term 8", True, "invariant 1 held", {
        "n3": [hold("n3", 6, 10 * S, 12 * S)] + probes("n3", 6, 10 * S + 50 * MS, 11 * S + 600 * MS) +
              [write("n3", 6, 11 * S + 500 * MS, 20 * S, 8, 1)] + probes("n3", 0, 12 * S + 50 * MS, 19 * S + 500 * MS) +
              [hold("n3", 8, 19 * S + 500 * MS, 22 * S)] + probes("n3", 8, 19 * S + 550 * MS, 21 * S + 900 * MS),
        "n1": probes("n1", 0, 10 * S, 15 * S) + [hold("n1", 7, 15 * S, 17 * S)] +
              probes("n1", 7, 15 * S + 50 * MS, 16 * S + 950 * MS) + probes("n1", 0, 17 * S + 50 * MS, 22 * S),
    }),
    ("a release a second before the deadline, taken over at once", True, "invariant 1 held", {
        "n1": [hold("n1", 3, 10 * S, 12 * S)] + probes("n1", 3, 10 * S + 50 * MS, 11 * S) + [clear("n1", 11 * S)] +
              probes("n1", 0, 11 * S + 50 * MS, 14 * S),
        "n2": [hold("n2", 4, 11 * S + 200 * MS, 13 * S)] + probes("n2", 4, 11 * S + 250 * MS, 13 * S),
    }),
    ("renewals of one term make one span, a lapse and a re-take in it a second", True,
     "invariant 1 held: 3 leader spans, 0 overlapping", {
        "n1": [hold("n1", 2, 10 * S, 12 * S), hold("n1", 2, 11 * S, 13 * S), hold("n1", 2, 15 * S, 17 * S)],
        "n2": [hold("n2", 3, 20 * S, 22 * S)],
    }),
    ("a Try paused across the hand-over, its success back after its deadline", True,
     "invariant 1 held: 2 leader spans, 0 overlapping", {
        "n3": [hold("n3", 12, 5 * S, 7 * S), hold("n3", 13, 18 * S + 900 * MS, 12 * S)],
        "n1": [hold("n1", 14, 15 * S, 17 * S)],
    }),
    ("a hold that starts before another node's deadline", False,
     "invariant 1 BROKEN: 2 leader spans, 1 overlapping", {
        "n1": [hold("n1", 3, 10 * S, 12 * S)],
        "n2": [hold("n2", 4, 11 * S + 500 * MS, 13 * S)],
    }),
    ("a yes of Held after its hold ended, and one a coarse tick late", False,
     "invariant 1 BROKEN: 1 leader spans, 0 overlapping; 2 probes said yes, 1 outside a hold of theirs", {
        "n1": [hold("n1", 3, 10 * S, 12 * S),
               {"kind": "held", "node": "n1", "term": 3, "t0": 12 * S + 4 * MS, "t1": 12 * S + 5 * MS},
               {"kind": "held", "node": "n1", "term": 3, "t0": 12 * S + 500 * MS, "t1": 12 * S + 501 * MS}],
    }),
    ("the older rule's lease: two nodes' probes saying yes at once", False,
     "invariant 1 BROKEN: 2 leader spans, 1 overlapping", {
        "n1": probes("n1", 1, 10 * S, 13 * S),
        "n2": probes("n2", 2, 12 * S, 15 * S),
    }),
]


def store(node, op, start, took, answered=True):
    return {"kind": "store", "node": node, "op": op, "start": start, "end": start + took, "answered": answered}


def passes(node, frm, to, read, write):
    """The lease loop's Tries every 0.5 s after the last one ended: a read
    and a write that take read and write."""
    out, t = [], frm
    while t < to:
        out += [store(node, "read", t, read), store(node, "write", t + read + MS, write)]
        t += read + write + MS + 500 * MS
    return out


def acted(node, term, t0, seq):
    return {"kind": "acted", "node": node, "term": term, "t0": t0, "t1": t0 + MS, "t2": t0 + 2 * MS,
            "term_end": term, "seq": seq}


# (4): a stopped store healed at 20 s, its first act 6.3 s later; what the
# leases' store calls took in between says whose fault that was.
HEAL = {"round": 1, "fault": "stop-store", "node": "n1", "at": 11 * S, "healed": 20 * S}
CASES_4 = [
    ("a late act while the Tries answered later than their limit", False,
     "    stop-store of round 1: first act 9.30 s after the heal, bound 8.00 s; Try's limit 2.00 s, 3 of the 3 "
     "Tries in between answered late or not at all: the store was slower than the lease allows", {
         "faults": [HEAL],
         "n1": passes("n1", 20 * S, 28 * S, 1200 * MS, 1200 * MS) + [acted("n1", 2, 29 * S + 300 * MS, 1)],
     }),
    ("a late act while every Try answered at once", False,
     "    stop-store of round 1: first act 6.30 s after the heal, bound 4.04 s; Try's limit 2.00 s, the 12 "
     "Tries in between answered within it (worst 0.02 s): the lease is at fault", {
         "faults": [HEAL],
         "n1": passes("n1", 20 * S, 26 * S, 10 * MS, 10 * MS) + [acted("n1", 2, 26 * S + 300 * MS, 1)],
     }),
    ("no act for 13 s of a slow store whose Tries answered within their limit", False,
     "    slow-store of round 1: no act for 13.00 s, bound 6.64 s; 0 of its 7 Tries over their limit of 2.00 s: "
     "the lease is at fault", {
         "faults": [{"round": 1, "fault": "slow-store", "node": "n1", "at": 10 * S, "healed": 25 * S}],
         "n1": [acted("n1", 1, 9 * S, 1), acted("n1", 1, 12 * S, 2)] +
               passes("n1", 12 * S + 100 * MS, 24 * S, 300 * MS, 1020 * MS) + [acted("n1", 1, 25 * S + 100 * MS, 3)],
     }),
    ("an act in time after Tries of 1.2 s, two passes of 1.7 s", True,
     "store latency of the leases' 2 calls: median 600 ms", {
         "faults": [HEAL],
         "n1": passes("n1", 20 * S, 21 * S, 600 * MS, 600 * MS) + [acted("n1", 2, 26 * S, 1)],
     }),
]


def applied(node, name, mono):
    return {"kind": "apply", "node": node, "membership": name, "mono": mono}


def wrote(name, mono, nodes):
    return {"name": name, "mono": mono, "nodes": nodes}


# A drain's membership and the one that undoes it: every listed node's Apply
# within a pass (0.5 s and the state table's poll), one late, or none (the
# writes went to another run's store).
CASES_M = [
    ("every listed node applies within a pass", True,
     "membership writes: reached every listed Apply within a pass (worst 0.70 s)", {
         "memberships": [wrote("harness-4", 10 * S, ["n1", "n2"])],
         "n1": [applied("n1", "harness-4", 10 * S + 300 * MS)],
         "n2": [applied("n2", "harness-4", 10 * S + 700 * MS)],
     }),
    ("a listed node that applies 3 s after the write", False,
     "    harness-4 at n2: applied 3.00 s after it was written", {
         "memberships": [wrote("harness-4", 10 * S, ["n1", "n2"])],
         "n1": [applied("n1", "harness-4", 10 * S + 300 * MS)],
         "n2": [applied("n2", "harness-4", 13 * S)],
     }),
    ("writes that no listed node applies", False, "    harness-5 at n1: never applied", {
         "memberships": [wrote("harness-4", 10 * S, ["n1", "n2"]), wrote("harness-5", 20 * S, ["n1", "n2"])],
         "n1": [applied("n1", "harness-3", 5 * S)],
         "n2": [applied("n2", "harness-3", 5 * S)],
     }),
]


def run_case(name, want_ok, want, journals, anywhere=False):
    with tempfile.TemporaryDirectory(prefix="harness-check-") as work:
        with open(os.path.join(work, "run.json"), "w") as f:
            json.dump({"ttl": 3.0, "every": 0.5, "seed": 0}, f)
        for node, lines in journals.items():
            with open(os.path.join(work, node + ".jsonl"), "w") as f:
                for e in lines:
                    f.write(json.dumps(e) + "\n")
        r = subprocess.run([sys.executable, SCRIPT, "check", work], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        got = r.stdout.splitlines() if anywhere else r.stdout.splitlines()[:1]
        if (r.returncode == 0) != want_ok or not any(line.startswith(want) for line in got):
            failures.append(name)
            print(f"FAIL: {name}: exit {r.returncode}, wanted {'0' if want_ok else '1'} and {want!r}:\n{r.stdout}",
                  file=sys.stderr)


def main():
    for case in CASES:
        run_case(*case)
    for case in CASES_4 + CASES_M:
        run_case(*case, anywhere=True)
    print(f"{len(CASES) + len(CASES_4) + len(CASES_M) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
