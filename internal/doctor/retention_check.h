// The "retention" row's judgement of a read status (retention_check.cpp).
#pragma once

#include <string_view>

#include "internal/base/text.h"
#include "internal/health/report.h"
#include "internal/retention/reconcile.h"

namespace orvanel::doctor {

// has_client: a ClickHouse client read the table, so in_sync means something.
// no_export: why no export can be made on this host, or empty.
void retentionRow(health::Report& r, const retention::Status& s, bool has_client, base::Time now,
                  std::string_view no_export = {});

}  // namespace orvanel::doctor
