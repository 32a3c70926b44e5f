#include <algorithm>
#include <set>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/ingest/searchdef.h"
#include "internal/search/internal.h"
#include "internal/spl/parse.h"
#include "internal/spl/printer.h"
#include "internal/spl/vocabulary.h"

namespace orvanel::search {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kKillTimeout = std::chrono::seconds(10);
// A kill once the engine stops: one ClickHouse that does not answer must not
// hold the shutdown.
constexpr auto kStopKillTimeout = std::chrono::seconds(1);

struct Killed {
  bool killed = false;
  std::optional<base::Error> err;
  bool still_running = false;
};

// Kills the statement and waits until system.processes no longer shows it,
// all within the kill's deadline: a statement ClickHouse cannot stop at once
// keeps its memory and threads, so its search must not give its slot back
// before it is gone. One still there at the deadline is handed to Linger.
// The kill runs under its own context: the search's may have ended already.
// Once the engine stops nobody waits for the slot: the KILL goes once, under
// a short limit of its own, and the wait ends.
Killed kill(const Options& opts, const std::string& id) {
  Killed out;
  if (!opts.Killer || id.empty()) return out;
  const base::Context life = opts.Stopping.value_or(base::Context::Background());
  auto kctx = life.WithTimeout(kKillTimeout);
  std::vector<std::string> ids{id};
  auto send = [&](const base::Context& c) { return opts.Killer->KillQuery(c, ids, false); };
  const bool stopped = life.Done();
  auto n = send(stopped ? base::Context::Background().WithTimeout(kStopKillTimeout) : kctx);
  // The stop came while the KILL waited: one brief try of its own.
  if (!n && !stopped && life.Done()) n = send(base::Context::Background().WithTimeout(kStopKillTimeout));
  if (!n) {
    out.err = n.error();
  } else {
    out.killed = *n > 0;
  }
  if (life.Done()) return out;
  auto pause = std::chrono::milliseconds(20);
  for (;;) {
    auto running = opts.Killer->RunningQueries(kctx, ids);
    if (running && *running == 0) return out;
    if (!kctx.SleepFor(pause)) break;
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
  if (life.Done()) return out;
  out.still_running = true;
  if (opts.Linger) {
    opts.Linger([killer = *opts.Killer, ids] {
      auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(5));
      auto running = killer.RunningQueries(ctx, ids);
      if (running && *running == 0) return true;
      (void)killer.KillQuery(ctx, ids, false);
      return false;
    });
  }
  return out;
}

base::Error queryError(const base::Error& err, const std::string& sql) {
  auto d = std::make_shared<QueryError>();
  d->Err = err;
  d->SQL = sql;
  base::Error out = err;
  out.Attach(std::move(d));
  return out;
}

// One query of the run, its failure told apart: stopped, limit, query.
base::Result<ch::Result> query(const base::Context& ctx, const ch::Client& client, const Options& opts,
                               const std::string& sql, const std::string& id,
                               const plan::Plan* pl = nullptr) {
  auto r = client.QueryWith(ctx, sql, id, opts.MaxBytes,
                            pl ? PlanSettings(ctx, client, opts, *pl, sql) : QuerySettings(opts, sql));
  if (r) return r;
  if (ctx.Done()) return base::Fail(stop(ctx, opts, id));
  if (auto le = limitError(r.error(), sql)) return base::Fail(*le);
  return base::Fail(queryError(r.error(), sql));
}

// The in-process steps would finish on part of their rows: no answer rather
// than a wrong one.
base::Error feedLimit(bool bytes, const plan::Plan& pl, const Options& opts) {
  auto d = std::make_shared<LimitError>();
  d->Limit = bytes ? "bytes" : "rows";
  d->SQL = pl.SQL;
  std::string msg =
      bytes ? fmt::format("the events the engine needs to finish this search are more than the {} bytes one search "
                          "may read, so its answer would be incomplete; narrow the time range or the index",
                          opts.MaxBytes)
            : fmt::format("the engine would need more than {} rows to finish this search, so its answer would be "
                          "incomplete; narrow the time range or the index",
                          pl.FeedRows);
  d->Err = base::Error(msg);
  base::Error out(std::move(msg));
  out.Attach(std::move(d));
  return out;
}

// The query of a plan's SQL. ClickHouse refusing a result past the
// profile's row count is, for rows the steps need, the engine's row cap.
base::Result<ch::Result> feedQuery(const base::Context& ctx, const ch::Client& client, const Options& opts,
                                   const plan::Plan& pl, const std::string& sql) {
  auto r = query(ctx, client, opts, sql, opts.QueryID, &pl);
  if (r || pl.FeedRows <= 0) return r;
  const auto* le = r.error().As<LimitError>();
  const auto* ce = le ? base::As<ch::Error>(le->Err) : nullptr;
  if (le && le->Limit == "result" && ce && ce->message.find("rows") != std::string::npos) {
    return base::Fail(feedLimit(false, pl, opts));
  }
  return r;
}

plan::Options planOptions(const Options& o) {
  plan::Options p;
  p.Database = o.Database;
  p.TimeZone = o.TimeZone;
  p.Indexes = o.Indexes;
  p.SearchTime = o.SearchTime;
  p.Lookups = o.Lookups;
  p.Cluster = o.Cluster;
  p.GeoIP = o.GeoIP;
  p.Intel = o.Intel;
  p.Baselines = o.Baselines;
  p.NoSummary = o.NoSummary;
  p.Summaries = o.Summaries;
  p.ForceInProcessFrom = o.ForceInProcessFrom;
  p.DefaultEarliest = o.Earliest;
  p.DefaultLatest = o.Latest;
  p.EventLimit = o.Limit;
  p.Now = base::IsZeroTime(o.Now) ? absl::Now() : o.Now;
  p.ResultLimit = o.TableRows > 0 ? o.TableRows + 1 : 0;
  p.RowCap = o.RowCap;
  return p;
}

std::vector<std::string> describeAll(const std::vector<exec::StepPtr>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s->Describe());
  return out;
}

