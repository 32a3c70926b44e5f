// What the single sign-on routes share: the area's dependencies, the public
// base URL, the flow cookies, the failure redirect and the common end of a
// sign-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/api/api.h"
#include "internal/auth/store.h"
#include "internal/server/reply.h"
#include "internal/sso/api/api.h"
#include "internal/sso/oidc.h"
#include "internal/sso/provider.h"

namespace orvanel::sso {
struct LDAPResult;
}

namespace orvanel::sso::api {

using server::Details;
using server::Request;
using server::ResponseWriter;

struct area {
  Deps d;
  // The accounts routes' view of the same stores, for their session cookie.
  auth::api::Deps accounts;
};

inline constexpr std::string_view kOIDCCookie = "orvanel_oidc";
inline constexpr std::string_view kSAMLCookie = "orvanel_saml";

// The secure-cookie setting, TLS, or a trusted proxy's "https".
// The area's stores, with the accounts routes' view of them.
area makeArea(Deps deps);
json::Value strs(const std::vector<std::string>& list);
// The details and the actor of the "login" event of a sign-in the accounts
// store was asked about; extra comes after the identity's keys.
std::pair<Details, std::string> loginEvent(
    std::string_view providerID, const sso::Identity& id,
    const base::Result<std::pair<auth::User, auth::SSOOutcome>>& signedIn, const Details& extra,
    const std::vector<std::string>& warnings);
bool secure(const area& a, const Request& r);
bool ssoReady(const area& a, ResponseWriter& w);
// The provider the path's id names; nullopt once the answer was written.
std::optional<sso::Provider> provider(const area& a, ResponseWriter& w, const Request& r);
// The engine's public base URL: the configured one, else the scheme and
// host of the request when that host is one of the engine's own names;
// "" when it is not known.
std::string publicURL(const area& a, const Request& r);
// The same with the stored public URL already read.
std::string publicURL(const area& a, const Request& r, std::string stored);
inline constexpr std::string_view kNoPublicURL =
    "this engine does not know the address people reach it at; an administrator sets the public URL in the "
    "sign-in settings (needed behind a proxy)";
// False, with the 409 answered, when publicURL is not known.
bool publicURLKnown(const area& a, ResponseWriter& w, const Request& r);
std::string redirectURL(const area& a, const Request& r, std::string_view id);
// The same under a public URL already worked out.
std::string redirectURLAt(std::string_view base, std::string_view id);
void setOIDCCookie(const area& a, ResponseWriter& w, const Request& r, std::string_view value, int maxAge);
void setSAMLCookie(const area& a, ResponseWriter& w, const Request& r, std::string_view value, int maxAge);
void clearSSOCookies(const area& a, ResponseWriter& w, const Request& r);
// Why a browser sign-in ended on the sign-in page: the code "/?sso_error="
// carries, which the page shows its own sentence for (the same sentence as
// here), so no link puts a text of its sender's choice on the page.
struct signInFailure {
  std::string_view code;
  std::string_view sentence;
};
namespace failures {
inline constexpr signInFailure kFailed{"failed", "the sign-in could not be completed; try again"};
inline constexpr signInFailure kNotAnswered{
    "not_answered", "the sign-in provider did not answer; try again or sign in with a local account"};
inline constexpr signInFailure kNotStarted{
    "not_started", "the sign-in could not start; try again or sign in with a local account"};
inline constexpr signInFailure kRefused{
    "refused", "the sign-in provider refused the sign-in; an administrator finds its reason in the audit log"};
inline constexpr signInFailure kExpired{"expired", "this sign-in attempt is unknown or has expired; start again"};
inline constexpr signInFailure kOtherBrowser{"other_browser",
                                             "the sign-in did not come back to the browser that started it"};
inline constexpr signInFailure kNoRole{
    "no_role", "none of your directory groups maps to a role on this host; ask an administrator"};
inline constexpr signInFailure kUsernameTaken{
    "username_taken",
    "an account with this username already exists and is not this identity's; if it is yours, sign in with its "
    "password and link this provider on your Account page, or ask an administrator"};
inline constexpr signInFailure kDisabled{"disabled", "account is disabled"};
inline constexpr signInFailure kNoIdentity{"no_identity", "the provider gave no usable username or subject"};
inline constexpr signInFailure kNoSession{"no_session", "signed in, but the session could not be saved; try again"};
}  // namespace failures
void loginFailed(const area& a, ResponseWriter& w, const Request& r, const signInFailure& why);
// The failure a refused sign-in of the accounts store is told as.
const signInFailure& signInRefusal(const base::Error& err);
bool tooManyFlows(ResponseWriter& w, const base::Error& err);
void oidcStart(const area& a, ResponseWriter& w, Request& r, bool test);
void completeSSO(const area& a, ResponseWriter& w, Request& r, const base::Error* err, std::string_view stage,
                 const Details& testDetails, const sso::Provider& p, const sso::SignInResult& res,
                 const Details& auditDetails);
std::string signInError(const base::Error& err);
std::vector<std::string> accountNotes(const area& a, json::Value& answer, std::string_view providerID,
                                      const sso::Identity& id);
std::pair<std::vector<std::string>, std::string> wouldMap(const area& a, const std::vector<std::string>& groups);
json::Value identityView(const sso::Identity& id);
auth::SSOIdentity toAccounts(const sso::Identity& id);
// A direct audit entry of a public sign-in route: via "session", the client
// address and the request id.
void auditDirect(const area& a, const Request& r, std::string_view event, std::string_view actor,
                 std::string_view target, const base::Error* err, Details details);

// ---- SAML ----
sso::SAMLEndpoints samlEndpoints(const area& a, const Request& r, const sso::Provider& p);
void samlStart(const area& a, ResponseWriter& w, Request& r, bool test);
// Puts the document at idp_metadata_url into idp_metadata; nothing to do
// for another kind or an empty URL.
base::Status fetchSAMLMetadata(const base::Context& ctx, sso::Provider& p);
void samlAuditDetails(Details& details, const sso::Provider& p);
void registerSAML(server::Router& router, const std::shared_ptr<area>& a);

// ---- administration, provider test and links ----
// What the audit shows of a provider: never a secret.
Details providerDetails(const sso::Provider& p);
// The step a directory check stopped at, as "step: detail".
std::string lastStep(const sso::LDAPResult& res);
// The status of an accounts-store error of a link or unlink.
int linkStatus(const base::Error& err);
void registerAdmin(server::Router& router, const std::shared_ptr<area>& a);
void registerTest(server::Router& router, const std::shared_ptr<area>& a);
void registerLinks(server::Router& router, const std::shared_ptr<area>& a);

// ---- link completion ----
void finishLink(const area& a, ResponseWriter& w, const Request& r, const sso::Provider& p,
                const sso::SignInResult& res);
void rotateSession(const area& a, ResponseWriter& w, const Request& r, std::string_view account);

}  // namespace orvanel::sso::api
