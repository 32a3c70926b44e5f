/*
 * Builds the outbound row for the app library. The address is moved into the callback, which puts
 * that same value in its list each time it runs.
 */
#include "internal/apps/api/outbound.h"

#include <utility>
#include <vector>

namespace orvanel::apps::api {

egress::api::DestinationSource appDestinations(std::string library) {
  return {.Rank = egress::api::kRankApps, .List = [base = std::move(library)] {
            return base::Result<std::vector<egress::api::Destination>>(std::vector<egress::api::Destination>{
                {.Feature = "Apps", .Name = "the app library", .Purpose = "apps", .URL = base}});
          }};
}

}  // namespace orvanel::apps::api
