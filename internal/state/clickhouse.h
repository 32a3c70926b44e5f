// The ClickHouse backend: every document is rows of `orvanel_meta`.`documents`,
// shared by every engine on that ClickHouse. A write inserts a row with a
// higher version; a document is its newest row. Writes are optimistic: a row
// names the state it replaces in its insert deduplication token, so of several
// inserts replacing one state ClickHouse keeps the first, and the row's lineage
// (the write identities that led to it) tells each writer whether it won.
//
// Each engine keeps the known versions and the contents it read or wrote in
// memory; a poll thread refreshes the versions every poll period (2 seconds),
// so another engine's writes show within one period.
//
//   auto store = state::OpenClickHouse(ctx, client, "orvanel_meta", 0s);
//   (*store)->SetOnError([&](const base::Error& e) { log.Warn(...); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/ch/client.h"
#include "internal/state/store.h"

namespace orvanel::state {

// The two statements that prepare the table, in order.
std::vector<std::string> Statements(std::string_view database);
std::vector<std::string> StatementsOn(std::string_view database, bool replicated);

struct ClickHouseOptions {
  // Zero or less: 2 seconds.
  std::chrono::milliseconds poll_period{0};
  // Names removed longer ago than this lose their rows, so polls do not read
  // every name ever written. Zero or less: never.
  std::chrono::seconds removal_retention{std::chrono::hours(24 * 7)};
  // How often the poll thread purges such rows.
  std::chrono::seconds purge_every{std::chrono::hours(1)};
  // A poll reads only the names with a row written (by the server's clock)
  // since the last poll's start less this margin, which covers a row's time
  // from its insert being taken to its being seen; every full_poll_every-th
  // poll reads the whole table anyway, as does every poll of a replicated
  // table (a row comes from another replica with that replica's time).
  std::chrono::seconds poll_margin{std::chrono::minutes(5)};
  int full_poll_every = 300;
};

class ClickHouse final : public Store {
 public:
  ClickHouse(ch::Client client, std::string database, bool replicated,
             const ClickHouseOptions& options);
  ~ClickHouse() override;

  base::Status Close() override;
  base::Result<std::vector<std::string>> List(std::string_view prefix) override;
  // Polls first unless a poll applied began less than max_age ago; this
  // process's own writes are in its view either way.
  base::Result<std::vector<Listed>> ListVersions(std::string_view prefix,
                                                 std::chrono::milliseconds max_age = {}) override;
  // The same listing again while no name under prefix moved in this view
  // (a poll, a read, a write or a removal); a poll like ListVersions.
  base::Result<SharedListing> ListShared(std::string_view prefix,
                                         std::chrono::milliseconds max_age = {}) override;
  base::Result<Document> Read(std::string_view name) override;
  base::Result<std::vector<Named>> ReadMany(std::span<const std::string> names) override;
  base::Status Remove(std::string_view name) override;
  base::Status Remove(std::string_view name, std::string_view expected) override;
  base::Result<std::string> Stat(std::string_view name) override;
  base::Result<std::string> Write(std::string_view name, std::string_view data,
                                  std::string_view expected) override;
  // One insert, without the reads of the name's head before and after it
  // that Write makes: a fresh name has no rows, and its insert's token is
  // its own. An insert that fails every try is judged as Write's is.
  base::Result<std::string> WriteFresh(std::string_view name, std::string_view data) override;
  // One insert of many rows, then one read of their heads; a document whose
  // row is not found on top goes through Write alone. The contents are not
  // kept in memory, so a later read compares what ClickHouse holds.
  base::Status WriteMany(std::span<const Named> docs, std::vector<std::string>* written) override;

  // Called on the poll thread with the error of each failed poll. Safe to set
  // while the thread runs.
  void SetOnError(std::function<void(const base::Error&)> on_error);

  // One poll now; the poll thread does this every period.
  base::Status Refresh(const base::Context& ctx);
  // Deletes the rows of names removed longer ago than the retention.
  base::Status PurgeRemovals(const base::Context& ctx);

  const std::string& Table() const { return table_; }

  // Starts the poll thread (OpenClickHouse does).
  void Start();

 private:
  struct Head {
    bool exists = false;
    bool deleted = false;
    uint64_t version = 0;
    std::vector<std::string> lineage;
    std::string data;  // only from Current
  };
  struct Cached {
    uint64_t version = 0;
    std::string data;
  };
  // kUnsettled: the row the insert's token went to did not reach this
  // replica within the wait, so whether it is ours is not known.
  enum class Commit { kKept, kLost, kDroppedAlone, kUnsettled };

