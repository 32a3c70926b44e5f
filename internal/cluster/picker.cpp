/*
 * Decides which data replica a search runs on and writes the notes that say when its answer may
 * lack events. SetMembership fills the lists of replicas, ProbeAll keeps a health row for those
 * with a client, and Pick and ShardPicks choose from these rows without asking a server. The
 * Confirmed methods then ask the replicas themselves, mostly through checkReplicas; an empty note
 * means nothing to report. All of this state is shared under mu_, which is let go before queries
 * and probes, so their results are matched against the membership again before they are kept.
 */
#include "internal/cluster/picker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <utility>

#include <absl/strings/numbers.h>
#include <absl/time/clock.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/text.h"
#include "internal/ch/dictionary.h"
#include "internal/cluster/tls.h"

namespace orvanel::cluster {

namespace {

constexpr auto kProbeEvery = std::chrono::seconds(5);
// Bounds each probe, not the pass: ProbeAll asks one replica after another, so three silent ones
// can take 12 s, longer than kProbeEvery.
constexpr auto kProbeLimit = std::chrono::seconds(4);

std::string databaseOr(std::string_view db) { return db.empty() ? "orvanel" : std::string(db); }

// A table's row of system.replicas, these columns of it. The database and
// table are the engine's own names, never outside input; they are still
// written as literals.
base::Result<ch::Result> tableReplica(const base::Context& ctx, const ch::Client& c, std::string_view database,
                                      std::string_view table, std::string_view columns) {
  return c.QueryWith(ctx,
                     fmt::format("SELECT {} FROM system.replicas WHERE database = {} AND table = {}", columns,
                                 ch::Literal(databaseOr(database)), ch::Literal(table)),
                     "", 0, {});
}

// <zookeeper_path>/replicas/<replica_name> of a system.replicas row.
std::string keeperRecord(const ch::Value& path, const ch::Value& name) {
  // An empty path gives an empty record, which confirmReplica reads as a table that is not
  // replicated. Path /t/1 and name n2 give /t/1/replicas/n2, the form logPlaceInQuorum cuts apart
  // again.
  return path.String().empty() ? "" : path.String() + "/replicas/" + name.String();
}

std::string onlyNote(std::string_view node, std::string_view why) {
  return fmt::format("the search ran on {} only, whose replica is not in step with the cluster: {}; events the "
                     "other replicas took since may be missing",
                     node, why);
}

std::string shardNote(int64_t shard, std::string_view node, std::string_view why) {
  return fmt::format("the search read every shard, and ClickHouse may have read shard {} on {}, whose replica is not in "
                     "step with the cluster: {}; events the other replicas of the shard took since may be missing",
                     shard, node, why);
}

// A replica ClickHouse may read whose clients were not made here.
std::string notAsked(std::string_view why) {
  return fmt::format("it could not be asked where it stands, as no client of it was made here ({})", why);
}

// Why, as a note says it of a table other than the events.
std::string ofTable(std::string_view table, std::string why) {
  // An empty why must stay empty, as a table prefix would turn a confirmed replica into a warning.
  return table == kEventsTable || why.empty() ? why : fmt::format("on its {} table, {}", table, why);
}

std::string unconfirmedWhy(const base::Error& why) {
  return "it could not confirm its Keeper session when the search began (" + why.message() + ")";
}

// Joins the reasons that hold with "; " and returns an empty string when none does. A Queue of 3
// alone reads "3 entries of the log it took wait in its queue".
std::string behindWhy(const LogPlace& at) {
  std::vector<std::string> parts;
  if (at.ReadOnly) parts.push_back("it is read-only (it cannot reach Keeper)");
  if (at.Behind() > 0) {
    parts.push_back(fmt::format("it had not taken the last {} entr{} of the replicated log when the search began (its "
                                "log pointer {} of {})",
                                at.Behind(), at.Behind() == 1 ? "y" : "ies", at.Pointer, at.End));
  }
  if (at.Queue > 0) {
    parts.push_back(fmt::format("{} of the log it took wait{} in its queue",
                                at.Queue == 1 ? std::string("1 entry") : fmt::format("{} entries", at.Queue),
                                at.Queue == 1 ? "s" : ""));
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// "log-0000000042": 42; -1 for another name.
int64_t logIndex(std::string_view name) {
  // The prefix is tested first because the number is read from the fifth character on. "log-abc"
  // also gives -1, and logPlaceInQuorum adds 1, so a name that is no log entry cannot raise the
  // log's end.
  if (!name.starts_with("log-")) return -1;
  int64_t n = 0;
  return absl::SimpleAtoi(absl::string_view(name.data() + 4, name.size() - 4), &n) && n >= 0 ? n : -1;
}

}  // namespace

std::string BehindNote(std::string_view node, const LogPlace& at) { return onlyNote(node, behindWhy(at)); }

// Gives an error when the query failed, an empty optional when the table has no row and so is not
// replicated, else the place. Without keeper_fields Pointer and End keep their defaults;
// checkReplicas asks that way and takes the log from the quorum.
base::Result<std::optional<LogPlace>> replicaPlace(const base::Context& ctx, const ch::Client& c,
                                                   std::string_view database, bool keeper_fields,
                                                   std::string_view table) {
  auto res = tableReplica(ctx, c, database, table,
                           keeper_fields ? "is_readonly, queue_size, log_pointer, log_max_index" : "is_readonly, queue_size");
  if (!res) return std::unexpected(std::move(res).error());
  for (const auto& row : res->rows) {
    if (row.size() < (keeper_fields ? 4u : 2u)) continue;
    LogPlace at{.ReadOnly = row[0].String() != "0", .Queue = asInt(row[1])};
    if (keeper_fields) {
      at.Pointer = asInt(row[2]);
      // A log of one entry and an empty one both show 0 as the last index;
      // the second is the only one a pointer of 0 goes with that matters
      // less, so 0 and 0 read as nothing to take.
      const int64_t last = asInt(row[3]);
      // End is one past the last index, to match log_pointer, which names the next entry to take:
      // last 41 gives End 42, and a pointer of 42 has nothing left. The larger of the two keeps
      // End from falling below Pointer.
      at.End = last > 0 || at.Pointer > 0 ? std::max(last + 1, at.Pointer) : 0;
    }
    return std::optional<LogPlace>(at);
  }
  return std::optional<LogPlace>();
}

// The log lies beside replicas under the table's path, so record is cut at its last /replicas/. An
// end above 0 is used as given and the log is not listed, which lets a caller that polls measure
// against one end. A missing node counts as nothing there; another Keeper error fails the call.
// ReadOnly is left to the caller.
base::Result<LogPlace> logPlaceInQuorum(KeeperSession& s, std::string_view record, int64_t end) {
  const size_t cut = record.rfind("/replicas/");
  if (cut == std::string_view::npos) return base::Failf("{} is not a replica's record", record);
  LogPlace at;
  if (end > 0) {
    at.End = end;
  } else {
    auto names = s.Children(std::string(record.substr(0, cut)) + "/log");
    if (!names && !names.error().Is(kErrKeeperNoNode)) return std::unexpected(std::move(names).error());
    // The highest index is sought, whatever the order of the names: log-0000000009 before
    // log-0000000007 still gives an End of 10.
    for (const auto& n : names ? *names : std::vector<std::string>{}) at.End = std::max(at.End, logIndex(n) + 1);
  }
  auto pointer = s.Get(std::string(record) + "/log_pointer");
  if (!pointer && !pointer.error().Is(kErrKeeperNoNode)) return std::unexpected(std::move(pointer).error());
  if (pointer) {
    int64_t n = 0;
    const std::string_view text = base::TrimSpace(*pointer);
    if (absl::SimpleAtoi(absl::string_view(text.data(), text.size()), &n)) at.Pointer = n;
  }
  auto queue = s.Children(std::string(record) + "/queue");
  if (!queue && !queue.error().Is(kErrKeeperNoNode)) return std::unexpected(std::move(queue).error());
  if (queue) at.Queue = static_cast<int64_t>(queue->size());
  return at;
}

// Asks this node's ClickHouse alone, every 100 ms, until the replica has caught up or
// kConfirmLimit runs out. When a later read fails, the last place read decides the note.
std::string OwnPlaceNote(const base::Context& ctx, const ch::Client& c, std::string_view database) {
  auto cctx = ctx.WithTimeout(kConfirmLimit);
  auto first = replicaPlace(cctx, c, database, true);
  // Unread, the search's own statement meets the same failure and says it.
  if (!first || !*first) return "";
  LogPlace at = **first;
  while (!at.Whole() && cctx.SleepFor(std::chrono::milliseconds(100))) {
    auto now = replicaPlace(cctx, c, database, true);
    if (!now || !*now) break;
    // Entries written during the wait would otherwise move the goal: with an end of 42 at first
    // and 50 at the next read, a pointer of 42 is still enough.
    const int64_t end = at.End;
    at = **now;
    at.End = end;  // the log's end where the search began
  }
  return at.Whole() ? "" : onlyNote("this node", behindWhy(at));
}

bool ReplicaHealth::InStep() const { return OK && !ReadOnly && Delay >= 0 && Delay <= kMaxInStepDelay; }

std::string UnconfirmedNote(std::string_view node, const base::Error& why) { return onlyNote(node, unconfirmedWhy(why)); }

// The cases go in the order InStep tests them, so a failed probe hides the read-only flag and the
// delay, which it did not read.
std::string OutOfStepNote(const ReplicaHealth& h, absl::Time now) {
  std::string why;
  if (!h.OK) {
    why = "its last probe failed" + (h.Error.empty() ? std::string() : " (" + h.Error + ")");
  } else if (h.ReadOnly) {
    why = "read-only (it cannot reach Keeper)";
    if (h.Delay > 0) why += fmt::format(", {} s behind", h.Delay);
  } else {
    why = fmt::format("{} s behind (more than {})", h.Delay, kMaxInStepDelay);
  }
  // OutSince is when a probe first saw the replica out of step, so the true time can be longer.
  // The part is left out when the clock stands before it, and 90.7 s is cut to 90 s.
  if (!h.OutSince.IsZero() && now >= h.OutSince.t) {
    why += fmt::format(", out of step for at least {}",
                       base::FormatDuration(absl::ToChronoSeconds(absl::Trunc(now - h.OutSince.t, absl::Seconds(1)))));
  }
  return onlyNote(h.Node, why);
}

// Reads a number in whichever form the value came and clamps large ones instead of failing. Other
// kinds and text that is no number give 0, so a 0 does not prove that the column held one.
int64_t asInt(const ch::Value& v) {
  switch (v.kind()) {
    case ch::Value::Kind::kInt:
      return v.integer();
    case ch::Value::Kind::kFloat: {
      double d = v.number();
      if (std::isnan(d)) return 0;
      // The bounds lie just inside the int64_t range (about 9.22e18), since casting a double
      // outside it is undefined. NaN would pass both comparisons, so it is caught before them.
      if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    case ch::Value::Kind::kText: {
      absl::string_view text(v.text().data(), v.text().size());
      int64_t n = 0;
      if (absl::SimpleAtoi(text, &n)) return n;
      // Text too big for int64_t gets here: 18446744073709551615 fits uint64_t and becomes the
      // int64_t maximum, so a huge delay does not read as 0.
      uint64_t u = 0;
      if (absl::SimpleAtoi(text, &u)) return std::numeric_limits<int64_t>::max();
      return 0;
    }
    default:
      return 0;
  }
}

// Failures are returned in Error, with OK not set; ProbeAll fills in the node, shard and time. The
// events table alone is probed, so health says nothing of other tables.
ReplicaHealth probeReplica(const base::Context& ctx, const Replica& r, std::string_view database) {
  ReplicaHealth h;
  if (!r.Client) {
    h.Error = "no client";
    return h;
  }
  auto res = tableReplica(ctx, *r.Client, database, kEventsTable, "is_readonly, absolute_delay, queue_size");
  if (!res) {
    h.Error = res.error().message();
    return h;
  }
  for (const auto& row : res->rows) {
    if (row.size() < 3) continue;
    h.OK = true;
    h.ReadOnly = row[0].String() != "0";
    h.Delay = asInt(row[1]);
    h.Queue = asInt(row[2]);
    return h;
  }
  h.Error = "the events table is not replicated";
  return h;
}

// record goes in as the path kept from an earlier search, or empty, and comes out as the one found
// now. A kept record that is not active is looked up again before the replica is failed, so a
// table made anew under another path is still confirmed. At most two rounds are made.
base::Status confirmReplica(const base::Context& ctx, const Replica& r, std::string_view database,
                            std::string& record, std::string_view table) {
  if (!r.Client) return base::Fail("no client");
  // The record as an earlier search found it; system.replicas is asked only
  // when there is none, or when the kept one is not active.
  auto lookUp = [&]() -> base::Status {
    auto rec = tableReplica(ctx, *r.Client, database, table, "zookeeper_path, replica_name");
    if (!rec) return base::Fail(rec.error());
    record = rec->rows.empty() || rec->rows[0].size() < 2 ? "" : keeperRecord(rec->rows[0][0], rec->rows[0][1]);
    return base::kOk;
  };
  bool fresh = record.empty();
  if (fresh) ORV_CHECK(lookUp());
  while (!record.empty()) {  // empty: not replicated, nothing to confirm
    // ClickHouse holds is_active as an ephemeral node, so it goes when the replica's Keeper
    // session ends. system.zookeeper needs a condition on path, so the parent is named there and
    // the child is matched by name.
    auto active = r.Client->QueryWith(
        ctx,
        fmt::format("SELECT count() FROM system.zookeeper WHERE path = {} AND name = 'is_active'",
                    ch::Literal(record)),
        "", 0, {});
    if (!active) return base::Fail(active.error());
    if (!active->rows.empty() && !active->rows[0].empty() && asInt(active->rows[0][0]) != 0) return base::kOk;
    if (fresh) return base::Failf("{} is not active in Keeper", record);
    fresh = true;
    ORV_CHECK(lookUp());
  }
  return base::kOk;
}

// The sync comes first because a Keeper server may answer reads from a state behind its leader;
// after it, Exists sees what was committed before.
base::Status confirmInQuorum(KeeperSession& s, std::string_view record) {
  const std::string active = std::string(record) + "/is_active";
  if (auto st = s.Sync(active); !st) return base::Wrapf(std::move(st).error(), "sync through the Keeper quorum");
  auto there = s.Exists(active);
  if (!there) return base::Fail(std::move(there).error());
  if (!*there) return base::Failf("{} is not active in the Keeper quorum", record);
  return base::kOk;
}

// Takes mu_ to make the default logger on first use, so call it with the lock let go. The
// reference outlives the lock, as default_log_ is made once and kept.
const logx::Logger& Picker::log() {
  if (Logger) return *Logger;
  std::lock_guard lock(mu_);
  if (!default_log_) default_log_ = logx::New(logx::Stderr(), "text");
  return *default_log_;
}

// Brings the lists in line with m in one hold of mu_, so a pick sees no half-made change. A client
// whose address is unchanged is kept and only its shard and drain flag are updated; a new or moved
// node goes through Open. Local.Node must be set beforehand, as it tells this node from the
// others. Failures are gathered and logged after the unlock, since log() may take mu_.
void Picker::SetMembership(const Membership& m) {
  std::vector<std::pair<std::string, base::Error>> failed;
  {
    std::lock_guard lock(mu_);
    shards_ = m.Shards();
    keepers_.clear();
    for (const auto& k : m.ClientKeepers()) {
      KeeperPoint at{.Addr = m.KeeperClientAddr(k), .TLS = m.KeeperClientAddr(k) == KeeperSecureAddr(k)};
      if (k.Name == Local.Node) {
        // This node's own Keeper goes to the front, because checkReplicas tries them in order and
        // stops at the first that opens.
        keepers_.insert(keepers_.begin(), std::move(at));
      } else {
        keepers_.push_back(std::move(at));
      }
    }
    std::set<std::string> current;
    peers_.clear();
    unopened_.clear();
    for (const auto& node : m.Nodes) {
      if (!node.HasRole(kRoleData)) continue;
      // Filled before Open is tried, so peers_ also names nodes without a client; othersTakeWrites
      // and ShardsConfirmed rely on that.
      if (node.Name != Local.Node) peers_[ShardOf(node)].push_back(node.Name);
      if (node.Name == Local.Node) {
        // Compared before Local.Shard is overwritten, or the change would go unseen.
        if (Local.Shard != ShardOf(node)) records_.erase(Local.Node);
        Local.Shard = ShardOf(node);
        Local.Drained = node.IsDrained();
        continue;
      }
      current.insert(node.Name);
      auto it = remotes_.find(node.Name);
      // Another shard is another table's record; another address, perhaps
      // another server's.
      if (it == remotes_.end() || it->second.Addr != node.Addr || it->second.Shard != ShardOf(node)) {
        records_.erase(node.Name);
      }
      if (it != remotes_.end() && it->second.Addr == node.Addr) {
        it->second.Shard = ShardOf(node);
        it->second.Drained = node.IsDrained();
        continue;
      }
      if (!Open) {
        unopened_[node.Name] = "no replicas but this node's are opened here";
        continue;
      }
      auto opened = Open(node);
      if (!opened) {
        unopened_[node.Name] = opened.error().message();
        failed.emplace_back(node.Name, std::move(opened).error());
        continue;
      }
      Replica r = std::move(*opened);
      r.Node = node.Name;
      r.Local = false;
      r.Shard = ShardOf(node);
      r.Addr = node.Addr;
      r.Drained = node.IsDrained();
      remotes_[node.Name] = std::move(r);
    }
    // A node that left the membership or lost the data role goes from remotes_, health_ and
    // records_, so if it returns it starts unprobed and with no kept record.
    for (auto it = remotes_.begin(); it != remotes_.end();) {
      it = current.count(it->first) ? std::next(it) : remotes_.erase(it);
    }
    for (auto it = health_.begin(); it != health_.end();) {
      it = (it->first == Local.Node || current.count(it->first)) ? std::next(it) : health_.erase(it);
    }
    for (auto it = records_.begin(); it != records_.end();) {
      it = (it->first == Local.Node || current.count(it->first)) ? std::next(it) : records_.erase(it);
    }
  }
  // Named once per change: nothing this engine does on every data node (a
  // search's pick, the GeoIP, baseline and intel tables and dictionaries,
  // retention, backups) reaches it, and an answer that may read it says so.
  for (const auto& [node, err] : failed) {
    log().Warn("a data node's clients were not made here: searches do not run on it, and this engine makes no "
               "tables or dictionaries there",
               {{"node", node}, {"err", err}});
  }
}

bool Picker::Sharded() {
  std::lock_guard lock(mu_);
  return shards_.size() >= 2;
}

// A Local.Shard of 0 is taken as holding no shard. A node that holds the only shard can read its
// own table; one outside it has to read through the cluster.
bool Picker::ReadsShards() {
  std::lock_guard lock(mu_);
  return shards_.size() >= 2 || (shards_.size() == 1 && Local.Shard == 0);
}

// Tells whether a copy taken earlier still stands for the same shard on the same server. It needs
// mu_ held, as do keepRecord, othersTakeWrites, localTakes, notTaken and others, which do not
// lock.
bool Picker::current(const Replica& r) const {
  if (r.Local) return r.Node == Local.Node && r.Shard == Local.Shard;
  auto it = remotes_.find(r.Node);
  return it != remotes_.end() && it->second.Addr == r.Addr && it->second.Shard == r.Shard;
}

void Picker::keepRecord(const Replica& r, std::string_view table, const std::string& record) {
  if (!current(r)) return;  // changed while it was read: the next read finds the new one
  auto& kept = records_[r.Node];
  if (record.empty()) {
    kept.erase(std::string(table));
  } else {
    kept[std::string(table)] = record;
  }
  if (kept.empty()) records_.erase(r.Node);
}

// With n1 (this node) and n2 in shard 1, r = n2 is true through Local.Shard and r = n1 through
// peers_. With n1 alone, peers_ has no entry for the shard and the answer is false.
bool Picker::othersTakeWrites(const Replica& r) const {
  // A lone replica's answer is whole whatever its Keeper says; the
  // membership says who else takes writes, opened here or not.
  bool others = !r.Local && Local.Shard == r.Shard;
  if (auto it = peers_.find(r.Shard); it != peers_.end()) {
    for (const auto& name : it->second) others = others || name != r.Node;
  }
  return others;
}

// Before its first probe this node counts as able to answer, so searches can run from the start. A
// remote needs a health row in step before it is picked.
bool Picker::localTakes() const {
  if (Local.Drained) return false;
  auto it = health_.find(Local.Node);
  return it == health_.end() || it->second.InStep();
}

// Goes over the shard's members by name, opened or not, for example "no replica of the shard is in
// step (n1: drained; n2: not probed yet)".
std::string Picker::notTaken(int64_t shard) const {
  std::vector<std::string> whys;
  auto health = [&](const std::string& name) {
    auto h = health_.find(name);
    if (h == health_.end()) return std::string("not probed yet");
    if (h->second.InStep()) return std::string("in step");
    if (!h->second.OK) return "its last probe failed" + (h->second.Error.empty() ? "" : " (" + h->second.Error + ")");
    if (h->second.ReadOnly) return std::string("read-only");
    return fmt::format("{} s behind", h->second.Delay);
  };
  if (shard == Local.Shard) whys.push_back(Local.Node + ": " + (Local.Drained ? "drained" : health(Local.Node)));
  if (auto it = peers_.find(shard); it != peers_.end()) {
    for (const auto& name : it->second) {
      if (auto u = unopened_.find(name); u != unopened_.end()) {
        whys.push_back(name + ": " + NoClientWhy(u->second));
        continue;
      }
      auto r = remotes_.find(name);
      whys.push_back(name + ": " + (r != remotes_.end() && r->second.Drained ? "drained" : health(name)));
    }
  }
  std::string out = "no replica of the shard is in step";
  if (!whys.empty()) out += " (" + fmt::format("{}", fmt::join(whys, "; ")) + ")";
  return out;
}

// This node is taken for its own shard whenever localTakes allows, even if a remote has a smaller
// delay. Otherwise the smallest delay wins: with n2 at 3 s and n3 and n4 at 1 s, all in step, n3
// is taken, since n4 is not below it.
std::vector<ShardPick> Picker::ShardPicks() {
  std::lock_guard lock(mu_);
  std::vector<ShardPick> out;
  for (int64_t shard : shards_) {
    ShardPick pick{.Shard = shard};
    if (shard == Local.Shard && localTakes()) {
      pick.Replica = Local;
      pick.OK = true;
      out.push_back(std::move(pick));
      continue;
    }
    const Replica* best = nullptr;
    int64_t best_delay = 0;
    for (const auto& [name, r] : remotes_) {  // by name: the first of equals wins
      if (r.Shard != shard || r.Drained) continue;
      auto h = health_.find(name);
      if (h == health_.end() || !h->second.InStep()) continue;
      if (!best || h->second.Delay < best_delay) {
        best = &r;
        best_delay = h->second.Delay;
      }
    }
    if (best) {
      pick.Replica = *best;
      pick.OK = true;
    } else {
      // OK stays unset and the Replica carries only its shard, so OK has to be looked at before
      // the pick is used.
      pick.Replica.Shard = shard;
      pick.Why = notTaken(shard);
    }
    out.push_back(std::move(pick));
  }
  return out;
}

// next is a steady beat, not a pause after each pass: at 5 s, a pass of 2 s is followed by a sleep
// of 3 s, and one of 7 s by none.
void Picker::Run(const base::Context& ctx) {
  auto every = Every > std::chrono::nanoseconds::zero() ? Every : std::chrono::nanoseconds(kProbeEvery);
  auto next = base::Clock::now();
  while (!ctx.Done()) {
    ProbeAll(ctx);
    // A pass longer than the interval delays the next one; passes never
    // overlap or pile up.
    next += every;
    auto now = base::Clock::now();
    if (next < now) next = now;
    if (!ctx.SleepFor(next - now)) return;
  }
}

// The replicas are copied under mu_ and probed without it, since a probe can last kProbeLimit and
// searches need the lock to pick. The membership may change meanwhile, hence the look at remotes_
// before a result is stored.
void Picker::ProbeAll(const base::Context& ctx) {
  std::vector<Replica> list;
  {
    std::lock_guard lock(mu_);
    list.push_back(Local);
    for (const auto& [_, r] : remotes_) list.push_back(r);
  }
  for (const auto& r : list) {
    if (ctx.Done()) return;
    auto pctx = ctx.WithTimeout(kProbeLimit);
    ReplicaHealth h = Probe ? Probe(pctx, r) : probeReplica(pctx, r, Database);
    h.Node = r.Node;
    h.Local = r.Local;
    h.Shard = r.Shard;
    h.Checked = absl::Now();
    std::optional<ReplicaHealth> prev;
    {
      std::lock_guard lock(mu_);
      if (auto it = health_.find(r.Node); it != health_.end()) prev = it->second;
      // A run of bad probes keeps the time of its first: out at 10:00:00 and still out at 10:00:05
      // leaves 10:00:00. A probe in step leaves OutSince zero, so the next failure starts a new
      // run.
      if (!h.InStep()) h.OutSince = prev && !prev->InStep() && !prev->OutSince.IsZero() ? prev->OutSince : h.Checked;
      // A replica forgotten while it was probed stays forgotten.
      if (r.Local || remotes_.count(r.Node)) health_[r.Node] = h;
    }
    const bool was = prev && prev->InStep();
    if (h.InStep() && !was) {
      log().Info("replica takes searches", {{"node", h.Node}, {"delay_s", h.Delay}});
    } else if (!h.InStep() && (was || !prev)) {
      // The first look is said too: an engine started beside a replica that
      // refuses names it, and why, once.
      log().Warn(was ? "replica no longer takes searches" : "replica does not take searches",
                 {{"node", h.Node}, {"read_only", h.ReadOnly}, {"delay_s", h.Delay}, {"err", h.Error}});
    }
  }
}

Replica Picker::Pick() {
  std::lock_guard lock(mu_);
  if (localTakes()) return Local;
  std::vector<const Replica*> kept;
  int64_t kept_delay = 0;
  for (const auto& [name, r] : remotes_) {
    if (r.Drained) continue;
    auto h = health_.find(name);
    if (h == health_.end() || !h->second.InStep()) continue;
    if (kept.empty() || h->second.Delay < kept_delay) {
      // A smaller delay throws out those gathered so far and an equal one joins them, so delays of
      // 2, 1 and 1 leave the last two.
      kept.assign(1, &r);
      kept_delay = h->second.Delay;
    } else if (h->second.Delay == kept_delay) {
      kept.push_back(&r);
    }
  }
  if (kept.empty()) {
    // Nothing in step answers: this node's replica it is, and the answer
    // says how far it may be off.
    Replica out = Local;
    // A drained node whose last probe was in step gets no note: draining sends searches elsewhere
    // but does not make its data late.
    if (auto h = health_.find(Local.Node); h != health_.end() && !h->second.InStep()) {
      out.OutOfStep = OutOfStepNote(h->second, absl::Now());
    }
    return out;
  }
  // rr_ counts on over calls, so with two kept and rr_ at 4, 5 and 6 the first, second and first
  // are chosen.
  const Replica& chosen = *kept[rr_ % kept.size()];
  ++rr_;
  return chosen;
}

// Pick goes by the last probe, which can be seconds old; this asks the replica now. A replica that
// fails the check is not swapped for another but returned with OutOfStep set.
Replica Picker::PickConfirmed(const base::Context& ctx) {
  Replica r = Pick();
  if (!r.OutOfStep.empty()) return r;
  {
    std::lock_guard lock(mu_);
    if (!othersTakeWrites(r)) return r;
  }
  auto cctx = ctx.WithTimeout(kConfirmLimit);
  if (Confirm) {
    base::Status ok = Confirm(cctx, r);
    // The limit is named as the cause only when cctx ran out while the caller's own ctx had not.
    if (!ok && cctx.Done() && !ctx.Done()) {
      ok = base::Failf("its Keeper did not answer within {}", base::FormatDuration(kConfirmLimit));
    }
    if (!ok) r.OutOfStep = UnconfirmedNote(r.Node, ok.error());
    return r;
  }
  std::string why = checkReplicas(cctx, {r})[0];
  if (!why.empty()) r.OutOfStep = onlyNote(r.Node, why);
  return r;
}

// Checks the replicas of every shard that has more than one, since which of them ClickHouse read
// is not known, and joins a note for each that fails.
std::string Picker::ShardsConfirmed(const base::Context& ctx, std::string_view table) {
  std::vector<Replica> rs;
  std::map<std::string, std::string> unopened;
  {
    std::lock_guard lock(mu_);
    // Every data node of the membership, as ClickHouse's cluster lists
    // them: one whose clients were not made here is checked as one with
    // no client, which says so.
    std::map<int64_t, std::vector<Replica>> per;
    if (Local.Shard != 0) per[Local.Shard].push_back(Local);
    for (const auto& [shard, names] : peers_) {
      for (const auto& name : names) {
        auto it = remotes_.find(name);
        per[shard].push_back(it != remotes_.end() ? it->second : Replica{.Node = name, .Shard = shard});
      }
    }
    // A shard of one replica has nobody to be behind.
    for (auto& [_, list] : per) {
      if (list.size() > 1) rs.insert(rs.end(), list.begin(), list.end());
    }
    for (const auto& r : rs) {
      if (auto it = unopened_.find(r.Node); it != unopened_.end()) unopened.insert(*it);
    }
  }
  if (rs.empty()) return "";
  auto cctx = ctx.WithTimeout(kConfirmLimit);
  std::vector<std::string> whys;
  // Confirm is not told the table, so it serves the events table alone; others go through
  // checkReplicas.
  if (Confirm && table == kEventsTable) {
    for (const auto& r : rs) {
      if (auto it = unopened.find(r.Node); it != unopened.end()) {
        whys.push_back(notAsked(it->second));
        continue;
      }
      base::Status ok = Confirm(cctx, r);
      whys.push_back(ok ? "" : unconfirmedWhy(ok.error()));
    }
  } else {
    whys = checkReplicas(cctx, rs, table);
  }
  std::string out;
  for (size_t i = 0; i < rs.size(); ++i) {
    if (whys[i].empty()) continue;
    out += (out.empty() ? "" : "; ") + shardNote(rs[i].Shard, rs[i].Node, ofTable(table, whys[i]));
  }
  return out;
}

// peers_ has an entry for a shard only when another data node is in it, so a missing key means a
// lone replica.
std::string Picker::LocalConfirmed(const base::Context& ctx, std::string_view table) {
  Replica r;
  {
    std::lock_guard lock(mu_);
    // A lone replica's answer is whole whatever its Keeper says.
    if (Local.Shard == 0 || !peers_.count(Local.Shard) || !Local.Client) return "";
    r = Local;
  }
  auto cctx = ctx.WithTimeout(kConfirmLimit);
  const std::string why = checkReplicas(cctx, {r}, table)[0];
  return why.empty() ? "" : onlyNote("this node", ofTable(table, why));
}

// ReadsShards takes mu_ itself, so it is asked before the lock below. When it is true node does
// not matter, as the read may have touched every shard. An empty node means this one.
std::string Picker::TableConfirmed(const base::Context& ctx, std::string_view node, std::string_view table) {
  if (ReadsShards()) return ShardsConfirmed(ctx, table);
  Replica r;
  {
    std::lock_guard lock(mu_);
    if (node.empty() || node == Local.Node) {
      r = Local;
    } else if (auto it = remotes_.find(std::string(node)); it != remotes_.end()) {
      r = it->second;
    } else {
      return "";  // forgotten since its pick; its events' note says what there is to say
    }
    if (!othersTakeWrites(r) || !r.Client) return "";
  }
  auto cctx = ctx.WithTimeout(kConfirmLimit);
  const std::string why = checkReplicas(cctx, {r}, table)[0];
  return why.empty() ? "" : onlyNote(r.Node, ofTable(table, why));
}

// Returns one reason for each of rs, in the same order, empty when there is nothing to report. It
// asks each replica's own ClickHouse, then reads the records and log in a quorum session, then
// waits for those still behind. Once st holds a failure, the later steps skip that replica. It
// takes mu_ itself, so callers must not hold it.
std::vector<std::string> Picker::checkReplicas(const base::Context& cctx, const std::vector<Replica>& rs,
                                               std::string_view table) {
  struct checked {
    std::string record;
    base::Status st = base::kOk;
    std::optional<LogPlace> at;
  };
  std::vector<checked> all(rs.size());
  std::vector<KeeperPoint> keepers;
  {
    std::lock_guard lock(mu_);
    keepers = keepers_;
    for (size_t i = 0; i < rs.size(); ++i) {
      if (auto it = records_.find(rs[i].Node); it != records_.end()) {
        if (auto t = it->second.find(table); t != it->second.end()) all[i].record = t->second;
      }
      if (rs[i].Client) continue;
      auto why = unopened_.find(rs[i].Node);
      all[i].st = base::Fail(why != unopened_.end() ? why->second : std::string("it has no client"));
    }
  }
  const bool quorum = Keeper && !keepers.empty();
  // Each replica's own ClickHouse at once: one that does not answer costs
  // the limit, not the limit for each.
  {
    // The threads join at the end of this block, so all is complete before it is read below. Each
    // writes only its own element of a vector sized beforehand; records_ is shared and so written
    // under mu_.
    std::vector<std::jthread> asks;
    for (size_t i = 0; i < rs.size(); ++i) {
      if (!all[i].st) continue;  // nothing to ask it through
      asks.emplace_back([&, i] {
        checked& c = all[i];
        const std::string known = c.record;
        c.st = confirmReplica(cctx, rs[i], Database, c.record, table);
        if (c.st && !c.record.empty()) {
          auto at = replicaPlace(cctx, *rs[i].Client, Database, false, table);
          if (!at) {
            c.st = base::Fail(std::move(at).error());
          } else {
            c.at = *at;
          }
        }
        if (c.record != known) {
          std::lock_guard lock(mu_);
          keepRecord(rs[i], table, c.record);
        }
      });
    }
  }
  // The replicas' own Keepers may be cut from their quorum without knowing
  // it yet: the records and the log are read again in a new session (its
  // opening is a quorum write) past a sync. The next Keeper is tried only
  // when one could not be opened.
  std::optional<KeeperSession> s;
  // A table that is not replicated has an empty record and nothing to look up in Keeper.
  auto wanted = [&](const checked& c) { return c.st && !c.record.empty() && c.at; };
  if (quorum && std::any_of(all.begin(), all.end(), wanted)) {
    base::Status opened = base::Fail("no Keeper of the cluster answered");
    for (const auto& k : keepers) {
      if (cctx.Done()) break;
      auto got = Keeper(cctx, k);
      if (!got) {
        opened = base::Fail(std::move(got).error());
        continue;
      }
      s.emplace(std::move(*got));
      break;
    }
    for (auto& c : all) {
      if (!wanted(c)) continue;
      if (!s) {
        c.st = opened;
        continue;
      }
      c.st = confirmInQuorum(*s, c.record);
      if (!c.st) continue;
      auto at = logPlaceInQuorum(*s, c.record);
      if (!at) {
        c.st = base::Fail(std::move(at).error());
        continue;
      }
      // logPlaceInQuorum does not read the read-only state, so it is carried over from the
      // replica. The larger queue is kept, as the two were read at different moments: 3 in Keeper
      // and 5 at the replica give 5.
      at->ReadOnly = c.at->ReadOnly;
      at->Queue = std::max(at->Queue, c.at->Queue);
      c.at = *at;
    }
  }
  // A replica behind by the entries of the last moments is let catch up
  // within the limit, as it does within a pass or two; the log's end stays
  // where the search began.
  constexpr auto kSettleStep = std::chrono::milliseconds(100);
  // Time held back for the reads that follow a sleep: with less than 400 ms left, no further pass
  // starts.
  constexpr auto kSpare = std::chrono::milliseconds(300);
  auto waiting = [&] {
    return std::any_of(all.begin(), all.end(), [](const checked& c) { return c.st && c.at && !c.at->Whole(); });
  };
  while (waiting()) {
    auto left = cctx.Remaining();
    if (cctx.Done() || (left && *left < kSpare + kSettleStep) || !cctx.SleepFor(kSettleStep)) break;
    for (size_t i = 0; i < rs.size(); ++i) {
      checked& c = all[i];
      if (!c.st || !c.at || c.at->Whole()) continue;
      auto own = replicaPlace(cctx, *rs[i].Client, Database, false, table);
      // Leaves the for loop, not the while: the place read before stands, and the next pass asks
      // again while time is left.
      if (!own || !*own) break;
      LogPlace now = **own;
      if (s && quorum) {
        // An End above 0 is handed back unchanged and spares listing the log again; only the
        // pointer and the queue are read anew.
        auto at = logPlaceInQuorum(*s, c.record, c.at->End);
        if (!at) break;
        now.Pointer = at->Pointer;
        now.End = at->End;
        now.Queue = std::max(now.Queue, at->Queue);
      }
      c.at = now;
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); ++i) {
    checked& c = all[i];
    // Tested before st, which here holds why there is no client and must not be worded as a lost
    // Keeper session.
    if (!rs[i].Client) {
      out.push_back(notAsked(c.st.error().message()));
      continue;
    }
    if (!c.st && cctx.Done()) {
      c.st = base::Failf("its Keeper did not answer within {}", base::FormatDuration(kConfirmLimit));
    }
    if (!c.st) {
      out.push_back(unconfirmedWhy(c.st.error()));
    } else if (c.at && !c.at->Whole()) {
      out.push_back(behindWhy(*c.at));
    } else {
      out.push_back("");
    }
  }
  return out;
}

// The map puts the nodes in name order. An unopened one carries just its name, shard and reason,
// and replaces an entry of the same name.
std::map<std::string, Replica> Picker::others() const {
  std::map<std::string, Replica> out = remotes_;
  for (const auto& [shard, names] : peers_) {
    for (const auto& name : names) {
      auto u = unopened_.find(name);
      if (u != unopened_.end()) out[name] = Replica{.Node = name, .Shard = shard, .Unopened = u->second};
    }
  }
  return out;
}

std::vector<Replica> Picker::DataReplicas() {
  std::lock_guard lock(mu_);
  std::vector<Replica> out;
  // This node is left out when shards are listed and it holds none of them.
  if (Local.Shard != 0 || shards_.empty()) out.push_back(Local);
  // others() returns a copy that lives as long as the loop, so moving out of it leaves remotes_ as
  // it was.
  for (auto& [_, r] : others()) out.push_back(std::move(r));
  return out;
}

std::string Picker::ReadsConfirmed(const base::Context& ctx) {
  return ReadsShards() ? ShardsConfirmed(ctx) : LocalConfirmed(ctx);
}

// A member without an opened client gives nullopt, as an unknown name does. The result is a copy,
// usable after the unlock.
std::optional<Replica> Picker::Find(std::string_view node) {
  std::lock_guard lock(mu_);
  if (node == Local.Node) return Local;
  auto it = remotes_.find(std::string(node));
  if (it == remotes_.end()) return std::nullopt;
  return it->second;
}

int64_t Picker::LocalShard() {
  std::lock_guard lock(mu_);
  return Local.Shard;
}

std::vector<ReplicaHealth> Picker::Health() {
  std::lock_guard lock(mu_);
  auto row = [&](const Replica& r) {
    ReplicaHealth h;
    if (auto it = health_.find(r.Node); it != health_.end()) h = it->second;
    // Name, shard and flags come from the present membership, since the stored row may date from a
    // probe before the last change. A replica not probed yet keeps defaults elsewhere.
    h.Node = r.Node;
    h.Local = r.Local;
    h.Shard = r.Shard;
    h.Drained = r.Drained;
    return h;
  };
  std::vector<ReplicaHealth> out;
  out.push_back(row(Local));
  // A member whose clients were not made is a row too, by name among the
  // others: the status page shows it and why.
  for (const auto& [_, r] : others()) {
    out.push_back(r.Unopened.empty() ? row(r)
                                     : ReplicaHealth{.Node = r.Node, .Shard = r.Shard, .Error = NoClientWhy(r.Unopened)});
  }
  return out;
}

}  // namespace orvanel::cluster
