// The search runner against the same SQL sent straight through the client,
// over events on a stand-in started here: a pushed-down stats count by host
// and an events search of 5,000 events; a stats whose SQL stops early against
// the same stats pushed whole; a where after an early stop, read in blocks,
// against the same where pushed whole; and the planner alone over pipelines of 1, 5,
// 20 and 60 commands. The pairs whose ratio is the figure also run in turns
// (Pair/...): the runner against its SQL (goal 1.1x or less), twenty
// assignments against the plain stats (goal 1.1x or less), and the where
// passing every event after an early stop against it pushed whole (goal
// 1.5x or less). A figure in turns beside them: a panel's stats with the
// check of the indexes it names (IndexNotes) against the stats alone.
//
//   build/bench/search_bench [--events=1000000]
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"

#include "internal/ch/client.h"
#include "internal/chsql/builder.h"
#include "internal/ingest/searchdef.h"
#include "internal/ingest/searchtime.h"
#include "internal/plan/plan.h"
#include "internal/schema/events.h"
#include "internal/search/search.h"
#include "internal/spl/parse.h"
#include "standins/clickhouse/testing.h"

namespace {

using namespace orvanel;

int g_events = 1000000;
constexpr std::string_view kDB = "bench_search";
const base::Time kNow = absl::FromUnixSeconds(1772755200);  // 2026-03-06T00:00:00Z

struct Fixture {
  std::unique_ptr<chstandin::testing::Standin> standin;
  std::optional<ch::Client> client;
  benchfix::Leftover stop{[this] {
    if (standin) standin->Stop();
  }};

