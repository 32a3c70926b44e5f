// Account links: a local account joins an outside identity to itself from
// its own browser session (a directory at once, OIDC and SAML through the
// provider), and a link is removed by its account or by an administrator.
#include <absl/strings/ascii.h>

#include "internal/auth/password.h"
#include "internal/auth/store.h"
#include "internal/base/text.h"
#include "internal/logx/logx.h"
#include "internal/server/guard.h"
#include "internal/sso/api/internal.h"
#include "internal/sso/ldap.h"
#include "internal/sso/saml_state.h"
#include "internal/sso/store.h"

namespace orvanel::sso::api {

using server::writeError;
using server::writeJSON;

namespace {

// Starts and removes the ties between a local account and provider identities. A start request
// passes linker, the provider lookup and the Enabled check, then splits by kind: LDAP checks the
// password and links within the same request, while OIDC and SAML store the account name in a flow
// and hand back a redirect address. Those flows end in completeSSO, which sees the name in
// res.Link and calls finishLink. Both removal routes meet in unlink, and linkStatus turns store
// errors into HTTP codes for the JSON answers.
constexpr size_t kLinkBodyCap = 64 << 10;
constexpr std::string_view kCredentialsRequired = "the directory username and password are required";

// The caller, when it may link: a local account in a browser session.
const server::principal* linker(ResponseWriter& w, const Request& r) {
  const server::principal* p = server::principalFrom(r);
  if (p == nullptr || p->Via != "session") {
    writeError(w, 403, "a provider is linked from a browser session, not with a token");
    return nullptr;
  }
  if (!p->User.Local()) {
    writeError(w, 400, auth::kErrLinkLocalOnly.message);
    return nullptr;
  }
  return p;
}

struct linkBody {
  std::string username, password;
};
ORV_JSON(linkBody, F("username", &linkBody::username), F("password", &linkBody::password))

void linkLDAP(const area& a, ResponseWriter& w, Request& r, const std::string& account, const sso::Provider& p) {
  // A missing body, a failed read and bad JSON all leave read false and end in the same 400. The
  // trimmed username serves the emptiness test alone; the lockout, the directory and the audit get
  // the name as typed, apart from the lower-casing in one audit entry.
  linkBody body;
  bool read = false;
  if (r.body) {
    if (auto text = r.body->ReadAll(kLinkBodyCap)) {
      if (auto v = json::Parse(*text)) read = static_cast<bool>(json::FromValue(*v, &body));
    }
  }
  if (!read || base::TrimSpace(body.username).empty()) {
    writeError(w, 400, kCredentialsRequired);
    return;
  }
  const std::string ip = server::clientIP(r);
  auth::Store& accounts = *a.d.Auth;
  // Asked before the directory is, so a locked pair of username and address costs no directory
  // call. RecordFailure below must be given the same pair, or failures would count against a key
  // that is not looked up here.
  if (auto locked = accounts.CheckLockout(body.username, ip); !locked) {
    writeError(w, 429, locked.error().message(), "lockout");
    return;
  }
  sso::LDAPResult res;
  base::Status checked;
  {
    // The inner block bounds the slot's life: it is held while the directory is asked and released
    // before the audit and the answer. Widening the block would keep other directory sign-ins
    // waiting for longer.
    auto slot = auth::LDAPGate().enter(auth::GateWait);
    if (!slot) {
      if (!auth::api::writeBusy(w, slot.error())) writeError(w, slot.error());
      return;
    }
    checked = sso::Authenticate(r.ctx, body.username, body.password, p, &res);
  }
  // This case must stay ahead of the general failure below. Wrong credentials count towards the
  // lockout and give 401; a directory that is down gives 502 and counts nothing, so an outage does
  // not lock people out.
  if (!checked && base::Is(checked.error(), auth::kErrInvalidLogin)) {
    accounts.RecordFailure(body.username, ip);
    // The audit gets the last step of the directory check, while the browser sees just the general
    // invalid-login message.
    base::Error err{lastStep(res)};
    a.d.Audit->audit(r, "user.link", account, &err,
                     {{"provider", p.ID}, {"username", absl::AsciiStrToLower(body.username)}});
    writeError(w, 401, auth::kErrInvalidLogin.message);
    return;
  }
  if (!checked) {
    a.d.Log->Error("a directory link failed",
                   {{"request_id", server::RequestID(r)}, {"provider", p.ID}, {"err", checked.error().message()}});
    a.d.Audit->audit(r, "user.link", account, &checked.error(), {{"provider", p.ID}});
    writeError(w, 502, "the directory did not answer; try again");
    return;
  }
  auto linked = accounts.LinkSSO(account, toAccounts(res.Identity));
  a.d.Audit->audit(r, "user.link", account, linked ? nullptr : &linked.error(),
                   {{"provider", p.ID}, {"subject", res.Identity.Subject}, {"username", res.Identity.Username}});
  if (!linked) {
    writeError(w, linkStatus(linked.error()), linked.error().message());
    return;
  }
  // The cookie is a response header, so the session must be rotated before writeJSON sends the
  // answer. If no new session can be made, rotateSession clears the cookie and the link still
  // stands with a 200.
  rotateSession(a, w, r, account);
  writeJSON(w, 200, json::Value(json::Value::Object{{"user", json::ToValue(*linked)}}));
}

void handleLinkStart(const area& a, ResponseWriter& w, Request& r) {
  if (!ssoReady(a, w)) return;
  const server::principal* who = linker(w, r);
  if (who == nullptr) return;
  auto p = provider(a, w, r);
  if (!p) return;
  if (!p->Enabled) {
    writeError(w, 404, sso::ErrProviderOff.message);
    return;
  }
  const std::string account = who->User.Name;
  // A directory link needs no return address, so it branches off before the public address is
  // required.
  if (p->Kind == sso::kLDAP) {
    linkLDAP(a, w, r, account, *p);
    return;
  }
  if (!publicURLKnown(a, w, r)) return;
  // A placeholder, since the result type needs some value here: each branch below overwrites it or
  // returns.
  base::Result<std::pair<std::string, std::string>> begun = base::Fail("unreachable");
  if (p->Kind == sso::kOIDC) {
    begun = a.d.OIDC->BeginLink(r.ctx, *p, redirectURL(a, r, p->ID), account);
  } else if (p->Kind == sso::kSAML) {
    begun = a.d.SAML->BeginLink(samlEndpoints(a, r, *p), *p, account);
  } else {
    writeError(w, 400, "this provider cannot be linked");
    return;
  }
  if (!begun) {
    const base::Error& err = begun.error();
    // A full flow table is answered with 429 and leaves no audit entry; other start failures are
    // audited.
    if (tooManyFlows(w, err)) return;
    a.d.Audit->audit(r, "user.link", account, &err, {{"provider", p->ID}, {"stage", "start"}});
    writeError(w, 502, p->Kind == sso::kOIDC ? "the provider did not answer: " + err.message() : err.message());
    return;
  }
  // The pair holds the address to visit first and the flow cookie's value second. The cookie lasts
  // 600 seconds, ten minutes, and must match the provider's kind because each callback reads its
  // own cookie.
  if (p->Kind == sso::kOIDC) {
    setOIDCCookie(a, w, r, begun->second, 600);
  } else {
    setSAMLCookie(a, w, r, begun->second, 600);
  }
  // The address goes out as JSON with 200, not as a 302 like the sign-in starts, so the calling
  // page has to navigate by itself.
  writeJSON(w, 200, json::Value(json::Value::Object{{"redirect", begun->first}}));
}

void unlink(const area& a, ResponseWriter& w, const Request& r, const std::string& account,
            const std::string& providerID) {
  // The removed link comes back from the store, which is how the audit can name its subject; after
  // a failure there is none and the subject is empty.
  auto removed = a.d.Auth->UnlinkSSO(account, providerID);
  a.d.Audit->audit(r, "user.unlink", account, removed ? nullptr : &removed.error(),
                   {{"provider", providerID}, {"subject", removed ? removed->Subject : std::string()}});
  if (!removed) {
    writeError(w, linkStatus(removed.error()), removed.error().message());
    return;
  }
  w.WriteHeader(204);
}

void handleUnlinkOwn(const area& a, ResponseWriter& w, Request& r) {
  const server::principal* who = linker(w, r);
  if (who == nullptr) return;
  // As given and without the provider store: a deleted provider's link can go.
  unlink(a, w, r, who->User.Name, r.PathValue("id"));
}

void handleUnlinkUser(const area& a, ResponseWriter& w, Request& r) {
  // Does no permission check of its own: it relies on the users.write guard set in registerLinks.
  unlink(a, w, r, r.PathValue("name"), r.PathValue("provider"));
}

}  // namespace

// Missing things give 404, a clash with an existing link 409, an account or identity that cannot
// be linked 400. An error not listed here becomes 500, so a new store error needs a line of its
// own to be told apart.
int linkStatus(const base::Error& err) {
  if (base::Is(err, auth::kErrNotFound) || base::Is(err, auth::kErrNotLinked)) return 404;
  if (base::Is(err, auth::kErrIdentityTaken) || base::Is(err, auth::kErrProviderLinked)) return 409;
  if (base::Is(err, auth::kErrLinkLocalOnly) || base::Is(err, auth::kErrDisabled) ||
      base::Is(err, auth::kErrNoUsableIdentity)) {
    return 400;
  }
  return 500;
}

void registerLinks(server::Router& router, const std::shared_ptr<area>& a) {
  // The handlers hold the area by shared_ptr, which keeps it alive as long as the router keeps
  // them. The empty guard names no permission; linker narrows the two own-account routes further.
  router.Add("POST /api/auth/link/{id}", server::guard{},
             [a](ResponseWriter& w, Request& r) { handleLinkStart(*a, w, r); });
  router.Add("DELETE /api/auth/link/{id}", server::guard{},
             [a](ResponseWriter& w, Request& r) { handleUnlinkOwn(*a, w, r); });
  router.Add("DELETE /api/users/{name}/links/{provider}", server::guard{.any = {"users.write"}},
             [a](ResponseWriter& w, Request& r) { handleUnlinkUser(*a, w, r); });
}

}  // namespace orvanel::sso::api
