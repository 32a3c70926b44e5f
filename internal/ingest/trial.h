// Trying an input before it is saved: sample lines through the same programs
// Vector would run for it (tagging, the sourcetype's parser, finalize), each
// stage on Vector's own VRL runner. Writes nothing.
//
//   auto events = Trial(ctx, runner, input, sourcetype, {"line one"}, "");
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/ingest/input.h"
#include "internal/ingest/sourcetype.h"
#include "internal/json/json.h"
#include "internal/vector/runner.h"

namespace orvanel::ingest {

base::Result<std::vector<json::Value>> Trial(const base::Context& ctx, const vector::Runner& runner,
                                             const Input& in,
                                             const std::optional<Sourcetype>& sourcetype,
                                             const std::vector<std::string>& lines,
                                             std::string_view host);

// The names of the input's counters in Vector's metrics: its source and its
// tagging step.
std::pair<std::string, std::string> Components(const Input& in);

}  // namespace orvanel::ingest
