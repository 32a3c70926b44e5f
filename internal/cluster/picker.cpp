#include "internal/cluster/picker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <absl/strings/numbers.h>
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/ch/dictionary.h"
#include "internal/cluster/tls.h"

namespace orvanel::cluster {

namespace {

constexpr auto kProbeEvery = std::chrono::seconds(5);
constexpr auto kProbeLimit = std::chrono::seconds(4);

std::string databaseOr(std::string_view db) { return db.empty() ? "orvanel" : std::string(db); }

// The events table's row of system.replicas, these columns of it. The
// database is the engine's own setting, never outside input; it is still
// written as a literal.
base::Result<ch::Result> eventsReplica(const base::Context& ctx, const ch::Client& c, std::string_view database,
                                       std::string_view columns) {
  return c.QueryWith(ctx,
                     fmt::format("SELECT {} FROM system.replicas WHERE database = {} AND table = 'events'", columns,
                                 ch::Literal(databaseOr(database))),
                     "", 0, {});
}

// <zookeeper_path>/replicas/<replica_name> of a system.replicas row.
std::string keeperRecord(const ch::Value& path, const ch::Value& name) {
  return path.String().empty() ? "" : path.String() + "/replicas/" + name.String();
}

std::string onlyNote(std::string_view node, std::string_view why) {
  return fmt::format("the search ran on {} only, whose replica is not in step with the cluster: {}; events the "
                     "other replicas took since may be missing",
                     node, why);
}

}  // namespace

bool ReplicaHealth::InStep() const { return OK && !ReadOnly && Delay >= 0 && Delay <= kMaxInStepDelay; }

std::string UnconfirmedNote(std::string_view node, const base::Error& why) {
  return onlyNote(node, "it could not confirm its Keeper session when the search began (" + why.message() + ")");
}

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
  if (!h.OutSince.IsZero() && now >= h.OutSince.t) {
    why += fmt::format(", out of step for at least {}",
                       base::FormatDuration(absl::ToChronoSeconds(absl::Trunc(now - h.OutSince.t, absl::Seconds(1)))));
  }
  return onlyNote(h.Node, why);
}

