// The alert scheduler's own cost.
//
//   build/bench/scheduler_bench
//
// Tick/Idle500: one tick over 500 enabled searches of which none is due
// (hourly at minute 7, ticked at minute 30), against Store/List500, one List
// of the same store in the same run (goal: at most 1.5x).
// Record/Run500: a manual run of a search that answers at once (no alert) in
// a state of 500 searches, whose cost is its record, against Update/Doc500,
// one state::Update of a document of that size (goal: at most 1.3x).
// Both on the files state store of a temporary folder; the disk's sync is in
// both sides of each ratio.
#include <benchmark/benchmark.h>

#include <absl/time/clock.h>
#include <absl/time/civil_time.h>

#include "internal/logx/logx.h"
#include "internal/saved/scheduler.h"
#include "internal/saved/store.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

class quickRunner : public saved::Runner {
 public:
  void Audit(const saved::Actor&, std::string_view, std::string_view, const base::Error*,
             const std::map<std::string, json::Value>&) override {}
  saved::HealthReport Health(const base::Context&) override { return {}; }
  base::Status Insert(const base::Context&, const std::vector<saved::Row>&) override { return base::kOk; }
  base::Result<saved::Result> RunSearch(const base::Context&, const saved::Search&, const saved::Actor&) override {
    return saved::Result{.Count = 3};
  }
};

struct Fixture {
  testutil::TempDir dir{"sched-bench"};
  std::shared_ptr<state::Store> st;
  std::shared_ptr<saved::Store> store;
  std::shared_ptr<saved::Scheduler> sched;
  std::vector<saved::Search> searches;
  base::Time t = absl::FromCivil(absl::CivilMinute(2026, 5, 1, 10, 30), absl::UTCTimeZone());

  Fixture() {
    st = std::move(*state::OpenFiles(dir.path()));
    store = std::shared_ptr<saved::Store>(std::move(*saved::OpenStore(st.get(), secrets::Key())));
    std::vector<saved::Search> all;
    for (int i = 0; i < 500; ++i) {
      saved::Search s;
      s.ID = "s" + std::to_string(i);
      s.Title = "search " + std::to_string(i);
      s.Owner = "ann";
      s.Query = "index=main | stats count by host";
      s.Schedule = saved::Schedule{.Cron = "7 * * * *", .Enabled = true};
      all.push_back(s);
    }
    (void)store->Replace(all, "bench");
    searches = *store->List();
    std::map<std::string, saved::State> states;
    for (const auto& s : searches) {
      saved::State one;
      one.LastRun = t - absl::Minutes(23);
      for (int r = 0; r < 20; ++r) one.Runs.push_back(saved::Run{.At = t - absl::Hours(r), .Via = "schedule", .Count = r});
      states[s.ID] = one;
    }
    (void)state::Put(*st, saved::kStateDoc, states);
    saved::Options o;
    o.Store = store;
    o.Runner = std::make_shared<quickRunner>();
    o.Logger = logx::New(std::make_shared<logx::MemorySink>(), "text");
    o.Now = [this] { return t; };
    sched = saved::New(o);
    sched->Tick(base::Context::Background(), t);  // the first tick: states read, nothing missed
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void Tick_Idle500(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) f.sched->Tick(base::Context::Background(), f.t);
}
BENCHMARK(Tick_Idle500)->Unit(benchmark::kMillisecond);

void Store_List500(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->List());
}
BENCHMARK(Store_List500)->Unit(benchmark::kMillisecond);

void Record_Run500(benchmark::State& state) {
  auto& f = F();
  const saved::Search& s = f.searches[0];
  for (auto _ : state) {
    auto r = f.sched->RunNow(base::Context::Background(), s, saved::Actor{.User = "ann"});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(Record_Run500)->Unit(benchmark::kMillisecond);

void Update_Doc500(benchmark::State& state) {
  auto& f = F();
  int n = 0;
  for (auto _ : state) {
    auto st = state::UpdateJSON<std::map<std::string, saved::State>>(
        *f.st, saved::kStateDoc, [&](std::map<std::string, saved::State>& m) {
          m["s0"].LastCount = ++n;
          return base::kOk;
        });
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(Update_Doc500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
