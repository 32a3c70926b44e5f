// The preflight as the installer run calls it: one function, so that the
// run does not depend on how the host checks are put together.
#pragma once

#include "internal/base/context.h"
#include "internal/health/report.h"

namespace orvanel::install {

class Installer;

// The checks before any change; a "fail" row stops the run.
health::Report installPreflight(const base::Context& ctx, Installer& in);

}  // namespace orvanel::install
