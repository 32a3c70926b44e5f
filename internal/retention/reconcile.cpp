/*
 * Keeps the TTL clause and the ttl_only_drop_parts setting of each target's events table in step
 * with the stored policy, and reports whether they agree. Run decides when a pass is due and calls
 * Apply, which reads the policy, the state document and the tables, alters what differs, reads the
 * TTL back and records it. Later checks compare a table with that recorded text, not with the
 * clause sent, because ClickHouse respells it. Kick wakes Run through kicked_ under mu_, while the
 * atomic pending_ tells Status that a pass is still owed.
 */
#include "internal/retention/reconcile.h"

#include <charconv>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/retention/dropexported.h"
#include "internal/retention/ttl.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"

namespace orvanel::retention {

namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 10s;
// Counted from the end of the failed pass and checked only at ticks, so the retry comes at the
// first tick 60 seconds or more later.
constexpr auto kRetry = 60s;
// One limit for a whole pass over all targets, not for each ALTER.
constexpr auto kApplyLimit = 1h;
constexpr auto kReadLimit = 15s;
constexpr auto kStatusLimit = 5s;

// The table's own SETTINGS: the last, since a rule's literal inside the TTL
// may hold the same word.
size_t settingsAt(std::string_view engine) { return engine.rfind(" SETTINGS "); }

// Text counts only if all of it is a number: "12" gives 12, while "12x" and an empty text give 0.
int64_t toInt(const ch::Value& v) {
  if (v.is_int()) return v.integer();
  if (v.is_float()) return static_cast<int64_t>(v.number());
  if (v.is_text()) {
    std::string_view t = v.text();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    return ec == std::errc() && end == t.data() + t.size() ? n : 0;
  }
  return 0;
}

base::Status writeState(state::Store& store, const State& rec) {
  auto bytes = state::Marshal(rec);
  if (!bytes) return base::Fail(std::move(bytes).error());
  auto v = store.Write(kStateDocument, *bytes, state::kAnyVersion);
  if (!v) return base::Fail(std::move(v).error());
  return base::kOk;
}

std::string took(absl::Time since) {
  // The added half second makes the truncation round to the nearest second: 1.6 s becomes 2.1 s
  // and gives 2.
  auto secs = absl::ToInt64Seconds(absl::Now() - since + absl::Milliseconds(500));
  return base::FormatDuration(std::chrono::seconds(secs));
}

// "%s%w" with the target's prefix.
base::Error prefixed(base::Error err, const Target& t) {
  std::string p = t.prefix();
  return p.empty() ? err : err.WithMessage(p + err.message());
}

}  // namespace

std::string Target::where() const { return Shard == 0 ? "this node" : fmt::format("shard {}", Shard); }

std::string Target::on() const {
  if (Shard == 0) return "";
  if (Node.empty()) return fmt::format(" on shard {}", Shard);
  return fmt::format(" on shard {} (node {})", Shard, Node);
}

std::string Target::prefix() const {
  if (Shard == 0) return "";
  // Drops the four characters of " on ", so " on shard 2 (node b)" becomes "shard 2 (node b): ".
  // Shard 0 has to return earlier, since substr(4) of an empty string throws.
  return on().substr(4) + ": ";
}

// Takes what lies between the first " TTL " and the last " SETTINGS " after it. "... TTL
// toDateTime(_time) + toIntervalDay(10) SETTINGS a = 1" gives "toDateTime(_time) +
// toIntervalDay(10)". An empty result means the table has no TTL.
std::string ttlOf(std::string_view engine) {
  size_t at = engine.find(" TTL ");
  if (at == std::string_view::npos) return "";
  std::string_view rest = engine.substr(at + 5);
  size_t settings = settingsAt(rest);
  if (settings != std::string_view::npos) rest = rest.substr(0, settings);
  return std::string(base::TrimSpace(rest));
}

// Walks the comma-separated settings and compares whole names. For "a = 1, ttl_only_drop_parts =
// 1" the first item is passed over and the second gives true; a setting that is not listed counts
// as off.
bool dropsParts(std::string_view engine) {
  size_t at = settingsAt(engine);
  if (at == std::string_view::npos) return false;
  std::string_view rest = engine.substr(at + 10);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && base::TrimSpace(item.substr(0, eq)) == "ttl_only_drop_parts") {
      return base::TrimSpace(item.substr(eq + 1)) == "1";
    }
    if (comma == std::string_view::npos) return false;
    rest = rest.substr(comma + 1);
  }
}

