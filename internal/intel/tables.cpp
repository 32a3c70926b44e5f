#include "internal/intel/tables.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <absl/strings/str_join.h>
#include <absl/strings/str_split.h>
#include <fmt/format.h>

#include "internal/base/unicode.h"
#include "internal/chsql/builder.h"

namespace orvanel::intel {

std::string q(std::string_view name) { return chsql::Quote(name); }
std::string lit(std::string_view text) { return chsql::Literal(text); }
std::string lits(const std::vector<std::string>& texts) { return "[" + chsql::litList(texts) + "]"; }

std::vector<std::string> quoteAll(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(lit(t));
  return out;
}

std::string str(const ch::Value& v) {
  if (v.is_text()) return std::string(v.text());
  if (v.is_null()) return "";
  return v.String();
}

int64_t toInt(const ch::Value& v) {
  if (v.is_int()) return v.integer();
  if (v.is_float()) return static_cast<int64_t>(v.number());
  std::string t = str(v);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  return n;
}

int64_t unix(base::Time t) {
  if (t == base::kZeroTime) return 0;
  return std::max<int64_t>(0, absl::ToUnixSeconds(t));
}

base::Time fromUnix(int64_t seconds) { return seconds <= 0 ? base::kZeroTime : absl::FromUnixSeconds(seconds); }

std::string engineFor(std::string_view database, std::string_view table, bool replicated) {
  if (!replicated) return "MergeTree";
  return "ReplicatedMergeTree(" + lit(fmt::format("/clickhouse/tables/1/{}/{}", database, table)) + ", '{replica}')";
}

namespace {

using Columns = std::vector<std::pair<std::string_view, std::string_view>>;

std::string Create(std::string_view database, std::string_view table, const Columns& cols, bool replicated,
                   std::string_view clauses) {
  std::string out = fmt::format("CREATE TABLE IF NOT EXISTS {}.{} (\n", q(database), q(table));
  for (size_t i = 0; i < cols.size(); ++i)
    out += fmt::format("    {} {}{}\n", q(cols[i].first), cols[i].second, i + 1 < cols.size() ? "," : "");
  out += fmt::format(") ENGINE = {} {}", engineFor(database, table, replicated), clauses);
  return out;
}

std::string Table(std::string_view database, std::string_view table) { return q(database) + "." + q(table); }

base::Result<int64_t> Count(const base::Context& ctx, const ch::Client& c, const std::string& sql) {
  auto r = ORV_TRY(c.Query(ctx, sql));
  if (r.rows.size() != 1 || r.rows[0].size() != 1) return base::Fail("no count");
  return toInt(r.rows[0][0]);
}

}  // namespace

std::vector<std::string> tablesDDL(std::string_view database, bool replicated) {
  const std::string_view dt = "DateTime('UTC')";
  const std::string_view lc = "LowCardinality(String)";
  const std::string_view ms = "DateTime64(3, 'UTC')";
  Columns indicators = {{"feed", "String"},      {"batch", "UInt32"},   {"type", lc},           {"value", "String"},
                        {"prefix", "String"},    {"confidence", "UInt8"}, {"threat", "String"}, {"tags", "String"},
                        {"ref", "String"},       {"first_seen", dt},    {"last_seen", dt},      {"valid_until", dt}};
  Columns active = {{"version", "UInt32"}, {"id", "UInt64"},      {"type", lc},          {"value", "String"},
                    {"prefix", "String"},  {"feeds", "String"},   {"feed_count", "UInt16"}, {"confidence", "UInt8"},
                    {"threat", "String"},  {"tags", "String"},    {"ref", "String"},     {"first_seen", dt},
                    {"last_seen", dt},     {"expires", dt}};
  Columns listings = {{"version", "UInt32"}, {"value", "String"}, {"listing", "String"}};
  Columns sightings = {{"time", ms},       {"indicator", "String"}, {"type", lc},          {"field", "String"},
                       {"entity", "String"}, {"index", lc},         {"sourcetype", lc},    {"host", "String"},
                       {"feeds", "String"}, {"confidence", "UInt8"}, {"count", "UInt32"}, {"first", ms},
                       {"last", ms},        {"item", "Int64"},       {"rule", "String"}};
  return {
      // Checks read a few values from every batch: small granules keep
      // each value's read near its own rows.
      Create(database, kIndicatorsTable, indicators, replicated,
             "PARTITION BY (`feed`, `batch`) ORDER BY (`feed`, `batch`, `value`) SETTINGS index_granularity = 1024"),
      Create(database, kActiveTable, active, replicated, "PARTITION BY `version` ORDER BY (`version`, `id`)"),
      Create(database, kSightingsTable, sightings, replicated,
             fmt::format("PARTITION BY toYYYYMM(`time`) ORDER BY (`time`, `indicator`)\nTTL toDateTime(`time`) + "
                         "INTERVAL {} DAY",
                         kSightingDays)),
      // A check reads ~100 values' listings at random places: each listing
      // is one JSON text, so a value costs one small block of one column
      // besides its key, not a large block of each of nine.
      Create(database, kListingsTable, listings, replicated,
             "PARTITION BY `version` ORDER BY (`version`, `value`) SETTINGS index_granularity = 256, "
             "min_compress_block_size = 4096, max_compress_block_size = 8192"),
  };
}

base::Status ensureTables(const base::Context& ctx, const ch::Client& c, std::string_view database, bool replicated) {
  for (const auto& sql : tablesDDL(database, replicated)) ORV_CHECK(c.Exec(ctx, sql));
  return base::kOk;
}

namespace {

// Indicator rows travel in ClickHouse's Native format both ways: a block is
// its column count, its row count, then each column's name, type and values
// (a string as its LEB128 length and bytes, a number little-endian).
// ClickHouse reads and writes it column by column, several times faster
// than rows of JSON or RowBinary.

void PutVarUInt(std::string* out, uint64_t n) {
  while (n >= 0x80) {
    out->push_back(static_cast<char>(n | 0x80));
    n >>= 7;
  }
  out->push_back(static_cast<char>(n));
}

void PutUInt32(std::string* out, uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out->append(b, 4);
}

// Stored texts stay valid UTF-8: a byte that starts no character is stored
// as U+FFFD.
void PutString(std::string* out, std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (!ascii) {
    std::string valid = base::ReplaceInvalidUTF8(s);
    PutVarUInt(out, valid.size());
    out->append(valid);
    return;
  }
  char len[10];
  size_t n = 0;
  uint64_t v = s.size();
  for (; v >= 0x80; v >>= 7) len[n++] = static_cast<char>(v | 0x80);
  len[n++] = static_cast<char>(v);
  out->append(len, n);
  out->append(s);
}

// DateTime is 32 bits: a later time wraps, as ClickHouse reads a larger number.
uint32_t Seconds32(base::Time t) { return static_cast<uint32_t>(unix(t)); }

// One insert's block of the indicators table, in pieces sent one after the
// other. The rows are gone through once, each column growing in a piece of
// its own, sized from the first row.
std::vector<std::string> IndicatorBlock(std::string_view feed, uint32_t batch, std::span<const Indicator> rows) {
  enum { kFeed, kBatch, kType, kValue, kPrefix, kConfidence, kThreat, kTags, kRef, kFirst, kLast, kUntil, kColumns };
  constexpr std::string_view dt = "DateTime('UTC')";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, kColumns> kNames = {{
      {"feed", "String"}, {"batch", "UInt32"}, {"type", "String"}, {"value", "String"}, {"prefix", "String"},
      {"confidence", "UInt8"}, {"threat", "String"}, {"tags", "String"}, {"ref", "String"}, {"first_seen", dt},
      {"last_seen", dt}, {"valid_until", dt}}};
  // Each column is its name and type, then its values.
  std::vector<std::string> out(1 + kColumns);
  PutVarUInt(&out[0], kColumns);
  PutVarUInt(&out[0], rows.size());
  std::string* col = &out[1];
  for (size_t i = 0; i < kColumns; ++i) {
    PutString(&col[i], kNames[i].first);
    PutString(&col[i], kNames[i].second);
  }
  std::string feedCell;
  PutString(&feedCell, feed);
  const size_t n = rows.size();
  auto room = [&](int c, size_t each) { col[c].reserve(col[c].size() + n * each + n / 4); };
  room(kFeed, feedCell.size());
  room(kBatch, 4), room(kConfidence, 1), room(kFirst, 4), room(kLast, 4), room(kUntil, 4);
  if (n > 0) {
    const Indicator& r = rows[0];
    room(kType, r.Type.size() + 1), room(kValue, r.Value.size() + 2), room(kThreat, r.Threat.size() + 1);
    room(kRef, r.Ref.size() + 1), room(kPrefix, r.Type == "ip" || r.Type == "cidr" ? 28 : 1);
    size_t tags = r.Tags.size();
    for (const auto& t : r.Tags) tags += t.size();
    room(kTags, tags + 1);
  }
  std::string joined;
  for (const auto& r : rows) {
    col[kFeed].append(feedCell);
    PutUInt32(&col[kBatch], batch);
    PutString(&col[kType], r.Type);
    PutString(&col[kValue], r.Value);
    if (r.Type == "ip" || r.Type == "cidr") PutString(&col[kPrefix], TriePrefix(r.Type, r.Value));
    else col[kPrefix].push_back('\0');  // TriePrefix is empty for other types
    col[kConfidence].push_back(static_cast<char>(static_cast<uint8_t>(r.Confidence)));
    PutString(&col[kThreat], r.Threat);
    if (r.Tags.size() == 1) {
      PutString(&col[kTags], r.Tags[0]);
    } else {
      joined.clear();
      for (size_t i = 0; i < r.Tags.size(); ++i) {
        if (i) joined += ',';
        joined += r.Tags[i];
      }
      PutString(&col[kTags], joined);
    }
    PutString(&col[kRef], r.Ref);
    PutUInt32(&col[kFirst], Seconds32(r.FirstSeen));
    PutUInt32(&col[kLast], Seconds32(r.LastSeen));
    PutUInt32(&col[kUntil], Seconds32(r.ValidUntil));
  }
  return out;
}

// Reads Native values; each gives false when the text ends first.
struct Cursor {
  std::string_view in;