  Fixture() {
    standin = std::make_unique<chstandin::testing::Standin>(chstandin::testing::TempDir("bench-search"),
                                                           std::vector<std::string>{"orvanel:pw"});
    if (!standin->Start()) benchfix::Die("failed");
    client = ch::Client::Open(fmt::format("http://127.0.0.1:{}", standin->port()), "default")->As("orvanel", "pw");
    auto ctx = base::Context::Background();
    for (const auto& sql : schema::Statements(kDB)) {
      if (!client->Exec(ctx, sql)) benchfix::Die("failed");
    }
    std::vector<std::string> rows;
    const int batch = 100000;
    for (int i = 0; i < g_events; ++i) {
      rows.push_back(fmt::format(
          R"({{"_time":"2026-03-05 {:02d}:{:02d}:{:02d}.{:03d}","_indextime":"2026-03-05 00:00:00.000","index":"web",)"
          R"("host":"web-{}","source":"/var/log/app.log","sourcetype":"app","_raw":"user u{} did {}",)"
          R"("fields":{{"status":{},"path":"/p/{}"}}}})",
          i % 24, i % 60, (i / 60) % 60, i % 1000, i % 16, i % 977, i % 3 ? "login" : "logout", 200 + i % 5,
          i % 100));
      if (std::ssize(rows) == batch || i + 1 == g_events) {
        if (!client->Insert(ctx, chsql::Quote(kDB) + ".`events`", rows)) benchfix::Die("failed");
        rows.clear();
      }
    }
  }
  ~Fixture() { standin->Stop(); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

search::Options options(int64_t limit) {
  search::Options o;
  o.Database = std::string(kDB);
  o.Now = kNow;
  o.Earliest = "-2d";
  o.Indexes = {"*"};
  o.Limit = limit;
  o.TableRows = 50000;
  o.MaxBytes = 32 << 20;
  return o;
}

void runSearch(benchmark::State& state, std::string_view query, int64_t limit) {
  Fixture& f = fixture();
  auto o = options(limit);
  for (auto _ : state) {
    auto r = search::Run(base::Context::Background(), *f.client, query, o);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void querySame(benchmark::State& state, std::string_view query, int64_t limit) {
  Fixture& f = fixture();
  auto o = options(limit);
  auto p = search::Plan(base::Context::Background(), *f.client, query, o);
  if (!p) return state.SkipWithError(p.error().message().c_str());
  auto settings = search::QuerySettings(o);
  for (auto _ : state) {
    auto r = f.client->QueryWith(base::Context::Background(), p->SQL, "", o.MaxBytes, settings);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_RunStatsByHost(benchmark::State& s) { runSearch(s, "index=web | stats count by host", 0); }
void BM_QueryStatsByHost(benchmark::State& s) { querySame(s, "index=web | stats count by host", 0); }
void BM_RunEvents5000(benchmark::State& s) { runSearch(s, "index=web login", 5000); }
void BM_QueryEvents5000(benchmark::State& s) { querySame(s, "index=web login", 5000); }
BENCHMARK(BM_RunStatsByHost)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueryStatsByHost)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunEvents5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueryEvents5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// An unpinned events search gets every sourcetype's rules: 20 sourcetypes
// (the events' own among them) with an extraction, two aliases and a
// calculated field each, against the same search with none.
std::vector<plan::SearchTimeDef> rules20() {
  std::vector<plan::SearchTimeDef> out;
  for (int i = 0; i < 20; ++i) {
    ingest::SearchTime st;
    st.Extract = {fmt::format("user (?<user{}>\\S+) did (?<action{}>\\S+)", i, i)};
    st.Aliases = {{fmt::format("who{}", i), fmt::format("user{}", i)}, {fmt::format("src{}", i), "host"}};
    st.Calculated = {{fmt::format("len{}", i), fmt::format("len(action{})", i)}};
    out.push_back(ingest::SearchTimeDefOf(i == 0 ? "app" : fmt::format("st{:02}", i), st));
  }
  return out;
}

void runWithRules(benchmark::State& state, bool with, std::string_view query = "index=web login") {
  Fixture& f = fixture();
  auto o = options(5000);
  if (with) o.SearchTime = rules20();
  for (auto _ : state) {
    auto r = search::Run(base::Context::Background(), *f.client, query, o);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
void BM_RunEvents5000NoRules(benchmark::State& s) { runWithRules(s, false); }
void BM_RunEvents5000Rules20(benchmark::State& s) { runWithRules(s, true); }
BENCHMARK(BM_RunEvents5000NoRules)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunEvents5000Rules20)->Unit(benchmark::kMillisecond)->UseRealTime();
// With a command after the terms the rules stay in SQL, sharing levels.
constexpr std::string_view kThenEval = "index=web login | eval z=1";
void BM_RunEvents5000NoRulesThenEval(benchmark::State& s) { runWithRules(s, false, kThenEval); }
void BM_RunEvents5000Rules20ThenEval(benchmark::State& s) { runWithRules(s, true, kThenEval); }
BENCHMARK(BM_RunEvents5000NoRulesThenEval)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunEvents5000Rules20ThenEval)->Unit(benchmark::kMillisecond)->UseRealTime();

// A stats whose SQL stops early (more dependent evals than the nesting
// budget), so the engine reads every event and counts them itself, against
// the same stats pushed whole; and twenty independent assignments, which
// share one level and stay in SQL, against the plain stats (goal: 1.1x or
// less). The stopped road runs without a byte cap and with a row cap above
// the events, so that it reads them all.
std::string deepEvals() {
  std::string q = "index=web";
  for (int i = 1; i <= orvanel::chsql::kMaxLevels; ++i) q += fmt::format(" | eval a{}=a{}+1", i, i - 1);
  return q + " | stats count by host";
}
std::string twentyAssignments() {
  std::string q = "index=web | eval ";
  for (int i = 1; i <= 20; ++i) q += fmt::format("{}a{}={}", i > 1 ? ", " : "", i, i);
  return q + " | stats count by host";
}
void runWhole(benchmark::State& state, const std::string& query, bool stopped) {
  Fixture& f = fixture();
  auto o = options(50);
  o.MaxBytes = 0;
  o.TableRows = g_events;
  int64_t read = 0;
  for (auto _ : state) {
    auto r = search::Run(base::Context::Background(), *f.client, query, o);
    if (!r) return state.SkipWithError(r.error().message().substr(0, 200).c_str());
    if (stopped != !r->Residual.empty()) return state.SkipWithError("the SQL did not stop where it should");
    for (const auto& st : r->Stages) {
      if (st.Name == "clickhouse" && st.Rows) read = *st.Rows;
    }
  }
  state.counters["rows_from_sql"] = double(read);
}
void BM_RunStatsStoppedEarly(benchmark::State& s) { runWhole(s, deepEvals(), true); }
void BM_RunStatsPushedWhole(benchmark::State& s) { runWhole(s, "index=web | stats count by host", false); }
void BM_RunEval20PushedWhole(benchmark::State& s) { runWhole(s, twentyAssignments(), false); }
BENCHMARK(BM_RunStatsStoppedEarly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunStatsPushedWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunEval20PushedWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

// A where after an early stop reads the SQL on in blocks until the limit's
// worth came through: a condition that passes 1 event in 977 (six blocks, the
// last about 100,000 rows) against the same search pushed whole (a figure),
// and one that passes every event, which reads the first block alone (goal:
// 1.5x of the pushed form or less). Limit 100.
std::string whereOf(bool stopped, bool rare) {
  return fmt::format("index=web{} | where {}", stopped ? " | eval x=replace(_raw, \"u\", \"$0\")" : "",
                     rare ? "like(_raw, \"user u5 %\")" : "isnotnull(_raw)");
}
void runWhere(benchmark::State& state, bool stopped, bool rare) {
  Fixture& f = fixture();
  auto o = options(100);
  o.MaxBytes = 0;
  o.TableRows = g_events;
  int64_t read = 0;
  for (auto _ : state) {
    auto r = search::Run(base::Context::Background(), *f.client, whereOf(stopped, rare), o);
    if (!r) return state.SkipWithError(r.error().message().substr(0, 200).c_str());
    if (stopped == r->Residual.empty()) return state.SkipWithError("the SQL did not stop where it should");
    if (r->Rows.size() != 100) return state.SkipWithError("the search did not fill its limit");
    for (const auto& st : r->Stages) {
      if (st.Name == "clickhouse" && st.Rows) read = *st.Rows;
    }
  }
  state.counters["rows_from_sql"] = double(read);
}
void BM_RunWhereRareStoppedEarly(benchmark::State& s) { runWhere(s, true, true); }
void BM_RunWhereRarePushedWhole(benchmark::State& s) { runWhere(s, false, true); }
void BM_RunWhereAllStoppedEarly(benchmark::State& s) { runWhere(s, true, false); }
void BM_RunWhereAllPushedWhole(benchmark::State& s) { runWhere(s, false, false); }
BENCHMARK(BM_RunWhereRareStoppedEarly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunWhereRarePushedWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunWhereAllStoppedEarly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunWhereAllPushedWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

// A subsearch of N distinct hosts: the plan (which runs the subsearch) and
// its SQL bytes, against the subsearch's own run.
std::string subsearchOf(int64_t n) {
  return fmt::format("| makeresults count={} | streamstats count as n | eval host=\"web-\" . n | fields host", n);
}
void BM_PlanWithSubsearch(benchmark::State& state) {
  Fixture& f = fixture();
  auto o = options(0);
  const std::string q = "index=web [" + subsearchOf(state.range(0)) + "] | stats count";
  size_t bytes = 0;
  for (auto _ : state) {
    auto p = search::Plan(base::Context::Background(), *f.client, q, o);
    if (!p) return state.SkipWithError(p.error().message().substr(0, 200).c_str());
    bytes = p->SQL.size();
  }
  state.counters["sql_bytes"] = double(bytes);
}
void BM_SubsearchAlone(benchmark::State& state) {
  Fixture& f = fixture();
  auto o = options(0);
  const std::string q = subsearchOf(state.range(0));
  for (auto _ : state) {
    auto r = search::Run(base::Context::Background(), *f.client, q, o);
    if (!r) return state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_PlanWithSubsearch)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SubsearchAlone)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Build(benchmark::State& state) {
  std::string q = "index=web status=200";
  for (int i = 1; i < state.range(0); ++i) q += fmt::format(" | eval f{}=bytes*{} | where f{} > {}", i, i, i, i);
  auto p = spl::Parse(q);
  if (!p) return state.SkipWithError(p.error().message().c_str());
  plan::Options o;
  o.Now = kNow;
  o.Indexes = {"*"};
  for (auto _ : state) {
    auto built = plan::Build(*p, o);
    if (!built) state.SkipWithError(built.error().message().c_str());
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_Build)->Arg(1)->Arg(5)->Arg(20)->Arg(60);

// One run of query with o; a failure ends the row.
void runOnce(benchmark::State& state, const std::string& query, const search::Options& o) {
  auto r = search::Run(base::Context::Background(), *fixture().client, query, o);
  if (!r) state.SkipWithError(r.error().message().substr(0, 200).c_str());
  benchmark::DoNotOptimize(r);
}

// The runner against the SQL it sends, straight through the client.
void runThenQuery(benchmark::State& state, const std::string& what, const std::string& query, int64_t limit) {
  Fixture& f = fixture();
  auto o = options(limit);
  auto p = search::Plan(base::Context::Background(), *f.client, query, o);
  if (!p) return state.SkipWithError(p.error().message().c_str());
  auto settings = search::QuerySettings(o);
  orvanel::bench::RunPair(
      state, "search::Run/its SQL " + what, [&] { runOnce(state, query, o); },
      [&] {
        auto r = f.client->QueryWith(base::Context::Background(), p->SQL, "", o.MaxBytes, settings);
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
      },
      {.warmup = 1, .alternate = true});
}
void BM_PairStatsByHost(benchmark::State& s) { runThenQuery(s, "stats by host", "index=web | stats count by host", 0); }
void BM_PairEvents5000(benchmark::State& s) { runThenQuery(s, "events 5000", "index=web login", 5000); }

// Two searches with the same options, in turns.
void searchThen(benchmark::State& state, const std::string& what, const std::string& ours, const std::string& ref,
                search::Options o) {
  (void)fixture();
  orvanel::bench::RunPair(
      state, what, [&] { runOnce(state, ours, o); }, [&] { runOnce(state, ref, o); },
      {.warmup = 1, .alternate = true});
}
search::Options wholeOptions(int64_t limit) {
  auto o = options(limit);
  o.MaxBytes = 0;
  o.TableRows = g_events;
  return o;
}
void BM_PairEval20(benchmark::State& s) {
  searchThen(s, "stats after 20 assignments/stats", twentyAssignments(), "index=web | stats count by host",
             wholeOptions(50));
}
void BM_PairWhereAll(benchmark::State& s) {
  searchThen(s, "where passing all, stopped early/pushed whole", whereOf(true, false), whereOf(false, false),
             wholeOptions(100));
}
// A panel's search with the check of the indexes it names (IndexNotes,
// which every answer of a stats, chart or filter asks) against the search
// alone: what the check adds to a search.
void BM_PairIndexCheck(benchmark::State& state) {
  (void)fixture();
  const std::string q = "index=web | stats count by host";
  const auto o = options(0);
  orvanel::bench::RunPair(
      state, "search with its index check/alone", [&] {
        auto r = search::Run(base::Context::Background(), *fixture().client, q, o);
        if (!r) return state.SkipWithError(r.error().message().substr(0, 200).c_str());
        auto notes = search::IndexNotes(base::Context::Background(), *fixture().client, *r, o);
        if (!notes || !notes->empty()) state.SkipWithError("the check failed or named a present index");
      },
      [&] { runOnce(state, q, o); }, {.warmup = 1, .alternate = true});
}
BENCHMARK(BM_PairStatsByHost)->Name("Pair/RunThenSQL/StatsByHost")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);
BENCHMARK(BM_PairEvents5000)->Name("Pair/RunThenSQL/Events5000")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);
BENCHMARK(BM_PairEval20)->Name("Pair/Eval20ThenStats")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);
BENCHMARK(BM_PairWhereAll)->Name("Pair/WhereAllStoppedThenPushed")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);
BENCHMARK(BM_PairIndexCheck)->Name("Pair/CheckedThenAlone/StatsByHost")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--events=", 9) == 0) g_events = std::atoi(argv[i] + 9);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
