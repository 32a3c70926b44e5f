// The runner's own pieces, shared by its files and tests.
#pragma once

#include <string>

#include "internal/search/search.h"
#include "internal/spl/ast.h"

namespace orvanel::search {

base::Result<Result> runPipeline(const base::Context& ctx, const ch::Client& client, std::string query,
                                 const spl::Pipeline& p, int level, const Options& opts,
                                 std::vector<Stage> stages);
plan::RunSubsearchFunc subsearchRunner(const base::Context& ctx, const ch::Client& client,
                                       const Options& opts, int level);
plan::PathsFunc pathsProber(const base::Context& ctx, const ch::Client& client, const Options& opts);
// For an "All time" search (earliest at the epoch) whose first command is
// its search terms: the options narrowed to the matching events' first and
// last time, so that automatic spans and filled buckets follow the data, not
// 1970. Nothing when no event matches or the range is not all time.
base::Result<std::optional<Options>> narrowedToTheEvents(const base::Context& ctx, const ch::Client& client,
                                                         std::string_view query, const spl::Pipeline& p,
                                                         const Options& opts);
// The StoppedError of an ended context; kills queryID through the Killer.
base::Error stop(const base::Context& ctx, const Options& opts, const std::string& queryID);
// The LimitError of a ClickHouse limit refusal, or nothing.
std::optional<base::Error> limitError(const base::Error& err, const std::string& sql);

}  // namespace orvanel::search
