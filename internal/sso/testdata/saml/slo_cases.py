#!/usr/bin/env python3
"""The provider's side of single logout for the tests: pysaml2 writes a
LogoutRequest or LogoutResponse, and this prints the query of the
HTTP-Redirect binding, signed with sign.key (RSA-SHA256), as the provider
would send the browser to the engine's SLO URL. --case bends it:

  dup        a second SAMLRequest (for --other-name) appended behind the signed query
  reordered  the parameters as Signature, SigAlg, RelayState, SAMLRequest
  lowerhex   the escapes of the signed values rewritten in lower case

  slo_cases.py --kind request --dest URL [--name ada] [--index _s1]... [--relay R] [--case C]
  slo_cases.py --kind response --dest URL --in-response-to ID [--status URN]"""
import argparse
import base64
import datetime
import os
import re
import urllib.parse
import zlib

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from saml2 import saml, samlp
from saml2.saml import NAMEID_FORMAT_PERSISTENT

HERE = os.path.dirname(os.path.abspath(__file__))
IDP = "https://idp.example.org/idp"
RSA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"
SUCCESS = "urn:oasis:names:tc:SAML:2.0:status:Success"

ap = argparse.ArgumentParser()
ap.add_argument("--kind", choices=["request", "response"], required=True)
ap.add_argument("--dest", required=True)
ap.add_argument("--name", default="ada")
ap.add_argument("--other-name", default="grace")
ap.add_argument("--index", action="append", default=[])
ap.add_argument("--relay", default=None)
ap.add_argument("--in-response-to", default="")
ap.add_argument("--status", default=SUCCESS)
ap.add_argument("--case", default="")
args = ap.parse_args()

with open(os.path.join(HERE, "sign.key"), "rb") as f:
    KEY = serialization.load_pem_private_key(f.read(), password=None)


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def request(name, rid):
    return samlp.LogoutRequest(
        id=rid, version="2.0", issue_instant=now(), destination=args.dest,
        issuer=saml.Issuer(text=IDP),
        name_id=saml.NameID(format=NAMEID_FORMAT_PERSISTENT, text=name),
        session_index=[samlp.SessionIndex(text=i) for i in args.index]).to_string()


def response():
    return samlp.LogoutResponse(
        id="_lr1", version="2.0", issue_instant=now(), destination=args.dest,
        in_response_to=args.in_response_to, issuer=saml.Issuer(text=IDP),
        status=samlp.Status(status_code=samlp.StatusCode(value=args.status))).to_string()


def encoded(xml):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return base64.b64encode(c.compress(xml) + c.flush()).decode()


def q(s):
    return urllib.parse.quote(s, safe="")


param = "SAMLRequest" if args.kind == "request" else "SAMLResponse"
xml = request(args.name, "_req1") if args.kind == "request" else response()
parts = [(param, q(encoded(xml)))]
if args.relay is not None:
    parts.append(("RelayState", q(args.relay)))
parts.append(("SigAlg", q(RSA256)))
signed = "&".join(k + "=" + v for k, v in parts)
sig = KEY.sign(signed.encode(), padding.PKCS1v15(), hashes.SHA256())
parts.append(("Signature", q(base64.b64encode(sig).decode())))

if args.case == "reordered":
    parts.reverse()
elif args.case == "lowerhex":
    parts = [(k, re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), v)) if k != "Signature" else (k, v)
             for k, v in parts]
out = "&".join(k + "=" + v for k, v in parts)
if args.case == "dup":
    out += "&SAMLRequest=" + q(encoded(request(args.other_name, "_req2")))
print(out)
