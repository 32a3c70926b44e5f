// New replies from the maintainers become inbox items, one open item per
// case, and each case with new replies one notice (bell, mail, chat) to the
// administrators: every enabled account holding services.control.
#pragma once

#include <string>
#include <string_view>

namespace orvanel::support::api {

inline constexpr size_t kExcerptMax = 300;

// The text on one line (runs of white space as one blank, none around), cut
// to n characters followed by "…".
std::string excerpt(std::string_view text, size_t n);

}  // namespace orvanel::support::api
