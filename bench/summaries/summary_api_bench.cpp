// The summaries routes, each against a reference of the same run:
//  1. API/Summaries/<users> against API/Macros: GET /api/summaries with 50
//     summaries (users=0), and with "users=1" and 200 saved searches
//     (users=1), against GET /api/macros with 50 macros over the same engine
//     (goal for users=0: at most 2x).
//  2. Check/Estimate against Check/TwoQueries: POST /api/summaries/check with
//     the estimate, against the estimate's two queries through the client
//     (goal: at most 1.1x; the check also compiles and lists).
// Pair/SummariesThenMacros/<users> and Pair/EstimateThenTwoQueries run each
// against its reference in turns and print the ratios to quote
// (bench/interleave.h).
//
//   build/bench/summary_api_bench  (the stand-in of $ORVANEL_TEST_CLICKHOUSE,
//                                   or one started here)
#include <absl/time/clock.h>
#include <benchmark/benchmark.h>

#include "bench/engine_fixture.h"
#include "bench/interleave.h"
#include "internal/macro/api/api.h"
#include "internal/macro/macro.h"
#include "internal/plan/plan.h"
#include "internal/spl/parse.h"
#include "internal/state/files.h"
#include "internal/summary/api/api.h"
#include "internal/summary/summary.h"

namespace {

using namespace orvanel;

const base::Context& Ctx() {
  static const base::Context c = base::Context::Background();
  return c;
}

class Saved final : public summary::api::SavedSearches {
 public:
  base::Result<std::vector<Search>> List() override { return list; }
  std::vector<Search> list;
};

struct World {
  benchfix::Engine* e = nullptr;
  std::shared_ptr<state::Store> st;
  std::shared_ptr<summary::Manager> m;
  std::shared_ptr<macro::Store> macros;
  benchfix::TempDir dir{"summary-api-bench"};

  World() {
    e = new benchfix::Engine("summary_api_bench");
    e->Insert(benchfix::Events(50000, "web"));
    auto files = state::OpenFiles(dir.path());
    if (!files) benchfix::Die(files.error().message());
    st = std::shared_ptr<state::Store>(std::move(*files));
    m = std::make_shared<summary::Manager>();
    m->State = st;
    m->Client = *e->db_client;
    m->Database = e->db();
    macros = std::make_shared<macro::Store>(*st);
    auto saved = std::make_shared<Saved>();
    for (int i = 0; i < 200; ++i) {
      saved->list.push_back({.ID = fmt::format("s{}", i),
                             .Title = fmt::format("saved {}", i),
                             .Query = fmt::format("index=web host=h{} | stats count by status", i % 30)});
    }
    e->srv = e->makeServer([&](routes::Areas& a) {
      a.Summaries = m;
      a.Macros->Macros = macros;
      a.SummaryRoutes->Saved = saved;
    });
    for (int i = 0; i < 50; ++i) {
      auto s = m->Create(Ctx(), "bench", "bench",
                         {.Name = fmt::format("s{:02}", i),
                          .Query = fmt::format("index=web | stats count by {}", i % 2 ? "status" : "host"),
                          .Span = i % 3 ? "5m" : "1h"});
      if (!s) benchfix::Die(s.error().message());
      macro::Macro mac{.Name = fmt::format("m{:02}", i), .Definition = "index=web status=" + std::to_string(200 + i)};
      macro::PutResult put;
      if (auto p = macros->Put("bench", base::ZeroTime(), mac, &put); !p) benchfix::Die(p.error().message());
    }
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

void Get(World& w, const std::string& path) {
  auto a = w.e->Call("GET", path);
  if (a.status != 200) benchfix::Die(fmt::format("{} {}: {}", path, a.status, a.body.substr(0, 300)));
  benchmark::DoNotOptimize(a.body);
}

void BM_Summaries(benchmark::State& state) {
  World& w = world();
  const std::string path = state.range(0) ? "/api/summaries?users=1" : "/api/summaries";
  for (auto _ : state) Get(w, path);
}
BENCHMARK(BM_Summaries)->Name("API/Summaries")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Macros(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) Get(w, "/api/macros");
}
BENCHMARK(BM_Macros)->Name("API/Macros")->Unit(benchmark::kMillisecond)->UseRealTime();

// The summaries' list and the macros' in turns, 200 of each a round.
void BM_ListPair(benchmark::State& state) {
  World& w = world();
  const std::string path = state.range(0) ? "/api/summaries?users=1" : "/api/summaries";
  orvanel::bench::RunPair(state, state.range(0) ? "summaries users=1/macros" : "summaries/macros",
                          [&] { Get(w, path); }, [&] { Get(w, "/api/macros"); }, {.reps = 200, .warmup = 1});
}
BENCHMARK(BM_ListPair)
    ->Name("Pair/SummariesThenMacros")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Apply(orvanel::bench::PairRows);

constexpr std::string_view kSummaryPart = "index=web | stats count by status";

void Estimate(World& w, const std::string& body) {
  auto a = w.e->Call("POST", "/api/summaries/check", body);
  if (a.status != 200 || a.body.find("\"estimate\":") == std::string::npos) {
    benchfix::Die(fmt::format("check {}: {}", a.status, a.body.substr(0, 300)));
  }
}

std::string EstimateBody() {
  return fmt::format(R"({{"query":"{}","estimate":true,"earliest":"-24h"}})", kSummaryPart);
}

void BM_Estimate(benchmark::State& state) {
  World& w = world();
  const std::string body = EstimateBody();
  for (auto _ : state) Estimate(w, body);
}
BENCHMARK(BM_Estimate)->Name("Check/Estimate")->Unit(benchmark::kMillisecond)->UseRealTime();

// The estimate's two statements, planned once.
struct TwoQueries {
  std::string planned, fill;
  explicit TwoQueries(World& w) {
    const absl::Time now = absl::Now();
    plan::Options o;
    o.Database = w.e->db();
    auto f = plan::summaryFillParts(kSummaryPart, "1h", {{.From = now - absl::Hours(24), .To = now}},
                                    [](std::string_view q) { return spl::ParseExpanded(q); }, {}, o);
    if (!f) benchfix::Die(f.error().message());
    fill = "SELECT count() FROM (\n" + *f + "\n)";
    auto p = spl::Parse("index=web | stats count");
    o.Now = now;
    o.DefaultEarliest = "-24h";
    o.Indexes = {"*"};
    auto built = plan::Build(*p, o);
    if (!built) benchfix::Die(built.error().message());
    planned = built->SQL;
  }
  void Run(World& w) const {
    auto a = w.e->db_client->Query(Ctx(), planned);
    auto b = w.e->db_client->Query(Ctx(), fill);
    if (!a || !b) benchfix::Die("query");
  }
};

void BM_TwoQueries(benchmark::State& state) {
  World& w = world();
  const TwoQueries q(w);
  for (auto _ : state) q.Run(w);
}
BENCHMARK(BM_TwoQueries)->Name("Check/TwoQueries")->Unit(benchmark::kMillisecond)->UseRealTime();

// The check with its estimate and the two queries in turns, 5 of each a round.
void BM_EstimatePair(benchmark::State& state) {
  World& w = world();
  const TwoQueries q(w);
  const std::string body = EstimateBody();
  orvanel::bench::RunPair(state, "summary check estimate/two queries", [&] { Estimate(w, body); },
                          [&] { q.Run(w); }, {.reps = 5, .warmup = 1});
}
BENCHMARK(BM_EstimatePair)
    ->Name("Pair/EstimateThenTwoQueries")
    ->Unit(benchmark::kMillisecond)
    ->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
