"""A loopback HTTP(S) peer for the egress tests.

Serves keep-alive HTTP/1.1, counts the connections it accepted, and with
--tls presents a certificate for --cert-host issued by a fresh throwaway CA,
whose PEM it writes to --ca-file. The bound port is written to --port-file.

  GET /            "ok"
  GET /accepts     the number of accepted connections
  GET /status/N    an empty answer with status N
  GET /redirect?to=URL&code=N   a redirect (POST too)
  GET /headers     the request's headers as "name: value" lines
  GET /size/N      N bytes of "x" (POST too)
  GET /sleep/S     "late", after S seconds
  POST /token      an OAuth 2 token endpoint (client credentials, or JWT bearer with --jwt-key)
  GET /tokens      the number of token requests
"""
import argparse
import http.server
import os
import ssl
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil", "py"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from fixture_server import Answering  # noqa: E402


def _quick_ca():
    """The tests' throwaway CA (internal/testutil/py/quick_ca.py)."""
    import os
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil", "py"))
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    import quick_ca
    return quick_ca


def check_jwt(assertion, key_pem):
    """The claims of an RS256 JWT whose signature verifies, whose aud is a
    token URL of ours and whose exp is in the future; else None."""
    import base64
    import json
    import time
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding

    def b64(s):
        return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
    try:
        head, body, sig = assertion.split(".")
        if json.loads(b64(head)).get("alg") != "RS256":
            return None
        key = serialization.load_pem_public_key(key_pem)
        key.verify(b64(sig), f"{head}.{body}".encode(), padding.PKCS1v15(), hashes.SHA256())
        claims = json.loads(b64(body))
        if not claims.get("aud", "").endswith("/token") or claims.get("exp", 0) < time.time():
            return None
        if not claims.get("scope"):
            return None
        return claims
    except Exception:
        return None


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    accepts = 0
    tokens = 0
    jwt_key = None
    lock = threading.Lock()

    def get_request(self):
        conn, addr = super().get_request()
        with self.lock:
            Server.accepts += 1
        return conn, addr


class Handler(Answering):
    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(u.query)
        if u.path == "/accepts":
            self.answer(200, str(Server.accepts).encode())
        elif u.path == "/tokens":
            self.answer(200, str(Server.tokens).encode())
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
        elif u.path == "/token":
            self.token(urllib.parse.parse_qs(body.decode()))
        elif u.path.startswith("/size/"):
            self.answer(200, b"x" * int(u.path[len("/size/"):]))
        else:
            self.answer(200, body)

    def token(self, form):
        """An OAuth 2 token endpoint: client credentials under Basic, or an
        RS256 JWT-bearer assertion checked against --jwt-key."""
        import json
        with Server.lock:
            Server.tokens += 1
            n = Server.tokens
        grant = form.get("grant_type", [""])[0]
        if grant == "client_credentials" and self.headers.get("Authorization", "").startswith("Basic "):
            tok = {"access_token": f"cc-{n}", "token_type": "bearer", "expires_in": 3600}
        elif grant == "urn:ietf:params:oauth:grant-type:jwt-bearer" and Server.jwt_key:
            claims = check_jwt(form.get("assertion", [""])[0], Server.jwt_key)
            if claims is None:
                self.answer(401, b'{"error":"invalid_grant"}')
                return
            tok = {"access_token": "jwt-" + claims.get("sub", claims.get("iss", "")), "expires_in": 3600}
        else:
            self.answer(400, b'{"error":"unsupported_grant_type"}')
            return
        self.answer(200, json.dumps(tok).encode(), [("Content-Type", "application/json")])

    do_HEAD = do_GET


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port-file", required=True)
    p.add_argument("--tls", action="store_true")
    p.add_argument("--cert-host", default="127.0.0.1")
    p.add_argument("--ca-file")
    p.add_argument("--jwt-key", help="the public key PEM that signs JWT-bearer assertions")
    a = p.parse_args()
    if a.jwt_key:
        Server.jwt_key = open(a.jwt_key, "rb").read()
    srv = Server((a.bind, 0), Handler)
    if a.tls:
        ca = _quick_ca().CA()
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
