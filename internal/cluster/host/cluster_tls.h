// A witness's certificate bundle: a data or ingest node issues the witness
// Keeper's certificate from the cluster CA into one root-only file, which the
// operator carries to the witness and installs there.
//
//   auto path = WriteWitnessBundle(root, sys, "w1", absl::Now(), local);  // on a data node
//   auto details = InstallWitnessBundle(ctx, root, sys, *path, version);    // on the witness
//
// Also the TLS run record: one run of the cluster TLS commands, its probes of
// the nodes, the write monitor that measures each phase's pause, the facts the
// planner is given and the Keeper lead hand-off.
//
//   ClusterTLSResult res;
//   auto run = ORV_TRY(openTLSRun(ctx, root, sys, &res, opt));
//   auto facts = run->gather(m);
//   auto [reached, words] = run->shows(node, 2);
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/cluster/keeper.h"
#include "internal/cluster/membership.h"
#include "internal/cluster/tls.h"
#include "internal/hostpaths/paths.h"
#include "internal/localca/ca.h"
#include "internal/cluster/host/cluster_change.h"
#include "internal/cluster/host/cluster_tls_files.h"
#include "internal/json/json.h"
#include "internal/state/store.h"

namespace orvanel::install {
class Sys;
}  // namespace orvanel::install

namespace orvanel::cluster::host {

struct TLSBundle {
  std::string Cluster;
  std::string Node;
  std::string Cert;
  std::string Key;
  std::string CA;
  std::string Made;  // RFC 3339 in UTC, to the second
};
ORV_JSON_NAMED(TLSBundle, "install.TLSBundle", F("cluster", &TLSBundle::Cluster),
               F("node", &TLSBundle::Node), F("cert", &TLSBundle::Cert), F("key", &TLSBundle::Key),
               F("ca", &TLSBundle::CA), F("made", &TLSBundle::Made))

// <root>/root/tls-<witness>.json
std::string WitnessBundlePath(const std::string& root, const std::string& witness);

// Writes the witness's bundle (0600, root) and gives its path.
base::Result<std::string> WriteWitnessBundle(const std::string& root, install::Sys& sys, const std::string& witness,
                                             absl::Time made, const cluster::Local& local);

// Records the installed witness in Keeper; a failure is only a warning.
using WitnessRecorder = std::function<base::Status(const base::Context&, const std::string& root, install::Sys&,
                                                   const std::string& version, const cluster::Local&)>;

// Installs a bundle on this witness: every check passes before anything is
// written; the bundle is removed afterwards (not in a rehearsal).
base::Result<localca::CertDetails> InstallWitnessBundle(const base::Context& ctx, const std::string& root,
                                                        install::Sys& sys, const std::string& bundle,
                                                        const std::string& version,
                                                        const WitnessRecorder& record = nullptr);

// ---- the TLS run record ----

// Empty hooks and durations mean the defaults.
struct ClusterTLSOptions {
  bool Enable = false;
  bool All = false;
  std::string Step;
  bool DryRun = false;
  std::string Actor;
  std::function<void(const cluster::TLSPlan&)> Planned;
  std::function<bool(const cluster::TLSPlan&)> Confirm;
  std::optional<ch::Client> Client;  // none: the installed client
  absl::Duration Poll;               // zero or less: 2 s
  absl::Duration Wait;               // zero or less: 180 s
  absl::Duration FlipLead;           // zero or less: per phase, 30 s or 80 s
  std::function<absl::Time()> Now;   // none: the system clock
  // The undo and the step's clean-up run under this context, not the run's,
  // so that an interrupt ends the phase under way and the step is still
  // taken back. None: Background() bounded by the phases' waits. The command
  // hands in one that only a second interrupt ends.
  std::optional<base::Context> Cleanup;
};

// The write pause of one phase.
struct TLSPause {
  std::string Step;
  std::string Phase;
  absl::Duration Cluster;
  std::map<std::string, absl::Duration> Nodes;

