// The sourcetype and library routes: list and read sourcetypes with their
// parser program, save and delete custom ones, browse the library, import an
// entry and take or decline a newer library version of a copy; and the
// workbench's two routes, a trial through Vector and a guess in process.
// No route touches Vector's configuration: answers to a change say "apply".
//
//   ingest::library::api::Register(srv.router(), {.Store = store, .Audit = srv.auditor(),
//                                                  .Trials = slot});
#pragma once

#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/ingest/sourcetype.h"
#include "internal/json/json.h"
#include "internal/server/handler.h"
#include "internal/vector/runner.h"

namespace orvanel::server {
class Auditor;
}

namespace orvanel::ingest {
class Store;
class TrialSlot;
}  // namespace orvanel::ingest

namespace orvanel::ingest::library::api {

struct Deps {
  std::shared_ptr<ingest::Store> Store;  // absent without a data directory
  std::shared_ptr<const server::Auditor> Audit;
  // The engine's one trial slot, shared with the input form's trial.
  std::shared_ptr<ingest::TrialSlot> Trials;
  // The Vector a trial runs on; vector::Installed when unset.
  std::function<base::Result<vector::Runner>()> Vector;
  // The fields a sourcetype's search-time rules add to one event (with
  // "_raw" and "fields"); the extraction patterns and aliases when unset.
  std::function<json::Value(const ingest::SearchTime&, const json::Value& event)> SearchTime;
};

// GET /api/sourcetypes, GET, PUT and DELETE /api/sourcetypes/{name}, GET and
// POST /api/sourcetypes/{name}/upgrade, GET /api/library, GET
// /api/library/{name}, POST /api/library/{name}/import, POST
// /api/sourcetypes/try and POST /api/sourcetypes/guess.
void Register(server::Router& router, Deps deps);

// The status of a library error: 404 for a missing entry, 409 for a taken
// name, an up-to-date or a hand-made copy, 400 for anything else.
int libraryStatus(const base::Error& err);

// The search-time view of one event without the query language's evaluator:
// the named groups of the extraction patterns over "_raw", then the aliases.
json::Value searchTimeFields(const ingest::SearchTime& rules, const json::Value& event);

}  // namespace orvanel::ingest::library::api
