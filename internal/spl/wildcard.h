// Field-name patterns whose "*" stand for any text (empty included); every
// other byte stands for itself. One matcher for every command that takes
// patterns (fields, table, rename, convert, foreach, fieldsummary, ...).
//
//   WildcardMatch("src_*", "src_ip")                 // true
//   WildcardRename("src_*", "dst_*", "src_ip")       // {"dst_ip", true}
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanel::spl {

// The number of "*" in a field name or pattern.
inline int64_t WildcardCount(std::string_view s) { return std::count(s.begin(), s.end(), '*'); }

// The ways the name matches the pattern, each the texts the stars stood for,
// at most `most` of them (negative: all): the shortest capture for the first
// star first, then for the second, and so on. The search keeps its own
// stack, so any number of stars is safe.
std::vector<std::vector<std::string>> WildcardCaptures(std::string_view pattern,
                                                       std::string_view name, int64_t most);
bool WildcardMatch(std::string_view pattern, std::string_view name);
// The pattern's stars replaced left to right by the captures; stars beyond
// them stay "*".
std::string FillWildcards(std::string_view pattern, const std::vector<std::string>& captures);
// The first match of the name against from, filled into to.
std::pair<std::string, bool> WildcardRename(std::string_view from, std::string_view to,
                                            std::string_view name);
// The distinct names that WildcardRename(from, to, .) turns into output.
std::vector<std::string> WildcardSources(std::string_view from, std::string_view to,
                                         std::string_view output);

// A step's change of the names rows hold beyond those a query names: a
// removal (Remove set) or a rename From -> To; patterns take "*". A rename
// leaves a row that lacks the old name the new name's own value.
struct FieldOp {
  std::string Remove;
  std::string From, To;
  std::string String() const;
};

// The names a row held before the first k changes that now hold what the
// name holds after them; empty: the changes took the name away.
std::vector<std::string> ResolveAt(std::span<const FieldOp> ops, std::string_view name, size_t k);

}  // namespace orvanel::spl