// The SQL's rows are events to the steps after it only while they still
// carry the events' fields: past a fields or table that names what it
// keeps, a name it left out is no field of theirs on either road.
// The names the SQL took away from them stay gone to the steps after.
exec::Table sqlTable(const ch::Result& answer, const plan::Plan& pl) {
  exec::Table t = ToTable(answer, pl.SQLEvents && pl.Schema && pl.Schema->Dynamic);
  // A list column's empty list that stands for none (a split of a missing
  // value) is none to the steps after and in the answer, as in the engine.
  if (pl.Schema) {
    for (const auto& f : pl.Schema->Fields) {
      if (!f.EmptyIsNone) continue;
      for (auto& row : t.Rows) {
        const exec::Value& v = row.Get(f.Name);
        if (v.is_list() && v.list().empty()) row.Remove(f.Name);
      }
    }
  }
  if (t.Events) {
    t.Gone = pl.Schema->Ops();
  }
  return t;
}

exec::StepCallback recordStages(std::vector<Stage>& stages) {
  return [&stages](const exec::Step& s, int64_t rows, std::chrono::nanoseconds took) {
    stages.push_back(NewStage("residual", s.Describe(), rows, took));
  };
}

Result resultOf(std::string query, exec::Table t, const plan::Plan& pl, std::vector<Stage> stages,
                Clock::time_point start) {
  Result r;
  r.Query = std::move(query);
  r.Columns = std::move(t.Columns);
  r.Rows = std::move(t.Rows);
  r.Events = pl.Events;
  r.SQL = pl.SQL;
  r.Residual = describeAll(pl.Residual);
  r.Earliest = pl.Earliest;
  r.Latest = pl.Latest;
  r.Stages = std::move(stages);
  r.OutputLookup = pl.OutputLookup;
  r.Output = pl.Output;
  r.Summary = pl.Summary;
  r.Elapsed = Clock::now() - start;
  return r;
}