base::Result<TableTTLs> TableTTL(const base::Context& ctx, const ch::Client& client, std::string_view db) {
  auto r = client.Query(
      ctx, fmt::format("SELECT engine_full FROM system.tables WHERE database = {} AND name = 'events'", quote(db)));
  if (!r) return base::Fail(std::move(r).error());
  // A missing table must be an error: an empty TTL would read as a table that has no clause.
  if (r->rows.empty() || r->rows[0].empty()) return base::Fail("the events table does not exist");
  std::string engine = r->rows[0][0].String();
  return TableTTLs{.TTL = ttlOf(engine), .DropParts = dropsParts(engine)};
}

base::Result<State> ReadState(state::Store& store) {
  State s;
  auto v = state::ReadJSON(store, kStateDocument, &s);
  if (!v) return base::Fail(std::move(v).error());
  return s;
}

Reconciler::Reconciler(retention::Store& store, ch::Client client, std::string db,
                       std::shared_ptr<logx::Logger> logger)
    : Store(store), Client(std::move(client)), DB(std::move(db)), Logger(std::move(logger)) {
  // Apply and Run use Logger without checking it, so it must not stay null.
  if (!Logger) Logger = logx::Default();
}

std::unique_ptr<Reconciler> New(Store& store, ch::Client client, std::string db,
                                std::shared_ptr<logx::Logger> logger) {
  return std::make_unique<Reconciler>(store, std::move(client), std::move(db), std::move(logger));
}

// kicked_ changes under mu_, so a kick cannot fall between Run's check and its sleep. A kick
// during a pass stays set and starts another pass afterwards; several kicks merge into one.
void Reconciler::Kick() {
  pending_ = true;
  std::lock_guard lock(mu_);
  kicked_ = true;
  cv_.notify_all();
}

std::vector<Target> Reconciler::targets() const {
  std::vector<Target> out;
  if (Shards) out = Shards();
  // An empty list from Shards falls back to this node's own client, so Apply has at least one
  // target and may read now[0].
  if (out.empty()) out.push_back(Target{.Shard = 0, .Client = Client});
  return out;
}

// The clause depends on the cold volume as well as the policy, so a change of either must change
// the stamp.
std::string Reconciler::stamp() const { return Store.Version() + "|" + coldVolume(); }

// Records the failure but keeps the Hash and TTL of the last success. A non-empty Error also stops
// the next pass from finding everything in step. If the record cannot be written either, the
// returned error carries both messages.
std::pair<State, base::Status> Reconciler::fail(State& rec, base::Error err) {
  rec.Applying = false;
  rec.Error = err.message();
  rec.ErrorAt = absl::Now();
  if (auto w = writeState(Store.State(), rec); !w) {
    err = err.WithMessage(fmt::format("{} (and the state could not be written: {})", err.message(),
                                      w.error().message()));
  }
  return {rec, base::Fail(std::move(err))};
}

