// A pair measured in turns: ours, then the reference, round after round in
// one benchmark row, each side timed alone on the steady clock. On a shared
// machine the load moves between rows run one after the other, and with them
// a ratio of two rows; in turns, both sides meet the same load. Each round's
// ratio is kept, and the row ends with one line, the figure to quote:
//
//   ratio decode/simdjson events 100000: 1.02x (p25-p75 0.97-1.08, 15 rounds)
//
// the ratio of the two sides' medians and the 25th-75th percentiles of the
// rounds' own ratios (bench/smoke looks for it in every benchmark that
// includes this header). A pair is a row of its own, beside the rows of each
// side:
//
//   void BM_Pair(benchmark::State& state) {
//     orvanel::bench::RunPair(state, "decode/simdjson", [&] { ours(); }, [&] { ref(); });
//   }
//   BENCHMARK(BM_Pair)->Apply(orvanel::bench::PairRows);
//
// PairRows gives it ORVANEL_BENCH_ROUNDS rounds (15 unless set; bench/smoke
// sets 3) as its iterations, whatever --benchmark_min_time says. A pair done
// on the calling thread alone is timed by its CPU clock (PairClock), and its
// line says so: "(p25-p75 0.97-1.08, 15 rounds, CPU time)".
//
// A side is a callable, or one of three wrappers:
//   WithReset(run, reset)  reset() runs before every call of run(), untimed:
//                          a side that changes what it works on (a start that
//                          plans jobs, an import that adds rules) starts each
//                          call from the same state.
//   OnThreads(n, fn)       fn(thread) on n threads at once, started together
//                          each call; its time is the wall clock's from the
//                          start to the last one's end. The threads are made
//                          once for the row, outside the time. fn returns
//                          false for a failure (state is not for its threads),
//                          which ends the row with an error.
//   Reported(fn)           fn() does the work and returns the milliseconds it
//                          took by its own measure (another process timing
//                          itself, say), negative for a failure.
// A pair with a threaded or a reported side is timed on the wall clock
// whatever it asks.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/percentile.h"
#include "bench/ratio_line.h"

namespace orvanel::bench {

// What a side's time is. The wall clock for work that waits on another
// process (a query to ClickHouse); the calling thread's CPU time for work
// done on it alone, which a busy machine leaves nearly as it is where it
// stretches the wall time of whichever side it preempts.
enum class PairClock { kWall, kThreadCPU };

inline void PairRows(benchmark::internal::Benchmark* b) {
  b->Iterations(PairRounds())->UseRealTime();
}

// A side whose every call starts from a state put back by reset, untimed.
template <class Run, class Reset>
struct ResetSide {
  Run run;
  Reset reset;
};
template <class Run, class Reset>
ResetSide<std::decay_t<Run>, std::decay_t<Reset>> WithReset(Run&& run, Reset&& reset) {
  return {std::forward<Run>(run), std::forward<Reset>(reset)};
}

// A side run by n threads at once, fn(i) on thread i.
template <class Fn>
struct ThreadSide {
  int n;
  Fn fn;
};
template <class Fn>
ThreadSide<std::decay_t<Fn>> OnThreads(int n, Fn&& fn) {
  return {n, std::forward<Fn>(fn)};
}

// A side that times itself.
template <class Fn>
struct ReportedSide {
  Fn fn;
};
template <class Fn>
ReportedSide<std::decay_t<Fn>> Reported(Fn&& fn) {
  return {std::forward<Fn>(fn)};
}

namespace pair_detail {

template <class T>
struct IsReset : std::false_type {};
template <class R, class S>
struct IsReset<ResetSide<R, S>> : std::true_type {};
template <class T>
struct IsReported : std::false_type {};
template <class F>
struct IsReported<ReportedSide<F>> : std::true_type {};
template <class T>
struct IsThreads : std::false_type {};
template <class F>
struct IsThreads<ThreadSide<F>> : std::true_type {};

// n threads that wait for a call, each run its part of it, and wait again;
// Call returns when the last is done.
class Gang {
 public:
  explicit Gang(int n, std::function<bool(int)> fn) : fn_(std::move(fn)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this, i] { Loop(i); });
  }
  ~Gang() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    go_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Gang(const Gang&) = delete;
  Gang& operator=(const Gang&) = delete;

  // False when a thread's part failed.
  bool Call() {
    std::unique_lock lock(mu_);
    running_ = static_cast<int>(threads_.size());
    failed_ = false;
    ++call_;
    go_.notify_all();
    done_.wait(lock, [&] { return running_ == 0; });
    return !failed_;
  }

 private:
  void Loop(int i) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        go_.wait(lock, [&] { return quit_ || call_ != seen; });
        if (quit_) return;
        seen = call_;
      }
      const bool ok = fn_(i);
      std::lock_guard lock(mu_);
      if (!ok) failed_ = true;
      if (--running_ == 0) done_.notify_one();
    }
  }

  std::function<bool(int)> fn_;
  std::mutex mu_;
  std::condition_variable go_, done_;
  uint64_t call_ = 0;  // guarded by mu_
  int running_ = 0;    // guarded by mu_
  bool quit_ = false;  // guarded by mu_
  bool failed_ = false;  // guarded by mu_
  std::vector<std::thread> threads_;
};

