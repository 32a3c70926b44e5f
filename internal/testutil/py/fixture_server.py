"""The loopback HTTP server behind the fetch tests (rule files, lookup
feeds); each test's script says what its chain, big and other paths answer.

Every request's path and headers are appended to --log as one JSON line.

  GET /f/NAME?type=T       the file NAME of --root, with Content-Type T
  GET /status/N            an empty answer with status N
  GET /redirect?to=URL&code=N  a redirect (302 unless N) to URL
  GET /chain/N             a redirect to /chain/N-1; /chain/0 answers chain_end
  GET /big/N               big(N), a body of exactly N bytes
  anything else            other(path)

With --tls it serves HTTPS under a certificate for --bind from a throwaway CA
written to --ca-file.
"""
import argparse
import http.server
import json
import os
import threading
import urllib.parse


class Answering(http.server.BaseHTTPRequestHandler):
    """HTTP/1.1, quiet, and answer(): the base of the tests' loopback servers."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


def serve(chain_end, big, other):
    """chain_end: (body, type); big(n) and other(path): (status, body, type)."""

    class Handler(Answering):
        lock = threading.Lock()

        def typed(self, status, body, ctype):
            self.answer(status, body, [("Content-Type", ctype)] if ctype else ())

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
                self.typed(200, body, q.get("type", ["text/plain"])[0])
            elif u.path.startswith("/status/"):
                self.answer(int(u.path[len("/status/"):]))
            elif u.path == "/redirect":
                self.answer(int(q.get("code", ["302"])[0]), headers=[("Location", q["to"][0])])
            elif u.path.startswith("/chain/"):
                n = int(u.path[len("/chain/"):])
                if n == 0:
                    self.typed(200, *chain_end)
                else:
                    self.answer(302, headers=[("Location", "/chain/%d" % (n - 1))])
            elif u.path.startswith("/big/"):
                self.typed(*big(int(u.path[len("/big/"):])))
            else:
                self.typed(*other(u.path))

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
        import quick_ca
        ca = quick_ca.CA()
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
