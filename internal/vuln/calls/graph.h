// The call graphs carried inside the engine: one gzip text file per
// executable, "# orvanel-reach v1 <version> <label>" and then every function
// name its call graph reaches, sorted and unique. They sit in a ustar in the
// engine's section ".orvanel.reach", written after linking when the build
// has ORVANEL_REACH on.
//
//   auto calls = calls::Read("engine", ORVANEL_VERSION);
//   if (!calls && base::Is(calls.error(), calls::kErrNoCallGraph)) ...  // no data
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/vuln/calls/funcs.h"

namespace orvanel::vuln::calls {

inline constexpr base::Kind kErrNoCallGraph{"no_call_graph",
                                            "this build carries no call graph (built without ORVANEL_REACH)"};
inline constexpr std::string_view kReachSection = ".orvanel.reach";
inline constexpr std::string_view kReachHeader = "# orvanel-reach v1 ";

// "engine" gives "engine.txt.gz", "agent linux/arm64" "agent-linux-arm64.txt.gz".
std::string FileName(std::string_view label);

// The label's call graph from the running engine's own section.
base::Result<Funcs> Read(std::string_view label, std::string_view version);
// The same from a carried ustar's bytes.
base::Result<Funcs> ReadArchive(std::string_view tar, std::string_view label, std::string_view version);
// One gzip file's names, its header checked against version and label.
base::Result<Funcs> parse(std::string_view gz, std::string_view label, std::string_view version);

}  // namespace orvanel::vuln::calls
