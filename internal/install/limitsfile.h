// The operator's search-limit overrides, engine.local.env: a template the
// installer writes once, the overrides read over the profile's limits, and
// the root helper's rewrite of chosen lines.
//
//   auto lim = in->searchLimits();                       // overrides over the profile
//   ORV_CHECK(WriteLimitOverrides("/", {{"ORVANEL_SEARCH_TIMEOUT", "300"}}));
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/limits/limits.h"

namespace orvanel::install {

// The commented template showing the derived limits.
std::string localEnvTemplate(const limits::Limits& derived);
// The file's overrides, unset ones zero; a missing file sets nothing. A bad
// value is "<path>: <the limits parser's message>".
base::Result<limits::Limits> readLocalLimits(std::string_view root);

// The search-limit variables the overrides file sets to a non-empty value; an
// empty map when the file does not exist.
base::Result<std::map<std::string, std::string>> LimitOverrides(std::string_view root);
// The first problem: "%s is not a search limit", or the value's error.
base::Status ValidateLimitOverrides(const std::map<std::string, std::string>& overrides);
// Checks, then writes the overrides into the file (an empty value comments
// its line out), keeping every other line as it is.
base::Status WriteLimitOverrides(std::string_view root, const std::map<std::string, std::string>& overrides);

// The label of a search-limit variable, as the tune plan shows it.
std::string_view limitLabel(std::string_view variable);

}  // namespace orvanel::install
