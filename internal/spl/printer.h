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

// The field names of the command's printed form (sub-searches included), in
// the order printed, with those of options at their defaults. The parser
// refuses a command with an empty one: it would name no column or path.
std::vector<std::string> PrintedFieldNames(const Command& c);

// Whether a field name prints without single quotes in an expression.
bool IsPlainIdent(std::string_view s);

}  // namespace orvanel::spl
