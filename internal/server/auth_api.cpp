// Sign-in, sign-out, who am I and the own password change, with the session
// cookie they carry; and the registration of the accounts routes.
#include <absl/time/time.h>

#include "internal/auth/audit.h"
#include "internal/auth/internal_text.h"
#include "internal/auth/store.h"
#include "internal/server/auth.h"

namespace orvanel::server {

// Declared outside the anonymous namespace so that they have external linkage. registerAuthRoutes
// passes their addresses to add, so each signature has to stay convertible to route_fn.
void handleUsers(Server& s, ResponseWriter& w, Request& r);
void handleCreateUser(Server& s, ResponseWriter& w, Request& r);
void handleUpdateUser(Server& s, ResponseWriter& w, Request& r);
void handleResetPassword(Server& s, ResponseWriter& w, Request& r);
void handleDeleteUser(Server& s, ResponseWriter& w, Request& r);
void handleTokens(Server& s, ResponseWriter& w, Request& r);
void handleCreateToken(Server& s, ResponseWriter& w, Request& r);
void handleRevokeToken(Server& s, ResponseWriter& w, Request& r);
void handleRoles(Server& s, ResponseWriter& w, Request& r);
void handleCreateRole(Server& s, ResponseWriter& w, Request& r);
void handleUpdateRole(Server& s, ResponseWriter& w, Request& r);
void handleDeleteRole(Server& s, ResponseWriter& w, Request& r);
void handleSSO(Server& s, ResponseWriter& w, Request& r);
void handleSetSSO(Server& s, ResponseWriter& w, Request& r);

namespace {

// An empty Provider selects the password check against the accounts store; any other value hands
// the login to the single sign-on flows.
struct loginBody {
  std::string Username, Password, Provider;
};
ORV_JSON(loginBody, F("username", &loginBody::Username), F("password", &loginBody::Password),
         F("provider", &loginBody::Provider))

struct passwordBody {
  std::string Current, New;
};
ORV_JSON(passwordBody, F("current", &passwordBody::Current), F("new", &passwordBody::New))

// Members in the order a Go map writes them.
struct loginAnswer {
  // Stays empty when finishLogin cannot read the account's access; the sign-in still succeeds
  // then.
  auth::Access Access;
  bool MustChange = false;
  auth::User User;
};
ORV_JSON(loginAnswer, F("access", &loginAnswer::Access), F("must_change_password", &loginAnswer::MustChange),
         F("user", &loginAnswer::User))

struct meAnswer {
  auth::Access Access;
  bool MustChange = false;
  // Set for token callers only, so a session's answer has no token member.
  std::optional<auth::Token> Token;
  auth::User User;
  std::string Via;
};
ORV_JSON(meAnswer, F("access", &meAnswer::Access), F("must_change_password", &meAnswer::MustChange),
         F("token", &meAnswer::Token, kOmitEmpty), F("user", &meAnswer::User), F("via", &meAnswer::Via))

void fail(ResponseWriter& w, int status, std::string_view error, std::string_view kind = {}) {
  json::Value v = json::Value::NewObject();
  v.Set("error", std::string(error));
  // Without a kind the member is left out altogether, not written as an empty string.
  if (!kind.empty()) v.Set("kind", std::string(kind));
  writeJSON(w, status, std::move(v));
}

// Cut to whole seconds: 12 hours give 43200, while anything under one second gives 0, for which
// setSessionCookie writes no Max-Age at all. Auth must be set, which holds for the account routes
// because they are registered only then.
int64_t ttlSeconds(Server& s) { return absl::ToInt64Seconds(s.cfg().Auth->SessionTTL); }

// The date form that Retry-After accepts, always in UTC because the text ends in a literal GMT.
// writeBusy uses the header's other form, a number of seconds.
std::string httpDate(base::Time t) {
  return absl::FormatTime("%a, %d %b %Y %H:%M:%S GMT", t, absl::UTCTimeZone());
}

void handleLogin(Server& s, ResponseWriter& w, Request& r) {
  loginBody body;
  if (!decode(w, r, &body)) return;
  // A plain HTML form on another site cannot send a custom header, so a foreign page cannot use
  // one to sign a browser in. The body is decoded first, so a malformed one gets its 400 even when
  // the header is missing.
  if (r.header.Get("X-Orvanel-Client").empty()) {
    fail(w, 403, "missing X-Orvanel-Client header", "csrf");
    return;
  }
  if (!body.Provider.empty()) {
    if (!s.cfg().Flows) {
      fail(w, 400, "that sign-in provider is not available");
      return;
    }
    // The flow writes the answer in every case, so nothing may be written after it. The local
    // store is not asked and the audit event below is not logged on this path.
    s.cfg().Flows->ldapLogin(s, w, r, body.Provider, body.Username, body.Password);
    return;
  }
  auth::Store& store = *s.cfg().Auth;
  const std::string ip = clientIP(r);
  auto user = store.Authenticate(body.Username, body.Password, ip);
  auth::AuditEvent ev;
  ev.Event = "login";
  // Capped: a stranger's long name must not grow the log.
  ev.Actor = auth::SignInName(body.Username);
  ev.Via = "session";
  ev.IP = ip;
  // Logged before the result is acted on, so failed, busy and locked-out attempts leave an event
  // just as successful ones do.
  ev.OK = user.has_value();
  if (!user) ev.Error = user.error().message();
  auth::Log(s.cfg().Audit.get(), std::move(ev));
  if (!user) {
    // The order picks the status: a full hashing gate is 503, a lockout is 429 with the time it
    // ends, and any other failure is 401.
    if (writeBusy(w, user.error())) return;
    int status = 401;
    if (base::Is(user.error(), auth::kErrTooManyFailedLogins)) {
      w.Header().Set("Retry-After", httpDate(store.LockedUntil(body.Username, ip)));
      status = 429;
    }
    fail(w, status, user.error().message(), "login");
    return;
  }
  finishLogin(s, w, r, *user);
}

void handleLogout(Server& s, ResponseWriter& w, Request& r) {
  std::optional<auth::Session> ended;
  // The session is taken from the cookie, not from the principal. A caller without the cookie ends
  // no session but still gets the clearing cookie and a 200.
  if (auto secret = cookieValue(r, kSessionCookie)) ended = s.cfg().Auth->EndSession(*secret);
  setSessionCookie(s, w, r, "", -1);
  json::Value answer = json::Value::NewObject();
  answer.Set("ok", true);
  Details details;
  // The local session is already over here, so a failure at the identity provider goes into the
  // audit details and does not fail the logout. An empty URL adds neither a redirect nor a detail.
  if (ended && ended->SSO && s.cfg().Flows) {
    auto url = s.cfg().Flows->beginLogout(s, r, *ended);
    if (!url) {
      details["single_logout_error"] = url.error().message();
    } else if (!url->empty()) {
      answer.Set("redirect", *url);
      details["single_logout"] = ended->SSO->Provider;
    }
  }
  audit(s, r, "logout", "", nullptr, std::move(details));
  writeJSON(w, 200, std::move(answer));
}

void handleMe(Server&, ResponseWriter& w, Request& r) {
  // Not null, because add puts the guard in front of this handler; the same holds in
  // handleChangePassword.
  const principal* p = principalFrom(r);
  // Positional, so the values must follow the member order of meAnswer.
  meAnswer a{p->Access, p->User.MustChange, std::nullopt, p->User, p->Via};
  if (p->Via == "token") a.Token = p->Token.Public();
  writeJSON(w, 200, a);
}

void handleChangePassword(Server& s, ResponseWriter& w, Request& r) {
  const principal* p = principalFrom(r);
  if (p->Via != "session") {
    fail(w, 403, "change passwords from a browser session, not a token", "forbidden");
    return;
  }
  if (!p->User.Provider.empty()) {
    fail(w, 400, auth::kErrSSOAccount.message);
    return;
  }
  passwordBody body;
  if (!decode(w, r, &body)) return;
  auth::Store& store = *s.cfg().Auth;
  const std::string& name = p->User.Name;
  const std::string ip = clientIP(r);
  // The current password is asked for again even though the session is valid, so holding an open
  // session is not enough to replace it.
  if (auto checked = store.Authenticate(name, body.Current, ip); !checked) {
    // Audited before writeBusy may answer and return; otherwise an attempt turned away by the full
    // gate would leave no event.
    audit(s, r, "password.change", name, &checked.error());
    if (writeBusy(w, checked.error())) return;
    fail(w, 401, "current password is wrong", "login");
    return;
  }
  if (auto st = store.SetPassword(name, body.New, false); !st) {
    audit(s, r, "password.change", name, &st.error());
    if (writeBusy(w, st.error())) return;
    fail(w, 400, st.error().message());
    return;
  }
  audit(s, r, "password.change", name, nullptr);
  // The new password is already stored and audited by now, so a 500 from here on concerns only the
  // new session.
  auto secret = store.CreateSession(name, ip, r.header.Get("User-Agent"));
  if (!secret) {
    fail(w, 500, secret.error().message());
    return;
  }
  setSessionCookie(s, w, r, *secret, ttlSeconds(s));
  writeOK(w);
}

using route_fn = void (*)(Server&, ResponseWriter&, Request&);

base::Status add(Server& s, std::string_view pattern, guard g, route_fn fn) {
  // The server is captured by reference and must outlive its routes; fn is a plain function
  // pointer and is copied.
  return s.HandleFunc(pattern, s.require(std::move(g), [&s, fn](ResponseWriter& w, Request& r) { fn(s, w, r); }));
}

}  // namespace

bool writeBusy(ResponseWriter& w, const base::Error& err) {
  // On false nothing has been written and the caller goes on to its own answer; on true the caller
  // must return.
  if (!base::Is(err, auth::kErrTooManySignIns)) return false;
  w.Header().Set("Retry-After", "5");
  fail(w, 503, "too many sign-ins are being checked at once; try again in a few seconds", "busy");
  return true;
}

// A max_age of 43200 writes Max-Age=43200. A negative one writes Max-Age=0, which makes the
// browser drop the cookie at once. Zero writes neither, and the cookie lasts until the browser
// closes.
void setSessionCookie(Server& s, ResponseWriter& w, const Request& r, std::string_view value, int64_t max_age) {
  auto [proto, host, proxy] = forwardedFrom(r);
  // Behind a proxy that ends TLS, r.tls is false and only the forwarded protocol tells that the
  // browser used https. On plain http the attribute is left out, since browsers may refuse such a
  // cookie there.
  bool secure = s.cfg().SecureCookies || r.tls || proto == "https";
  std::string c = std::string(kSessionCookie) + "=" + std::string(value) + "; Path=/";
  if (max_age > 0) c += "; Max-Age=" + std::to_string(max_age);
  if (max_age < 0) c += "; Max-Age=0";
  c += "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Strict";
  // Added, not set, so that other cookies of the same answer are kept.
  w.Header().Add("Set-Cookie", c);
}

void endPresentedSession(Server& s, const Request& r) {
  if (auto secret = cookieValue(r, kSessionCookie); secret && !secret->empty()) s.cfg().Auth->EndSession(*secret);
}

void finishLogin(Server& s, ResponseWriter& w, Request& r, const auth::User& user) {
  // The new cookie replaces the old one in the browser, so the earlier session is ended first;
  // otherwise it would live on with nobody able to sign it out by cookie.
  endPresentedSession(s, r);
  auth::Store& store = *s.cfg().Auth;
  auto secret = store.CreateSessionSSO(user.Name, clientIP(r), r.header.Get("User-Agent"), std::nullopt);
  if (!secret) {
    fail(w, 500, secret.error().message());
    return;
  }
  setSessionCookie(s, w, r, *secret, ttlSeconds(s));
  loginAnswer a{{}, user.MustChange, user.Public()};
  if (auto access = store.Access(user.Name)) {
    a.Access = *std::move(access);
  } else {
    // The session and its cookie already exist, so this is logged and the answer stays 200 with
    // empty access.
    s.log().Error("the user's access is unreadable after login",
                  {{"request_id", RequestID(r)}, {"user", user.Name}, {"err", access.error().message()}});
  }
  writeJSON(w, 200, a);
}

void migrateRoles(Server& s) {
  if (!s.cfg().Auth) return;
  auto changes = s.cfg().Auth->MigrateCapabilities();
  if (!changes) {
    // Not fatal: the server starts with the roles as they were.
    s.log().Warn("the roles that hold services.control were not given operations.run and upgrades.run yet; the "
                 "next start tries again",
                 {{"err", changes.error().message()}});
    return;
  }
  // No request is behind these changes, so the address and the request ID stay empty.
  requestActor system{"orvanel", "system", "", "", {}};
  for (const auto& c : *changes) {
    json::Value added = json::Value::NewArray();
    for (const auto& a : c.Added) added.Push(a);
    Details details{{"kind", c.Kind},
                    {"added", std::move(added)},
                    {"because", "services.control was split into services.control, operations.run and upgrades.run"}};
    if (!c.User.empty()) details["user"] = c.User;
    auditAs(s, c.Kind == "token" ? "token.migrate" : "role.migrate", c.Name, nullptr, std::move(details), system);
  }
}

base::Status registerAuthRoutes(Server& s) {
  // Installed before the check for accounts, so that guarded routes of other areas pass through
  // runGuard on a server without accounts too.
  s.SetGuardCheck([&s](const guard& rule, const Handler& inner, ResponseWriter& w, Request& r) {
    runGuard(s, rule, inner, w, r);
  });
  if (!s.cfg().Auth) return base::kOk;  // a server without accounts
  ORV_CHECK(s.Public("POST /api/auth/login", "the sign-in itself",
                     [&s](ResponseWriter& w, Request& r) { handleLogin(s, w, r); }));
  // This route and the next two name no capability and set allowMustChange: an account that must
  // change its password needs them to learn of it, to do it, or to leave.
  ORV_CHECK(add(s, "POST /api/auth/logout", {.allowMustChange = true}, handleLogout));
  ORV_CHECK(add(s, "GET /api/auth/me", {.searchScope = true, .allowMustChange = true}, handleMe));
  ORV_CHECK(add(s, "POST /api/auth/password", {.allowMustChange = true}, handleChangePassword));

  const guard users{.any = {"users.write"}};
  ORV_CHECK(add(s, "GET /api/users", users, handleUsers));
  ORV_CHECK(add(s, "POST /api/users", users, handleCreateUser));
  ORV_CHECK(add(s, "PATCH /api/users/{name}", users, handleUpdateUser));
  ORV_CHECK(add(s, "POST /api/users/{name}/password", users, handleResetPassword));
  ORV_CHECK(add(s, "DELETE /api/users/{name}", users, handleDeleteUser));

  // Either capability is enough to list or revoke; creating a token takes tokens.write itself, so
  // tokens.admin alone does not allow it.
  const guard tokens{.any = {"tokens.write", "tokens.admin"}};
  ORV_CHECK(add(s, "GET /api/tokens", tokens, handleTokens));
  ORV_CHECK(add(s, "POST /api/tokens", {.any = {"tokens.write"}}, handleCreateToken));
  ORV_CHECK(add(s, "DELETE /api/tokens/{id}", tokens, handleRevokeToken));

  const guard roles{.any = {"roles.write"}};
  // Holders of users.write may read the roles, but changing them, like reading or changing the
  // group mapping, takes roles.write.
  ORV_CHECK(add(s, "GET /api/roles", {.any = {"users.write", "roles.write"}}, handleRoles));
  ORV_CHECK(add(s, "POST /api/roles", roles, handleCreateRole));
  ORV_CHECK(add(s, "PATCH /api/roles/{name}", roles, handleUpdateRole));
  ORV_CHECK(add(s, "DELETE /api/roles/{name}", roles, handleDeleteRole));
  ORV_CHECK(add(s, "GET /api/sso/mapping", roles, handleSSO));
  ORV_CHECK(add(s, "PUT /api/sso/mapping", roles, handleSetSSO));
  return base::kOk;
}

}  // namespace orvanel::server
