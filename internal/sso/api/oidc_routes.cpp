// The public sign-in routes of OpenID Connect, the flow cookies, and the end
// of every browser sign-in through a provider.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <absl/strings/ascii.h>
#include <absl/time/clock.h>
#include <absl/time/time.h>

#include "internal/auth/store.h"
#include "internal/logx/logx.h"
#include "internal/server/guard.h"
#include "internal/server/proxy.h"
#include "internal/sso/api/internal.h"
#include "internal/sso/assertions.h"
#include "internal/sso/saml_state.h"
#include "internal/sso/store.h"

namespace orvanel::sso::api {

using server::writeError;
using server::writeJSON;

namespace {

// Carries a browser sign-in from its start to a session and holds the helpers the SAML and link
// code share. oidcStart resolves the provider and the public address, begins a flow and sets its
// cookie; handleOIDCCallback gives state, cookie and code to Complete. Both protocols then end in
// completeSSO, which picks failure, link, test or sign-in, in that order. Register fills in
// missing dependencies and builds the one area that all handlers share.
constexpr std::string_view kGeneralFailure = "the sign-in could not be completed; try again";

// Add and not Set: one response can carry several cookies, as when clearSSOCookies expires two at
// once, and Set would keep the last one.
void addCookie(ResponseWriter& w, std::string cookie) { w.Header().Add("Set-Cookie", cookie); }

}  // namespace

// Starts from an array, so an empty list is written as [] and readers can loop over it without a
// special case.
json::Value strs(const std::vector<std::string>& list) {
  json::Value out = json::Value::NewArray();
  for (const auto& s : list) out.Push(s);
  return out;
}

// Builds the audit details and the actor for a sign-in, whether it worked or not. The actor is the
// provider's username in normal form, but for a linked identity it is the local account's name,
// since that is who really signed in.
std::pair<Details, std::string> loginEvent(
    std::string_view providerID, const sso::Identity& id,
    const base::Result<std::pair<auth::User, auth::SSOOutcome>>& signedIn, const Details& extra,
    const std::vector<std::string>& warnings) {
  Details details{{"provider", std::string(providerID)}, {"subject", id.Subject}, {"groups", strs(id.Groups)}};
  std::string actor = auth::NormName(id.Username);
  if (signedIn) {
    const auto& [user, outcome] = *signedIn;
    details["roles"] = strs(outcome.Roles);
    details["created"] = outcome.Created;
    if (outcome.Linked) {
      details["linked"] = user.Name;
      actor = user.Name;
    }
  }
  // The caller's extras overwrite the details set so far under the same key; roles_before and
  // warnings come later and win over the extras.
  for (const auto& [k, v] : extra) details[k] = v;
  if (signedIn) {
    const auto& outcome = signedIn->second;
    // Compared element by element, in order.
    if (!outcome.RolesBefore.empty() && outcome.RolesBefore != outcome.Roles) {
      // Left out when there were no roles before, as for a new account. Before {a, b} and now {b,
      // a} is recorded as a change, because the order differs.
      details["roles_before"] = strs(outcome.RolesBefore);
    }
  }
  if (!warnings.empty()) details["warnings"] = strs(warnings);
  return {std::move(details), std::move(actor)};
}

// One of three signs is enough: the setting, TLS on this connection, or a proxy that reports
// https. The result decides the Secure mark on the flow cookies and the scheme publicURL falls
// back to.
bool secure(const area& a, const Request& r) {
  auto [proto, host, proxy] = server::forwardedFrom(r);
  return a.d.SecureCookies || r.tls || proto == "https";
}

bool ssoReady(const area& a, ResponseWriter& w) {
  if (a.d.SSO) return true;
  writeJSON(w, 404, json::Value(json::Value::Object{{"error", "single sign-on is not available on this engine"}}));
  return false;
}

// An empty result means the 404 has already been written. The id is lower-cased before the lookup,
// so the letter case in the address makes no difference.
std::optional<sso::Provider> provider(const area& a, ResponseWriter& w, const Request& r) {
  if (!ssoReady(a, w)) return std::nullopt;
  auto p = a.d.SSO->Provider(absl::AsciiStrToLower(r.PathValue("id")));
  if (!p) {
    writeJSON(w, 404, json::Value(json::Value::Object{{"error", p.error().message()}}));
    return std::nullopt;
  }
  return *std::move(p);
}

// Works without a provider store as well: the stored address is then empty and the request
// decides.
std::string publicURL(const area& a, const Request& r) {
  return publicURL(a, r, a.d.SSO ? a.d.SSO->PublicURL() : std::string());
}

// A stored address wins as it stands. Otherwise the scheme and host come from the proxy's
// forwarding data, then from secure() and the request's own host. The host must pass OwnHost, or
// the result is empty. For example, with nothing forwarded, TLS on the connection and an accepted
// host h:8443, the result has scheme https and host h:8443.
std::string publicURL(const area& a, const Request& r, std::string stored) {
  if (!stored.empty()) return stored;
  auto [proto, host, proxy] = server::forwardedFrom(r);
  if (proto.empty()) proto = secure(a, r) ? "https" : "http";
  if (host.empty()) host = r.host.empty() ? r.header.Get("Host") : r.host;
  // The provider sends people and assertions to what is built here: never
  // to a host the request alone names.
  if (!server::OwnHost(host, a.d.OwnNames ? a.d.OwnNames() : std::vector<std::string>{})) return "";
  return proto + "://" + host;
}

// Call this before handing out a redirect address or endpoints. With an empty public address,
// redirectURL would return a bare path with no host, which a provider cannot send a browser to.
bool publicURLKnown(const area& a, ResponseWriter& w, const Request& r) {
  if (!publicURL(a, r).empty()) return true;
  writeError(w, 409, std::string(kNoPublicURL), "public_url");
  return false;
}

// Lists the host name and then the interface addresses as text. A call that fails adds nothing, so
// the list may be short or empty, and the same address may appear more than once.
std::vector<std::string> MachineNames() {
  std::vector<std::string> out;
  // Zero-filled and passed as one byte shorter, because gethostname need not end a cut-off name
  // with a zero; the last byte always stays zero.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != 0) out.emplace_back(name);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // getifaddrs can list an interface with no address, and reading its family would then follow
      // a null pointer.
      if (i->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const int family = i->ifa_addr->sa_family;
      const void* at = nullptr;
      // Families other than IPv4 and IPv6 leave the pointer null and are skipped below. The text
      // buffer has the IPv6 size, which also holds any IPv4 address.
      if (family == AF_INET) at = &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
      if (family == AF_INET6) at = &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (at != nullptr && ::inet_ntop(family, at, text, sizeof text) != nullptr) out.emplace_back(text);
    }
    ::freeifaddrs(list);
  }
  return out;
}

