"""Receivers of chat and paging messages for the destination tests.

One process, one loopback port per role:
  slack      a Slack incoming webhook: answers "ok"
  slackapi   Slack's Web API at /chat.postMessage: {"ok":true,"ts":"<n>"}
  pagerduty  an Events API v2 receiver keeping incidents by dedup_key
  teams      a Teams workflow webhook: answers 202
  chat       a chat webhook: answers "ok"

Every role also takes, never recorded:
  POST /_script  a JSON list of answers {"status", "headers", "body"} given,
                 in order, to the next requests instead of the usual one
  GET  /_incidents  (pagerduty) the incidents: dedup_key -> status

Every other request is appended to the transcript (one JSON line:
role, path, authorization, body) before it is answered. Prints one JSON line
{"role": port, ...} on standard output once every port listens; stops on
SIGTERM or when standard input closes.

Usage: chatfake.py TRANSCRIPT
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROLES = ["slack", "slackapi", "pagerduty", "teams", "chat"]
lock = threading.Lock()
scripts = {role: [] for role in ROLES}
incidents = {}
ts_counter = [1700000000]


def handler_for(role, transcript):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Headers and body go in two writes: without this each answer waits
        # for the client's delayed acknowledgement.
        disable_nagle_algorithm = True

        def log_message(self, fmt, *args):
            pass

        def answer(self, status, body, headers=None):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/_incidents":
                with lock:
                    self.answer(200, json.dumps(incidents), {"Content-Type": "application/json"})
                return
            self.answer(404, "no such page\n")

        def do_POST(self):
            size = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(size)
            if self.path == "/_script":
                with lock:
                    scripts[role].extend(json.loads(raw))
                self.answer(200, "scripted\n")
                return
            try:
                body = json.loads(raw)
            except ValueError:
                body = raw.decode("utf-8", "replace")
            with lock:
                with open(transcript, "a", encoding="utf-8") as out:
                    out.write(json.dumps({"role": role, "path": self.path,
                                          "authorization": self.headers.get("Authorization", ""),
                                          "user_agent": self.headers.get("User-Agent", ""),
                                          "body": body}, sort_keys=True) + "\n")
                scripted = scripts[role].pop(0) if scripts[role] else None
                if scripted is None and role == "pagerduty" and isinstance(body, dict):
                    key = body.get("dedup_key", "")
                    action = body.get("event_action")
                    status = {"trigger": "triggered", "acknowledge": "acknowledged", "resolve": "resolved"}.get(action)
                    if status:
                        incidents[key] = status
                if scripted is None and role == "slackapi":
                    ts_counter[0] += 1
                    reply = json.dumps({"ok": True, "ts": "%d.000100" % ts_counter[0]})
            if scripted is not None:
                self.answer(scripted.get("status", 200), scripted.get("body", ""), scripted.get("headers"))
            elif role == "slackapi":
                self.answer(200, reply, {"Content-Type": "application/json"})
            elif role == "pagerduty":
                self.answer(202, json.dumps({"status": "success", "message": "Event processed"}),
                            {"Content-Type": "application/json"})
            elif role == "teams":
                self.answer(202, "")
            else:
                self.answer(200, "ok")

    return Handler


def main():
    transcript = sys.argv[1]
    servers = {}
    for role in ROLES:
        srv = ThreadingHTTPServer(("127.0.0.1", 0), handler_for(role, transcript))
        srv.daemon_threads = True
        servers[role] = srv
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(json.dumps({role: srv.server_address[1] for role, srv in servers.items()}), flush=True)
    # SIGTERM keeps its default action: a Python handler that touched a lock
    # could run while the main thread held that lock and never return.
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