base::Result<Result> runDatasets(const base::Context& ctx, std::string query, const plan::Plan& pl,
                                 const Options& opts, std::vector<Stage> stages, Clock::time_point start) {
  auto t = exec::RunTimed(ctx, exec::Table{}, pl.Residual, recordStages(stages));
  if (!t) {
    if (ctx.Done()) return base::Fail(stop(ctx, opts, opts.QueryID));
    return std::unexpected(t.error());
  }
  std::string limited;
  if (pl.Events && opts.Limit > 0 && std::ssize(t->Rows) >= opts.Limit) {
    t->Rows.resize(opts.Limit);
    limited = "events";
  } else if (!pl.Events && opts.TableRows > 0 && std::ssize(t->Rows) > opts.TableRows) {
    t->Rows.resize(opts.TableRows);
    limited = "rows";
  }
  Result r = resultOf(std::move(query), std::move(*t), pl, std::move(stages), start);
  r.SQL.clear();
  r.LimitedBy = limited;
  r.Limited = !limited.empty();
  return r;
}

// The runner's two ways of feeding the steps, and the cuts of their answer.
base::Result<Result> finish(std::string text, exec::Table out, const plan::Plan& pl, const Options& opts,
                            std::vector<Stage> stages, Clock::time_point start, std::string limited);
base::Result<Result> runBlocks(const base::Context& ctx, const ch::Client& client, std::string text,
                               const plan::Plan& pl, const Options& opts, std::vector<Stage> stages,
                               Clock::time_point start);

}  // namespace

SubsearchLimits SubsearchLimits::withDefaults() const {
  SubsearchLimits l = *this;
  if (l.Rows <= 0) l.Rows = 10000;
  if (l.Timeout <= std::chrono::nanoseconds::zero()) l.Timeout = std::chrono::seconds(60);
  if (l.Depth <= 0) l.Depth = 3;
  return l;
}

std::string Count(int64_t n, std::string_view noun) {
  if (n == 1) return fmt::format("1 {}", noun);
  return fmt::format("{} {}s", n, noun);
}

Stage NewStage(std::string name, std::string detail, int64_t rows, std::chrono::nanoseconds took) {
  Stage s;
  s.Name = std::move(name);
  s.Detail = std::move(detail);
  if (rows >= 0) s.Rows = rows;
  s.MS = double(std::chrono::duration_cast<std::chrono::microseconds>(took).count()) / 1000;
  return s;
}

ch::Settings QuerySettings(const Options& opts, std::string_view sql) {
  ch::Settings s = opts.Settings;
  // Texts read as numbers to the nearest double, as the engine reads them,
  // and no number where the engine reads none ("e5", ".").
  s.try_emplace("precise_float_parsing", "1");
  if (opts.Timeout > std::chrono::nanoseconds::zero()) {
    s["max_execution_time"] = std::to_string(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(opts.Timeout).count()));
  }
  // ClickHouse's defaults (256 KiB of text, 50,000 AST elements) refuse the
  // long ORs a large subsearch gives. A statement never has more AST elements
  // than bytes, so both are sized to the text, within the cap.
  if (sql.size() > kDefaultQuerySize / 2) {
    const int64_t want = std::min<int64_t>(kMaxQuerySize, 2 * static_cast<int64_t>(sql.size()));
    s["max_query_size"] = std::to_string(want);
    s["max_ast_elements"] = std::to_string(std::max<int64_t>(kDefaultAstElements, want));
  } else if (sql.size() > kDefaultAstElements / 2) {
    s["max_ast_elements"] = std::to_string(2 * sql.size());
  }
  if (opts.Cluster.empty()) return s;
  s["prefer_localhost_replica"] = "0";
  s["max_replica_delay_for_distributed_queries"] = "30";
  // A shard whose every replica is behind is refused, not read as whole.
  s["fallback_to_stale_replicas_for_distributed_queries"] = "0";
  return s;
}

ch::Settings PlanSettings(const base::Context& ctx, const ch::Client& client, const Options& opts,
                          const plan::Plan& pl, std::string_view sql) {
  ch::Settings s = QuerySettings(opts, sql);
  const std::string name(kJoinRuntimeFilters);
  if (pl.KeepsMatchedLookup && !s.contains(name) && client.KnowsSetting(ctx, name)) s[name] = "0";
  return s;
}