std::string redirectURL(const area& a, const Request& r, std::string_view id) {
  return redirectURLAt(publicURL(a, r), id);
}

// Builds the callback address from a base that has already been settled. Every place that names
// the callback must go through here, since OIDC providers compare the redirect address exactly.
std::string redirectURLAt(std::string_view base, std::string_view id) {
  std::string seg = queryEscape(id);
  // A plus means a space in a query but stands for itself in a path. The id "my idp", escaped to
  // "my+idp", becomes "my%20idp". The search resumes at the inserted text, which holds no plus, so
  // the loop ends.
  for (size_t i = 0; (i = seg.find('+', i)) != std::string::npos;) seg.replace(i, 1, "%20");
  return std::string(base) + "/api/auth/oidc/" + seg + "/callback";
}

// Zero or a negative maxAge expires the cookie. The path keeps it to the OIDC routes and must be
// the same when setting and clearing, or the browser treats them as two cookies. Lax is enough
// here, because the provider comes back with a top-level GET.
void setOIDCCookie(const area& a, ResponseWriter& w, const Request& r, std::string_view value, int maxAge) {
  std::string c = std::string(kOIDCCookie) + "=" + std::string(value) + "; Path=/api/auth/oidc/";
  c += maxAge > 0 ? "; Max-Age=" + std::to_string(maxAge) : "; Max-Age=0";
  c += "; HttpOnly";
  if (secure(a, r)) c += "; Secure";
  addCookie(w, c + "; SameSite=Lax");
}

