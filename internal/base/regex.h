// Named groups may be written (?<name> or (?P<name>; Debian's RE2 (and
// ClickHouse) take only the second, so every pattern a user writes passes
// through here before it is compiled.
#pragma once

#include <string>
#include <string_view>

namespace orvanel::base {

// Every (?<name> opener (name: a letter or "_", then letters, digits or "_")
// made (?P<name>; text after a backslash and inside a character class is no
// opener and stays as written.
std::string RewriteNamedGroups(std::string_view pattern);

}  // namespace orvanel::base