  bool varUInt(uint64_t* v) {
    uint64_t n = 0;
    for (size_t i = 0; i < in.size() && i < 10; ++i) {
      auto b = static_cast<unsigned char>(in[i]);
      n |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        in.remove_prefix(i + 1);
        *v = n;
        return true;
      }
    }
    return false;
  }
  bool text(std::string_view* out) {
    uint64_t n = 0;
    if (!varUInt(&n) || n > in.size()) return false;
    *out = in.substr(0, n);
    in.remove_prefix(n);
    return true;
  }
  bool uint(size_t width, uint64_t* v) {
    if (in.size() < width) return false;
    uint64_t n = 0;
    for (size_t i = 0; i < width; ++i) n |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(width);
    *v = n;
    return true;
  }
};

// The types of readBatch's columns, in its order.
constexpr std::array<std::string_view, 9> kReadTypes = {"String", "String", "UInt8",  "String", "String",
                                                        "String", "UInt32", "UInt32", "UInt32"};

// Where a block's columns start and where it ends.
struct BlockShape {
  uint64_t rows = 0;
  std::array<size_t, kReadTypes.size()> at{};
  size_t size = 0;
};

// The shape of the block at the start of text, nullopt while it is not all
// there; bad is set for a block that is not of readBatch's columns.
std::optional<BlockShape> ShapeOf(std::string_view text, std::string* bad) {
  Cursor c{text};
  BlockShape b;
  uint64_t cols = 0;
  std::string_view name, type, s;
  if (!c.varUInt(&cols) || !c.varUInt(&b.rows)) return std::nullopt;
  if (cols != kReadTypes.size()) {
    *bad = fmt::format("{} columns", cols);
    return std::nullopt;
  }
  for (size_t col = 0; col < cols; ++col) {
    if (!c.text(&name) || !c.text(&type)) return std::nullopt;
    if (type != kReadTypes[col]) {
      *bad = fmt::format("a column {} of type {}", name, type);
      return std::nullopt;
    }
    b.at[col] = text.size() - c.in.size();
    if (type == "String") {
      for (uint64_t r = 0; r < b.rows; ++r)
        if (!c.text(&s)) return std::nullopt;
    } else {
      const uint64_t width = type == "UInt8" ? 1 : 4;
      if (b.rows > c.in.size() / width) return std::nullopt;
      c.in.remove_prefix(b.rows * width);
    }
  }
  b.size = text.size() - c.in.size();
  return b;
}

// A whole block, its shape found by ShapeOf, appended to out row by row:
// one pass over the indicators, each column read from its own place.
void ReadIndicatorBlock(std::string_view text, const BlockShape& b, std::vector<Indicator>& out) {
  std::array<Cursor, kReadTypes.size()> col;
  for (size_t i = 0; i < col.size(); ++i) col[i].in = text.substr(b.at[i]);
  std::string_view s;
  uint64_t n = 0;
  for (uint64_t r = 0; r < b.rows; ++r) {
    Indicator& ind = out.emplace_back();
    col[0].text(&s), ind.Type.assign(s);
    col[1].text(&s), ind.Value.assign(s);
    col[2].uint(1, &n), ind.Confidence = static_cast<int64_t>(n);
    col[3].text(&s), ind.Threat.assign(s);
    col[4].text(&s);
    if (!s.empty()) ind.Tags = absl::StrSplit(absl::string_view(s.data(), s.size()), ',');
    col[5].text(&s), ind.Ref.assign(s);
    col[6].uint(4, &n), ind.FirstSeen = fromUnix(static_cast<int64_t>(n));
    col[7].uint(4, &n), ind.LastSeen = fromUnix(static_cast<int64_t>(n));
    col[8].uint(4, &n), ind.ValidUntil = fromUnix(static_cast<int64_t>(n));
  }
}

}  // namespace

