// The change runner: one planned change to a running cluster (drain, undrain,
// remove, set-address), carried out step by step from a data or ingest node
// through the membership document, ClickHouse and the Keepers. A run is one
// changeRun; its methods are the machinery every step shares (numbered step
// lines, notes, clients of other nodes, Keeper commands, polling waits, the
// conditional membership edit and its application here), and the TLS and
// rebalance runs keep a changeRun of their own to reuse them.
//
//   ClusterChangeOptions o{.Action = "drain", .Node = "n2", .Actor = "cli:root"};
//   auto [res, st] = ClusterChange(ctx, "/", sys, o);
//   if (!st && base::Is(st.error(), kErrChangeRefused)) ...   // res.Plan says why
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/cluster/change.h"
#include "internal/cluster/keeper.h"
#include "internal/cluster/membership.h"
#include "internal/cluster/host/cluster_rebalance.h"
#include "internal/hostpaths/paths.h"
#include "internal/json/json.h"
#include "internal/state/store.h"

namespace orvanel::install {
class Sys;
}  // namespace orvanel::install

namespace orvanel::cluster::host {

// A run whose plan keeps refusals ends with it, wrapped with the first reason.
inline constexpr base::Kind kErrChangeRefused{"change_refused", "refused", base::Category::kConflict};

inline constexpr std::string_view kMembershipDoc = "cluster/membership.json";

// Empty hooks and durations mean the defaults.
struct ClusterChangeOptions {
  cluster::Action Action;
  std::string Node;  // the node; for remove-shard the shard; for bundle-cancel the address
  std::string Addr;  // set-address only
  bool DryRun = false;
  bool Force = false;
  std::string Actor;
  std::function<void(const cluster::Plan&)> Planned;
  // The plan the operator confirmed: a run whose own plan differs from it in
  // steps, refusals or warnings stops before its first step.
  std::optional<cluster::Plan> Confirmed;
  std::optional<ch::Client> Client;  // none: the installed client
  // A client of node at addr; none: DataNodeClientAt.
  std::function<base::Result<ch::Client>(const cluster::Node& node, const std::string& addr)> Open;
  // One keeper-client command against the Keeper at host; none: keeperClient.
  std::function<base::Result<std::string>(const base::Context&, const std::string& host,
                                          const std::string& command)>
      Keeper;
  // mntr at host:port; none: ProbeKeeperAt.
  std::function<base::Result<cluster::KeeperInfo>(const base::Context&, const std::string& hostport)> Probe;
  // Reachability of host:port; none: a connection through the egress dial, closed at once.
  std::function<base::Status(const base::Context&, const std::string& hostport)> Dial;
  // What reaches events_all in a shard removal's moves; empty: the statements themselves.
  ShardSQL Shards;
  // Called once a run that did not fail is audited, before its change
  // record is cleared: the commit to the configuration history, so that a
  // run killed before it leaves the record that makes its rerun finish.
  std::function<void()> Commit;
  absl::Duration Poll;  // zero or less: 2 s
  absl::Duration Wait;  // zero or less: 2 minutes
  std::function<absl::Time()> Now;
};

struct ClusterChangeResult {
  std::optional<cluster::Plan> Plan;  // none until planning succeeded
  bool Done = false;
  std::vector<std::string> Notes;
};
ORV_JSON_NAMED(ClusterChangeResult, "install.ClusterChangeResult", F("plan", &ClusterChangeResult::Plan),
               F("done", &ClusterChangeResult::Done), F("notes", &ClusterChangeResult::Notes, kOmitEmpty))

// <root>/etc/orvanel/.cluster-change.lock: held by a change run for its
// whole length, so that a later run on this host knows an earlier one ended.
std::string ChangeRunLock(const std::string& root);

// Renews a record in the membership every so often through a store of its
// own, so that no other run takes a live one for a run that went away:
// touch sets the renewal on a freshly read membership and says whether the
// record is still the run's (false: nothing is written). Ends with the
// object.
class membershipRenewer {
 public:
  membershipRenewer(std::unique_ptr<state::Store> st, std::string id,
                    std::function<bool(cluster::Membership&)> touch, absl::Duration every);
  ~membershipRenewer();
  membershipRenewer(const membershipRenewer&) = delete;
  membershipRenewer& operator=(const membershipRenewer&) = delete;

 private:
  void loop();
  void renew();

