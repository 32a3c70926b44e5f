// The Unusual activity routes under /api/baselines: the rules with the
// page's vocabularies, one rule, create, change, remove, build and its
// progress, and for the builder and a rule's page the preview, the field
// suggestions, the entity page and the entity actions. The rules live in the
// baseline manager; the alert searches' runs come from the scheduler, and
// every search of a preview runs as the caller through the job manager.
//
//   baseline::api::Deps d{.Baselines = manager, .Saved = store, .Scheduler = sched, .Jobs = jobs};
//   baseline::api::Register(router, std::make_shared<const baseline::api::Deps>(std::move(d)));
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/baseline/manager.h"
#include "internal/ch/client.h"
#include "internal/json/json.h"
#include "internal/saved/scheduler.h"
#include "internal/search/search.h"
#include "internal/server/handler.h"

namespace orvanel::auth {
class Store;
}
namespace orvanel::jobs::api {
class Area;
}
namespace orvanel::logx {
class Logger;
}
namespace orvanel::search::api {
class Picker;
}
namespace orvanel::server {
class Auditor;
}

namespace orvanel::baseline::api {

struct usageMemo;

struct Deps {
  // Absent manager, store or scheduler: every route answers 404.
  std::shared_ptr<Manager> Baselines;
  std::shared_ptr<saved::Store> Saved;
  std::shared_ptr<saved::Scheduler> Scheduler;
  // The job manager the previews and suggestions run through.
  std::shared_ptr<jobs::api::Area> Jobs;
  std::shared_ptr<auth::Store> Auth;
  std::shared_ptr<const server::Auditor> Audit;
  std::shared_ptr<logx::Logger> Log;
  std::optional<ch::Client> Client;
  std::shared_ptr<search::api::Picker> Replicas;
  // The engine's search time-out; 0: the default limits'.
  std::chrono::nanoseconds Timeout{0};
  // Absent: the wall clock.
  std::function<absl::Time()> Now;
  // The list's storage figures of the last few seconds; made by Register
  // when absent.
  std::shared_ptr<usageMemo> Usage;
};

void Register(server::Router& router, std::shared_ptr<const Deps> d);

// ---- the parts the handlers share, public for the tests ----

bool canWriteBaselines(const server::principal* p);
bool canEditBaseline(const server::principal* p, const Rule& r);

// The rule's view: its keys and the derived ones. searches: the alert
// searches by id; states: the scheduler's.
json::Value baselineView(const Deps& d, const server::principal* p, const Rule& r,
                         const std::map<std::string, saved::Search>& searches,
                         const std::map<std::string, saved::State>& states, bool full, absl::Time now);
json::Value presetsView();
json::Value templatesView();

// The filter of one entity: user=="root" AND host=="web1".
std::string entityWhere(const std::vector<std::string>& by, std::string_view key);

struct field {
  std::string Name;
  double Coverage = 0;
  int64_t Distinct = 0;
  bool Numeric = false;
  std::vector<std::string> Top;
  bool Entity = false;
};
ORV_JSON(field, F("name", &field::Name), F("coverage", &field::Coverage), F("distinct", &field::Distinct),
         F("numeric", &field::Numeric), F("top", &field::Top), F("entity", &field::Entity))

// The fields of a sample, entity-like ones first.
std::vector<field> suggestFields(const search::Result& sample);

}  // namespace orvanel::baseline::api
