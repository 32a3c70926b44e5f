// What the engine holds for lookups, handed to the lookup routes, the lookup
// resolver of searches and the scheduled fetches of URL lookups: the store,
// this node's ClickHouse and, on a cluster, the other data nodes. Each part
// is absent where the engine has none.
//
//   lookup::Engine e{.Lookups = store, .Client = client, .Database = "orvanel", .Log = log};
//   e.pushLookup(ctx, table, meta.Hash);          // a failure is only logged
//   loops.Start("lookup fetches", [e](const base::Context& c) { RunLookupFetches(c, e); });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/ch/client.h"
#include "internal/lookup/match/lookup.h"
#include "internal/lookup/url.h"

namespace orvanel::logx {
class Logger;
}

namespace orvanel::lookup {

class Store;

// One data node of the cluster as the replica picker knows it.
struct Replica {
  std::string Node;
  bool Local = false;
  std::optional<ch::Client> Client;  // absent: none was made here
};
// The cluster's data nodes: this node first when it holds a shard, then the
// others by name.
class Replicas {
 public:
  virtual ~Replicas() = default;
  virtual std::vector<Replica> DataReplicas() = 0;
};

struct Engine {
  std::shared_ptr<Store> Lookups;      // absent without a data directory
  std::optional<ch::Client> Client;    // absent without ClickHouse
  std::string Database;
  std::shared_ptr<Replicas> Nodes;     // absent outside a cluster
  std::shared_ptr<logx::Logger> Log;   // absent: the default logger
  std::function<bool()> Leader;        // absent: always the leader
  AddrTest Allow;                      // fetched addresses; absent: egress::Fetchable

  const logx::Logger& log() const;
  // Pushes t to this node's ClickHouse under hash within 120 s; a failure is
  // logged, and the next search that uses the lookup pushes it again.
  void pushLookup(const base::Context& ctx, const Table& t, std::string_view hash) const;
  // A fetcher over the store with the engine's address test.
  Fetcher fetcher() const;
};

inline constexpr std::chrono::seconds kFetchPeriod{30};

// One round of scheduled fetches: every due URL lookup in name order, each
// good one pushed. Skipped off the leader.
void fetchDue(const base::Context& ctx, const Engine& e);
// Runs fetchDue every period until ctx ends; the first round one period
// after the start. Returns at once without a lookup store.
void RunLookupFetches(const base::Context& ctx, const Engine& e, std::chrono::milliseconds period = kFetchPeriod);

}  // namespace orvanel::lookup
