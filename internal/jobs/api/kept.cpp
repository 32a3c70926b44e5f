// The kept-result store: finished jobs and their rows in ClickHouse, so that
// they outlive the job manager's memory and the process.
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/chsql/builder.h"
#include "internal/jobs/api/internal.h"
#include "internal/logx/logx.h"
#include "internal/plan/summary_json.h"

namespace orvanel::jobs {
// Stores a job as one JSON record in `jobs` and one line per answer row in `job_rows`, while
// sharing copies those rows into `job_rows_shared` under their own expiry. A change to a record is
// a further insert with a higher version, and readers take the newest by argMax, so removal too
// starts with an insert that marks the job deleted. Tables are set up on first use by ready(),
// under a mutex; writeRecord, writeRows and dropShare don't call it and need it to have succeeded.
// Rows are read back as a stream that lineSplitter cuts into lines, either parsed by rows() or
// passed on as text by stream().
ORV_JSON(Owner, F("User", &Owner::User), F("Admin", &Owner::Admin), F("Via", &Owner::Via), F("IP", &Owner::IP),
         F("RequestID", &Owner::RequestID), F("System", &Owner::System), F("JobsCap", &Owner::JobsCap),
         F("SearchCap", &Owner::SearchCap), F("Indexes", &Owner::Indexes))
}  // namespace orvanel::jobs

namespace orvanel::jobs::api {

namespace {

// Rows per insert: an answer of 12,000 rows goes out as 5000, 5000 and 2000.
constexpr size_t kBatch = 5000;
// Applied after sorting by creation time, so list() gives the newest 200 and drops older ones
// without a sign.
constexpr int64_t kListCap = 200;
// 67,108,864 bytes. The error texts in lineSplitter spell this out as 64 MiB and must change with
// it.
constexpr size_t kMaxLine = 64 << 20;
// Without server-side buffering an insert returns once its data is written, so a query that
// follows can see it.
const ch::Settings kSync{{"async_insert", "0"}};
// For the row text alone; the record's doc is encoded with the default options.
const json::EncodeOptions kStoredRow{.escape_html = true};

std::string sqlQuote(std::string_view s) { return chsql::Literal(s); }

// Milliseconds with a space between date and time, as the DateTime64(3) columns take it.
std::string dt(base::Time t) { return base::FormatMillis(t, ' '); }

std::string str(const json::Value* v) { return v && v->is_string() ? v->AsString() : ""; }

// A missing, non-string or unparsable time reads as kZeroTime, so a damaged value looks the same
// as an absent one.
base::Time timeOf(const json::Value* v) {
  if (!v || !v->is_string()) return base::kZeroTime;
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, v->AsString(), &t, &err)) return base::kZeroTime;
  return t;
}

// The answer's JSON form read back (its rows are not stored with it).
SearchResponse responseOf(const json::Value& v) {
  SearchResponse r;
  // Each member is read leniently: an absent or wrongly typed one doesn't fail the record, so
  // documents with fewer keys still load.
  r.Query = str(v.Find("query"));
  if (const auto* e = v.Find("events")) r.Events = e->is_bool() && e->AsBool();
  (void)json::FromValue(v.Find("columns") ? *v.Find("columns") : json::Value::NewArray(), &r.Columns);
  if (const auto* c = v.Find("count")) r.Count = c->AsInt64().value_or(0);
  if (const auto* l = v.Find("limited")) r.Limited = l->is_bool() && l->AsBool();
  r.LimitedBy = str(v.Find("limited_by"));
  r.Earliest = timeOf(v.Find("earliest"));
  r.Latest = timeOf(v.Find("latest"));
  if (const auto* e = v.Find("elapsed_ms")) r.ElapsedMS = e->AsDouble().value_or(0);
  r.SQL = str(v.Find("sql"));
  if (const auto* x = v.Find("residual")) (void)json::FromValue(*x, &r.Residual);
  if (const auto* x = v.Find("timeline")) (void)json::FromValue(*x, &r.Timeline);
  if (const auto* x = v.Find("fields")) (void)json::FromValue(*x, &r.Fields);
  if (const auto* x = v.Find("stages")) (void)json::FromValue(*x, &r.Stages);
  if (const auto* x = v.Find("summary"); x && x->is_object()) {
    // Decoded aside and moved in only on success, so a half-read summary never reaches the
    // response.
    plan::SummaryUse u;
    if (json::FromValue(*x, &u)) r.Summary = std::move(u);
  }
  if (const auto* x = v.Find("messages")) (void)json::FromValue(*x, &r.Messages);
  return r;
}

