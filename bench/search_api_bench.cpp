// Admission: TryAcquire and Release of the search limiter from 10 threads,
// against a plain mutex lock and unlock.
//
//   build/bench/search_api_bench
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/limits/limiter.h"

namespace {

using namespace orvanel;

// Ten threads share one limiter, built by whichever thread calls first, and time taking a slot and
// giving it back; the second benchmark does the same with a bare mutex around a counter, as the
// floor to compare with.
limits::Limiter& limiter() {
  static limits::Limiter l([] {
    limits::Limits x;
    x.Concurrency = 1000;
    x.PerUser = 1000;
    return x;
  }());
  return l;
}

void BM_AcquireRelease(benchmark::State& state) {
  limits::Limiter& l = limiter();
  std::string id = "t" + std::to_string(state.thread_index());
  int64_t refused = 0;
  for (auto _ : state) {
    limits::Search s;
    s.ID = id;
    // Ten threads fall on five users, so threads 3 and 8 both ask as u3.
    s.User = "u" + std::to_string(state.thread_index() % 5);
    auto slot = l.TryAcquire(nullptr, std::move(s));
    if (slot) {
      (*slot)->Release();
    } else {
      ++refused;
    }
  }
  // The library sums a plain counter over the threads.
  state.counters["refused"] = double(refused);
}
BENCHMARK(BM_AcquireRelease)->Threads(10);

void BM_MutexPair(benchmark::State& state) {
  static std::mutex mu;
  static int64_t n = 0;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_MutexPair)->Threads(10);

}  // namespace

BENCHMARK_MAIN();
