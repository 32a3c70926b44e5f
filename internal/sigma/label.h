// A rule's full test as one where expression, its label: the index scope,
// the logsource row's search and the compiled condition together. The first
// two exist only as query text, so they are read back into the expression
// tree first. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/sigma/compiled.h"

namespace orvanel::spl {
class SearchExpr;
}

namespace orvanel::sigma {

// "index" tests for each name of the scope; an empty scope is every index
// whose name does not begin with "_".
base::Result<expr> scopeExpr(std::string_view scope);
// The row's search, which must be search terms alone.
base::Result<expr> rowExpr(std::string_view search);
base::Result<expr> searchExpr(const spl::SearchExpr& n);
leaf matchLeaf(std::string_view field, std::string_view value);
// Only "*" is a wildcard; a backslash is an ordinary character.
pattern searchPattern(std::string_view value);

}  // namespace orvanel::sigma
