// This host's cluster file (/etc/orvanel/cluster.json below the root), as far
// as the outbound rules need it: whether this host is a cluster member, and
// the members' addresses. The cluster area owns the file and its validation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::install {

struct ClusterNode {
  std::string Name;
  std::string Addr;
  std::vector<std::string> Roles;  // "ingest", "engine", "data", ...
  int Shard = 0;                   // data nodes: 1 and up
};

struct ClusterLocal {
  std::string ID;
  std::string This;
  std::vector<ClusterNode> Nodes;
};

// <root>/etc/orvanel/cluster.json
std::string ClusterFile(std::string_view root);
// None when the file does not exist; an error when it cannot be read or is
// not a JSON object.
base::Result<std::optional<ClusterLocal>> LoadCluster(std::string_view root);

class Sys;

// A cluster membership document as the root helper's "cluster-apply" gets
// it: the cluster it belongs to. The cluster area owns the rest.
struct Membership {
  std::string ID;
};
base::Result<Membership> ParseMembership(std::string_view text);
// Brings this host's files to the membership; what changed. Until the
// cluster area renders those files, nothing does.
base::Result<std::vector<std::string>> ApplyMembership(std::string_view root, Sys& sys, const Membership& m);

}  // namespace orvanel::install
