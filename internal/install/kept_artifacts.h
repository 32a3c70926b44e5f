// What a kept, older executable expects of its artifacts: its own listing
// of the pinned downloads and their checksums, for the rollback checks.
//
//   auto [listing, err] = keptArtifacts()(ctx, "/usr/local/bin/orvanel.previous");
//   if (!err) ... parse listing ...
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orvanel::install {

// The listing as text and the run's error; the output read so far comes
// back with an error too.
using KeptArtifactsFunc = std::function<std::pair<std::string, base::Status>(const base::Context&, const std::string&)>;

// Runs "<exe> install --artifacts" under 30 seconds; replaceable for tests.
KeptArtifactsFunc& keptArtifacts();

}  // namespace orvanel::install
