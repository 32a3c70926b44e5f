"""A paged JSON API for the connector tests, over HTTPS with a throwaway CA.

The test posts the records (/_records: a JSON array, each with "id" and
"published" in RFC 3339) and the failures to answer (/_fail); the API gives
the records whose "published" lies in [since, until) page by page in the
shapes the built-in connectors read:
  /events          a JSON array, the next page in a Link header
  /hdr             {"items": [{"contentUri": URL}]}, the next page in X-Next;
                   each URL gives that page's records as {"records": [...]}
  /cursor          {"data": [...], "meta": {"next": "<offset>" or ""}}, cursor in the query
  /cursor-body     the same for a POST whose JSON body carries since, until, cursor
  /cursor-array    {"data": [...], "next": ["<offset>", "x"]} or [] at the end
Every request is recorded (/_requests gives them, /_reset forgets them).
With --moved-to BASE every other request is answered 302 to BASE with the
request's path and query, as a front that moved its API elsewhere does.
"""
import argparse
import datetime
import json
import os
import ssl
import threading
import http.server
import urllib.parse


def _quick_ca():
    """The tests' throwaway CA (internal/testutil/py/quick_ca.py)."""
    import os
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil", "py"))
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    import quick_ca
    return quick_ca


def when(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    lock = threading.Lock()
    records = []
    fails = []
    log = []
    base = ""
    moved_to = ""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.handle_any(b"")

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.handle_any(self.rfile.read(n))

    def handle_any(self, body):
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query, keep_blank_values=True))
        srv = self.server
        if u.path == "/_records":
            with srv.lock:
                srv.records = json.loads(body)
            return self.answer(200, {"ok": True})
        if u.path == "/_fail":
            with srv.lock:
                srv.fails.append(json.loads(body))
            return self.answer(200, {"ok": True})
        if u.path == "/_requests":
            with srv.lock:
                return self.answer(200, srv.log)
        if u.path == "/_reset":
            with srv.lock:
                srv.log, srv.fails = [], []
            return self.answer(200, {"ok": True})
        with srv.lock:
            srv.log.append({"method": self.command, "path": u.path, "query": q, "body": body.decode(errors="replace"),
                            "headers": {k.lower(): v for k, v in self.headers.items()}})
            fail = None
            for f in srv.fails:
                if f.get("path", u.path) == u.path and (not f.get("paged") or q.get("offset") or q.get("cursor")):
                    if f.get("count", 1) > 0:
                        f["count"] = f.get("count", 1) - 1
                        fail = f
                        break
        if srv.moved_to:
            return self.answer(302, {"moved": True}, [("Location", srv.moved_to + self.path)])
        if fail:
            if fail.get("big"):
                return self.answer(200, b"[" + b" " * (33 * 1048576) + b"]")
            headers = [("Retry-After", fail["retry_after"])] if "retry_after" in fail else []
            return self.answer(fail["status"], fail.get("body", "nope").encode(), headers)
        if u.path == "/cursor-body":
            q.update({k: str(v) for k, v in json.loads(body or b"{}").items()})
        since, until = when(q["since"]), when(q["until"])
        with srv.lock:
            chosen = [r for r in srv.records if since <= when(r["published"]) < until]
        limit = int(q.get("limit", "1000"))
        cursor = q.get("cursor", "").split(",")[0]
        offset = int(q.get("offset") or cursor or "0")
        part = chosen[offset:offset + limit]
        more = offset + limit < len(chosen)
        nxt = dict(q, offset=str(offset + limit))
        if u.path == "/events":
            headers = []
            if more:
                link = srv.base + "/events?" + urllib.parse.urlencode(nxt)
                headers.append(("Link", '<%s/x>; rel="self", <%s>; rel="next"' % (srv.base, link)))
            return self.answer(200, part, headers)
        if u.path == "/hdr":
            content = srv.base + "/content?" + urllib.parse.urlencode(dict(q, offset=str(offset)))
            headers = [("X-Next", " " + srv.base + "/hdr?" + urllib.parse.urlencode(nxt) + " ")] if more else []
            return self.answer(200, {"items": [{"contentUri": content}, {"other": 1}]}, headers)
        if u.path == "/content":
            return self.answer(200, {"records": part})
        if u.path in ("/cursor", "/cursor-body"):
            return self.answer(200, {"data": part, "meta": {"next": str(offset + limit) if more else ""}})
        if u.path == "/cursor-array":
            return self.answer(200, {"data": part, "next": [str(offset + limit), "x"] if more else []})
        return self.answer(404, {"error": "no such path"})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--ca-file", required=True)
    p.add_argument("--bind", default="127.0.0.1", help="the address it listens on and its certificate names")
    p.add_argument("--moved-to", default="", help="answer every API request with a redirect there")
    p.add_argument("--port", type=int, default=0, help="the port; 0 for one the system picks")
    a = p.parse_args()
    srv = Server((a.bind, a.port), Handler)
    ca = _quick_ca().CA()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ca.issue_cert(a.bind).configure_cert(ctx)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    srv.base = "https://%s:%d" % (a.bind, srv.server_address[1])
    srv.moved_to = a.moved_to
    with open(a.ca_file, "w") as f:
        f.write(ca.cert_pem.bytes().decode())
    with open(a.port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(a.port_file + ".tmp", a.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
