#!/usr/bin/env python3
"""An OpenID Connect issuer for the sign-in tests, on 127.0.0.1.

It signs real ID tokens (RS256, PS256, ES256, EdDSA) with keys made at start,
and on request hostile ones, one fault per case. Several issuers live under
/t/<tenant>; the tenant picks how discovery and the token endpoint behave:

  main    the ordinary issuer (lists "none" and HS256 among its algorithms,
          which the client must still refuse)
  post    the token endpoint refuses HTTP Basic and takes the form fields
  slash   discovery names the issuer with a trailing "/"
  big     a discovery document over 1 MiB
  rolled  its key set gains the key of the case "late" once fetched
          (key roll-over); elsewhere that key is never published

The authorization endpoint signs in at once: the test adds "user" and "case"
to the authorization URL. A small Microsoft Graph stand-in answers under
/graph. Usage: idp.py PORTFILE; the chosen port is written there.
"""
import base64
import hashlib
import hmac
import json
import os
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

CLIENT_ID = "orvanel-test"
CLIENT_SECRET = "s3cret-test"

RSA = rsa.generate_private_key(public_exponent=65537, key_size=2048)
RSA_LATE = rsa.generate_private_key(public_exponent=65537, key_size=2048)
EC = ec.generate_private_key(ec.SECP256R1())
ED = ed25519.Ed25519PrivateKey.generate()

TENANTS = {"main", "post", "slash", "big", "rolled"}

LOCK = threading.Lock()
CODES = {}        # code -> grant
LATE_SHOWN = set()  # tenants whose key set already holds the late key
KEYS_FETCHED = {}   # tenant -> count
GRAPH_HITS = []     # (host, path) of every Graph request

USERS = {
    "alice": {"preferred_username": "alice", "name": "Alice Doe", "email": "alice@example.test",
              "groups": ["orvanel-admins", "staff"]},
    "bob": {"preferred_username": "Bob", "name": "Bob", "email": "bob@example.test"},
    "carol": {"preferred_username": "carol", "name": "Carol",
              "_claim_names": {"groups": "src1"},
              "_claim_sources": {"src1": {"endpoint": "https://graph.example/groups"}}},
    "dave": {"preferred_username": "dave", "hasgroups": True},
    "nobody": {"name": "No Name"},
}
# Claims only UserInfo gives.
USERINFO_EXTRA = {"bob": {"groups": ["staff"], "preferred_username": "ignored"}}


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def num(n):
    return b64(n.to_bytes((n.bit_length() + 7) // 8, "big"))


def jwk_rsa(key, kid):
    pub = key.public_key().public_numbers()
    return {"kty": "RSA", "kid": kid, "use": "sig", "n": num(pub.n), "e": num(pub.e)}


def jwks(tenant):
    ecpub = EC.public_key().public_numbers()
    keys = [
        jwk_rsa(RSA, "rsa1"),
        {"kty": "EC", "kid": "ec1", "crv": "P-256", "use": "sig",
         "x": b64(ecpub.x.to_bytes(32, "big")), "y": b64(ecpub.y.to_bytes(32, "big"))},
        {"kty": "OKP", "kid": "ed1", "crv": "Ed25519", "use": "sig",
         "x": b64(ED.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))},
        {"kty": "RSA", "kid": "enc1", "use": "enc", "n": num(RSA.public_key().public_numbers().n), "e": "AQAB"},
    ]
    with LOCK:
        KEYS_FETCHED[tenant] = KEYS_FETCHED.get(tenant, 0) + 1
        if tenant in LATE_SHOWN:
            keys.append(jwk_rsa(RSA_LATE, "late1"))
        if tenant == "rolled":
            LATE_SHOWN.add(tenant)
    return {"keys": keys}


def sign(header, claims, alg, key_kind=None):
    header = dict(header, alg=alg)
    h = b64(json.dumps(header).encode())
    p = b64(json.dumps(claims).encode())
    data = f"{h}.{p}".encode()
    if alg == "RS256":
        key = RSA_LATE if key_kind == "late" else RSA
        sig = key.sign(data, padding.PKCS1v15(), hashes.SHA256())
    elif alg == "PS256":
        sig = RSA.sign(data, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), hashes.SHA256())
    elif alg == "ES256":
        der = EC.sign(data, ec.ECDSA(hashes.SHA256()))
        if key_kind == "der":
            sig = der
        else:
            r, s = decode_dss_signature(der)
            sig = r.to_bytes(32, "big") + s.to_bytes(32, "big")
    elif alg == "EdDSA":
        sig = ED.sign(data)
    elif alg == "HS256":
        secret = key_kind if isinstance(key_kind, bytes) else CLIENT_SECRET.encode()
        sig = hmac.new(secret, data, hashlib.sha256).digest()
    elif alg == "none":
        sig = b""
    else:
        raise ValueError(alg)
    return f"{h}.{p}.{b64(sig)}"