std::optional<base::Error> limitError(const base::Error& err, const std::string& sql) {
  const auto* ce = base::As<ch::Error>(err);
  if (!ce) return std::nullopt;
  static constexpr std::string_view kScan =
      "the search would read more data than one search may; narrow the time range or the index";
  std::string limit, msg;
  const std::string& n = ce->name;
  if (n == "TOO_MANY_ROWS" || n == "TOO_MANY_BYTES" ||
      (n == "TOO_MANY_ROWS_OR_BYTES" && ce->message.find("to read") != std::string::npos)) {
    limit = "scan", msg = kScan;
  } else if (n == "TOO_MANY_ROWS_OR_BYTES") {
    limit = "result", msg = "the search's result is larger than one search may return";
  } else if (n == "TIMEOUT_EXCEEDED") {
    limit = "time", msg = "the search ran past its time limit";
  } else if (n == "MEMORY_LIMIT_EXCEEDED") {
    limit = "memory", msg = "the search needed more memory than one search may use";
  } else if (n == "SETTING_CONSTRAINT_VIOLATION") {
    limit = "setting", msg = "the search tried to change a limit that searches cannot change";
  } else if (n == "ALL_REPLICAS_ARE_STALE") {
    limit = "replica_delay",
    msg = "every replica of a shard is more than 30 s behind the cluster; the search did not run rather than "
          "answer without the events they lack";
  } else {
    return std::nullopt;
  }
  auto d = std::make_shared<LimitError>();
  d->Limit = limit;
  d->Err = err;
  d->SQL = sql;
  base::Error out = err.WithMessage(std::move(msg));
  out.Attach(std::move(d));
  return out;
}

base::Error stop(const base::Context& ctx, const Options& opts, const std::string& queryID) {
  auto d = std::make_shared<StoppedError>();
  d->Reason = "client_closed";
  d->QueryID = queryID;
  d->Err = ctx.Err();
  base::Error cause = ctx.Cause();
  if (cause.Is(base::kDeadlineExceeded)) {
    d->Reason = "timeout";
  } else if (cause.Is(ErrCancelled)) {
    d->Reason = "cancelled";
    if (cause.message() != ErrCancelled.message) d->Why = cause.message();
  }
  Killed k = kill(opts, queryID);
  d->Killed = k.killed;
  d->KillErr = k.err;
  d->StillRunning = k.still_running;
  std::string msg;
  if (d->Reason == "timeout") {
    msg = "search timed out";
  } else if (d->Reason == "cancelled") {
    msg = d->Why.empty() ? "search cancelled" : "search " + d->Why;
  } else {
    msg = "search abandoned: the client went away";
  }
  base::Error out = d->Err.WithMessage(std::move(msg));
  out.Attach(std::move(d));
  return out;
}

plan::RunSubsearchFunc subsearchRunner(const base::Context& ctx, const ch::Client& client,
                                       const Options& opts, int level) {
  auto counter = std::make_shared<int>(0);
  SubsearchLimits lim = opts.Subsearch.withDefaults();
  return [ctx, client, opts, level, counter, lim](const spl::Pipeline& p,
                                                  const plan::SubsearchLimits& req) -> base::Result<exec::Table> {
    if (level + 1 > lim.Depth) return base::Failf("subsearches nest at most {} deep", lim.Depth);
    ++*counter;
    Options o = opts;
    if (!o.QueryID.empty()) o.QueryID = fmt::format("{}-sub{}", opts.QueryID, *counter);
    base::Context sctx = ctx;
    if (req.Dataset) {
      if (o.TableRows > 0) o.TableRows = o.TableRows + 1;
    } else {
      int64_t rows = req.Rows > 0 && req.Rows < lim.Rows ? req.Rows : lim.Rows;
      auto timeout = req.Timeout > std::chrono::nanoseconds::zero() && req.Timeout < lim.Timeout
                         ? req.Timeout
                         : lim.Timeout;
      o.Limit = o.TableRows = rows;
      sctx = ctx.WithTimeout(std::chrono::duration_cast<base::Clock::duration>(timeout));
    }
    auto r = runPipeline(sctx, client, spl::Format(p), p, level + 1, o, {});
    if (!r) return std::unexpected(r.error());
    if (!r->OutputLookup.empty()) return base::Fail("outputlookup is not allowed in a subsearch");
    return exec::Table{std::move(r->Columns), std::move(r->Rows), r->Events};
  };
}

