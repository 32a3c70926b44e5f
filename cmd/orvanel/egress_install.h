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
#include "internal/logx/logx.h"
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
// this host is not a cluster member or its cluster file cannot be read.
struct ClusterMembership {
  std::vector<std::string> addrs;
};
std::optional<ClusterMembership> clusterAt(std::string_view root);
// clusterAt("/"); replaceable for tests.
std::function<std::optional<ClusterMembership>()>& loadCluster();

std::function<std::vector<std::string>()> alwaysDirectHosts(std::string ch_addr);
std::function<egress::Ports()> protectedPorts(std::string ch_addr, std::string listen_addr);
// The serve command's on-load function: the password-free copy
// <data>/egress-cache.json that ClickHouse's outbound configuration is
// rendered from; a failure warns and leaves the load alone.
std::function<void(const egress::Settings&)> egressCacheWriter(const std::string& data_dir,
                                                                std::shared_ptr<logx::Logger> log);
// Logs, when calls to the release server go through a proxy, which one.
void logReleaseRoute(egress::Manager& m, const logx::Logger& log);

// Readies the process-wide manager; once, before the command runs.
void installEgress();

}  // namespace orvanel::cmd
