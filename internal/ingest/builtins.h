// The fifteen sourcetypes every installation knows without storing them:
// common log formats, the generic decoders and the system's own logs.
//
//   for (auto& st : Builtins()) ...   // a fresh list each call, in table order
#pragma once

#include <vector>

#include "internal/ingest/sourcetype.h"

namespace orvanel::ingest {

std::vector<Sourcetype> Builtins();

}  // namespace orvanel::ingest
