#!/usr/bin/env python3
"""The support service stand-in: opens cases, hands out upload addresses on
127.0.0.2, keeps each upload with its SHA-256, takes completions, and tells
what it got at GET /_state. A script file (JSON, read at every request) sets
the answers: {"open": {...}, "upload": {...}, "complete": {...}, "sync":
{...}, "reply": {...}}, each with any of "status", "body" (a JSON value, or
"text" for raw bytes), "headers", "retry_after", "delay" (seconds before
answering), "no_id", "upload_scheme" and "upload_headers" (open only). The
sync (POST <cases>/sync) answers {"cases": []} unless scripted; a reply
(POST <cases>/<id>/replies) is stored with the next number of its case and
given back. "counts" in the state tells how many syncs and replies came.

  standins/support/server.py --port P [--script FILE] [--cert PEM --key PEM]
      [--upload-host NAME]

With --cert both addresses speak TLS and upload addresses are https.
"""
import argparse
import hashlib
import json
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {"requests": [], "cases": {}, "uploads": {}, "completions": {}, "replies": {}, "counts": {"sync": 0, "reply": 0}}


def script(args, name):
    if not args.script:
        return {}
    try:
        with open(args.script) as f:
            return json.load(f).get(name, {})
    except (OSError, ValueError):
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):
        pass

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def answer(self, s, default_status, default_body):
        time.sleep(s.get("delay", 0))
        status = s.get("status", default_status)
        if "text" in s:
            data = s["text"].encode()
        else:
            data = json.dumps(s.get("body", default_body)).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        if "retry_after" in s:
            self.send_header("Retry-After", s["retry_after"])
        for k, v in s.get("headers", {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def record(self, data):
        with LOCK:
            STATE["requests"].append({"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                                      "bytes": len(data), "body": data.decode("utf-8", "replace") if len(data) < 65536 else ""})

    def do_GET(self):
        if self.path == "/_state":
            with LOCK:
                data = json.dumps(STATE).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        self.answer({}, 404, {"error": "not found"})

    def do_PUT(self):
        data = self.body()
        self.record(data)
        if self.path.startswith("/upload/"):
            case = self.path[len("/upload/"):]
            with LOCK:
                STATE["uploads"][case] = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
            self.answer(script(self.server.args, "upload"), 200, {})
            return
        self.answer({}, 404, {"error": "not found"})

    def do_POST(self):
        data = self.body()
        self.record(data)
        if self.path.endswith("/complete"):
            case = self.path.rstrip("/").split("/")[-2]
            with LOCK:
                STATE["completions"][case] = json.loads(data or b"{}")
            self.answer(script(self.server.args, "complete"), 200, {"id": case})
            return
        if self.path.rstrip("/").endswith("/api/support/cases/sync"):
            with LOCK:
                STATE["counts"]["sync"] += 1
            self.answer(script(self.server.args, "sync"), 200, {"cases": []})
            return
        if self.path.endswith("/replies"):
            case = self.path.split("/")[-2]
            try:
                req = json.loads(data or b"{}")
            except ValueError:
                req = {}
            with LOCK:
                STATE["counts"]["reply"] += 1
                kept = STATE["replies"].setdefault(case, [])
                reply = {"id": 100 + len(kept), "author": "customer", "text": req.get("text", ""),
                         "at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
                if req.get("name"):
                    reply["name"] = req["name"]
                kept.append(reply)
            self.answer(script(self.server.args, "reply"), 201, {"reply": reply, "state": "waiting"})
            return
        if self.path.rstrip("/").endswith("/api/support/cases"):
            s = script(self.server.args, "open")
            with LOCK:
                case = "C%d" % (len(STATE["cases"]) + 1)
                STATE["cases"][case] = json.loads(data or b"{}")
            args = self.server.args
            scheme = s.get("upload_scheme", "https" if args.cert else "http")
            port = self.server.server_address[1]
            body = {"id": case, "url": "https://support.example/cases/" + case, "claim": "K-" + case,
                    "upload": {"url": "%s://%s:%d/upload/%s" % (scheme, args.upload_host, port, case), "method": "PUT",
                               "headers": s.get("upload_headers", {}), "expires": "2099-01-01T00:00:00Z"}}
            if s.get("no_id"):
                del body["id"]
            self.answer(s, 201, body)
            return
        self.answer({}, 404, {"error": "not found"})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--script", default="")
    p.add_argument("--cert", default="")
    p.add_argument("--key", default="")
    p.add_argument("--upload-host", default="127.0.0.2")
    args = p.parse_args()
    servers = []
    for host in ("127.0.0.1", "127.0.0.2"):
        ThreadingHTTPServer.allow_reuse_address = True
        srv = ThreadingHTTPServer((host, args.port), Handler)
        srv.args = args
        if args.cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args.cert, args.key)
            srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
        servers.append(srv)
    for srv in servers[1:]:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
