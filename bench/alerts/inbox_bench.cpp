// The inbox store over 10,000 items on the files backend.
//
//   build/bench/inbox_bench --benchmark_counters_tabular=true
//
// References in the same run: Stat/Loop lists "inbox/items/" and stats every
// name, the least a listing that checks its cache can do (Items/Warm against
// it: goal 1.5x; Items/Pair runs the two in turns and prints their ratio;
// SharedItems/Warm is the same listing without copying the records out, the
// one the inbox's pages and the top bar's counts take, SharedItems/Pair it
// in turns with Stat/Loop). Change/Alone and Change/WhileListing report the p99 of one
// Change in microseconds (counter p99_us; goal: while listing at most 2x
// alone). Change/Interleaved takes both figures in one loop, blocks of 25
// changes with and without a listing running in turn, so that the disk's
// moods fall on both alike (counters alone_p99_us, listing_p99_us and their
// ratio; its line, the ratio of each pair of blocks' p99s). Every change adds an entry to its item, so a later repetition
// changes larger items than an earlier one. The listings running beside the
// changes count those that did not give every item (counter short_lists: 0
// on ext4; a tmpfs can leave out names being renamed over, a known fault of
// the files store there). Record/ThirtyEntities files a 30-user firing (25
// items and "other entities", recurring after the first round) against
// Items/Warm (goal 2x; Record/Pair runs the two in turns). The items live under $ORVANEL_TEST_TMP (else /tmp):
// a tmpfs there leaves out the disk and shows what the listing alone costs a
// change.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "bench/percentile.h"
#include "internal/inbox/change.h"
#include "internal/inbox/record.h"
#include "internal/inbox/store.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;
constexpr int kItems = 10000;

struct Fixture {
  benchfix::TempDir dir{"inbox-bench"};
  std::unique_ptr<state::Files> st;
  std::unique_ptr<inbox::Store> store;

