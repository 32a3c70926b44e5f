// Statements ON CLUSTER through the Keeper, as a server's distributed DDL
// queue runs them: the server a client asks writes the statement, without
// its ON CLUSTER clause, as a task under <distributed_ddl><path> naming every
// host of the cluster (<remote_servers>), each host's worker runs the tasks
// that name it and writes its outcome under the task's finished/, and the
// asking server answers a row per host once all have (or the task's time
// is up). An ALTER or OPTIMIZE of a replicated table runs on one replica of
// each shard: its log carries it to the others.
//
//   DdlQueue q(keeper, macros, run, once_per_shard);
//   q.Start();
//   auto hosts = q.Enqueue("orvanel", {.query = "CREATE TABLE t ...", .database = "db"}, 180s);
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "standins/clickhouse/replication.h"
#include "standins/clickhouse/sql.h"
#include "standins/clickhouse/zookeeper.h"

namespace orvanel::chstandin {

// Where ON CLUSTER <name> stands in a statement: the clause's first byte,
// the byte after it, and the cluster's name. nullopt when the statement has
// none (the clause comes before the statement's columns, query or body).
struct OnCluster {
  size_t begin = 0, end = 0;
  std::string cluster;
};
std::optional<OnCluster> FindOnCluster(const std::vector<sql::Token>& tokens);

// Whether host:port of a cluster names this server: an address of this
// machine (or its name) at its tcp_port or tcp_port_secure.
bool IsThisHost(const Macros& macros, std::string_view host_port);

struct DdlTask {
  std::string query;     // without ON CLUSTER
  std::string database;  // the asking client's, for names it left unqualified
  std::string user;
  std::vector<std::pair<std::string, std::string>> settings;
};

// A host's outcome: status 0, or the error's code with its text.
struct DdlStatus {
  std::string host;
  int port = 0;
  int status = 0;
  std::string error;
};

class DdlQueue {
 public:
  // Runs a task's statement here: 0 and "", or the error's code and text.
  using Run = std::function<std::pair<int, std::string>(const DdlTask& task)>;
  // Whether the statement runs on one replica of each shard (an ALTER of a
  // table replicated here).
  using OncePerShard = std::function<bool(const DdlTask& task)>;

  DdlQueue(KeeperConfig keeper, Macros macros, Run run, OncePerShard once);
  ~DdlQueue();
  DdlQueue(const DdlQueue&) = delete;
  DdlQueue& operator=(const DdlQueue&) = delete;

  void Start();
  bool Knows(const std::string& cluster) const { return macros_.clusters.contains(cluster); }
  // Writes the task for every host of the cluster and waits until each has
  // run it, at most limit. The statuses of those that did; with timed_out
  // set when some had not (the task stays, and they run it later).
  struct Outcome {
    std::string task;  // its Keeper path
    std::vector<DdlStatus> done;
    size_t hosts = 0;
    size_t active = 0;  // of those not done, how many were running it
    bool timed_out = false;
  };
  base::Result<Outcome> Enqueue(const std::string& cluster, const DdlTask& task, std::chrono::milliseconds limit);

 private:
  void Loop(std::stop_token stop);
  // Runs the tasks that name this host and that it has not finished.
  base::Status Pass(_zhandle* zh, std::stop_token stop);
  base::Result<std::shared_ptr<KeeperSession>> Session();

  KeeperConfig keeper_;
  Macros macros_;
  Run run_;
  OncePerShard once_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<KeeperSession> session_;  // guarded by mu_; the worker's and Enqueue's
  std::set<std::string> finished_;          // tasks done or not for this host; the worker's alone
  uint64_t wakes_ = 0;                      // guarded by mu_
  std::jthread worker_;
};

}  // namespace orvanel::chstandin
