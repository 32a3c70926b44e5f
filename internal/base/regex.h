// The one reader of pattern text outside RE2. Named groups may be written
// (?<name> or (?P<name>; Debian's RE2 (and ClickHouse) take only the second,
// so every pattern a user writes passes through here before it is compiled.
// Whatever else walks a pattern's text (its nesting, its group names, its
// Vector spelling) reads it part by part with PatternPartAt, so escapes,
// quoted spans and classes are told apart one way everywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace orvanel::base {

// One part of a pattern as RE2 reads it.
enum class PatternPart {
  kByte,    // one byte that is itself or an operator: "a", "(", ")", "|"
  kEscape,  // a backslash and the byte after it (a lone one at the end)
  kQuoted,  // \Q...\E: literal text up to the first \E, or to the end
  kClass,   // [...] whole, escapes and [:name:] inside it included
};

// The kind and length of the part that starts at p[i], i < p.size().
std::pair<PatternPart, size_t> PatternPartAt(std::string_view p, size_t i);

// Calls fn(kind, text of the part) for every part of p, in order.
template <typename Fn>
void ForEachPatternPart(std::string_view p, Fn&& fn) {
  for (size_t i = 0; i < p.size();) {
    auto [kind, n] = PatternPartAt(p, i);
    fn(kind, p.substr(i, n));
    i += n;
  }
}

// Every (?<name> opener (name: a letter or "_", then letters, digits or "_")
// made (?P<name>; escapes, quoted spans and classes are no openers and stay
// as written.
std::string RewriteNamedGroups(std::string_view pattern);

}  // namespace orvanel::base