def id_token(issuer, grant):
    case = grant["case"]
    now = int(time.time())
    user = dict(USERS.get(grant["user"], {}))
    claims = {"iss": issuer, "sub": "sub-" + grant["user"], "aud": CLIENT_ID, "iat": now, "exp": now + 3600,
              "nonce": grant["nonce"]}
    claims.update(user)
    if case == "wrong_aud":
        claims["aud"] = "someone-else"
    if case == "wrong_iss":
        claims["iss"] = issuer + "/other"
    if case == "expired":
        claims["exp"] = now - 600
        claims["iat"] = now - 900
    if case == "nbf6":
        claims["nbf"] = now + 360
    if case == "nbf4":
        claims["nbf"] = now + 240
    if case == "wrong_nonce":
        claims["nonce"] = secrets.token_hex(24)
    if case == "groups_empty":
        claims["groups"] = []
    if case == "groups_string":
        claims["groups"] = "  solo-group  "
    if case == "groups_number":
        claims["groups"] = 7
    kinds = {
        "es256": ("ES256", "ec1", None), "eddsa": ("EdDSA", "ed1", None), "ps256": ("PS256", "rsa1", None),
        "none": ("none", None, None), "hs256": ("HS256", None, None), "rs_ec_kid": ("RS256", "ec1", None),
        "es_der": ("ES256", "ec1", "der"), "late": ("RS256", "late1", "late"),
    }
    alg, kid, kind = kinds.get(case, ("RS256", "rsa1", None))
    if case == "hs256_pub":
        alg, kid = "HS256", "rsa1"
        kind = RSA.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    header = {"typ": "JWT"}
    if kid:
        header["kid"] = kid
    token = sign(header, claims, alg, kind)
    if case == "json_serial":
        h, p, s = token.split(".")
        other = sign({"kid": "ec1"}, claims, "ES256").split(".")
        return json.dumps({"payload": p, "signatures": [{"protected": h, "signature": s},
                                                         {"protected": other[0], "signature": other[2]}]})
    return token


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def issuer(self, tenant):
        return f"http://127.0.0.1:{self.server.server_port}/t/{tenant}"

    def reply(self, status, body, ctype="application/json", headers=()):
        data = body if isinstance(body, bytes) else (body if isinstance(body, str) else json.dumps(body)).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def redirect(self, url):
        self.send_response(302)
        self.send_header("Location", url)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query, keep_blank_values=True))
        parts = u.path.strip("/").split("/")
        if parts[0] == "graph":
            return self.graph(u)
        if parts[0] == "control" and parts[1] == "stats":
            with LOCK:
                return self.reply(200, {"keys_fetched": KEYS_FETCHED, "graph_hits": GRAPH_HITS})
        if len(parts) < 3 or parts[0] != "t":
            return self.reply(404, {"error": "not_found"})
        tenant, rest = parts[1], "/".join(parts[2:])
        if tenant not in TENANTS:
            return self.reply(404, {"error": "not_found"})
        iss = self.issuer(tenant)
        if rest == ".well-known/openid-configuration":
            doc = {
                "issuer": iss + ("/" if tenant == "slash" else ""),
                "authorization_endpoint": iss + "/authorize",
                "token_endpoint": iss + "/token",
                "userinfo_endpoint": iss + "/userinfo",
                "jwks_uri": iss + "/jwks",
                "response_types_supported": ["code"],
                "id_token_signing_alg_values_supported": ["RS256", "PS256", "ES256", "EdDSA", "HS256", "none"],
                "scopes_supported": ["openid", "profile", "email"],
                "claims_supported": ["sub", "preferred_username", "name", "email"],
            }
            if tenant == "big":
                doc["padding"] = "x" * (1 << 20)
            return self.reply(200, doc)
        if rest == "jwks":
            return self.reply(200, jwks(tenant))
        if rest == "authorize":
            if q.get("case") == "error":
                return self.redirect(q["redirect_uri"] + "?" + urllib.parse.urlencode(
                    {"error": "access_denied", "error_description": "no\r\nSet-Cookie: x=1", "state": q["state"]}))
            code = secrets.token_hex(16)
            with LOCK:
                CODES[code] = {"tenant": tenant, "user": q.get("user", "alice"), "case": q.get("case", ""),
                               "nonce": q["nonce"], "redirect_uri": q["redirect_uri"],
                               "challenge": q["code_challenge"], "method": q["code_challenge_method"],
                               "client_id": q["client_id"]}
            return self.redirect(q["redirect_uri"] + "?" + urllib.parse.urlencode({"code": code, "state": q["state"]}))
        if rest == "userinfo":
            auth = self.headers.get("Authorization", "")
            code = auth[len("Bearer at-"):] if auth.startswith("Bearer at-") else ""
            with LOCK:
                grant = CODES.get("used:" + code)
            if not grant:
                return self.reply(401, {"error": "invalid_token"})
            claims = {"sub": "sub-" + grant["user"]}
            claims.update(USERS.get(grant["user"], {}))
            claims.update(USERINFO_EXTRA.get(grant["user"], {}))
            if grant["case"] == "info_other_sub":
                claims["sub"] = "sub-mallory"
            if grant["case"] == "info_jwt":
                claims.update({"iss": iss, "aud": CLIENT_ID, "exp": int(time.time()) + 300})
                return self.reply(200, sign({"kid": "ed1"}, claims, "EdDSA"), "application/jwt")
            return self.reply(200, claims)
        return self.reply(404, {"error": "not_found"})

    def do_POST(self):
        u = urllib.parse.urlsplit(self.path)
        parts = u.path.strip("/").split("/")
        n = int(self.headers.get("Content-Length", "0"))
        form = dict(urllib.parse.parse_qsl(self.rfile.read(n).decode()))
        if len(parts) != 3 or parts[0] != "t" or parts[2] != "token":
            return self.reply(404, {"error": "not_found"})
        tenant = parts[1]
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Basic "):
            if tenant == "post":
                return self.reply(401, {"error": "invalid_client", "error_description": "use client_secret_post"})
            cid, _, secret = base64.b64decode(auth[6:]).decode().partition(":")
            cid, secret = urllib.parse.unquote_plus(cid), urllib.parse.unquote_plus(secret)
        else:
            cid, secret = form.get("client_id", ""), form.get("client_secret", "")
        if cid != CLIENT_ID or secret != CLIENT_SECRET:
            return self.reply(401, {"error": "invalid_client"})
        with LOCK:
            grant = CODES.pop(form.get("code", ""), None)
            if grant:
                CODES["used:" + form["code"]] = grant
        if not grant or grant["tenant"] != tenant or form.get("grant_type") != "authorization_code":
            return self.reply(400, {"error": "invalid_grant"})
        if form.get("redirect_uri") != grant["redirect_uri"]:
            return self.reply(400, {"error": "invalid_grant", "error_description": "redirect_uri differs"})
        verifier = form.get("code_verifier", "")
        if grant["method"] != "S256" or b64(hashlib.sha256(verifier.encode()).digest()) != grant["challenge"]:
            return self.reply(400, {"error": "invalid_grant", "error_description": "PKCE verifier does not match"})
        answer = {"access_token": "at-" + form["code"], "token_type": "Bearer", "expires_in": 300}
        if grant["case"] != "noid":
            answer["id_token"] = id_token(self.issuer(tenant), grant)
        return self.reply(200, answer)

    def graph(self, u):
        host = self.headers.get("Host", "")
        with LOCK:
            GRAPH_HITS.append([host, u.path])
        auth = self.headers.get("Authorization", "")
        code = auth[len("Bearer at-"):] if auth.startswith("Bearer at-") else ""
        with LOCK:
            grant = CODES.get("used:" + code)
        if not grant or self.headers.get("ConsistencyLevel") != "eventual":
            return self.reply(401, {"error": {"code": "InvalidAuthenticationToken", "message": "no token"}})
        user = grant["user"]
        if user == "dave" and grant["case"] == "graph403":
            return self.reply(403, {"error": {"code": "Authorization_RequestDenied",
                                              "message": "Insufficient privileges to complete the operation."}},
                              headers=[("X-Why", "test")])
        if user == "dave" and grant["case"] == "graph_evil":
            return self.reply(200, {"value": [{"id": "g1", "displayName": "one"}],
                                    "@odata.nextLink": f"http://localhost:{self.server.server_port}/graph/evil"})
        page = int(dict(urllib.parse.parse_qsl(u.query)).get("page", "0"))
        groups = [{"id": f"id-{i:03d}", "displayName": f"group-{i:03d}"} for i in range(250)]
        if user == "dave":
            groups = []
        chunk = groups[page * 125:(page + 1) * 125]
        body = {"value": chunk}
        if (page + 1) * 125 < len(groups):
            body["@odata.nextLink"] = (f"http://127.0.0.1:{self.server.server_port}/graph/v1.0/me/"
                                       f"transitiveMemberOf/microsoft.graph.group?page={page + 1}")
        return self.reply(200, body)


def main():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_port))
    os.rename(tmp, sys.argv[1])
    srv.serve_forever()


if __name__ == "__main__":
    main()
