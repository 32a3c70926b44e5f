// The helpers of `orvanel retention` that other commands and the tests share.
#pragma once

#include <string>
#include <string_view>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/retention/policy.h"
#include "internal/retention/reconcile.h"

namespace orvanel::cmd {

// The policy's line, with its hot windows when it has any.
std::string describeAll(const retention::Policy& p);
// "never" for the zero time, else "45s", "3m12s", "1h0m0s".
std::string ageText(absl::Time t, absl::Time now);
// What `retention list` prints; the status's error when no policy was read.
// no_export: why no export can be made on this host, or empty.
base::Result<std::string> retentionText(const retention::Status& s, absl::Time now, std::string_view no_export = {});
base::Status printRetention(const retention::Status& s, absl::Time now, std::string_view no_export = {});
// Apply with its printed lines (also for the storage command).
base::Status applyRetention(const base::Context& ctx, retention::Reconciler& r);

}  // namespace orvanel::cmd
