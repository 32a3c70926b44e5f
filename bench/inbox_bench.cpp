// The inbox store over 10,000 items on the files backend.
//
//   build/bench/inbox_bench --benchmark_counters_tabular=true
//
// References in the same run: Stat/Loop lists "inbox/items/" and stats every
// name, the least a listing that checks its cache can do (Items/Warm against
// it: goal 1.5x; SharedItems/Warm is the same listing without copying the
// records out). Change/Alone and Change/WhileListing report the p99 of one
// Change in microseconds (counter p99_us; goal: while listing at most 2x
// alone). Record/ThirtyEntities files a 30-user firing (25 items and "other
// entities", recurring after the first round) against Items/Warm (goal 2x).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/inbox/change.h"
#include "internal/inbox/record.h"
#include "internal/inbox/store.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;
constexpr int kItems = 10000;

struct Fixture {
  testutil::TempDir dir{"inbox-bench"};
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
      if (!store->writeItem("", it)) std::abort();
    }
    if (!st->Write(inbox::kSeqDoc, fmt::format("{{\"item\":{}}}", kItems), "*")) std::abort();
    if (!store->Items()) std::abort();  // warms the cache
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

void changeLoop(benchmark::State& state, bool listing) {
  auto& f = fixture();
  std::atomic<bool> stop{false};
  std::jthread lister;
  if (listing) {
    lister = std::jthread([&] {
      while (!stop) benchmark::DoNotOptimize(f.store->Items());
    });
  }
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    int64_t id = 10 * (1 + n++ % 100);  // open items
    auto t0 = std::chrono::steady_clock::now();
    auto r = f.store->Change(id, "bench", inbox::Change{.Comment = fmt::format("note {}", n)});
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count());
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  stop = true;
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}

void BM_Change_Alone(benchmark::State& state) { changeLoop(state, false); }
BENCHMARK(BM_Change_Alone)->Iterations(400)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Change_WhileListing(benchmark::State& state) { changeLoop(state, true); }
BENCHMARK(BM_Change_WhileListing)->Iterations(400)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Record_ThirtyEntities(benchmark::State& state) {
  auto& f = fixture();
  inbox::NewFiring firing{.Rule = "spray", .Title = "Password spray", .Severity = "high"};
  firing.Indexes = std::vector<std::string>{"auth"};
  firing.Columns = {"user", "src_ip"};
  for (int i = 0; i < 30; ++i) {
    firing.Rows.push_back({{"user", json::Value(fmt::format("s{}", i))},
                           {"src_ip", json::Value("10.9.9.9")},
                           {"index", json::Value("auth")}});
  }
  firing.MaxOpen = 5000;
  for (auto _ : state) {
    inbox::Recorded out;
    if (auto st = f.store->Record(firing, &out); !st) state.SkipWithError(st.error().message().c_str());
    if (out.Items.size() != 26) state.SkipWithError("not 26 items");
  }
}
BENCHMARK(BM_Record_ThirtyEntities)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
