// Joining a fresh host to a cluster with the bundle a data node wrote for it:
// every check of the bundle against this host and the live cluster before
// anything is written, the node composed, the cluster's secrets and this
// host's cluster file written, then the whole installer in join mode (or, for
// a witness, the witness join). A join that stopped leaves the marker
// /etc/orvanel/cluster.joining; the same command again finishes it.
//
//   auto [res, st] = ClusterJoin(ctx, "/", sys, {.Bundle = *b, .Version = v, .Out = &std::cerr, .Actor = "cli:root"});
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/cluster/joins.h"
#include "internal/cluster/host/join_phases.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"

namespace orvanel::cluster::host {

struct ClusterJoinOptions {
  cluster::Bundle Bundle;
  std::string Addr;  // --addr; may be empty
  std::string Name;  // --name; may be empty
  bool Witness = false;
  bool AddShard = false;
  std::string Profile;
  std::string Version;
  std::ostream* Out = nullptr;
  std::string Actor;
  std::function<absl::Time()> Now;  // empty: the system clock
  // A client of one of the cluster's data nodes; none: the join reaches one.
  std::optional<ch::Client> Client;
  // The installer's waits for the Keeper and the state table (tests).
  std::function<void(clusterJoin&)> Tune;
};

std::pair<ClusterJoinResult, base::Status> ClusterJoin(const base::Context& ctx, const std::string& root,
                                                       install::Sys& sys, ClusterJoinOptions opts);

// The checks alone, with the node composed into the result's Local;
// nothing is written (the benchmark's subject).
std::pair<ClusterJoinResult, base::Status> joinChecks(const base::Context& ctx, const std::string& root,
                                                      install::Sys& sys, ClusterJoinOptions opts);

// The first data node of the membership that answers on 8443 with the
// cluster's CA.
base::Result<ch::Client> reachDataNode(const base::Context& ctx, const std::string& password, const std::string& caPEM,
                                       ch::ClientCertFunc cert, install::Log& log, const cluster::Membership& m);
// A callback presenting a certificate from the bundle's CA for the address.
base::Result<ch::ClientCertFunc> joinClientCert(const std::optional<std::string>& ip, const cluster::Bundle& b);
// The membership as the cluster's shared state store holds it.
base::Result<cluster::Membership> remoteMembership(const base::Context& ctx, const ch::Client& c);
// The data node's clock (now64(3)).
base::Result<absl::Time> remoteNow(const base::Context& ctx, const ch::Client& c);
// Writes only when the bytes differ from the file's.
base::Status writeUnlessSame(install::Sys& sys, const std::string& path, std::string_view data, mode_t mode,
                             const std::string& group);

}  // namespace orvanel::cluster::host
