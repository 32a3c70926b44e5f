// The provider test: one check against the outside party, answered 200 with
// "ok" saying whether it passed. Nothing is stored, no one signs in, and an
// LDAP test counts nothing toward the lockout.
#include <absl/strings/ascii.h>

#include "internal/sso/api/internal.h"
#include "internal/sso/ldap.h"
#include "internal/sso/samlcheck.h"
#include "internal/sso/spkey.h"
#include "internal/sso/store.h"

namespace orvanel::sso::api {

using server::writeJSON;

namespace {

struct testBody {
  // Both stay empty when the request has no body. For LDAP an empty username selects the
  // connection probe instead of a sign-in.
  std::string username, password;
};
ORV_JSON(testBody, F("username", &testBody::username), F("password", &testBody::password))

json::Value stepsOf(const sso::LDAPResult& res) {
  if (res.Steps.empty()) return json::Value();
  return json::ToValue(res.Steps);
}

// Fills v and, for a failed sign-in, also sets `failed`, which the caller hands to the audit log.
void testLDAP(const area& a, const base::Context& ctx, const sso::Provider& p, const testBody& body,
              json::Value& v, std::optional<base::Error>& failed) {
  if (body.username.empty()) {
    sso::LDAPResult res = sso::Probe(ctx, p);
    bool ok = true;
    // One failed step is enough: true, false, true gives false.
    for (const auto& s : res.Steps) ok = ok && s.OK;
    v.Set("steps", stepsOf(res));
    v.Set("ok", ok);
    return;
  }
  sso::LDAPResult res;
  auto st = sso::Authenticate(ctx, body.username, body.password, p, &res);
  // Steps and warnings are taken from res before the outcome is looked at, because a failed
  // sign-in reports how far it got as well.
  v.Set("steps", stepsOf(res));
  json::Value warnings = strs(res.Warnings);
  v.Set("ok", static_cast<bool>(st));
  if (!st) {
    failed = st.error();
    v.Set("warnings", std::move(warnings));
    v.Set("error", st.error().message());
    return;
  }
  v.Set("identity", identityView(res.Identity));
  v.Set("dn", res.DN);
  v.Set("attributes", json::ToValue(res.Attributes));
  auto [roles, refusal] = wouldMap(a, res.Identity.Groups);
  v.Set("roles", strs(roles));
  v.Set("roles_error", refusal);
  // Account notes join the directory's own warnings, so the list is stored only after this loop;
  // once moved into v it can no longer be added to.
  for (auto& note : accountNotes(a, v, p.ID, res.Identity)) warnings.Push(std::move(note));
  v.Set("warnings", std::move(warnings));
}

void handleTestSSOProvider(const area& a, ResponseWriter& w, Request& r) {
  auto p = provider(a, w, r);
  if (!p) return;
  testBody body;
  // A body is optional. Without one the decoder is not called, as there would be nothing to parse;
  // if decoding fails the handler stops before any check runs.
  if (r.body && r.content_length != 0 && !server::decode(w, r, &body)) return;
  // The limit covers the whole test, not one step: a provider timeout of 10 s allows 30 s in
  // total.
  const auto limit = std::chrono::duration_cast<base::Clock::duration>(3 * p->Timeout());
  base::Context ctx = r.ctx.WithTimeout(limit);

  json::Value v = json::Value::NewObject();
  v.Set("provider", p->ID);
  v.Set("type", p->Kind);
  std::optional<base::Error> failed;
  if (p->Kind == sso::kLDAP) {
    testLDAP(a, ctx, *p, body, v, failed);
  } else if (p->Kind == sso::kOIDC) {
    auto found = a.d.OIDC->Discover(ctx, *p);
    if (found) {
      v.Set("discovery", json::ToValue(found->first));
      v.Set("warnings", strs(found->second));
    } else {
      // A failed discovery still fills in an empty document and an empty warning list, so the
      // answer has the same fields either way.
      v.Set("discovery", json::ToValue(sso::Discovery{}));
      v.Set("warnings", json::Value::NewArray());
      failed = found.error();
    }
    v.Set("redirect_url", redirectURL(a, r, p->ID));
    v.Set("ok", static_cast<bool>(found));
    if (failed) v.Set("error", failed->message());
  } else if (p->Kind == sso::kSAML) {
    auto checked = sso::CheckSAML(ctx, *p, samlEndpoints(a, r, *p));
    v.Set("saml", json::ToValue(checked.check));
    v.Set("warnings", strs(checked.warnings));
    v.Set("ok", static_cast<bool>(checked.status));
    // Reported whether or not the check passed, since it describes the engine's own certificate.
    if (auto cert = sso::SPCertInfo(*p)) v.Set("sp_certificate", json::ToValue(*cert));
    if (!checked.status) {
      failed = checked.status.error();
      v.Set("error", failed->message());
    }
  }
  // Runs for failed tests too, with the error attached. The username is logged in lower case and
  // the password not at all.
  a.d.Audit->audit(r, "sso.provider.test", p->ID, failed ? &*failed : nullptr,
                   {{"type", p->Kind}, {"username", absl::AsciiStrToLower(body.username)}});
  writeJSON(w, 200, std::move(v));
}

}  // namespace

void registerTest(server::Router& router, const std::shared_ptr<area>& a) {
  router.Add("POST /api/sso/providers/{id}/test", server::guard{.any = {"settings.write"}, .budget = true},
             [a](ResponseWriter& w, Request& r) { handleTestSSOProvider(*a, w, r); });
}

}  // namespace orvanel::sso::api
