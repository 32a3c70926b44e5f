#include "internal/storage/api/outbound.h"

#include <fmt/format.h>

#include "internal/storage/storage.h"

namespace orvanel::storage::api {

using egress::api::Destinations;

egress::api::DestinationSource coldTierDestinations(std::string root) {
  return {egress::api::kRankColdTier, [root]() -> base::Result<Destinations> {
            auto rec = ORV_TRY(install::LoadStorage(root.empty() ? "/" : root));
            Destinations out;
            for (const auto& t : rec.Tiers) {
              if (t.Kind != "s3" || !t.S3) continue;
              out.push_back({.Feature = "Cold tier",
                             .Name = "tier " + t.Name + ", through ClickHouse",
                             .Purpose = "test",
                             .URL = t.Endpoint(),
                             .Through = "clickhouse"});
            }
            return out;
          }};
}

}  // namespace orvanel::storage::api
