// The directory sign-in: a login form that names an LDAP provider, answered
// in JSON. Only a refused user counts toward the lockout; a directory that
// cannot be used is the directory's failure, not the user's.
#include <absl/strings/ascii.h>

#include "internal/auth/password.h"
#include "internal/auth/store.h"
#include "internal/logx/logx.h"
#include "internal/sso/api/internal.h"
#include "internal/sso/ldap.h"
#include "internal/sso/saml_state.h"
#include "internal/sso/store.h"

namespace orvanel::sso::api {

std::string lastStep(const sso::LDAPResult& res) {
  if (res.Steps.empty()) return "refused before the directory was reached";
  const sso::Step& s = res.Steps.back();
  return s.Step + ": " + s.Detail;
}

namespace {

using server::writeError;

class ldapFlows final : public auth::api::SignInFlows {
 public:
  explicit ldapFlows(area a) : a_(std::move(a)) {}

  void ldapLogin(ResponseWriter& w, Request& r, std::string_view providerID, std::string_view username,
                 std::string_view password) override;

  // The provider's URL with a signed LogoutRequest, or "" when the session
  // came from no provider with single logout.
  base::Result<std::string> beginLogout(const Request& r, const auth::Session& ended) override;

 private:
  // One audit entry and one JSON answer of kind "login".
  void refuse(ResponseWriter& w, const Request& r, std::string_view actor, std::string_view providerID, int status,
              std::string_view answer, std::string_view audited) const {
    base::Error err{std::string(audited)};
    auditDirect(a_, r, "login", actor, "", &err, {{"provider", std::string(providerID)}});
    writeError(w, status, answer, "login");
  }

  area a_;
};

void ldapFlows::ldapLogin(ResponseWriter& w, Request& r, std::string_view providerID, std::string_view username,
                          std::string_view password) {
  if (!ssoReady(a_, w)) return;
  const std::string ip = server::clientIP(r);
  // Capped like a local sign-in's: a stranger's long name must not grow the log.
  const std::string actor = auth::SignInName(username);
  auto p = a_.d.SSO->Provider(absl::AsciiStrToLower(std::string(providerID)));
  if (!p || !p->Enabled) {
    refuse(w, r, actor, providerID, 400, "that sign-in provider is not available", "unknown or disabled provider");
    return;
  }
  if (p->Kind != sso::kLDAP) {
    refuse(w, r, actor, providerID, 400, "use the provider's sign-in button", "not an LDAP provider");
    return;
  }
  auth::Store& accounts = *a_.d.Auth;
  if (auto locked = accounts.CheckLockout(username, ip); !locked) {
    w.Header().Set("Retry-After", auth::api::httpDate(accounts.LockedUntil(username, ip)));
    refuse(w, r, actor, providerID, 429, locked.error().message(), locked.error().message());
    return;
  }
  sso::LDAPResult res;
  base::Status checked;
  {
    auto slot = auth::LDAPGate().enter(auth::GateWait);
    if (!slot) {
      base::Error err = slot.error();
      auditDirect(a_, r, "login", actor, "", &err, {{"provider", std::string(providerID)}});
      if (!auth::api::writeBusy(w, err)) writeError(w, err);
      return;
    }
    // The slot covers the directory conversation only.
    checked = sso::Authenticate(r.ctx, username, password, *p, &res);
  }
  if (!checked && base::Is(checked.error(), auth::kErrInvalidLogin)) {
    accounts.RecordFailure(username, ip);
    refuse(w, r, actor, providerID, 401, auth::kErrInvalidLogin.message, lastStep(res));
    return;
  }
  if (!checked) {
    a_.d.Log->Error("ldap sign-in failed",
                    {{"request_id", server::RequestID(r)}, {"provider", p->ID}, {"err", checked.error().message()}});
    refuse(w, r, actor, providerID, 502, "the directory did not answer; try again or sign in with a local account",
           checked.error().message());
    return;
  }

  auto signedIn = accounts.SignInSSO(toAccounts(res.Identity));
  auto [details, who] = loginEvent(p->ID, res.Identity, signedIn, {}, res.Warnings);
  auditDirect(a_, r, "login", who, "", signedIn ? nullptr : &signedIn.error(), std::move(details));
  if (!signedIn) {
    const int status = base::Is(signedIn.error(), auth::kErrDisabled) ? 401 : 403;
    writeError(w, status, signInError(signedIn.error()), "login");
    return;
  }
  const auto& [user, outcome] = *signedIn;
  if (outcome.Created) {
    auditDirect(a_, r, "user.create", user.Name, user.Name, nullptr,
                {{"provider", p->ID}, {"roles", strs(outcome.Roles)}, {"jit", true}});
  }
  auth::api::finishLogin(a_.accounts, w, r, user);
}

}  // namespace

base::Result<std::string> ldapFlows::beginLogout(const Request& r, const auth::Session& ended) {
  if (!ended.SSO || !a_.d.SSO || !a_.d.SAML) return std::string();
  auto p = a_.d.SSO->Provider(ended.SSO->Provider);
  if (!p || p->Kind != sso::kSAML || !p->SingleLogout) return std::string();
  const auth::SessionSSO& s = *ended.SSO;
  return a_.d.SAML->BeginLogout(*p, samlEndpoints(a_, r, *p), s.NameID, s.NameIDFormat, s.SessionIndex);
}

std::shared_ptr<auth::api::SignInFlows> Flows(Deps& deps) {
  if (!deps.Auth) return nullptr;
  // Shared with the routes, so a logout begun here is known to the SLO URL.
  if (!deps.SAML) deps.SAML = std::make_shared<sso::SAML>();
  return std::make_shared<ldapFlows>(makeArea(deps));
}

}  // namespace orvanel::sso::api
