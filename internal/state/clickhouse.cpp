#include "internal/state/clickhouse.h"

#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <thread>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::state {

namespace {

using namespace std::chrono_literals;

constexpr int kDedupWindow = 10000;
constexpr size_t kLineageKept = 32;
constexpr int kPutAttempts = 51;
constexpr int kInsertRetries = 3;
constexpr int kLineageUpgradeAttempts = 41;
constexpr auto kOpTimeout = 30s;
constexpr auto kCommitStepTimeout = 10s;
constexpr auto kInsertPause = 200ms;
constexpr auto kAwaitPastFor = 3s;
constexpr auto kAwaitPastEvery = 20ms;
constexpr auto kDefaultPoll = 2s;
constexpr int kPollTimeoutPeriods = 5;

base::Error TableError(base::Error err) { return std::move(err).Wrapped("the state table"); }

base::Context Timeout(std::chrono::steady_clock::duration d) {
  return base::Context::Background().WithTimeout(d);
}

// Any form the client gives a number in, as an unsigned number.
uint64_t ToUint(const ch::Value& v) {
  if (v.is_int()) return static_cast<uint64_t>(v.integer());
  if (v.is_float()) return v.number() <= 0 ? 0 : static_cast<uint64_t>(v.number());
  std::string text = v.is_text() ? std::string(v.text()) : v.String();
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return out;
}

std::string ToText(const ch::Value& v) { return v.is_text() ? std::string(v.text()) : v.String(); }

std::string WriteID() {
  unsigned char rnd[8];
  size_t got = 0;
  while (got < sizeof rnd) {
    ssize_t n = ::getrandom(rnd + got, sizeof rnd - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return base::HexEncode(std::span<const uint8_t>(rnd));
}

uint64_t NowNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::string RowJSON(std::string_view name, uint64_t version, bool removal, std::string_view data,
                    const std::vector<std::string>& lineage) {
  std::string row = "{\"name\":";
  json::AppendQuotedString(&row, name);
  row += ",\"version\":" + std::to_string(version);
  row += removal ? ",\"deleted\":1,\"data\":" : ",\"deleted\":0,\"data\":";
  json::AppendQuotedString(&row, removal ? std::string_view() : data);
  row += ",\"lineage\":[";
  for (size_t i = 0; i < lineage.size(); ++i) {
    if (i) row.push_back(',');
    json::AppendQuotedString(&row, lineage[i]);
  }
  row += "]}";
  return row;
}

// What a write replaces: "none", "v<version>" of a live row, "d<version>" of a removal.
std::string Replaces(bool exists, bool deleted, uint64_t version) {
  if (!exists) return "none";
  return (deleted ? "d" : "v") + std::to_string(version);
}

}  // namespace

std::vector<std::string> StatementsOn(std::string_view database, bool replicated) {
  std::string create = fmt::format(
      "CREATE TABLE IF NOT EXISTS `{}`.`documents` (\n"
      "    `name` String,\n"
      "    `version` UInt64,\n"
      "    `deleted` UInt8,\n"
      "    `data` String CODEC(ZSTD(3)),\n"
      "    `lineage` Array(String) CODEC(ZSTD(3)),\n"
      "    `written` DateTime64(3, 'UTC') DEFAULT now64(3)\n"
      ") ENGINE = {}\nORDER BY `name`",
      database,
      replicated ? "ReplicatedReplacingMergeTree(`version`)" : "ReplacingMergeTree(`version`)");
  if (!replicated) create += fmt::format("\nSETTINGS non_replicated_deduplication_window = {}", kDedupWindow);
  return {fmt::format("CREATE DATABASE IF NOT EXISTS `{}`", database), std::move(create)};
}

std::vector<std::string> Statements(std::string_view database) {
  return StatementsOn(database, false);
}

ClickHouse::ClickHouse(ch::Client client, std::string database, bool replicated,
                       const ClickHouseOptions& options)
    : client_(std::move(client)),
      database_(std::move(database)),
      table_(fmt::format("`{}`.`documents`", database_)),
      replicated_(replicated),
      options_(options) {}

ClickHouse::~ClickHouse() { (void)Close(); }

void ClickHouse::Start() {
  std::lock_guard run(run_mu_);
  if (poller_.joinable()) return;
  poller_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

base::Status ClickHouse::Close() {
  std::jthread poller;
  {
    std::lock_guard run(run_mu_);
    poller = std::move(poller_);
  }
  if (poller.joinable()) {
    poller.request_stop();
    wake_.notify_all();
    poller.join();
  }
  return base::kOk;
}

void ClickHouse::SetOnError(std::function<void(const base::Error&)> on_error) {
  std::lock_guard lock(mu_);
  on_error_ = std::move(on_error);
}

void ClickHouse::Run(std::stop_token stop) {
  auto period = options_.poll_period > 0ms ? options_.poll_period
                                            : std::chrono::milliseconds(kDefaultPoll);
  auto next_purge = std::chrono::steady_clock::now() + options_.purge_every;
  std::mutex sleep_mu;
  std::unique_lock sleep_lock(sleep_mu);
  while (!stop.stop_requested()) {
    if (wake_.wait_for(sleep_lock, stop, period, [] { return false; })) break;
    if (stop.stop_requested()) break;
    auto [ctx, cancel] = Timeout(period * kPollTimeoutPeriods).WithCancel();
    std::stop_callback on_stop(stop, cancel);
    base::Status st = Refresh(ctx);
    if (st && options_.removal_retention > 0s && !replicated_ &&
        std::chrono::steady_clock::now() >= next_purge) {
      next_purge = std::chrono::steady_clock::now() + options_.purge_every;
      st = PurgeRemovals(ctx);
    }
    if (!st && !stop.stop_requested()) {
      std::function<void(const base::Error&)> on_error;
      {
        std::lock_guard lock(mu_);
        on_error = on_error_;
      }
      if (on_error) on_error(st.error());
    }
  }
}

base::Status ClickHouse::Refresh(const base::Context& ctx) {
  uint64_t since;
  uint64_t poll;
  bool full;
  int64_t from = 0;
  size_t known = 0;
  const auto began = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    since = changes_;
    poll = ++polls_begun_;
    full = replicated_ || poll_mark_ < 0 || polls_since_full_ + 1 >= options_.full_poll_every;
    from = poll_mark_ - std::chrono::duration_cast<std::chrono::milliseconds>(options_.poll_margin).count();
    known = known_.size();
  }
  // The server's time, taken before the poll's own read: a row this read
  // misses is written after it, less the margin. With it, how many rows a
  // poll of what changed would read: when that is much of the table (just
  // after a large load), the whole table is read instead.
  auto clock = client_.Query(
      ctx, full ? std::string("SELECT toUnixTimestamp64Milli(now64(3)), 0")
                : fmt::format("SELECT toUnixTimestamp64Milli(now64(3)), (SELECT count() FROM {} WHERE written >= "
                              "fromUnixTimestamp64Milli(toInt64({}), 'UTC'))",
                              table_, from));
  if (!clock) return base::Fail(TableError(std::move(clock).error()));
  if (clock->rows.empty() || clock->rows[0].size() < 2) {
    return base::Fail(TableError(base::Error("no server time")));
  }
  const auto mark = static_cast<int64_t>(ToUint(clock->rows[0][0]));
  constexpr uint64_t kSmallWindow = 1000;
  const uint64_t window = ToUint(clock->rows[0][1]);
  if (!full && (window <= kSmallWindow || window <= known / 4)) {
    return RefreshSince(ctx, from, mark, since, poll, began);
  }
  // Removed names are left out here: their removal rows would otherwise make
  // every poll answer hold every name ever written.
  auto r = client_.Query(ctx, "SELECT name, max(version) FROM " + table_ +
                                  " GROUP BY name HAVING argMax(deleted, version) = 0 ORDER BY name");
  if (!r) return base::Fail(TableError(std::move(r).error()));
  // In name order, so each insert lands at the end and the merge below walks
  // both maps side by side: a poll of many documents stays linear.
  std::map<std::string, uint64_t, std::less<>> fresh;
  for (ch::Row& row : r->rows) {
    if (row.size() < 2) continue;
    fresh.emplace_hint(fresh.end(), ToText(row[0]), ToUint(row[1]));
  }
  std::lock_guard lock(mu_);
  if (poll < poll_applied_) return base::kOk;
  poll_applied_ = poll;
  poll_applied_at_ = began;
  poll_mark_ = mark;
  polls_since_full_ = 0;
  for (auto f = fresh.begin(), old = known_.begin(); f != fresh.end() && old != known_.end();) {
    if (f->first < old->first) {
      ++f;
    } else if (old->first < f->first) {
      ++old;
    } else {
      f->second = std::max(f->second, old->second);
      ++f;
      ++old;
    }
  }
  // A name this process wrote, read or removed while the query ran may be
  // missing from its answer, or be there as it was before: the newer view
  // stays, or a session just made would look gone until the next poll.
  for (auto it = changed_.begin(); it != changed_.end();) {
    if (it->second <= since) {
      it = changed_.erase(it);
      continue;
    }
    if (auto k = known_.find(it->first); k != known_.end()) {
      auto& v = fresh[it->first];
      v = std::max(v, k->second);
    } else {
      fresh.erase(it->first);
    }
    ++it;
  }
  forgotten_ = std::max(forgotten_, since);
  for (auto it = cache_.begin(); it != cache_.end();) {
    auto k = fresh.find(it->first);
    if (k == fresh.end() || k->second != it->second.version) {
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
  // Every shared listing whose names or versions differ goes stale.
  for (auto& [prefix, shared] : shared_) {
    if (shared.stale) continue;
    auto a = known_.lower_bound(prefix), b = fresh.lower_bound(prefix);
    auto under = [&](const auto& it, const auto& map) { return it != map.end() && it->first.starts_with(prefix); };
    for (; under(a, known_) && under(b, fresh); ++a, ++b) {
      if (a->first != b->first || a->second != b->second) break;
    }
    shared.stale = under(a, known_) || under(b, fresh);
  }
  known_ = std::move(fresh);
  absent_.clear();
  return base::kOk;
}

base::Status ClickHouse::RefreshSince(const base::Context& ctx, int64_t from, int64_t mark, uint64_t since,
                                      uint64_t poll, std::chrono::steady_clock::time_point began) {
  // Each name written since is judged on all its rows, as a full poll would:
  // versions come from the writers' clocks, so a row committed late may be
  // older than one seen before, or a removal may be the newer row.
  auto r = client_.Query(
      ctx, fmt::format("SELECT name, max(version), argMax(deleted, version) FROM {0} WHERE name IN (SELECT name FROM "
                       "{0} WHERE written >= fromUnixTimestamp64Milli(toInt64({1}), 'UTC')) GROUP BY name",
                       table_, from));
  if (!r) return base::Fail(TableError(std::move(r).error()));
  std::lock_guard lock(mu_);
  if (poll < poll_applied_) return base::kOk;
  poll_applied_ = poll;
  poll_applied_at_ = began;
  poll_mark_ = mark;
  polls_since_full_++;
  for (const ch::Row& row : r->rows) {
    if (row.size() < 3) continue;
    Polled(ToText(row[0]), ToUint(row[1]), ToUint(row[2]) != 0, since);
  }
  // Names found missing are kept between full polls only up to a bound: a
  // caller may ask for any number of names that never exist.
  constexpr size_t kAbsentKept = 10000;
  if (absent_.size() > kAbsentKept) absent_.clear();
  // As after a full poll: the marks this poll needed go with it.
  std::erase_if(changed_, [&](const auto& c) { return c.second <= since; });
  forgotten_ = std::max(forgotten_, since);
  return base::kOk;
}

void ClickHouse::Polled(const std::string& name, uint64_t version, bool deleted, uint64_t since) {
  // A name this process wrote, read or removed while the query ran keeps
  // that newer view, as in a full poll.
  if (auto c = changed_.find(name); c != changed_.end() && c->second > since) return;
  auto k = known_.find(name);
  if (deleted) {
    if (k == known_.end()) return;
    known_.erase(k);
    cache_.erase(name);
    Touched(name);
    return;
  }
  absent_.erase(name);
  if (k != known_.end() && k->second >= version) return;
  known_.insert_or_assign(name, version);
  if (auto c = cache_.find(name); c != cache_.end() && c->second.version != version) cache_.erase(c);
  Touched(name);
}

void ClickHouse::Touched(std::string_view name) {
  for (auto& [prefix, shared] : shared_) {
    if (name.starts_with(prefix)) shared.stale = true;
  }
}

base::Status ClickHouse::PurgeRemovals(const base::Context& ctx) {
  // Only rows older than the retention go, and only of names whose newest row
  // is such a removal: a name written again since keeps its new rows.
  std::string cutoff =
      fmt::format("now64(3) - toIntervalSecond({})", options_.removal_retention.count());
  auto r = client_.Query(ctx, fmt::format("SELECT name FROM {} GROUP BY name HAVING "
                                          "argMax(deleted, version) = 1 AND max(written) < {}",
                                          table_, cutoff));
  if (!r) return base::Fail(TableError(std::move(r).error()));
  std::vector<std::string> names;
  for (const ch::Row& row : r->rows) {
    // Every name in the table passed ValidName when it was written; checked
    // again because it goes into the statement's text.
    if (!row.empty() && ValidName(ToText(row[0]))) names.push_back(ToText(row[0]));
  }
  constexpr size_t kBatch = 1000;
  for (size_t i = 0; i < names.size(); i += kBatch) {
    std::string list;
    for (size_t j = i; j < names.size() && j < i + kBatch; ++j) {
      if (!list.empty()) list += ", ";
      list += "'" + names[j] + "'";
    }
    auto st = client_.Exec(ctx, fmt::format("ALTER TABLE {} DELETE WHERE written < {} AND name IN ({})",
                                            table_, cutoff, list));
    if (!st) return base::Fail(TableError(std::move(st).error()));
  }
  return base::kOk;
}

base::Result<ClickHouse::Head> ClickHouse::QueryHead(const base::Context& ctx,
                                                     std::string_view name,
                                                     bool with_data) const {
  // The name passed ValidName: no quote, backslash or blank can reach the SQL.
  std::string sql = fmt::format("SELECT version, deleted, {} FROM {} WHERE name = '{}' ORDER BY "
                                "version DESC LIMIT 1",
                                with_data ? "data" : "lineage", table_, name);
  auto r = client_.Query(ctx, sql);
  if (!r) return base::Fail(TableError(std::move(r).error()));
  Head head;
  if (r->rows.empty() || r->rows[0].size() < 3) return head;
  const ch::Row& row = r->rows[0];
  head.exists = true;
  head.version = ToUint(row[0]);
  head.deleted = ToUint(row[1]) != 0;
  if (with_data) {
    head.data = ToText(row[2]);
  } else if (row[2].is_list()) {
    for (const ch::Value& v : row[2].list()) head.lineage.push_back(ToText(v));
  }
  return head;
}

base::Result<Document> ClickHouse::Read(std::string_view name) {
  ORV_CHECK(ValidName(name));
  uint64_t since;
  {
    std::lock_guard lock(mu_);
    since = changes_;
    auto k = known_.find(name);
    if (k != known_.end()) {
      auto c = cache_.find(std::string(name));
      if (c != cache_.end() && c->second.version == k->second) {
        return Document{c->second.data, std::to_string(k->second)};
      }
    } else if (absent_.contains(std::string(name))) {
      return base::Fail(kErrNoSuchDocument);
    }
  }
  auto head = QueryHead(Timeout(kOpTimeout), name, true);
  if (!head) return base::Fail(std::move(head).error());
  std::lock_guard lock(mu_);
  if (!TookRead(std::string(name), *head, since, true)) return base::Fail(kErrNoSuchDocument);
  return Document{std::move(head->data), std::to_string(head->version)};
}

bool ClickHouse::TookRead(const std::string& key, const Head& head, uint64_t since, bool keep_data) {
  // A write or removal of this process that landed while the query ran is
  // newer than its answer: the answer is given but the view stays.
  if (MovedSince(key, since)) return head.exists && !head.deleted;
  if (!head.exists || head.deleted) {
    if (known_.erase(key)) Touched(key);
    cache_.erase(key);
    absent_.insert(key);
    Changed(key);
    return false;
  }
  auto k = known_.find(key);
  if (k == known_.end() || head.version >= k->second) {
    bool moved = k == known_.end() || k->second != head.version;
    if (moved) Touched(key);
    known_[key] = head.version;
    if (keep_data) {
      cache_[key] = Cached{head.version, head.data};
    } else if (auto c = cache_.find(key); c != cache_.end() && c->second.version != head.version) {
      cache_.erase(c);
    }
    absent_.erase(key);
    if (moved || keep_data) Changed(key);
  }
  return true;
}

base::Result<std::vector<Named>> ClickHouse::ReadMany(std::span<const std::string> names) {
  for (const std::string& name : names) ORV_CHECK(ValidName(name));
  std::vector<std::optional<Document>> got(names.size());
  std::vector<size_t> ask;
  uint64_t since;
  {
    std::lock_guard lock(mu_);
    since = changes_;
    for (size_t i = 0; i < names.size(); ++i) {
      auto k = known_.find(names[i]);
      if (k != known_.end()) {
        auto c = cache_.find(names[i]);
        if (c != cache_.end() && c->second.version == k->second) {
          got[i] = Document{c->second.data, std::to_string(k->second)};
          continue;
        }
      } else if (absent_.contains(names[i])) {
        continue;
      }
      ask.push_back(i);
    }
  }
  // Names in slices that keep a statement well below ClickHouse's 256 KiB
  // query size. The contents are not kept in the cache: the callers keep what
  // they decode, and a large read would hold every document twice.
  constexpr size_t kListBytes = 96 * 1024;
  for (size_t from = 0; from < ask.size();) {
    std::string list;
    size_t to = from;
    for (; to < ask.size() && (to == from || list.size() < kListBytes); ++to) {
      if (!list.empty()) list += ',';
      // Every name passed ValidName: no quote or backslash reaches the SQL.
      list += '\'';
      list += names[ask[to]];
      list += '\'';
    }
    auto r = client_.Query(Timeout(kOpTimeout),
                           fmt::format("SELECT name, version, deleted, data FROM {} WHERE name IN ({}) "
                                       "ORDER BY name, version DESC LIMIT 1 BY name",
                                       table_, list));
    if (!r) return base::Fail(TableError(std::move(r).error()));
    std::unordered_map<std::string, Head> heads;
    for (ch::Row& row : r->rows) {
      if (row.size() < 4) continue;
      Head h;
      h.exists = true;
      h.version = ToUint(row[1]);
      h.deleted = ToUint(row[2]) != 0;
      h.data = ToText(row[3]);
      heads.emplace(ToText(row[0]), std::move(h));
    }
    std::lock_guard lock(mu_);
    for (size_t j = from; j < to; ++j) {
      size_t i = ask[j];
      auto h = heads.find(names[i]);
      Head none;
      Head& head = h == heads.end() ? none : h->second;
      if (!TookRead(names[i], head, since, false)) continue;
      got[i] = Document{std::move(head.data), std::to_string(head.version)};
    }
    from = to;
  }
  std::vector<Named> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (got[i]) out.push_back(Named{names[i], std::move(*got[i])});
  }
  return out;
}

base::Result<std::string> ClickHouse::Stat(std::string_view name) {
  ORV_CHECK(ValidName(name));
  std::lock_guard lock(mu_);
  auto k = known_.find(name);
  if (k == known_.end()) return std::string();
  return std::to_string(k->second);
}

base::Result<std::vector<std::string>> ClickHouse::List(std::string_view prefix) {
  ORV_CHECK(Refresh(Timeout(kOpTimeout)));
  std::vector<std::string> names;
  std::lock_guard lock(mu_);
  for (auto it = known_.lower_bound(prefix); it != known_.end() && it->first.starts_with(prefix);
       ++it) {
    names.push_back(it->first);
  }
  return names;
}

base::Status ClickHouse::RefreshUnlessRecent(std::chrono::milliseconds max_age) {
  bool recent = false;
  if (max_age > 0ms) {
    std::lock_guard lock(mu_);
    recent = poll_applied_ > 0 && std::chrono::steady_clock::now() - poll_applied_at_ < max_age;
  }
  if (recent) return base::kOk;
  return Refresh(Timeout(kOpTimeout));
}

base::Result<SharedListing> ClickHouse::ListShared(std::string_view prefix, std::chrono::milliseconds max_age) {
  ORV_CHECK(RefreshUnlessRecent(max_age));
  constexpr size_t kPrefixes = 16;
  std::lock_guard lock(mu_);
  auto s = shared_.find(prefix);
  if (s == shared_.end()) {
    if (shared_.size() >= kPrefixes) shared_.clear();
    s = shared_.emplace(std::string(prefix), Shared{}).first;
  }
  if (s->second.stale || !s->second.listing) {
    auto out = std::make_shared<std::vector<Listed>>();
    for (auto it = known_.lower_bound(prefix); it != known_.end() && it->first.starts_with(prefix); ++it) {
      out->push_back(Listed{it->first, std::to_string(it->second)});
    }
    s->second = Shared{std::move(out), false};
  }
  return s->second.listing;
}

base::Result<std::vector<Listed>> ClickHouse::ListVersions(std::string_view prefix,
                                                          std::chrono::milliseconds max_age) {
  ORV_CHECK(RefreshUnlessRecent(max_age));
  std::vector<Listed> out;
  std::lock_guard lock(mu_);
  for (auto it = known_.lower_bound(prefix); it != known_.end() && it->first.starts_with(prefix);
       ++it) {
    out.push_back(Listed{it->first, std::to_string(it->second)});
  }
  return out;
}

base::Result<std::string> ClickHouse::Write(std::string_view name, std::string_view data,
                                            std::string_view expected) {
  return Put(name, data, false, expected);
}

base::Result<std::string> ClickHouse::WriteFresh(std::string_view name, std::string_view data) {
  return Put(name, data, false, kAnyVersion, true);
}

base::Status ClickHouse::Remove(std::string_view name) { return Remove(name, kAnyVersion); }

base::Status ClickHouse::Remove(std::string_view name, std::string_view expected) {
  auto r = Put(name, {}, true, expected);
  if (!r) return base::Fail(std::move(r).error());
  return base::kOk;
}

base::Result<std::string> ClickHouse::Put(std::string_view name, std::string_view data,
                                          bool removal, std::string_view expected, bool fresh) {
  ORV_CHECK(ValidName(name));
  base::Context ctx = Timeout(kOpTimeout);
  // Creations whose token an old, purged life of the name left in the
  // deduplication window: each such silent drop moves every writer of the
  // name on to the next token together.
  int stale_tokens = 0;
  for (int attempt = 0; attempt < kPutAttempts; ++attempt) {
    uint64_t since = ChangesNow();
    // A fresh name's first try knows its head: none. On a large table each
    // read of a name reads a granule of the names beside it.
    const bool unread = fresh && attempt == 0;
    auto head = unread ? base::Result<Head>(Head{}) : QueryHead(ctx, name, false);
    if (!head) return base::Fail(std::move(head).error());
    std::string current =
        head->exists && !head->deleted ? std::to_string(head->version) : std::string();
    if (expected != kAnyVersion && expected != current) {
      Saw(name, *head, since);
      return base::Fail(base::Error(kErrDocumentChanged).Wrapped(name));
    }
    if (removal && current.empty()) {
      // Gone already, perhaps by another engine: not here either from now on.
      Saw(name, *head, since);
      return std::string();
    }

    uint64_t version = NowNanos();
    if (head->exists && head->version >= version) version = head->version + 1;
    std::string replaces = Replaces(head->exists, head->deleted, head->version);
    std::string entry = replaces + "=" + WriteID();
    std::vector<std::string> lineage{entry};
    for (size_t i = 0; i < head->lineage.size() && lineage.size() < kLineageKept; ++i) {
      lineage.push_back(head->lineage[i]);
    }
    std::string token = fmt::format("{}@{}", name, replaces);
    if (stale_tokens > 0) token += fmt::format("#{}", stale_tokens);
    std::string row = RowJSON(name, version, removal, data, lineage);

    auto commit = CommitRow(ctx, name, row, token, *head, replaces, entry, version, unread);
    if (!commit) return base::Fail(std::move(commit).error());
    if (*commit == Commit::kKept) {
      std::lock_guard lock(mu_);
      std::string key(name);
      absent_.erase(key);
      Changed(key);
      Touched(key);
      if (removal) {
        known_.erase(key);
        cache_.erase(key);
        return std::string();
      }
      known_[key] = version;
      cache_[key] = Cached{version, std::string(data)};
      return std::to_string(version);
    }
    if (*commit == Commit::kDroppedAlone) {
      ++stale_tokens;
      continue;
    }
    if (*commit == Commit::kUnsettled) {
      // A write over anything may land twice, harmlessly; a conditional one
      // must not be taken for either outcome.
      if (expected == kAnyVersion) continue;
      return base::Fail(base::Error(fmt::format(
          "{}: whether the write was kept is not known (the row its token went to is not on this replica "
          "yet); read it before changing it again",
          name)));
    }
    AwaitPast(ctx, name, *head);
    if (expected != kAnyVersion) return base::Fail(base::Error(kErrDocumentChanged).Wrapped(name));
  }
  return base::Fail(base::Error(kErrDocumentChanged)
                        .WithMessage(fmt::format("{}: other engines kept writing it: {}", name,
                                                 kErrDocumentChanged.message)));
}

base::Result<std::unordered_map<std::string, ClickHouse::Head>> ClickHouse::QueryHeads(
    const base::Context& ctx, std::span<const Named> docs) const {
  std::string list;
  for (const Named& d : docs) {
    if (!list.empty()) list += ',';
    // Every name passed ValidName: no quote or backslash reaches the SQL.
    list += '\'';
    list += d.name;
    list += '\'';
  }
  auto r = client_.Query(ctx, fmt::format("SELECT name, version, deleted, lineage FROM {} WHERE name IN ({}) "
                                          "ORDER BY name, version DESC LIMIT 1 BY name",
                                          table_, list));
  if (!r) return base::Fail(TableError(std::move(r).error()));
  std::unordered_map<std::string, Head> heads;
  for (const ch::Row& row : r->rows) {
    if (row.size() < 4) continue;
    Head h;
    h.exists = true;
    h.version = ToUint(row[1]);
    h.deleted = ToUint(row[2]) != 0;
    if (row[3].is_list()) {
      for (const ch::Value& v : row[3].list()) h.lineage.push_back(ToText(v));
    }
    heads.emplace(ToText(row[0]), std::move(h));
  }
  return heads;
}

base::Status ClickHouse::WriteMany(std::span<const Named> docs, std::vector<std::string>* written) {
  // Slices whose names keep the heads' statement well below ClickHouse's
  // 256 KiB query size and whose rows make an insert of a few MiB.
  constexpr size_t kListBytes = 96 * 1024;
  constexpr size_t kRowBytes = 16 << 20;
  size_t from = 0;
  while (from < docs.size()) {
    size_t to = from, names = 0, bytes = 0;
    for (; to < docs.size() && (to == from || (names < kListBytes && bytes < kRowBytes)); ++to) {
      if (!ValidName(docs[to].name)) break;
      names += docs[to].name.size() + 3;
      bytes += docs[to].doc.data.size();
    }
    if (to == from) {
      // A bad name fails as Write fails it, after everything before it.
      auto v = Write(docs[from].name, docs[from].doc.data, kAnyVersion);
      if (!v) return base::Fail(std::move(v).error().Wrapped(docs[from].name));
      if (written) written->push_back(docs[from].name);
      ++from;
      continue;
    }
    ORV_CHECK(WriteSlice(docs.subspan(from, to - from), written));
    from = to;
  }
  return base::kOk;
}

base::Status ClickHouse::WriteSlice(std::span<const Named> docs, std::vector<std::string>* written) {
  base::Context ctx = Timeout(kOpTimeout);
  auto heads = QueryHeads(ctx, docs);
  // Each row replaces the head read here and names it in its lineage, as a
  // single write's row does. The insert's own token makes a repeated insert
  // harmless; a row that another writer's replaced the same head is told
  // from ours by the lineage's first entry, as for a single write.
  std::vector<std::string> rows, entries;
  std::vector<uint64_t> versions;
  if (heads) {
    rows.reserve(docs.size());
    for (const Named& d : docs) {
      Head none;
      auto h = heads->find(d.name);
      const Head& head = h == heads->end() ? none : h->second;
      uint64_t version = NowNanos();
      if (head.exists && head.version >= version) version = head.version + 1;
      std::string entry = Replaces(head.exists, head.deleted, head.version) + "=" + WriteID();
      std::vector<std::string> lineage{entry};
      for (size_t i = 0; i < head.lineage.size() && lineage.size() < kLineageKept; ++i) {
        lineage.push_back(head.lineage[i]);
      }
      rows.push_back(RowJSON(d.name, version, false, d.doc.data, lineage));
      entries.push_back(std::move(entry));
      versions.push_back(version);
    }
    ch::Settings settings{{"async_insert", "0"},
                          {"insert_deduplicate", "1"},
                          {"insert_deduplication_token", "many@" + WriteID()}};
    base::Status inserted = client_.InsertWith(ctx, table_, rows, settings);
    for (int i = 0; i < kInsertRetries && !inserted; ++i) {
      std::this_thread::sleep_for(kInsertPause);
      inserted = client_.InsertWith(Timeout(kCommitStepTimeout), table_, rows, settings);
    }
    rows.clear();
    rows.shrink_to_fit();
  }
  // Whether each row is on top, whatever the insert answered: a failed
  // answer may still have stored it.
  std::optional<std::unordered_map<std::string, Head>> now;
  if (heads) {
    if (auto r = QueryHeads(Timeout(kCommitStepTimeout), docs)) now = std::move(*r);
  }
  std::vector<bool> kept(docs.size(), false);
  if (now) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < docs.size(); ++i) {
      auto h = now->find(docs[i].name);
      if (h == now->end() || h->second.deleted || h->second.version != versions[i] ||
          h->second.lineage.empty() || h->second.lineage.front() != entries[i]) {
        continue;
      }
      kept[i] = true;
      const std::string& key = docs[i].name;
      absent_.erase(key);
      Changed(key);
      Touched(key);
      known_[key] = versions[i];
      cache_.erase(key);
    }
  }
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!kept[i]) {
      auto v = Write(docs[i].name, docs[i].doc.data, kAnyVersion);
      if (!v) {
        // The ones after it that are on top are written all the same.
        for (size_t j = i + 1; j < docs.size(); ++j) {
          if (kept[j] && written) written->push_back(docs[j].name);
        }
        return base::Fail(std::move(v).error().Wrapped(docs[i].name));
      }
    }
    if (written) written->push_back(docs[i].name);
  }
  return base::kOk;
}

