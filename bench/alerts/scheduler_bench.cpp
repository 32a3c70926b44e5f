// The alert scheduler's own cost.
//
//   build/bench/scheduler_bench
//
// Tick/Idle500: one tick over 500 enabled searches of which none is due
// (hourly at minute 7, ticked at minute 30), against Store/List500, one List
// of the same store in the same run (goal: at most 1.5x; Tick/Idle500Pair
// runs the two in turns and prints their ratio).
// Record/Run500: a manual run of a search that answers at once (no alert) in
// a state of 500 searches, whose cost is its record, against Update/Doc500,
// one state::Update of a document of that size (goal: at most 1.3x;
// Record/Run500Pair in turns).
// Both on the files state store of a temporary folder; the disk's sync is in
// both sides of each ratio.
// Tick/Due8: one tick of 8 due searches ("index=main | stats count by host",
// no alert) through a runner over search::Run on the ClickHouse stand-in,
// against Search/Run8on4, the same 8 searches through search::Run on 4
// threads in the same run (goal: at most 1.15x; Tick/Due8Pair runs the two
// in turns and prints their ratio); head_ms and tail_ms are
// each side's own time before its first search starts and after its last
// ends, search_ms the mean search's own time. The stand-in of
// $ORVANEL_TEST_CLICKHOUSE, or one started here.
// Tick/Scale/N: N saved searches of which a quarter is due each minute, each
// with 20 runs of state, searches answered at once: the tick's own time per
// due search, at 500 and 5,000 (goal: under 2 ms, and no more at 5,000 than
// at 500; Tick/ScalePair runs the two sizes in turns, per due search). Run
// it alone with --benchmark_filter=Scale.
#include <benchmark/benchmark.h>

#include <absl/time/clock.h>
#include <absl/time/civil_time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <thread>

#include "bench/engine_fixture.h"
#include "bench/interleave.h"
#include "internal/logx/logx.h"
#include "internal/search/search.h"
#include "internal/saved/scheduler.h"
#include "internal/saved/store.h"
#include "internal/state/forwarding.h"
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
  benchfix::TempDir dir{"sched-bench"};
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

// The two goals above, each pair in turns.
void Tick_Idle500Pair(benchmark::State& state) {
  auto& f = F();
  bench::RunPair(
      state, "idle tick of 500/store list", [&] { f.sched->Tick(base::Context::Background(), f.t); },
      [&] { benchmark::DoNotOptimize(f.store->List()); }, {.reps = 20, .warmup = 1});
}
BENCHMARK(Tick_Idle500Pair)->Name("Tick/Idle500Pair")->Unit(benchmark::kMillisecond)->Apply(bench::PairRows);

void Record_Run500Pair(benchmark::State& state) {
  auto& f = F();
  const saved::Search& s = f.searches[0];
  int n = 0;
  bench::RunPair(
      state, "manual run's record of 500/state update",
      [&] { benchmark::DoNotOptimize(f.sched->RunNow(base::Context::Background(), s, saved::Actor{.User = "ann"})); },
      [&] {
        benchmark::DoNotOptimize(state::UpdateJSON<std::map<std::string, saved::State>>(
            *f.st, saved::kStateDoc, [&](std::map<std::string, saved::State>& m) {
              m["s0"].LastCount = ++n;
              return base::kOk;
            }));
      },
      {.reps = 5, .warmup = 1});
}
BENCHMARK(Record_Run500Pair)->Name("Record/Run500Pair")->Unit(benchmark::kMillisecond)->Apply(bench::PairRows);

