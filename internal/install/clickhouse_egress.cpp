#include "internal/install/clickhouse_egress.h"

namespace orvanel::install {

namespace {
constexpr std::string_view kNoTier = "no cold tier on S3: ClickHouse makes no outbound calls of its own";
}

ClickHouseEgressStatus ClickHouseEgressState(std::string_view, const EnvLookup&, const egress::Settings&) {
  ClickHouseEgressStatus s;
  s.Current = true;  // nothing applies and nothing was stamped
  s.Reason = std::string(kNoTier);
  return s;
}

base::Result<bool> writeClickHouseEgressFor(std::string_view, Sys&) { return false; }

base::Result<std::string> ApplyClickHouseEgress(const HelperClient& h, const base::Context& ctx) {
  auto resp = h.Do(ctx, {.Action = "clickhouse-egress"});
  if (!resp) return std::unexpected(std::move(resp).error());
  if (!resp->OK) return base::Fail(resp->Error);
  return resp->Output;
}

base::Result<std::string> ApplyClickHouseEgress(std::string_view) {
  return "nothing to apply: " + std::string(kNoTier);
}

}  // namespace orvanel::install
