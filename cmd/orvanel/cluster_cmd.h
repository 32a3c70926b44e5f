// The cluster command: `orvanel cluster <word> [flags]`, one flag set for
// every word but tls, the runner (a rehearsal when --root is not "/"), the
// root check and the question before init and join. The operations of the
// rooms not built into this executable yet come through one hand-over table;
// until a row is filled its word fails with "cluster %s: this build has no %s
// yet".
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/orvanel/cmd.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cluster/joins.h"
#include "internal/cluster/membership.h"
#include "internal/hostpaths/paths.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"

namespace orvanel::state {
class Store;
}

namespace orvanel::cmd {

base::Status clusterCmd(const Args& args);

// Asks on standard error and reads one line of standard input: yes exactly
// when its first word is y or yes in any case.
bool confirmStderr(std::string_view question);
// Where a file named by --out goes: as given, or in a rehearsal, when it is
// not under the root already, the same path under the root, so that a
// rehearsal writes nothing outside it. A link or a directory there is refused.
base::Result<std::string> outTarget(std::string_view root, bool rehearsal, const std::string& out);
// The answer a line gives.
bool confirmedBy(std::string_view line);

// Every flag of the command, whichever word uses it.
struct clusterFlags {
  std::string root, addr, forAddr, name, cluster, out, bundle, request, node, step, version, cancel, host, profile;
  std::string keeperIdentity;  // witness-sync: a data node's keeper-client.xml
  bool noBackup = false, witness = false, newShard = false, ingest = false, dryRun = false, json = false,
       force = false, yes = false;
  int64_t shard = 0;
};

// One run of a word, as the operations handed over get it.
struct clusterRun {
  const base::Context* ctx = nullptr;
  std::string root;  // cleaned
  install::Sys* sys = nullptr;
  const clusterFlags* flags = nullptr;
  std::string word;
  Args args;  // the positional arguments after the word
  std::function<base::Status(std::string_view reason)> requireRoot;
};

// What a join is given and gives back.
struct clusterJoinRequest {
  cluster::Bundle Bundle;
  std::string Addr, Name, Profile, Version, Actor;
  bool Witness = false;
  bool AddShard = false;
  std::ostream* Out = nullptr;  // progress lines
};
struct clusterJoinOutcome {
  cluster::Local Local;
  int64_t KeeperID = 0;
  int64_t Shard = 0;
  bool NewShard = false;
  std::vector<std::string> Tables;
};
// What a rebalance reports: the shards, the moves listed, those made.
struct rebalanceOutcome {
  int64_t Shards = 0;
  int64_t Moves = 0;
  int64_t Moved = 0;
};

// The change words' and the rebalance's operations (cluster_change_cmd.cpp).
base::Status clusterChangeRow(const clusterRun& r, std::string_view action, const Args& args);
std::pair<rebalanceOutcome, base::Status> clusterRebalanceRow(const clusterRun& r);

// `cluster tls`, handed every argument after "tls" (cluster_tls_cmd.cpp).
base::Status clusterTLSCmd(const Args& args);

struct clusterHandOver {
  std::function<base::Status(const Args&)> tls = clusterTLSCmd;
  // remove, remove-shard, drain, undrain, set-address and bundle-cancel.
  std::function<base::Status(const clusterRun&, std::string_view action, const Args& args)> change = clusterChangeRow;
  std::function<std::pair<rebalanceOutcome, base::Status>(const clusterRun&)> rebalance = clusterRebalanceRow;
  std::function<std::pair<clusterJoinOutcome, base::Status>(const clusterRun&, const clusterJoinRequest&)> join;
  std::function<base::Status(const clusterRun&)> status;
  std::function<base::Status(const clusterRun&)> witnessRelay;
  std::function<base::Status(const clusterRun&)> witnessRun;
  // A witness's version record in Keeper: written or not.
  std::function<std::pair<bool, base::Status>(const clusterRun&, const cluster::Local&)> recordWitnessSelf;
  // A pending upgrade request for this witness: the line saying what it did.
  std::function<std::pair<std::string, base::Status>(const clusterRun&, const cluster::Local&)> witnessTakeRequest;
};
// The table the words read; tests put operations of their own in.
clusterHandOver& clusterHandOvers();
// The join and status rows (cluster_join_row.cpp).
void fillJoinRows(clusterHandOver& table);
// `cluster status` (cluster_status.cpp).
base::Status clusterStatus(const clusterRun& r);
// Its line on a rebalance that stopped part-way, "" when none did.
std::string rebalanceStatusLine(state::Store& store);
// What the membership in Keeper holds that this host's file does not yet,
// as its note says it: "n3 drained; a drain of n3 under way".
std::string membershipDifference(const cluster::Membership& file, const cluster::Membership& keeper);

// The long operations' log: on standard error whatever --verbose says, and
// in the install log under title when one is given.
class longLog {
 public:
  longLog(install::Sys& sys, const hostpaths::Paths& p, std::string_view title) : sys_(sys), first_(sys.log) {
    sys_.log = &log_;
    if (!title.empty()) {
      log_.Open(p.InstallLog(), title);
      opened_ = true;
    }
  }
  ~longLog() { sys_.log = first_; }
  longLog(const longLog&) = delete;
  longLog& operator=(const longLog&) = delete;
  base::Status Finish(base::Status st) {
    if (opened_) log_.Finish(st);
    return st;
  }

 private:
  install::Sys& sys_;
  install::Log* first_;
  install::Log log_{&std::cerr};
  bool opened_ = false;
};

}  // namespace orvanel::cmd
