// Objects that run their searches as their owner (saved searches, and later
// dashboards, summaries and detections): whether the owner may still run
// them, and whether an editor's access covers the owner's.
//
//   if (auto p = auth::ownerIssue(store, s.Owner, {"search"})) return base::Fail(p->Message);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/access.h"
#include "internal/base/error.h"
#include "internal/json/json.h"

namespace orvanel::auth {

class Store;

// An editor whose access does not cover the owner's (403).
inline constexpr base::Kind kErrOwnerAccess{
    "owner_access", "your access does not cover the owner's; ask the owner, or an admin who holds it",
    base::Category::kForbidden};

struct ownerProblem {
  std::string Kind;  // "deleted", "disabled", "capability", "indexes"
  std::string Owner;
  std::string Message;
  const std::string& Error() const { return Message; }
};
ORV_JSON(ownerProblem, F("kind", &ownerProblem::Kind), F("owner", &ownerProblem::Owner),
         F("message", &ownerProblem::Message))

// Why the owner cannot run the object now, with the owner-facing sentence;
// none when they can.
std::optional<ownerProblem> ownerIssue(Store& store, std::string_view owner, const std::vector<Capability>& needs);
// Whether the acting account (its name and access) may act for the owner:
// it is the owner, or holds every capability needed and indexes that cover
// the owner's (every index when the owner is gone).
bool coversOwner(Store& store, std::string_view owner, const std::vector<Capability>& needs, std::string_view user,
                 const Access& access);

}  // namespace orvanel::auth