plan::PathsFunc pathsProber(const base::Context& ctx, const ch::Client& client, const Options& opts) {
  auto counter = std::make_shared<int>(0);
  return [ctx, client, opts, counter](std::string_view sql,
                                      std::string_view) -> base::Result<std::vector<std::string>> {
    ++*counter;
    std::string id = opts.QueryID.empty() ? "" : fmt::format("{}-paths{}", opts.QueryID, *counter);
    auto r = ORV_TRY(query(ctx, client, opts, std::string(sql), id));
    std::vector<std::string> out;
    for (const auto& row : r.rows) {
      if (row.empty()) continue;
      out.push_back(row[0].is_text() ? std::string(row[0].text()) : row[0].String());
    }
    return out;
  };
}

namespace {

// ClickHouse did not find a table, a column or the database the statement
// names.
bool missingTable(const base::Error& err) {
  return ch::HasCode(err, ch::kCodeNoSuchColumn) || ch::HasCode(err, ch::kCodeUnknownIdentifier) ||
         ch::IsUnknownTable(err) || ch::HasCode(err, ch::kCodeUnknownDatabase);
}

base::Result<Result> runPlanned(const base::Context& ctx, const ch::Client& client, std::string text,
                                const spl::Pipeline& p, int level, const Options& opts, std::vector<Stage> stages);

}  // namespace

base::Result<Result> runPipeline(const base::Context& ctx, const ch::Client& client, std::string text,
                                 const spl::Pipeline& p, int level, const Options& opts,
                                 std::vector<Stage> stages) {
  auto r = runPlanned(ctx, client, text, p, level, opts, stages);
  // A lookup table taken to be in place on an earlier check may have gone or
  // changed since: checked afresh, the search is planned and runs once more.
  if (!r && !ctx.Done() && missingTable(r.error()) && opts.Lookups && opts.Lookups->Recheck()) {
    r = runPlanned(ctx, client, std::move(text), p, level, opts, std::move(stages));
  }
  return r;
}

