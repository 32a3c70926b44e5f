#!/usr/bin/env python3
"""An artifact resolution service for the tests on 127.0.0.1. POST /<case>
records the request (body, Content-Type and SOAPAction) as req-N in the
folder argv[2], then answers by the case; {ID} in an answer stands for the
ArtifactResolve's ID. Cases: ok (the Response in argv[2]/response.xml inside
an ArtifactResponse), 500, fault, other-id, requester, no-response,
bad-signature, soap12, exact (an answer of 1 MiB), over (1 MiB and one byte).
Writes its port to argv[1]."""
import http.server
import os
import re
import sys

DIR = sys.argv[2]
SOAP11 = "http://schemas.xmlsoap.org/soap/envelope/"
SOAP12 = "http://www.w3.org/2003/05/soap-envelope"
P = "urn:oasis:names:tc:SAML:2.0:protocol"
OK = '<samlp:Status><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></samlp:Status>'


def envelope(inner, ns=SOAP11):
    return '<s:Envelope xmlns:s="%s"><s:Body>%s</s:Body></s:Envelope>' % (ns, inner)


def artifact_response(irt, inner):
    return ('<samlp:ArtifactResponse xmlns:samlp="%s" ID="_ar1" Version="2.0" InResponseTo="%s">%s</samlp:ArtifactResponse>'
            % (P, irt, inner))


class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def send(self, code, body):
        body = body.encode() if isinstance(body, str) else body
        self.send_response(code)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        n = len([f for f in os.listdir(DIR) if f.startswith("req-")])
        with open(os.path.join(DIR, "req-%d" % n), "w") as f:
            f.write("%s\n%s\n%s" % (self.headers.get("Content-Type", ""), self.headers.get("SOAPAction", ""), body))
        m = re.search(r'ArtifactResolve [^>]*ID="([^"]*)"', body)
        rid = m.group(1) if m else ""
        case = self.path.strip("/")
        response = ""
        if os.path.exists(os.path.join(DIR, "response.xml")):
            response = open(os.path.join(DIR, "response.xml")).read()
        if case == "500":
            self.send(500, "no")
        elif case == "fault":
            self.send(200, envelope('<s:Fault><faultstring>  server busy \n</faultstring></s:Fault>'))
        elif case == "other-id":
            self.send(200, envelope(artifact_response("_other", OK + response)))
        elif case == "requester":
            self.send(200, envelope(artifact_response(rid, OK.replace("Success", "Requester"))))
        elif case == "no-response":
            self.send(200, envelope(artifact_response(rid, OK)))
        elif case == "bad-signature":
            sig = ('<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:SignedInfo/></ds:Signature>')
            self.send(200, envelope(artifact_response(rid, sig + OK + response)))
        elif case == "soap12":
            self.send(200, envelope(artifact_response(rid, OK + response), SOAP12))
        elif case in ("exact", "over"):
            head = envelope(artifact_response(rid, OK + "<!--"))
            cut = head.index("<!--") + 4
            size = (1 << 20) + (1 if case == "over" else 0)
            tail = "-->" + head[cut:]
            self.send(200, head[:cut] + "x" * (size - cut - len(tail)) + tail)
        else:
            self.send(200, envelope(artifact_response(rid, OK + response)))


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
srv.serve_forever()
