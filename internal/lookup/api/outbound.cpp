#include "internal/lookup/api/outbound.h"

#include <fmt/format.h>

namespace orvanel::lookup::api {

// The URL lookups, each where its rows are fetched from.
egress::api::DestinationSource lookupDestinations(std::shared_ptr<lookup::Store> store) {
  return egress::api::destinationsOf(egress::api::kRankLookups, [store] { return store->List(); },
                        [](const lookup::Meta& m, egress::api::Destinations& out) {
                          if (m.Kind != lookup::kKindURL || !m.Source) return;
                          out.push_back(
                              {.Feature = "URL lookups", .Name = m.Name, .Purpose = "lookups", .URL = m.Source->URL});
                        });
}

}  // namespace orvanel::lookup::api
