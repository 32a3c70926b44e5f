// The GeoIP table and dictionaries in ClickHouse.
#include "internal/geoip/clickhouse.h"

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/ch/dictionary.h"

namespace orvanel::geoip {
namespace {

// A pipe between the walk and the insert under way: the writer blocks while
// the buffer is full; either end closes with an error the other then sees.
class Pipe {
 public:
  explicit Pipe(size_t cap) : cap_(cap) {}

  // Blocks until all of data is in the buffer or the reader has closed. Data larger than the
  // capacity goes in pieces, so part of it may have been read when an error is returned.
  base::Status Write(std::string_view data) {
    std::unique_lock lock(mu_);
    while (!data.empty()) {
      cv_.wait(lock, [&] { return read_closed_ || buf_.size() - off_ < cap_; });
      if (read_closed_) return base::Fail(read_err_ ? *read_err_ : base::Error("io: read/write on closed pipe"));
      // Drops what was read before measuring the room. With a capacity of 4 MiB, a full buffer and
      // 1 MiB read, 3 MiB remain and 1 MiB fits. The wait above guarantees at least one byte of
      // room.
      if (off_ > 0) {
        buf_.erase(0, off_);
        off_ = 0;
      }
      size_t n = std::min(data.size(), cap_ - buf_.size());
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      cv_.notify_all();
    }
    return base::kOk;
  }
  // Without an error this is the normal end of the input; with one, the reader fails instead of
  // taking the rows so far as complete.
  void CloseWrite(std::optional<base::Error> err) {
    std::lock_guard lock(mu_);
    write_closed_ = true;
    write_err_ = std::move(err);
    cv_.notify_all();
  }
  void CloseRead(std::optional<base::Error> err) {
    std::lock_guard lock(mu_);
    // The first close decides the error the writer sees; later ones change nothing.
    if (read_closed_) return;
    read_closed_ = true;
    read_err_ = std::move(err);
    cv_.notify_all();
  }
  base::Result<size_t> Read(std::span<char> out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return write_closed_ || buf_.size() > off_; });
    // Checked before the buffered bytes, so an aborted write takes effect at once and what is
    // still buffered is not delivered. After a normal close the buffer is drained first, then 0
    // marks the end.
    if (write_err_) return base::Fail(*write_err_);
    if (buf_.size() == off_) return size_t{0};
    size_t n = std::min(out.size(), buf_.size() - off_);
    std::memcpy(out.data(), buf_.data() + off_, n);
    off_ += n;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    cv_.notify_all();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  size_t off_ = 0;
  size_t cap_;
  bool write_closed_ = false, read_closed_ = false;
  std::optional<base::Error> write_err_, read_err_;
};

// The streaming writer of one load's rows: at most `limit` rows a statement.
// A statement whose rows are all sent finishes (ClickHouse sorts and writes
// its part) while the next one's rows are read: two at most are under way.
class Batcher {
 public:
  Batcher(const base::Context& ctx, const ch::Client& c, std::string sql, int64_t limit)
      : ctx_(ctx), c_(c), sql_(std::move(sql)), limit_(limit) {}
  ~Batcher() {
    // If the owner leaves without flush or fail, the statements are aborted and their threads
    // joined; destroying a joinable std::thread would end the process.
    if (cur_.pipe || prev_.pipe) (void)fail(base::Error("abandoned"));
  }

