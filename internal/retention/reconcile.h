// The reconciler puts the stored policy on the events table as its TTL, one
// ALTER per shard on one chosen replica, and keeps "retention-state.json", the
// record of the last apply. The engine runs it as a loop; the retention
// command applies once or only shows the status.
//
//   auto r = retention::New(store, client, "orvanel", logger);
//   r->Leader = [&] { return lease.Held(); };
//   auto [state, st] = r->Apply(ctx);    // st: what failed, with the shard
//   r->Kick();                           // after a changed policy
//   r->Run(ctx, std::chrono::seconds(900));
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/json/json.h"
#include "internal/logx/logx.h"
#include "internal/retention/policy.h"
#include "internal/retention/store.h"
#include "internal/state/store.h"

namespace orvanel::retention {

inline constexpr std::string_view kStateDocument = "retention-state.json";

// One shard to apply to.
struct Target {
  int64_t Shard = 0;  // 0: the single target of a host that addresses itself
  std::string Node;
  std::optional<ch::Client> Client;
  std::string Err;  // set when the shard has no usable replica

  // "shard 2", or "this node" for shard 0.
  std::string where() const;
  // "", " on shard 2" or " on shard 2 (node n1)".
  std::string on() const;
  // "", "shard 2: " or "shard 2 (node n1): ".
  std::string prefix() const;
};

// The record of the last apply.
struct State {
  std::string Hash;
  std::string TTL;
  bool DropParts = false;
  absl::Time AppliedAt = base::kZeroTime;
  bool Applying = false;
  absl::Time StartedAt = base::kZeroTime;
  std::string Error;
  absl::Time ErrorAt = base::kZeroTime;
  bool operator==(const State&) const = default;
};
ORV_JSON(State, F("hash", &State::Hash), F("ttl", &State::TTL), F("drop_parts", &State::DropParts, kOmitEmpty),
         F("applied_at", &State::AppliedAt), F("applying", &State::Applying, kOmitEmpty),
         F("started_at", &State::StartedAt), F("error", &State::Error, kOmitEmpty),
         F("error_at", &State::ErrorAt))

struct ShardTTL {
  int64_t Shard = 0;
  std::string Node;
  std::string TTL;
  std::string Error;
};
ORV_JSON(ShardTTL, F("shard", &ShardTTL::Shard), F("node", &ShardTTL::Node, kOmitEmpty), F("ttl", &ShardTTL::TTL),
         F("error", &ShardTTL::Error, kOmitEmpty))

struct Status {
  retention::Policy Policy;
  retention::State State;
  std::string TableTTL;
  bool InSync = false;
  bool Applying = false;
  int64_t MutationsRunning = 0;
  std::string ColdVolume;
  std::vector<ShardTTL> Shards;
  std::vector<std::string> OverMax;
  // "web 2026-11-08": days past their kept days with no verified export.
  std::vector<std::string> Unexported;
  std::string Error;
};
ORV_JSON(Status, F("policy", &Status::Policy), F("state", &Status::State), F("table_ttl", &Status::TableTTL),
         F("in_sync", &Status::InSync), F("applying", &Status::Applying),
         F("mutations_running", &Status::MutationsRunning), F("cold_volume", &Status::ColdVolume, kOmitEmpty),
         F("shards", &Status::Shards, kOmitEmpty), F("over_max", &Status::OverMax, kOmitEmpty),
         F("unexported", &Status::Unexported, kOmitEmpty), F("error", &Status::Error, kOmitEmpty))

// What the events table carries now.
struct TableTTLs {
  std::string TTL;         // as ClickHouse spells it; empty: none
  bool DropParts = false;  // ttl_only_drop_parts = 1
};

// The TTL of engine_full, cut at the table's own SETTINGS (the last one: a
// rule's literal may hold " SETTINGS ").
std::string ttlOf(std::string_view engine_full);
bool dropsParts(std::string_view engine_full);
base::Result<TableTTLs> TableTTL(const base::Context& ctx, const ch::Client& client, std::string_view db);

// A missing document is the empty record.
base::Result<State> ReadState(state::Store& store);

class ExportRecord;

class Reconciler {
 public:
  Reconciler(retention::Store& store, ch::Client client, std::string db, std::shared_ptr<logx::Logger> logger);

  retention::Store& Store;
  ch::Client Client;
  std::string DB;
  std::shared_ptr<logx::Logger> Logger;
  std::function<std::string()> ColdVolume;     // absent: no cold tier
  std::function<bool()> Leader;                // absent: this engine leads
  std::function<std::vector<Target>()> Shards;  // absent or empty: this node
  // Where exported days are verified before they leave; absent: nothing is
  // ever found exported, so exported days are kept.
  const ExportRecord* Exports = nullptr;

  // Wakes the loop; never waits.
  void Kick();
  // Until ctx ends: applies at start, on a kick, on a change of the stored
  // policy or of the cold volume, on becoming leader, every period, and a
  // minute after a failure. after runs after every apply pass of the leader.
  void Run(const base::Context& ctx, base::Clock::duration period,
           const std::function<void(const base::Context&)>& after = nullptr);
  // The record as it ends, and the failure.
  std::pair<retention::State, base::Status> Apply(const base::Context& ctx);
  // Never fails: problems go into its error fields.
  retention::Status Status(const base::Context& ctx);

  std::string coldVolume() const { return ColdVolume ? ColdVolume() : ""; }
  bool leads() const { return Leader ? Leader() : true; }
  std::vector<Target> targets() const;
  std::string stamp() const;

 private:
  std::pair<retention::State, base::Status> fail(retention::State& rec, base::Error err);

  std::atomic<bool> pending_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool kicked_ = false;  // guarded by mu_: the channel of capacity 1
};

std::unique_ptr<Reconciler> New(Store& store, ch::Client client, std::string db,
                                std::shared_ptr<logx::Logger> logger);

// The status over a state store; client may be null (no table reads).
retention::Status readStatus(const base::Context& ctx, state::Store& store, const ch::Client* client,
                             std::string_view db, std::string_view cold_volume,
                             const ExportRecord* exports = nullptr);
// readStatus over a data directory's files opened for reading only.
retention::Status ReadStatus(const base::Context& ctx, const std::string& data_dir, const ch::Client* client,
                             std::string_view db, std::string_view cold_volume);

}  // namespace orvanel::retention