// Empty parts are left out, and recordOf reads an absent key as the default. The key names here
// and there must stay the same.
json::Value recordValue(const keptJob& k) {
  json::Value v = json::Value::NewObject();
  v.Set("view", json::ToValue(k.View));
  v.Set("owner", json::ToValue(k.Owner));
  v.Set("request", json::ToValue(k.Request));
  if (k.Result) {
    json::Value r = k.Result->ToJSON();
    // Replaces whatever ToJSON put under this key with null, which keeps the doc small; the rows
    // themselves are in `job_rows`.
    r.Set("rows", json::Value());
    v.Set("result", std::move(r));
  }
  if (!k.Indexes.empty()) v.Set("indexes", json::ToValue(k.Indexes));
  // At the top level "rows" is a flag that the rows were stored, unlike the "rows" inside
  // "result".
  if (k.RowsStored) v.Set("rows", true);
  if (k.Share) v.Set("share", json::ToValue(*k.Share));
  return v;
}

// Fails only on text that isn't a JSON object or on a view that can't be decoded; the other parts
// are read as far as possible. The "{}" written by remove() decodes into an empty record without
// error, so callers have to filter on `deleted` rather than count on a failure here.
base::Result<keptJob> recordOf(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Fail("expected an object");
  keptJob k;
  if (const auto* x = v->Find("view")) {
    if (auto st = json::FromValue(*x, &k.View); !st) return base::Fail(st.error());
  }
  if (const auto* x = v->Find("owner")) (void)json::FromValue(*x, &k.Owner);
  if (const auto* x = v->Find("request")) (void)json::FromValue(*x, &k.Request);
  if (const auto* x = v->Find("result"); x && x->is_object()) k.Result = responseOf(*x);
  if (const auto* x = v->Find("indexes")) (void)json::FromValue(*x, &k.Indexes);
  if (const auto* x = v->Find("rows")) k.RowsStored = x->is_bool() && x->AsBool();
  // A share that can't be decoded leaves the job unshared instead of failing the record.
  if (const auto* x = v->Find("share"); x && x->is_object()) {
    jobShare s;
    if (json::FromValue(*x, &s)) k.Share = s;
  }
  return k;
}

// Counts and flags may arrive as integer, float or text depending on how the client decodes the
// column. Floats are cut toward zero (2.9 gives 2), and any other kind, such as null, counts as 0.
int64_t toInt(const ch::Value& v) {
  switch (v.kind()) {
    case ch::Value::Kind::kInt: return v.integer();
    case ch::Value::Kind::kFloat: return int64_t(v.number());
    case ch::Value::Kind::kText: return int64_t(num(v));
    default: return 0;
  }
}

// Whole decimal numbers become integers; lists are converted in place.
void plainValue(json::Value& v) {
  if (v.is_number()) {
    // The encoded text decides: 12 becomes an integer, while 1.5 and 1e3 become doubles. A whole
    // number that AsInt64 can't give falls through to the double as well.
    std::string text = json::Encode(v);
    if (text.find_first_of(".eE") == std::string::npos) {
      if (auto i = v.AsInt64()) {
        v = json::Value(*i);
        return;
      }
    }
    v = json::Value(v.AsDouble().value_or(0));
  } else if (v.is_array()) {
    // Only lists are descended into; an object inside a list keeps its numbers as parsed.
    for (auto& x : v.items()) plainValue(x);
  }
}

