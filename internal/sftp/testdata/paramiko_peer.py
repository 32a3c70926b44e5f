#!/usr/bin/env python3
"""The SFTP tests' second implementation, Debian's python3-paramiko.

read PORT USER KEYFILE HOSTKEYLINE PATH
    connects to 127.0.0.1:PORT with the private key, trusting only the host
    key given, and prints the size and SHA-256 of the file at PATH.
serve PORTFILE HOSTKEYFILE USER PASSWORD ROOT LOG
    an SSH server on a free port of 127.0.0.1 (written to PORTFILE) that
    takes only that password and serves SFTP over the folder ROOT; LOG gets
    one line per authentication attempt ("password ok", "password refused",
    "publickey refused").
"""
import hashlib
import os
import socket
import sys
import threading

import paramiko


def read(port, user, keyfile, hostkey, path):
    name = "[127.0.0.1]:%s" % port
    entry = paramiko.hostkeys.HostKeyEntry.from_line("%s %s" % (name, " ".join(hostkey.split()[:2])))
    client = paramiko.SSHClient()
    client.get_host_keys().add(name, entry.key.get_name(), entry.key)
    client.set_missing_host_key_policy(paramiko.RejectPolicy())
    client.connect("127.0.0.1", int(port), username=user, key_filename=keyfile, look_for_keys=False,
                   allow_agent=False, timeout=120)
    sftp = client.open_sftp()
    h, n = hashlib.sha256(), 0
    with sftp.open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 16)
            if not chunk:
                break
            h.update(chunk)
            n += len(chunk)
    print("%d %s" % (n, h.hexdigest()))
    client.close()


class Folder(paramiko.SFTPServerInterface):
    root = "/"

    def _real(self, path):
        return os.path.join(self.root, os.path.normpath("/" + path).lstrip("/"))

    def stat(self, path):
        try:
            return paramiko.SFTPAttributes.from_stat(os.stat(self._real(path)))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)

    lstat = stat


def serve(portfile, hostkeyfile, user, password, root, log):
    key = paramiko.Ed25519Key.from_private_key_file(hostkeyfile)
    Folder.root = root

    def note(text):
        with open(log, "a") as f:
            f.write(text + "\n")

    class Server(paramiko.ServerInterface):
        def get_allowed_auths(self, username):
            return "password"

        def check_auth_password(self, username, pw):
            ok = username == user and pw == password
            note("password ok" if ok else "password refused")
            return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

        def check_auth_publickey(self, username, k):
            note("publickey refused")
            return paramiko.AUTH_FAILED

        def check_channel_request(self, kind, chanid):
            return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def one(conn):
        t = paramiko.Transport(conn)
        t.add_server_key(key)
        t.set_subsystem_handler("sftp", paramiko.SFTPServer, Folder)
        try:
            t.start_server(server=Server())
        except Exception:
            return

    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(portfile + ".tmp", portfile)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=one, args=(conn,), daemon=True).start()


def main():
    if sys.argv[1] == "read":
        read(*sys.argv[2:7])
    elif sys.argv[1] == "serve":
        serve(*sys.argv[2:8])
    else:
        sys.exit("unknown command " + sys.argv[1])


main()
