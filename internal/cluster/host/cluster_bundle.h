// Making a join bundle on a data node: a reservation for the new host's
// address in the shared membership (conditional writes, six tries), the
// membership applied here at once so that ClickHouse admits the address, and
// the bundle file (root's, 0600) the new host joins with. Each bundle gets a
// record, so a sweep deletes the file once it is done with.
//
//   auto b = ClusterBundle(ctx, Paths{"/"}, sys, {.Out = "/root/b.json", .For = "10.0.0.7"});
//   if (!b) return Fail(b.error());
//   b->KeeperID, b->Shard ...   // what the command prints
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/cluster/joins.h"
#include "internal/hostpaths/paths.h"

namespace orvanel::install {
class Sys;
}  // namespace orvanel::install

namespace orvanel::cluster::host {

struct ClusterBundleOptions {
  std::string Out;          // the bundle file; required
  std::string For;          // the new host's address; blanks around it ignored
  int64_t Shard = 0;        // a replica of this shard; 0: this node's
  bool NewShard = false;    // reserve the next shard number instead
  bool Ingest = false;      // an ingest node: no shard, no Keeper
  std::string Actor;
  // None: the installed host's client, and none at all in a rehearsal.
  std::optional<ch::Client> Client;
  std::function<absl::Time()> Now;  // empty: the system clock
  std::function<void()> BeforeWrite;  // tests: runs once the place is reserved, before the bundle is written
};

// The bundle written, without its note. Every check comes before anything is
// changed; the file at Out is claimed (created empty, 0600) by the checks and
// removed again when the run fails before the bundle is in it; a failure
// after the reservation takes it back.
base::Result<cluster::Bundle> ClusterBundle(const base::Context& ctx, const hostpaths::Paths& p, install::Sys& sys,
                                            const ClusterBundleOptions& o);

// "1, 2, 4".
std::string shardList(const std::vector<int64_t>& shards);

// A time as the bundle's messages write it: "2006-01-02 15:04 UTC".
std::string bundleTime(absl::Time t);

}  // namespace orvanel::cluster::host
