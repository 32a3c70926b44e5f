// Where releases come from: the release service's base URL, and the release
// version order. The release client, manifests and the update check build on
// it.
#pragma once

#include <string>
#include <string_view>

namespace orvanel::release {

// The maker's site, and its release service under it.
inline constexpr std::string_view kMakerSite = "https://orvanel.io";
inline constexpr std::string_view kMakerReleases = "https://orvanel.io/api/releases";
// The page for security reports, named in the sentences of a release whose
// answer does not verify.
inline constexpr std::string_view kSecurityURL = "https://orvanel.io/security";
// The site's host name, as operator sentences name it.
std::string_view MakerHost();

// ORVANEL_RELEASE_SERVER trimmed and without trailing "/", else the maker's
// release service; read at every call.
std::string Server();

// Release order: one leading "v" dropped; the suffix is what follows the
// first "-" or "+"; major, minor and patch as the numbers their leading
// digits give (missing parts 0); at equal numbers a version with a suffix
// sorts before the one without, and suffixes compare byte by byte (the
// separator is not compared).
bool Less(std::string_view a, std::string_view b);

}  // namespace orvanel::release