base::Result<ClickHouse::Commit> ClickHouse::CommitRow(const base::Context& ctx,
                                                       std::string_view name,
                                                       const std::string& row,
                                                       const std::string& token, const Head& head,
                                                       const std::string& replaces,
                                                       const std::string& entry,
                                                       uint64_t version, bool fresh) {
  ch::Settings settings{{"async_insert", "0"},
                        {"insert_deduplicate", "1"},
                        {"insert_deduplication_token", token}};
  std::span<const std::string> rows(&row, 1);
  base::Status inserted = client_.InsertWith(ctx, table_, rows, settings);
  bool may_have_landed = !inserted && ch::InsertMayHaveLanded(inserted.error());
  // The same token makes a repeated insert harmless if an earlier one was stored.
  for (int i = 0; i < kInsertRetries && !inserted; ++i) {
    std::this_thread::sleep_for(kInsertPause);
    inserted = client_.InsertWith(Timeout(kCommitStepTimeout), table_, rows, settings);
    if (!inserted && ch::InsertMayHaveLanded(inserted.error())) may_have_landed = true;
  }
  // The token of a fresh name's first row is in no deduplication window but
  // this insert's own tries': an answer of stored is this row.
  if (fresh && inserted) return Commit::kKept;
  auto insertUnknown = [&] {
    base::Error e = TableError(inserted.error());
    return base::Fail(e.WithMessage(e.message() + "; whether the write was kept is not known"));
  };
  base::Context check = Timeout(kCommitStepTimeout);
  auto now = QueryHead(check, name, false);
  if (!now) {
    if (!inserted) return insertUnknown();
    return base::Fail(now.error().WithMessage(fmt::format(
        "{}: whether the write was kept is not known: {}", name, now.error().message())));
  }
  // Every row replacing the head read names it first in its lineage: the
  // first such entry in a newer head tells whose row took the token.
  const std::string own_prefix = replaces + "=";
  auto whose = [&](const Head& h) -> std::optional<Commit> {
    for (const std::string& e : h.lineage) {
      if (e.starts_with(own_prefix)) return e == entry ? Commit::kKept : Commit::kLost;
    }
    return std::nullopt;
  };
  if (auto c = whose(*now)) return *c;
  if (now->exists == head.exists && now->version == head.version) {
    // On a plain table a row whose insert failed is not there, and one
    // dropped as a duplicate means the token was an old one; a refusal from
    // every try stored nothing.
    if (!replicated_ || (!inserted && !may_have_landed)) {
      if (!inserted) return base::Fail(TableError(inserted.error()));
      return head.exists ? Commit::kLost : Commit::kDroppedAlone;
    }
    // On a replicated table the row that took the token may not be on this
    // replica yet, and it may be ours: a try whose answer was lost (unknown
    // status), the last one too, can be in the log already.
    auto past = AwaitPast(ctx, name, head);
    if (!past) {
      if (inserted) return Commit::kUnsettled;
      return insertUnknown();
    }
    if (auto c = whose(*past)) return *c;
  }
  auto count = client_.Query(
      check, fmt::format("SELECT count() FROM {} WHERE name = '{}' AND version = {} AND "
                         "has(lineage, '{}')",
                         table_, name, version, entry));
  if (count && !count->rows.empty() && !count->rows[0].empty() && ToUint(count->rows[0][0]) > 0) {
    return Commit::kKept;
  }
  if (!inserted) return insertUnknown();
  return base::Fail(base::Error(fmt::format(
      "{}: whether the write was kept is not known (newer writes on top of it); read it before "
      "changing it again",
      name)));
}