// When a round of searches began and ended: the first search's start and
// the last one's end, so that a tick's own time before and after its
// searches (head_ms, tail_ms) shows apart from the searches'.
struct Span {
  std::atomic<int64_t> first{INT64_MAX}, last{0}, searching{0};
  void Reset() {
    first = INT64_MAX;
    last = 0;
    searching = 0;
  }
  int64_t Start() {
    int64_t now = absl::GetCurrentTimeNanos(), seen = first.load();
    while (now < seen && !first.compare_exchange_weak(seen, now)) {
    }
    return now;
  }
  void End(int64_t began) {
    int64_t now = absl::GetCurrentTimeNanos(), seen = last.load();
    searching += now - began;
    while (now > seen && !last.compare_exchange_weak(seen, now)) {
    }
  }
};

// Sums head and tail over a benchmark's rounds into its counters.
struct Sides {
  double head = 0, tail = 0, search = 0;
  int n = 0;
  void Add(int64_t began, const Span& sp, int64_t ended) {
    head += static_cast<double>(sp.first.load() - began) / 1e6;
    tail += static_cast<double>(ended - sp.last.load()) / 1e6;
    search += static_cast<double>(sp.searching.load()) / 8e6;
    ++n;
  }
  void Report(benchmark::State& state) const {
    if (!n) return;
    state.counters["head_ms"] = head / n;
    state.counters["tail_ms"] = tail / n;
    state.counters["search_ms"] = search / n;
  }
};

// The files store, timing each write of the run states and each append to
// their log.
class timedStore : public state::Forwarding {
 public:
  using Forwarding::Forwarding;
  base::Result<std::string> Write(std::string_view name, std::string_view data, std::string_view expected) override {
    int64_t began = absl::GetCurrentTimeNanos();
    auto v = inner_->Write(name, data, expected);
    if (name == saved::kStateDoc) {
      std::lock_guard lock(mu_);
      writes_.emplace_back(began, absl::GetCurrentTimeNanos());
    }
    return v;
  }
  base::Result<std::string> Append(std::string_view name, std::string_view data, std::string* previous) override {
    int64_t began = absl::GetCurrentTimeNanos();
    auto v = inner_->Append(name, data, previous);
    std::lock_guard lock(mu_);
    writes_.emplace_back(began, absl::GetCurrentTimeNanos());
    return v;
  }
  bool AppendsInPlace() const override { return inner_->AppendsInPlace(); }
  std::vector<std::pair<int64_t, int64_t>> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(writes_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int64_t, int64_t>> writes_;
};

// The scheduler's runner over the engine's one search path.
class searchRunner : public quickRunner {
 public:
  searchRunner(ch::Client c, std::string db, Span* span) : c_(std::move(c)), db_(std::move(db)), span_(span) {}
  base::Result<saved::Result> RunSearch(const base::Context& ctx, const saved::Search& s,
                                        const saved::Actor&) override {
    int64_t began = span_->Start();
    auto r = search::Run(ctx, c_, s.Query, options(db_));
    span_->End(began);
    if (!r) return base::Fail(std::move(r).error());
    return saved::Result{.Count = static_cast<int64_t>(r->Rows.size())};
  }
  static search::Options options(const std::string& db) {
    search::Options o;
    o.Database = db;
    o.Earliest = "-48h";
    o.Latest = "now";
    o.Limit = 1000;
    o.Indexes = {"*"};
    o.Now = absl::Now();
    return o;
  }

 private:
  ch::Client c_;
  std::string db_;
  Span* span_;
};

struct Due8 {
  benchfix::Engine e{"scheduler_bench"};
  benchfix::TempDir dir{"sched-bench-due"};
  std::shared_ptr<state::Store> st;
  std::shared_ptr<saved::Store> store;
  std::shared_ptr<saved::Scheduler> sched;
  std::shared_ptr<timedStore> timed;
  Span span;
  base::Time t = absl::FromCivil(absl::CivilMinute(2026, 5, 1, 10, 0), absl::UTCTimeZone());
  static constexpr const char* kQuery = "index=main | stats count by host";

