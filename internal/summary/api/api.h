// The summaries routes: list, inspect, create, change, pause, resume,
// backfill, rebuild and delete summaries; the live check of a search as a
// summary with its estimate, and the previews of rebuild and delete.
//
//   summary::api::Register(router, {.Wire = w, .Auth = accounts, .Audit = srv.auditor()});
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/server/handler.h"
#include "internal/summary/api/wiring.h"

namespace orvanel::auth {
class Store;
}
namespace orvanel::server {
class Auditor;
}

namespace orvanel::summary::api {

// The saved searches and dashboard panels that may read a summary; each
// store is absent until its area is part of the engine.
class SavedSearches {
 public:
  struct Search {
    std::string ID, Title, Query;
  };
  virtual ~SavedSearches() = default;
  virtual base::Result<std::vector<Search>> List() = 0;
};
class DashboardStore {
 public:
  struct Panel {
    std::string Title, Query;  // the panel's search as it runs
  };
  struct Dashboard {
    std::string ID, Title;
    std::vector<Panel> Panels;
  };
  virtual ~DashboardStore() = default;
  virtual base::Result<std::vector<Dashboard>> List() = 0;
};

struct Deps {
  std::shared_ptr<Wiring> Wire;  // its manager absent: every route answers 404
  std::shared_ptr<auth::Store> Auth;  // the owners' access
  std::shared_ptr<const server::Auditor> Audit;
  std::optional<ch::Client> SearchClient;  // the estimate's queries; empty: the wiring's client
  std::shared_ptr<SavedSearches> Saved;
  std::shared_ptr<DashboardStore> Dashboards;
};

void Register(server::Router& router, Deps deps);

inline const std::vector<std::string>& spanChoices() {
  static const std::vector<std::string> v = {"1m", "5m", "10m", "15m", "30m", "1h", "2h", "1d"};
  return v;
}

// The pieces of a search between its top-level pipes.
std::vector<std::string> splitPipes(std::string_view text);

// A search cut at its aggregation.
struct summaryShape {
  std::string Query;  // up to and with the first stats or timechart
  std::string After;  // the rest, from its pipe; "" when nothing follows
  std::string Span;   // the suggested bucket
};
// The problem, as its sentence, when the search cannot be cut.
base::Result<summaryShape> summaryShapeOf(std::string_view query, absl::Duration range);

std::string humanBytes(int64_t n);

// The sentences of a rebuild or delete preview.
std::vector<std::string> previewSteps(const Summary& s, std::string_view action, int64_t rows, int64_t bytes);

}  // namespace orvanel::summary::api
