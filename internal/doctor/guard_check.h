// The resource guard's judgements as health rows (guard_check.cpp).
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/guard/guard.h"
#include "internal/guard/judge.h"
#include "internal/guard/settings.h"
#include "internal/health/report.h"

namespace orvanel::doctor {

// One node's published status as the "resource guard" row.
health::Check GuardCheck(base::Time now, const guard::Status& s);
// "name 42% (ok), ..." or "nothing measured".
std::string guardSummary(const guard::Status& s);
// The "resource protection" row before an upgrade from a release without
// the guard: the host measured on the spot against the saved settings.
health::Check guardUpgradeCheck(const base::Context& ctx, const std::string& root, const ch::Client* client);
health::Check guardUpgradeVerdict(const std::vector<guard::Resource>& resources, const guard::Settings& s);

}  // namespace orvanel::doctor
