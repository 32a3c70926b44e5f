// The outbound rows of the engine's health checks (doctor_egress.cpp): how
// calls leave the host, the trusted CA bundle, the last release call
// through a manual proxy, allow-list and address-policy refusals, and
// ClickHouse's own outbound configuration for the cold tier.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/egress/manager.h"
#include "internal/health/report.h"
#include "internal/install/clickhouse_egress.h"

namespace orvanel::doctor {

// The place in the interface and the command where outbound is set.
inline constexpr std::string_view kOutboundPlace = "Settings, Outbound and proxy (orvanel egress show)";

void egressCheck(health::Report& r, egress::Manager& m, const install::EnvLookup& env, base::Time now);
void policyCheck(health::Report& r, egress::Manager& m, std::string_view place, const egress::Settings& s);
void clickHouseEgressCheck(health::Report& r, std::string_view root, const install::EnvLookup& env, const egress::Settings& s);
// The tail of the mode row: "; " and the no_proxy, CA and allow-list parts.
std::string summary(const egress::Settings& s, base::Time now);
// Five items or fewer joined with "; ", else the first five and "; and N more".
std::string listSome(const std::vector<std::string>& items);

}  // namespace orvanel::doctor
