// Line diffs of two texts, for previews of configuration changes.
//
//   auto lines = textdiff::Compact(textdiff::Lines(old_text, new_text), 3);
//   if (textdiff::Changed(lines)) ...   // json::Marshal(lines) for the answer
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"

namespace orvanel::textdiff {

struct Line {
  std::string op;    // " " in both, "-" only in the old, "+" only in the new
  std::string text;  // without its line end
  bool operator==(const Line&) const = default;
};
ORV_JSON(Line, F("op", &Line::op), F("text", &Line::text))

// The diff of the lines of two texts; a missing final newline is no difference.
std::vector<Line> Lines(std::string_view old_text, std::string_view new_text);
// Longest common subsequence after the equal head and tail; deletions before
// insertions. Time and memory n*m of the lines between.
std::vector<Line> Diff(std::span<const std::string> old_lines,
                       std::span<const std::string> new_lines);
// Keeps changed lines and `context` lines around each; every run left out
// becomes one line {" ", "..."}.
std::vector<Line> Compact(const std::vector<Line>& lines, int context);
bool Changed(const std::vector<Line>& lines);

}  // namespace orvanel::textdiff
