// The answer to an editor whose access does not cover the owner of what they
// change or run (a saved search, later a dashboard or a detection).
//
//   if (!auth::api::ownerCovered(w, r, store, audit, {.Owner = s.Owner, .Needs = needs,
//                                .Event = "savedsearch.run", .Target = s.ID, .Details = {...}})) return;
#pragma once

#include <string>
#include <vector>

#include "internal/auth/owner.h"
#include "internal/server/handler.h"
#include "internal/server/reply.h"

namespace orvanel::auth::api {

// 403 {"error", "kind": "owner_access", "owner"}.
void writeOwnerAccess(server::ResponseWriter& w, std::string_view owner);

struct ownerCheck {
  std::string Owner;
  std::vector<auth::Capability> Needs;
  std::string Event;  // audited with the refusal
  std::string Target;
  server::Details Details;
  bool Engine = false;  // the owner is the engine itself (a built-in)
};
// Whether the caller covers the owner; if not, the refusal is audited and
// the 403 written.
bool ownerCovered(server::ResponseWriter& w, server::Request& r, auth::Store& store, const server::Auditor* audit,
                  const ownerCheck& c);

}  // namespace orvanel::auth::api