  // Rows gather in buf_ and go to the pipe about a mebibyte at a time, which saves a lock per row.
  // The values are copied here, so the caller may reuse their storage afterwards.
  base::Status row(const std::vector<std::string_view>& values) {
    if (!cur_.pipe) start();
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) buf_ += '\t';
      AppendTSV(buf_, values[i]);
    }
    buf_ += '\n';
    if (buf_.size() >= kBuffer) {
      auto st = cur_.pipe->Write(buf_);
      buf_.clear();
      if (!st) return fail(st.error());
    }
    // After next the current statement is empty and only another row opens a new one. With a limit
    // of 3, six rows make two statements and no empty third.
    if (++n_ >= limit_) return next();
    return base::kOk;
  }

  // Must be called after the last row: it sends the rest, ends the current statement and waits for
  // both. If both failed, the current one's error is returned.
  base::Status flush() {
    base::Status result = base::kOk;
    if (cur_.pipe) {
      if (!buf_.empty()) {
        auto st = cur_.pipe->Write(buf_);
        buf_.clear();
        if (!st) return fail(st.error());
      }
      cur_.pipe->CloseWrite(std::nullopt);
      result = cur_.Wait();
    }
    auto before = prev_.Wait();
    n_ = 0;
    if (!result) return result;
    return before;
  }

  // Ends the current statement with err and waits for both. It never returns success: a
  // statement's own error is preferred, as it is nearer the cause, and err is returned otherwise.
  // Calling it again just returns its argument, since nothing is under way by then.
  base::Status fail(const base::Error& err) {
    buf_.clear();
    base::Status result = base::kOk;
    if (cur_.pipe) {
      cur_.pipe->CloseWrite(err);
      result = cur_.Wait();
    }
    auto before = prev_.Wait();
    n_ = 0;
    if (!result) return result;
    if (!before) return before;
    return base::Fail(err);
  }

  int64_t statements = 0;

 private:
  static constexpr size_t kBuffer = 1 << 20;

  // One INSERT under way: the pipe feeding it, its thread and its outcome. A set pipe is what
  // marks it as running, so Wait on an idle one returns at once and get is called only once per
  // future.
  struct Insert {
    std::shared_ptr<Pipe> pipe;
    std::future<base::Status> done;
    std::thread thread;
    // The statement's outcome; nothing under way after.
    base::Status Wait() {
      if (!pipe) return base::kOk;
      auto st = done.get();
      if (thread.joinable()) thread.join();
      pipe.reset();
      return st;
    }
  };

  // The current slot must be idle, since assigning over a thread still joinable would end the
  // process.
  void start() {
    cur_.pipe = std::make_shared<Pipe>(4 * kBuffer);
    ++statements;
    std::promise<base::Status> p;
    cur_.done = p.get_future();
    auto pipe = cur_.pipe;
    // The thread holds its own share of the pipe, so it keeps working after the slot is moved to
    // prev_. It reads ctx_, c_ and sql_ through this, so the Batcher must stay in place until the
    // thread is joined.
    cur_.thread = std::thread([this, pipe, p = std::move(p)]() mutable {
      ch::Reader reader = [pipe](std::span<char> out) { return pipe->Read(out); };
      // A replicated table drops an inserted block identical to an earlier one; with
      // insert_deduplicate off, the same rows written again are kept. With async_insert off the
      // outcome is that of this statement itself.
      auto st = c_.InsertFrom(ctx_, sql_, reader, {{"insert_deduplicate", "0"}, {"async_insert", "0"}});
      // Closed before the outcome is set: a writer blocked on a full buffer wakes with the
      // insert's error, and only then goes on to wait for the outcome.
      pipe->CloseRead(st ? std::nullopt : std::optional<base::Error>(st.error()));
      p.set_value(std::move(st));
    });
  }

  // The current statement's rows are all written: it finishes on its own
  // once the one before it has.
  base::Status next() {
    if (!buf_.empty()) {
      auto st = cur_.pipe->Write(buf_);
      buf_.clear();
      if (!st) return fail(st.error());
    }
    cur_.pipe->CloseWrite(std::nullopt);
    // Waiting for the older statement before moving the current one into its place keeps at most
    // two under way. If the older one failed, the current one is waited for too, so no thread is
    // left, and the older error is returned.
    if (auto before = prev_.Wait(); !before) {
      (void)cur_.Wait();
      n_ = 0;
      return before;
    }
    prev_ = std::move(cur_);
    cur_ = Insert{};
    n_ = 0;
    return base::kOk;
  }

  const base::Context& ctx_;
  const ch::Client& c_;
  std::string sql_;
  int64_t limit_;
  Insert cur_, prev_;
  std::string buf_;
  int64_t n_ = 0;
};

std::string quoted() {
  std::string out;
  for (const auto& c : PlaceColumns()) {
    if (!out.empty()) out += ", ";
    out += q(c);
  }
  return out;
}

std::string Table(std::string_view database) { return q(database) + "." + q(kTable); }

// Takes a number in whichever form the client decoded it. Text goes through stoll, so "12" gives
// 12, then through stod when that throws; text that is no number gives 0.
int64_t toInt(const ch::Value& v) {
  if (v.is_int()) return v.integer();
  if (v.is_float()) return static_cast<int64_t>(v.number());
  std::string t = v.is_text() ? std::string(v.text()) : v.String();
  try {
    return static_cast<int64_t>(std::stoll(t));
  } catch (...) {
    try {
      return static_cast<int64_t>(std::stod(t));
    } catch (...) {
      return 0;
    }
  }
}