namespace {

base::Result<Result> runPlanned(const base::Context& ctx, const ch::Client& client, std::string text,
                                const spl::Pipeline& p, int level, const Options& opts, std::vector<Stage> stages) {
  auto start = Clock::now();
  plan::Options po = planOptions(opts);
  po.RunSubsearch = subsearchRunner(ctx, client, opts, level);
  po.Paths = pathsProber(ctx, client, opts);
  auto built = plan::Build(p, std::move(po));
  if (!built) return std::unexpected(built.error());
  const plan::Plan& pl = *built;
  stages.push_back(NewStage("plan", Count(std::ssize(pl.Residual), "command") + " in the engine", -1,
                            Clock::now() - start));
  // A summary's table replicates through a log of its own, apart from the
  // events': the replicas it is read on are checked as the pick was, now
  // that the plan says which one is read and before it is.
  if (pl.Summary && opts.ReadsTable) {
    for (const auto& def : opts.Summaries) {
      if (def.ID == pl.Summary->ID && !def.Stored.empty()) opts.ReadsTable(ctx, def.Stored);
    }
  }
  if (pl.SQL.empty()) return runDatasets(ctx, std::move(text), pl, opts, std::move(stages), start);

  if (pl.Reads == exec::Reads::kFilter) {
    return runBlocks(ctx, client, std::move(text), pl, opts, std::move(stages), start);
  }

  auto qstart = Clock::now();
  auto answer = ORV_TRY(feedQuery(ctx, client, opts, pl, pl.SQL));
  int64_t got = std::ssize(answer.rows);
  stages.push_back(NewStage("clickhouse", "", got, Clock::now() - qstart));

  if (pl.FeedRows > 0 && (answer.truncated || got > pl.FeedRows)) {
    if (answer.truncated) (void)kill(opts, opts.QueryID);
    return base::Fail(feedLimit(answer.truncated, pl, opts));
  }
  std::string limited;
  if (answer.truncated) {
    (void)kill(opts, opts.QueryID);
    limited = "bytes";
  } else if (pl.FeedRows > 0) {
    // Every row reached the steps; only their answer is cut, below.
  } else if (pl.SQLEvents) {
    if (opts.Limit > 0 && got >= opts.Limit) limited = "events";
  } else if (opts.TableRows > 0 && got > opts.TableRows) {
    answer.rows.resize(opts.TableRows);
    limited = "rows";
  }
  exec::Table t = sqlTable(answer, pl);
  auto out = exec::RunTimed(ctx, std::move(t), pl.Residual, recordStages(stages));
  if (!out) {
    // The steps watch the context; an ended one is a stop, not a step fault.
    if (ctx.Done()) return base::Fail(stop(ctx, opts, opts.QueryID));
    return std::unexpected(out.error());
  }
  return finish(std::move(text), std::move(*out), pl, opts, std::move(stages), start, std::move(limited));
}

base::Result<Result> finish(std::string text, exec::Table out, const plan::Plan& pl, const Options& opts,
                            std::vector<Stage> stages, Clock::time_point start, std::string limited) {
  // Steps that read past the limit (or add rows after it) are cut to it here,
  // as the SQL would have cut the events; and fewer events than the limit
  // (a head or a filter took the rest) are no cut.
  if (pl.Events && opts.Limit > 0 && !pl.Residual.empty() && limited != "bytes") {
    limited = std::ssize(out.Rows) >= opts.Limit ? "events" : "";
    if (std::ssize(out.Rows) > opts.Limit) out.Rows.resize(opts.Limit);
  }
  if (!pl.Events && opts.TableRows > 0 && std::ssize(out.Rows) > opts.TableRows) {
    out.Rows.resize(opts.TableRows);
    limited = "rows";
  }
  Result r = resultOf(std::move(text), std::move(out), pl, std::move(stages), start);
  r.LimitedBy = limited;
  r.Limited = !limited.empty();
  return r;
}

base::Result<Result> runBlocks(const base::Context& ctx, const ch::Client& client, std::string text,
                               const plan::Plan& pl, const Options& opts, std::vector<Stage> stages,
                               Clock::time_point start) {
  // The last filter, whose rows must reach the limit, and the heads, which
  // end the reading once they cut.
  size_t last = 0;
  for (size_t i = 0; i < pl.Residual.size(); ++i) {
    if (pl.Residual[i]->Needs() == exec::Reads::kFilter) last = i;
  }
  const std::vector<Stage> before = stages;
  std::chrono::nanoseconds waited{0};
  int64_t block = pl.Want;
  std::string sql = pl.SQL;
  for (;;) {
    auto qstart = Clock::now();
    auto answer = ORV_TRY(feedQuery(ctx, client, opts, pl, sql));
    waited += Clock::now() - qstart;
    const int64_t got = std::ssize(answer.rows);
    stages = before;
    stages.push_back(NewStage("clickhouse", "", got, waited));
    std::vector<int64_t> rows;
    auto record = recordStages(stages);
    auto out = exec::RunTimed(ctx, sqlTable(answer, pl), pl.Residual,
                              [&](const exec::Step& s, int64_t n, std::chrono::nanoseconds took) {
                                rows.push_back(n);
                                record(s, n, took);
                              });
    if (!out) {
      if (answer.truncated) (void)kill(opts, opts.QueryID);
      if (ctx.Done()) return base::Fail(stop(ctx, opts, opts.QueryID));
      return std::unexpected(out.error());
    }
    bool enough = !answer.truncated && got < block;  // the rows ended
    enough = enough || (last < rows.size() && rows[last] >= pl.Want);
    for (size_t i = 0; i < rows.size() && !enough; ++i) {
      const int64_t given = i == 0 ? got : rows[i - 1];
      enough = pl.Residual[i]->Needs() == exec::Reads::kHead && rows[i] < given;
    }
    if (answer.truncated) (void)kill(opts, opts.QueryID);
    if (enough) return finish(std::move(text), std::move(*out), pl, opts, std::move(stages), start, "");
    if (answer.truncated) return base::Fail(feedLimit(true, pl, opts));
    if (block > pl.FeedRows) return base::Fail(feedLimit(false, pl, opts));
    // Blocks grow fourfold, so a rare match costs a few queries, not one per
    // block; the last reads one row past the cap.
    block = std::min(block * 4, pl.FeedRows + 1);
    sql = pl.SQLFor(block);
  }
}

}  // namespace

std::vector<std::string> CheckedIndexes(const Result& r) {
  auto p = spl::ParseExpanded(r.Query);
  if (!p || p->Commands.empty()) return {};
  std::vector<std::string> names = plan::NamedIndexes(dynamic_cast<const spl::SearchCmd*>(p->Commands.front().get()));
  // Events of an index in the answer show it is there.
  if (r.Events) {
    std::set<std::string> shown;
    for (const auto& row : r.Rows) {
      if (const auto* v = row.Find("index")) shown.insert(v->String());
    }
    std::erase_if(names, [&](const std::string& n) { return shown.contains(n); });
  }
  return names;
}

