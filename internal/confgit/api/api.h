// The configuration history over HTTP: GET /api/config/log (the latest
// commits and the commit state), GET /api/config/diff (one commit's patch or
// a range's), and the push mirror at /api/config/remote (GET, PUT to set it
// with its host-key confirmation, DELETE). Every route needs the capability
// config.history, and a restore besides it those of the routes that write
// what it changes; without a history each answers 404.
//
//   confgit::api::Register(router, {.Repo = repo, .Audit = srv.auditor()});
#pragma once

#include <functional>
#include <memory>

#include "internal/confgit/restore.h"

#include "internal/server/handler.h"

namespace orvanel::server {
class Auditor;
}
namespace orvanel::confgit {
class Repo;
}

namespace orvanel::confgit::api {

struct Deps {
  // Absent: every route answers 404 "the configuration history is off".
  std::shared_ptr<confgit::Repo> Repo;
  std::shared_ptr<const server::Auditor> Audit;
  // What POST /api/config/restore writes through.
  confgit::Stores Stores;
  // The firewall's part of a restore, for the request that makes it (its
  // account, address and proxy judge a self block); it stands in for
  // Stores.Firewall. Absent: firewall.json cannot be restored here.
  std::function<base::Result<std::optional<base::Time>>(const server::Request& r, std::string_view firewall_json,
                                                        bool check)>
      Firewall;
  // The inputs routes' readying of an input, for the request that restores
  // it (its caller judges the platform's own indexes); it stands in for
  // Stores.Input.
  std::function<base::Status(const server::Request& r, ingest::Input& in, const ingest::Input* stored, bool check)>
      Input;
  // Wakes the retention reconciler after a restore changed the policy.
  std::function<void()> Kick;
};

void Register(server::Router& router, Deps deps);

}  // namespace orvanel::confgit::api