int64_t asInt(const ch::Value& v) {
  switch (v.kind()) {
    case ch::Value::Kind::kInt:
      return v.integer();
    case ch::Value::Kind::kFloat: {
      double d = v.number();
      if (std::isnan(d)) return 0;
      if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    case ch::Value::Kind::kText: {
      absl::string_view text(v.text().data(), v.text().size());
      int64_t n = 0;
      if (absl::SimpleAtoi(text, &n)) return n;
      uint64_t u = 0;
      if (absl::SimpleAtoi(text, &u)) return std::numeric_limits<int64_t>::max();
      return 0;
    }
    default:
      return 0;
  }
}

ReplicaHealth probeReplica(const base::Context& ctx, const Replica& r, std::string_view database) {
  ReplicaHealth h;
  if (!r.Client) {
    h.Error = "no client";
    return h;
  }
  auto res = eventsReplica(ctx, *r.Client, database, "is_readonly, absolute_delay, queue_size");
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

base::Status confirmReplica(const base::Context& ctx, const Replica& r, std::string_view database,
                            std::string& record) {
  if (!r.Client) return base::Fail("no client");
  // The record as an earlier search found it; system.replicas is asked only
  // when there is none, or when the kept one is not active.
  auto lookUp = [&]() -> base::Status {
    auto rec = eventsReplica(ctx, *r.Client, database, "zookeeper_path, replica_name");
    if (!rec) return base::Fail(rec.error());
    record = rec->rows.empty() || rec->rows[0].size() < 2 ? "" : keeperRecord(rec->rows[0][0], rec->rows[0][1]);
    return base::kOk;
  };
  bool fresh = record.empty();
  if (fresh) ORV_CHECK(lookUp());
  while (!record.empty()) {  // empty: not replicated, nothing to confirm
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

base::Status confirmInQuorum(KeeperSession& s, std::string_view record) {
  const std::string active = std::string(record) + "/is_active";
  if (auto st = s.Sync(active); !st) return base::Wrapf(std::move(st).error(), "sync through the Keeper quorum");
  auto there = s.Exists(active);
  if (!there) return base::Fail(std::move(there).error());
  if (!*there) return base::Failf("{} is not active in the Keeper quorum", record);
  return base::kOk;
}

const logx::Logger& Picker::log() {
  if (Logger) return *Logger;
  std::lock_guard lock(mu_);
  if (!default_log_) default_log_ = logx::New(logx::Stderr(), "text");
  return *default_log_;
}

void Picker::SetMembership(const Membership& m) {
  std::vector<std::pair<std::string, base::Error>> failed;
  {
    std::lock_guard lock(mu_);
    shards_ = m.Shards();
    keepers_.clear();
    for (const auto& k : m.ClientKeepers()) {
      KeeperPoint at{.Addr = m.KeeperClientAddr(k), .TLS = m.KeeperClientAddr(k) == KeeperSecureAddr(k)};
      if (k.Name == Local.Node) {
        keepers_.insert(keepers_.begin(), std::move(at));
      } else {
        keepers_.push_back(std::move(at));
      }
    }
    std::set<std::string> current;
    for (const auto& node : m.Nodes) {
      if (!node.HasRole(kRoleData)) continue;
      if (node.Name == Local.Node) {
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
      if (!Open) continue;
      auto opened = Open(node);
      if (!opened) {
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
  for (const auto& [node, err] : failed) {
    log().Warn("replica not opened for searches; they stay on this node", {{"node", node}, {"err", err}});
  }
}

bool Picker::Sharded() {
  std::lock_guard lock(mu_);
  return shards_.size() >= 2;
}

bool Picker::ReadsShards() {
  std::lock_guard lock(mu_);
  return shards_.size() >= 2 || (shards_.size() == 1 && Local.Shard == 0);
}

bool Picker::current(const Replica& r) const {
  if (r.Local) return r.Node == Local.Node && r.Shard == Local.Shard;
  auto it = remotes_.find(r.Node);
  return it != remotes_.end() && it->second.Addr == r.Addr && it->second.Shard == r.Shard;
}

void Picker::keepRecord(const Replica& r, const std::string& record) {
  if (!current(r)) return;  // changed while it was read: the next read finds the new one
  if (record.empty()) {
    records_.erase(r.Node);
  } else {
    records_[r.Node] = record;
  }
}

bool Picker::localTakes() const {
  if (Local.Drained) return false;
  auto it = health_.find(Local.Node);
  return it == health_.end() || it->second.InStep();
}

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
      pick.Replica.Shard = shard;
    }
    out.push_back(std::move(pick));
  }
  return out;
}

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
      if (!h.InStep()) h.OutSince = prev && !prev->InStep() && !prev->OutSince.IsZero() ? prev->OutSince : h.Checked;
      // A replica forgotten while it was probed stays forgotten.
      if (r.Local || remotes_.count(r.Node)) health_[r.Node] = h;
    }
    bool was = prev && prev->InStep();
    if (h.InStep() && !was) {
      log().Info("replica takes searches", {{"node", h.Node}, {"delay_s", h.Delay}});
    } else if (!h.InStep() && was) {
      log().Warn("replica no longer takes searches",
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
    if (auto h = health_.find(Local.Node); h != health_.end() && !h->second.InStep()) {
      out.OutOfStep = OutOfStepNote(h->second, absl::Now());
    }
    return out;
  }
  const Replica& chosen = *kept[rr_ % kept.size()];
  ++rr_;
  return chosen;
}

Replica Picker::PickConfirmed(const base::Context& ctx) {
  Replica r = Pick();
  if (!r.OutOfStep.empty()) return r;
  std::string record;
  std::vector<KeeperPoint> keepers;
  {
    std::lock_guard lock(mu_);
    keepers = keepers_;
    // A lone replica's answer is whole whatever its Keeper says.
    bool others = !r.Local && Local.Shard == r.Shard;
    for (const auto& [name, rem] : remotes_) others = others || (name != r.Node && rem.Shard == r.Shard);
    if (!others) return r;
    if (auto it = records_.find(r.Node); it != records_.end()) record = it->second;
  }
  auto cctx = ctx.WithTimeout(kConfirmLimit);
  base::Status ok = base::kOk;
  if (Confirm) {
    ok = Confirm(cctx, r);
  } else {
    const std::string known = record;
    ok = confirmReplica(cctx, r, Database, record);
    if (record != known) {
      std::lock_guard lock(mu_);
      keepRecord(r, record);
    }
    // The replica's Keeper may be one cut from its quorum that has not
    // noticed yet: the record is read again in a new session (its opening
    // is a quorum write) past a sync, within the same limit. The next
    // Keeper is tried only when this one could not be opened.
    if (ok && Keeper && !record.empty() && !keepers.empty()) {
      base::Status quorum = base::Fail("no Keeper of the cluster answered");
      for (const auto& k : keepers) {
        if (cctx.Done()) break;
        auto s = Keeper(cctx, k);
        if (!s) {
          quorum = base::Fail(std::move(s).error());
          continue;
        }
        quorum = confirmInQuorum(*s, record);
        break;
      }
      ok = std::move(quorum);
    }
  }
  if (!ok && cctx.Done() && !ctx.Done()) {
    ok = base::Failf("its Keeper did not answer within {}", base::FormatDuration(kConfirmLimit));
  }
  if (!ok) r.OutOfStep = UnconfirmedNote(r.Node, ok.error());
  return r;
}

std::vector<Replica> Picker::DataReplicas() {
  std::lock_guard lock(mu_);
  std::vector<Replica> out;
  if (Local.Shard != 0 || shards_.empty()) out.push_back(Local);
  for (const auto& [_, r] : remotes_) out.push_back(r);
  return out;
}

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
    h.Node = r.Node;
    h.Local = r.Local;
    h.Shard = r.Shard;
    h.Drained = r.Drained;
    return h;
  };
  std::vector<ReplicaHealth> out;
  out.push_back(row(Local));
  for (const auto& [_, r] : remotes_) out.push_back(row(r));
  return out;
}

}  // namespace orvanel::cluster