base::Result<std::vector<std::string>> IndexNotes(const base::Context& ctx, const ch::Client& client,
                                                  const Result& r, const Options& opts) {
  std::vector<std::string> names = CheckedIndexes(r);
  if (names.empty()) return std::vector<std::string>{};
  // A count or a chart of no events still has rows, so the answer cannot
  // tell; the indexes are asked over the search's own range.
  // Kept while first is read: its range's texts live in it.
  auto parsed = ORV_TRY(spl::ParseExpanded(r.Query));
  const auto* first = dynamic_cast<const spl::SearchCmd*>(parsed.Commands.front().get());
  std::string q = "search index IN (";
  for (size_t i = 0; i < names.size(); ++i) q += (i ? ", " : "") + spl::QuoteValue(names[i]);
  q += ")";
  if (!first->Earliest.empty()) q += " earliest=" + spl::QuoteValue(first->Earliest);
  if (!first->Latest.empty()) q += " latest=" + spl::QuoteValue(first->Latest);
  auto p = ORV_TRY(spl::Parse(q));
  // Not a count by index: a dashboard's every panel asks this, and the first
  // event of each index tells as much as all of them.
  const std::string sql = ORV_TRY(plan::IndexesPresentSQL(
      *dynamic_cast<const spl::SearchCmd*>(p.Commands.front().get()), names, planOptions(opts)));
  // One granule a name needs no streams in parallel: ClickHouse's threads
  // would each read a block before the first row ends the statement.
  Options one = opts;
  one.Settings["max_threads"] = "1";
  auto found = ORV_TRY(query(ctx, client, one, sql, opts.QueryID.empty() ? "" : opts.QueryID + "-indexes"));
  std::set<std::string> present;
  for (const auto& row : found.rows) {
    if (!row.empty()) present.insert(row[0].String());
  }
  std::vector<std::string> notes;
  for (const auto& name : names) {
    if (!present.contains(name)) {
      notes.push_back(fmt::format("The index {} does not exist or has no events in this range.", name));
    }
  }
  return notes;
}

base::Result<Result> Run(const base::Context& ctx, const ch::Client& client, std::string_view query,
                         const Options& opts) {
  auto start = Clock::now();
  auto p = spl::Parse(query);
  if (!p) return std::unexpected(p.error());
  std::vector<Stage> stages{NewStage("parse", Count(std::ssize(p->Commands), "command"), -1, Clock::now() - start)};
  // An "All time" timechart spans the events it charts, not the years
  // since 1970 (months-wide buckets, the data in the last one).
  if (std::any_of(p->Commands.begin(), p->Commands.end(),
                  [](const spl::CommandPtr& c) { return dynamic_cast<const spl::TimechartCmd*>(c.get()); })) {
    if (auto narrowed = ORV_TRY(narrowedToTheEvents(ctx, client, query, *p, opts))) {
      return runPipeline(ctx, client, std::string(query), *p, 0, *narrowed, std::move(stages));
    }
  }
  return runPipeline(ctx, client, std::string(query), *p, 0, opts, std::move(stages));
}

base::Result<plan::Plan> Plan(const base::Context& ctx, const ch::Client& client, std::string_view query,
                              const Options& opts) {
  auto p = spl::Parse(query);
  if (!p) return std::unexpected(p.error());
  plan::Options po = planOptions(opts);
  po.RunSubsearch = subsearchRunner(ctx, client, opts, 0);
  po.Paths = pathsProber(ctx, client, opts);
  return plan::Build(*p, std::move(po));
}

std::vector<plan::SearchTimeDef> SearchTimeDefs(const std::vector<ingest::Sourcetype>& sourcetypes) {
  std::vector<plan::SearchTimeDef> out;
  for (const auto& st : sourcetypes) {
    if (!st.SearchTime || st.SearchTime->Empty()) continue;
    out.push_back(ingest::SearchTimeDefOf(st.Name, *st.SearchTime));
  }
  return out;
}

}  // namespace orvanel::search