// Zero means something else here than in setOIDCCookie: it writes no Max-Age, which makes a cookie
// that lasts for the browser session. Deleting takes a negative value.
void setSAMLCookie(const area& a, ResponseWriter& w, const Request& r, std::string_view value, int maxAge) {
  const bool sec = secure(a, r);
  std::string c = std::string(kSAMLCookie) + "=" + std::string(value) + "; Path=/api/auth/saml/";
  if (maxAge > 0) c += "; Max-Age=" + std::to_string(maxAge);
  if (maxAge < 0) c += "; Max-Age=0";
  c += "; HttpOnly";
  if (sec) c += "; Secure";
  // The identity provider posts the answer from its own site: only None
  // lets the cookie come with it, and browsers take None only when Secure.
  addCookie(w, c + (sec ? "; SameSite=None" : "; SameSite=Lax"));
}

void clearSSOCookies(const area& a, ResponseWriter& w, const Request& r) {
  // The different numbers are deliberate: 0 expires the OIDC cookie, while the SAML cookie needs
  // -1.
  setOIDCCookie(a, w, r, "", 0);
  setSAMLCookie(a, w, r, "", -1);
}

// Ends a browser sign-in with a redirect that carries a fixed code, never the error's text. The
// code is put in unescaped, so it must be made of characters a query can hold as they are.
void loginFailed(const area& a, ResponseWriter& w, const Request& r, const signInFailure& why) {
  clearSSOCookies(a, w, r);
  w.Header().Set("Location", "/?sso_error=" + std::string(why.code));
  w.WriteHeader(302);
}

// True means the 429 is already written and the caller must return at once. False leaves the
// response untouched.
bool tooManyFlows(ResponseWriter& w, const base::Error& err) {
  if (!base::Is(err, sso::ErrTooManyFlows)) return false;
  w.Header().Set("Retry-After", "60");
  writeError(w, 429, err.message(), "busy");
  return true;
}

// For requests that reach a public route, where the actor is not taken from the request but named
// by the caller; a failed sign-in passes it empty.
void auditDirect(const area& a, const Request& r, std::string_view event, std::string_view actor,
                 std::string_view target, const base::Error* err, Details details) {
  a.d.Audit->auditAs(event, target, err, std::move(details),
                     {std::string(actor), "session", server::clientIP(r), server::RequestID(r), {}});
}

auth::SSOIdentity toAccounts(const sso::Identity& id) {
  // The values are matched by position, so their order must follow the fields of SSOIdentity;
  // swapping two strings would still compile.
  return {id.Provider, id.Subject, id.Username, id.DisplayName, id.Email, id.Groups};
}

json::Value identityView(const sso::Identity& id) {
  json::Value v = json::ToValue(id);
  // Groups that are not an array, such as null, become an empty one, so the reader always finds a
  // list under that key.
  if (json::Value* g = v.Find("groups"); g != nullptr && !g->is_array()) *g = json::Value::NewArray();
  return v;
}

// Passes on the text of a few known refusals and hides the rest behind the general sentence, so
// internal errors do not reach the person signing in.
std::string signInError(const base::Error& err) {
  if (base::Is(err, auth::kErrNoMappedRole)) return std::string(failures::kNoRole.sentence);
  if (base::Is(err, auth::kErrUsernameTaken) || base::Is(err, auth::kErrDisabled) ||
      base::Is(err, auth::kErrNoUsableIdentity)) {
    return err.message();
  }
  return std::string(kGeneralFailure);
}

