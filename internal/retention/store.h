// The one store of the retention policy, the state document "retention.json",
// changed one field at a time. Opened once per process and handed to the
// reconciler, the API and the commands.
//
//   auto store = retention::OpenStore(*state);     // writes the first policy once
//   auto changed = (*store)->Set("web", 30);
//   if (!changed.status) return changed.status;    // the sentence for the user
//
// Every reading turns days over the maximum into forever (the names are in
// OverMax); every writing normalizes and validates first. The setters write
// through state::Update with the version they read, so a change made by
// another process between their read and their write is kept: the setter
// redoes its one change on top of it. Replace writes over whatever is there.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/retention/policy.h"
#include "internal/state/store.h"

namespace orvanel::retention {

inline constexpr std::string_view kDocument = "retention.json";

// A reading of "retention.json".
struct Stored {
  Policy policy;  // normalized, days over the maximum read as 0
  bool found = false;
  std::vector<std::string> over;  // the names that were over, sorted
};

// What a setter did: the policy as it changed it (also when the write then
// failed; empty when the read failed) and how it ended.
struct Changed {
  Policy policy;
  base::Status status;
};

base::Result<Stored> Read(state::Store& store);
// Empty on any error.
std::vector<std::string> OverMax(state::Store& store);
// Read on the directory's files opened for reading only; creates nothing.
base::Result<Stored> ReadDir(const std::string& dir);
// OverMax on the directory's files (created when missing); empty when it
// cannot be opened.
std::vector<std::string> OverMaxDir(const std::string& dir);

class Store {
 public:
  explicit Store(state::Store& store) : store_(store) {}

  base::Result<retention::Policy> Policy();
  // The state-store version of the document; "" when missing or unreadable.
  std::string Version();
  // The state store the policy lives in (the reconciler keeps its record there).
  state::Store& State() { return store_; }

  // "default" or "" names the default.
  Changed Set(std::string_view name, int64_t days);
  Changed Unset(std::string_view index);
  Changed SetHot(std::string_view name, int64_t days);
  Changed UnsetHot(std::string_view index);
  // Every rule with the same index, sourcetype and host takes the days in
  // place; else the rule is added at the end.
  Changed SetRule(const Rule& rule);
  // Removes every rule with the same index, sourcetype and host.
  Changed UnsetRule(const Rule& rule);
  Changed SetExport(std::string_view index, bool on);
  // Writes the policy without reading, over whatever is stored.
  base::Status Replace(const retention::Policy& policy);

 private:
  // One read-change-write through state::Update; change may run again after
  // a conflict and starts from the policy read each time.
  Changed change(const std::function<base::Status(retention::Policy&)>& edit);
  Changed once(const std::function<base::Status(retention::Policy&)>& edit);

  state::Store& store_;
  std::mutex mu_;  // serializes every read-change-write of this process
};

// Makes a Store; writes the first policy (default forever, "_metrics" 30
// days) when the state store has no document yet.
base::Result<std::unique_ptr<Store>> OpenStore(state::Store& store);

}  // namespace orvanel::retention
