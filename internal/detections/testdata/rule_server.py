"""An HTTP server of rule files for the rule fetch tests
(internal/testutil/py/fixture_server.py): /chain/0 answers a rule, /big/N a
body of exactly N bytes, any other path its path as the body (the blob path
of a page). --tls serves HTTPS."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil", "py"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import fixture_server  # noqa: E402

RULE = b"title: Chained\nlogsource: {product: windows}\ndetection: {s: {a: 1}, condition: s}\n"

if __name__ == "__main__":
    fixture_server.serve(
        (RULE, "text/plain"),
        lambda n: (200, b"#" * n, "text/plain"),
        lambda path: (200, ("title: " + path + "\n").encode(), "text/plain"),
    )
