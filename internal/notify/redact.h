// The short form in which an outbound URL may be shown or logged.
#pragma once

#include <string>
#include <string_view>

namespace orvanel::notify {

// "scheme://host" (with its port when it has one) of a URL, or "webhook" when
// the text does not parse as a URL with a host. User information, path, query
// and fragment, where secrets live, never appear.
std::string Redact(std::string_view url);

}  // namespace orvanel::notify
