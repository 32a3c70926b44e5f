// Outbound control for every command: the process-wide egress manager reads
// the data directory's outbound setting only when the first call comes, and
// knows the always-direct hosts and this deployment's own ports.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/egress/manager.h"
#include "internal/state/store.h"

namespace orvanel::cmd {

// The settings source of a command: opens the store at most once; a missing
// data directory means the default settings and no word about it.
class lazyEgress : public egress::Source {
 public:
  explicit lazyEgress(std::string dir) : dir_(std::move(dir)) {}
  egress::Loaded Load() override;
  std::string Version() override;

 private:
  void open();
  std::string dir_;
  std::once_flag once_;
  std::shared_ptr<state::Store> docs_;
  std::unique_ptr<egress::Store> store_;
  std::optional<base::Error> err_;
};

// The nodes of this host's cluster membership (their addresses); none when
// this host is not a cluster member. Replaceable until the cluster file
// reader is in.
struct ClusterMembership {
  std::vector<std::string> addrs;
};
std::function<std::optional<ClusterMembership>()>& loadCluster();

std::function<std::vector<std::string>()> alwaysDirectHosts(std::string ch_addr);
std::function<egress::Ports()> protectedPorts(std::string ch_addr, std::string listen_addr);
// Readies the process-wide manager; once, before the command runs.
void installEgress();

}  // namespace orvanel::cmd
