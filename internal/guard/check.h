// The "resource guard" row of the engine's status report, from this node's
// status and the other nodes' (fresh ones only, in node-name order).
//
//   guard::CheckRow row = guard::Check(g->Status(), fresh);
//   if (row.Status == "fail") ...
#pragma once

#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/guard/guard.h"

namespace orvanel::guard {

struct CheckRow {
  std::string Name;    // "resource guard"
  std::string Status;  // "ok", "warn" or "fail"
  std::string Message;
  std::string Fix;
  bool operator==(const CheckRow&) const = default;
};

CheckRow Check(const guard::Status& self, const std::vector<guard::Status>& others);

// Another node's status counts while its last check is at most this old.
inline constexpr absl::Duration kFresh = absl::Seconds(120);
// The other nodes' statuses checked within kFresh of now.
std::vector<guard::Status> freshOthers(const std::vector<guard::Status>& all, std::string_view self, base::Time now);

}  // namespace orvanel::guard
