// The search-time rules of an extraction, and their merge into the rules of
// the sourcetypes for one search.
//
//   auto merged = Merge(sourcetypes, extractions, [](const Extraction& x) { return !x.Disabled; });
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/extract/model.h"
#include "internal/ingest/searchtime.h"
#include "internal/ingest/sourcetype.h"

namespace orvanel::extract {

// The rules of a validated extraction.
ingest::SearchTime SearchTime(const Extraction& x);

std::string DelimitedRegex(const std::optional<Delimited>& d, const std::vector<Field>& fields);
std::string classEscape(std::string_view s);
std::string KVRegex(std::string_view key, std::string_view separator, std::string_view name);
// path has at least one element step.
std::string XMLRegex(std::string_view path, std::string_view name);
std::string JSONExpr(std::string_view path);

using KeepFunc = std::function<bool(const Extraction&)>;
// A new list: the given sourcetypes with the kept extractions folded in, in
// order, then sourcetypes only extractions name. The input is never changed.
std::vector<ingest::Sourcetype> Merge(const std::vector<ingest::Sourcetype>& sourcetypes,
                                      const std::vector<Extraction>& extractions, const KeepFunc& keep = {});
std::string layerCIM(std::string_view field, std::string_view expr, std::string_view old);
ingest::SearchTime cloneSearchTime(const std::optional<ingest::SearchTime>& rules);

}  // namespace orvanel::extract
