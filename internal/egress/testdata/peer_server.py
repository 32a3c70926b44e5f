"""A loopback HTTP(S) peer for the egress tests.

Serves keep-alive HTTP/1.1, counts the connections it accepted, and with
--tls presents a certificate for --cert-host issued by a fresh trustme CA,
whose PEM it writes to --ca-file. The bound port is written to --port-file.

  GET /            "ok"
  GET /accepts     the number of accepted connections
  GET /status/N    an empty answer with status N
  GET /redirect?to=URL&code=N   a redirect (POST too)
  GET /headers     the request's headers as "name: value" lines
  GET /size/N      N bytes of "x"
  GET /sleep/S     "late", after S seconds
"""
import argparse
import http.server
import ssl
import sys
import threading
import urllib.parse


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    accepts = 0
    lock = threading.Lock()

    def get_request(self):
        conn, addr = super().get_request()
        with self.lock:
            Server.accepts += 1
        return conn, addr


class Handler(http.server.BaseHTTPRequestHandler):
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

    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(u.query)
        if u.path == "/accepts":
            self.answer(200, str(Server.accepts).encode())
        elif u.path.startswith("/status/"):
            self.answer(int(u.path[len("/status/"):]))
        elif u.path.startswith("/sleep/"):
            import time
            time.sleep(float(u.path[len("/sleep/"):]))
            self.answer(200, b"late")
        elif u.path.startswith("/size/"):
            self.answer(200, b"x" * int(u.path[len("/size/"):]))
        elif u.path == "/redirect":
            self.answer(int(q.get("code", ["302"])[0]), headers=[("Location", q["to"][0])])
        elif u.path == "/headers":
            text = "".join(f"{k}: {v}\n" for k, v in self.headers.items())
            self.answer(200, text.encode())
        else:
            self.answer(200, b"ok")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        u = urllib.parse.urlsplit(self.path)
        if u.path == "/redirect":
            q = urllib.parse.parse_qs(u.query)
            self.answer(int(q.get("code", ["307"])[0]), headers=[("Location", q["to"][0])])
        else:
            self.answer(200, body)

    do_HEAD = do_GET


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port-file", required=True)
    p.add_argument("--tls", action="store_true")
    p.add_argument("--cert-host", default="127.0.0.1")
    p.add_argument("--ca-file")
    a = p.parse_args()
    srv = Server((a.bind, 0), Handler)
    if a.tls:
        import trustme
        ca = trustme.CA()
        cert = ca.issue_cert(a.cert_host)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cert.configure_cert(ctx)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
        with open(a.ca_file, "w") as f:
            f.write(ca.cert_pem.bytes().decode())
    with open(a.port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    import os
    os.rename(a.port_file + ".tmp", a.port_file)
    sys.stdout.flush()
    srv.serve_forever()


if __name__ == "__main__":
    main()
