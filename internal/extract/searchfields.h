// The field extractions that apply to one search, folded into the
// sourcetypes' search-time rules: the value of the search area's
// Deps::Extractions, so the API, jobs and every search through those deps
// read the extraction store afresh.
//
//   deps.Extractions = extract::WithExtractions(extractions, accounts, logger);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/extract/store.h"
#include "internal/ingest/sourcetype.h"
#include "internal/server/reply.h"

namespace orvanel::auth {
class Store;
}
namespace orvanel::logx {
class Logger;
}

namespace orvanel::extract {

using SearchFields =
    std::function<std::vector<ingest::Sourcetype>(std::vector<ingest::Sourcetype>, const server::requestActor&)>;

// No store: the sourcetypes as they are. An unreadable store logs
// "searching without the field extractions" and searches without them.
// accounts may be absent (no roles); logger absent: the process's logger.
SearchFields WithExtractions(std::shared_ptr<Store> store, std::shared_ptr<auth::Store> accounts,
                             std::shared_ptr<logx::Logger> logger);

// The account's main and further roles, sorted, without repeats; none for
// no accounts store, an empty name or an account that cannot be read.
std::vector<std::string> rolesOf(auth::Store* accounts, const std::string& user);

}  // namespace orvanel::extract
