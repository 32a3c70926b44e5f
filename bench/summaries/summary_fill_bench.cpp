// Summaries, three figures, each against a reference of the same run, over
// 30 days of web events (status, host, user) in the stand-in:
//  1. Search/FromSummary/<n> against Search/Events/<n>: POST /api/search of
//     `index=web | timechart span=1h count by status` (n=0) and `index=web |
//     stats count, dc(user) by host` (n=1) over 30 days, answered from a
//     backfilled summary and with "no_summary" (goal: at most 0.1x). The
//     counters "rows_read" are EXPLAIN ESTIMATE's rows of each statement.
//  2. Fill/RollupDay against Fill/PlainSelect: one roll-up insert of a day
//     into the summary table against the plain SELECT of its fill SQL (goal:
//     at most 1.3x).
//  3. Insert/WithView against Insert/Plain: 1 M events into the events table
//     that one view summary reads (the other is a roll-up), against a copy of the table without one.
// Pair/FromSummaryThenEvents/<n>, Pair/RollupThenSelect and
// Pair/WithViewThenPlain run each against its reference in turns and print
// the ratios to quote (bench/interleave.h).
//
//   build/bench/summary_fill_bench [--events=N]  (default 2,000,000; the
//   stand-in of $ORVANEL_TEST_CLICKHOUSE, or one started here)
#include <cstring>

#include <absl/time/clock.h>
#include <benchmark/benchmark.h>

#include "bench/engine_fixture.h"
#include "bench/interleave.h"
#include "internal/state/files.h"
#include "internal/summary/summary.h"

namespace {

using namespace orvanel;

int64_t g_events = 2000000;

const base::Context& Ctx() {
  static const base::Context c = base::Context::Background();
  return c;
}

std::string genEvents(const std::string& table, int64_t n, absl::Time from, absl::Duration over) {
  return fmt::format(
      "INSERT INTO {} (`_time`, `_indextime`, `index`, `host`, `source`, `sourcetype`, `_raw`, `fields`) SELECT t, t, "
      "'web', concat('h', toString(number % 30)), '/var/log/web.log', 'access', concat('GET /p/', toString(number % "
      "100)), CAST(concat('{{\"status\":', toString(200 + (number % 7) * 50), ',\"user\":\"u', toString(number % "
      "500), '\"}}'), 'JSON') FROM (SELECT number, fromUnixTimestamp64Milli(toInt64({} + intDiv(number * {}, {})), "
      "'UTC') AS t FROM numbers({}))",
      table, absl::ToUnixMillis(from), absl::ToInt64Milliseconds(over), n, n);
}

struct World {
  benchfix::Engine* e = nullptr;
  std::shared_ptr<summary::Manager> m;
  benchfix::TempDir dir{"summary-fill-bench"};
  summary::Summary timechart, stats;

