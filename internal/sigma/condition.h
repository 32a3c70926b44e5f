// A detection's condition ("selection and not 1 of filter_*") read into an
// expression tree over the search identifiers already compiled.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/sigma/compiled.h"

namespace orvanel::sigma {

// Groups and negations nest at most this deep, as the YAML reader's levels:
// the grammar recurses once per level.
inline constexpr int kMaxConditionDepth = 40;

base::Result<std::vector<std::string>> tokenize(std::string_view text);

// The search identifiers of a detection in document order, each with its
// expression (a badE for one that failed). The names are views of the
// detection's keys; a detection has a handful, so a list is searched.
struct identifiers {
  std::vector<std::pair<std::string_view, expr>> items;

  void add(std::string_view name, expr e) { items.emplace_back(name, std::move(e)); }
  const expr* find(std::string_view name) const;
};

base::Result<expr> parseCondition(std::string_view text, const identifiers& ids);

// Only "*" is a wildcard; case matters.
bool wildMatch(std::string_view pat, std::string_view name);

}  // namespace orvanel::sigma
