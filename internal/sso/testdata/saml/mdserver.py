#!/usr/bin/env python3
"""A metadata host for the fetch tests on 127.0.0.1: /md the provider's
metadata of this folder, /missing a 404, /exact a body of 1 MiB, /over one
byte more, /to-clear a redirect to plain http on a name that is not
loopback, /to-md a redirect to /md on localhost. Writes its port to argv[1]."""
import http.server
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MD = open(os.path.join(HERE, "idp-metadata.xml"), "rb").read()


class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def send(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        port = self.server.server_address[1]
        if self.path == "/md":
            # The Accept header the engine sends, so a test can see it.
            self.send(200, MD, [("Content-Type", "application/samlmetadata+xml"), ("X-Accept", self.headers.get("Accept", ""))])
        elif self.path == "/exact":
            self.send(200, b"x" * (1 << 20))
        elif self.path == "/over":
            self.send(200, b"x" * ((1 << 20) + 1))
        elif self.path == "/to-clear":
            self.send(302, headers=[("Location", "http://metadata.example.org:%d/md" % port)])
        elif self.path == "/to-md":
            self.send(302, headers=[("Location", "http://localhost:%d/md" % port)])
        else:
            self.send(404)


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
srv.serve_forever()
