// GET /api/egress/destinations with 200 chat destinations and 500 alert
// webhooks whose names resolve through a resolver that answers after 200 ms,
// against a single Judge of one row in the same run. The rows are judged in
// parallel, so the goal is an answer within 2x that one judgement, and at
// most 1 ms of CPU per row. Pair/AnswerThenJudge runs the answer and the
// one judgement in turns and prints the ratio to quote (bench/interleave.h).
//
//   build/bench/egress_destinations_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/auth/api/api.h"
#include "internal/auth/records/audit.h"
#include "internal/auth/store.h"
#include "internal/egress/api/api.h"
#include "internal/egress/egress.h"
#include "internal/logx/logx.h"
#include "internal/routes/routes.h"
#include "internal/server/testutil_test.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

struct SlowResolver {
  egress::Resolver saved = egress::resolveAddrs();
  SlowResolver() {
    egress::resolveAddrs() = [](const base::Context&, std::string_view) -> base::Result<std::vector<egress::IP>> {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return std::vector<egress::IP>{*egress::ParseIP("203.0.113.9")};
    };
  }
  ~SlowResolver() { egress::resolveAddrs() = saved; }
};

std::vector<egress::api::Destination> Rows(const std::string& feature, const std::string& purpose, int n) {
  std::vector<egress::api::Destination> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({feature, fmt::format("{} {}", feature, i), purpose,
                   fmt::format("https://h{}.{}.example/path/{}", i, purpose, i), "", false, ""});
  }
  return out;
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Calls body(judge, answer) over the fixture: judge() one row's judgement,
// answer() the page's answer, which fails state when it is not 200.
template <class Body>
void WithPage(benchmark::State& state, Body body) {
  SlowResolver slow;
  benchfix::TempDir dir("bench-egress-dest");
  auto files = std::move(*state::OpenFiles(dir.path()));
  std::shared_ptr<state::Store> st = std::move(files);
  std::shared_ptr<auth::Store> accounts = std::move(*auth::Store::OpenStore(*st));
  accounts->CreateUser("bench", "", "admin", "correct-horse-battery-9", false);
  auto token = accounts->CreateTokenWith("bench", {.Name = "bench", .Scope = "full"});
  egress::Manager m;
  server::Config cfg;
  cfg.State = st;
  cfg.BudgetPerMinute = -1;
  cfg.Logger = logx::New(std::make_shared<logx::MemorySink>(), "text");
  routes::Areas areas;
  areas.Accounts->Auth = accounts;
  areas.Egress->Manager = &m;
  areas.Egress->UpdateCheck = "off";
  auto chat = Rows("Chat and paging", "destinations", 200);
  auto hooks = Rows("Alert webhooks", "webhook", 500);
  areas.Egress->Sources = {
      {egress::api::kRankChat, [chat]() -> base::Result<std::vector<egress::api::Destination>> { return chat; }},
      {egress::api::kRankWebhooks, [hooks]() -> base::Result<std::vector<egress::api::Destination>> { return hooks; }}};
  auto srv = routes::New(std::move(cfg), std::move(areas));
  auto judge = [&] { m.Judge(base::Context::Background(), "webhook", "h1.webhook.example:443", false); };
  auto answer = [&] {
    server::testing::MemoryWriter w;
    server::Request r = server::testing::MakeRequest("GET", "/api/egress/destinations");
    r.remote_addr = "127.0.0.1:4000";
    r.header.Add("Authorization", "Bearer " + token->Secret);
    srv->ServeHTTP(w, r);
    if (w.status != 200) state.SkipWithError(w.body.c_str());
  };
  body(judge, answer);
}

void BM_Destinations(benchmark::State& state) {
  double cpu = 0, one_ms = 0, answer_ms = 0;
  size_t rows = 0;
  WithPage(state, [&](auto& judge, auto& answer) {
    for (auto _ : state) {
      // The single judgement is the yardstick, outside the timed answer.
      state.PauseTiming();
      auto t0 = std::chrono::steady_clock::now();
      judge();
      one_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      state.ResumeTiming();
      auto a0 = std::chrono::steady_clock::now();
      double c0 = CPUSeconds();
      answer();
      cpu = CPUSeconds() - c0;
      answer_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a0).count();
      rows = 700;
    }
  });
  state.counters["one_judge_ms"] = one_ms;
  state.counters["answer_ms"] = answer_ms;
  state.counters["answer_per_judge"] = answer_ms / one_ms;
  state.counters["cpu_ms_per_row"] = cpu * 1000 / static_cast<double>(rows);
}
BENCHMARK(BM_Destinations)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The answer and the one judgement in turns, on the wall clock: both wait
// on the resolver.
void BM_Pair(benchmark::State& state) {
  WithPage(state, [&](auto& judge, auto& answer) { orvanel::bench::RunPair(state, "answer/one judge", answer, judge); });
}
BENCHMARK(BM_Pair)->Name("Pair/AnswerThenJudge")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