// Splits a stream into lines of at most kMaxLine bytes.
class lineSplitter {
 public:
  explicit lineSplitter(std::function<base::Status(std::string_view)> fn) : fn_(std::move(fn)) {}
  // Chunks may break anywhere, so an unfinished tail waits in buf_ for the next chunk or for
  // end(): "ab\ncd" followed by "e\n" gives "ab" and then "cde". The view given to fn_ points into
  // the chunk or buf_, so it holds only during the call.
  base::Status feed(std::string_view chunk) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl != std::string_view::npos && buf_.empty()) {
        // A whole line of the chunk is handed on where it is, not copied.
        std::string_view line = chunk.substr(0, nl);
        chunk.remove_prefix(nl + 1);
        if (line.size() > kMaxLine) return base::Fail("a stored row is longer than 64 MiB");
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto st = fn_(line); !st) return st;
        continue;
      }
      // With no newline left, nl is npos and the substr takes the rest of the chunk.
      buf_.append(chunk.substr(0, nl));
      // Checked before looking at the newline, so a line that never ends stops the stream instead
      // of growing the buffer without bound.
      if (buf_.size() > kMaxLine) return base::Fail("a stored row is longer than 64 MiB");
      if (nl == std::string_view::npos) return base::kOk;
      chunk.remove_prefix(nl + 1);
      if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
      auto st = fn_(buf_);
      // Cleared before the status is looked at, so a refused line isn't handed out again by a
      // later feed() or end().
      buf_.clear();
      if (!st) return st;
    }
    return base::kOk;
  }
  // Hands on a last line that had no newline. To be called once, after the query has succeeded;
  // after output that ended in a newline the buffer is empty and no extra blank line results.
  base::Status end() {
    if (buf_.empty()) return base::kOk;
    auto st = fn_(buf_);
    buf_.clear();
    return st;
  }

 private:
  std::function<base::Status(std::string_view)> fn_;
  std::string buf_;
};

}  // namespace

std::shared_ptr<KeptStore> NewKeptStore(ch::Client client, std::shared_ptr<logx::Logger> log,
                                        std::string meta_database) {
  auto store = std::make_shared<jobStore>(std::move(client), std::move(log));
  // Set before the store is handed out, because setup() reads it on first use to choose the
  // database and the engines.
  store->metaDatabase = std::move(meta_database);
  return store;
}

jobStore::jobStore(ch::Client client, std::shared_ptr<logx::Logger> log, std::function<base::Time()> now)
    : client_(std::move(client)), log_(std::move(log)), now_(now ? std::move(now) : [] { return absl::Now(); }) {}

const logx::Logger& jobStore::log() const { return log_ ? *log_ : *logx::Default(); }

std::string jobStore::table(std::string_view name) const { return chsql::Quote(db_) + "." + chsql::Quote(name); }

// The mutex is held during setup, so of several first callers one creates the tables while the
// others wait for its outcome.
base::Status jobStore::ready(const base::Context& ctx) {
  std::lock_guard l(mu_);
  if (done_) return base::kOk;
  // A failed setup stands for a while, then the next use tries again.
  if (err_ && std::chrono::steady_clock::now() - failedAt_ < retrySetup) return base::Fail(*err_);
  // Bounded on its own, and ended with its caller (a server going must not
  // wait out a ClickHouse that does not answer); a caller's end is no failure
  // of the setup that the next one should be given.
  auto st = setup(ctx.WithTimeout(std::chrono::seconds(30)));
  if (!st) {
    if (ctx.Done()) return st;
    // Kept for callers arriving within retrySetup, who get this error at once without ClickHouse
    // being asked again.
    err_ = st.error();
    failedAt_ = std::chrono::steady_clock::now();
    return st;
  }
  err_.reset();
  done_ = true;
  return base::kOk;
}

