// The planners of a shard removal and of a join bundle's cancellation, and
// the number and text forms the change plans share.
#include "internal/cluster/change_shard.h"

#include <algorithm>
#include <cmath>

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/cluster/change_internal.h"
#include "internal/egress/urls/urls.h"

namespace orvanel::cluster {
namespace {

// Stands in for an unmeasured rate when a move's time is estimated, in events per second:
// 1,000,000 events come out as 50 seconds.
constexpr int64_t kDefaultRate = 20000;

}  // namespace

// Accepts what an operator is likely to type: blanks around the argument go first, then one
// lower-case "shard-", and the rest must be ASCII digits. Leading zeros pass, so "007" is 7. The
// error quotes the argument as it was given, blanks included.
base::Result<int64_t> ParseShard(std::string_view arg) {
  std::string_view s = base::TrimSpace(arg);
  if (s.starts_with("shard-")) s.remove_prefix(6);
  int64_t n = 0;
  // Eighteen digits at most keeps the sum below within int64_t: the largest,
  // 999,999,999,999,999,999, is under its limit of about 9.2 × 10^18. The cap counts leading zeros
  // too.
  bool ok = !s.empty() && s.size() <= 18;
  // The character that fails the test is still added to n before the loop stops; that does no
  // harm, since n is read only while ok holds.
  for (char c : s) {
    if (!ok) break;
    ok = c >= '0' && c <= '9';
    n = n * 10 + (c - '0');
  }
  // The test on n turns away "0" and "000", which pass as digits; a minus sign has already failed
  // the digit test.
  if (!ok || n < 1) return base::Failf("{} is not a shard: give its number, such as 2", base::Quote(arg));
  return n;
}

std::string ShardName(int64_t shard) { return "shard-" + std::to_string(shard); }

std::string intList(const std::vector<int64_t>& shards) { return absl::StrJoin(shards, ", "); }

std::string shardWords(const std::vector<int64_t>& shards) {
  if (shards.empty()) return "no shard";
  if (shards.size() == 1) return fmt::format("shard {}", shards[0]);
  return "shards " + intList(shards);
}

// Only exactly 1 takes the singular, so 0 and -1 both get the "s". The ending is a bare "s", so
// the word passed in has to form its plural that way.
std::string plural(int64_t n, std::string_view word) {
  return fmt::format("{} {}{}", groupDigits(n), word, n == 1 ? "" : "s");
}

std::string groupDigits(int64_t n) {
  // The magnitude unsigned: the lowest value has no positive twin.
  uint64_t mag = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = fmt::format("{}", mag), out;
  // A comma goes in where the digits still to come are a multiple of three. For 1234567 that is at
  // i = 1 (six left) and i = 4 (three left), giving 1,234,567; the test on i keeps 999 from
  // starting with a comma.
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  // The sign joins after the grouping, so it is never counted as a digit: -123456 gives
  // "-123,456".
  return n < 0 ? "-" + out : out;
}

// Whole bytes below 1024, which takes in all negative values, then one decimal in the largest unit
// that fits. The unit is settled before rounding, so 1048575 reads "1024.0 KiB" and not "1.0 MiB".
std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int64_t div = 1024;
  int exp = 0;
  // Each further division by 1024 moves one letter along. For 5368709120, q runs 5242880, 5120, 5,
  // so div ends at 1024^3 and exp at 2, the G. The highest int64_t stops at exp 5, the E, so the
  // index stays within the six letters and div does not overflow.
  for (int64_t q = n / 1024; q >= 1024; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

// Minutes round up and hours round to the nearest: 61 seconds are "about 2 minutes", 7199 are
// "about 120 minutes", 9000 are "about 3 hours".
std::string humanDuration(int64_t seconds) {
  if (seconds < 60) return "under a minute";
  if (seconds >= 7200) return fmt::format("about {} hours", (seconds + 1800) / 3600);
  int64_t minutes = (seconds + 59) / 60;
  if (minutes == 1) return "about a minute";
  return fmt::format("about {} minutes", minutes);
}

// Gives one reason for each node, the first that applies: no answer on record, not answering,
// read-only, then its delay. The delay is the fallback and is not compared with a limit here, so
// the list makes sense only for nodes the caller has already found unfit. The output keeps the
// order of the nodes passed in.
std::string unfitList(const std::vector<Node>& nodes, const ChangeFacts& f) {
  std::vector<std::string> out;
  for (const Node& n : nodes) {
    auto it = f.Replicas.find(n.Name);
    if (it == f.Replicas.end()) {
      out.push_back(n.Name + ": not asked");
    } else if (!it->second.Answering) {
      out.push_back(n.Name + ": not answering" + (it->second.Error.empty() ? "" : " (" + it->second.Error + ")"));
    } else if (it->second.ReadOnly) {
      out.push_back(n.Name + ": read-only");
    } else {
      out.push_back(fmt::format("{}: {} s behind", n.Name, it->second.Delay));
    }
  }
  return absl::StrJoin(out, "; ");
}

namespace {

// The move figures and the disk test of each receiving node.
ShardMove moveFigures(Plan* p, const ChangeFacts& f, const ShardFacts& sf, const std::vector<int64_t>& remaining,
                      std::vector<std::string>* disk_warnings) {
  ShardMove mv;
  mv.Shard = p->Shard;
  mv.Read = sf.Read;
  mv.Rows = sf.Rows;
  mv.Bytes = sf.Bytes;
  // Targets follows the order of remaining, so one index serves both below. The order also decides
  // which shard a hash lands on and must be that of the insert routing.
  for (int64_t s : remaining) mv.Targets.push_back({.Shard = s});
  int64_t sum = 0;
  for (const HostFact& h : sf.Hosts) {
    // The host's hash picks one position among the remaining shards, so all of a host's events go
    // to one shard. With shards 1 and 3 remaining, a hash that picks position 1 sends the host to
    // shard 3. remaining must not be empty here; the caller sees to that.
    size_t at = hashPick(h.Hash, remaining.size());
    mv.Hosts.push_back({h.Host, h.Rows, h.RawBytes, remaining[at]});
    mv.Raw += h.RawBytes;
    mv.Targets[at].Hosts += 1;
    mv.Targets[at].Rows += h.Rows;
    sum += h.Rows;
  }
  // Sorted only after the targets are summed, for the reader of the plan; the order has no bearing
  // on where a host goes.
  std::stable_sort(mv.Hosts.begin(), mv.Hosts.end(), [](const ShardHostMove& a, const ShardHostMove& b) {
    return a.Rows != b.Rows ? a.Rows > b.Rows : a.Host < b.Host;
  });
  // A rate below 1 means not measured. Replacing it also keeps the division on the next line from
  // dividing by zero.
  mv.Rate = sf.Rate < 1 ? kDefaultRate : sf.Rate;
  // Rounded up to whole seconds: 100,001 events at 20,000 a second take 6. It counts the events
  // summed over the hosts, not the shard's own total in mv.Rows.
  mv.Seconds = sum <= 0 ? 0 : (sum + mv.Rate - 1) / mv.Rate;
  for (ShardTarget& t : mv.Targets) {
    // The on-disk bytes are known only for the whole shard, so each target gets a part in
    // proportion to its events: 300 of 1,200 events out of 10 GiB make 2.5 GiB. The product is
    // taken in double because it could overflow int64_t. With no events the shares stay 0 and
    // nothing is divided by zero.
    if (sum > 0) {
      t.Bytes = static_cast<int64_t>(static_cast<double>(sf.Bytes) * static_cast<double>(t.Rows) /
                                     static_cast<double>(sum));
    }
    // Each serving replica of the target is tested against the whole share, not a split of it,
    // since a replica holds all of its shard's events.
    for (const Node& n : f.Membership.ServingNodes(t.Shard)) {
      TargetNode tn{.Node = n.Name};
      auto d = sf.Disks.find(n.Name);
      if (d == sf.Disks.end()) {
        tn.Error = "not asked";
      } else {
        tn.Free = d->second.Free;
        tn.Total = d->second.Total;
        tn.Error = d->second.Error;
      }
      // Worked out even when the disk could not be read: a node that was not asked has Free 0
      // here, so After is then minus the share and says nothing of the real disk. Error tells the
      // two apart.
      tn.After = tn.Free - t.Bytes;
      if (t.Rows > 0 && tn.Error.empty()) {
        // What would be left if the share took one and a half times its size, the extra half being
        // room for merges. On a disk of 1000 GiB with 400 free, a share of 220 leaves 70 and is
        // refused, 180 leaves 130 and is a warning, and 100 leaves 250 and passes without a word.
        double left = static_cast<double>(
            tn.Free - static_cast<int64_t>(static_cast<double>(t.Bytes) * 1.5));
        double total = static_cast<double>(tn.Total);
        if (0.1 * total > left) {
          // The percentage in the text is a separate argument from the 0.1 tested above; a change
          // to one needs the same change to the other. The 0.2 and 20 of the warning are paired
          // likewise.
          p->Refusals.push_back(
              {fmt::format("shard {} cannot hold its share: {} has {} free of {}, and the {} it would take (about {} "
                           "on disk, with room for the merges after) would leave less than {}% of its disk free",
                           t.Shard, n.Name, humanBytes(tn.Free), humanBytes(tn.Total), plural(t.Rows, "event"),
                           humanBytes(t.Bytes), 10),
               fmt::format("give {} more disk (or shorten retention so less moves), then preview again", n.Name)});
        } else if (0.2 * total > left) {
          disk_warnings->push_back(
              fmt::format("{} (shard {}) will have about {} of {} free afterwards: under {}% of its disk.", n.Name,
                          t.Shard, humanBytes(tn.Free - t.Bytes), humanBytes(tn.Total), 20));
        }
      } else if (t.Rows > 0) {
        // An unreadable disk blocks the plan only where events would land: a target shard that no
        // host hashes to needs no room.
        p->Refusals.push_back({fmt::format("the room on {} (shard {}) could not be read ({}), and it would take about {}",
                                           n.Name, t.Shard, tn.Error, humanBytes(t.Bytes)),
                               fmt::format("bring {} back, then preview again", n.Name)});
      }
      t.Nodes.push_back(std::move(tn));
    }
  }
  return mv;
}

}  // namespace

// Returns an error only for an argument that is no shard number or a shard the cluster lacks. Any
// other obstacle becomes a refusal in the plan, and the checks go on, so one preview shows them
// together with the steps. The same function plans a fresh removal and one that was interrupted;
// the retiring record tells which it is.
base::Result<Plan> planRemoveShard(const ChangeFacts& f, std::string_view arg) {
  int64_t shard = ORV_TRY(ParseShard(arg));
  const Membership& m = f.Membership;
  // These point into f.Membership, which is not altered here. The Keeper check further down
  // removes nodes from a copy, so the pointers stay good to the end.
  std::vector<const Node*> nodes;
  for (const Node& n : m.Nodes) {
    if (n.HasRole(kRoleData) && ShardOf(n) == shard) nodes.push_back(&n);
  }
  if (nodes.empty()) return base::Failf("the cluster has no shard {} (its shards: {})", shard, intList(m.Shards()));
  // Null for a fresh removal. When set, the removal has started before, and its Emptied flag says
  // whether the events have left the shard already.
  const RetiringShard* retiring = nullptr;
  for (const RetiringShard& r : m.Retiring) {
    if (r.Shard == shard) {
      retiring = &r;
      break;
    }
  }
  // The shards that will take the events, in the order InsertShards gives them. This shard is
  // filtered out whether or not the routing has dropped it yet.
  std::vector<int64_t> remaining;
  for (int64_t s : m.InsertShards()) {
    if (s != shard) remaining.push_back(s);
  }

  Plan p;
  p.Action = std::string(kActionRemoveShard);
  p.Kind = "shard";
  std::vector<std::string> names;
  for (const Node* n : nodes) names.push_back(n->Name);
  p.Node = absl::StrJoin(names, ", ");
  p.Shard = shard;

  // The trailing true marks the refusal as one that --force may pass; the others written out in
  // this function lack it.
  if (f.Round) {
    p.Refusals.push_back({fmt::format("an upgrade to {} is under way (started on {} at {}): while the versions are "
                                      "mixed the cluster changes nothing",
                                      f.Round->Target, f.Round->StartedBy, utcMinute(f.Round->Started)),
                          "finish the round, or roll it back (docs/CLUSTER.md, \"Upgrading a cluster\")", true});
  }
  // A move by any node of the cluster blocks, not only one on the shard being removed.
  for (const Node& n : m.Nodes) {
    if (n.Moving.empty()) continue;
    p.Refusals.push_back(
        {fmt::format("node {} is moving to {}: a change of address has not finished", n.Name, n.Moving),
         fmt::format("finish it: `sudo orvanel cluster set-address {} {}`, or put the old address back", n.Name,
                     n.Moving)});
  }
  // A started removal of this same shard is no obstacle: running the command again is how it goes
  // on.
  for (const RetiringShard& r : m.Retiring) {
    if (r.Shard == shard) continue;
    p.Refusals.push_back(
        {fmt::format("shard {} is being removed already (started on {} at {}); one shard at a time", r.Shard, r.By,
                     utcMinute(r.Started)),
         fmt::format("finish that one first (Remove shard {}, `sudo orvanel cluster remove-shard {}`: it goes on from "
                     "where it stopped)",
                     r.Shard, r.Shard)});
  }
  // Journal entries that move hosts off this very shard are let through, because the removal uses
  // the rebalance's journal itself and may have left them when it stopped. Entries from another
  // shard belong to other work and block.
  std::vector<std::string> foreign;
  for (const auto& [host, from] : f.RebalanceFrom) {
    if (from != shard) foreign.push_back(host);
  }
  if (!foreign.empty()) {
    std::sort(foreign.begin(), foreign.end());
    p.Refusals.push_back(
        {fmt::format("a rebalance stopped part-way ({} lists {}): the shards' counts this checks would change under "
                     "it{}",
                     "cluster/rebalance.json", absl::StrJoin(foreign, ", "), twiceText(f)),
         rebalanceFix(f)});
  }
  if (remaining.empty()) {
    p.Refusals.push_back(
        {fmt::format("shard {} is the cluster's only shard: its events would have nowhere to go", shard),
         "open another shard first (Add a node: a new shard's first node), or remove the nodes one at a time down to "
         "the last replica"});
  }
  // A join for an ingest node is passed over whatever its Shard says, as it takes no place on a
  // shard.
  for (const Join& j : m.Joins) {
    if (j.Ingest || j.Shard != shard) continue;
    p.Refusals.push_back(
        {fmt::format("a join bundle for {}, made by {}, reserves a place on shard {}", j.Addr, j.Node, shard),
         fmt::format("cancel it (Cancel beside it under Join bundles, `sudo orvanel cluster bundle --cancel {}`), or "
                     "let it be used and remove the node it makes with the shard",
                     j.Addr)});
  }
  // Applies only when the node running this is on the shard. The text names engine nodes off the
  // shard where the removal can be run instead, and falls back to general words when there are
  // none.
  for (const Node* n : nodes) {
    if (n->Name != f.This) continue;
    std::vector<std::string> elsewhere;
    for (const Node& o : m.Nodes) {
      if (o.HasRole(kRoleEngine) && o.Shard != shard) elsewhere.push_back(o.Name);
    }
    p.Refusals.push_back(
        {fmt::format("{}, the node this runs on, is on shard {}: its engine serves this page and runs the move, and "
                     "goes with the shard",
                     n->Name, shard),
         elsewhere.empty()
             ? std::string("run it on a node of another shard, or on an ingest node")
             : fmt::format("sign in on a node of another shard or an ingest node ({}) and remove the shard there; "
                           "from a shell, `sudo orvanel cluster remove-shard {}` on one of them",
                           absl::StrJoin(elsewhere, ", "), shard)});
  }

  // The Keeper check on a working copy: a second Keeper of the shard is
  // judged on the quorum the first leaves.
  bool any_keeper = false;
  ChangeFacts work = f;
  for (const Node* n : nodes) {
    if (n->KeeperID != 0) {
      KeeperCheck k = keeperRefusals(fmt::format("removing {}'s Keeper", n->Name), work, *n);
      // The count before comes from the first Keeper alone, the count after from the latest one.
      // If two of three Keepers are on the shard, the checks see 3 to 2 and then 2 to 1, and the
      // plan shows 3 to 1.
      if (!any_keeper) p.KeepersBefore = k.before;
      any_keeper = true;
      p.KeepersAfter = k.after;
      bool stop = !k.refusals.empty();
      for (Refusal& r : k.refusals) p.Refusals.push_back(std::move(r));
      // Once one Keeper's removal is refused, the later ones are not judged, and KeepersAfter
      // stays at the count that check gave.
      if (stop) break;
    }
    (void)work.Membership.Remove(n->Name);
  }
  // With no Keeper on the shard both counts are today's number, which also keeps the count
  // warnings below from being asked about a change.
  if (!any_keeper) p.KeepersBefore = p.KeepersAfter = static_cast<int64_t>(m.Keepers().size());

  // One replica in step is enough for each remaining shard; only when none is does the text list
  // what is wrong with each.
  for (int64_t s : remaining) {
    std::vector<Node> serving = m.ServingNodes(s);
    if (std::any_of(serving.begin(), serving.end(), [&](const Node& n) { return inStep(f, n.Name); })) continue;
    p.Refusals.push_back({fmt::format("shard {} has no replica in step ({}) to take its share of the events", s,
                                      unfitList(serving, f)),
                          fmt::format("bring a replica of shard {} back in step (answering, writable, no more than {} "
                                      "s behind)",
                                      s, kMaxBehind)});
  }
  // The counts are usable only when a replica was named as their source. A shard already emptied
  // needs no counts, so an unread one is refused only before that point.
  bool read = f.Shard && !f.Shard->Read.empty();
  bool emptied = retiring && retiring->Emptied;
  if (!read && !emptied) {
    std::string why = f.Shard && !f.Shard->Error.empty() ? f.Shard->Error : "it was not read";
    p.Refusals.push_back({fmt::format("no replica of shard {} could be read to count its events ({})", shard, why),
                          fmt::format("bring a replica of shard {} back in step, then preview again", shard)});
  }

  std::vector<std::string> disk_warnings;
  // Besides the figures this can add refusals to the plan for lack of disk. Its warnings are held
  // back until the others are put together below.
  if (read && !remaining.empty()) p.Move = moveFigures(&p, f, *f.Shard, remaining, &disk_warnings);

  std::string tail = retiring ? fmt::format(" (its removal started on {} at {} and goes on from where it stopped)",
                                            retiring->By, utcMinute(retiring->Started))
                              : "";
  // The opening step depends on how far an earlier run got: not started, out of the routing but
  // still holding events, or emptied.
  if (!retiring) {
    p.Steps.push_back(fmt::format(
        "Take shard {} out of the Distributed table's routing: the membership marks it as being removed, and within "
        "ten seconds every node's cluster.xml lists it with weight 0, so no new insert reaches it; searches still "
        "read it.",
        shard));
  } else if (!retiring->Emptied) {
    p.Steps.push_back(fmt::format("Shard {} is out of the routing already{}.", shard, tail));
  } else {
    p.Steps.push_back(fmt::format(
        "Shard {}'s events are on the other shards already and cluster.xml no longer lists it{}.", shard, tail));
  }
  // An emptied shard skips the wait, the move, the count and the change of cluster.xml, and goes
  // straight to removing its nodes. The wait stands before the move so that inserts already queued
  // for the shard land before its hosts are copied.
  if (!emptied) {
    p.Steps.push_back(
        "Wait until every node's ClickHouse has the new weights (system.clusters on each node that answers) and its "
        "queue of inserts for the shard is empty.");
    // Without figures, as when no replica could be read, the step tells how the move works and
    // leaves out counts and time.
    if (p.Move) {
      std::vector<std::string> takes;
      for (const ShardTarget& t : p.Move->Targets) {
        takes.push_back(
            fmt::format("shard {} takes {} of {}", t.Shard, plural(t.Hosts, "host"), plural(t.Rows, "event")));
      }
      p.Steps.push_back(fmt::format(
          "Move {} of {} ({} of text): {}; host by host with the rebalance's journal, each copied through events_all, "
          "counted on its new shard, then deleted on shard {}; estimated time {}. A search may count a host's events "
          "twice for the seconds between its copy and its delete.",
          plural(p.Move->Rows, "event"), plural(static_cast<int64_t>(p.Move->Hosts.size()), "host"),
          humanBytes(p.Move->Raw), absl::StrJoin(takes, ", "), shard, humanDuration(p.Move->Seconds)));
    } else {
      p.Steps.push_back(fmt::format(
          "Move the shard's events host by host with the rebalance's journal: copy each host's rows through "
          "events_all, which routes them to the shard the hash picks among {}, count them there, then delete them on "
          "shard {}. A search may count a host's events twice for the seconds between its copy and its delete.",
          shardWords(remaining), shard));
    }
    p.Steps.push_back(fmt::format(
        "Count shard {}: nothing may be left on it. A host that reached it before the routing changed is moved in "
        "another pass.",
        shard));
    p.Steps.push_back(fmt::format(
        "Take shard {} out of cluster.xml: the membership marks it emptied, and every node lists the shards without it "
        "within ten seconds.",
        shard));
  }
  // The nodes go one at a time, each with its own step; the Keeper part appears only for a node
  // that has one.
  for (const Node* n : nodes) {
    std::string step = fmt::format(
        "Remove {}: its replicated tables detached on it (its parts stay on its disk) and its replica records dropped "
        "from Keeper",
        n->Name);
    if (n->KeeperID != 0) step += fmt::format(", Keeper {} taken out of the quorum", n->KeeperID);
    p.Steps.push_back(step + ", then the membership without it.");
  }
  p.Steps.push_back(
      "Record the change: the audit log (cluster.remove_shard) and the configuration history (cluster.json).");

  p.Warnings = std::move(disk_warnings);
  // The second argument tells whether the number of Keepers changes at all; without a change there
  // is nothing to warn of.
  for (std::string& w : keeperCountWarnings(p.KeepersAfter, p.KeepersAfter != p.KeepersBefore)) {
    p.Warnings.push_back(std::move(w));
  }
  for (const Node* n : nodes) {
    if (n->Name == f.Leader) {
      p.Warnings.push_back(fmt::format("{} leads the cluster: another data node takes the lease when it goes.", n->Name));
    }
  }
  if (remaining.size() == 1) {
    p.Warnings.push_back(fmt::format(
        "Shard {} is the only shard afterwards: every data node holds every event again, and searches stop reading "
        "through the shards.",
        remaining[0]));
  }
  for (const Node* n : nodes) {
    p.Afterwards.push_back(fmt::format(
        "On {} itself: `sudo orvanel uninstall` (add --purge to delete what is left on its disk), or shut the host "
        "down.",
        n->Name));
  }
  return p;
}

// The step for a bundle that is cancelled already but whose join left a voter behind; the planner
// below has its own wording for a bundle still reserved.
std::string leftVoterStep(std::string_view addr, int64_t id) {
  return fmt::format(
      "Take Keeper {} out of the quorum (reconfig remove {}): a join with the cancelled bundle for {} added it and "
      "stopped before taking it out again, and no node of the membership has it; the quorum then has the votes it had "
      "before the join.",
      id, id, addr);
}

// Cancels the reservation held for one address. If none is held, the same command can still clear
// a Keeper that a join left in the quorum after an earlier cancel, which is why a missing
// reservation is not an error at once.
base::Result<Plan> planCancelBundle(const ChangeFacts& f, std::string_view arg) {
  std::string_view text = base::TrimSpace(arg);
  std::optional<egress::IP> ip;
  // Text with a NUL byte in it never reaches the address parser.
  if (text.find('\0') == std::string_view::npos) ip = egress::ParseIP(text, true);
  if (!ip) {
    return base::Failf(
        "{} is not an address: give the one the bundle was made for (`orvanel cluster status` lists them)",
        base::Quote(arg));
  }
  std::string addr = ip->String();
  const Membership& m = f.Membership;
  const Join* join = nullptr;
  std::vector<std::string> waiting;
  for (const Join& j : m.Joins) {
    waiting.push_back(j.Addr);
    // Both sides are compared in canonical form, so another spelling of the same address still
    // finds its bundle. The first match is kept, while the loop runs on to collect the addresses
    // for the error text.
    if (!join && canonicalOr(j.Addr) == addr) join = &j;
  }
  if (!join) {
    const std::string none =
        waiting.empty() ? fmt::format("no bundle for {} is waiting to be used, and none is", addr)
                        : fmt::format("no bundle for {} is waiting to be used (bundles waiting: {})", addr,
                                      absl::StrJoin(waiting, ", "));
    // Cancelled already: what may be left is the voter of a join that ran
    // beside the cancel, which left it to the join, and stopped.
    const int64_t id = CancelledKeeper(m, addr);
    // This plan carries no Bundle and no reservation steps, since the reservation is gone; taking
    // out the voter and recording it is all that remains. An id of 0 means no cancelled Keeper is
    // on record.
    if (id != 0 && CancelTakesVoter(f, addr, id)) {
      Plan p;
      p.Action = std::string(kActionBundleCancel);
      p.Kind = "bundle";
      p.Node = addr;
      p.Addr = addr;
      p.Keeper = id;
      p.Steps = {leftVoterStep(addr, id),
                 "Record the change: the audit log (cluster.bundle_cancel) and the configuration history "
                 "(cluster.json lists the bundles waiting)."};
      return p;
    }
    // A join that still runs is left to take its own Keeper out, so this gives an error and no
    // plan to remove the voter under it.
    if (const ChangeRecord* live = LiveJoinOf(f, addr); live && id != 0 && f.JoinVoter == id) {
      return base::Failf(
          "{}: it was cancelled, and the join with it on {} runs (since {}), its Keeper {} voting; the join takes it "
          "out itself once it finds its token gone, and this command run again does if the join stops first",
          none, live->By, utcMinute(live->Started), id);
    }
    if (id != 0 && !f.JoinVoterUnread.empty()) {
      return base::Failf(
          "{}; the Keepers' configuration was not read ({}): if a join with the cancelled bundle stopped after its "
          "Keeper joined, Keeper {} stays in the quorum, and this command run again takes it out",
          none, f.JoinVoterUnread, id);
    }
    return base::Fail(none);
  }
  Plan p;
  p.Action = std::string(kActionBundleCancel);
  p.Kind = "bundle";
  p.Node = addr;
  p.Addr = addr;
  p.Shard = join->Shard;
  p.Keeper = join->KeeperID;
  // Read further down for its Kind and Expired, so it must be set before the steps are written.
  p.Bundle = ViewJoin(m, f.Now, *join);
  // Three cases for the bundle's Keeper: a running join cleans up after itself and gets a warning,
  // a stopped one gets a removal step, and an unread Keeper configuration gets a warning with the
  // command to run by hand.
  if (const ChangeRecord* live = LiveJoinOf(f, addr); live && f.JoinVoter == join->KeeperID) {
    p.Warnings.push_back(fmt::format(
        "the join with the bundle on {} runs (since {}), its Keeper {} voting: it takes Keeper {} out of the quorum "
        "itself once it finds its token gone; should the join stop before that, this command run again takes it out",
        live->By, utcMinute(live->Started), join->KeeperID, join->KeeperID));
  } else if (CancelTakesVoter(f, addr, join->KeeperID)) {
    // Before the reservation goes: a rerun after a kill reads the id there.
    p.Steps.push_back(fmt::format(
        "Take Keeper {} out of the quorum (reconfig remove {}): a join with the bundle that stopped added it, and no "
        "node of the membership has it; the quorum then has the votes it had before the join.",
        join->KeeperID, join->KeeperID));
  } else if (join->KeeperID != 0 && !f.JoinVoterUnread.empty()) {
    p.Warnings.push_back(fmt::format(
        "the Keepers' configuration was not read ({}): if a join with the bundle stopped after its Keeper joined, "
        "Keeper {} stays in the quorum; `reconfig remove {}` on a Keeper takes it out",
        f.JoinVoterUnread, join->KeeperID, join->KeeperID));
  }
  std::string frees;
  if (p.Bundle->Kind == "ingest") {
    frees = "the ingest node's place";
  } else if (p.Bundle->Kind == "new-shard") {
    frees = fmt::format("Keeper id {} and shard {}, a new one", join->KeeperID, join->Shard);
  } else {
    frees = fmt::format("Keeper id {} and a place on shard {}", join->KeeperID, join->Shard);
  }
  p.Steps.push_back(fmt::format(
      "Take the bundle's reservation out of the membership, which frees {}; its token then stands for nothing, so a "
      "join with the bundle is refused.",
      frees));
  p.Steps.push_back(fmt::format(
      "Wait until every node that answers no longer admits {}: within ten seconds each node's users.xml is rewritten "
      "without it.",
      addr));
  std::string file = join->File.empty() ? "its bundle file" : join->File;
  bool maker_here = std::any_of(m.Nodes.begin(), m.Nodes.end(), [&](const Node& n) { return n.Name == join->Node; });
  // Who deletes the bundle file depends on the node that made it: this node does so itself,
  // another member's helper does it in its own time, and for a maker no longer in the membership
  // it is left to a person.
  if (join->Node == f.This) {
    p.Steps.push_back(
        fmt::format("Delete {} on {}, this node, when it is still there and is this bundle.", file, join->Node));
  } else if (maker_here) {
    p.Steps.push_back(fmt::format(
        "Have {} delete {}: its helper deletes the bundles it made once they are no longer in the membership, within "
        "ten seconds.",
        join->Node, file));
  } else {
    p.Steps.push_back(fmt::format("{}, which made it, is no longer a node: delete {} there by hand if the host still "
                                  "has it.",
                                  join->Node, file));
  }
  p.Steps.push_back(
      "Record the change: the audit log (cluster.bundle_cancel) and the configuration history (cluster.json lists the "
      "bundles waiting).");
  if (p.Bundle->Expired) {
    p.Warnings.push_back(fmt::format(
        "The bundle expired at {}: a join with it is refused already, and this clears its reservation.",
        utcMinute(join->Expires)));
  }
  p.Warnings.push_back(fmt::format(
      "A join running on {} at this moment fails at its last step; that host then needs `sudo orvanel uninstall` "
      "before it joins with a new bundle.",
      addr));
  // The membership still includes the join being cancelled, so a count of 1 means it is the last.
  if (m.Joins.size() == 1) p.Afterwards.push_back("No bundle waits any more: upgrades no longer refuse for a reserved join.");
  return p;
}

}  // namespace orvanel::cluster
