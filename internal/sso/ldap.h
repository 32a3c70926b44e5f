// Directory sign-ins: one username and password checked against an LDAP v3
// directory (search then bind with a service account, or bind through a DN
// template), with the entry's attributes and groups read; and the probe of
// the provider test. Every step is recorded for the administrator.
//
//   sso::LDAPResult res;
//   auto st = sso::Authenticate(ctx, "alice", "pw", provider, &res);
//   if (base::Is(st, auth::kErrInvalidLogin)) ...   // the user was refused
//
// The only socket is the one egress::Dial connected and judged: the client
// library never resolves or connects by itself.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/sso/oidc.h"
#include "internal/sso/provider.h"

namespace orvanel::sso {

struct Step {
  std::string Step;
  bool OK = false;
  std::string Detail;
};
ORV_JSON(Step, F("step", &Step::Step), F("ok", &Step::OK), F("detail", &Step::Detail, kOmitEmpty))

struct LDAPResult {
  sso::Identity Identity;
  std::string DN;
  // Names as the directory spells them.
  std::map<std::string, std::vector<std::string>> Attributes;
  std::vector<sso::Step> Steps;
  std::vector<std::string> Warnings;

  void ok(std::string_view step, std::string detail);
  // Records the error's text and gives the error back.
  base::Error failed(std::string_view step, base::Error err);
  // A warning, and a passed step that says it.
  void note(std::string_view step, std::string text);
};

// The user's identity from the directory. A refused user (no entry, two
// entries, wrong password, and an empty name or password without asking)
// fails with auth::kErrInvalidLogin; a directory that cannot be used with
// another error. out keeps the steps of every outcome.
base::Status Authenticate(const base::Context& ctx, std::string_view username, std::string_view password,
                          const Provider& p, LDAPResult* out);
// Connection and service bind, and the base DN read; the steps say how far.
LDAPResult Probe(const base::Context& ctx, const Provider& p);

// {username} and {dn} replaced in one left-to-right pass, the values escaped
// for a filter (RFC 4515) or, for a DN template, the username escaped as an
// attribute value (RFC 4514) and the DN as it is.
std::string expand(std::string_view tmpl, std::string_view username, std::string_view dn, bool filter);
// The value of the first attribute of the DN's first RDN; "" when none.
std::string firstRDN(std::string_view dn);

}  // namespace orvanel::sso
