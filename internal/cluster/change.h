// Change plans: what a change to the cluster's nodes would do, what refuses
// it and what the operator does before and after. The planner is pure: facts
// in, plan out, no I/O and no clock; the runner gathers the facts, shows the
// plan and carries out only a plan without refusals.
//
//   auto action = cluster::ParseAction("drain");
//   auto plan = cluster::PlanChange(*action, "web-02", "", facts);
//   if (!plan) return plan.error();            // a bad argument: no plan at all
//   std::cout << plan->Text();                 // what the operator reads
//   json::Marshal(*plan);                      // what the operations page reads
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/cluster/change_shard.h"
#include "internal/cluster/joins.h"
#include "internal/cluster/keeper.h"
#include "internal/cluster/membership.h"
#include "internal/cluster/refusal.h"
#include "internal/json/json.h"

namespace orvanel::cluster {

// One of the six change words.
using Action = std::string;
// A change's run renews its record this often; another host reads a record
// not renewed for kChangeSilent as a run that stopped (killed, or its host
// cut off), though it waits longer before taking it over.
inline constexpr absl::Duration kChangeRenewEvery = absl::Seconds(10);
inline constexpr absl::Duration kChangeSilent = absl::Seconds(45);

inline constexpr std::string_view kActionDrain = "drain";
inline constexpr std::string_view kActionUndrain = "undrain";
inline constexpr std::string_view kActionRemove = "remove";
inline constexpr std::string_view kActionSetAddress = "set-address";
inline constexpr std::string_view kActionRemoveShard = "remove-shard";
inline constexpr std::string_view kActionBundleCancel = "bundle-cancel";
// Not a change word: the change record of a node's join while its Keeper
// is in the quorum and the membership does not list it yet.
inline constexpr std::string_view kActionJoin = "join";

// The word exactly as one of the six (nothing trimmed, case and all).
base::Result<Action> ParseAction(std::string_view word);

// The preview and the record of one change.
struct Plan {
  cluster::Action Action;
  std::string Node;
  std::string Kind;
  std::string Addr;
  std::string NewAddr;
  int64_t Shard = 0;
  int64_t Keeper = 0;
  bool This = false;
  bool Drained = false;
  bool Answering = false;
  std::vector<std::string> Steps;
  std::vector<Refusal> Refusals;
  std::vector<std::string> Warnings;
  std::vector<std::string> First;
  std::vector<std::string> Afterwards;
  int64_t KeepersBefore = 0;
  int64_t KeepersAfter = 0;
  std::optional<ShardMove> Move;
  std::optional<BundleView> Bundle;

