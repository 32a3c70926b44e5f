// The maker's support service and site: build settings, shared by the engine
// (serve --support-server) and the support-bundle command.
#pragma once

#include <string_view>

namespace orvanel::support {

// The support service's case collection, when neither a flag nor
// ORVANEL_SUPPORT_SERVER names one.
inline constexpr std::string_view kSupportServer = "https://support.orvanel.io/api/support/cases";
// The support site's host: its account pages and the claim page.
inline constexpr std::string_view kSupportSite = "support.orvanel.io";

}  // namespace orvanel::support