// Runs again from the top after a failure, so each step has to bear repeating: the tables are
// created only if absent, and the lifetime is altered only where the wanted one isn't found.
base::Status jobStore::setup(const base::Context& ctx) {
  ch::Result meta;
  // If the named database has a `documents` table, the kept jobs go beside it and are replicated
  // when its engine is. Otherwise they go to the client's own database, or "orvanel" if it has
  // none, with unreplicated engines.
  if (!metaDatabase.empty()) {
    auto found = client_.Query(ctx, "SELECT engine FROM system.tables WHERE database = " + sqlQuote(metaDatabase) +
                                        " AND name = 'documents'");
    if (!found) return base::Fail(found.error());
    meta = std::move(*found);
  }
  bool replicated = false;
  if (!meta.rows.empty()) {
    db_ = metaDatabase;
    const auto& c = meta.rows[0][0];
    replicated = c.is_text() && c.text().starts_with("Replicated");
  } else {
    db_ = client_.Database().empty() ? "orvanel" : client_.Database();
  }
  // The later of seven days after the finish and the expiry. Finished on 1 March and expiring on 3
  // March, a record lives until 8 March; expiring on 20 March, it lives until then. The check of
  // engine_full below looks for the word "greatest(" in this text.
  const std::string lifetime = "greatest(toDateTime(`finished`) + toIntervalDay(7), toDateTime(`expires`))";
  auto path = [&](std::string_view t) { return fmt::format("'/clickhouse/tables/1/{}/{}'", db_, t); };
  // The doubled braces leave {replica} in the SQL for the server to fill in; replicas share the
  // path and differ by that name.
  std::string jobs_engine = replicated ? fmt::format("ReplicatedReplacingMergeTree({}, '{{replica}}', `version`)", path("jobs"))
                                       : "ReplacingMergeTree(`version`)";
  std::string rows_engine =
      replicated ? fmt::format("ReplicatedMergeTree({}, '{{replica}}')", path("job_rows")) : "MergeTree";
  // Versioned by `expires`: of rows with the same id and seq, a merge keeps the one that lasts
  // longest. Merges run at no set time, so until then readers must drop duplicates themselves.
  std::string shared_engine =
      replicated ? fmt::format("ReplicatedReplacingMergeTree({}, '{{replica}}', `expires`)", path("job_rows_shared"))
                 : "ReplacingMergeTree(`expires`)";
  const std::string row_cols =
      "`id` String, `seq` UInt32, `row` String CODEC(ZSTD(3)), `expires` DateTime64(3, 'UTC')";
  std::vector<std::string> creates = {
      fmt::format("CREATE TABLE IF NOT EXISTS {} (`id` String, `owner` String, `state` LowCardinality(String), "
                  "`created` DateTime64(3, 'UTC'), `finished` DateTime64(3, 'UTC'), `expires` DateTime64(3, 'UTC'), "
                  "`version` UInt64, `deleted` UInt8, `doc` String CODEC(ZSTD(3))) ENGINE = {} ORDER BY `id` TTL {}",
                  table("jobs"), jobs_engine, lifetime),
      fmt::format("CREATE TABLE IF NOT EXISTS {} ({}) ENGINE = {} ORDER BY (`id`, `seq`) TTL toDateTime(`expires`)",
                  table("job_rows"), row_cols, rows_engine),
      fmt::format("CREATE TABLE IF NOT EXISTS {} ({}) ENGINE = {} ORDER BY (`id`, `seq`) TTL toDateTime(`expires`)",
                  table("job_rows_shared"), row_cols, shared_engine),
  };
  for (const auto& sql : creates) {
    if (auto st = client_.Exec(ctx, sql); !st) return base::Wrap(st.error(), "the kept jobs' tables");
  }
  auto full = client_.Query(
      ctx, "SELECT engine_full FROM system.tables WHERE database = " + sqlQuote(db_) + " AND name = 'jobs'");
  if (!full) return base::Wrap(full.error(), "the kept jobs' table");
  // CREATE IF NOT EXISTS leaves an existing table as it is, so a `jobs` table with another TTL is
  // altered here. Turning materialize_ttl_after_modify off spares a rewrite of the data already
  // stored.
  if (!full->rows.empty() && full->rows[0][0].is_text() &&
      full->rows[0][0].text().find("greatest(") == std::string_view::npos) {
    auto st = client_.Exec(ctx, fmt::format("ALTER TABLE {} MODIFY TTL {} SETTINGS materialize_ttl_after_modify = 0",
                                            table("jobs"), lifetime));
    if (!st) return base::Wrap(st.error(), "the kept jobs' record lifetime");
    log().Info("kept jobs: a record now lives as long as a shared job's result", {{"database", db_}});
  }
  return base::kOk;
}

base::Result<uint64_t> jobStore::writeRecord(const base::Context& ctx, const keptJob& k) {
  std::string doc = json::Encode(recordValue(k));
  // Wall-clock nanoseconds, so that a later write outranks earlier ones under argMax. It is
  // returned to the caller, as dropShare takes such a version as its bound.
  uint64_t version = uint64_t(absl::ToUnixNanos(absl::Now()));
  json::Value row = json::Value::NewObject();
  row.Set("id", k.View.ID);
  row.Set("owner", k.Owner.User);
  row.Set("state", k.View.State);
  row.Set("created", dt(k.View.Created));
  // The columns aren't nullable, so a missing finish or expiry is stored as kZeroTime.
  row.Set("finished", dt(k.View.Finished.value_or(base::kZeroTime)));
  row.Set("expires", dt(k.View.Expires.value_or(base::kZeroTime)));
  row.Set("version", version);
  row.Set("deleted", 0);
  row.Set("doc", doc);
  std::vector<std::string> rows{json::Encode(row)};
  if (auto st = client_.InsertWith(ctx, table("jobs"), rows, kSync); !st) return base::Fail(st.error());
  return version;
}

