// The parts of the change planner that its files share and its tests reach.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/cluster/change.h"

namespace orvanel::cluster {

// How far behind a replica may be and still be in step, in seconds.
inline constexpr int64_t kMaxBehind = 30;

// An address in its canonical text, or as written when it has none.
std::string canonicalOr(std::string_view addr);
// A time in the UTC minute form: "2026-03-01 14:05 UTC".
std::string utcMinute(absl::Time t);
// The position a hash picks among count places: the unsigned remainder.
size_t hashPick(uint64_t hash, size_t count);
// The node's kind: the first of data, witness, ingest it holds, else engine.
std::string kindOf(const Node& node);
// In step: answering, writable and no more than 30 s behind.
bool inStep(const ChangeFacts& f, const std::string& node);

// The step of a cancel run again that takes out Keeper id, which a join
// with the cancelled bundle for addr left in the quorum.
std::string leftVoterStep(std::string_view addr, int64_t id);

// The shared checks, each giving its refusals in a fixed order.
std::vector<Refusal> commonRefusals(std::string_view action, const ChangeFacts& f, const Node& node);
// The rebalance refusal's words for the hosts whose copy was sent twice and
// fell short ("" without any), and its fix, which for those is by hand.
std::string twiceText(const ChangeFacts& f);
std::string rebalanceFix(const ChangeFacts& f);
std::vector<Refusal> shardRefusals(std::string_view verb, const ChangeFacts& f, const Node& node);
struct KeeperCheck {
  std::vector<Refusal> refusals;
  int64_t before = 0;
  int64_t after = 0;
};
KeeperCheck keeperRefusals(std::string_view verb, const ChangeFacts& f, const Node& node);
std::vector<Refusal> engineHeard(const ChangeFacts& f, const Node& node);
std::vector<std::string> keeperCountWarnings(int64_t after, bool touched);
// What the membership's change record says to a plan: a live run refuses
// it, a stopped run of another change refuses it (--force passes), a stopped
// run of this same change is a warning, as the plan goes on from there.
void changeRecordRefusals(Plan* p, std::string_view action, std::string_view target, std::string_view new_addr,
                          const ChangeFacts& f);

// The node planners and their pieces.
std::vector<std::string> twinNames(const Membership& m, const Node& node);
std::vector<std::string> drainSteps(const std::vector<std::string>& twins, const ChangeFacts& f, const Node& node);
std::string keeperRemoveStep(const ChangeFacts& f, const Node& node);
// written: a run that stopped wrote the drain, and the steps after it go on.
void planDrain(Plan* p, const ChangeFacts& f, const Node& node, bool written = false);
void planRemove(Plan* p, const ChangeFacts& f, const Node& node);
base::Status planSetAddress(std::string_view new_addr, Plan* p, const ChangeFacts& f, const Node& node);

// The shard and bundle planners.
base::Result<Plan> planRemoveShard(const ChangeFacts& f, std::string_view arg);
base::Result<Plan> planCancelBundle(const ChangeFacts& f, std::string_view arg);
std::string unfitList(const std::vector<Node>& nodes, const ChangeFacts& f);

}  // namespace orvanel::cluster
