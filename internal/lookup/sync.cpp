#include "internal/lookup/sync.h"

#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/json/json.h"
#include "internal/lookup/store.h"

namespace orvanel::lookup {

namespace {

std::string Escaped(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (char c : s) {
    if (c == '\\' || c == quote) out += '\\';
    out += c;
  }
  out += quote;
  return out;
}

// A value as a TabSeparated field, read back by ClickHouse as the JSON form
// gave it: a byte that is not UTF-8 as U+FFFD, and a backslash escaped so
// that nothing reads as an escape or as \N.
void AppendTSVField(std::string& out, std::string_view v) {
  std::string fixed;
  if (!base::ValidUTF8(v)) {
    fixed = base::ReplaceInvalidUTF8(v);
    v = fixed;
  }
  size_t from = 0;
  for (size_t i = 0; i < v.size(); i++) {
    const char* esc = nullptr;
    switch (v[i]) {
      case '\\': esc = "\\\\"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\0': esc = "\\0"; break;
      default: continue;
    }
    out.append(v.substr(from, i - from));
    out += esc;
    from = i + 1;
  }
  out.append(v.substr(from));
}

// A (node, database, lookup) table's key, of its push lock and of what was
// seen there.
std::string TableKey(const ch::Client& c, std::string_view db, std::string_view name) {
  return fmt::format("{}\n{}\n{}", c.Base(), db, name);
}

// One mutex per (node, database, lookup), for the life of the process: the
// resolvers of concurrent searches, the API and the start-up tidy may all
// push one lookup at once.
std::shared_ptr<std::mutex> PushLock(const ch::Client& c, std::string_view db, std::string_view name) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks;
  std::string key = TableKey(c, db, name);
  std::lock_guard lock(mu);
  auto& m = locks[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// What this process last saw each (node, database, lookup) table hold, and
// when: pushes and drops here keep it, Ensure trusts it for kCurrentFor.
class Seen {
 public:
  static Seen& Get() {
    static Seen* s = new Seen;
    return *s;
  }
  static std::string Key(const ch::Client& c, std::string_view db, std::string_view name) {
    return TableKey(c, db, name);
  }
  bool Holds(const std::string& key, std::string_view hash) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(key);
    if (it == seen_.end()) return false;
    if (std::chrono::steady_clock::now() - it->second.at >= kCurrentFor) {
      seen_.erase(it);
      return false;
    }
    return it->second.hash == hash;
  }
  void Set(const std::string& key, std::string_view hash) {
    std::lock_guard lock(mu_);
    seen_[key] = {std::string(hash), std::chrono::steady_clock::now()};
  }
  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    seen_.erase(key);
  }