// Inserts aren't undone: if a later batch fails, the earlier ones stay until their `expires`
// passes, and save() then writes no record pointing to them.
base::Status jobStore::writeRows(const base::Context& ctx, const std::string& id, const json::Value& rows,
                                 base::Time expires) {
  const auto& items = rows.items();
  std::vector<std::string> batch;
  batch.reserve(std::min(kBatch, items.size()));
  std::string exp = dt(expires);
  // The insert lines are written out directly: the row's text is the one
  // part that needs encoding, and a stored row escapes "<", ">" and "&".
  const std::string head = "{\"id\":" + json::QuoteString(id) + ",\"seq\":";
  const std::string tail = ",\"expires\":" + json::QuoteString(exp) + "}";
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    text.clear();
    // The row becomes JSON text first and is then quoted as a string, so {"a":1} is stored as text
    // in one column, whatever fields the row has.
    json::EncodeTo(&text, items[i], kStoredRow);
    std::string line = head;
    // seq counts from 0 in answer order; rowsQuery sorts and pages by it.
    line += std::to_string(i);
    line += ",\"row\":";
    json::AppendQuotedString(&line, text);
    line += tail;
    batch.push_back(std::move(line));
    if (batch.size() == kBatch) {
      if (auto st = client_.InsertWith(ctx, table("job_rows"), batch, kSync); !st) return st;
      ++inserts_;
      batch.clear();
    }
  }
  if (!batch.empty()) {
    if (auto st = client_.InsertWith(ctx, table("job_rows"), batch, kSync); !st) return st;
    ++inserts_;
  }
  return base::kOk;
}

// Rows go in before the record, so a record that says its rows are stored is written only after
// every batch succeeded. A job that isn't done, or has no search response, keeps just its view,
// owner and request.
base::Status jobStore::save(const base::Context& ctx, const Snapshot& s) {
  if (auto st = ready(ctx); !st) return st;
  keptJob k;
  k.View = jobViewOf(s);
  k.Owner = s.Owner;
  // Cleared on the copy before recordValue encodes the owner, so the address isn't stored.
  k.Owner.IP.clear();
  if (const auto* req = s.RequestAs<SearchRequest>()) k.Request = *req;
  if (const auto* resp = s.ResultAs<SearchResponse>(); resp && s.State == kDone) {
    k.Indexes = resp->Indexes;
    if (auto st = writeRows(ctx, s.ID, resp->Rows, s.Expires); !st) return st;
    k.RowsStored = true;
    k.Result = withoutRows(*resp);
  }
  auto v = writeRecord(ctx, k);
  if (!v) return base::Fail(v.error());
  return base::kOk;
}

base::Result<keptJob> jobStore::get(const base::Context& ctx, const std::string& id) {
  if (auto st = ready(ctx); !st) return base::Fail(st.error());
  // GROUP BY makes an unknown id return no row; without it the aggregates would return one row of
  // default values.
  auto res = client_.Query(ctx, "SELECT argMax(doc, version), argMax(deleted, version) FROM " + table("jobs") +
                                    " WHERE id = " + sqlQuote(id) + " GROUP BY id");
  if (!res) return base::Fail(res.error());
  // An unknown job and a deleted one give the same error.
  if (res->rows.empty() || res->rows[0].size() < 2 || toInt(res->rows[0][1]) != 0) {
    return base::Fail(ErrNoSuchKeptJob);
  }
  std::string_view doc = res->rows[0][0].is_text() ? res->rows[0][0].text() : std::string_view{};
  auto k = recordOf(doc);
  if (!k) return base::Fail(k.error().Wrapped(fmt::format("job {}", id)));
  return k;
}

