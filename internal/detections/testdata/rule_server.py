"""An HTTP server of rule files for the rule fetch tests.

Every request's path and headers are appended to --log as one JSON line.

  GET /f/NAME?type=T       the file NAME of --root, with Content-Type T
  GET /status/N            an empty answer with status N
  GET /redirect?to=URL     a 302 to URL
  GET /chain/N             a redirect to /chain/N-1; /chain/0 answers a rule
  GET /big/N               a body of exactly N bytes
  anything else            its path as the body (the blob path of a page)

With --tls it serves HTTPS under a certificate for --bind from a throwaway CA
written to --ca-file.
"""
import argparse
import http.server
import json
import os
import threading
import urllib.parse


def _quick_ca():
    """The tests' throwaway CA (internal/testutil/py/quick_ca.py)."""
    import os
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil", "py"))
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    import quick_ca
    return quick_ca

RULE = b"title: Chained\nlogsource: {product: windows}\ndetection: {s: {a: 1}, condition: s}\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with self.lock:
            with open(self.server.log, "a") as f:
                f.write(json.dumps({"path": self.path, "headers": dict(self.headers.items())}) + "\n")
        u = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(u.query)
        if u.path.startswith("/f/"):
            name = os.path.basename(u.path[3:])
            with open(os.path.join(self.server.root, name), "rb") as f:
                body = f.read()
            self.answer(200, body, [("Content-Type", q.get("type", ["text/plain"])[0])])
        elif u.path.startswith("/status/"):
            self.answer(int(u.path[len("/status/"):]))
        elif u.path == "/redirect":
            self.answer(302, headers=[("Location", q["to"][0])])
        elif u.path.startswith("/chain/"):
            n = int(u.path[len("/chain/"):])
            if n == 0:
                self.answer(200, RULE, [("Content-Type", "text/plain")])
            else:
                self.answer(302, headers=[("Location", "/chain/%d" % (n - 1))])
        elif u.path.startswith("/big/"):
            n = int(u.path[len("/big/"):])
            self.answer(200, b"#" * n, [("Content-Type", "text/plain")])
        else:
            self.answer(200, ("title: " + u.path + "\n").encode(), [("Content-Type", "text/plain")])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--root", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--tls", action="store_true")
    p.add_argument("--ca-file")
    a = p.parse_args()
    srv = http.server.ThreadingHTTPServer((a.bind, 0), Handler)
    if a.tls:
        import ssl
        ca = _quick_ca().CA()
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ca.issue_cert(a.bind).configure_cert(ctx)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
        with open(a.ca_file, "w") as f:
            f.write(ca.cert_pem.bytes().decode())
    srv.daemon_threads = True
    srv.root = a.root
    srv.log = a.log
    with open(a.port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(a.port_file + ".tmp", a.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