  // "a 0.5 s, b 4.0 s; the longest time no node took a write was ..."
  std::string Describe() const;
};
// Durations as whole milliseconds, the remainder dropped.
json::Value ToJSON(const TLSPause& p);
base::Status FromJSON(const json::Value& v, TLSPause* p);

struct ClusterTLSResult {
  std::vector<cluster::TLSPlan> Plans;
  std::vector<std::string> Done;
  std::vector<TLSPause> Pauses;
  bool RolledBack = false;
  std::vector<std::string> Notes;
  std::vector<std::string> Bundles;
};
ORV_JSON_NAMED(ClusterTLSResult, "install.ClusterTLSResult", F("plans", &ClusterTLSResult::Plans),
               F("done", &ClusterTLSResult::Done, kOmitEmpty),
               F("pauses", &ClusterTLSResult::Pauses, kOmitEmpty),
               F("rolled_back", &ClusterTLSResult::RolledBack, kOmitEmpty),
               F("notes", &ClusterTLSResult::Notes, kOmitEmpty),
               F("bundles", &ClusterTLSResult::Bundles, kOmitEmpty))

// The longest stretch between from and to with no time of the list (times
// ascending); measured from the last time at or before from.
absl::Duration longestGap(const std::vector<absl::Time>& times, absl::Time from, absl::Time to);

// Writes to every engine's ClickHouse about twice a second for one step and
// keeps when each write went through.
class writeMonitor {
 public:
  writeMonitor() = default;
  writeMonitor(const writeMonitor&) = delete;
  writeMonitor& operator=(const writeMonitor&) = delete;
  ~writeMonitor() { stop(); }

  // Ends every writer and returns once all have ended.
  void stop();
  // Cluster and Nodes of the phase from..to; Step and Phase left empty.
  TLSPause pause(absl::Time from, absl::Time to);

  base::Context::CancelFunc cancel;
  std::vector<std::thread> wg;
  std::mutex mu;
  std::map<std::string, std::vector<absl::Time>> ok;  // guarded by mu
};

// One writer per engine of m that a client can be made for.
std::unique_ptr<writeMonitor> startWriteMonitor(const base::Context& ctx, const std::string& root,
                                                const ch::Client& client, const cluster::Local& local,
                                                const cluster::Membership& m);

// A TCP connection within 2 s (or the context's deadline), closed at once.
bool dialOK(const base::Context& ctx, const std::string& addr);

// Release numbers in their order, other texts as text.
bool tlsVersionLess(std::string_view a, std::string_view b);

// A witness that runs no ClickHouse.
bool witnessOnly(const cluster::Node& n);

struct tlsRun {
  base::Context ctx = base::Context::Background();
  hostpaths::Paths p;
  install::Sys* sys = nullptr;
  ClusterTLSOptions opt;
  cluster::Local loc;
  std::optional<ch::Client> client;
  std::unique_ptr<state::Store> st;  // the caller closes it
  ClusterTLSResult* res = nullptr;
  ClusterTLSConfig conf;
  ClusterTLSConfig bare;  // conf without the client certificate
  std::unique_ptr<writeMonitor> mon;
  changeRun change;
  cluster::Membership before;

  template <typename... A>
  void note(fmt::format_string<A...> f, A&&... a) {
    noteText(fmt::format(f, std::forward<A>(a)...));
  }
  void noteText(std::string text);
  // The change runner's conditional edit, again every 2 s for 2 minutes of
  // the system clock (once in a rehearsal); the written copy becomes loc's.
  // While guarded, every read the edit is made on must hold the step's own
  // parts as loc has them (see tlsStepMoved): another writer's change to
  // anything else is kept and the edit made over it, a change to those
  // parts refuses the write at once (kErrTLSRefused) and is not retried.
  base::Result<cluster::Membership> update(const std::function<base::Status(cluster::Membership&)>& edit);
  // Set while a step's phases go forward (not while it is undone).
  bool guarded = false;

  // Probes; every network failure becomes a false, a "not yet" or a phrase.
  // A level shows only on answers: a probe that times out or fails never
  // stands for a port closed or a certificate not asked for.
  base::Result<cluster::KeeperInfo> probe(const base::Context& c, const cluster::Node& n);
  bool refusesBare(const base::Context& c, const cluster::Node& n);
  // Whether a client offering no certificate is refused (true) or let in;
  // an error when the node did neither.
  base::Result<bool> bareAnswer(const base::Context& c, const cluster::Node& n);
  base::Result<localca::CertDetails> peerCert(const base::Context& c, const cluster::Node& n);
  std::pair<bool, std::string> shows(const cluster::Node& n, cluster::TLSLevel target);
  // The first of levels that the node shows on one look (each probe made
  // once), and its words; none, and the first level's words, when it shows
  // none of them.
  std::pair<std::optional<cluster::TLSLevel>, std::string> showsOne(const cluster::Node& n,
                                                                    const std::vector<int64_t>& levels);
  base::Result<ch::Client> open(const cluster::Node& n);
  base::Status waitClients(bool clients);
  base::Status waitHealthy(const cluster::TLSPhase& phase);
  base::Status writeOnce(const base::Context& c);

  // Facts for the planner; never fails.
  cluster::TLSFacts gather(const cluster::Membership& m);
  // Moves the Keeper lead off a Keeper the phase restarts; never fails.
  void handOffLead(const cluster::TLSPhase& phase);

