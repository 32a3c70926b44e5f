// The one owner of the Unusual activity rules at run time: the rule documents
// ("baselines/<id>.json"), their entity suppressions and resets, the saved
// search "baseline-<id>" that carries each rule's alert, and the model tables
// on every ClickHouse node.
//
//   baseline::Manager m;
//   m.State = store; m.Saved = saved_store; m.DB = "orvanel";
//   auto r = m.Create("ann", rule);                       // rule and its alert search
//   auto [stored, rebuild] = *m.Update(id, "ann", loaded_at, edited);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/baseline/baseline.h"
#include "internal/baseline/clickhouse.h"
#include "internal/ch/client.h"
#include "internal/json/json.h"
#include "internal/logx/logx.h"
#include "internal/saved/store.h"
#include "internal/state/store.h"

namespace orvanel::baseline {

inline constexpr base::Kind ErrNoSuchRule{"no_such_rule", "no such Unusual activity alert", base::Category::kNotFound};
inline constexpr base::Kind ErrRuleExists{"rule_exists", "an Unusual activity alert with that id exists",
                                          base::Category::kConflict};
inline constexpr base::Kind ErrRuleChanged{"rule_changed", "the alert changed since it was loaded; reload and try again",
                                           base::Category::kConflict};

inline constexpr size_t kMaxRules = 100;
inline constexpr size_t kMaxSuppressed = 500;
inline constexpr size_t kMaxResets = 200;
inline constexpr std::string_view kFolder = "baselines/";

struct Node {
  std::string Name;
  std::optional<ch::Client> Client;
};

struct EntityRef {
  std::string Key;
  std::string Label;
};
ORV_JSON(EntityRef, F("key", &EntityRef::Key), F("label", &EntityRef::Label, kOmitEmpty))

struct Usage {
  int64_t Rules = 0, Rows = 0, Bytes = 0;
};
ORV_JSON(Usage, F("rules", &Usage::Rules), F("rows", &Usage::Rows), F("bytes", &Usage::Bytes))

// A rule as written. Sync is the alert-search sync that followed the write:
// when it failed the change still stands, and the next edit or build syncs again.
struct Stored {
  Rule rule;
  bool Rebuild = false;  // Update: the model must be built again
  base::Status Sync;
};

struct Counted {
  Rule Stored;
  int64_t Count = 0;
};

class Manager {
 public:
  std::shared_ptr<state::Store> State;
  // Absent: alert searches are neither written nor consulted.
  std::shared_ptr<saved::Store> Saved;
  std::string DB;
  // The ClickHouse nodes that must hold the model tables.
  std::function<std::vector<Node>()> Nodes;
  // Whether the ClickHouse is a replicated cluster; absent: a single server.
  std::function<base::Result<bool>(const base::Context&, const ch::Client&)> IsReplicated;
  std::shared_ptr<logx::Logger> Logger;
  std::function<absl::Time()> Now;

  base::Result<std::vector<Rule>> List() const;
  base::Result<Rule> Get(std::string_view id) const;
  base::Result<EntityPage> Entities(const base::Context& ctx, const ch::Client& c, std::string_view id,
                                    const EntityQuery& q);
  // Never fails: ClickHouse failures give zero rows and bytes.
  Usage StorageUsed(const base::Context& ctx, const ch::Client& c) const;

  base::Result<Stored> Create(std::string_view owner, Rule r);
  // since: the updated_at the caller loaded; the zero time skips the check.
  base::Result<Stored> Update(std::string_view id, std::string_view actor, absl::Time since, Rule r);
  base::Result<Stored> SetEnabled(std::string_view id, bool enabled, std::string_view actor);
  base::Result<Counted> Suppress(std::string_view id, const std::vector<EntityRef>& refs, std::string_view note,
                                 std::optional<absl::Time> until, std::string_view actor);
  base::Result<Counted> Unsuppress(std::string_view id, const std::vector<std::string>& keys, std::string_view actor);
  base::Result<Counted> ResetEntities(std::string_view id, const std::vector<EntityRef>& refs,
                                      std::string_view actor);

  // The model tables on every node; the joined failures, each naming its node.
  base::Status EnsureAll(const base::Context& ctx);
  base::Status ensure(const base::Context& ctx, std::string_view key, const ch::Client& c);
  base::Result<bool> replicated(const base::Context& ctx, const ch::Client& c);

  // Read-modify-write of one rule; the change may refuse. The rule as written.
  base::Result<Rule> update(std::string_view id, const std::function<base::Status(Rule&)>& change) const;
  base::Status syncSearch(std::string_view actor, const Rule& r) const;

  static std::string NewID(std::string_view title, const std::function<bool(std::string_view)>& taken);
  static std::string DocumentName(std::string_view id);

  absl::Time now() const;

 private:
  std::vector<Node> nodes() const;

  std::mutex mu_;   // rule edits of this process, alert-search sync included
  std::mutex pmu_;  // ready_ and repl_; never held across a ClickHouse call
  std::map<std::string, absl::Time, std::less<>> ready_;
  std::optional<bool> repl_;
};

}  // namespace orvanel::baseline