 private:
  struct Entry {
    std::string hash;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> seen_;  // guarded by mu_
};

std::string BuildSuffix() {
  unsigned char b[8];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string CellText(const ch::Value& v) { return v.is_text() ? std::string(v.text()) : std::string(); }

}  // namespace

std::string q(std::string_view name) { return Escaped(name, '`'); }
std::string lit(std::string_view text) { return Escaped(text, '\''); }

std::string Syncer::table(std::string_view name) const {
  return q(db_) + "." + q(std::string(kTablePrefix) + std::string(name));
}

base::Status Syncer::Push(const base::Context& ctx, const Table& t, std::string_view hash) {
  auto lock = PushLock(client_, db_, t.Name);
  std::lock_guard held(*lock);
  return push(ctx, t, hash);
}

base::Status Syncer::push(const base::Context& ctx, const Table& t, std::string_view hash) {
  // Whatever the push leaves, the table is no longer known to hold what it
  // held; it is known again only once the push is through.
  const std::string seen = Seen::Key(client_, db_, t.Name);
  Seen::Get().Forget(seen);
  const std::string mirror = std::string(kTablePrefix) + t.Name;
  const std::string build_prefix = mirror + std::string(kBuildInfix);
  const std::string build = build_prefix + BuildSuffix();
  const std::string build_q = q(db_) + "." + q(build);

  std::string cols;
  for (const std::string& f : t.Fields) cols += q(f) + " String, ";
  cols += q(kRowColumn) + " UInt32";

  // What pushes that failed, or whose process died, left behind; a build
  // younger than that may be another process's push under way.
  auto stale = client_.QueryWith(
      ctx,
      fmt::format("SELECT name FROM system.tables WHERE database = {} AND startsWith(name, {}) AND "
                  "metadata_modification_time < now() - INTERVAL 10 MINUTE",
                  lit(db_), lit(build_prefix)),
      "", 0, {});
  if (!stale) return base::Fail(std::move(stale).error());
  for (const ch::Row& r : stale->rows) {
    if (r.size() < 1) continue;
    ORV_CHECK(client_.Exec(ctx, fmt::format("DROP TABLE IF EXISTS {}.{}", q(db_), q(CellText(r[0])))));
  }

  ORV_CHECK(client_.Exec(ctx, fmt::format("CREATE TABLE {} ({}) ENGINE = MergeTree ORDER BY tuple() COMMENT {}",
                                          build_q, cols, lit(std::string(kCommentPrefix) + std::string(hash)))));
  auto filled = [&]() -> base::Status {
    ORV_CHECK(insertSlices(ctx, t, build_q));
    bool live = ORV_TRY(exists(ctx, mirror));
    if (live) {
      ORV_CHECK(client_.Exec(ctx, fmt::format("EXCHANGE TABLES {} AND {}", build_q, table(t.Name))));
      return client_.Exec(ctx, fmt::format("DROP TABLE IF EXISTS {}", build_q));
    }
    return client_.Exec(ctx, fmt::format("RENAME TABLE {} TO {}", build_q, table(t.Name)));
  }();
  if (!filled) {
    // The build's name is this push's own: nobody else will drop it soon.
    (void)client_.Exec(ctx, fmt::format("DROP TABLE IF EXISTS {}", build_q));
    return filled;
  }
  Seen::Get().Set(seen, hash);
  return filled;
}

base::Status Syncer::insertSlices(const base::Context& ctx, const Table& t, const std::string& target) {
  // Slices go in side by side: each is one insert of its own, and __row,
  // not the order of arrival, keeps the lookup's order.
  const size_t slices = (t.Rows.size() + kInsertRows - 1) / kInsertRows;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<base::Error> failed;
  // A slice's rows written straight into the one body its insert sends, as
  // TabSeparated: ClickHouse reads it at about half the cost of JSON.
  std::string cols;
  for (const auto& f : t.Fields) cols += q(f) + ", ";
  cols += q(kRowColumn);
  const std::string insert = "INSERT INTO " + target + " (" + cols + ") FORMAT TabSeparated";
  const ch::Settings settings = {};
  auto work = [&] {
    std::string body;
    for (size_t s = next++; s < slices; s = next++) {
      {
        std::lock_guard lock(mu);
        if (failed) return;
      }
      const size_t start = s * kInsertRows, end = std::min(t.Rows.size(), start + kInsertRows);
      body.clear();
      size_t guess = 0;
      for (size_t r = start; r < end; r++) {
        for (const auto& v : t.Rows[r]) guess += v.size() + 1;
      }
      body.reserve(guess + (end - start) * 12);
      for (size_t r = start; r < end; r++) {
        for (size_t i = 0; i < t.Fields.size(); i++) {
          AppendTSVField(body, i < t.Rows[r].size() ? std::string_view(t.Rows[r][i]) : std::string_view());
          body += '\t';
        }
        body += std::to_string(r);
        body += '\n';
      }
      size_t sent = 0;
      ch::Reader data = [&](std::span<char> buf) -> base::Result<size_t> {
        const size_t n = std::min(buf.size(), body.size() - sent);
        std::memcpy(buf.data(), body.data() + sent, n);
        sent += n;
        return n;
      };
      if (auto st = client_.InsertFrom(ctx, insert, data, settings); !st) {
        std::lock_guard lock(mu);
        if (!failed) failed = st.error();
        return;
      }
    }
  };
  const size_t workers = std::min<size_t>(kInsertsAtOnce, slices);
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; w++) threads.emplace_back(work);
  if (slices) work();
  for (auto& th : threads) th.join();
  if (failed) return base::Fail(std::move(*failed));
  return base::kOk;
}

base::Status Syncer::Drop(const base::Context& ctx, std::string_view name) {
  // Under the push lock, so that an Ensure asking meanwhile cannot record the
  // table just dropped.
  auto lock = PushLock(client_, db_, name);
  std::lock_guard held(*lock);
  Seen::Get().Forget(Seen::Key(client_, db_, name));
  return client_.Exec(ctx, "DROP TABLE IF EXISTS " + table(name));
}

void Syncer::Forget(std::string_view name) const { Seen::Get().Forget(Seen::Key(client_, db_, name)); }

base::Result<bool> Syncer::exists(const base::Context& ctx, std::string_view name) {
  auto r = client_.QueryWith(
      ctx, fmt::format("SELECT count() FROM system.tables WHERE database = {} AND name = {}", lit(db_), lit(name)),
      "", 0, {});
  if (!r) return base::Fail(std::move(r).error());
  return r->rows.size() == 1 && r->rows[0].size() >= 1 && r->rows[0][0].String() != "0";
}

base::Result<std::map<std::string, std::string>> Syncer::hashes(const base::Context& ctx) {
  // "_" is a LIKE wildcard: unescaped, tables such as lookups_state would be
  // taken for lookups.
  auto r = client_.QueryWith(
      ctx,
      fmt::format("SELECT name, comment FROM system.tables WHERE database = {} AND name LIKE {}", lit(db_),
                  lit("lookup\\_%")),
      "", 0, {});
  if (!r) return base::Fail(std::move(r).error());
  std::map<std::string, std::string> out;
  for (const ch::Row& row : r->rows) {
    if (row.size() < 2) continue;
    std::string name = CellText(row[0]);
    if (!name.starts_with(kTablePrefix) || name.find(kBuildInfix) != std::string::npos) continue;
    std::string comment = CellText(row[1]);
    std::string hash = comment.starts_with(kCommentPrefix) ? comment.substr(kCommentPrefix.size()) : std::string();
    out[name.substr(kTablePrefix.size())] = std::move(hash);
  }
  return out;
}

base::Status Syncer::Ensure(const base::Context& ctx, std::string_view name) { return ensure(ctx, name, nullptr); }

base::Status Syncer::EnsureRecent(const base::Context& ctx, std::string_view name, bool* trusted) {
  *trusted = false;
  return ensure(ctx, name, trusted);
}

base::Status Syncer::ensure(const base::Context& ctx, std::string_view name, bool* trusted) {
  Meta m = ORV_TRY(store_->Get(name));
  const std::string seen = Seen::Key(client_, db_, m.Name);
  if (trusted && Seen::Get().Holds(seen, m.Hash)) {
    *trusted = true;
    return base::kOk;
  }
  // Waiting for another push of this lookup, then reading the comment
  // again, saves pushing the same contents twice.
  auto lock = PushLock(client_, db_, name);
  std::lock_guard held(*lock);
  auto found = ORV_TRY(hashes(ctx));
  auto it = found.find(m.Name);
  const std::string have = it == found.end() ? std::string() : it->second;
  if (have == m.Hash) {
    Seen::Get().Set(seen, m.Hash);
    return base::kOk;
  }
  Table t = ORV_TRY(store_->Read(name));
  return push(ctx, t, m.Hash);
}

base::Result<std::pair<int, int>> Syncer::Reconcile(const base::Context& ctx, std::pair<int, int>* done) {
  std::pair<int, int> counts{0, 0};
  auto report = [&](base::Error e) {
    if (done) *done = counts;
    return base::Fail(std::move(e));
  };
  auto list = store_->List();
  if (!list) return report(std::move(list).error());
  auto found = hashes(ctx);
  if (!found) return report(std::move(found).error());
  std::unordered_set<std::string> stored;
  for (const Meta& m : *list) {
    stored.insert(m.Name);
    auto it = found->find(m.Name);
    const std::string have = it == found->end() ? std::string() : it->second;
    if (have == m.Hash) continue;
    auto t = store_->Read(m.Name);
    if (!t) return report(std::move(t).error());
    auto lock = PushLock(client_, db_, m.Name);
    std::lock_guard held(*lock);
    if (auto st = push(ctx, *t, m.Hash); !st) return report(st.error().Wrapped(fmt::format("lookup {}", m.Name)));
    counts.first++;
  }
  for (const auto& [name, hash] : *found) {
    if (stored.contains(name)) continue;
    if (auto st = Drop(ctx, name); !st) return report(st.error().Wrapped(fmt::format("lookup {}", name)));
    counts.second++;
  }
  if (done) *done = counts;
  return counts;
}

}  // namespace orvanel::lookup