// The counterpart of signInError for redirects: it picks a fixed failure instead of a sentence. A
// kind added to one should be considered for the other.
const signInFailure& signInRefusal(const base::Error& err) {
  if (base::Is(err, auth::kErrNoMappedRole)) return failures::kNoRole;
  if (base::Is(err, auth::kErrUsernameTaken)) return failures::kUsernameTaken;
  if (base::Is(err, auth::kErrDisabled)) return failures::kDisabled;
  if (base::Is(err, auth::kErrNoUsableIdentity)) return failures::kNoIdentity;
  return failures::kFailed;
}

std::vector<std::string> accountNotes(const area& a, json::Value& answer, std::string_view providerID,
                                      const sso::Identity& id) {
  // The provider and subject are looked up first, because they identify the person even after a
  // rename. If an account has them, its name goes into the answer and no username clash needs
  // reporting.
  if (auto owner = a.d.Auth->SSOUser(providerID, id.Subject)) {
    answer.Set("account", owner->Name);
    return {};
  }
  auto holder = a.d.Auth->User(auth::NormName(id.Username));
  // Nobody holds the name, so there is nothing to warn about.
  if (!holder) return {};
  const std::string who =
      holder->Local() ? "a local account" : "an account from the provider " + holder->Provider;
  return {"the username " + holder->Name + " belongs to " + who +
          " already; this sign-in would be refused until that account links this identity from its Account page, or "
          "is renamed or deleted"};
}

// The second value is the reason the groups were refused; it is empty when the mapping worked.
std::pair<std::vector<std::string>, std::string> wouldMap(const area& a, const std::vector<std::string>& groups) {
  auto roles = a.d.Auth->SSO().MapGroups(groups);
  if (!roles) return {{}, roles.error().message()};
  return {*roles, ""};
}

void oidcStart(const area& a, ResponseWriter& w, Request& r, bool test) {
  auto p = provider(a, w, r);
  if (!p) return;
  if (p->Kind != sso::kOIDC) {
    writeError(w, 400, "the provider is not an OIDC provider; sign in with the username and password form");
    return;
  }
  // A disabled provider can still be tried in a test, which lets an administrator check it before
  // turning it on.
  if (!p->Enabled && !test) {
    writeError(w, 404, sso::ErrProviderOff.message);
    return;
  }
  if (!publicURLKnown(a, w, r)) return;
  const std::string callback = redirectURL(a, r, p->ID);
  auto begun = a.d.OIDC->BeginFrom(r.ctx, *p, callback, test, sso::FlowClient(server::clientIP(r)));
  if (!begun) {
    const base::Error& err = begun.error();
    // Handled before the log and the audit, so a burst of starts does not fill both with the same
    // refusal.
    if (tooManyFlows(w, err)) return;
    a.d.Log->Error("oidc sign-in could not start",
                   {{"request_id", server::RequestID(r)}, {"provider", p->ID}, {"err", err.message()}});
    a.d.Audit->audit(r, "login", "", &err, {{"provider", p->ID}, {"stage", "start"}});
    // A tester gets the real error as JSON; someone signing in is sent back to the sign-in page
    // with a fixed code.
    if (test) {
      writeError(w, 502, err.message());
    } else {
      loginFailed(a, w, r, failures::kNotAnswered);
    }
    return;
  }
  // Ties the flow to this browser for ten minutes: the callback reads this value back and gives it
  // to Complete along with the state.
  setOIDCCookie(a, w, r, begun->second, 600);
  w.Header().Set("Location", begun->first);
  w.WriteHeader(302);
}

