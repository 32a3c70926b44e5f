/*
 * Builds a destination source whose List callback owns the URL, so the single Support row can
 * still be produced after the caller's string is gone.
 */
#include "internal/support/api/outbound.h"

#include <utility>
#include <vector>

namespace orvanel::support::api {

egress::api::DestinationSource supportDestinations(std::string url) {
  return {.Rank = egress::api::kRankSupport, .List = [url = std::move(url)] {
            return base::Result<std::vector<egress::api::Destination>>(std::vector<egress::api::Destination>{
                {.Feature = "Support", .Name = "the support service", .Purpose = "support", .URL = url}});
          }};
}

}  // namespace orvanel::support::api
