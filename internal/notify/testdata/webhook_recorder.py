#!/usr/bin/python3
"""A webhook receiver for the tests: records every POST as one JSON line in
--records (path, headers, body) and answers by path:

  /ok...        204
  /missing      404 "no such hook" and a line break
  /fail         500, empty
  /bad          400 with 200 bytes of JSON
  /moved        302 to the cloud metadata address
  /status/N     N, with Retry-After: 1 for 429
  /slow/S       204 after S seconds
"""
import argparse
import http.server
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil", "py"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from fixture_server import Answering  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--port-file", required=True)
ap.add_argument("--records", required=True)
args = ap.parse_args()
lock = threading.Lock()


class Handler(Answering):
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        with lock, open(args.records, "a") as f:
            f.write(json.dumps({"path": self.path, "headers": dict(self.headers.items()),
                                "body": body.decode("utf-8", "replace")}) + "\n")
        p = self.path.split("?")[0]
        if p.startswith("/ok"):
            self.answer(204)
        elif p == "/missing":
            self.answer(404, b"no such hook\n")
        elif p == "/fail":
            self.answer(500)
        elif p == "/bad":
            detail = "x" * (200 - len('{\n "error": ""\n}'))
            self.answer(400, ('{\n "error": "' + detail + '"\n}').encode())
        elif p.startswith("/moved"):
            self.answer(302, headers=[("Location", "http://169.254.169.254/latest/meta-data/")])
        elif p.startswith("/status/"):
            code = int(p[len("/status/"):].split("?")[0])
            self.answer(code, headers=[("Retry-After", "1")] if code == 429 else ())
        elif p.startswith("/slow/"):
            time.sleep(float(p[len("/slow/"):].split("?")[0]))
            self.answer(204)
        else:
            self.answer(404)


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
srv.daemon_threads = True
with open(args.port_file + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(args.port_file + ".tmp", args.port_file)
srv.serve_forever()
