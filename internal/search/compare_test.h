// For the tests that hold the two roads of a search against each other:
// answers as rows of display texts, and where two of them part. Only tests
// include this.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/search/search.h"

namespace orvanel::search {

// Two display texts alike. Numbers too are held to their texts: a last
// digit apart (neighbouring doubles) or -0 against 0 is a difference, which
// only a known class may excuse by what differs.
inline bool near(std::string_view a, std::string_view b) { return a == b; }

// An answer: each row's cells as name and text.
using Canonical = std::vector<std::vector<std::pair<std::string, std::string>>>;

// Rows as sorted lists of name=text, absent cells left out, in the order
// the answer gives them.
inline Canonical ordered(const Result& r) {
  Canonical out;
  for (const auto& row : r.Rows) {
    std::vector<std::pair<std::string, std::string>> cells;
    for (const auto& c : r.Columns) {
      const exec::Value& v = row.Get(c);
      if (!v.is_null()) cells.emplace_back(c, exec::Format(v));
    }
    std::sort(cells.begin(), cells.end());
    out.push_back(std::move(cells));
  }
  return out;
}

// The same rows sorted.
inline Canonical canonical(const Result& r) {
  Canonical out = ordered(r);
  std::sort(out.begin(), out.end());
  return out;
}

// Where two canonical answers part, or empty when they agree.
inline std::string differs(const Canonical& a, const Canonical& b) {
  if (a.size() != b.size()) return fmt::format("{} rows against {}", a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return fmt::format("row {}: {} cells against {}", i, a[i].size(), b[i].size());
    for (size_t j = 0; j < a[i].size(); ++j) {
      if (a[i][j].first != b[i][j].first || !near(a[i][j].second, b[i][j].second)) {
        return fmt::format("row {}: {}={} against {}={}", i, a[i][j].first, a[i][j].second, b[i][j].first,
                           b[i][j].second);
      }
    }
  }
  return "";
}

}  // namespace orvanel::search
