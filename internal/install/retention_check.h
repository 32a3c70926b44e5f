// The "retention" row's judgement of a read status (retention_check.cpp).
#pragma once

#include "internal/base/text.h"
#include "internal/health/report.h"
#include "internal/retention/reconcile.h"

namespace orvanel::install {

// has_client: a ClickHouse client read the table, so in_sync means something.
void retentionRow(health::Report& r, const retention::Status& s, bool has_client, base::Time now);

}  // namespace orvanel::install
