// The helpers of `orvanel retention` that other commands and the tests share.
#pragma once

#include <string>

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
base::Result<std::string> retentionText(const retention::Status& s, absl::Time now);
base::Status printRetention(const retention::Status& s, absl::Time now);
// Apply with its printed lines (also for the storage command).
base::Status applyRetention(const base::Context& ctx, retention::Reconciler& r);

}  // namespace orvanel::cmd