// What RunPair keeps of a side for the row: the side, and its threads.
template <class Side>
struct Runner {
  using Plain = std::remove_cv_t<Side>;
  Side& side;
  std::unique_ptr<Gang> gang;

  explicit Runner(Side& s) : side(s) {
    if constexpr (IsThreads<Plain>::value) {
      gang = std::make_unique<Gang>(s.n, [&s](int i) {
        if constexpr (std::is_same_v<decltype(s.fn(i)), bool>) {
          return s.fn(i);
        } else {
          s.fn(i);
          return true;
        }
      });
    }
  }
  // Milliseconds of reps calls, by now(), the resets left out.
  template <class Now>
  double Time(benchmark::State& state, int reps, Now& now) {
    if constexpr (IsReset<Plain>::value) {
      double spent = 0;
      for (int i = 0; i < reps && !state.error_occurred(); ++i) {
        side.reset();
        const double t0 = now();
        side.run();
        spent += now() - t0;
      }
      return spent;
    } else if constexpr (IsReported<Plain>::value) {
      double spent = 0;
      for (int i = 0; i < reps; ++i) {
        const double ms = side.fn();
        if (ms < 0) {
          state.SkipWithError("a side of the pair failed");
          break;
        }
        spent += ms;
      }
      return spent;
    } else if constexpr (IsThreads<Plain>::value) {
      const double t0 = now();
      for (int i = 0; i < reps; ++i) {
        if (!gang->Call()) {
          state.SkipWithError("a thread of the pair failed");
          break;
        }
      }
      return now() - t0;
    } else {
      const double t0 = now();
      for (int i = 0; i < reps; ++i) side();
      return now() - t0;
    }
  }
};

}  // namespace pair_detail

// How a pair is run. reps: calls of each side a round (a side of
// microseconds runs many, its time the mean of those, so that a round is
// long enough for the clock and short enough for the load to stay the same
// across it). warmup: untimed rounds first (a process's first call pays for
// its page faults and cold caches: the answer decode's first took two to
// five times its next). alternate: every other round runs the reference first,
// so that what one side leaves behind (caches, the allocator's free lists)
// falls on both.
struct PairOptions {
  int reps = 1;
  PairClock clock = PairClock::kWall;
  int warmup = 0;
  bool alternate = false;
};

// One round per iteration of state. The row's time is a round's; its
// counters each side's median milliseconds and the ratio of the medians.
// `what` names the pair in the line, ours first ("decode/simdjson events").
// A side that fails calls state.SkipWithError; the row then ends, with no line.
template <class Ours, class Ref>
PairSpread RunPair(benchmark::State& state, const std::string& what, Ours&& ours, Ref&& ref, PairOptions opt) {
  using OursSide = std::remove_reference_t<Ours>;
  using RefSide = std::remove_reference_t<Ref>;
  using pair_detail::IsReported;
  using pair_detail::IsThreads;
  using O = std::remove_cv_t<OursSide>;
  using R = std::remove_cv_t<RefSide>;
  constexpr bool wall = IsThreads<O>::value || IsThreads<R>::value || IsReported<O>::value || IsReported<R>::value;
  const PairClock clock = wall ? PairClock::kWall : opt.clock;
  auto now = [clock] {
    if (clock == PairClock::kWall) {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
  };
  const int reps = std::max(opt.reps, 1);
  pair_detail::Runner<OursSide> a_side(ours);
  pair_detail::Runner<RefSide> b_side(ref);
  for (int w = 0; w < opt.warmup; ++w) {
    (void)a_side.Time(state, 1, now);
    if (state.error_occurred()) return {};
    (void)b_side.Time(state, 1, now);
    if (state.error_occurred()) return {};
  }
  std::vector<double> a, b;
  size_t round = 0;
  for (auto _ : state) {
    const bool ref_first = opt.alternate && round++ % 2 == 1;
    if (ref_first) {
      b.push_back(b_side.Time(state, reps, now) / reps);
      if (state.error_occurred()) return {};
    }
    a.push_back(a_side.Time(state, reps, now) / reps);
    if (state.error_occurred()) return {};
    if (!ref_first) {
      b.push_back(b_side.Time(state, reps, now) / reps);
      if (state.error_occurred()) return {};
    }
  }
  PairSpread s = Spread(a, b);
  s.cpu = clock == PairClock::kThreadCPU;
  state.counters["ours_ms"] = s.ours_ms;
  state.counters["ref_ms"] = s.ref_ms;
  state.counters["ratio"] = s.ratio;
  // Above the row, which the console prints when the run ends.
  std::printf("%s\n", RatioLine(what, s).c_str());
  std::fflush(stdout);
  return s;
}

template <class Ours, class Ref>
PairSpread RunPair(benchmark::State& state, const std::string& what, Ours&& ours, Ref&& ref, int reps = 1,
                   PairClock clock = PairClock::kWall) {
  return RunPair(state, what, std::forward<Ours>(ours), std::forward<Ref>(ref), PairOptions{.reps = reps, .clock = clock});
}

}  // namespace orvanel::bench