  Fixture() {
    st = std::move(*state::OpenFiles(dir.path()));
    store = inbox::Store::Open(*st);
    base::Time at = absl::FromUnixMillis(1765000000000);
    for (int i = 1; i <= kItems; ++i) {
      inbox::Item it;
      it.ID = i;
      it.Key = fmt::format("rule{} {{\"user\":\"u{}\"}}", i % 50, i);
      it.Source = "alert";
      it.Rule = fmt::format("rule{}", i % 50);
      it.RuleTitle = "Failed sign-ins";
      it.Severity = "medium";
      it.Entity = {{"user", fmt::format("u{}", i)}};
      it.EntityLabel = fmt::format("user=u{}", i);
      // Mostly closed, so filing sees few open items, as in a kept inbox.
      it.Status = i % 10 == 0 ? "new" : "resolved";
      it.FirstSeen = it.LastSeen = it.CreatedAt = it.UpdatedAt = at;
      it.Count = 1;
      it.Columns = {"user", "src_ip", "action"};
      it.Rows.push_back(inbox::Row{.At = at,
                                   .Fields = {{"user", json::Value(it.EntityLabel)},
                                              {"src_ip", json::Value("10.1.2.3")},
                                              {"action", json::Value("failure")}}});
      it.Activity.push_back(inbox::Activity{.At = at, .Kind = "created", .Text = "1 row"});
      if (!store->writeItem("", it)) benchfix::Die("failed");
    }
    if (!st->Write(inbox::kSeqDoc, fmt::format("{{\"item\":{}}}", kItems), "*")) benchfix::Die("failed");
    if (!store->Items()) benchfix::Die("failed");  // warms the cache
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Stat_Loop(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto names = f.st->List(inbox::kItemsPrefix);
    for (const auto& n : *names) benchmark::DoNotOptimize(f.st->Stat(n));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_Stat_Loop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Items_Warm(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto items = f.store->Items();
    if (!items || items->size() != kItems) state.SkipWithError("listing");
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_Items_Warm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SharedItems_Warm(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto items = f.store->SharedItems();
    if (!items || items->size() != kItems) state.SkipWithError("listing");
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_SharedItems_Warm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Items/Warm and Stat/Loop in turns, with their ratio.
void BM_Items_Pair(benchmark::State& state) {
  auto& f = fixture();
  orvanel::bench::RunPair(
      state, "Items warm/Stat loop items 10000",
      [&] {
        auto items = f.store->Items();
        if (!items || items->size() != kItems) state.SkipWithError("listing");
        benchmark::DoNotOptimize(items);
      },
      [&] {
        auto names = f.st->List(inbox::kItemsPrefix);
        for (const auto& n : *names) benchmark::DoNotOptimize(f.st->Stat(n));
      });
}
BENCHMARK(BM_Items_Pair)->Name("Items/Pair")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

// The listing the inbox's pages and the top bar's counts take, in turns
// with Stat/Loop.
void BM_SharedItems_Pair(benchmark::State& state) {
  auto& f = fixture();
  orvanel::bench::RunPair(
      state, "SharedItems warm/Stat loop items 10000",
      [&] {
        auto items = f.store->SharedItems();
        if (!items || items->size() != kItems) state.SkipWithError("listing");
        benchmark::DoNotOptimize(items);
      },
      [&] {
        auto names = f.st->List(inbox::kItemsPrefix);
        for (const auto& n : *names) benchmark::DoNotOptimize(f.st->Stat(n));
      });
}
BENCHMARK(BM_SharedItems_Pair)
    ->Name("SharedItems/Pair")
    ->Unit(benchmark::kMillisecond)
    ->Apply(orvanel::bench::PairRows);

// Lists in a loop while on is set, counting the listings and those short of
// an item; idle is set while it waits, so a change can be timed with no
// listing running.
struct Lister {
  Fixture& f;
  std::atomic<bool> on{false}, stop{false}, idle{true};
  std::atomic<int64_t> lists{0}, shortLists{0};
  std::jthread thread;

  explicit Lister(Fixture& fx) : f(fx) {
    thread = std::jthread([this] {
      while (!stop) {
        if (!on) {
          idle = true;
          idle.notify_all();
          on.wait(false);
          continue;
        }
        idle = false;
        auto items = f.store->Items();
        ++lists;
        if (!items || items->size() != kItems) ++shortLists;
      }
    });
  }
  ~Lister() {
    stop = true;
    on = true;
    on.notify_all();
  }
  // Returns once a listing runs (listing) or none does.
  void set(bool listing) {
    on = listing;
    if (listing) {
      on.notify_all();
      while (idle) std::this_thread::yield();
    } else {
      // Spinning, not sleeping: a core left idle for the rest of a listing
      // comes back slow for the next changes.
      while (!idle) std::this_thread::yield();
    }
  }
};

double timedChange(benchmark::State& state, Fixture& f, int& n) {
  int64_t id = 10 * (1 + n++ % 100);  // open items
  auto t0 = std::chrono::steady_clock::now();
  auto r = f.store->Change(id, "bench", inbox::Change{.Comment = fmt::format("note {}", n)});
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  if (!r) state.SkipWithError(r.error().message().c_str());
  return us;
}

void changeLoop(benchmark::State& state, bool listing) {
  auto& f = fixture();
  Lister lister(f);
  lister.set(listing);
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) us.push_back(timedChange(state, f, n));
  lister.set(false);
  state.counters["p50_us"] = benchfix::Percentile(us, 50);
  state.counters["p99_us"] = benchfix::Percentile(us, 99);
  if (listing) {
    state.counters["lists"] = static_cast<double>(lister.lists);
    state.counters["short_lists"] = static_cast<double>(lister.shortLists);
  }
}

void BM_Change_Alone(benchmark::State& state) { changeLoop(state, false); }
BENCHMARK(BM_Change_Alone)->Iterations(400)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Change_WhileListing(benchmark::State& state) { changeLoop(state, true); }
BENCHMARK(BM_Change_WhileListing)->Iterations(400)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Change_Interleaved(benchmark::State& state) {
  auto& f = fixture();
  Lister lister(f);
  constexpr int kBlock = 25;
  std::vector<double> alone, listing;
  // Each block's changes, and each pair of blocks' p99s: a round in turns.
  std::vector<double> block, alone_p99, listing_p99;
  int n = 0, k = 0;
  for (auto _ : state) {
    bool on = k++ / kBlock % 2 == 1;
    if (k % kBlock == 1) {
      state.PauseTiming();
      lister.set(on);
      state.ResumeTiming();
    }
    const double us = timedChange(state, f, n);
    (on ? listing : alone).push_back(us);
    block.push_back(us);
    if (k % kBlock == 0) {
      (on ? listing_p99 : alone_p99).push_back(benchfix::Percentile(block, 99));
      block.clear();
    }
  }
  lister.set(false);
  std::printf("%s\n", orvanel::bench::RatioLine("inbox change while listing/alone p99",
                                                 orvanel::bench::Spread(listing_p99, alone_p99))
                          .c_str());
  state.counters["alone_p50_us"] = benchfix::Percentile(alone, 50);
  state.counters["alone_p99_us"] = benchfix::Percentile(alone, 99);
  state.counters["listing_p50_us"] = benchfix::Percentile(listing, 50);
  state.counters["listing_p99_us"] = benchfix::Percentile(listing, 99);
  state.counters["p99_ratio"] = benchfix::Percentile(listing, 99) / std::max(1.0, benchfix::Percentile(alone, 99));
  state.counters["lists"] = static_cast<double>(lister.lists);
  state.counters["short_lists"] = static_cast<double>(lister.shortLists);
}
BENCHMARK(BM_Change_Interleaved)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A firing of 30 users: 25 items and "other entities".
inbox::NewFiring thirtyEntities() {
  inbox::NewFiring firing{.Rule = "spray", .Title = "Password spray", .Severity = "high"};
  firing.Indexes = std::vector<std::string>{"auth"};
  firing.Columns = {"user", "src_ip"};
  for (int i = 0; i < 30; ++i) {
    firing.Rows.push_back({{"user", json::Value(fmt::format("s{}", i))},
                           {"src_ip", json::Value("10.9.9.9")},
                           {"index", json::Value("auth")}});
  }
  firing.MaxOpen = 5000;
  return firing;
}

void recordOnce(benchmark::State& state, Fixture& f, const inbox::NewFiring& firing) {
  inbox::Recorded out;
  if (auto st = f.store->Record(firing, &out); !st) state.SkipWithError(st.error().message().c_str());
  if (out.Items.size() != 26) state.SkipWithError("not 26 items");
}

void BM_Record_ThirtyEntities(benchmark::State& state) {
  auto& f = fixture();
  const auto firing = thirtyEntities();
  for (auto _ : state) recordOnce(state, f, firing);
}
BENCHMARK(BM_Record_ThirtyEntities)->Unit(benchmark::kMillisecond)->UseRealTime();

// Record/ThirtyEntities and Items/Warm in turns, with their ratio.
void BM_Record_Pair(benchmark::State& state) {
  auto& f = fixture();
  const auto firing = thirtyEntities();
  orvanel::bench::RunPair(
      state, "Record 30 entities/Items warm items 10000", [&] { recordOnce(state, f, firing); },
      [&] {
        auto items = f.store->Items();
        if (!items || items->size() < kItems) state.SkipWithError("listing");
        benchmark::DoNotOptimize(items);
      },
      {.warmup = 1, .alternate = true});
}
BENCHMARK(BM_Record_Pair)->Name("Record/Pair")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
