// A detection's condition ("selection and not 1 of filter_*") read into an
// expression tree over the search identifiers already compiled.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/sigma/compiled.h"

namespace orvanel::sigma {

// Groups and negations nest at most this deep, as the YAML reader's levels:
// the grammar recurses once per level.
inline constexpr int kMaxConditionDepth = 40;

base::Result<std::vector<std::string>> tokenize(std::string_view text);

// identifier -> expression (a badE for one that failed), found by a token's
// view.
using idMap = std::map<std::string, expr, std::less<>>;

// names: the identifiers in document order.
base::Result<expr> parseCondition(std::string_view text, const idMap& ids, const std::vector<std::string>& names);

// Only "*" is a wildcard; case matters.
bool wildMatch(std::string_view pat, std::string_view name);

}  // namespace orvanel::sigma