namespace {

void handleOIDCCallback(const area& a, ResponseWriter& w, Request& r) {
  auto p = provider(a, w, r);
  if (!p) return;
  // The provider may come back with an error in place of a code. There is nothing to exchange
  // then, so Complete is not called; the provider's words go to the audit and the browser gets a
  // fixed code.
  if (std::string e = r.Query("error"); !e.empty()) {
    const std::string desc = r.Query("error_description");
    base::Error err("the provider answered " + e + ": " + desc);
    auditDirect(a, r, "login", "", "", &err, {{"provider", p->ID}});
    loginFailed(a, w, r, failures::kRefused);
    return;
  }
  // A missing cookie becomes an empty string and is left for Complete to judge.
  const std::string cookie = server::cookieValue(r, kOIDCCookie).value_or("");
  sso::SignInResult res;
  auto st = a.d.OIDC->Complete(r.ctx, *p, r.Query("state"), cookie, r.Query("code"), &res);
  // The error pointer refers to st, which lives until completeSSO has returned. The redirect
  // address is used in a test's answer alone.
  completeSSO(a, w, r, st ? nullptr : &st.error(), "callback", {{"redirect_url", redirectURL(a, r, p->ID)}}, *p, res,
              {});
}

struct providersAnswer {
  std::vector<sso::Summary> Providers;
};
ORV_JSON(providersAnswer, F("providers", &providersAnswer::Providers))

void handleAuthProviders(const area& a, ResponseWriter& w, Request&) {
  providersAnswer answer;
  // With no provider store the answer is an empty list with 200, not the 404 that ssoReady writes,
  // so the sign-in page still loads.
  if (a.d.SSO) answer.Providers = a.d.SSO->Enabled();
  writeJSON(w, 200, answer);
}

// Reports what a sign-in would have done. It reads the role mapping and the account lookups but
// calls neither SignInSSO nor CreateSessionSSO, so it makes no account and no session.
void testAnswer(const area& a, ResponseWriter& w, Request& r, const Details& testDetails, const sso::Provider& p,
                const sso::SignInResult& res) {
  json::Value answer = json::Value::NewObject();
  answer.Set("identity", identityView(res.Identity));
  answer.Set("claims", res.Claims);
  // Kept apart from the answer until the end, because accountNotes both writes into the answer and
  // returns further warnings to add.
  json::Value warnings = strs(res.Warnings);
  for (const auto& [k, v] : testDetails) answer.Set(k, v);
  auto [roles, refusal] = wouldMap(a, res.Identity.Groups);
  answer.Set("roles", strs(roles));
  answer.Set("roles_error", refusal);
  for (auto& note : accountNotes(a, answer, p.ID, res.Identity)) warnings.Push(std::move(note));
  answer.Set("warnings", std::move(warnings));
  a.d.Audit->audit(r, "sso.provider.test", p.ID, nullptr,
                   {{"type", p.Kind}, {"username", res.Identity.Username},
                    {"groups", static_cast<int64_t>(res.Identity.Groups.size())}});
  writeJSON(w, 200, std::move(answer));
}

}  // namespace

