#!/usr/bin/env python3
"""A release channel on loopback for the release client's tests.

  release-channel.py --port P --dir DIR [--tls CERTDIR] [--host ADDR]

DIR holds one folder per release: DIR/<version>/manifest.json and the
release's files beside it; DIR/latest names the newest version. Answers
GET /<version> and GET /latest with the manifest, POST /<version>/<file>
with the file.

PUT /-/mode sets how the next answers go wrong (a JSON object, all keys
optional): "status" and "body" (an error answer), "omit_length" (no
Content-Length: the body ends with the connection), "announce" (a
Content-Length of that many bytes whatever the body), "cut_after" (the body
stops after N bytes and the connection closes), "reset" (with cut_after: the
connection is reset instead of closed), "stall_after" (a file's body
stops after N bytes and the connection hangs open), "latest" (the version served as
latest), "manifest_of" (that version's manifest, whatever was asked),
"size" (a body of that many zero bytes in place of the file).
PUT /-/mode with {} clears it. GET /-/log lists the requests so far, one
JSON object a line ({"method", "path", "user_agent", "body"}).

With --tls, CERTDIR gets ca.pem (python3-trustme) and the channel answers
HTTPS for 127.0.0.1 and localhost. --host listens on ADDR (default
127.0.0.1; its certificate names it too): a target off loopback, which a
proxy is asked for.
"""
import argparse
import json
import os
import socket
import ssl
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
mode = {}
log = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body=b""):
        with lock:
            log.append({"method": self.command, "path": self.path,
                        "user_agent": self.headers.get("User-Agent", ""), "body": body.decode("latin-1")})
            return dict(mode)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send_bytes(self, status, data, m, ctype="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        if "announce" in m:
            self.send_header("Content-Length", str(m["announce"]))
        elif not m.get("omit_length"):
            self.send_header("Content-Length", str(len(data)))
        if m.get("omit_length") or "cut_after" in m:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if "stall_after" in m and self.command == "POST":
            # The body stops after N bytes and the connection stays open, as
            # a download that hangs mid-way (until the channel stops).
            self.wfile.write(data[:m["stall_after"]])
            self.wfile.flush()
            time.sleep(300)
            self.close_connection = True
            return
        if "cut_after" in m:
            self.wfile.write(data[:m["cut_after"]])
            self.wfile.flush()
            if m.get("reset"):
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            return
        if isinstance(data, int):
            return
        self.wfile.write(data)

    def send_zeros(self, n, m):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if not m.get("omit_length"):
            self.send_header("Content-Length", str(m.get("announce", n)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        chunk = b"\0" * (1 << 20)
        left = n
        try:
            while left > 0:
                k = min(left, len(chunk))
                self.wfile.write(chunk[:k])
                left -= k
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def error_answer(self, m):
        body = m.get("body", "")
        self.send_bytes(m["status"], body.encode() if isinstance(body, str) else json.dumps(body).encode(), {},
                        "application/json")

    def do_PUT(self):
        body = self.read_body()
        if self.path != "/-/mode":
            return self.send_bytes(404, b"", {})
        with lock:
            mode.clear()
            mode.update(json.loads(body or b"{}"))
        self.send_bytes(204, b"", {})

    def do_GET(self):
        if self.path == "/-/log":
            with lock:
                data = "".join(json.dumps(e) + "\n" for e in log).encode()
            return self.send_bytes(200, data, {})
        m = self.record()
        if "status" in m:
            return self.error_answer(m)
        version = self.path.strip("/")
        if version == "latest":
            version = m.get("latest") or open(os.path.join(args.dir, "latest")).read().strip()
        version = m.get("manifest_of", version)
        path = os.path.join(args.dir, os.path.basename(version), "manifest.json")
        if "/" in version or not os.path.isfile(path):
            return self.send_bytes(404, json.dumps({"error": f"no release {version}"}).encode(), {})
        self.send_bytes(200, open(path, "rb").read(), m, "application/json")

    def do_POST(self):
        m = self.record(self.read_body())
        if "status" in m:
            return self.error_answer(m)
        parts = self.path.strip("/").split("/")
        if "size" in m:
            return self.send_zeros(m["size"], m)
        path = os.path.join(args.dir, *[os.path.basename(p) for p in parts])
        if len(parts) != 2 or not os.path.isfile(path):
            return self.send_bytes(404, json.dumps({"error": "no such release file"}).encode(), {})
        self.send_bytes(200, open(path, "rb").read(), m)


class Server(ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True


ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--dir", required=True)
ap.add_argument("--tls")
ap.add_argument("--host", default="127.0.0.1")
args = ap.parse_args()
srv = Server((args.host, args.port), Handler)
if args.tls:
    import trustme
    ca = trustme.CA()
    cert = ca.issue_cert(*sorted({"127.0.0.1", "localhost", args.host}))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    cert.configure_cert(ctx)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    # Whole or not at all, and once HTTPS answers: the test reads it as soon
    # as it is there.
    part = os.path.join(args.tls, "ca.pem.part")
    ca.cert_pem.write_to_path(part)
    os.replace(part, os.path.join(args.tls, "ca.pem"))
srv.serve_forever()
