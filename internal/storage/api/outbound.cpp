#include "internal/storage/api/outbound.h"

#include <fmt/format.h>

#include "internal/install/storage.h"

namespace orvanel::storage::api {

// Each s3 tier of the storage record: ClickHouse itself calls its bucket.
egress::api::DestinationSource coldTierDestinations(std::string root) {
  return {egress::api::kRankColdTier, [root]() -> base::Result<egress::api::Destinations> {
            auto rec = ORV_TRY(install::LoadStorage(root.empty() ? "/" : root));
            egress::api::Destinations out;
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
