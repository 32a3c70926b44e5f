// Replacement texts of replace() and rex mode=sed: "\N" is first rewritten to
// "${N}", then $N, ${N}, $name, ${name} and $$ expand per match as Go's
// regexp does (a group that did not take part, or does not exist, inserts
// nothing; "$" before no name is kept).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <string_view>

#include <re2/re2.h>

namespace orvanel::exec {

// "\N" (a backslash and one digit) as "${N}".
std::string BackslashGroups(std::string_view replacement);

// Every non-overlapping match of re in text replaced by the expanded
// template; with all false, only the first.
std::string ReplaceMatches(const RE2& re, std::string_view text, std::string_view tmpl, bool all);

// Calls fn with the groups of each successive non-overlapping match, left to
// right, at most `most` of them (0: all), as Go's FindAll does: an empty
// match right after another match is skipped. Groups that took no part have
// a null data pointer.
void ForEachMatch(const RE2& re, std::string_view text, int64_t most,
                  const std::function<void(const std::vector<re2::StringPiece>&)>& fn);

}  // namespace orvanel::exec