size_t insertChunkRows(size_t rows) {
  const size_t chunks = (rows + kInsertChunk - 1) / kInsertChunk;
  if (chunks <= kInsertsAtOnce) return kInsertChunk;
  // Past one round of inserts, every round is a full one of even chunks,
  // so the last round is not left to a few inserts while the rest wait.
  const size_t rounds = (chunks + kInsertsAtOnce - 1) / kInsertsAtOnce;
  return (rows + rounds * kInsertsAtOnce - 1) / (rounds * kInsertsAtOnce);
}

base::Status writeBatch(const base::Context& ctx, const ch::Client& c, std::string_view database,
                        std::string_view feed, uint32_t batch, std::span<const Indicator> indicators) {
  const std::string table = Table(database, kIndicatorsTable);
  const ch::Settings settings = {{"insert_deduplicate", "0"}, {"async_insert", "0"}};
  const std::string sql = fmt::format("INSERT INTO {} FORMAT Native", table);
  const size_t per = insertChunkRows(indicators.size());
  auto block = [&](size_t chunk) {
    const size_t start = chunk * per;
    return IndicatorBlock(feed, batch, indicators.subspan(start, std::min(per, indicators.size() - start)));
  };
  auto insert = [&](const std::vector<std::string>& pieces) -> base::Status {
    size_t piece = 0, sent = 0;  // within pieces[piece]
    const ch::Reader reader = [&](std::span<char> buf) -> base::Result<size_t> {
      size_t n = 0;
      while (n < buf.size() && piece < pieces.size()) {
        const std::string& p = pieces[piece];
        size_t k = std::min(buf.size() - n, p.size() - sent);
        std::copy_n(p.data() + sent, k, buf.data() + n);
        n += k, sent += k;
        if (sent == p.size()) ++piece, sent = 0;
      }
      return n;
    };
    return c.InsertFrom(ctx, sql, reader, settings);
  };
  // Chunks go in over a few connections at once: ClickHouse spends most of
  // an insert sorting and compressing its part, and does several at once.
  // The first blocks are built while the partition is dropped; no insert
  // starts before it is. After a failure no further chunk starts; the
  // earliest failed chunk's error is the answer.
  const size_t chunks = (indicators.size() + per - 1) / per;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> go;  // set once the partition is dropped and the rows checked
  std::optional<base::Error> failure;
  size_t failed_at = chunks;
  auto work = [&] {
    for (size_t k = next++; k < chunks; k = next++) {
      {
        std::lock_guard l(mu);
        if (failure) return;
      }
      const std::vector<std::string> pieces = block(k);
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return go.has_value(); });
        if (!*go || failure) return;
      }
      if (auto st = insert(pieces); !st) {
        std::lock_guard l(mu);
        if (k < failed_at) failure = std::move(st.error()), failed_at = k;
        return;
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < std::min(kInsertsAtOnce, chunks); ++i) workers.emplace_back(work);
    auto start = [&](bool ok) {
      std::lock_guard l(mu);
      go = ok;
      cv.notify_all();
    };
    if (auto st = c.Exec(ctx, fmt::format("ALTER TABLE {} DROP PARTITION ({}, {})", table, lit(feed), batch)); !st) {
      start(false);
      return st;
    }
    // The column is UInt8, and a cleaned confidence is within 0 to 100.
    for (const auto& ind : indicators)
      if (ind.Confidence < 0) {
        start(false);
        return base::Failf("the confidence of {} is below 0", base::Quote(ind.Value));
      }
    start(true);
  }
  if (failure) return base::Fail(std::move(*failure));
  return base::kOk;
}