  World() {
    e = new benchfix::Engine("summary_fill_bench");
    auto st = e->client->Exec(Ctx(), genEvents(chsql::Quote(e->db()) + ".`events`", g_events,
                                               absl::Now() - absl::Hours(24 * 31), absl::Hours(24 * 31)));
    if (!st) benchfix::Die(st.error().message());
    auto files = state::OpenFiles(dir.path());
    if (!files) benchfix::Die(files.error().message());
    m = std::make_shared<summary::Manager>();
    m->State = std::shared_ptr<state::Store>(std::move(*files));
    e->srv = e->makeServer([this](routes::Areas& a) { a.Summaries = m; });
    timechart = make("web_hourly", "index=web | timechart span=1h count by status", "");
    stats = make("web_hosts", "index=web | stats count, dc(user) by host", "rollup");
    for (int i = 0; i < 1000; ++i) {
      m->Tick(Ctx());
      auto all = m->List();
      bool busy = false;
      for (const auto& s : *all) busy = busy || (s.Backfill && s.Backfill->State == "running");
      if (!busy) break;
    }
  }
  summary::Summary make(const std::string& name, const std::string& query, const std::string& mode) {
    auto s = m->Create(Ctx(), "bench", "bench",
                       {.Name = name, .Query = query, .Span = "1h", .BackfillDays = 31, .Mode = mode});
    if (!s) benchfix::Die(s.error().message());
    return *s;
  }
  int64_t estimate(const std::string& sql) {
    auto r = e->db_client->Query(Ctx(), "EXPLAIN ESTIMATE " + sql);
    if (!r) return -1;
    int64_t rows = 0;
    for (const auto& row : r->rows) {
      if (row.size() >= 5 && row[3].is_int()) rows += row[3].integer();
    }
    return rows;
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

const char* kQueries[] = {"index=web | timechart span=1h count by status",
                          "index=web | stats count, dc(user) by host"};

std::string searchBody(int query, bool no_summary) {
  json::Value req = json::Value::NewObject();
  req.Set("query", kQueries[query]);
  req.Set("earliest", "-30d@h");
  req.Set("latest", "-1h@h");
  if (no_summary) req.Set("no_summary", true);
  return json::Marshal(req).value();
}

// One search; its SQL into *sql when that is empty.
void searchOnce(World& w, const std::string& body, bool no_summary, std::string* sql) {
  auto a = w.e->Call("POST", "/api/search", body);
  if (a.status != 200) benchfix::Die(fmt::format("search {}: {}", a.status, a.body.substr(0, 300)));
  auto v = json::Parse(a.body);
  if (!no_summary && (!v || !v->Find("summary"))) benchfix::Die("not answered from a summary: " + a.body.substr(0, 300));
  if (sql && sql->empty() && v && v->Find("sql")) *sql = v->Find("sql")->AsString();
}

void search(benchmark::State& state, bool no_summary) {
  World& w = world();
  const std::string body = searchBody(static_cast<int>(state.range(0)), no_summary);
  std::string sql;
  for (auto _ : state) searchOnce(w, body, no_summary, &sql);
  state.counters["rows_read"] = double(w.estimate(sql));
}
void BM_FromSummary(benchmark::State& state) { search(state, false); }
void BM_Events(benchmark::State& state) { search(state, true); }
BENCHMARK(BM_FromSummary)->Name("Search/FromSummary")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Events)->Name("Search/Events")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The search from the summary and from the events in turns.
void BM_SearchPair(benchmark::State& state) {
  World& w = world();
  const int q = static_cast<int>(state.range(0));
  const std::string from = searchBody(q, false), events = searchBody(q, true);
  orvanel::bench::RunPair(state, q == 0 ? "timechart from summary/from events" : "stats from summary/from events",
                          [&] { searchOnce(w, from, false, nullptr); }, [&] { searchOnce(w, events, true, nullptr); },
                          {.warmup = 1});
}
BENCHMARK(BM_SearchPair)
    ->Name("Pair/FromSummaryThenEvents")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Apply(orvanel::bench::PairRows);

std::vector<chsql::FillPart> aDay() {
  const absl::Time end = summary::Truncate(absl::Now() - absl::Hours(48), absl::Hours(24));
  return {{.Range = {.From = end - absl::Hours(24), .To = end}}};
}

void BM_RollupDay(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    // No token: each run inserts again, as a roll-up of a new day would.
    if (auto st = w.m->insert(Ctx(), w.stats, aDay()); !st) benchfix::Die(st.error().message());
  }
}
BENCHMARK(BM_RollupDay)->Name("Fill/RollupDay")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainSelect(benchmark::State& state) {
  World& w = world();
  auto sel = w.m->fillParts(w.stats, {}, aDay());
  if (!sel) benchfix::Die(sel.error().message());
  for (auto _ : state) {
    // The states are computed in full and thrown away by the server.
    if (auto st = w.e->db_client->Exec(Ctx(), *sel + "\nFORMAT Null"); !st) benchfix::Die(st.error().message());
  }
}
BENCHMARK(BM_PlainSelect)->Name("Fill/PlainSelect")->Unit(benchmark::kMillisecond)->UseRealTime();

// A day's roll-up insert and the plain SELECT of its fill SQL in turns.
void BM_FillPair(benchmark::State& state) {
  World& w = world();
  auto sel = w.m->fillParts(w.stats, {}, aDay());
  if (!sel) benchfix::Die(sel.error().message());
  orvanel::bench::RunPair(
      state, "rollup day/plain select",
      [&] {
        if (auto st = w.m->insert(Ctx(), w.stats, aDay()); !st) benchfix::Die(st.error().message());
      },
      [&] {
        if (auto st = w.e->db_client->Exec(Ctx(), *sel + "\nFORMAT Null"); !st) benchfix::Die(st.error().message());
      },
      {.warmup = 1});
}
BENCHMARK(BM_FillPair)->Name("Pair/RollupThenSelect")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

void insertOnce(const std::string& table) {
  auto st = world().e->client->Exec(Ctx(), genEvents(table, 1000000, absl::Now() + absl::Hours(1), absl::Hours(1)));
  if (!st) benchfix::Die(st.error().message());
}
void insertInto(benchmark::State& state, const std::string& table) {
  for (auto _ : state) insertOnce(table);
}
// The copy of the events table that no summary reads, made once.
std::string plainTable() {
  World& w = world();
  static bool made = [&] {
    auto st = w.e->client->Exec(Ctx(), schema::TableStatement(w.e->db(), "events_plain", false));
    if (!st) benchfix::Die(st.error().message());
    return true;
  }();
  (void)made;
  return chsql::Quote(w.e->db()) + ".`events_plain`";
}
void BM_InsertWithView(benchmark::State& state) {
  insertInto(state, chsql::Quote(world().e->db()) + ".`events`");
}
void BM_InsertPlain(benchmark::State& state) { insertInto(state, plainTable()); }
BENCHMARK(BM_InsertWithView)->Name("Insert/WithView")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_InsertPlain)->Name("Insert/Plain")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The insert into the table a view reads and into its plain copy in turns.
void BM_InsertPair(benchmark::State& state) {
  const std::string viewed = chsql::Quote(world().e->db()) + ".`events`", plain = plainTable();
  orvanel::bench::RunPair(state, "insert with view/plain", [&] { insertOnce(viewed); }, [&] { insertOnce(plain); });
}
BENCHMARK(BM_InsertPair)
    ->Name("Pair/WithViewThenPlain")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orvanel::bench::PairRounds(5))
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--events=", 9) == 0) g_events = std::atoll(argv[i] + 9);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
