"""What the benchmark and shell-test scripts say to a running engine and to ClickHouse."""
import http.client
import json
import sys
import urllib.parse
import urllib.request


class Engine:
    def __init__(self, base, timeout):
        self.host = urllib.parse.urlparse(base).netloc
        self.timeout = timeout

    def call(self, method, path, cookie=None, payload=None):
        """One request as the web page makes it; returns (status, body, Set-Cookie)."""
        c = http.client.HTTPConnection(self.host, timeout=self.timeout)
        h = {"X-Orvanel-Client": "web", "Content-Type": "application/json"}
        if cookie:
            h["Cookie"] = "orvanel_session=" + cookie
        c.request(method, path, body=payload, headers=h)
        r = c.getresponse()
        data = r.read()
        sc = r.getheader("Set-Cookie") or ""
        c.close()
        return r.status, data, sc

    def sign_in(self, user, password, what="sign-in"):
        """The session cookie of user; ends the script when the sign-in fails."""
        st, data, sc = self.call("POST", "/api/auth/login",
                                 payload=json.dumps({"username": user, "password": password}))
        if st != 200:
            sys.exit(f"{what}: {st} {data[:200]!r}")
        return sc.split("orvanel_session=", 1)[1].split(";", 1)[0]


def report_dashboard(engine, cookie, smtp_port):
    """Mail through the test SMTP peer and a private dashboard of six panels
    with a report every minute; gives the dashboard's id."""
    st, data, _ = engine.call("PUT", "/api/mail", cookie, json.dumps({"host": "127.0.0.1", "port": int(smtp_port),
                                                                      "security": "none", "from": "reports@example.com"}))
    if st != 200:
        sys.exit(f"mail settings: {st} {data[:300]!r}")
    kinds = ["single", "bar", "table", "line", "pie", "single"]
    panels = [{"id": f"p{i}", "title": f"Panel {i}", "type": k,
               "query": f"| makeresults count={50 * (i + 1)} | streamstats count AS n | eval host=\"h\" . (n % 7) "
                        "| stats count by host",
               "layout": {"x": (i % 2) * 6, "y": (i // 2) * 4, "w": 6, "h": 4}} for i, k in enumerate(kinds)]
    board = {"title": "Report bench", "earliest": "-24h", "latest": "now", "private": True, "panels": panels,
             "reports": [{"id": "r", "cron": "* * * * *", "to": ["team@example.com"]}]}
    st, data, _ = engine.call("POST", "/api/dashboards", cookie, json.dumps(board))
    if st != 201:
        sys.exit(f"create the dashboard: {st} {data[:300]!r}")
    return json.loads(data)["dashboard"]["id"]


def ch_exec(ch, sql):
    req = urllib.request.Request(ch + "/", data=sql.encode(), method="POST")
    req.add_header("Authorization", "Basic b3J2YW5lbDpwdw==")  # orvanel:pw
    urllib.request.urlopen(req).read()
