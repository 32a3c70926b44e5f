// A re-sizing of an installed host: the installer in tune-only mode, with
// the address, names and ports the install recorded.
//
//   ORV_CHECK(RunTune(ctx, version, "/", "large", yes, std::cerr, std::cin));
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/install/installer.h"

namespace orvanel::install {

// profile: a profile name forces it, "auto" lets the memory decide again,
// "" keeps the recorded choice.
// doctor is the last step's health check (the command gives the doctor's).
base::Status RunTune(const base::Context& ctx, const std::string& version, std::string root,
                     const std::string& profile, bool yes, std::ostream& out, std::istream& in,
                     HealthCheck doctor);

}  // namespace orvanel::install
