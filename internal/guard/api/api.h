// The resource guard's side of the engine: the hooks the guard calls (Vector's
// inputs follow the hold, the UDP drop count, shedding the heaviest search),
// the question every ingest path asks before taking events, and the routes
// under /api/guard.
//
//   auto hooks = std::make_shared<guard::api::Hooks>();
//   hooks->Vector = vectorSettings;               // absent: no Vector configuration
//   opts.OnHold = [hooks](const guard::Hold& h) { hooks->GuardHold(h); };
//   guard::api::Register(router, {.Guard = g, .State = store, .Hooks = hooks});
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/ch/client.h"
#include "internal/guard/check.h"
#include "internal/guard/guard.h"
#include "internal/server/handler.h"

namespace orvanel::server {
class Auditor;
}
namespace orvanel::state {
class Store;
}
namespace orvanel::logx {
class Logger;
}
namespace orvanel::limits {
class Limiter;
}
namespace orvanel::ingest::api {
struct VectorSettings;
class Area;
}  // namespace orvanel::ingest::api

namespace orvanel::guard::api {

// Halted and why; never halted without a guard.
std::pair<bool, std::string> ingestHalted(const guard::Guard* g);

// "%w by resource protection: ..." over the search cancellation error.
base::Error shedCause();

// The heaviest search while shedding.
struct candidate {
  std::string id, user, query;
  int64_t memory = 0;
};

// The hooks the guard's options call. Whatever the server makes later (the
// inputs area, the search limiter) is set once it exists; until then each
// hook does nothing.
class Hooks {
 public:
  std::shared_ptr<const ingest::api::VectorSettings> Vector;  // absent: no Vector configuration here
  std::shared_ptr<state::Store> State;
  std::optional<ch::Client> Client;
  std::shared_ptr<logx::Logger> Log;
  // What ingestHalted reports for the held rendering.
  std::function<std::pair<bool, std::string>()> Halted;
  // Vector's metrics address; empty: the configured one, else 127.0.0.1:9598.
  std::string MetricsAddress;

  void SetInputs(std::shared_ptr<ingest::api::Area> a);
  void SetLimiter(std::shared_ptr<limits::Limiter> l);

  void GuardHold(const guard::Hold& h);
  std::string GuardVector() const;
  std::pair<int64_t, bool> GuardUDPDropped(const base::Context& ctx) const;
  std::string GuardShed(const base::Context& ctx) const;

  // The heaviest search that ran for at least 3 s, from the limiter's
  // searches and system.processes' rows.
  std::optional<candidate> pickHeaviest(const base::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  std::string vectorErr_;                        // guarded by mu_
  std::shared_ptr<ingest::api::Area> inputs_;    // guarded by mu_
  std::shared_ptr<limits::Limiter> limiter_;     // guarded by mu_
  std::shared_ptr<ingest::api::Area> inputs() const;
  std::shared_ptr<limits::Limiter> limiter() const;
};

struct Deps {
  std::shared_ptr<guard::Guard> Guard;  // absent: the routes answer 404, the notice inactive
  std::shared_ptr<state::Store> State;
  std::string Node;  // this engine's node name; "" is "local"
  std::shared_ptr<const server::Auditor> Audit;
  std::shared_ptr<logx::Logger> Log;
  std::function<base::Time()> Now;  // the system clock when unset
};

// The statuses for the notice: this node's first, then every other node's
// checked within 120 s, in node-name order.
std::vector<guard::Status> guardNodes(const Deps& d, base::Time now);
// The status report's row; none without a guard.
std::optional<guard::CheckRow> guardCheck(const Deps& d, base::Time now);

// GET /api/guard/notice, GET /api/guard, PUT /api/guard/settings and POST
// /api/guard/preview, rolloff and resume.
void Register(server::Router& router, Deps deps);

}  // namespace orvanel::guard::api
