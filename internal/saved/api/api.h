// The saved searches as an area of the engine: the one scheduler, the runner
// through which it reaches the engine (searches as search jobs of the
// owner, the health report, alert events, audit), and the /api/saved routes.
//
//   auto area = saved::api::New({.Saved = store, .Search = searchDeps, .Jobs = manager, ...});
//   saved::api::Register(router, area);
//   loops.Start("scheduler", [area](const base::Context& ctx) { area->scheduler()->Run(ctx); });
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ch/client.h"
#include "internal/saved/scheduler.h"
#include "internal/server/handler.h"

namespace orvanel::auth {
class Store;
}
namespace orvanel::jobs {
class Manager;
}
namespace orvanel::logx {
class Logger;
}
namespace orvanel::search::api {
struct Deps;
}
namespace orvanel::server {
class Auditor;
}

namespace orvanel::saved::api {

struct Deps {
  std::shared_ptr<saved::Store> Saved;  // absent: every route answers 404
  std::shared_ptr<search::api::Deps> Search;
  std::weak_ptr<jobs::Manager> Jobs;
  std::shared_ptr<auth::Store> Auth;
  std::shared_ptr<const server::Auditor> Audit;
  std::shared_ptr<logx::Logger> Log;
  std::function<bool()> Leader;
  std::optional<ch::Client> Client;
  std::string Database;
  std::string EventsTable;  // empty: "events"
  int64_t MaxEvents = 0;
  std::chrono::nanoseconds Timeout{0};
  std::shared_ptr<saved::Mailer> Mail;
  std::shared_ptr<saved::Sink> Sink;
  std::shared_ptr<saved::Notifier> Notifier;
  // Judges an alert's chat and paging actions against the destinations;
  // absent: they are refused, as without a data directory.
  std::function<base::Status(const saved::Search&)> CheckActions;
  // The engine's health report; absent: no checks.
  std::function<std::vector<HealthCheck>(const base::Context&)> Health;
  // The public base URL; absent: no links.
  std::function<std::string()> BaseURL;
  std::function<bool()> Paused;
};

// The runner of the scheduler over the engine.
class savedRunner final : public Runner {
 public:
  explicit savedRunner(std::shared_ptr<const Deps> d) : d_(std::move(d)) {}
  void Audit(const Actor& actor, std::string_view event, std::string_view target, const base::Error* err,
             const std::map<std::string, json::Value>& details) override;
  HealthReport Health(const base::Context& ctx) override;
  base::Status Insert(const base::Context& ctx, const std::vector<Row>& rows) override;
  base::Result<saved::Result> RunSearch(const base::Context& ctx, const Search& s, const Actor& actor) override;

 private:
  std::shared_ptr<const Deps> d_;
};

class Area {
 public:
  explicit Area(Deps d);
  const Deps& deps() const { return *d_; }
  // Null without a saved-search store.
  const std::shared_ptr<Scheduler>& scheduler() const { return sched_; }

 private:
  std::shared_ptr<const Deps> d_;
  std::shared_ptr<Scheduler> sched_;
};

std::shared_ptr<Area> New(Deps d);
void Register(server::Router& router, std::shared_ptr<Area> area);

// The scheduler as the detections read it while it lives: each search's
// state, and whether one runs now.
std::function<std::map<std::string, State>()> scheduleStates(std::weak_ptr<Scheduler> sched);
std::function<bool(std::string_view id)> scheduleRunning(std::weak_ptr<Scheduler> sched);

}  // namespace orvanel::saved::api