  std::unique_ptr<state::Store> st_;
  std::string id_;
  std::function<bool(cluster::Membership&)> touch_;
  absl::Duration every_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

// The only entry: reads, gathers, plans, stops on a dry run or a refusal, and
// otherwise runs the action's steps. The result comes back also with an error.
std::pair<ClusterChangeResult, base::Status> ClusterChange(const base::Context& ctx, const std::string& root,
                                                           install::Sys& sys, ClusterChangeOptions opt);

// Whether two plans carry the same steps, refusals and warnings.
bool samePlan(const cluster::Plan& a, const cluster::Plan& b);

// The store's membership and its version; another cluster's is an error.
base::Result<std::pair<std::string, cluster::Membership>> readMembership(state::Store& st,
                                                                         std::string_view cluster_id);

// A client of the node's ClickHouse at addr over HTTPS 8443, trusting the
// cluster CA and presenting this host's certificate; node plays no part.
base::Result<ch::Client> DataNodeClientAt(std::string_view root, std::string_view addr,
                                          const cluster::Node& node);
// A client of that node's ClickHouse over HTTPS (port 8443) that trusts only
// the cluster's CA and presents this host's certificate when asked, read
// again whenever the file changes. Opens no connection.
base::Result<ch::Client> DataNodeClient(std::string_view root, const cluster::Node& node);

// An error's first line, at most 200 bytes (then "...").
std::string shortErr(const base::Error& err);
std::string shortErr(std::string_view text);
// The text before the first line feed.
std::string firstLine(std::string_view text);
// A value inside ClickHouse SQL: a string literal, a line feed written \n.
std::string chString(std::string_view text);
// The server line of keeper id in a Keeper configuration: what follows
// "server.<id>=" up to the first ";" on the first line that begins so.
std::string serverLine(std::string_view config, int64_t id);
// Two server lines naming one host and port (IPv6 with or without brackets,
// any spelling of the address); two empty lines are the same.
bool sameServer(std::string_view a, std::string_view b);
// host:9234, the host in brackets when it holds a ":".
std::string peerAddr(std::string_view host);
// Whether a failed Keeper command says the session it went through ended
// before its answer came: the change may have gone through or not.
bool keeperAnswerLost(std::string_view text);
// Whether a refused reconfiguration says the quorum has no server of the
// new configuration in step with its leader (NewConfigNoQuorum): a Keeper
// just started that may be in step shortly.
bool keeperNotInStep(std::string_view text);
// Whether each Keeper of ask (id, address), its configuration read through
// config, lists Keeper id at want (a server line; "" for out of the
// quorum): the first that does not, as the error.
base::Status keepersList(const std::vector<std::pair<int64_t, std::string>>& ask, int64_t id, const std::string& want,
                         const std::function<base::Result<std::string>(const std::string& addr)>& config);

// (database, table) of the client's replicated tables that node replicates.
base::Result<std::vector<std::pair<std::string, std::string>>> sharedTables(const base::Context& ctx,
                                                                            const ch::Client& c,
                                                                            std::string_view node);
// The distinct Keeper paths of the client's replicated tables.
base::Result<std::vector<std::string>> replicaPaths(const base::Context& ctx, const ch::Client& c);

// One active part as its name says: the partition and the block range.
struct PartRange {
  std::string Partition;
  std::string Name;
  int64_t Min = 0;
  int64_t Max = 0;
};
// A part name "<partition>_<min>_<max>_<level>[_<mutation>]" of that partition.
std::optional<PartRange> parsePart(std::string_view partition, std::string_view name);
// The first part of have's owner whose block range the parts of by do not
// cover between them (same partition), or none.
std::optional<PartRange> uncovered(const std::vector<PartRange>& have, const std::vector<PartRange>& by);

// The events on one replica per host, its first volume's free and total
// bytes, and its events count.
base::Result<std::vector<cluster::HostFact>> shardHosts(const base::Context& ctx, const ch::Client& c);
base::Result<std::pair<int64_t, int64_t>> hotRoom(const base::Context& ctx, const ch::Client& c);
base::Result<int64_t> countEvents(const base::Context& ctx, const ch::Client& c);

struct changeRun {
  base::Context ctx = base::Context::Background();
  hostpaths::Paths p;
  install::Sys* sys = nullptr;
  ClusterChangeOptions opt;
  cluster::Local loc;
  std::optional<ch::Client> client;
  state::Store* st = nullptr;
  cluster::Plan plan;
  ClusterChangeResult res;
  int step = 0;
  cluster::ChangeFacts facts;
  bool noApply = false;
  // The membership's version the plan was made from: the run's first write
  // is conditional on it when nothing else was changed before it, so that
  // of two changes planned on one version only the first to write goes on.
  // A write that comes after a DETACH, a quorum change or a move is not: a
  // refusal there would leave the run half done. Empty (the TLS and
  // rebalance runs): no such condition.
  std::string planned;
  bool wrote = false, acted = false;
  // The change record this run wrote (none: it holds none), and whether it
  // took over the record of a run of the same change that stopped: its
  // steps then go on past what that run left done.
  std::optional<cluster::ChangeRecord> record;
  bool resuming = false;
  // A failure leaves the record as a kill does, for the rerun to go on: set
  // where what the run wrote reads as the change done without it (a drained
  // mark).
  bool keepRecord = false;

  // Fills the empty options with their defaults.
  void defaults();

