// The order of agent versions: Semantic Versioning 2.0.0 precedence over the
// forms versionPattern admits (no build suffix). A version that does not read
// is older than every one that does.
//
//   agent::Older("1.2.3", "1.10.0")      // true
//   agent::Older("1.3.0-rc.1", "1.3.0")  // true
#pragma once

#include <string_view>

namespace orvanel::agent {

// major.minor.patch, optionally "-" and a pre-release.
inline constexpr std::string_view versionPattern = R"(^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?$)";

bool VersionReads(std::string_view v);
// Whether agent version a is older than b.
bool Older(std::string_view a, std::string_view b);

}  // namespace orvanel::agent
