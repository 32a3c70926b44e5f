#!/usr/bin/env python3
"""The browser side of simplesamlphp_test.sh: follows redirects, fills
SimpleSAMLphp's sign-in form and submits its auto-posting forms, one
cookie jar a browser, and checks what the engine and SimpleSAMLphp did.
  simplesamlphp_test.py ENGINE_URL IDP_BASE_URL ROOT_PASSWORD AUDIT_LOG [artifact|provider]"""
import base64
import http.cookiejar
import json
import re
import sys
import urllib.error
import urllib.parse
import urllib.request
import zlib
from html.parser import HTMLParser

engine, idp_base, password, audit_log = sys.argv[1:5]
only = sys.argv[5] if len(sys.argv) > 5 else ""
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)
    return ok


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


class Forms(HTMLParser):
    """The forms of a page: action, method and the named inputs' values."""

    def __init__(self):
        super().__init__()
        self.forms = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.forms.append({"action": a.get("action", ""), "method": (a.get("method") or "get").lower(), "fields": {}})
        elif tag == "input" and self.forms and a.get("name"):
            self.forms[-1]["fields"][a["name"]] = a.get("value") or ""


class Browser:
    def __init__(self, name):
        self.name = name
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar), NoRedirect())
        self.visited = []  # every URL asked for, in order

    def request(self, url, data=None, headers=None):
        """One request; gives (status, headers, body text). No redirect is followed."""
        req = url if isinstance(url, urllib.request.Request) else urllib.request.Request(url, data=data,
                                                                                          headers=headers or {})
        self.visited.append(req.full_url)
        try:
            with self.opener.open(req, timeout=120) as r:
                return r.status, r.headers, r.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read().decode("utf-8", "replace")

    def go(self, url, data=None, login=None, headers=None):
        """Follows redirects and SimpleSAMLphp's pages (the sign-in form with
        login, the forms that post themselves) until a page that is neither;
        gives its status, its URL and its body."""
        for _ in range(30):
            status, h, body = self.request(url, data, headers)
            data, headers = None, None
            if status in (301, 302, 303, 307) and h.get("Location"):
                url = urllib.parse.urljoin(url, h["Location"])
                continue
            if status == 200 and url.startswith(idp_base):
                p = Forms()
                p.feed(body)
                form = next((f for f in p.forms if "password" in f["fields"]), None)
                if form and login:
                    fields = dict(form["fields"], username=login[0], password=login[1])
                    url, data = urllib.parse.urljoin(url, form["action"]), urllib.parse.urlencode(fields).encode()
                    login = None
                    continue
                form = next((f for f in p.forms if f["method"] == "post" and
                             ({"SAMLRequest", "SAMLResponse"} & set(f["fields"]))), None)
                if form:
                    url = urllib.parse.urljoin(url, form["action"])
                    data = urllib.parse.urlencode(form["fields"]).encode()
                    continue
            return status, url, body
        raise RuntimeError(self.name + ": too many hops, last " + url)

    def engine_cookie(self):
        return next((c.value for c in self.jar if c.name == "orvanel_session" and c.value), "")

    def signed_in(self):
        status, _, body = self.request(engine + "/api/auth/me")
        return status == 200, body

    def sign_in(self, provider, user, password="pw"):
        status, url, body = self.go(engine + "/api/auth/saml/" + provider + "/start", login=(user, password))
        return check(status == 200 and url == engine + "/" and self.engine_cookie() != "",
                     f"{self.name}: {user} signs in through {provider} and lands on the engine's / "
                     f"({status} {url} {body[:200]!r})")


def audit(event):
    with open(audit_log) as f:
        return [e for e in map(json.loads, f) if e.get("event") == event]


def relay_message(url, name):
    """The XML of a redirect-binding message in url."""
    q = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
    return zlib.decompress(base64.b64decode(q[name][0]), -15).decode()


def logged_out_page(status, url, body):
    return status == 200 and url == idp_base + "/logout.php" and "You have been logged out." in body


# Accounts of the provider's users get the read-only role.
admin = Browser("admin")
st, _, body = admin.request(engine + "/api/auth/login", json.dumps({"username": "root", "password": password}).encode(),
                            {"Content-Type": "application/json", "X-Orvanel-Client": "web"})
assert st == 200, body
st, _, body = admin.request(urllib.request.Request(
    engine + "/api/sso/mapping", data=b'{"default_role":"readonly"}', method="PUT",
    headers={"Content-Type": "application/json", "X-Orvanel-Client": "web"}))
assert st == 200, body