base::Result<std::vector<keptJob>> jobStore::list(const base::Context& ctx, const std::string& owner) {
  if (auto st = ready(ctx); !st) return base::Fail(st.error());
  // An empty owner lists everyone's jobs. The filter applies before the newest version is chosen,
  // so it sees a deletion only if that row carries the same owner.
  std::string where = owner.empty() ? "" : " WHERE owner = " + sqlQuote(owner);
  auto res = client_.Query(
      ctx, fmt::format("SELECT doc FROM (SELECT argMax(doc, version) AS doc, argMax(deleted, version) AS deleted, "
                       "argMax(created, version) AS created FROM {}{} GROUP BY id) WHERE deleted = 0 "
                       "ORDER BY created DESC LIMIT {}",
                       table("jobs"), where, kListCap));
  if (!res) return base::Fail(res.error());
  std::vector<keptJob> out;
  for (const auto& row : res->rows) {
    if (row.size() < 1 || !row[0].is_text()) continue;
    // A record that can't be read is left out rather than failing the whole list, so fewer than
    // the limit may come back.
    if (auto k = recordOf(row[0].text())) out.push_back(std::move(*k));
  }
  return out;
}

// The deletion mark goes in first: should a later DELETE fail, the job is already hidden from
// get() and list(). The owner must be the one on the job's record, or list() for that owner misses
// the mark and still shows the job.
base::Status jobStore::remove(const base::Context& ctx, const std::string& id, const std::string& owner) {
  if (auto st = ready(ctx); !st) return st;
  std::string now = dt(absl::Now());
  json::Value row = json::Value::NewObject();
  row.Set("id", id);
  row.Set("owner", owner);
  row.Set("state", "deleted");
  row.Set("created", now);
  row.Set("finished", now);
  row.Set("expires", now);
  row.Set("version", uint64_t(absl::ToUnixNanos(absl::Now())));
  row.Set("deleted", 1);
  row.Set("doc", "{}");
  std::vector<std::string> rows{json::Encode(row)};
  if (auto st = client_.InsertWith(ctx, table("jobs"), rows, kSync); !st) return st;
  if (auto st = client_.Exec(ctx, "DELETE FROM " + table("job_rows") + " WHERE id = " + sqlQuote(id)); !st) return st;
  return client_.Exec(ctx, "DELETE FROM " + table("job_rows_shared") + " WHERE id = " + sqlQuote(id));
}

// Pages by seq range: offset 100 with limit 50 reads seq 100 to 149, and a limit below 1 reads to
// the end. Shared rows may exist twice until a merge, hence one per seq.
std::string jobStore::rowsQuery(const std::string& id, int64_t offset, int64_t limit, bool shared) const {
  std::string sql = fmt::format("SELECT `row` FROM {} WHERE id = {} AND seq >= {}",
                                table(shared ? "job_rows_shared" : "job_rows"), sqlQuote(id), offset);
  if (limit >= 1) sql += fmt::format(" AND seq < {}", offset + limit);
  sql += " ORDER BY seq";
  if (shared) sql += " LIMIT 1 BY seq";
  return sql;
}

base::Result<std::vector<json::Value>> jobStore::rows(const base::Context& ctx, const std::string& id,
                                                      int64_t offset, int64_t count, bool shared) {
  if (auto st = ready(ctx); !st) return base::Fail(st.error());
  std::vector<json::Value> out;
  // Holds the parse error itself, which is checked before the query's status because refusing a
  // line also makes the query fail.
  std::optional<base::Error> bad;
  lineSplitter lines([&](std::string_view line) -> base::Status {
    auto v = json::Parse(line);
    if (!v) {
      bad = v.error();
      return base::Fail(v.error());
    }
    if (v->is_object()) {
      // Numbers in the row's own fields and in lists there are converted; nested objects are left
      // alone.
      for (auto& [k, x] : v->members()) plainValue(x);
    }
    out.push_back(std::move(*v));
    return base::kOk;
  });
  // TabSeparatedRaw writes the text unescaped, one row per line, which works because JSON strings
  // carry their newlines escaped.
  auto n = client_.QueryTo(ctx, rowsQuery(id, offset, count, shared) + " FORMAT TabSeparatedRaw",
                           [&](std::string_view chunk) { return lines.feed(chunk); });
  if (bad) return base::Fail(*bad);
  if (!n) return base::Fail(n.error());
  if (auto st = lines.end(); !st) return base::Fail(st.error());
  return out;
}