base::Result<ch::Result> Query(const base::Context& ctx, const ch::Client& c, std::string_view sql) {
  return c.QueryWith(ctx, sql, "", 0, {});
}

}  // namespace

// Quotes an identifier for ClickHouse: a`b becomes `a\`b`. A backslash is doubled, or it would
// escape the character after it.
std::string q(std::string_view s) {
  std::string out = "`";
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '`') {
      out += "\\`";
    } else {
      out += c;
    }
  }
  return out + "`";
}

std::string lit(std::string_view s) { return ch::Literal(s); }

// The one list behind the table, the insert and the place dictionary. Its order must match the
// place values that write copies by position, and its length the ten slots filled there.
const std::vector<std::string>& PlaceColumns() {
  static const std::vector<std::string> kColumns = {"city",     "region", "country", "country_code", "continent",
                                                    "timezone", "postal", "metro",   "lat",          "lon"};
  return kColumns;
}

std::string NetDict(uint32_t version) { return fmt::format("geoip_v{}_net", version); }
std::string LocDict(uint32_t version) { return fmt::format("geoip_v{}_loc", version); }

// The inverse of NetDict and LocDict: "geoip_v12_net" gives 12, while "geoip_v_net" and
// "geoip_v12_old" give none, so dropBelow passes over names that don't fit the pattern.
std::optional<uint32_t> DictVersion(std::string_view name) {
  if (!name.starts_with("geoip_v")) return std::nullopt;
  name.remove_prefix(7);
  size_t i = 0;
  uint64_t v = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
    v = v * 10 + static_cast<uint64_t>(name[i] - '0');
    // Checked after each digit, so v is at most UINT32_MAX before it is multiplied and can't
    // overflow 64 bits however long the name is.
    if (v > UINT32_MAX) return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  std::string_view rest = name.substr(i);
  if (rest != "_net" && rest != "_loc") return std::nullopt;
  return static_cast<uint32_t>(v);
}

// One partition per version lets a whole version be dropped without rewriting the others. The
// replicated table's path holds the database name, and ClickHouse fills in {replica} from its own
// macros.
std::string tableDDL(std::string_view database, bool replicated) {
  std::string out = fmt::format("CREATE TABLE IF NOT EXISTS {}.{} (\n", q(database), q(kTable));
  out += "    `version` UInt32,\n    `prefix` String,\n    `loc` UInt64,\n";
  bool first = true;
  for (const auto& c : PlaceColumns()) {
    if (!first) out += ",\n";
    first = false;
    out += "    " + q(c) + " String";
  }
  std::string engine =
      replicated ? "ReplicatedMergeTree(" + lit("/clickhouse/tables/1/" + std::string(database) + "/geoip") +
                       ", '{replica}')"
                 : "MergeTree";
  out += fmt::format("\n) ENGINE = {} PARTITION BY `version` ORDER BY (`version`, `loc`, `prefix`)", engine);
  return out;
}

base::Status ensureTable(const base::Context& ctx, const ch::Client& c, std::string_view database,
                         bool replicated, bool check) {
  // With check set, a table of the other kind, plain where replicated is wanted or the reverse, is
  // dropped with all its rows, because CREATE IF NOT EXISTS would keep it as it is. SYNC finishes
  // the drop before the table is created again.
  if (check) {
    auto r = ORV_TRY(Query(ctx, c,
                           "SELECT engine FROM system.tables WHERE database = " + lit(database) +
                               " AND name = " + lit(kTable)));
    if (!r.rows.empty() && !r.rows[0].empty()) {
      const auto& e = r.rows[0][0];
      bool is = e.is_text() && e.text().starts_with("Replicated");
      if (is != replicated) ORV_TRY(c.Exec(ctx, "DROP TABLE IF EXISTS " + Table(database) + " SYNC"));
    }
  }
  return c.Exec(ctx, tableDDL(database, replicated));
}