std::optional<ClickHouse::Head> ClickHouse::AwaitPast(const base::Context& ctx, std::string_view name,
                                                      const Head& head) {
  base::Context wait = ctx.WithTimeout(kAwaitPastFor);
  while (!wait.Done()) {
    uint64_t since = ChangesNow();
    auto now = QueryHead(wait, name, false);
    if (now && now->exists && (!head.exists || now->version > head.version)) {
      Saw(name, *now, since);
      return std::move(*now);
    }
    if (!wait.SleepFor(kAwaitPastEvery)) return std::nullopt;
  }
  return std::nullopt;
}

void ClickHouse::Saw(std::string_view name, const Head& row, uint64_t since) {
  std::lock_guard lock(mu_);
  std::string key(name);
  if (MovedSince(key, since)) return;
  cache_.erase(key);
  Changed(key);
  if (!row.exists || row.deleted) {
    if (known_.erase(key)) Touched(key);
    return;
  }
  absent_.erase(key);
  auto& v = known_[key];
  if (row.version > v) Touched(key);
  v = std::max(v, row.version);
}

uint64_t ClickHouse::ChangesNow() {
  std::lock_guard lock(mu_);
  return changes_;
}

bool ClickHouse::MovedSince(const std::string& name, uint64_t since) const {
  // Marks up to forgotten_ went with a poll: a change among them cannot be
  // told from none, so the view is taken to have moved.
  if (since < forgotten_) return true;
  auto it = changed_.find(name);
  return it != changed_.end() && it->second > since;
}

