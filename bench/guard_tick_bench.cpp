// One tick of the resource guard, alone and with 8 threads asking Halted as
// every ingest request does. The prober swings a disk between ok and
// critical, so every tick publishes a new hold. Goal: the tick with readers
// within 1.1x the tick alone.
//
//   build/bench/guard_tick_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "internal/guard/guard.h"
#include "internal/logx/logx.h"

namespace {

using namespace orvanel;

struct swinging : guard::Prober {
  mutable std::atomic<int> n{0};
  guard::Sample Sample(const base::Context&, base::Time now) const override {
    const int64_t total = int64_t(100) << 30;
    const int64_t used = (n++ % 2 ? 95 : 50) * (int64_t(1) << 30);
    return {.At = now,
            .FS = {{.Key = "d1", .Mount = "/data", .Total = total, .Used = used, .Avail = total - used}},
            .Memory = {.Total = total, .Available = total / 2, .Source = "host"}};
  }
};

// The halts and resumptions are logged every tick: measured, not printed.
struct discard : logx::Sink {
  void Write(std::string_view) override {}
};

void tick(benchmark::State& state, int readers) {
  swinging prober;
  guard::Options o;
  o.Prober = &prober;
  o.Logger = std::make_shared<logx::Logger>(std::make_shared<discard>(), false, logx::Level::kDebug);
  auto g = guard::New(std::move(o));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> asked{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < readers; ++i) {
    ts.emplace_back([&] {
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        benchmark::DoNotOptimize(g->Halted());
        ++n;
      }
      asked += n;
    });
  }
  auto ctx = base::Context::Background();
  for (auto _ : state) g->Tick(ctx);
  stop = true;
  for (auto& t : ts) t.join();
  state.counters["halted_calls"] = benchmark::Counter(double(asked.load()), benchmark::Counter::kIsRate);
}

void BM_TickAlone(benchmark::State& state) { tick(state, 0); }
BENCHMARK(BM_TickAlone)->MinTime(2.0)->UseRealTime();

void BM_TickWith8Readers(benchmark::State& state) { tick(state, 8); }
BENCHMARK(BM_TickWith8Readers)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
