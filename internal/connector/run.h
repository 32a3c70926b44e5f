// Connector runs: one poller per enabled connector input of the engine, kept
// in step with the stored inputs and the installed apps every 15 seconds,
// each polling its API, handing the events to Vector through the reserved
// loopback input "orvanel-connectors" and committing its checkpoint. Only
// the leader runs connectors, and none while ingestion is held; their
// statuses then read "standby".
//
//   connector::connectorState runs({.Ingest = store, .St = state, .Apps = apps::RunnerApps(manager)});
//   loops.Start("connectors", [&](const base::Context& c) { runs.RunConnectors(c); });
//   runs.ConnectorStatuses();   // input id to status, for GET /api/connectors/status
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/connector/description.h"
#include "internal/connector/poll.h"
#include "internal/deploy/forwarder.h"
#include "internal/ingest/input.h"
#include "internal/json/json.h"
#include "internal/json/stamp.h"

namespace orvanel::ingest {
class Store;
}
namespace orvanel::state {
class Store;
}
namespace orvanel::logx {
class Logger;
}
namespace orvanel::hec {
class Client;
}

namespace orvanel::connector {

inline constexpr std::string_view kLoopbackInput = "orvanel-connectors";
inline constexpr std::string_view kLoopbackToken = "connectors";
inline constexpr int64_t kLoopbackPort = 18090;
inline constexpr size_t kBatch = 1000;

// What a run needs of the installed apps (the apps manager gives it).
class Apps {
 public:
  virtual ~Apps() = default;
  struct Found {
    Spec spec;
    std::string app, version;
    bool internal = false;  // installed with internal endpoints
  };
  // "app/name"; the manager's errors unchanged.
  virtual base::Result<Found> Connector(std::string_view ref) = 0;
  // App name to installed version.
  virtual base::Result<std::map<std::string, std::string>> Versions() = 0;
};

struct ConnectorStatus {
  std::string State;
  json::Stamp Since, LastPoll, NextPoll;
  int64_t Events = 0, LastCount = 0, Requests = 0;
  json::Stamp Committed;
  std::string Error;
  json::Stamp ErrorAt;
  std::string App, Version;
};
ORV_JSON(ConnectorStatus, F("state", &ConnectorStatus::State), F("since", &ConnectorStatus::Since),
         F("last_poll", &ConnectorStatus::LastPoll, kOmitEmpty), F("next_poll", &ConnectorStatus::NextPoll, kOmitEmpty),
         F("events", &ConnectorStatus::Events), F("last_count", &ConnectorStatus::LastCount),
         F("requests", &ConnectorStatus::Requests), F("committed", &ConnectorStatus::Committed, kOmitEmpty),
         F("error", &ConnectorStatus::Error, kOmitEmpty), F("error_at", &ConnectorStatus::ErrorAt, kOmitEmpty),
         F("app", &ConnectorStatus::App, kOmitEmpty), F("version", &ConnectorStatus::Version, kOmitEmpty))

struct RunOptions {
  std::shared_ptr<ingest::Store> Ingest;
  std::shared_ptr<state::Store> St;  // the apps manager's: checkpoints live there
  std::shared_ptr<connector::Apps> Apps;
  std::function<bool()> Leader;                                  // empty: this engine leads
  std::function<std::pair<bool, std::string>()> IngestHalted;  // empty: never halted
  std::shared_ptr<logx::Logger> Log;

  // Replaceable, so that tests never wait the minutes a run waits.
  std::function<base::Time()> Now;     // empty: the system clock
  SleepFn Sleep;                       // empty: the context's sleep
  std::function<int64_t(int64_t max)> Jitter;  // 0 to max, both included; empty: the system's random source
  std::chrono::nanoseconds Tick{std::chrono::seconds(15)};
  // Beneath the connectors' host guard; empty: the egress transport.
  std::shared_ptr<egress::RoundTripper> Transport;
  // The forwarder's client; empty: a keep-alive pool of 32 with a 60 s limit.
  std::shared_ptr<hec::Client> Client;
};

// The run key: the input's stored form with its secrets in the clear, and
// its app's installed version.
std::string connectorKey(const std::map<std::string, std::string>& versions, const ingest::Input& in);

// Adds the reserved loopback input when no input of that id exists.
base::Result<bool> ensureLoopbackInput(ingest::Store& store, std::string_view id, std::string_view token,
                                       int64_t port);

// The name of an input's checkpoint document.
std::string checkpointName(std::string_view input);

// The event handed to Vector for one connector event of an input.
deploy::HECEvent hecEvent(const Event& e, const ingest::Input& in);

class connectorState {
 public:
  explicit connectorState(RunOptions o);
  ~connectorState();
  connectorState(const connectorState&) = delete;
  connectorState& operator=(const connectorState&) = delete;

  void RunConnectors(const base::Context& ctx);
  void reconcileConnectors(const base::Context& ctx);
  std::map<std::string, ConnectorStatus> ConnectorStatuses();
  // The statuses as GET /api/connectors/status serves them.
  json::Value StatusesJSON();
  void update(const std::string& id, const std::function<void(ConnectorStatus&)>& change);
  base::Result<deploy::Upstream> connectorsUpstream();
  void runConnector(const base::Context& ctx, ingest::Input in);
  bool sleepOrDone(const base::Context& ctx, std::chrono::nanoseconds d);
  // Every run stopped and waited for.
  void stopAll();

  deploy::Forwarder& forwarder() { return fwd_; }

 private:
  struct connectorRun {
    std::string key;
    base::Context::CancelFunc cancel;
    std::shared_ptr<std::thread> done;  // joined once stopped
  };
  base::Time now() const;
  std::chrono::nanoseconds jitter(std::chrono::nanoseconds wait) const;
  // Set-up of a run: the connector, or the failure already recorded.
  std::unique_ptr<Connector> setUp(const ingest::Input& in);
  base::Status emit(const base::Context& ctx, const ingest::Input& in, const std::vector<Event>& events);
  static void stop(connectorRun& r);
  void failed(const std::string& id, const std::string& message);

  const RunOptions o_;
  std::mutex mu_;
  std::map<std::string, connectorRun> runs_;        // guarded by mu_
  std::map<std::string, ConnectorStatus> status_;  // guarded by mu_
  deploy::Forwarder fwd_;
  deploy::Upstream up_;                  // guarded by mu_
  base::Time up_at_ = base::kZeroTime;    // guarded by mu_
  std::optional<base::Error> up_err_;     // guarded by mu_
};

}  // namespace orvanel::connector