base::Result<std::vector<Indicator>> readBatch(const base::Context& ctx, const ch::Client& c,
                                               std::string_view database, std::string_view feed, uint32_t batch) {
  std::vector<Indicator> out;
  // Room made at once spares moving a million indicators as the vector grows.
  out.reserve(static_cast<size_t>(std::max<int64_t>(0, ORV_TRY(batchCount(ctx, c, database, feed, batch)))));
  std::string carry, bad;
  // A block is read once it is whole; trying again only once the held text
  // has doubled keeps a block that comes in many pieces from being read over
  // and over.
  size_t next_try = 0;
  auto blocks = [&](std::string_view piece) -> base::Status {
    carry.append(piece);
    if (carry.size() < next_try) return base::kOk;
    std::string_view rest = carry;
    while (!rest.empty()) {
      auto shape = ShapeOf(rest, &bad);
      if (!bad.empty()) return base::Failf("ClickHouse answered the indicators with {}", bad);
      if (!shape) break;
      ReadIndicatorBlock(rest, *shape, out);
      rest.remove_prefix(shape->size);
    }
    carry.erase(0, carry.size() - rest.size());
    next_try = carry.empty() ? 0 : 2 * carry.size();
    return base::kOk;
  };
  ORV_CHECK(c.QueryTo(ctx,
                      fmt::format("SELECT CAST(`type`, 'String'), `value`, `confidence`, `threat`, `tags`, `ref`, "
                                  "toUnixTimestamp(`first_seen`), toUnixTimestamp(`last_seen`), "
                                  "toUnixTimestamp(`valid_until`) FROM {} WHERE `feed` = {} AND `batch` = {} "
                                  "FORMAT Native",
                                  Table(database, kIndicatorsTable), lit(feed), batch),
                      blocks));
  next_try = 0;
  ORV_CHECK(blocks(""));
  if (!carry.empty()) return base::Fail("ClickHouse's answer of indicators ends inside a block");
  return out;
}

