// Why a rule review finds no parsed events of a sourcetype, from the inputs,
// the sourcetypes and the events table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/ch/client.h"
#include "internal/ingest/store.h"

namespace orvanel::ingest::library::api {

// Why a rule review finds no parsed events of a sourcetype: none stored,
// and its definition or an input that gives it missing. A store or table
// that does not read says nothing rather than a wrong reason.
std::string unparsedReason(const base::Context& ctx, ingest::Store& store, const std::optional<ch::Client>& client,
                           const std::string& events, std::string_view sourcetype);

}  // namespace orvanel::ingest::library::api