  // The one-line title.
  std::string Title() const;
  // What the operator reads, ending with a line feed.
  std::string Text() const;
};

// One Keeper's answer to its monitoring request.
struct KeeperFact {
  bool Answering = false;  // in the quorum: leader, follower or standalone
  std::string State;
  std::string Error;
};

// What the planner knows of the cluster; gathered by the runner.
struct ChangeFacts {
  cluster::Membership Membership;  // as Parse gives it
  std::string This;
  std::map<int64_t, KeeperFact> Keepers;        // by Keeper id; none: not answering
  std::map<std::string, ReplicaFact> Replicas;  // by node name; none: not asked
  std::string Leader;
  std::optional<UpgradeRound> Round;
  std::vector<std::string> Rebalancing;           // hosts the rebalance journal still lists, sorted
  std::map<std::string, int64_t> RebalanceFrom;   // host to the shard it moves from
  std::vector<std::string> RebalanceTwice;        // of those, the hosts whose copy was sent twice and fell short
  std::map<std::string, absl::Time> Seen;         // when each engine last recorded itself
  absl::Time Now;
  bool Force = false;
  std::optional<ShardFacts> Shard;  // remove-shard only
  // bundle-cancel only: the reservation's Keeper id when the quorum holds it
  // and no node of the membership has it (a join with the bundle that
  // stopped after its Keeper joined), else 0; why the quorum was not asked.
  int64_t JoinVoter = 0;
  std::string JoinVoterUnread;
  // This host holds the change runs' lock: a record of this node's is a
  // run that ended, whatever its renewal says.
  bool OwnRunEnded = false;
};

// The record's command as typed: "cluster remove n4", "cluster set-address
// n2 10.0.0.9", "cluster bundle --cancel 10.0.0.7".
std::string ChangeCommand(const ChangeRecord& r);
// Whether two instants are one as the membership document keeps them: to
// the nanosecond, all its text holds, so that a time read back is the one a
// run wrote.
bool SameInstant(absl::Time a, absl::Time b);
// Whether a and b are one run's record: the same node and start
// (SameInstant), whatever its renewal (a run that takes a record over writes
// its own start).
bool SameRecord(const ChangeRecord& a, const ChangeRecord& b);
// Whether the record's run is alive: another node's until 5 minutes after
// its last renewal, this node's while the lock is held (3 minutes after its
// renewal when the lock was not asked).
bool ChangeRunLive(const ChangeRecord& r, const ChangeFacts& f);
// Whether the membership holds the record of this same change, its run
// gone: a run of it takes the record over and goes on from there, also past
// the membership write that a run killed after it left done.
// Why a join's membership write may not go on beside what m holds: another
// change's record (a stopped run of this node's own join is taken over) or
// a TLS step, named. None: it may.
std::optional<std::string> JoinRefusal(const Membership& m, std::string_view node, absl::Time now);
bool ResumesChange(std::string_view action, std::string_view target, std::string_view new_addr,
                   const ChangeFacts& f);
// Whether the cancel of the bundle for addr takes out Keeper keeper, the
// voter a join with it added: the quorum holds it (f.JoinVoter) and no join
// with the bundle runs, which takes it out itself once it finds its token
// gone.
bool CancelTakesVoter(const ChangeFacts& f, std::string_view addr, int64_t keeper);
// The Keeper id the cancelled bundle for addr had reserved, when no node
// and no reservation holds it now: the voter a join with it may have left
// in the quorum (a join that ran beside the cancel keeps its voter to take
// out itself, and may stop first). 0: none, or an older record without it.
int64_t CancelledKeeper(const Membership& m, std::string_view addr);
// The run of a join with the bundle for addr that the membership's record
// shows alive, if any.
const ChangeRecord* LiveJoinOf(const ChangeFacts& f, std::string_view addr);

// The one entry of the planner. target is the node's name, the shard for
// remove-shard, the bundle's address for bundle-cancel; new_addr serves
// set-address only. Fails only on a bad argument.
base::Result<Plan> PlanChange(const Action& action, std::string_view target, std::string_view new_addr,
                              const ChangeFacts& facts);

ORV_JSON_NAMED(Plan, "cluster.Plan", F("action", &Plan::Action), F("node", &Plan::Node), F("kind", &Plan::Kind),
               F("addr", &Plan::Addr), F("new_addr", &Plan::NewAddr, kOmitEmpty),
               F("shard", &Plan::Shard, kOmitEmpty), F("keeper", &Plan::Keeper, kOmitEmpty),
               F("this", &Plan::This, kOmitEmpty), F("drained", &Plan::Drained, kOmitEmpty),
               F("answering", &Plan::Answering), F("steps", &Plan::Steps, kNullIfEmpty),
               F("refusals", &Plan::Refusals, kOmitEmpty), F("warnings", &Plan::Warnings, kOmitEmpty),
               F("first", &Plan::First, kOmitEmpty), F("afterwards", &Plan::Afterwards, kOmitEmpty),
               F("keepers_before", &Plan::KeepersBefore, kOmitEmpty),
               F("keepers_after", &Plan::KeepersAfter, kOmitEmpty), F("move", &Plan::Move, kOmitEmpty),
               F("bundle", &Plan::Bundle, kOmitEmpty))

}  // namespace orvanel::cluster
