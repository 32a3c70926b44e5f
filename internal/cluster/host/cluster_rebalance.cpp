/*
 * Moves a host's events to the shard that cityHash64 of the host name picks, when they sit on
 * another one. A run finds the misplaced hosts and waits until no engine has inserts queued. Then,
 * host by host, it copies the events through the distributed table, counts them on the new shard
 * and deletes them from the old one. A journal in the state store holds an entry per host from
 * before its copy until after its delete, and a later run uses the counts saved there to tell how
 * far the earlier one came. Entries that no longer fit the present shards are settled before the
 * moves start.
 */
#include "internal/cluster/host/cluster_rebalance.h"

#include <algorithm>
#include <memory>

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/ch/cells.h"
#include "internal/cluster/local_file.h"
#include "internal/cluster/host/cluster_change.h"
#include "internal/cluster/host/cluster_shards.h"
#include "internal/cluster/host/cluster_tls_files.h"
#include "internal/hostenv/envfile.h"
#include "internal/install/log.h"
#include "internal/install/profile.h"
#include "internal/install/statestore.h"
#include "internal/install/sys.h"
#include "internal/install/unixfs.h"

namespace orvanel::cluster::host {

namespace {

// Used for both the INSERT and the SELECT list of the copy. The two are matched by position, so
// sharing one string keeps each value in its own column.
constexpr std::string_view kRebalanceColumns =
    "`_time`, `_indextime`, `index`, `host`, `source`, `sourcetype`, `_raw`, `fields`";
constexpr absl::Duration kRebalanceFindLimit = absl::Minutes(10);
constexpr absl::Duration kRebalanceCountLimit = absl::Minutes(1);
// Bounds the deletes as well as the copies: a delete waits for its mutation to end and so can also
// run long.
constexpr absl::Duration kRebalanceCopyLimit = absl::Hours(1);
// An entry of another node younger than this is a move still running there.
constexpr absl::Duration kRebalanceOthersRun = absl::Minutes(65);
// Counts the attempts in setJournal, the first included.
constexpr int kRebalanceWrites = 6;

// The bound is inclusive and shared by the count, the copy and the delete of one move. An event
// indexed after it is neither copied nor deleted, so it stays on the old shard until a later run
// finds it there.
std::string rebBoundCond(std::string_view bound) {
  return fmt::format("_indextime <= toDateTime64({}, 3, 'UTC')", chString(bound));
}

base::Context rebWithin(const base::Context& ctx, absl::Duration d) { return ctx.WithTimeout(absl::ToChronoSeconds(d)); }

// Counts the host's events up to the bound on the shard the move goes to. The query runs on this
// node's client but reads the distributed table, so no connection to the target shard is needed.
// sql.Count, when set, answers in place of the client.
base::Result<int64_t> rebCountNew(const base::Context& ctx, const ch::Client& self, const RebalanceMove& m,
                               std::string_view bound, const ShardSQL& sql) {
  const std::string q = rebalanceCountSQL(m, bound);
  auto c = rebWithin(ctx, kRebalanceCountLimit);
  if (sql.Count) return sql.Count(c, self, q);
  auto r = ORV_TRY(self.QueryWith(c, q, "", 0, {}));
  if (r.rows.empty() || r.rows[0].empty()) return base::Fail("no answer");
  return ch::toInt(r.rows[0][0]);
}

// Sends the copy once, without looking at what landed; the caller counts. Exec takes its settings
// from the SETTINGS clause in the SQL text, while sql.Copy is handed the same ones as a list too.
base::Status rebCopyOnce(const base::Context& ctx, const ch::Client& from, const RebalanceMove& m,
                      const rebalanceEntry& e, const ShardSQL& sql) {
  const std::string q = rebalanceCopySQL(m.Host, e.Bound, e.Token);
  auto c = rebWithin(ctx, kRebalanceCopyLimit);
  if (sql.Copy) return sql.Copy(c, from, q, rebalanceCopySettings(e.Token));
  return from.Exec(c, q);
}

// Whether the entry is another node's move younger than kRebalanceOthersRun.
bool rebOthersRun(const rebalanceEntry& e, const moveEnv& env, absl::Time now) {
  // An entry without a node name or a start time does not count as running, and this node's own
  // entry can be resumed at once. Another node's entry blocks for 65 minutes: started 60 minutes
  // ago it still does, at 65 exactly it no longer does.
  return !e.By.empty() && e.By != env.Self && !e.Started.IsZero() && now - absl::Time(e.Started) < kRebalanceOthersRun;
}

// Built from the move alone, with nothing random or clock-based in it, so a resend of the same
// copy carries the same token. A host web1 with bound B going from shard 1 to 3 gives
// "rebalance:web1:B:1>3". A different bound makes a different token, and thus a new copy.
std::string rebToken(const RebalanceMove& m, std::string_view bound) {
  return fmt::format("rebalance:{}:{}:{}>{}", m.Host, bound, m.From, m.To);
}

}  // namespace

// _shard_num and the hash both give a place in the shard list, not a shard number, and the array
// turns places into numbers. With shards {1, 3, 4}, place 2 is shard 3, and a hash that leaves
// remainder 2 picks place 3, shard 4. A host misplaced on two shards yields two rows. The list
// must not be empty because its size is the divisor, and ClusterRebalance relies on the order by
// host when it groups the moves.
std::string rebalanceFindSQL(const std::vector<int64_t>& shards, std::string_view host) {
  const std::string list = "[" + absl::StrJoin(shards, ", ") + "]";
  const std::string where = host.empty() ? "" : " WHERE host = " + chString(host);
  return fmt::format(
      "SELECT {}[_shard_num] AS from_shard, host, {}[cityHash64(host) % {} + 1] AS target, count(), "
      "sum(length(_raw)) FROM `{}`.`{}`{} GROUP BY from_shard, host HAVING from_shard != target ORDER BY host, "
      "from_shard",
      list, list, shards.size(), "orvanel", "events_all", where);
}

// _shard_num is compared with the shard's place in the list, since numbers can have gaps. A
// ToPlace of 0 means the place is unknown, and the shard number is used instead.
std::string rebalanceCountSQL(const RebalanceMove& m, std::string_view bound) {
  return fmt::format("SELECT count() FROM `{}`.`{}` WHERE _shard_num = {} AND host = {} AND {}", "orvanel",
                     "events_all", m.ToPlace != 0 ? m.ToPlace : m.To, chString(m.Host), rebBoundCond(bound));
}

// Reads the local events table and writes to the distributed one, so it has to run on a replica of
// the old shard. The foreground insert makes the statement wait for the shards rather than queue
// files, without which the count right after it could miss rows still on their way. The token lets
// a repeated insert be recognised as the same one.
std::string rebalanceCopySQL(std::string_view host, std::string_view bound, std::string_view token) {
  return fmt::format(
      "INSERT INTO `{}`.`{}` ({}) SETTINGS async_insert = 0, distributed_foreground_insert = 1, insert_deduplicate = "
      "1, insert_deduplication_token = {}, log_comment = 'orvanel:moved' SELECT {} FROM `{}`.`events` WHERE host = {} "
      "AND {}",
      "orvanel", "events_all", kRebalanceColumns, chString(token), kRebalanceColumns, "orvanel", chString(host),
      rebBoundCond(bound));
}

// Deletes from the local events table of the node it runs on. mutations_sync = 2 waits for the
// mutation on all replicas, so the journal entry cleared afterwards does not vanish while the old
// events are still there.
std::string rebalanceDeleteSQL(std::string_view host, std::string_view bound) {
  return fmt::format("ALTER TABLE `{}`.`events` DELETE WHERE host = {} AND {} SETTINGS mutations_sync = 2", "orvanel",
                     chString(host), rebBoundCond(bound));
}

// The settings of rebalanceCopySQL as a list. The two must stay the same, or a copy would behave
// differently depending on which path sends it.
ch::Settings rebalanceCopySettings(std::string_view token) {
  return {{"async_insert", "0"},
          {"distributed_foreground_insert", "1"},
          {"insert_deduplicate", "1"},
          {"insert_deduplication_token", std::string(token)},
          {"log_comment", "orvanel:moved"}};
}

// Polls all engines every two seconds until none has files queued. A wait of zero or less means
// two minutes. An engine that does not answer counts as having inserts queued, since its queue is
// unknown.
base::Status waitQueues(const base::Context& ctx, install::Log& log, const std::map<std::string, ch::Client>& engines,
                        absl::Duration wait) {
  if (wait <= absl::ZeroDuration()) wait = absl::Minutes(2);
  const absl::Time until = absl::Now() + wait;
  for (;;) {
    std::vector<std::string> queued;
    for (const auto& [name, c] : engines) {
      auto q = ReadDistQueue(rebWithin(ctx, kRebalanceCountLimit), c);
      if (!q) {
        queued.push_back(name + " (not answering: " + shortErr(q.error()) + ")");
      } else if (q->Files > 0) {
        queued.push_back(fmt::format("{} ({} file(s))", name, q->Files));
      }
    }
    if (queued.empty()) {
      log.Infof("no node has inserts queued for {}.{}", "orvanel", "events_all");
      return base::kOk;
    }
    // Tested after a full round, so even a wait that has run out succeeds if that last round found
    // the queues empty. The same holds for a cancelled context.
    if (absl::Now() >= until || ctx.Done()) {
      return base::Failf("inserts still queued for {}.{} after {}: {}; they would land beside a copy and be counted "
                         "twice; nothing was copied",
                         "orvanel", "events_all", absl::FormatDuration(wait), absl::StrJoin(queued, ", "));
    }
    absl::SleepFor(absl::Seconds(2));
  }
}

// Returns the journal with the version it was read at, which setJournal hands back to the store
// when writing. Text that does not parse is an error, not an empty journal: taking it as empty
// would let the next write drop the entries of other hosts.
std::tuple<RebalanceJournal, std::string, base::Status> readJournal(state::Store& st) {
  auto doc = st.Read(kRebalanceDoc);
  if (!doc) {
    // No document yet is the normal state before the first move: an empty journal with an empty
    // version.
    if (base::Is(doc.error(), state::kErrNoSuchDocument)) return {{}, "", base::kOk};
    return {{}, "", base::Fail(std::move(doc).error())};
  }
  RebalanceJournal j;
  if (auto d = json::Unmarshal(doc->data, &j); !d) {
    return {{}, "", base::Wrap(std::move(d).error(), std::string(kRebalanceDoc))};
  }
  return {std::move(j), doc->version, base::kOk};
}

// Sets the host's entry, or erases it when none is given. The journal is one document for all
// hosts, so each attempt reads it afresh and changes one key, which keeps entries that other nodes
// wrote in between.
base::Status setJournal(state::Store& st, const std::string& host, const std::optional<rebalanceEntry>& entry) {
  for (int i = 0;; ++i) {
    auto [j, version, rst] = readJournal(st);
    if (!rst) return rst;
    if (entry) {
      j[host] = *entry;
    } else {
      j.erase(host);
    }
    auto text = json::Marshal(j);
    if (!text) return base::Fail(std::move(text).error());
    auto w = st.Write(kRebalanceDoc, *text, version);
    if (w) return base::kOk;
    // Only a document changed since the read is worth another attempt; other errors return at
    // once. After the sixth failed write the conflict itself is returned.
    if (!base::Is(w.error(), state::kErrDocumentChanged) || i + 1 >= kRebalanceWrites) {
      return base::Fail(std::move(w).error());
    }
  }
}

// Clears the entries the caller calls finished. Failures are only warned about, because a leftover
// entry can be cleared by a later run.
void clearFinished(install::Log& log, state::Store& st,
                   const std::function<bool(const std::string& host, const rebalanceEntry& e)>& finished) {
  auto [journal, version, rst] = readJournal(st);
  // The journal is empty after a failed read, so the loop below does nothing.
  if (!rst) log.Warnf("the journal ({}) not read: {}", kRebalanceDoc, rst.error().message());
  for (const auto& [h, e] : journal) {
    if (!finished(h, e)) continue;
    if (auto w = setJournal(st, h, std::nullopt); !w) {
      log.Warnf("{}: its entry in the journal not cleared: {}", h, w.error().message());
      continue;
    }
    log.Infof("{}: its move from shard {} to {} ended in an earlier run, all but its journal entry, now cleared", h,
              e.From, e.To);
  }
}

// Lists the hosts with a journal entry, and the shard each is leaving. An unreadable journal gives
// the same empty result as no moves. When twice is given, it also receives the hosts whose copy
// was sent twice and still counted short.
std::pair<std::vector<std::string>, std::map<std::string, int64_t>> rebalancingHosts(state::Store& st,
                                                                                    std::vector<std::string>* twice) {
  auto [j, version, rst] = readJournal(st);
  std::pair<std::vector<std::string>, std::map<std::string, int64_t>> out;
  if (!rst) return out;
  for (const auto& [host, e] : j) {
    out.first.push_back(host);
    out.second[host] = e.From;
    if (twice && e.Twice) twice->push_back(host);
  }
  return out;
}

// Ends a move whose target is no longer the one the hash picks. The copy cannot be sent again, as
// the distributed table would now route it elsewhere, so the count alone decides. With Before 100
// and Rows 40, a count of 140 or more means it landed and the old events are deleted; exactly 100
// means nothing landed and the entry is just dropped; 120 fails and keeps the entry.
base::Status settleEntry(const base::Context& ctx, install::Log& log, state::Store& st, const ch::Client& self,
                         const ch::Client& from, const std::string& host, const rebalanceEntry& e,
                         const moveEnv& env) {
  auto at = std::find(env.Listed.begin(), env.Listed.end(), e.To);
  if (at == env.Listed.end()) {
    return base::Failf("the journal ({}) has this host moving from shard {} to {}, which the cluster no longer lists; "
                       "this needs a look by hand",
                       kRebalanceDoc, e.From, e.To);
  }
  // The place is worked out from the present list, since the shard may have shifted in it after
  // the entry was written.
  RebalanceMove was{.Host = host, .From = e.From, .To = e.To,
                    .ToPlace = static_cast<int64_t>(at - env.Listed.begin()) + 1};
  auto n = rebCountNew(ctx, self, was, e.Bound, env.SQL);
  if (!n) return base::Wrap(std::move(n).error(), fmt::format("counting on shard {}", e.To));
  if (*n >= e.Before + e.Rows) {
    // Uses the entry's own bound, so events indexed on the old shard after that copy remain and
    // can be moved afresh.
    if (auto d = from.Exec(rebWithin(ctx, kRebalanceCopyLimit), rebalanceDeleteSQL(host, e.Bound)); !d) {
      return base::Wrapf(std::move(d).error(), "deleting from shard {} (the copy on shard {} stands)", e.From, e.To);
    }
    log.Infof("{}: the copy to shard {} of an earlier run landed before the shards changed; it stays there, and "
              "what it copied is deleted from shard {}",
              host, e.To, e.From);
  } else if (*n == e.Before) {
    log.Infof("{}: the copy to shard {} of an earlier run, before the shards changed, did not land; nothing of it "
              "is left",
              host, e.To);
  } else {
    return base::Failf(
        "shard {} holds {} of the host's events up to {}, neither {} (before the copy) nor {} (after it), and the "
        "shards changed since, so the copy cannot be sent there again; this needs a look by hand (the journal is {})",
        e.To, *n, e.Bound, e.Before, e.Before + e.Rows, kRebalanceDoc);
  }
  // Comes after the delete: if the run stops in between, the next one finds the same count and can
  // repeat the delete without harm.
  if (auto w = setJournal(st, host, std::nullopt); !w) return base::Wrap(std::move(w).error(), "the journal");
  return base::kOk;
}

// Moves one host off one shard, or goes on with the move its journal entry describes. It sets
// m.Moved once the old events are deleted and the entry is cleared, or when there was nothing to
// move. After a failed copy or delete the entry stays, and the next run picks up from it.
base::Status moveHost(const base::Context& ctx, install::Log& log, state::Store& st, const ch::Client& self,
                      const ch::Client& from, RebalanceMove& m, const moveEnv& env) {
  const auto now = [&] { return env.Now ? env.Now() : absl::Now(); };
  auto [journal, version, rst] = readJournal(st);
  if (!rst) return rst;
  rebalanceEntry e;
  bool copy = true;
  auto it = journal.find(m.Host);
  if (it != journal.end()) {
    const rebalanceEntry& was = it->second;
    // Checked before the other tests, as settling or resuming would otherwise interfere with a
    // copy still running on that node.
    if (rebOthersRun(was, env, now())) {
      return base::Failf("{} is being moved by {} since {}; nothing was copied", m.Host, was.By,
                         absl::FormatTime("%Y-%m-%d %H:%M UTC", was.Started, absl::UTCTimeZone()));
    }
    // The saved counts belong to another old shard and say nothing about this move, so the entry
    // is neither reused nor overwritten.
    if (was.From != m.From) {
      return base::Failf("the journal ({}) has this host moving from shard {} to {}; the shards changed since",
                         kRebalanceDoc, was.From, was.To);
    }
    if (was.To != m.To) {
      // From this same shard to one the hash no longer picks: settled, then
      // moved afresh from what is left here.
      ORV_CHECK(settleEntry(ctx, log, st, self, from, m.Host, was, env));
      // The settled entry is gone from the store but not from this copy of the journal, so the
      // iterator is reset to take the path of a fresh move.
      it = journal.end();
    }
  }
  if (it != journal.end()) {
    e = it->second;
    // Counted up to the saved bound and compared with the saved Before. Taking a new Before here
    // would include whatever part of the copy had already landed.
    auto n = rebCountNew(ctx, self, m, e.Bound, env.SQL);
    if (!n) return base::Wrap(std::move(n).error(), "counting on the new shard");
    // With Before 100 and Rows 40, 140 or more means the copy is complete and only the delete is
    // left. More than 140 is possible when other events of the host reached the new shard
    // meanwhile.
    if (*n >= e.Before + e.Rows) {
      m.Copied = true;
      log.Infof("{}: the copy to shard {} landed in an earlier run", m.Host, m.To);
      copy = false;
    } else if (*n != e.Before && e.Twice) {
      // Reached when an earlier run already sent the copy twice and the count is neither the old
      // nor the full one. An entry marked Twice whose count is still exactly Before is copied
      // again instead.
      return base::Failf(
          "shard {} holds {} of the host's events up to {}, neither {} (before the copy) nor {} (after it); a copy was "
          "cut short, and this needs a look by hand (the journal is {})",
          m.To, *n, e.Bound, e.Before, e.Before + e.Rows, kRebalanceDoc);
    } else {
      // The copy carries its token: what landed of it before is not taken twice.
      log.Infof("{}: an earlier run stopped before its copy landed; copying again", m.Host);
    }
    // An entry without a token gets the one its host, bound and shards produce, as a fresh move
    // would.
    if (e.Token.empty()) e.Token = rebToken(m, e.Bound);
  } else {
    // The count and the bound come from one query, so Rows is the number of events up to Bound.
    // Asked separately, an event arriving in between could be in one and not the other.
    auto r = from.QueryWith(rebWithin(ctx, kRebalanceCountLimit),
                            fmt::format("SELECT count(), toString(max(_indextime)) FROM `{}`.`events` WHERE host = {}",
                                        "orvanel", chString(m.Host)),
                            "", 0, {});
    if (!r) return base::Failf("counting on the old shard: {}", r.error().message());
    if (r->rows.empty() || r->rows[0].size() < 2) return base::Fail("counting on the old shard: no row of two values");
    e.From = m.From;
    e.To = m.To;
    e.Rows = ch::toInt(r->rows[0][0]);
    e.Bound = r->rows[0][1].String();
    // Returns before anything is written to the journal. It still counts as moved, as there is
    // nothing left to copy or delete.
    if (e.Rows == 0) {
      log.Infof("{}: nothing left on shard {}", m.Host, m.From);
      m.Moved = true;
      return base::kOk;
    }
    auto n = rebCountNew(ctx, self, m, e.Bound, env.SQL);
    if (!n) return base::Wrap(std::move(n).error(), "counting on the new shard");
    // The host may already have events on the new shard. Without this number they would be taken
    // for copied ones, and a short copy could pass the check that allows the delete.
    e.Before = *n;
    e.Token = rebToken(m, e.Bound);
    e.By = env.Self;
    e.Started = now();
    // Written before the copy starts. Were a run to stop after an unrecorded copy, the next would
    // count the landed events as Before, and with newer events its bound and token would differ,
    // so the same rows would go over a second time.
    if (auto w = setJournal(st, m.Host, e); !w) return base::Wrap(std::move(w).error(), "the journal");
  }

  if (copy) {
    const absl::Time start = absl::Now();
    auto landed = [&]() -> base::Result<int64_t> {
      auto n = rebCountNew(ctx, self, m, e.Bound, env.SQL);
      if (!n) return base::Fail(base::Wrap(std::move(n).error(), "counting on the new shard").error());
      return *n;
    };
    // The copy is judged by the count, not by its status alone: a send that reported an error may
    // have landed, and one that reported success may be short. n stays -1 while there is no count.
    auto sent = rebCopyOnce(ctx, from, m, e, env.SQL);
    int64_t n = -1;
    if (sent) n = ORV_TRY(landed());
    if (!sent || n < e.Before + e.Rows) {
      // The same copy again: its token keeps what landed from landing twice.
      auto again = rebCopyOnce(ctx, from, m, e, env.SQL);
      // Gives up here only if both sends failed. If either succeeded, the count below decides.
      if (!again && !sent) return base::Wrap(std::move(again).error(), "copying");
      n = ORV_TRY(landed());
    }
    if (n < e.Before + e.Rows) {
      // Marks that two sends did not suffice, so a later run that finds a partial count stops
      // rather than sending again.
      e.Twice = true;
      (void)setJournal(st, m.Host, e);
      return base::Failf("shard {} holds {} of the host's events up to {}, not {}+{}; the old shard keeps them", m.To, n,
                         e.Bound, e.Before, e.Rows);
    }
    // Extra events do not stop the move. With Before 100, Rows 40 and a count of 143, three events
    // came from elsewhere, and the copied 40 are covered.
    if (n > e.Before + e.Rows) {
      log.Infof("{}: shard {} holds {} more of the host's events up to {} than were copied (sent there meanwhile)",
                m.Host, m.To, n - e.Before - e.Rows, e.Bound);
    }
    log.Infof("{}: {} events copied to shard {} in {}", m.Host, e.Rows, m.To,
              absl::FormatDuration(absl::Trunc(absl::Now() - start + absl::Microseconds(500), absl::Milliseconds(1))));
  }

  // Reached only after a count of at least Before + Rows, in this run or on resuming. If the
  // delete fails, the entry remains and the next run finds the copy landed and goes straight to
  // deleting.
  if (auto d = from.Exec(rebWithin(ctx, kRebalanceCopyLimit), rebalanceDeleteSQL(m.Host, e.Bound)); !d) {
    return base::Wrap(std::move(d).error(), "deleting from the old shard (the copy stands)");
  }
  // Said before the entry goes, so that a run stopped at the line leaves
  // the entry of a host moved all but its clearing, as a kill there does.
  log.Infof("{}: deleted from shard {}", m.Host, m.From);
  // A failure here leaves m.Moved false although the events have moved. A later run no longer
  // finds the host misplaced on that shard, and clearFinished can drop the entry if the host has
  // no other moves.
  if (auto w = setJournal(st, m.Host, std::nullopt); !w) return base::Wrap(std::move(w).error(), "the journal");
  m.Moved = true;
  return base::kOk;
}

// Runs the whole rebalance from a data node. An absent client or open falls back to the installed
// ones, and the functions set in sql replace single queries. The result is returned along with a
// failure, so the caller can see which hosts were moved before it.
std::pair<RebalanceResult, base::Status> ClusterRebalance(const base::Context& ctx, const std::string& root,
                                                          install::Sys& sys, bool dry_run, const std::string& host,
                                                          const std::string& actor, std::optional<ch::Client> client,
                                                          RebalanceOpen open, const ShardSQL& sql) {
  RebalanceResult res;
  install::Log& log = *sys.log;
  // Kept in a lambda so that its early returns all come out at one point, where the audit event is
  // written.
  auto body = [&]() -> base::Status {
    log.Step("Preflight");
    auto loaded = ORV_TRY(cluster::LoadCluster(root));
    if (!loaded) return base::Fail("this host is not in a cluster");
    const cluster::Local& local = *loaded;
    const cluster::Node* self = FindNode(local, local.This);
    if (!self || !self->HasRole(cluster::kRoleData)) {
      return base::Failf("a rebalance runs on a data node; {} is not one", local.This);
    }
    // Both operations move events between shards, so a removal under way has to end first.
    if (!local.Retiring.empty()) {
      const auto& r = local.Retiring.front();
      return base::Failf(
          "shard {} is being removed (started on {}): its removal moves its events itself; let it finish (`orvanel "
          "cluster remove-shard {}`), then rebalance",
          r.Shard, r.By, r.Shard);
    }
    const std::vector<int64_t> shards = local.ListedShards();
    res.Shards = static_cast<int64_t>(shards.size());
    if (shards.size() < 2) return base::Fail("the cluster has one shard: every host's events are where the hash puts them");
    if (!client) client = ORV_TRY(hostenv::installedClient(root));
    if (!open) open = [root](const cluster::Node& n) { return DataNodeClient(root, n); };
    auto dist = ORV_TRY(sql.Dist ? sql.Dist(ctx, *client) : distributedShards(ctx, *client));
    if (!dist.Exists) {
      return base::Failf("{}.{} does not exist on this node; the engine creates it when it starts", "orvanel",
                         "events_all");
    }
    // The places used in the SQL are positions in the distributed table's list, while the shard
    // numbers come from the membership. If one has two shards and the other three, places would be
    // translated to the wrong numbers.
    if (dist.Shards != res.Shards) {
      return base::Failf("this node's cluster.xml lists {} shard(s) and the membership {}; wait for the reconciler (ten "
                         "seconds) and run again",
                         dist.Shards, res.Shards);
    }
    std::map<int64_t, ch::Client> shardClients;
    // Gathers one client per shard, as copies and deletes run on the old shard itself. A single
    // shard with an error ends the run before anything is changed.
    for (const auto& rep : ReadShards(ctx, &*client, open, local)) {
      if (!rep.Error.empty()) {
        return base::Failf("shard {}: {}; a rebalance needs a replica of every shard in step", rep.Shard, rep.Error);
      }
      if (rep.Node == local.This) {
        shardClients.emplace(rep.Shard, *client);
        continue;
      }
      const cluster::Node* n = FindNode(local, rep.Node);
      if (!n) return base::Failf("shard {} (node {}): not in the membership", rep.Shard, rep.Node);
      auto c = open(*n);
      if (!c) return base::Wrap(std::move(c).error(), fmt::format("shard {} (node {})", rep.Shard, rep.Node));
      shardClients.emplace(rep.Shard, *c);
      log.Infof("shard {} is read and changed on node {}", rep.Shard, rep.Node);
    }

    log.Step("Finding the hosts the hash puts elsewhere");
    std::vector<std::vector<std::string>> rows;
    const std::string find = rebalanceFindSQL(shards, host);
    if (sql.Find) {
      auto r = sql.Find(rebWithin(ctx, kRebalanceFindLimit), *client, find);
      if (!r) return base::Wrap(std::move(r).error(), "reading the hosts per shard");
      rows = std::move(*r);
    } else {
      auto r = client->QueryWith(rebWithin(ctx, kRebalanceFindLimit), find, "", 0, {});
      if (!r) return base::Wrap(std::move(r).error(), "reading the hosts per shard");
      for (const auto& row : r->rows) {
        std::vector<std::string> cells;
        for (const auto& v : row) cells.push_back(v.String());
        rows.push_back(std::move(cells));
      }
    }
    for (const auto& row : rows) {
      // The cells follow the SELECT of rebalanceFindSQL: old shard, host, target, count, raw
      // bytes. Shorter rows are skipped.
      if (row.size() < 5) continue;
      RebalanceMove m{.Host = row[1],
                      .From = ch::toInt(ch::Value(row[0])),
                      .To = ch::toInt(ch::Value(row[2])),
                      .Rows = ch::toInt(ch::Value(row[3])),
                      .RawBytes = ch::toInt(ch::Value(row[4]))};
      // Places start at 1, as _shard_num does, which leaves 0 free to mean not listed.
      auto at = std::find(shards.begin(), shards.end(), m.To);
      m.ToPlace = at == shards.end() ? 0 : static_cast<int64_t>(at - shards.begin()) + 1;
      res.Moves.push_back(std::move(m));
    }
    // A host no longer misplaced has nothing left on its old shard: its
    // delete ran, and a delete runs only after its copy was counted.
    if (!dry_run) {
      // Failing to open the store is only a warning at this point, since clearing is optional
      // here. The moves open it again below and fail if they cannot.
      if (auto opened = install::OpenState(ctx, root, &*client); !opened) {
        log.Warnf("the journal ({}) not read: {}", kRebalanceDoc, opened.error().message());
      } else {
        // When the run is limited to one host, the search covered that host alone. Another host
        // missing from the moves then proves nothing, so its entry is left as it is.
        clearFinished(log, *opened->store, [&](const std::string& h, const rebalanceEntry&) {
          return (host.empty() || h == host) &&
                 std::none_of(res.Moves.begin(), res.Moves.end(), [&](const RebalanceMove& m) { return m.Host == h; });
        });
        (void)opened->store->Close();
      }
    }
    if (res.Moves.empty()) {
      log.Infof("every host's events are on the shard the hash picks; nothing to move");
      return base::kOk;
    }
    for (const auto& m : res.Moves) {
      log.Infof("{}: {} events ({} raw) on shard {}, the hash picks shard {}", m.Host, m.Rows,
                install::Human(m.RawBytes), m.From, m.To);
    }
    if (dry_run) {
      log.Infof(
          "dry run: nothing moved; without --dry-run each host is copied to its shard, counted there and deleted from "
          "the old one");
      return base::kOk;
    }

    log.Step("Moving");
    std::map<std::string, ch::Client> engines;
    std::vector<std::string> unreached;
    // Any engine node may hold queued inserts, not just the replicas read above, so all of them
    // are asked. One that cannot be reached ends the run.
    for (const auto& n : local.Nodes) {
      if (!n.HasRole(cluster::kRoleEngine)) continue;
      if (n.Name == local.This) {
        engines.emplace(n.Name, *client);
      } else if (auto c = open(n)) {
        engines.emplace(n.Name, *c);
      } else {
        unreached.push_back(n.Name);
      }
    }
    if (!unreached.empty()) {
      return base::Failf("{} cannot be asked for its inserts queued for {}.{}; nothing was copied",
                         absl::StrJoin(unreached, ", "), "orvanel", "events_all");
    }
    // Done before Before is counted for any host: a queued insert landing later could make up for
    // missing rows in the count and hide a short copy.
    ORV_CHECK(waitQueues(ctx, log, engines, sql.QueueWait));
    auto opened = install::OpenState(ctx, root, &*client);
    if (!opened) return base::Wrap(std::move(opened).error(), "state store");
    std::unique_ptr<state::Store> store = std::move(opened->store);
    // A node change moves replicas and Keepers under the copies and counts.
    if (auto cur = readMembership(*store, local.ID); cur && cur->second.Change) {
      const auto& r = *cur->second.Change;
      (void)store->Close();
      return base::Failf("`orvanel {}` started on {} at {} has not ended: a node change under way or stopped part way; "
                         "let it finish, or run it again until it does, then rebalance; nothing was copied",
                         cluster::ChangeCommand(r), r.By,
                         absl::FormatTime("%H:%M:%S UTC", r.Started.t, absl::UTCTimeZone()));
    }
    // Listed keeps the order of the shard list, from which settleEntry derives the place of a
    // target.
    moveEnv env{.Self = local.This, .SQL = sql, .Listed = shards};
    // An entry from a shard that no move of this run starts from was
    // written before the shards changed: settled first, or the host's moves
    // from its other shards would find it and stop.
    {
      auto [journal, jv, jst] = readJournal(*store);
      for (const auto& [h, e] : journal) {
        if (!host.empty() && h != host) continue;
        const auto ofHost = [&](const RebalanceMove& m) { return m.Host == h; };
        // Skips hosts with no moves, entries that a move matches in both shards, which moveHost
        // resumes, and moves still running on another node. An entry with the same old shard but
        // another target is settled here too.
        if (std::none_of(res.Moves.begin(), res.Moves.end(), ofHost) ||
            std::any_of(res.Moves.begin(), res.Moves.end(),
                        [&](const RebalanceMove& m) { return m.Host == h && m.From == e.From && m.To == e.To; }) ||
            rebOthersRun(e, env, absl::Now())) {
          continue;
        }
        auto from = shardClients.find(e.From);
        // Without a client for the old shard the entry cannot be settled. It stays, and moveHost
        // then refuses the host because the old shards differ.
        if (from == shardClients.end()) continue;
        if (auto settled = settleEntry(ctx, log, *store, *client, from->second, h, e, env); !settled) {
          (void)store->Close();
          return base::Wrap(std::move(settled).error(), fmt::format("{}: its entry in the journal", h));
        }
      }
      // The move an entry goes on with comes first among its host's, which
      // would otherwise find the entry of another shard.
      for (auto b = res.Moves.begin(); b != res.Moves.end();) {
        // Finds the end of this host's moves, which stand together because the search orders by
        // host. If they start from shards 1 and 3 and the entry is for 3, the order becomes 3, 1;
        // finishing the first clears the entry, and the second starts afresh.
        auto e = std::find_if(b, res.Moves.end(), [&](const RebalanceMove& m) { return m.Host != b->Host; });
        if (auto it = journal.find(b->Host); it != journal.end()) {
          std::stable_partition(b, e, [&](const RebalanceMove& m) { return m.From == it->second.From; });
        }
        b = e;
      }
    }
    base::Status out = base::kOk;
    for (auto& m : res.Moves) {
      auto it = shardClients.find(m.From);
      base::Status st = it == shardClients.end() ? base::Failf("no replica of shard {} was read", m.From)
                                                 : moveHost(ctx, log, *store, *client, it->second, m, env);
      // The first failure ends the run. Later moves are not tried and keep both Moved and Error
      // unset.
      if (!st) {
        m.Error = st.error().message();
        out = base::Failf("{} from shard {} to {}: {}; run again once it is fixed: the hosts moved stay moved, and "
                          "this one resumes",
                          m.Host, m.From, m.To, m.Error);
        break;
      }
    }
    (void)store->Close();
    return out;
  };
  base::Status st = body();
  // Dry runs and rehearsals leave no audit event. Failed runs do, even those stopped in the
  // preflight, with the error text and the number of moves completed until then.
  if (!sys.Rehearsal && !dry_run) {
    int64_t moved = 0;
    for (const auto& m : res.Moves) moved += m.Moved ? 1 : 0;
    install::AuditRootEvent(root, sys, "cluster.rebalance", actor, host, st ? "" : st.error().message(),
                            {{"shards", json::Value(res.Shards)},
                             {"misplaced", json::Value(static_cast<int64_t>(res.Moves.size()))},
                             {"moved", json::Value(moved)},
                             {"host", json::Value(host)}});
  }
  return {std::move(res), std::move(st)};
}

}  // namespace orvanel::cluster::host