  void next(std::string_view title);
  template <typename... A>
  void note(fmt::format_string<A...> f, A&&... a) {
    noteText(fmt::format(f, std::forward<A>(a)...));
  }
  void noteText(std::string text);
  template <typename... A>
  void info(fmt::format_string<A...> f, A&&... a) {
    infoText(fmt::format(f, std::forward<A>(a)...));
  }
  void infoText(std::string_view text);

  base::Result<ch::Client> open(const std::string& addr, const cluster::Node& node);
  base::Result<std::string> keeper(const base::Context& ctx, const std::string& host, const std::string& command);
  base::Result<cluster::KeeperInfo> probe(const base::Context& ctx, const std::string& hostport);
  base::Status dial(const base::Context& ctx, const std::string& hostport);
  // Runs check until it is done, pausing Poll, for Wait at most.
  base::Status waitFor(std::string_view what, const std::function<base::Result<bool>()>& check);

  cluster::ChangeFacts gather(const cluster::Membership& m);
  cluster::ReplicaFact replicaFact(const cluster::Node& node);
  cluster::ReplicaFact replicaFactOnce(const cluster::Node& node);
  // Edits a freshly read membership and writes it conditionally, again on a
  // lost race (six writes at most); applies it here unless noApply. The
  // run's first write, with planned set, is refused (kErrChangeRefused)
  // when the membership is no longer the plan's.
  base::Result<cluster::Membership> update(const std::function<base::Status(cluster::Membership&)>& edit);
  void applyHere(const cluster::Membership& m);
  // Writes the run's change record, as its first write (so conditional on
  // the plan's version), over a stopped run's record only.
  base::Status takeRecord();
  // Clears the record when it is still this run's; a failure is a note.
  void releaseRecord();
  base::Result<cluster::Node> target();
  std::map<std::string, ch::Client> engineNodes(const cluster::Membership& m);

  // Keeper quorum changes.
  base::Result<std::string> quorumHost(int64_t leave_out);
  base::Result<std::string> keeperConfig(const std::string& addr);
  base::Status keeperRemove(const cluster::Node& node);
  base::Status waitKeepers(int64_t id, const std::string& want);
  // The Keepers other than id that answered this run's probes.
  base::Result<std::vector<std::pair<int64_t, std::string>>> otherKeepers(int64_t id);
  // Sends one quorum change for Keeper id through the Keeper at host. When
  // its answer is lost with the connection (a leader that leaves drops the
  // session the change came through), the other Keepers' configuration
  // says whether it went through: want is id's server line after it, empty
  // for a removal.
  // what names the change in its errors.
  base::Status reconfigThrough(const std::string& host, const std::string& command, std::string_view what,
                               int64_t id, const std::string& want);
  base::Status keeperMove(const std::string& addr, const cluster::Node& node);

  // Drain, undrain, removal.
  base::Status drain(bool alone);
  // A drain that a stopped run wrote, from the step after its write on.
  base::Status drainWritten(const cluster::Node& x);
  // The drain's steps after its membership write.
  base::Status drainRest(const cluster::Node& x, const cluster::Membership& written, bool alone);
  base::Status undrain();
  base::Status remove();
  void waitListed(const std::string& addr, bool listed, const cluster::Membership& m);
  // removing: a removal, which needs a twin in service and in step.
  base::Status syncTwins(const cluster::Node& x, const cluster::Membership& m, bool removing);
  base::Status retireReplicas(const cluster::Node& x);
  void recordsGone(const cluster::Node& x);
  // Removes the node records (the store's and Keeper's) of nodes m no
  // longer names: a removal killed after its membership write leaves them,
  // and no rerun of it reaches them. Failures are notes.
  void strayRecords(const cluster::Membership& m);

  // Address change.
  base::Status setAddress();
  base::Status localFirst();
  base::Status checkAt(const std::string& addr, const cluster::Node& x);
  base::Status registeredAt(const std::string& addr, const cluster::Node& x);
  base::Status registeredAndRecorded(const std::string& addr, const cluster::Node& x);

  // Shard removal and bundle cancellation.
  std::optional<cluster::ShardFacts> shardFacts(std::string_view arg, const cluster::Membership& m);
  // A replica of the shard in step and its node's name, or why there is none.
  std::pair<std::optional<std::pair<ch::Client, std::string>>, std::string> shardReplica(int64_t shard,
                                                                                        const cluster::Membership& m);
  base::Status removeShard();
  void waitWeight(int64_t shard, const cluster::Membership& m);
  base::Status moveShard(int64_t shard);
  base::Status cancelBundle();
  // Fills facts.JoinVoter for the reservation of addr through the Keepers.
  void joinVoter(std::string_view addr, const cluster::Membership& m);
  void waitAdmitted(const std::string& addr, const cluster::Membership& m);

  const cluster::ReplicaFact* fact(std::string_view name) const;
  bool answering(std::string_view name) const;
};

}  // namespace orvanel::cluster::host
