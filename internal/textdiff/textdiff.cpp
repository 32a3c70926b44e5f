/*
 * Turns two texts into one list of kept, deleted and inserted lines. Lines splits both texts and
 * hands them to Diff, which peels off the equal ends and leaves the middle to a
 * longest-common-subsequence table. Compact then thins such a list for display, and Changed tells
 * whether it holds a difference.
 */
#include "internal/textdiff/textdiff.h"

#include <algorithm>
#include <cstdint>

namespace orvanel::textdiff {

namespace {

// Drops one final newline at most: "a\n\n" gives "a" and "", "\n" gives one empty line, and ""
// gives none.
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  if (text.back() == '\n') text.remove_suffix(1);
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      return out;
    }
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

std::vector<Line> middleDiff(std::span<const std::string> a, std::span<const std::string> b);

}  // namespace

std::vector<Line> Lines(std::string_view old_text, std::string_view new_text) {
  auto a = Split(old_text);
  auto b = Split(new_text);
  return Diff(a, b);
}

std::vector<Line> Diff(std::span<const std::string> a, std::span<const std::string> b) {
  // Equal leading and trailing lines are set aside first, as diff(1) does:
  // where a line could match in two places the diff then reads as diff's,
  // and only the lines between are compared each against each.
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  // Stopping short of the head keeps a line from counting twice: for {x} against {x, x} the head
  // takes one, the tail none, and the second x is an insertion.
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  std::vector<Line> out;
  for (size_t k = 0; k < head; ++k) out.push_back({" ", a[k]});
  auto middle = middleDiff(a.subspan(head, a.size() - head - tail), b.subspan(head, b.size() - head - tail));
  out.insert(out.end(), std::make_move_iterator(middle.begin()), std::make_move_iterator(middle.end()));
  for (size_t k = a.size() - tail; k < a.size(); ++k) out.push_back({" ", a[k]});
  return out;
}

namespace {

std::vector<Line> middleDiff(std::span<const std::string> a, std::span<const std::string> b) {
  const size_t n = a.size(), m = b.size();
  const size_t w = m + 1;
  // at(i, j) is the length of the longest common subsequence of a from i and b from j. The extra
  // row and column stay zero as the base, so filling runs backwards.
  std::vector<size_t> L((n + 1) * w, 0);
  auto at = [&](size_t i, size_t j) -> size_t& { return L[i * w + j]; };
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<Line> out;
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      out.push_back({" ", a[i]});
      ++i;
      ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      out.push_back({"+", b[j++]});
    } else {
      // Ties land here, so {x} against {y} gives "-x", then "+y".
      out.push_back({"-", a[i++]});
    }
  }
  for (; i < n; ++i) out.push_back({"-", a[i]});
  for (; j < m; ++j) out.push_back({"+", b[j]});
  return out;
}

}  // namespace

std::vector<Line> Compact(const std::vector<Line>& lines, int context) {
  const int64_t n = static_cast<int64_t>(lines.size());
  std::vector<bool> keep(lines.size(), false);
  for (int64_t i = 0; i < n; ++i) {
    if (lines[i].op == " ") continue;
    // Signed, so that i - context can fall below zero before it is clamped.
    int64_t lo = std::max<int64_t>(0, i - context);
    int64_t hi = std::min<int64_t>(n - 1, i + context);
    for (int64_t k = lo; k <= hi; ++k) keep[k] = true;
  }
  std::vector<Line> out;
  bool in_gap = false;
  for (int64_t i = 0; i < n; ++i) {
    if (keep[i]) {
      out.push_back(lines[i]);
      in_gap = false;
    } else if (!in_gap) {
      // Even a single omitted line is replaced. The " " op keeps Changed from counting the marker.
      out.push_back({" ", "..."});
      in_gap = true;
    }
  }
  return out;
}

bool Changed(const std::vector<Line>& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const Line& l) { return l.op != " "; });
}

}  // namespace orvanel::textdiff