// Passes each row's JSON text on unparsed. When fn returns false the query is ended and the call
// still reports success, since stopping early is the consumer's choice.
base::Status jobStore::stream(const base::Context& ctx, const std::string& id, bool shared,
                              const std::function<bool(std::string_view)>& fn) {
  if (auto st = ready(ctx); !st) return st;
  bool stopped = false;
  // The consumer's refusal fails the write, which ends the query.
  lineSplitter lines([&](std::string_view line) -> base::Status {
    if (!fn(line)) {
      stopped = true;
      return base::Fail("the reader of the kept rows stopped");
    }
    return base::kOk;
  });
  auto n = client_.QueryTo(ctx, rowsQuery(id, 0, 0, shared) + " FORMAT TabSeparatedRaw",
                           [&](std::string_view chunk) { return lines.feed(chunk); });
  if (stopped) return base::kOk;
  if (!n) return base::Fail(n.error());
  if (auto st = lines.end(); !st && !stopped) return st;
  return base::kOk;
}

}  // namespace orvanel::jobs::api

namespace orvanel::jobs::api {

base::Result<std::pair<int64_t, int64_t>> jobStore::measure(const base::Context& ctx, const std::string& id,
                                                            bool shared) {
  if (auto st = ready(ctx); !st) return base::Fail(st.error());
  // Wraps rowsQuery so that duplicates of shared rows are counted once. The size is in bytes of
  // row text, and a job without rows gives 0 and 0.
  auto res = client_.Query(ctx, "SELECT count(), sum(length(`row`)) FROM (" + rowsQuery(id, 0, 0, shared) + ")");
  if (!res) return base::Fail(res.error());
  if (res->rows.empty() || res->rows[0].size() < 2) return std::pair<int64_t, int64_t>{0, 0};
  return std::pair<int64_t, int64_t>{toInt(res->rows[0][0]), toInt(res->rows[0][1])};
}

base::Status jobStore::copyShared(const base::Context& ctx, const std::string& id, base::Time until, bool shared,
                                  int64_t expected) {
  if (auto st = ready(ctx); !st) return st;
  // The same expression is inserted and later compared, so the equality on `expires` matches
  // exactly the rows of this copy.
  std::string end = "toDateTime64(" + sqlQuote(dt(until)) + ", 3, 'UTC')";
  // With shared set the table is copied into itself under the new expiry, taking one row per seq
  // so duplicates don't multiply.
  auto st = client_.Exec(
      ctx, fmt::format("INSERT INTO {} (`id`, `seq`, `row`, `expires`) SELECT `id`, `seq`, `row`, {} FROM {} WHERE id = {}{}",
                       table("job_rows_shared"), end, table(shared ? "job_rows_shared" : "job_rows"), sqlQuote(id),
                       shared ? " ORDER BY `seq` LIMIT 1 BY `seq`" : ""));
  if (!st) return st;
  auto n = client_.Query(ctx, fmt::format("SELECT count() FROM {} WHERE id = {} AND `expires` = {}",
                                          table("job_rows_shared"), sqlQuote(id), end));
  if (!n) return base::Fail(n.error());
  // Source rows may expire before or during the copy, so the result is counted: with 1000 expected
  // and 600 found, the partial copy is deleted and the call fails. More than expected is accepted,
  // since a repeated copy with the same expiry adds duplicates.
  if (!n->rows.empty() && toInt(n->rows[0][0]) >= expected) return base::kOk;
  (void)client_.Exec(ctx, fmt::format("DELETE FROM {} WHERE id = {} AND `expires` = {}", table("job_rows_shared"),
                                      sqlQuote(id), end));
  return base::Fail(ErrKeptResultExpired);
}

// Deletes records strictly below the given version, so the one bearing it stays; the record that
// replaces the share has to be written first, or none is left. The record goes before the rows,
// and a failure there leaves the shared rows in place.
base::Status jobStore::dropShare(const base::Context& ctx, const std::string& id, uint64_t version) {
  auto st = client_.Exec(
      ctx, fmt::format("DELETE FROM {} WHERE id = {} AND `version` < {}", table("jobs"), sqlQuote(id), version));
  if (!st) return st;
  return client_.Exec(ctx, "DELETE FROM " + table("job_rows_shared") + " WHERE id = " + sqlQuote(id));
}

base::Result<std::vector<keptJob>> jobStore::sharedBy(const base::Context& ctx, const std::string& user,
                                                      const std::string& leave_out, base::Time now) {
  if (auto st = ready(ctx); !st) return base::Fail(st.error());
  auto res = client_.Query(
      ctx, fmt::format("SELECT doc FROM (SELECT argMax(doc, version) AS doc, argMax(deleted, version) AS deleted "
                       "FROM {0} WHERE id IN (SELECT id FROM {0} WHERE `expires` > now64(3)) GROUP BY id) "
                       "WHERE deleted = 0",
                       table("jobs")));
  if (!res) return base::Fail(res.error());
  std::vector<keptJob> out;
  for (const auto& row : res->rows) {
    if (row.size() < 1 || !row[0].is_text()) continue;
    auto k = recordOf(row[0].text());
    if (!k || k->View.ID == leave_out || !k->Share) continue;
    // Matches whoever shared the job, which needn't be its owner, and skips shares no longer
    // active at `now`.
    if (k->Share->activeOrNil(now) && k->Share->By == user) out.push_back(std::move(*k));
  }
  return out;
}

// The limits are one below each power, so 1073741824 is already "1.0 GiB". 1023 gives "1023 bytes"
// and 1536 gives "1.5 KiB".
std::string fmtSize(int64_t n) {
  if (n > 1073741823) return fmt::format("{:.1f} GiB", double(n) / double(1 << 30));
  if (n > 1048575) return fmt::format("{:.1f} MiB", double(n) / double(1 << 20));
  if (n < 1024) return fmt::format("{} bytes", n);
  return fmt::format("{:.1f} KiB", double(n) / 1024);
}

std::string ShareCapError::Error() const {
  // Room left in the count means the size was the limit that was hit; otherwise the count is
  // reported, even if both were exceeded.
  if (Held < Cap) {
    return fmt::format(
        "sharing this job ({}) would put {}'s shared results at {}, over the {} an account may share; unshare a job on "
        "the Jobs page first",
        fmtSize(Adding), User, fmtSize(Bytes + Adding), fmtSize(MaxBytes));
  }
  return fmt::format("{} shares {} of {} jobs; unshare one on the Jobs page first", User, Held, Cap);
}

// `others` must not include the job being shared, or it counts twice; sharedBy's leave_out serves
// for that. The count refuses at the cap, since one more is to be added, while a total of exactly
// MaxBytes still fits.
std::optional<ShareCapError> checkShareCap(const std::string& user, const std::vector<keptJob>& others,
                                           int64_t adding) {
  ShareCapError e;
  e.User = user;
  e.Held = std::ssize(others);
  for (const auto& k : others) e.Bytes += k.Share ? k.Share->Bytes : 0;
  e.Adding = adding;
  if (e.Held >= e.Cap || e.Bytes + e.Adding > e.MaxBytes) return e;
  return std::nullopt;
}

// A copy of the whole answer, its rows copied deep only to be dropped, was
// a fifth of a 50,000-row save. (The binding names every field: one added
// since fails the build here until it is copied too.)
SearchResponse withoutRows(const SearchResponse& r) {
  // Bound by position, so the names must follow the order in which SearchResponse declares its
  // fields. The rows and the table are the two left at their defaults.
  const auto& [query, events, columns, rows, count, limited, limited_by, earliest, latest, elapsed, sql, residual,
               timeline, fields, stages, summary, messages, table, indexes, stored, shared] = r;
  (void)rows;
  (void)table;
  return SearchResponse{.Query = query,
                        .Events = events,
                        .Columns = columns,
                        .Count = count,
                        .Limited = limited,
                        .LimitedBy = limited_by,
                        .Earliest = earliest,
                        .Latest = latest,
                        .ElapsedMS = elapsed,
                        .SQL = sql,
                        .Residual = residual,
                        .Timeline = timeline,
                        .Fields = fields,
                        .Stages = stages,
                        .Summary = summary,
                        .Messages = messages,
                        .Indexes = indexes,
                        .Stored = stored,
                        .Shared = shared};
}

}  // namespace orvanel::jobs::api