  Due8() {
    e.Insert(benchfix::Events(50000, "main"));
    timed = std::make_shared<timedStore>(std::shared_ptr<state::Store>(std::move(*state::OpenFiles(dir.path()))));
    st = timed;
    store = std::shared_ptr<saved::Store>(std::move(*saved::OpenStore(st.get(), secrets::Key())));
    auto seeded = store->List();
    for (const auto& b : *seeded) (void)store->Delete(b.ID);
    for (int i = 0; i < 8; ++i) {
      saved::Search s;
      s.ID = "d" + std::to_string(i);
      s.Title = "due " + std::to_string(i);
      s.Owner = "ann";
      s.Query = kQuery;
      s.Schedule = saved::Schedule{.Cron = "* * * * *", .Enabled = true};
      if (!store->Create(s)) benchfix::Die("create");
    }
    saved::Options o;
    o.Store = store;
    o.Runner = std::make_shared<searchRunner>(*e.db_client, e.db(), &span);
    o.Logger = logx::New(std::make_shared<logx::MemorySink>(), "text");
    o.Now = [this] { return t; };
    sched = saved::New(o);
  }
};

Due8& due8() {
  static Due8* d = new Due8();
  return *d;
}

void Tick_Due8(benchmark::State& state) {
  auto& d = due8();
  Sides sides;
  double writes = 0, late = 0, write_ms = 0;
  d.timed->Take();
  for (auto _ : state) {
    d.t += absl::Minutes(1);
    d.span.Reset();
    int64_t began = absl::GetCurrentTimeNanos();
    d.sched->Tick(base::Context::Background(), d.t);
    sides.Add(began, d.span, absl::GetCurrentTimeNanos());
    for (auto [from, to] : d.timed->Take()) {
      writes++;
      write_ms += static_cast<double>(to - from) / 1e6;
      if (to > d.span.last.load()) late++;
    }
  }
  sides.Report(state);
  // Writes of the run states a tick, those still going when the last search
  // ended, and the mean write's time.
  state.counters["writes"] = writes / static_cast<double>(state.iterations());
  state.counters["writes_late"] = late / static_cast<double>(state.iterations());
  state.counters["write_ms"] = writes ? write_ms / writes : 0;
  auto runs = d.sched->States()["d0"].Runs;
  if (runs.empty() || !runs[0].Error.empty() || runs[0].Count != 30) benchfix::Die("the due searches did not run");
}
BENCHMARK(Tick_Due8)->Unit(benchmark::kMillisecond)->UseRealTime();

void Search_Run8on4(benchmark::State& state) {
  auto& d = due8();
  Sides sides;
  for (auto _ : state) {
    d.span.Reset();
    int64_t began = absl::GetCurrentTimeNanos();
    std::atomic<int> next{0}, bad{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
      threads.emplace_back([&] {
        while (next.fetch_add(1) < 8) {
          int64_t began = d.span.Start();
          auto r = search::Run(base::Context::Background(), *d.e.db_client, Due8::kQuery,
                               searchRunner::options(d.e.db()));
          d.span.End(began);
          if (!r || r->Rows.size() != 30) bad++;
        }
      });
    }
    for (auto& t : threads) t.join();
    sides.Add(began, d.span, absl::GetCurrentTimeNanos());
    if (bad) benchfix::Die("a search failed");
  }
  sides.Report(state);
}
BENCHMARK(Search_Run8on4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Tick/Due8 and Search/Run8on4 in turns, with their ratio.
void Tick_Due8Pair(benchmark::State& state) {
  auto& d = due8();
  bench::RunPair(
      state, "tick of 8 due/8 searches on 4 threads",
      [&] {
        d.t += absl::Minutes(1);
        d.sched->Tick(base::Context::Background(), d.t);
      },
      [&] {
        std::atomic<int> next{0}, bad{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < 4; ++w) {
          threads.emplace_back([&] {
            while (next.fetch_add(1) < 8) {
              auto r = search::Run(base::Context::Background(), *d.e.db_client, Due8::kQuery,
                                   searchRunner::options(d.e.db()));
              if (!r || r->Rows.size() != 30) bad++;
            }
          });
        }
        for (auto& t : threads) t.join();
        if (bad) state.SkipWithError("a search failed");
      });
}
BENCHMARK(Tick_Due8Pair)->Name("Tick/Due8Pair")->Unit(benchmark::kMillisecond)->Apply(bench::PairRows);

// N searches in four sets, each due one minute in four.
struct Scale {
  benchfix::TempDir dir{"sched-bench-scale"};
  std::shared_ptr<state::Store> st;
  std::shared_ptr<saved::Store> store;
  std::shared_ptr<saved::Scheduler> sched;
  base::Time t = absl::FromCivil(absl::CivilMinute(2026, 5, 1, 10, 0), absl::UTCTimeZone());

  explicit Scale(int n) {
    st = std::move(*state::OpenFiles(dir.path()));
    store = std::shared_ptr<saved::Store>(std::move(*saved::OpenStore(st.get(), secrets::Key())));
    std::vector<saved::Search> all;
    for (int i = 0; i < n; ++i) {
      saved::Search s;
      s.ID = "s" + std::to_string(i);
      s.Title = "search " + std::to_string(i);
      s.Owner = "ann";
      s.Query = "index=main | stats count by host";
      s.Schedule = saved::Schedule{.Cron = std::to_string(i % 4) + "-59/4 * * * *", .Enabled = true};
      all.push_back(s);
    }
    (void)store->Replace(all, "bench");
    std::map<std::string, saved::State> states;
    auto listed = store->List();
    for (const auto& s : *listed) {
      saved::State one;
      one.LastRun = t - absl::Minutes(4);
      for (int r = 0; r < 20; ++r) {
        one.Runs.push_back(saved::Run{.At = t - absl::Minutes(4 * (r + 1)), .Via = "schedule", .Count = r});
      }
      states[s.ID] = one;
    }
    (void)state::Put(*st, saved::kStateDoc, states);
    saved::Options o;
    o.Store = store;
    o.Runner = std::make_shared<quickRunner>();
    o.Logger = logx::New(std::make_shared<logx::MemorySink>(), "text");
    o.Now = [this] { return t; };
    sched = saved::New(o);
    sched->Tick(base::Context::Background(), t);  // states read, nothing missed
  }
};

void Tick_Scale(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Scale f(n);
  absl::Duration spent;
  for (auto _ : state) {
    f.t += absl::Minutes(1);
    base::Time start = absl::Now();
    f.sched->Tick(base::Context::Background(), f.t);
    spent += absl::Now() - start;
  }
  auto runs = f.sched->States()["s0"].Runs;
  if (runs.empty() || runs[0].At < f.t - absl::Minutes(4)) benchfix::Die("the due searches did not run");
  const double due = static_cast<double>(state.iterations()) * n / 4.0;
  state.counters["ms_per_due"] = absl::ToDoubleMilliseconds(spent) / due;
}
BENCHMARK(Tick_Scale)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The tick's time per due search at 5,000 against at 500, in turns (the
// second goal of Tick/Scale): each side one tick, reported per due search.
void Tick_ScalePair(benchmark::State& state) {
  Scale small(500), large(5000);
  auto per_due = [](Scale& f, int n) {
    return bench::Reported([&f, n] {
      f.t += absl::Minutes(1);
      const base::Time start = absl::Now();
      f.sched->Tick(base::Context::Background(), f.t);
      return absl::ToDoubleMilliseconds(absl::Now() - start) / (n / 4.0);
    });
  };
  auto l = per_due(large, 5000);
  auto s = per_due(small, 500);
  bench::RunPair(state, "tick per due search 5000/500", l, s, {.warmup = 1});
}
BENCHMARK(Tick_ScalePair)->Name("Tick/ScalePair")->Unit(benchmark::kMillisecond)->Iterations(bench::PairRounds(8))->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
