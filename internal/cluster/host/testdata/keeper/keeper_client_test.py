"""The fake keeper-client's waits, against a server of ZooKeeper's protocol
that answers when it is told to: a session that starts within the connect
time and a request answered later than it (a busy Keeper) is an answer; a
server that never starts the session is not reached within the connect time.
"""
import os
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "keeper_client.py")
STAT = struct.pack(">qqqqiiiqiiq", 1, 1, 0, 0, 0, 0, 0, 0, 5, 0, 1)


def frame(conn):
    head = b""
    while len(head) < 4:
        part = conn.recv(4 - len(head))
        if not part:
            return None
        head += part
    (n,) = struct.unpack(">i", head)
    body = b""
    while len(body) < n:
        body += conn.recv(n - len(body))
    return body


def send(conn, body):
    conn.sendall(struct.pack(">i", len(body)) + body)


def serve(listener, session_delay, answer_delay):
    conn, _ = listener.accept()
    with conn:
        if frame(conn) is None:
            return
        if session_delay is None:
            time.sleep(30)  # a stopped server: the connection stands, nothing answers
            return
        time.sleep(session_delay)
        send(conn, struct.pack(">iiqi", 0, 4000, 7, 16) + b"\0" * 16)
        req = frame(conn)
        if req is None:
            return
        (xid,) = struct.unpack(">i", req[:4])
        time.sleep(answer_delay)
        data = b"hello"
        send(conn, struct.pack(">iqi", xid, 1, 0) + struct.pack(">i", len(data)) + data + STAT)


def ask(session_delay, answer_delay):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    t = threading.Thread(target=serve, args=(listener, session_delay, answer_delay), daemon=True)
    t.start()
    env = dict(os.environ, FAKE_KEEPER_CONNECT_TIMEOUT="1")
    env.pop("FAKE_CLICKHOUSE_LOG", None)
    began = time.monotonic()
    r = subprocess.run([sys.executable, "-S", CLIENT, "keeper-client", "--host", "127.0.0.1", "--port",
                        str(port), "-q", "get /x"], env=env, capture_output=True, text=True, timeout=120)
    listener.close()
    return r, time.monotonic() - began


def main():
    failed = []
    # A request answered 3 s after it was sent, past the 1 s connect time.
    r, _ = ask(0, 3)
    if r.returncode != 0 or r.stdout != "hello\n":
        failed.append("a late answer: exit %d, out %r, err %r" % (r.returncode, r.stdout, r.stderr))
    # A server that takes the connection and never starts the session.
    r, took = ask(None, 0)
    if r.returncode != 1 or "All connection tries failed" not in r.stderr or took > 20:
        failed.append("a stopped server: exit %d after %.1f s, err %r" % (r.returncode, took, r.stderr))
    for f in failed:
        print("FAIL:", f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
