// The TLS tests' fixtures: a cluster of three data Keepers, a witness Keeper,
// an ingest node and an engine-only node, some on IPv6, and the facts of a
// cluster where everything answers.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/cluster/membership.h"
#include "internal/cluster/tls.h"

namespace orvanel::cluster::tlsfixture {

inline const absl::Time kTLSNow = absl::FromUnixSeconds(1772355600) + absl::Hours(24 * 30);

inline Node tlsNode(std::string name, std::string addr, std::vector<Role> roles, int64_t keeper,
                    int64_t shard, int64_t level) {
  Node n;
  n.Name = std::move(name);
  n.Addr = std::move(addr);
  n.Roles = std::move(roles);
  n.KeeperID = keeper;
  n.Shard = shard;
  n.Added = absl::FromUnixSeconds(1772355600);
  n.TLS = TLSLevel{level};
  return n;
}

// a, b, c: data Keepers 1 to 3 (b on IPv6); w: witness Keeper 4; i: ingest;
// e: engine only (IPv6). Every node at the level given.
inline Membership tlsCluster(int64_t level) {
  Membership m;
  m.ID = "3f9a0c12b7e4";
  m.Name = "prod";
  m.Created = absl::FromUnixSeconds(1772355600);
  m.Nodes = {
      tlsNode("a", "10.0.0.1", {"data", "engine", "ingest"}, 1, 1, level),
      tlsNode("b", "fd00::5", {"data", "engine", "ingest"}, 2, 1, level),
      tlsNode("c", "10.0.0.3", {"data", "engine", "ingest"}, 3, 2, level),
      tlsNode("w", "10.0.0.9", {"witness"}, 4, 0, level),
      tlsNode("i", "10.0.0.20", {"ingest", "engine"}, 0, 0, level),
      tlsNode("e", "fd00::21", {"engine"}, 0, 0, level),
  };
  return m;
}

// Release numbers compared part by part, else the texts.
inline bool releaseLess(std::string_view x, std::string_view y) {
  auto parts = [](std::string_view v, std::vector<int>* out) {
    v = v.substr(0, v.find_first_of("-+ "));
    while (!v.empty()) {
      size_t dot = v.find('.');
      std::string_view p = v.substr(0, dot);
      int n = 0;
      auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
      if (ec != std::errc() || ptr != p.data() + p.size()) return false;
      out->push_back(n);
      v = dot == std::string_view::npos ? "" : v.substr(dot + 1);
    }
    return true;
  };
  std::vector<int> a, b;
  if (!parts(x, &a) || !parts(y, &b)) return x < y;
  a.resize(std::max(a.size(), b.size()));
  b.resize(a.size());
  return a < b;
}

// Everything answers: engines 1.6.2, replicas in step, Keepers in the quorum
// with a (id 1) leading, their TLS ports open, certificates with both
// purposes for a year, clocks agreed.
inline TLSFacts healthy(Membership m) {
  TLSFacts f;
  f.This = "a";
  f.Now = kTLSNow;
  f.Less = releaseLess;
  for (const Node& n : m.Nodes) {
    f.Versions[n.Name] = "1.6.2";
    if (n.HasRole(kRoleEngine)) {
      f.Replicas[n.Name] = {.Answering = true};
      f.ClientCerts[n.Name] = true;
    }
    f.Certs[n.Name] = {
        .NotAfter = kTLSNow + absl::Hours(24 * 365), .Client = true, .Issued = kTLSNow - absl::Hours(24)};
    f.Offsets[n.Name] = absl::Milliseconds(40);
    if (n.KeeperID != 0) {
      f.Keepers[n.Name] = {.InQuorum = true,
                           .Leader = n.KeeperID == 1,
                           .State = n.KeeperID == 1 ? "leader" : "follower",
                           .Reachable = true,
                           .Secure = true};
    }
  }
  f.Membership = std::move(m);
  return f;
}

}  // namespace orvanel::cluster::tlsfixture