  // The step runner. one gives whether the run is finished.
  std::pair<bool, base::Status> one();
  base::Status runStep(const cluster::TLSPlan& plan);
  base::Status runPhase(const cluster::TLSPhase& phase, const cluster::TLSPlan& plan);
  // Why the phase must not go on ("" when it may).
  std::string lastLook(const cluster::TLSPhase& phase, absl::Time at);
  base::Status confirm(absl::Time at);
  void waitAvoided(const std::vector<std::string>& names, absl::Time at, bool flip);
  base::Status waitNode(cluster::TLSLevel target, bool restart, absl::Duration wait, const cluster::Node& n);
  base::Result<std::string> witnessBundle(const std::string& witness);
  base::Status undo(const cluster::Membership& before, const cluster::TLSPlan& plan);
  // Over a step record that stopped: each node's level becomes the one it
  // shows (nothing restarts), so that the plan starts from what runs. A node
  // that shows no level is waited for (opt.Wait); still none, the take-over
  // is refused and the record stays as it was.
  base::Status takeOver(const cluster::Membership& m);

  // The context the undo and the clean-up run under (the run's own may have
  // ended); set by ClusterTLS.
  base::Context cleanupBase = base::Context::Background();
  // Set while the run holds TLSRunLock: no other run of the steps is alive
  // on this host, so a record of this node's is a stopped run's.
  bool ownEnded = false;
};

// Renews the running step's record ("renewed") every so often through a
// store of its own, so that the leader never takes a live phase for one
// whose runner went away. Ends with the object.
class tlsStepRenewer : public membershipRenewer {
 public:
  tlsStepRenewer(std::unique_ptr<state::Store> st, std::string id, std::string self, absl::Time started,
                 absl::Duration every = absl::Seconds(60));
};

// Why a step that last wrote (or read) was may not write over now: a node
// or a level, the Keeper clients' port, the step's record or its phase, or a
// change record moved; "" when only other parts did (a renewal, a witness's
// or a join's entries), over which the step's edit is made again.
std::string tlsStepMoved(const cluster::Membership& was, const cluster::Membership& now);

// Keeps of each phase only the nodes that are in both memberships with
// different levels; a phase left without nodes is dropped.
std::vector<cluster::TLSPhase> onlyMoved(const std::vector<cluster::TLSPhase>& phases,
                                         const cluster::Membership& current, const cluster::Membership& before);

// Opens a run on this data or ingest node: the cluster file, the client, the
// state store and the TLS configurations. opt must have Poll, Wait and Now set.
base::Result<std::unique_ptr<tlsRun>> openTLSRun(const base::Context& ctx, const std::string& root, install::Sys& sys,
                                                 ClusterTLSResult* res, ClusterTLSOptions opt);

// ---- the step runner, the status and the rotation ----

// A step refused by its plan or by an out-of-date preview; the operator
// declining a step.
inline constexpr base::Kind kErrTLSRefused{"tls_refused", "refused", base::Category::kConflict};
inline constexpr base::Kind kErrTLSCancelled{"tls_cancelled", "cancelled", base::Category::kConflict};

// Runs the next TLS step (every step that way with All) on this data or
// ingest node. The result holds what was done also when the run fails.
std::pair<ClusterTLSResult, base::Status> ClusterTLS(const base::Context& ctx, const std::string& root,
                                                     install::Sys& sys, ClusterTLSOptions opt);

// Where the cluster stands: both plans from one gathering of facts. The
// command prints it, or encodes it with the keys "disable", "enable",
// "nodes", "rotated", "step" and "summary".
struct ClusterTLSStatusResult {
  cluster::Local Local;  // this host's, with the membership the store holds
  cluster::TLSPlan Enable;
  cluster::TLSPlan Disable;
  cluster::TLSFacts Facts;
};
base::Result<ClusterTLSStatusResult> ClusterTLSStatus(const base::Context& ctx, const std::string& root,
                                                      install::Sys& sys,
                                                      std::optional<ch::Client> client = std::nullopt);

// Records a rotation time, waits until every node above plain presents a
// certificate issued after it and writes a bundle for each witness above
// plain. The paths written, also beside an error.
std::pair<std::vector<std::string>, base::Status> ClusterTLSRotate(const base::Context& ctx, const std::string& root,
                                                                   install::Sys& sys, const std::string& actor,
                                                                   std::optional<ch::Client> client = std::nullopt);

// <root>/etc/orvanel/.cluster-tls.lock: held by a run of the steps for its
// whole length, so that a later run on this host knows an earlier one ended.
std::string TLSRunLock(const std::string& root);

// The document a check write goes to: "cluster/tls-check/<name>.json".
std::string tlsCheckDoc(std::string_view name);

}  // namespace orvanel::cluster::host
