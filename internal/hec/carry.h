// Bodies of several collector events: Vector's collector source lets an event
// that names no host, index, source, sourcetype or time take the previous
// event's. The front rewrites such bodies so that each event keeps only what
// it names itself.
//
//   auto r = hec::carryFree(body, absl::Now());
//   if (r && r->changed) forward(r->body); else forward(body);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace orvanel::hec {

// The value an event gets for a field an earlier event of its body named; the
// tag step of a hec input deletes fields that hold it.
inline constexpr std::string_view kUnsetMarker = "__orvanel_unset__";

struct Carried {
  std::string body;  // set only when changed
  bool changed = false;
};

// An error means the body is not a stream of JSON objects: forward it as it
// came. No change also means: forward it as it came. With a host (the
// sender's address), an event that names no host gets that one.
base::Result<Carried> carryFree(std::string_view body, base::Time received, std::string_view host = "");

// The object's text with the members inserted right after its "{".
std::string insertFields(std::string_view object, const std::vector<std::string>& members,
                         bool has_members);

// Whether a raw JSON value is a string.
bool isString(std::string_view raw);

}  // namespace orvanel::hec