  base::Result<Head> QueryHead(const base::Context& ctx, std::string_view name,
                               bool with_data) const;
  // The newest row (with its lineage) of each of names that has one.
  base::Result<std::unordered_map<std::string, Head>> QueryHeads(const base::Context& ctx,
                                                                 std::span<const Named> docs) const;
  // One slice of WriteMany.
  base::Status WriteSlice(std::span<const Named> docs, std::vector<std::string>* written);
  // fresh: name has never had a row (WriteFresh).
  base::Result<std::string> Put(std::string_view name, std::string_view data, bool removal,
                                std::string_view expected, bool fresh = false);
  // fresh: head is a fresh name's none, so an insert answered as stored
  // was kept.
  base::Result<Commit> CommitRow(const base::Context& ctx, std::string_view name,
                                 const std::string& row, const std::string& token,
                                 const Head& head, const std::string& replaces,
                                 const std::string& entry, uint64_t version, bool fresh);
  // Waits (kAwaitPastFor at most) for a row of name newer than head and
  // gives it, taken into the view; none when nothing came.
  std::optional<Head> AwaitPast(const base::Context& ctx, std::string_view name, const Head& head);
  // Takes the newest row of name a read answered (head.data included) into
  // the view, as Read does; gives whether the document exists. Under mu_.
  bool TookRead(const std::string& name, const Head& head, uint64_t since, bool keep_data);
  // Takes a row a query answered, unless the view of name moved since
  // changes_ was at since (taken before the query).
  void Saw(std::string_view name, const Head& row, uint64_t since);
  uint64_t ChangesNow();
  // Under mu_.
  bool MovedSince(const std::string& name, uint64_t since) const;
  // Under mu_: this process's view of name moved.
  void Changed(const std::string& name) { changed_[name] = ++changes_; }
  // Under mu_: the known version of name changed, or it came or went; the
  // shared listings of its prefixes are made again when next asked.
  void Touched(std::string_view name);
  // Polls first unless one applied began less than max_age ago.
  base::Status RefreshUnlessRecent(std::chrono::milliseconds max_age);
  void Run(std::stop_token stop);
  // A poll of the names written since from (server milliseconds); mark and
  // the rest as Refresh took them.
  base::Status RefreshSince(const base::Context& ctx, int64_t from, int64_t mark, uint64_t since,
                            uint64_t poll, std::chrono::steady_clock::time_point began);
  // Under mu_: one name as a poll found it (its newest row a removal when
  // deleted), unless this process's view of it moved since.
  void Polled(const std::string& name, uint64_t version, bool deleted, uint64_t since);

  const ch::Client client_;
  const std::string database_;
  const std::string table_;
  const bool replicated_;
  const ClickHouseOptions options_;

  std::mutex mu_;
  // guarded by mu_: invariants: a name has a known version only while its
  // newest known row is live; a cached content only while its version is the
  // known one.
  std::map<std::string, uint64_t, std::less<>> known_;
  std::unordered_set<std::string> absent_;
  std::unordered_map<std::string, Cached> cache_;
  // What this process learnt of a name (its write, a read, a removal) and
  // when, counted by changes_: a poll whose query began before keeps these.
  uint64_t changes_ = 0;
  std::unordered_map<std::string, uint64_t> changed_;
  // Marks of changes up to this count are gone from changed_.
  uint64_t forgotten_ = 0;
  // Polls counted as they begin, and the latest begun of those applied: an
  // answer older than one already applied is dropped, since the marks of
  // changed_ it would need went with the newer one.
  uint64_t polls_begun_ = 0;
  uint64_t poll_applied_ = 0;
  // When the poll applied last began.
  std::chrono::steady_clock::time_point poll_applied_at_{};
  // The server's time in milliseconds as the poll applied last began (-1:
  // none yet), and how many polls since the last full one.
  int64_t poll_mark_ = -1;
  int polls_since_full_ = 0;
  std::function<void(const base::Error&)> on_error_;
  // The shared listings by prefix; stale: to be made again. A few prefixes
  // are asked, so every change looks at each.
  struct Shared {
    SharedListing listing;
    bool stale = true;
  };
  std::map<std::string, Shared, std::less<>> shared_;

  std::mutex run_mu_;
  std::condition_variable_any wake_;
  std::jthread poller_;  // guarded by run_mu_
};

// Prepares the table (statements, upgrade of an older table, first poll) within
// ctx and starts the poll thread. The database name must be a plain
// identifier (letters, digits, "_").
base::Result<std::unique_ptr<ClickHouse>> OpenClickHouse(const base::Context& ctx,
                                                         const ch::Client& client,
                                                         std::string_view database,
                                                         std::chrono::milliseconds poll_period);
base::Result<std::unique_ptr<ClickHouse>> OpenClickHouse(const base::Context& ctx,
                                                         const ch::Client& client,
                                                         std::string_view database,
                                                         const ClickHouseOptions& options);

}  // namespace orvanel::state
