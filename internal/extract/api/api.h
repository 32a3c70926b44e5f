// The field extractions routes: list, read, create, change, switch on or
// off and delete (first as a preview of what goes), and the extractor's
// workbench: detect a layout, write a regex from highlights, preview an
// extraction over samples and explain a regex in words.
//
//   extract::api::Register(srv.router(), {.Extractions = store, .Ingest = ingest, .Audit = srv.auditor()});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/server/handler.h"

namespace orvanel::server {
class Auditor;
}
namespace orvanel::auth {
class Store;
}
namespace orvanel::ingest {
class Store;
}
namespace orvanel::extract {
class Store;
}

namespace orvanel::extract::api {

// The searches whose queries may name a field: the saved searches (alerts
// and detections among them) and whatever else keeps searches.
class SavedSearches {
 public:
  struct Search {
    std::string ID, Title, Query;
    bool Detection = false;  // carries a detection reference
    std::string Kind;        // the user's kind when no saved search ("summary", "baseline")
  };
  virtual ~SavedSearches() = default;
  virtual base::Result<std::vector<Search>> List() = 0;
};
// The dashboards, built-in ones included.
class Dashboards {
 public:
  struct Dashboard {
    std::string ID, Title;
    // The inputs' searches, the base searches' and the panels' queries.
    std::vector<std::string> Searches;
  };
  virtual ~Dashboards() = default;
  virtual base::Result<std::vector<Dashboard>> List() = 0;
};

struct Deps {
  std::shared_ptr<extract::Store> Extractions;  // absent without a data directory
  std::shared_ptr<ingest::Store> Ingest;        // may be absent
  std::shared_ptr<auth::Store> Accounts;        // may be absent: any role names pass
  std::shared_ptr<const server::Auditor> Audit;
  std::shared_ptr<SavedSearches> Saved;  // may be absent
  std::shared_ptr<api::Dashboards> Dashboards;  // may be absent
};

void Register(server::Router& router, Deps deps);

// Who names any of these fields: {"kind", "id", "title", "fields"} each,
// saved searches first, then dashboards.
struct fieldUser {
  std::string Kind, ID, Title;
  std::vector<std::string> Fields;
};
std::vector<fieldUser> fieldUsers(const Deps& d, const std::vector<std::string>& names);

// A UTF-16 position in text as a byte offset, and back.
int64_t unitsToBytes(std::string_view text, int64_t units);
int64_t bytesToUnits(std::string_view text, int64_t bytes);

}  // namespace orvanel::extract::api