base::Result<int64_t> batchCount(const base::Context& ctx, const ch::Client& c, std::string_view database,
                                 std::string_view feed, uint32_t batch) {
  return Count(ctx, c,
               fmt::format("SELECT count() FROM {} WHERE `feed` = {} AND `batch` = {}",
                           Table(database, kIndicatorsTable), lit(feed), batch));
}

base::Result<int64_t> activeCount(const base::Context& ctx, const ch::Client& c, std::string_view database,
                                  int64_t version) {
  return Count(ctx, c,
               fmt::format("SELECT count() FROM {} WHERE `version` = {}", Table(database, kActiveTable), version));
}

std::optional<std::pair<std::string, uint32_t>> parsePartition(std::string_view text) {
  std::string quoted, digits;
  if (!RE2::FullMatch(text, tables().partitionRe, &quoted, &digits)) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size() || n > UINT32_MAX) return std::nullopt;
  std::string feed;
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    feed += quoted[i];
  }
  return std::pair{std::move(feed), static_cast<uint32_t>(n)};
}

base::Status gathered(const std::vector<std::string>& failures) {
  if (failures.empty()) return base::kOk;
  return base::Fail(absl::StrJoin(failures, "\n"));
}

base::Status dropBatches(const base::Context& ctx, const ch::Client& c, std::string_view database,
                         std::string_view feed, const std::vector<uint32_t>& keep) {
  auto parts = ORV_TRY(c.Query(ctx, "SELECT DISTINCT partition FROM system.parts WHERE database = " + lit(database) +
                                        " AND table = " + lit(kIndicatorsTable) + " AND active"));
  std::vector<std::string> failures;
  for (const auto& row : parts.rows) {
    if (row.empty()) continue;
    auto p = parsePartition(str(row[0]));
    if (!p || p->first != feed || std::find(keep.begin(), keep.end(), p->second) != keep.end()) continue;
    if (auto st = c.Exec(ctx, fmt::format("ALTER TABLE {} DROP PARTITION ({}, {})", Table(database, kIndicatorsTable),
                                          lit(feed), p->second));
        !st)
      failures.push_back(st.error().message());
  }
  return gathered(failures);
}

}  // namespace orvanel::intel
