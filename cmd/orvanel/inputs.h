// The inputs and vector commands over the data directory's ingest store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/orvanel/cmd.h"
#include "internal/ingest/store.h"
#include "internal/state/store.h"

namespace orvanel::cmd {

// The eight input types, ", "-joined.
std::string joinTypes();
// Comma-separated parts, each trimmed, empty ones dropped.
std::vector<std::string> splitTrimmed(std::string_view s);

base::Status inputsCmd(const Args& args);
base::Status vectorCmd(const Args& args);
// The events table Vector's sink writes on this host.
std::string defaultVectorTable();

}  // namespace orvanel::cmd
