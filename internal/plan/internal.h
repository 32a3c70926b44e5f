// The planner's own pieces, shared by its files.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/plan/plan.h"

namespace orvanel::plan {

// The body of a search: SQL from its first command on, then the steps.
base::Result<Plan> buildBody(const spl::Pipeline& p, std::string output_name,
                             std::shared_ptr<const spl::OutputlookupCmd> output, Options o);
// A plan that reads a fitting summary, or none.
std::optional<Plan> trySummaries(const Options& o, const spl::Pipeline& p, const std::string& output_name,
                                 const std::shared_ptr<const spl::OutputlookupCmd>& output);
// A leading from: the named summary's search in its place.
base::Result<Plan> buildFrom(const Options& o, const spl::FromCmd& from, const spl::Pipeline& p,
                             const std::string& output_name, const std::shared_ptr<const spl::OutputlookupCmd>& output);

}  // namespace orvanel::plan
