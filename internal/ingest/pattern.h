// The one place that compiles the patterns of sourcetypes, extractions and
// multiline rules. They use RE2 syntax with Perl classes and flags; named
// groups may be written (?P<name> or (?<name> (base::RewriteNamedGroups).
//
//   auto re = CompilePattern("(?<user>\\w+)@");
//   if (!re) ... re.error().message()   // RE2's reason
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace re2 {
class RE2;
}

namespace orvanel::ingest {

// The compiled pattern, or RE2's message for why it does not compile.
base::Result<std::shared_ptr<const re2::RE2>> CompilePattern(std::string_view pattern);

// The pattern in the syntax of Vector's regular expressions (Rust's regex),
// meaning what RE2 reads: \Q...\E spelled out as escaped characters, \< and
// \> as plain < and > (word boundaries there). RE2's \C and octal escapes
// have no form there: refused, with the pattern named.
base::Result<std::string> VectorPattern(std::string_view pattern);

// The pattern must compile ("bad regex: %v") and name at least one group
// ("regex %q has no named groups").
base::Status checkRegex(std::string_view pattern);

}  // namespace orvanel::ingest