namespace {

base::Status UpgradeTable(const base::Context& ctx, const ch::Client& client,
                          const std::string& database, bool* replicated) {
  std::string query = "SELECT engine, create_table_query FROM system.tables WHERE database = '" +
                      database + "' AND name = 'documents'";
  auto read = [&]() -> base::Result<std::optional<std::pair<std::string, std::string>>> {
    auto r = client.Query(ctx, query);
    if (!r) return base::Fail(TableError(std::move(r).error()));
    if (r->rows.empty() || r->rows[0].size() < 2) return std::nullopt;
    return std::make_pair(ToText(r->rows[0][0]), ToText(r->rows[0][1]));
  };
  auto def = ORV_TRY(read());
  if (!def) return base::kOk;
  *replicated = def->first.starts_with("Replicated");
  if (!*replicated && def->second.find("non_replicated_deduplication_window") == std::string::npos) {
    auto st = client.Exec(
        ctx, fmt::format("ALTER TABLE `{}`.`documents` MODIFY SETTING "
                         "non_replicated_deduplication_window = {}",
                         database, kDedupWindow));
    if (!st) return base::Wrap(std::move(st).error(), "the state table's deduplication window");
  }
  for (int failed = 0; def && def->second.find("`lineage`") == std::string::npos;) {
    auto st = client.Exec(ctx, fmt::format("ALTER TABLE `{}`.`documents` ADD COLUMN IF NOT EXISTS "
                                           "`lineage` Array(String) CODEC(ZSTD(3)) AFTER `data`",
                                           database));
    if (st) return base::kOk;
    if (++failed >= kLineageUpgradeAttempts || ctx.Done()) {
      return base::Wrap(std::move(st).error(), "the state table's lineage column");
    }
    if (!ctx.SleepFor(250ms)) return base::Wrap(std::move(st).error(), "the state table's lineage column");
    def = ORV_TRY(read());
  }
  return base::kOk;
}

}  // namespace

base::Result<std::unique_ptr<ClickHouse>> OpenClickHouse(const base::Context& ctx,
                                                         const ch::Client& client,
                                                         std::string_view database,
                                                         const ClickHouseOptions& options) {
  if (!ch::PlainIdentifier(database)) {
    return base::Failf("the state table: database name {} is not a plain identifier",
                       base::Quote(database));
  }
  std::string db(database);
  for (const std::string& sql : Statements(db)) {
    if (auto st = client.Exec(ctx, sql); !st) return base::Fail(TableError(std::move(st).error()));
  }
  bool replicated = false;
  ORV_CHECK(UpgradeTable(ctx, client, db, &replicated));
  auto store = std::make_unique<ClickHouse>(client, db, replicated, options);
  ORV_CHECK(store->Refresh(ctx));
  store->Start();
  return store;
}

base::Result<std::unique_ptr<ClickHouse>> OpenClickHouse(const base::Context& ctx,
                                                         const ch::Client& client,
                                                         std::string_view database,
                                                         std::chrono::milliseconds poll_period) {
  ClickHouseOptions options;
  options.poll_period = poll_period;
  return OpenClickHouse(ctx, client, database, options);
}

}  // namespace orvanel::state
