// The single sign-on routes: the public list of sign-in providers, the OIDC
// start and callback, and the common end of every browser sign-in (failure
// redirect, provider try, account link or a new session).
//
//   sso::api::Deps d;
//   d.SSO = settings;  d.Auth = accounts;  d.Audit = srv.auditor();
//   sso::api::Register(srv.router(), std::move(d));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/server/handler.h"

namespace orvanel::logx {
class Logger;
}
namespace orvanel::server {
class Auditor;
}
namespace orvanel::auth {
class Store;
}
namespace orvanel::auth::api {
class SignInFlows;
}
namespace orvanel::state {
class Store;
}
namespace orvanel::sso {
class Store;
class OIDC;
class SAML;
}  // namespace orvanel::sso

namespace orvanel::sso::api {

struct Deps {
  // Absent: the providers list is empty and the other routes answer 404.
  std::shared_ptr<sso::Store> SSO;
  // The flows in flight; made by Register when absent.
  std::shared_ptr<sso::OIDC> OIDC;
  // The SAML flows in flight; made by Register when absent.
  std::shared_ptr<sso::SAML> SAML;
  // Where the record of used assertions is kept; without it sign-ins
  // started at the provider are refused.
  std::shared_ptr<state::Store> State;
  std::shared_ptr<auth::Store> Auth;
  std::shared_ptr<const server::Auditor> Audit;
  std::shared_ptr<logx::Logger> Log;
  bool SecureCookies = false;  // cookies Secure on plain HTTP too
  // The names this engine's listener answers as (its certificate's names,
  // the machine's name and addresses). Without a public URL the sign-in
  // addresses are built from the request's host only when it is one of
  // these or a loopback name; empty: loopback names only.
  std::function<std::vector<std::string>()> OwnNames;
};

// The machine's own names: its host name and the addresses of its network
// interfaces.
std::vector<std::string> MachineNames();

void Register(server::Router& router, Deps deps);
// The directory sign-in that the accounts' login route hands a login naming
// a provider to, and the start of single logout; none without an accounts
// store. Makes deps.SAML when absent, so Register shares it.
std::shared_ptr<auth::api::SignInFlows> Flows(Deps& deps);

}  // namespace orvanel::sso::api
