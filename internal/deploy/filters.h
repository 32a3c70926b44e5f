// Saved fleet filters: named sets of the fleet view's query parameters,
// shared by every account that sees the fleet. They select nothing by
// themselves. The list lives in agent-filters.json, in the order names were
// first saved.
//
//   auto f = reg->SaveFilter("web-silent", {{"q", "status:silent"}, {"group", "web"}}, "alice");
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::deploy {

inline constexpr std::string_view kFiltersDoc = "agent-filters.json";
inline constexpr size_t kMaxFilters = 100;

struct Filter {
  std::string Name;
  std::map<std::string, std::string> Params;
  std::string By;
  absl::Time Created = base::kZeroTime;
  bool operator==(const Filter&) const = default;
};
ORV_JSON_NAMED(Filter, "deploy.Filter", F("name", &Filter::Name), F("params", &Filter::Params),
               F("by", &Filter::By, kOmitEmpty), F("created", &Filter::Created))

}  // namespace orvanel::deploy
