// Quoting for every VRL text the system writes: strings, lists of strings,
// paths into an event's fields and regular-expression literals. Each result
// reads back in VRL as exactly the value given.
//
//   vrlString("a\"b")                // "a\"b" (with its quotes)
//   vrlStringList({"x", "y"})        // ["x", "y"]
//   fieldPath("src-ip")              // .fields."src-ip"
//   vrlRegex("it's")                 // r'it\'s'
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvanel::ingest {

// A VRL string literal: backslash, double quote, line feed, carriage return
// and tab escaped, and "{" too, since VRL reads "{{ name }}" in a literal as
// a template. Other bytes pass unchanged.
std::string vrlString(std::string_view s);
std::string vrlStringList(const std::vector<std::string>& list);
// .fields.name, or .fields."name" when the name is no plain identifier.
std::string fieldPath(std::string_view name);
// r'pattern' for an RE2 pattern, in the syntax of Vector's regex
// (VectorPattern). An apostrophe is written \' so the literal ends at its own
// quote; the pattern's escape pairs are kept whole, so it means the same. A
// pattern VectorPattern refuses (Validate refuses it first) still gives a
// literal that ends at its own quote.
std::string vrlRegex(std::string_view pattern);

// The event-time guessing lines: ISO 8601, "Y-m-d H:M:S[.f]", then Unix
// milliseconds above 1e11 or seconds above 0, each line led by indent.
// An empty timezone writes no timezone argument.
std::string BestEffortTimestampVRL(std::string_view indent, std::string_view expr,
                                   std::string_view timezone);

}  // namespace orvanel::ingest
