#include "internal/detections/api/outbound.h"

#include <fmt/format.h>

namespace orvanel::detections::api {

// Where Sigma rules were imported from by URL: the detections' own record
// of it ("url <address>"), one row per origin.
egress::api::DestinationSource ruleDestinations(std::shared_ptr<detections::Store> store) {
  return egress::api::destinationsOf(egress::api::kRankRules, [store] { return store->List(); },
                        [](const detections::Detection& d, egress::api::Destinations& out) {
                          if (!d.Source.starts_with("url ")) return;
                          out.push_back({.Feature = "Detection rules", .Name = "rule import by URL",
                                         .Purpose = "rules", .URL = d.Source.substr(4)});
                        });
}

}  // namespace orvanel::detections::api
