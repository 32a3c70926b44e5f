// The end of an account link that came back from the provider: the identity
// joins the account that started the link, and the browser gets a new
// session on the Account page.
#include <absl/time/time.h>

#include "internal/auth/store.h"
#include "internal/logx/logx.h"
#include "internal/sso/api/internal.h"

namespace orvanel::sso::api {

void rotateSession(const area& a, ResponseWriter& w, const Request& r, std::string_view account) {
  auth::api::endPresentedSession(a.accounts, r);
  auto secret = a.d.Auth->CreateSession(account, server::clientIP(r), r.header.Get("User-Agent"));
  if (!secret) {
    a.d.Log->Error("a new session could not be made after a link",
                   {{"request_id", server::RequestID(r)}, {"user", std::string(account)}, {"err", secret.error().message()}});
    auth::api::setSessionCookie(a.accounts, w, r, "", -1);
    return;
  }
  auth::api::setSessionCookie(a.accounts, w, r, *secret, absl::ToInt64Seconds(a.d.Auth->SessionTTL));
}

// The page shows its own sentence for a code, never text from the address,
// which anyone can write into a link.
std::string linkErrorCode(const base::Error& e) {
  for (const base::Kind* k : {&auth::kErrNoUsableIdentity, &auth::kErrNotFound, &auth::kErrLinkLocalOnly,
                              &auth::kErrDisabled, &auth::kErrIdentityTaken, &auth::kErrProviderLinked}) {
    if (base::Is(e, *k)) return std::string(k->name);
  }
  return "failed";
}

void finishLink(const area& a, ResponseWriter& w, const Request& r, const sso::Provider& p,
                const sso::SignInResult& res) {
  const std::string& account = res.Link;
  auto linked = a.d.Auth->LinkSSO(account, toAccounts(res.Identity));
  auditDirect(a, r, "user.link", account, account, linked ? nullptr : &linked.error(),
              {{"provider", p.ID}, {"subject", res.Identity.Subject}, {"username", res.Identity.Username}});
  std::string query;
  if (!linked) {
    query = "link_error=" + linkErrorCode(linked.error());
  } else {
    rotateSession(a, w, r, account);
    query = "linked=" + queryEscape(p.ID);
  }
  w.Header().Set("Location", "/?" + query + "#settings/account");
  w.WriteHeader(302);
}

}  // namespace orvanel::sso::api