// A null err means the provider's part succeeded. On failure res is still read for Test, so a
// caller must pass the result object even then.
void completeSSO(const area& a, ResponseWriter& w, Request& r, const base::Error* err, std::string_view stage,
                 const Details& testDetails, const sso::Provider& p, const sso::SignInResult& res,
                 const Details& auditDetails) {
  const std::string ip = server::clientIP(r);
  if (err != nullptr) {
    a.d.Log->Warn("sso sign-in failed", {{"request_id", server::RequestID(r)},
                                         {"provider", p.ID},
                                         {"type", p.Kind},
                                         {"err", err->message()}});
    auditDirect(a, r, "login", "", "", err, {{"provider", p.ID}, {"stage", std::string(stage)}});
    if (res.Test) {
      writeError(w, 502, err->message());
    } else if (base::Is(*err, sso::ErrFlowUnknown)) {
      loginFailed(a, w, r, failures::kExpired);
    } else if (base::Is(*err, sso::ErrOtherBrowser)) {
      loginFailed(a, w, r, failures::kOtherBrowser);
    } else {
      loginFailed(a, w, r, failures::kFailed);
    }
    return;
  }
  // The flow is used up, so both cookies go whatever comes next. It has to happen before a branch
  // below writes the status.
  clearSSOCookies(a, w, r);
  // Link and test results return before SignInSSO, which would otherwise sign the person in
  // instead of joining the identity or showing the result.
  if (!res.Link.empty()) {
    finishLink(a, w, r, p, res);
    return;
  }
  if (res.Test) {
    testAnswer(a, w, r, testDetails, p, res);
    return;
  }

  auto signedIn = a.d.Auth->SignInSSO(toAccounts(res.Identity));
  auto [details, actor] = loginEvent(p.ID, res.Identity, signedIn, auditDetails, res.Warnings);
  // Written for both outcomes and before the session is made, so the entry records the account
  // decision itself.
  auditDirect(a, r, "login", actor, "", signedIn ? nullptr : &signedIn.error(), std::move(details));
  if (!signedIn) {
    loginFailed(a, w, r, signInRefusal(signedIn.error()));
    return;
  }
  const auto& [user, outcome] = *signedIn;
  // A first sign-in that made an account gets a second entry, with the new account as both actor
  // and target.
  if (outcome.Created) {
    auditDirect(a, r, "user.create", user.Name, user.Name, nullptr,
                {{"provider", p.ID}, {"roles", strs(outcome.Roles)}, {"jit", true}});
  }
  // The old session ends before the new one is made, so the browser does not leave a forgotten one
  // behind. rotateSession follows the same order.
  auth::api::endPresentedSession(a.accounts, r);
  auto secret = a.d.Auth->CreateSessionSSO(user.Name, ip, r.header.Get("User-Agent"), res.Session);
  if (!secret) {
    a.d.Log->Error("session could not be made after an SSO sign-in",
                   {{"request_id", server::RequestID(r)}, {"user", user.Name}, {"err", secret.error().message()}});
    loginFailed(a, w, r, failures::kNoSession);
    return;
  }
  auth::api::setSessionCookie(a.accounts, w, r, *secret, absl::ToInt64Seconds(a.d.Auth->SessionTTL));
  w.Header().Set("Location", res.ReturnTo.empty() ? "/" : res.ReturnTo);
  w.WriteHeader(302);
}

area makeArea(Deps deps) {
  area a;
  // These copies must be taken before deps is moved below; afterwards they would read emptied
  // members.
  a.accounts.Auth = deps.Auth;
  a.accounts.Audit = deps.Audit;
  a.accounts.Log = deps.Log;
  a.accounts.SecureCookies = deps.SecureCookies;
  a.d = std::move(deps);
  return a;
}

// Without an account store no route is added at all. The defaults have to be filled in before
// makeArea takes deps over, since the handlers see just the area's copy.
void Register(server::Router& router, Deps deps) {
  if (!deps.Auth) return;
  if (!deps.OIDC) deps.OIDC = sso::NewOIDC();
  if (!deps.SAML) deps.SAML = std::make_shared<sso::SAML>();
  // Set only when there is a state store and the caller brought no record of its own. Without
  // either, Seen stays unset.
  if (deps.State && !deps.SAML->Seen) deps.SAML->Seen = sso::AssertionRecord(deps.State, [] { return absl::Now(); }, deps.Log);
  auto a = std::make_shared<area>(makeArea(std::move(deps)));
  router.Public("GET /api/auth/providers", "the sign-in page lists the providers before anyone is signed in",
                [a](ResponseWriter& w, Request& r) { handleAuthProviders(*a, w, r); });
  router.Public("GET /api/auth/oidc/{id}/start", "starts an OIDC sign-in",
                [a](ResponseWriter& w, Request& r) { oidcStart(*a, w, r, false); });
  router.Public("GET /api/auth/oidc/{id}/callback",
                "the OIDC provider returns the browser here; the state and the code are checked",
                [a](ResponseWriter& w, Request& r) { handleOIDCCallback(*a, w, r); });
  registerSAML(router, a);
  registerAdmin(router, a);
  registerTest(router, a);
  registerLinks(router, a);
}

}  // namespace orvanel::sso::api