// Streams the source into one version's partition. The caller gets the counts only if the walk and
// every insert succeeded; after a failure rows may remain, and the next write of the same version
// clears them.
base::Result<Counts> write(const base::Context& ctx, const ch::Client& c, std::string_view database,
                           uint32_t version, const Source& src, const Progress& progress,
                           int64_t rows_per_insert) {
  Counts counts;
  // Writing a version again starts from nothing, so rows of an earlier attempt can't add to the
  // count that prepare compares.
  if (auto st = c.Exec(ctx, fmt::format("ALTER TABLE {} DROP PARTITION {}", Table(database), version)); !st) {
    return base::Fail(st.error());
  }
  Batcher b(ctx, c,
            fmt::format("INSERT INTO {} (`version`, `prefix`, `loc`, {}) FORMAT TabSeparated", Table(database),
                        quoted()),
            rows_per_insert);
  std::string ver = std::to_string(version);
  // Thirteen is version, prefix and loc plus the ten place columns. The views point into ver,
  // prefix, id and the block's place, which need to last only until row has copied them.
  std::vector<std::string_view> values(13);
  values[0] = ver;
  std::string prefix, id;
  // The reserved networks come first, with location 0 and empty places. They count in Networks but
  // not in Rows, so Networks is the number of table rows written.
  for (const auto& r : Reserved()) {
    prefix = r.String();
    values[1] = prefix;
    values[2] = "0";
    for (size_t i = 3; i < 13; ++i) values[i] = {};
    if (auto st = b.row(values); !st) return base::Fail(st.error());
    ++counts.Networks;
  }
  auto walk = src.Each([&](const Block& blk) -> base::Status {
    // Asked for each block, so a cancelled load stops in the middle of a large file.
    if (ctx.Done()) return base::Fail(ctx.Err());
    ++counts.Rows;
    ++(blk.ipv6 ? counts.IPv6 : counts.IPv4);
    // A block without a location is counted as a row and as skipped, but nothing is written for
    // it.
    if (blk.location.empty()) {
      ++counts.Skipped;
    } else {
      id = std::to_string(blk.location.id());
      auto place = blk.location.values();
      for (const auto& p : blk.prefixes) {
        // Left out because an IP trie answers with the longest matching prefix: a narrower network
        // from the file would win over the location 0 row written above.
        if (isReserved(p)) {
          ++counts.Reserved;
          continue;
        }
        prefix = p.String();
        values[1] = prefix;
        values[2] = id;
        for (size_t i = 0; i < 10; ++i) values[3 + i] = place[i];
        ORV_TRY(b.row(values));
        ++counts.Networks;
      }
    }
    // Rows counts blocks, not prefixes. A file of 25,000 blocks reports at 10,000 and 20,000, and
    // once more after the flush with the final counts.
    if (progress && counts.Rows % 10'000 == 0) progress(counts);
    return base::kOk;
  });
  if (!walk) {
    auto e = walk.error();
    // Ends the open inserts with the walk's error, so the rows sent so far are not closed off as a
    // complete statement.
    auto st = b.fail(e);
    if (!st) return base::Fail(st.error());
    return base::Fail(e);
  }
  if (auto st = b.flush(); !st) return base::Fail(st.error());
  if (progress) progress(counts);
  return counts;
}

// The rows of one version and its distinct locations, leaving out location 0. Rows with loc 0, 0,
// 7, 7 and 9 give 5 and 2.
base::Result<std::pair<int64_t, int64_t>> tableCounts(const base::Context& ctx, const ch::Client& c,
                                                      std::string_view database, uint32_t version) {
  auto r = ORV_TRY(Query(ctx, c,
                         fmt::format("SELECT count(), uniqExactIf(`loc`, `loc` != 0) FROM {} WHERE `version` = {}",
                                     Table(database), version)));
  if (r.rows.size() != 1 || r.rows[0].size() != 2) return base::Fail("no counts");
  return std::pair{toInt(r.rows[0][0]), toInt(r.rows[0][1])};
}

// Two steps make a lookup: the trie maps an address to a location number, the hashed dictionary
// that number to its place, so a place is held once however many networks share it. The net
// statement comes first, the order in which prepare pairs them with names.
std::vector<std::string> dictDDL(std::string_view database, uint32_t version, const ch::Client* search,
                                 const ch::Client* engine) {
  std::string filter = fmt::format("FROM {} WHERE `version` = {}", Table(database), version);
  std::string net = fmt::format(
      "CREATE DICTIONARY IF NOT EXISTS {}.{} (`prefix` String, `loc` UInt64) PRIMARY KEY `prefix` "
      "{} LAYOUT(IP_TRIE()) LIFETIME(0) COMMENT 'orvanel geoip'",
      q(database), q(NetDict(version)), ch::DictionarySource("SELECT `prefix`, `loc` " + filter, search, engine));
  std::string cols, anys;
  for (const auto& c : PlaceColumns()) {
    if (!cols.empty()) {
      cols += ", ";
      anys += ", ";
    }
    cols += q(c) + " String";
    // Each network's row repeats its location's place, so any() may take the value from whichever
    // row of the group it meets.
    anys += "any(" + q(c) + ") AS " + q(c);
  }
  // Location 0 is left out, so reserved addresses find no place and get the columns' defaults,
  // empty strings. LIFETIME(0) turns off periodic reloading, so a dictionary changes only when
  // told to.
  std::string loc = fmt::format(
      "CREATE DICTIONARY IF NOT EXISTS {}.{} (`loc` UInt64, {}) PRIMARY KEY `loc` "
      "{} LAYOUT(HASHED()) LIFETIME(0) COMMENT 'orvanel geoip'",
      q(database), q(LocDict(version)), cols,
      ch::DictionarySource("SELECT `loc`, " + anys + " " + filter + " AND `loc` != 0 GROUP BY `loc`", search,
                           engine));
  return {net, loc};
}

// A dictionary that doesn't exist gives two empty strings, not an error; callers see a status that
// is not LOADED.
base::Result<std::pair<std::string, std::string>> dictState(const base::Context& ctx, const ch::Client& c,
                                                            std::string_view database, std::string_view name) {
  auto r = ORV_TRY(Query(ctx, c,
                         "SELECT status, last_exception FROM system.dictionaries WHERE database = " +
                             lit(database) + " AND name = " + lit(name)));
  if (r.rows.empty() || r.rows[0].empty()) return std::pair<std::string, std::string>{};
  const auto& row = r.rows[0];
  std::string status = row[0].is_text() ? std::string(row[0].text()) : row[0].String();
  std::string ex = row.size() > 1 && row[1].is_text() ? std::string(row[1].text()) : "";
  return std::pair{status, ex};
}

// False means the version has to be prepared again; an error means the state could not be read.
base::Result<bool> ready(const base::Context& ctx, const ch::Client& c, std::string_view database,
                         uint32_t version) {
  for (const std::string& name : {NetDict(version), LocDict(version)}) {
    auto st = dictState(ctx, c, database, name);
    if (!st) return base::Fail(st.error());
    const std::string& s = st->first;
    if (s == "LOADED" || s == "LOADED_AND_RELOADING") continue;
    // ClickHouse may load dictionaries lazily, so NOT_LOADED can be a sound one not yet used since
    // a restart. Those two states get one reload below; a failed or absent dictionary is false at
    // once.
    if (s != "LOADING" && s != "NOT_LOADED") return false;
    if (!c.Exec(ctx, "SYSTEM RELOAD DICTIONARY " + q(database) + "." + q(name))) return false;
    auto again = dictState(ctx, c, database, name);
    if (!again) return base::Fail(again.error());
    if (again->first != "LOADED") return false;
  }
  return true;
}

// Builds the version's dictionaries on one node from rows already written. rows is the exact count
// the table must hold, reserved networks included; a node without a client has nothing to do.
base::Status prepare(const base::Context& ctx, const Node& node, std::string_view database, uint32_t version,
                     int64_t rows, bool replicated) {
  if (!node.Client) return base::kOk;
  const ch::Client& c = *node.Client;
  ORV_TRY(ensureTable(ctx, c, database, replicated, false));
  auto counts = ORV_TRY(tableCounts(ctx, c, database, version));
  // A replica may still be fetching parts written elsewhere. The sync is asked for only when the
  // count is off, then the rows are counted again; a plain table has nothing to wait for.
  if (counts.first != rows && replicated) {
    if (auto st = c.Exec(ctx, "SYSTEM SYNC REPLICA " + Table(database)); !st) {
      return base::Wrapf(st.error(), "waiting for the GeoIP table's replica");
    }
    counts = ORV_TRY(tableCounts(ctx, c, database, version));
  }
  // Checked before any dictionary is touched: one built from part of the rows would load without
  // an error and miss networks.
  if (counts.first != rows) {
    return base::Failf("the GeoIP table here holds {} of the database's {} rows", counts.first, rows);
  }
  auto ddl = dictDDL(database, version, node.Search ? &*node.Search : nullptr, &c);
  const std::string names[2] = {NetDict(version), LocDict(version)};
  for (int i = 0; i < 2; ++i) {
    std::string full = q(database) + "." + q(names[i]);
    // Dropped first because CREATE IF NOT EXISTS would keep one left by an earlier attempt, with
    // its old definition.
    ORV_TRY(c.Exec(ctx, "DROP DICTIONARY IF EXISTS " + full + " SYNC"));
    ORV_TRY(c.Exec(ctx, ddl[i]));
    // Loads it now instead of at first use, so a source that can't sign in or read fails the
    // preparation and not a search.
    if (auto st = c.Exec(ctx, "SYSTEM RELOAD DICTIONARY " + full); !st) {
      return base::Wrapf(st.error(), "loading the GeoIP dictionary {}", names[i]);
    }
    auto state = ORV_TRY(dictState(ctx, c, database, names[i]));
    if (state.first != "LOADED") {
      return base::Failf("the GeoIP dictionary {} did not load ({}): {}", names[i], state.first, state.second);
    }
  }
  return base::kOk;
}

// Version 3 drops 1 and 2 and keeps 3 and above; version 0 drops every one. Failed drops are
// collected and the rest still tried, so one stuck dictionary doesn't hold back the others.
base::Status dropBelow(const base::Context& ctx, const ch::Client& c, std::string_view database,
                       uint32_t version, bool partitions) {
  auto names = ORV_TRY(Query(ctx, c,
                             "SELECT name FROM system.dictionaries WHERE database = " + lit(database) +
                                 " AND startsWith(name, 'geoip_v')"));
  std::vector<std::string> failures;
  for (const auto& row : names.rows) {
    if (row.empty() || !row[0].is_text()) continue;
    std::string name(row[0].text());
    auto v = DictVersion(name);
    if (!v || (version != 0 && *v >= version)) continue;
    if (auto st = c.Exec(ctx, "DROP DICTIONARY IF EXISTS " + q(database) + "." + q(name)); !st) {
      failures.push_back(st.error().message());
    }
  }
  // Partitions come after the dictionaries, which read from this table.
  if (partitions) {
    auto parts = Query(ctx, c,
                       "SELECT DISTINCT partition FROM system.parts WHERE database = " + lit(database) +
                           " AND table = " + lit(kTable) + " AND active");
    if (!parts) {
      failures.push_back(parts.error().message());
    } else {
      for (const auto& row : parts->rows) {
        if (row.empty()) continue;
        std::string text = row[0].is_text() ? std::string(row[0].text()) : row[0].String();
        // Digits only and at most ten of them, the length of the largest 32-bit version, so stoull
        // below can't throw and other partition names are passed over.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10) continue;
        uint64_t n = std::stoull(text);
        if (version != 0 && n >= version) continue;
        if (auto st = c.Exec(ctx, fmt::format("ALTER TABLE {} DROP PARTITION {}", Table(database), n)); !st) {
          failures.push_back(st.error().message());
        }
      }
    }
  }
  if (failures.empty()) return base::kOk;
  std::string all;
  for (const auto& f : failures) {
    if (!all.empty()) all += '\n';
    all += f;
  }
  return base::Fail(all);
}

// Runs a real lookup as the search account. The address and the answer don't matter, only whether
// the query is allowed; a refusal gets a message saying what to run, and other errors pass
// unchanged.
base::Status canRead(const base::Context& ctx, const ch::Client& search, std::string_view database,
                     uint32_t version) {
  auto r = Query(ctx, search,
                 fmt::format("SELECT dictGet({}, 'loc', tuple(toIPv6('::')))",
                             lit(std::string(database) + "." + NetDict(version))));
  if (r) return base::kOk;
  if (ch::IsAccessDenied(r.error())) {
    return base::Fail(
        "the search account may not read the GeoIP dictionaries: its dictGet grant comes with users.xml from "
        "1.4.0; run orvanel upgrade, or orvanel tune, on the host");
  }
  return base::Fail(r.error());
}

}  // namespace orvanel::geoip