def artifact_then_logout_here():
    # The artifact binding: the engine resolves the artifact at SimpleSAMLphp
    # over SOAP. Then a sign-out here: the browser goes to SimpleSAMLphp with a
    # signed LogoutRequest, which it checks against the engine's certificate,
    # and its LogoutResponse comes back to /slo.
    print("# artifact sign-in, then a sign-out started at the engine")
    ada = Browser("ada")
    if ada.sign_in("art", "ada"):
        check(any("SAMLart=" in u for u in ada.visited), "the provider answered with an artifact")
        check(ada.signed_in()[0], "GET /api/auth/me answers 200 after the artifact sign-in")
        login = audit("login")[-1]
        check(login.get("ok") is True and login.get("details", {}).get("binding") == "artifact",
              f"the sign-in audits \"binding\": \"artifact\" ({login})")
        st, _, body = ada.request(engine + "/api/auth/logout", b"", {"X-Orvanel-Client": "web"})
        answer = json.loads(body) if st == 200 else {}
        to = answer.get("redirect", "")
        check(answer.get("ok") is True and to.startswith(idp_base + "/saml2/idp/SingleLogoutService.php?SAMLRequest="),
              f"POST /api/auth/logout answers ok with a redirect to the provider ({st} {body[:300]})")
        check(not ada.signed_in()[0], "the engine's session is over")
        if to:
            check("<saml:NameID" in relay_message(to, "SAMLRequest"), "the LogoutRequest names the NameID")
            st, url, body = ada.go(to)
            check(st == 200 and url == engine + "/", f"SimpleSAMLphp's LogoutResponse returns to /slo, then / ({st} {url})")
            check(any(u.startswith(engine + "/api/auth/saml/art/slo?SAMLResponse=") for u in ada.visited),
                  "the LogoutResponse came to the SLO URL")
            done = audit("logout")[-1]
            check(done.get("ok") is True and done.get("via") == "saml" and done["details"].get("single_logout") == "done"
                  and done["details"].get("status") == "urn:oasis:names:tc:SAML:2.0:status:Success",
                  f"the audit has \"logout\" with \"single_logout\": \"done\" and Success ({done})")
            # SimpleSAMLphp's session is over too: the next sign-in asks for the password.
            st, url, body = ada.go(engine + "/api/auth/saml/art/start")
            check(st == 200 and url.startswith(idp_base) and 'name="password"' in body,
                  f"the provider's session ended too: it asks for the password again ({st} {url})")


def logouts_started_at_the_provider():
    # Started at SimpleSAMLphp, by the POST binding (bob: an account belongs
    # to the provider that made it): each of two browsers in
    # which bob signed in has its own session at the provider, and the
    # provider's LogoutRequest names that session's SessionIndex. The logout in
    # the first browser ends that browser's engine session, clears its cookie,
    # leaves the second's, and SimpleSAMLphp shows its logged-out page.
    print("# sign-ins by the POST binding, then logouts started at the provider")
    one, two = Browser("first"), Browser("second")
    if one.sign_in("post", "bob") and two.sign_in("post", "bob"):
        start = idp_base + "/saml2/idp/SingleLogoutService.php?ReturnTo=" + urllib.parse.quote(idp_base + "/logout.php")
        before = len(audit("logout"))
        status, url, body = one.go(start)
        check(logged_out_page(status, url, body), f"SimpleSAMLphp shows its logged-out page ({status} {url} {body[:200]!r})")
        posted = [u for u in one.visited if u == engine + "/api/auth/saml/post/slo"]
        check(len(posted) == 1, "its LogoutRequest was posted to the SLO URL once")
        events = audit("logout")[before:]
        ev = events[-1] if events else {}
        d = ev.get("details", {})
        check(len(events) == 1 and ev.get("ok") is True and d.get("single_logout") == "provider" and
              d.get("name_id") == "bob" and d.get("sessions") == 1,
              f"the audit has \"logout\" from the provider for bob, one session ended ({events})")
        check(not one.signed_in()[0] and one.engine_cookie() == "",
              "the first browser is signed out and its cookie cleared")
        check(two.signed_in()[0], "the second browser's session, of another session at the provider, stays")
        status, url, body = two.go(start)
        check(logged_out_page(status, url, body), "the second browser's logout at the provider ends there too")
        check(not two.signed_in()[0] and two.engine_cookie() == "", "and ends its engine session")
        ev = audit("logout")[-1]
        check(ev["details"].get("single_logout") == "provider" and ev["details"].get("sessions") == 1,
              f"audited with one session ended ({ev})")


if only in ("", "artifact"):
    artifact_then_logout_here()
if only in ("", "provider"):
    logouts_started_at_the_provider()
if failures:
    sys.exit(f"{len(failures)} check(s) failed")
print("all checks passed")