std::pair<State, base::Status> Reconciler::Apply(const base::Context& ctx) {
  // Clears pending_ on every way out of Apply, the early returns included.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag = false; }
  } clear{pending_};

  auto policy = Store.Policy();
  // These two returns do not go through fail, because it would write an empty State over the
  // recorded Hash and TTL.
  if (!policy) return {State{}, base::Fail(std::move(policy).error())};
  auto read = ReadState(Store.State());
  if (!read) return {State{}, base::Fail(std::move(read).error())};
  State rec = std::move(*read);

  std::vector<Target> ts = targets();
  std::vector<TableTTLs> now(ts.size());
  // All targets are read before one is altered, so a shard that cannot be reached ends the pass
  // with the tables untouched.
  for (size_t i = 0; i < ts.size(); ++i) {
    const Target& t = ts[i];
    if (!t.Err.empty()) return fail(rec, base::Error(fmt::format("{}: {}", t.where(), t.Err)));
    auto got = TableTTL(ctx.WithTimeout(kReadLimit), *t.Client, DB);
    if (!got) return fail(rec, std::move(got).error().Wrapped("reading the table's TTL" + t.on()));
    now[i] = std::move(*got);
  }

  std::string cold = coldVolume();
  std::string hash = policy->hashFor(cold);
  bool wish = policy->DropsWholeParts();

  // Applying still set here means an earlier pass did not reach its end, so the work is checked
  // again even if the hash matches.
  bool in_step = rec.Hash == hash && rec.Error.empty() && !rec.Applying;
  for (const TableTTLs& n : now) in_step = in_step && n.TTL == rec.TTL && n.DropParts == wish;
  if (in_step) return {rec, base::kOk};

  // The setting goes first, so it is already in force when MODIFY TTL starts to delete.
  for (size_t i = 0; i < ts.size(); ++i) {
    if (now[i].DropParts == wish) continue;
    std::string sql = wish ? fmt::format("ALTER TABLE `{}`.`events` MODIFY SETTING ttl_only_drop_parts = 1", DB)
                           : fmt::format("ALTER TABLE `{}`.`events` RESET SETTING ttl_only_drop_parts", DB);
    if (auto st = ts[i].Client->Exec(ctx, sql); !st) return fail(rec, prefixed(std::move(st).error(), ts[i]));
    Logger->Info("retention: whole parts only", {{"on", wish}, {"shard", ts[i].Shard}, {"node", ts[i].Node}});
  }

  std::string clause = policy->Clause(cold);
  bool ran = false;
  for (size_t i = 0; i < ts.size(); ++i) {
    std::string sql;
    if (clause.empty()) {
      if (!now[i].TTL.empty()) sql = fmt::format("ALTER TABLE `{}`.`events` REMOVE TTL", DB);
    } else if (hash != rec.Hash || now[i].TTL != rec.TTL || rec.TTL.empty()) {
      sql = fmt::format("ALTER TABLE `{}`.`events` MODIFY TTL {}", DB, clause);
    }
    if (sql.empty()) continue;
    // Written once, before the first TTL statement, so that Status shows the pass while it runs
    // and an interrupted one leaves Applying behind. If the write fails, no TTL has been touched
    // yet.
    if (!ran) {
      rec.Applying = true;
      rec.StartedAt = absl::Now();
      rec.Error.clear();
      if (auto w = writeState(Store.State(), rec); !w) return {rec, w};
      ran = true;
    }
    Logger->Info("retention: applying", {{"policy", policy->Describe()}, {"shard", ts[i].Shard}, {"node", ts[i].Node}});
    if (auto st = ts[i].Client->Exec(ctx, sql); !st) return fail(rec, prefixed(std::move(st).error(), ts[i]));
    auto back = TableTTL(ctx.WithTimeout(kReadLimit), *ts[i].Client, DB);
    if (!back) return fail(rec, std::move(back).error().Wrapped("reading the table's TTL back" + ts[i].on()));
    now[i] = std::move(*back);
  }

  // The state holds a single TTL text for all targets, so tables that read differently fail the
  // pass instead of being recorded.
  for (size_t i = 1; i < ts.size(); ++i) {
    if (now[i].TTL == now[0].TTL) continue;
    return fail(rec, base::Error(fmt::format("the TTL reads {}{} and {}{}", base::Quote(now[0].TTL), ts[0].on(),
                                             base::Quote(now[i].TTL), ts[i].on())));
  }
  if (ran) {
    Logger->Info("retention applied", {{"policy", policy->Describe()},
                                       {"ttl", now[0].TTL},
                                       {"shards", int64_t(ts.size())},
                                       {"took", took(rec.StartedAt)}});
  }
  // A new State rather than an edited rec, which clears Error and Applying. It is also written
  // when no TTL statement ran, for example after a change of the setting alone.
  State fresh{.Hash = hash, .TTL = now[0].TTL, .DropParts = wish, .AppliedAt = absl::Now()};
  if (auto w = writeState(Store.State(), fresh); !w) return {fresh, w};
  return {fresh, base::kOk};
}

void Reconciler::Run(const base::Context& ctx, base::Clock::duration period,
                     const std::function<void(const base::Context&)>& after) {
  // Without this wake-up a cancelled context would go unnoticed until the next tick, up to 10
  // seconds.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::string last = stamp();
  bool leader = leads();
  bool due = true;
  bool failed = false;
  base::Clock::time_point pass = base::Clock::now();
  base::Clock::time_point tick = base::Clock::now() + kTick;
  while (true) {
    if (due) {
      // Taken before the apply, so that a change written while it runs is
      // seen at the next tick rather than at the period.
      std::string before = stamp();
      if (leads()) {
        auto [rec, st] = Apply(ctx.WithTimeout(kApplyLimit));
        // An Apply cut short by shutdown is not a failure and logs no warning.
        failed = !st && !ctx.Done();
        if (failed) {
          Logger->Warn("retention not applied",
                       {{"err", st.error().message()},
                        {"fix", "orvanel retention apply, or wait: the engine retries in " +
                                    base::FormatDuration(std::chrono::duration_cast<base::Duration>(kRetry))}});
        }
        // Runs after a failed Apply too, and with the caller's context, so kApplyLimit does not
        // bound it.
        if (after && !ctx.Done()) after(ctx);
      } else {
        // Apply is what normally clears this. Left set on a follower, it would make every tick due
        // and keep Status reporting a pass.
        pending_ = false;
        Logger->Debug("retention: the leader applies the policy; this engine does not");
        failed = false;
      }
      pass = base::Clock::now();
      last = before;
      due = false;
    }
    bool kicked = false;
    {
      std::unique_lock lock(mu_);
      // A kick leaves tick where it is. If a pass outlasts it, the wait returns at once and the
      // stamp is compared straight away.
      cv_.wait_until(lock, tick, [&] { return kicked_ || ctx.Done(); });
      if (ctx.Done()) return;
      kicked = kicked_;
      kicked_ = false;
    }
    if (kicked) {
      due = true;
      continue;
    }
    auto now = base::Clock::now();
    if (now < tick) continue;  // woken early with nothing to do
    tick = now + kTick;
    std::string s = stamp();
    bool leads_now = leads();
    // Due when the policy or cold volume changed, the period has run out, a kick is still owed, or
    // this engine has just become leader.
    due = s != last || now - pass >= period || pending_ || (leads_now && !leader);
    if (!due && failed) due = now - pass >= kRetry;
    leader = leads_now;
  }
}

