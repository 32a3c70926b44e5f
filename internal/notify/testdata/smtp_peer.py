#!/usr/bin/python3
"""An SMTP peer for the mail tests: aiosmtpd on a free loopback port.

Writes its port to --port-file once it listens. Every message taken is one
JSON line in --messages; every byte a client sent is appended to --transcript.
"""
import argparse
import asyncio
import base64
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult


def _quick_ca():
    """The tests' throwaway CA (internal/testutil/py/quick_ca.py)."""
    import os
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil", "py"))
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    import quick_ca
    return quick_ca

ap = argparse.ArgumentParser()
ap.add_argument("--port-file", required=True)
ap.add_argument("--messages", required=True)
ap.add_argument("--transcript", required=True)
ap.add_argument("--mode", choices=["plain", "starttls", "tls"], default="plain")
ap.add_argument("--cert-host", default="127.0.0.1")
ap.add_argument("--ca-file")
ap.add_argument("--auth", help="user:password that AUTH takes")
ap.add_argument("--bind", default="127.0.0.1")
ap.add_argument("--variant", default="", help="noehlo, refuse2nd, dropquit")
args = ap.parse_args()

tls_ctx = None
if args.mode != "plain":
    ca = _quick_ca().CA()
    cert = ca.issue_cert(args.cert_host, "localhost")
    tls_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    cert.configure_cert(tls_ctx)
    with open(args.ca_file, "w") as f:
        f.write(ca.cert_pem.bytes().decode())


class Handler:
    def __init__(self):
        self.rcpts = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if args.variant == "refuse2nd" and len(envelope.rcpt_tos) == 1:
            return "550 5.1.1 no such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        rec = {
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "content": base64.b64encode(envelope.original_content or envelope.content).decode(),
            "auth": session.authenticated or False,
        }
        with open(args.messages, "a") as f:
            f.write(json.dumps(rec) + "\n")
        return "250 Message accepted for delivery"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = args.auth is not None and mechanism == "PLAIN" and \
        f"{auth_data.login.decode()}:{auth_data.password.decode()}" == args.auth
    return AuthResult(success=ok, handled=False)


class Peer(SMTP):
    def data_received(self, data):
        with open(args.transcript, "ab") as f:
            f.write(data)
        super().data_received(data)

    async def smtp_EHLO(self, hostname):
        if args.variant == "noehlo":
            await self.push("502 5.5.2 Command not implemented")
            return
        await super().smtp_EHLO(hostname)

    async def smtp_QUIT(self, arg):
        if args.variant == "dropquit":
            self.transport.close()
            return
        await super().smtp_QUIT(arg)


def factory():
    return Peer(Handler(), enable_SMTPUTF8=True, hostname="peer.test",
                tls_context=tls_ctx if args.mode == "starttls" else None,
                authenticator=authenticator, auth_require_tls=False)


async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, args.bind, 0,
                                      ssl=tls_ctx if args.mode == "tls" else None)
    port = server.sockets[0].getsockname()[1]
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(port))
    import os
    os.rename(args.port_file + ".tmp", args.port_file)
    await server.serve_forever()


asyncio.run(main())
