// Subsearch resolution: every [subsearch] of a search, where or eval command
// runs through the options' subsearch callback, and its result table takes
// its place as search terms or as an expression.
//
//   auto p = ORV_TRY(resolveSubsearches(opts, parsed));   // before planning
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/exec/step.h"
#include "internal/exec/value.h"
#include "internal/plan/plan.h"
#include "internal/spl/ast.h"

namespace orvanel::plan {

base::Result<spl::Pipeline> resolveSubsearches(const Options& o, const spl::Pipeline& p);

bool hasSubsearch(const spl::SearchExprPtr& e);
bool hasSubsearchVal(const spl::ExprPtr& e);
base::Result<spl::SearchExprPtr> resolveExpr(const Options& o, const spl::SearchExprPtr& e);
base::Result<spl::ExprPtr> resolveEval(const Options& o, const spl::ExprPtr& e);

base::Result<exec::Table> subsearch(const Options& o, const spl::Pipeline& p);
base::Result<exec::Table> subsearchWith(const Options& o, const spl::Pipeline& p, const SubsearchLimits& l);

// The search terms a result table stands for: rows as alternatives, usable
// columns as literal comparisons, search and query columns as search text.
base::Result<spl::SearchExprPtr> ExprOf(const exec::Table& t);
// The same condition as an eval expression (OR chains nest from the left).
base::Result<spl::ExprPtr> EvalOf(const spl::SearchExprPtr& e);
// Search text handed back by a subsearch ("NOT ()" matches nothing).
base::Result<spl::SearchExprPtr> parseTerms(std::string_view text);

}  // namespace orvanel::plan

namespace orvanel::plan {

// The in-process step of one command: the commands fed by a second table
// (join, append, appendcols, union, and appendpipe's own) get it from their
// subsearch first; lookups need the lookup resolver; the rest go to
// exec::FromCommand.
base::Result<exec::StepPtr> step(const Options& o, const spl::Command& c, const exec::Env& env);

// Lookups through the options' resolver.
base::Result<LookupRef> resolve(const Options& o, std::string_view name);
chsql::LookupDef lookupDef(const LookupRef& ref);
// The SQL builder's lookup function, or none without a resolver.
std::function<base::Result<chsql::LookupDef>(std::string_view)> chsqlLookup(const Options& o);
base::Result<exec::StepPtr> lookupStep(const Options& o, const spl::LookupCmd& c, std::string_view sourcetype,
                                       const exec::Env& env);
base::Result<exec::Table> lookupRows(const lookup::Table& t, const spl::InputlookupCmd& c);
// A result table as a lookup table for outputlookup.
base::Result<lookup::Table> LookupOf(std::string_view name, const exec::Table& t);

}  // namespace orvanel::plan
