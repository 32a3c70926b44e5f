/*
 * Pairs a callback that reads the manager's feeds with one that adds at most one destination row
 * per feed.
 */
#include "internal/intel/api/outbound.h"

#include <fmt/format.h>

namespace orvanel::intel::api {

using egress::api::Destinations;
using egress::api::destinationsOf;

egress::api::DestinationSource intelDestinations(std::shared_ptr<intel::Manager> intel) {
  // The captured shared pointer keeps the manager alive as long as this callback exists.
  return destinationsOf(egress::api::kRankIntel, [intel] { return intel->Feeds(); },
                        [](const intel::Feed& f, Destinations& out) {
                          if (!f.Enabled || f.URL.empty()) return;
                          out.push_back(
                              {.Feature = "Threat intelligence", .Name = f.Name, .Purpose = "intel", .URL = f.URL});
                        });
}

}  // namespace orvanel::intel::api
