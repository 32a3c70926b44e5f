// Where releases come from: the release service's base URL. The release
// client, manifests and the update check build on it.
#pragma once

#include <string>
#include <string_view>

namespace orvanel::release {

// The maker's site, and its release service under it.
inline constexpr std::string_view kMakerSite = "https://orvanel.io";
inline constexpr std::string_view kMakerReleases = "https://orvanel.io/api/releases";

// ORVANEL_RELEASE_SERVER trimmed and without trailing "/", else the maker's
// release service; read at every call.
std::string Server();

// Release order: major, minor and patch as numbers (a leading "v" ignored);
// at equal numbers a version with a suffix ("-rc1") comes before the one
// without; suffixes compare as text.
bool Less(std::string_view a, std::string_view b);

}  // namespace orvanel::release
