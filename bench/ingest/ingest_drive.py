"""What the ingest scripts' drivers share (bench/ingest/vector_standin.sh and
ingest_e2e.sh import it): a process's CPU seconds, collector requests sent
on a few connections at once, JSONEachRow bodies inserted likewise, and the
ratio line of rounds in turns, by bench/ratio_line.awk."""
import http.client
import os
import subprocess
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")
RATIO_LINE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "ratio_line.awk")


def cpu(pid):
    # user + system seconds of a process, from /proc
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def on_threads(n, work, parts):
    ts = [threading.Thread(target=work, args=(parts[k],)) for k in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


def send_all(port, chunks, headers, senders):
    """Each of chunks POSTed to the collector's event route on 127.0.0.1:port,
    senders at a time, each taken from the one list; one refused (a full
    buffer) is sent again until it is taken."""
    chunks, lock = list(chunks), threading.Lock()

    def send(_):
        c = http.client.HTTPConnection("127.0.0.1", port)
        while True:
            with lock:
                if not chunks:
                    return
                body = chunks.pop()
            while True:
                c.request("POST", "/services/collector/event", body, headers)
                resp = c.getresponse()
                resp.read()
                if resp.status == 200:
                    break
                time.sleep(0.1)

    on_threads(senders, send, [None] * senders)


def insert_all(port, query, bodies, auth, senders):
    """The gzip bodies POSTed to ClickHouse's query on 127.0.0.1:port, each
    of senders connections taking every senders-th one."""

    def insert(mine):
        c = http.client.HTTPConnection("127.0.0.1", port)
        for b in mine:
            c.request("POST", query, b, {"Authorization": auth, "Content-Encoding": "gzip"})
            r = c.getresponse()
            body = r.read()
            assert r.status == 200, (r.status, body[:300])

    on_threads(senders, insert, [bodies[k::senders] for k in range(senders)])


def ratio_line(what, ours, ref):
    """Prints the ratio line of rounds whose sides' figures are ours and ref."""
    rounds = "".join(f"{a!r} {b!r}\n" for a, b in zip(ours, ref))
    out = subprocess.run(["awk", "-v", f"what={what}", "-f", RATIO_LINE], input=rounds, capture_output=True,
                         text=True, check=True).stdout
    print(out, end="", flush=True)
