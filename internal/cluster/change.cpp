/*
 * Turns a typed word into a change action and a finished plan into the text an operator reads.
 * Between the two sit small helpers that the planner's files share for addresses, times, node
 * kinds and replica health. Plan::Text builds on Plan::Title and adds a section for each list that
 * has entries. Nothing here does I/O or reads the clock.
 */
#include "internal/cluster/change.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/cluster/change_internal.h"

namespace orvanel::cluster {

base::Result<Action> ParseAction(std::string_view word) {
  // kActionJoin is left out on purpose of the list, so the word "join" is refused like any unknown
  // one.
  for (std::string_view a : {kActionDrain, kActionUndrain, kActionRemove, kActionSetAddress, kActionRemoveShard,
                             kActionBundleCancel}) {
    if (word == a) return Action(a);
  }
  return base::Failf("{} is not a change to a node: remove, drain, undrain or set-address", base::Quote(word));
}

std::string canonicalOr(std::string_view addr) {
  auto c = CanonicalAddr(addr);
  return c ? *c : std::string(addr);
}

std::string utcMinute(absl::Time t) { return absl::FormatTime("%Y-%m-%d %H:%M UTC", t, absl::UTCTimeZone()); }

// count must not be 0, as the remainder would be undefined. Hash 7 among 3 places gives 1.
size_t hashPick(uint64_t hash, size_t count) { return static_cast<size_t>(hash % static_cast<uint64_t>(count)); }

std::string kindOf(const Node& node) {
  // The order decides for a node with several roles: one with both witness and ingest counts as a
  // witness.
  for (std::string_view k : {kRoleData, kRoleWitness, kRoleIngest}) {
    if (node.HasRole(k)) return std::string(k);
  }
  return std::string(kRoleEngine);
}

bool inStep(const ChangeFacts& f, const std::string& node) {
  auto it = f.Replicas.find(node);
  // A node without a replica fact is not in step. A delay of exactly 30 still passes.
  return it != f.Replicas.end() && it->second.Answering && !it->second.ReadOnly && it->second.Delay <= kMaxBehind;
}

std::string Plan::Title() const {
  // Shard 0 and Keeper 0 mean none and are left out; a data node of shard 1 with Keeper 2 reads
  // "data, shard 1, Keeper 2".
  std::string desc = Kind;
  if (Shard != 0) desc += fmt::format(", shard {}", Shard);
  if (Keeper != 0) desc += fmt::format(", Keeper {}", Keeper);
  if (Action == kActionDrain) return fmt::format("Drain node {} ({})", Node, desc);
  if (Action == kActionUndrain) return fmt::format("Return node {} ({}) to service", Node, desc);
  if (Action == kActionSetAddress) {
    return fmt::format("Change node {}'s address ({}) from {} to {}", Node, desc, Addr, NewAddr);
  }
  if (Action == kActionRemoveShard) return fmt::format("Remove shard {} ({})", Shard, Node);
  if (Action == kActionBundleCancel) return fmt::format("Cancel the join bundle for {}", Addr);
  return fmt::format("Remove node {} ({})", Node, desc);
}

std::string Plan::Text() const {
  std::string out = Title() + "\n";
  if (!Refusals.empty()) {
    out += "\nRefused:\n";
    for (const Refusal& r : Refusals) out += fmt::format("  - {}\n    First: {}\n", r.Why, r.First);
  }
  auto bullets = [&](std::string_view heading, const std::vector<std::string>& items) {
    if (items.empty()) return;
    out += fmt::format("\n{}\n", heading);
    for (const std::string& i : items) out += fmt::format("  - {}\n", i);
  };
  bullets("What to do first:", First);
  if (!Steps.empty()) {
    // With refusals the steps are still listed, but worded as what would happen, since a refused
    // plan is not carried out.
    out += Refusals.empty() ? "\nWhat happens, in order:\n" : "\nWhat it would do, in order:\n";
    for (size_t i = 0; i < Steps.size(); ++i) out += fmt::format("  {}. {}\n", i + 1, Steps[i]);
  }
  bullets("Warnings:", Warnings);
  bullets("Afterwards:", Afterwards);
  return out;
}

}  // namespace orvanel::cluster
