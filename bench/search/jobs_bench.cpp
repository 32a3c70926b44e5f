// Search jobs, three figures, each against a reference of the same run:
//  1. Jobs/CreateWait: POST /api/v1/jobs with "wait_s" 10 for
//     `index=web | stats count by host`, against Search/Sync, POST
//     /api/search of the same search (goal: at most 1.3x).
//  2. Jobs/Dispatch: with the slot held and 100 jobs queued, the time from
//     a slot's release to the next job's run function starting (the mean
//     over the chain of 100; "first_us" is the first, woken by the waiting
//     thread), against Thread/StartAndSignal, starting a thread that signals
//     back (goal: at most 2x).
//  3. Manager/Submit, Manager/Get, Manager/List with 1000 jobs held:
//     operations per second.
// Pair/CreateWaitThenSync runs the first pair in turns,
// Pair/DispatchThenThreadStart the second.
//
//   build/bench/jobs_bench   (the stand-in of $ORVANEL_TEST_CLICKHOUSE, or one
//                             started here)
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/engine_fixture.h"
#include "bench/interleave.h"
#include "internal/jobs/jobs.h"
#include "internal/testutil/deadline.h"

namespace {

using namespace orvanel;
using Clock = std::chrono::steady_clock;

benchfix::Engine& engine() {
  static benchfix::Engine* e = [] {
    auto* x = new benchfix::Engine("jobs_bench");
    x->Insert(benchfix::Events(50000, "web"));
    return x;
  }();
  return *e;
}

constexpr const char* kQuery = R"("query":"index=web | stats count by host","earliest":"-48h","latest":"now")";

void BM_SearchSync(benchmark::State& state) {
  auto& e = engine();
  for (auto _ : state) {
    auto a = e.Call("POST", "/api/search", std::string("{") + kQuery + "}");
    if (a.status != 200) benchfix::Die(fmt::format("search {}: {}", a.status, a.body.substr(0, 300)));
    benchmark::DoNotOptimize(a.body);
  }
}
BENCHMARK(BM_SearchSync)->Name("Search/Sync")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JobsCreateWait(benchmark::State& state) {
  auto& e = engine();
  for (auto _ : state) {
    auto a = e.Call("POST", "/api/v1/jobs", std::string("{") + kQuery + R"(,"wait_s":10})");
    if (a.status != 200 || a.body.find(R"("state":"done")") == std::string::npos) {
      benchfix::Die(fmt::format("job {}: {}", a.status, a.body.substr(0, 300)));
    }
    benchmark::DoNotOptimize(a.body);
  }
}
BENCHMARK(BM_JobsCreateWait)->Name("Jobs/CreateWait")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pair(benchmark::State& state) {
  auto& e = engine();
  orvanel::bench::RunPair(
      state, "POST /api/v1/jobs with wait_s/POST /api/search",
      [&] {
        auto a = e.Call("POST", "/api/v1/jobs", std::string("{") + kQuery + R"(,"wait_s":10})");
        if (a.status != 200 || a.body.find(R"("state":"done")") == std::string::npos) {
          benchfix::Die(fmt::format("job {}: {}", a.status, a.body.substr(0, 300)));
        }
      },
      [&] {
        auto a = e.Call("POST", "/api/search", std::string("{") + kQuery + "}");
        if (a.status != 200) benchfix::Die(fmt::format("search {}: {}", a.status, a.body.substr(0, 300)));
      },
      {.warmup = 1, .alternate = true});
}
BENCHMARK(BM_Pair)->Name("Pair/CreateWaitThenSync")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

// ---- dispatch ----

// A manager of one slot, held, with 100 jobs queued at each round.
class DispatchRig {
 public:
  static constexpr int kQueued = 100;
  DispatchRig() {
    limits::Limits l;
    l.Concurrency = 1;
    l.PerUser = 1;
    l.PerAdmin = 1;
    limiter_ = limits::New(l.WithDefaults(limits::Defaults()));
    jobs::Config c;
    c.Limiter = limiter_;
    c.Run = [this](const base::Context&, const jobs::Job&) -> base::Result<std::any> {
      auto t = Clock::now();
      {
        std::lock_guard lock(mu_);
        started_.push_back(t);
        // The slot goes back right after the return.
        returned_.push_back(Clock::now());
      }
      cv_.notify_all();
      return std::any(1);
    };
    m_ = jobs::New(std::move(c));
  }
  // The slot held and the jobs queued, untimed.
  void Prepare() {
    // The last job of the previous round may still hold the slot.
    held_ = limiter_->TryAcquire(nullptr, {.ID = "held", .User = "other"});
    for (testutil::Deadline d; !held_ && d.Before();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      held_ = limiter_->TryAcquire(nullptr, {.ID = "held", .User = "other"});
    }
    if (!held_) benchfix::Die("slot");
    {
      std::lock_guard lock(mu_);
      started_.clear();
      returned_.clear();
    }
    // Only this round's jobs are held.
    for (const auto& s : m_->List("")) m_->Delete(s.ID);
    for (int i = 0; i < kQueued; ++i) {
      if (!m_->Submit("q", std::any(i), std::chrono::seconds(1), {.User = "u" + std::to_string(i % 4), .JobsCap = 1000})) {
        benchfix::Die("submit");
      }
    }
  }
  // Releases the slot; the mean seconds from a job's return to the next
  // one's start, and in first those from the release to the first start.
  double Chain(double* first) {
    auto release = Clock::now();
    (*held_)->Release();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_.size() == size_t{kQueued}; });
    double gaps = 0;
    for (int i = 1; i < kQueued; ++i) gaps += std::chrono::duration<double>(started_[i] - returned_[i - 1]).count();
    if (first) *first = std::chrono::duration<double>(started_[0] - release).count();
    return gaps / (kQueued - 1);
  }

 private:
  std::shared_ptr<limits::Limiter> limiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> started_, returned_;
  std::shared_ptr<jobs::Manager> m_;
  base::Result<std::shared_ptr<limits::Slot>> held_ = base::Fail("not held");
};

