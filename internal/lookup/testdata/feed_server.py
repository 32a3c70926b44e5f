"""A loopback HTTP server of lookup feeds for the URL lookup tests
(internal/testutil/py/fixture_server.py): /chain/0 answers "a\n1\n", /big/N
a CSV body of exactly N bytes, other paths 404."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil", "py"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import fixture_server  # noqa: E402


def big(n):
    body = b"a\n" + b"1\n" * ((n - 2) // 2)
    return 200, body + b"1" * (n - len(body)), "text/csv"


if __name__ == "__main__":
    fixture_server.serve((b"a\n1\n", "text/csv"), big, lambda path: (404, b"", None))