Status Reconciler::Status(const base::Context& ctx) {
  std::string cold = coldVolume();
  retention::Status out = readStatus(ctx, Store.State(), &Client, DB, cold, Exports);
  if (Shards) {
    std::vector<Target> ts = Shards();
    if (!ts.empty()) {
      // readStatus judged only this node's own table, so InSync is worked out again: first the
      // record against the policy, then each shard's TTL against the record. A shard that fails
      // keeps its own Error, and the others are still read.
      out.InSync = out.Error.empty() && !out.State.Applying && out.State.Error.empty() &&
                   out.State.Hash == out.Policy.hashFor(cold);
      for (const Target& t : ts) {
        ShardTTL s{.Shard = t.Shard, .Node = t.Node, .Error = t.Err};
        if (t.Err.empty()) {
          auto got = TableTTL(ctx.WithTimeout(kStatusLimit), *t.Client, DB);
          if (got) {
            s.TTL = got->TTL;
          } else {
            s.Error = got.error().message();
          }
        }
        if (!s.Error.empty() || s.TTL != out.State.TTL) out.InSync = false;
        out.Shards.push_back(std::move(s));
      }
    }
  }
  // The policy has been kicked but its pass has not ended, so this overrides whatever the tables
  // say.
  if (pending_) {
    out.InSync = false;
    out.Applying = true;
  }
  return out;
}

// Fills the status step by step and returns at the first failed read, so a caller gets what was
// gathered so far along with Error. Without a client only the stored policy and state are
// reported.
retention::Status readStatus(const base::Context& ctx, state::Store& store, const ch::Client* client,
                             std::string_view db, std::string_view cold_volume, const ExportRecord* exports) {
  retention::Status out;
  out.ColdVolume = std::string(cold_volume);
  auto stored = Read(store);
  if (!stored) {
    out.Error = stored.error().message();
    return out;
  }
  out.Policy = stored->policy;
  out.OverMax = stored->over;
  auto rec = ReadState(store);
  if (!rec) {
    out.Error = rec.error().message();
    return out;
  }
  out.State = *rec;
  out.Applying = rec->Applying;
  if (!client) return out;
  // One limit of 5 seconds shared by all the ClickHouse reads below, not one for each.
  auto bounded = ctx.WithTimeout(kStatusLimit);
  auto ttl = TableTTL(bounded, *client, db);
  if (!ttl) {
    // While a pass is marked as running, a failed read is not reported as an error; the status
    // simply stays incomplete.
    if (!rec->Applying) out.Error = ttl.error().message();
    return out;
  }
  out.TableTTL = ttl->TTL;
  // The hash shows that the policy was applied with this cold volume; the TTL shows that the table
  // has not been altered since.
  out.InSync = !rec->Applying && rec->Error.empty() && rec->Hash == out.Policy.hashFor(cold_volume) &&
               ttl->TTL == rec->TTL;
  auto count = client->Query(
      bounded, fmt::format("SELECT count() FROM system.mutations WHERE database = {} AND table = 'events' AND NOT "
                           "is_done AND command LIKE '%TTL%'",
                           quote(db)));
  if (!count) {
    if (!rec->Applying) out.Error = count.error().message();
    return out;
  }
  if (!count->rows.empty() && !count->rows[0].empty()) out.MutationsRunning = toInt(count->rows[0][0]);
  NoExports none;
  auto unexported = Unexported(bounded, *client, db, out.Policy, exports ? *exports : none);
  if (unexported) {
    out.Unexported = std::move(*unexported);
  } else if (!rec->Applying) {
    out.Error = unexported.error().message();
  }
  return out;
}

// Works from the data directory alone, without a Reconciler, so it knows nothing of pending kicks
// or shards and reports on the one table the client reaches.
retention::Status ReadStatus(const base::Context& ctx, const std::string& data_dir, const ch::Client* client,
                             std::string_view db, std::string_view cold_volume) {
  auto files = state::OpenFilesReadOnly(data_dir);
  return readStatus(ctx, *files, client, db, cold_volume);
}

}  // namespace orvanel::retention