void BM_Dispatch(benchmark::State& state) {
  DispatchRig rig;
  double first_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.Prepare();
    state.ResumeTiming();
    double first = 0;
    state.SetIterationTime(rig.Chain(&first));
    first_total += first;
  }
  state.counters["first_us"] = first_total / double(state.iterations()) * 1e6;
}
BENCHMARK(BM_Dispatch)->Name("Jobs/Dispatch")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);

// Seconds from a thread's start to its signal reaching the starter.
double threadStartAndSignal() {
  std::mutex mu;
  std::condition_variable cv;
  bool up = false;
  auto t0 = Clock::now();
  Clock::time_point t1;
  std::thread t([&] {
    {
      std::lock_guard lock(mu);
      t1 = Clock::now();
      up = true;
    }
    cv.notify_one();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return up; });
  }
  t.join();
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_ThreadStartAndSignal(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(threadStartAndSignal());
}
BENCHMARK(BM_ThreadStartAndSignal)->Name("Thread/StartAndSignal")->UseManualTime()->Unit(benchmark::kMicrosecond);

// The dispatch and the thread start in turns: a round's chain of 100 against
// the mean of 100 thread starts.
void BM_DispatchPair(benchmark::State& state) {
  DispatchRig rig;
  orvanel::bench::RunPair(
      state, "jobs dispatch/thread start and signal",
      orvanel::bench::Reported([&] {
        rig.Prepare();
        return rig.Chain(nullptr) * 1e3;
      }),
      orvanel::bench::Reported([&] {
        double sum = 0;
        for (int i = 0; i < DispatchRig::kQueued; ++i) sum += threadStartAndSignal();
        return sum / DispatchRig::kQueued * 1e3;
      }),
      {.warmup = 1, .alternate = true});
}
BENCHMARK(BM_DispatchPair)->Name("Pair/DispatchThenThreadStart")->Unit(benchmark::kMicrosecond)->Apply(orvanel::bench::PairRows);

// ---- the manager with 1000 jobs held ----

struct Held {
  std::shared_ptr<jobs::Manager> m;
  std::vector<std::string> ids;
  Held() {
    limits::Limits l;
    l.Concurrency = 64;
    l.PerUser = 64;
    l.PerAdmin = 64;
    jobs::Config c;
    c.Limiter = limits::New(l.WithDefaults(limits::Defaults()));
    c.Run = [](const base::Context&, const jobs::Job&) -> base::Result<std::any> { return std::any(1); };
    m = jobs::New(std::move(c));
    for (int i = 0; i < 1000; ++i) {
      auto j = m->Submit("index=web", std::any(i), std::chrono::hours(1), owner(i));
      if (!j) benchfix::Die("submit");
      ids.push_back((*j)->ID);
    }
    for (const auto& id : ids) m->Wait(base::Context::Background(), id);
  }
  static jobs::Owner owner(int i) { return {.User = "u" + std::to_string(i % 10), .JobsCap = 1000}; }
};

Held& held() {
  static Held* h = new Held;
  return *h;
}

void BM_Submit(benchmark::State& state) {
  auto& h = held();
  int i = 0;
  for (auto _ : state) {
    // With 1000 held, each submission drops the oldest finished job.
    auto j = h.m->Submit("index=web", std::any(i), std::chrono::hours(1), Held::owner(i));
    if (!j) benchfix::Die("submit");
    state.PauseTiming();
    h.m->Wait(base::Context::Background(), (*j)->ID);
    state.ResumeTiming();
    ++i;
  }
}
BENCHMARK(BM_Submit)->Name("Manager/Submit");

void BM_Get(benchmark::State& state) {
  auto& h = held();
  std::vector<std::string> ids;
  for (const auto& s : h.m->List("")) ids.push_back(s.ID);
  size_t i = 0;
  for (auto _ : state) {
    auto [s, found] = h.m->Get(ids[i++ % ids.size()]);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Get)->Name("Manager/Get");

void BM_List(benchmark::State& state) {
  auto& h = held();
  std::string user = state.range(0) ? "u3" : "";
  for (auto _ : state) {
    auto all = h.m->List(user);
    benchmark::DoNotOptimize(all);
  }
  state.SetLabel(user.empty() ? "every account (1000)" : "one account (100)");
}
BENCHMARK(BM_List)->Name("Manager/List")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
