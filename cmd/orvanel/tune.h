// `orvanel tune`: re-sizes an installed host for its memory and processors,
// or for a forced profile; --dry-run prints the plan and changes nothing.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "cmd/orvanel/cmd.h"
#include "internal/base/context.h"

namespace orvanel::cmd {

base::Status tuneCmd(const Args& args);

// The tune's run itself: plan, confirmation on the terminal unless yes,
// writing and restarts. The installer's tuning step.
base::Status tuneRun(const base::Context& ctx, std::string_view version, const std::string& root,
                     const std::string& profile, bool yes, std::ostream& out, std::istream& in);

}  // namespace orvanel::cmd
