// The canonical printed form of parsed searches: commands joined with " | ",
// options only when they differ from their defaults, every AND/OR list and
// binary operation in parentheses. The printer is for display; a few options
// never print (each command says which), so a printed text need not parse
// back to an equal record. A tree nesting deeper than the limit prints as
// NestingText().
#pragma once

#include <string>
#include <vector>

#include "internal/spl/ast.h"

namespace orvanel::spl {

std::string Format(const Pipeline& p);
std::string FormatCommand(const Command& c);
std::string FormatExpr(const ExprPtr& e);
std::string FormatSearch(const SearchExprPtr& e);

// Aggregation lists as stats prints them: func(field) AS alias, ...
std::string FormatAggs(const std::vector<Agg>& aggs);
// "+a, -b".
std::string FormatSortKeys(const std::vector<SortKey>& keys);

// Whether a field name prints without single quotes in an expression.
bool IsPlainIdent(std::string_view s);

}  // namespace orvanel::spl
