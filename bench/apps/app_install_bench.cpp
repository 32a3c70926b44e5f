// App installs against the same objects written one by one through the same
// stores, on a files state store in a fresh data directory each:
//   - an app of 50 sourcetypes, 50 dashboards and 100 saved searches
//     installed, then installed again (every step an update);
//   - the direct writes: SaveSourcetype, Create of each dashboard and search.
// Goal: the install at least 0.5x the direct writes' objects per second (2x
// their time or less), each run in turns (Pair/InstallThenDirect,
// Pair/ReinstallThenDirect, 5 rounds).
//
//   build/bench/app_install_bench
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <absl/time/clock.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/apps/builtin.h"
#include "internal/apps/manager.h"
#include "internal/dashboard/store.h"
#include "internal/ingest/library/entry.h"
#include "internal/ingest/store.h"
#include "internal/saved/store.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

using namespace orvanel;

namespace {

struct Engine {
  benchfix::TempDir dir{"app-bench"};
  std::shared_ptr<state::Store> st;
  std::shared_ptr<ingest::Store> ingest;
  std::shared_ptr<dashboard::Store> dashboards;
  std::shared_ptr<saved::Store> saved;
  apps::Manager m;

  Engine() {
    st = std::shared_ptr<state::Store>(std::move(*state::OpenFiles(dir.path())));
    (void)st->Write(saved::kSeededDoc, "{\"version\": 99}\n", state::kAnyVersion);
    ingest = std::shared_ptr<ingest::Store>(ingest::NewStoreOn(st.get(), dir.path()));
    dashboards = std::make_shared<dashboard::Store>(st);
    std::array<uint8_t, secrets::kKeySize> raw;
    raw.fill(3);
    saved = std::shared_ptr<saved::Store>(std::move(*saved::OpenStore(st.get(), secrets::Key::FromBytes(raw))));
    m.St = st;
    m.Sourcetypes = apps::SourcetypesOf(ingest);
    m.Dashboards = apps::DashboardsOf(dashboards);
    m.Searches = apps::SearchesOf(saved);
  }
};

apps::App big() {
  const apps::App& okta = *apps::Builtin("okta");
  apps::App a = okta;
  a.Name = "bench";
  a.Connectors.clear();
  a.Sourcetypes.clear();
  a.Dashboards.clear();
  a.Searches.clear();
  const ingest::library::Entry* base = ingest::library::Find("okta-system");
  for (const auto& e : ingest::library::Loaded()) {
    if (e.Sourcetype.Name == "okta:system") base = &e;
  }
  for (int i = 0; i < 50; ++i) {
    apps::SourcetypeEntry s{.Entry = *base};
    s.Entry.Sourcetype.Name = fmt::format("bench:st{}", i);
    s.Entry.Shipped = false;
    s.Entry.Sourcetype.Library.reset();
    a.Sourcetypes.push_back(std::move(s));
    dashboard::Dashboard d = okta.Dashboards[0].clone();
    d.ID = fmt::format("bench-{}", i);
    a.Dashboards.push_back(std::move(d));
  }
  for (int i = 0; i < 100; ++i) {
    saved::Search s = okta.Searches[i % 2];
    s.ID = fmt::format("bench-search-{}", i);
    s.Title = fmt::format("Bench search {}", i);
    a.Searches.push_back(std::move(s));
  }
  auto st = a.Check("");
  if (!st) {
    fmt::print(stderr, "the bench app: {}\n", st.error().message());
    std::exit(1);
  }
  return a;
}

// The same objects written one by one through the same stores.
void directWrites(const apps::App& app, Engine& e) {
  for (const auto& s : app.Sourcetypes) {
    auto st = s.Entry.Sourcetype;
    st.Library.reset();
    if (!e.ingest->SaveSourcetype(st)) std::exit(2);
  }
  for (auto d : app.Dashboards) {
    d.Owner = "ann";
    if (!e.dashboards->Create(d)) std::exit(2);
  }
  for (auto s : app.Searches) {
    s.Owner = "ann";
    if (!e.saved->Create(s)) std::exit(2);
  }
}

void installOnce(const apps::App& app, Engine& e, bool again) {
  auto r = e.m.Install(app, "ann", {.Kind = "file", .Publisher = "Bench"});
  if (!r || (again ? r->Updated.size() : r->Created.size()) != 200) {
    fmt::print(stderr, "install: {}\n", r ? "not all written" : r.error().message());
    std::exit(3);
  }
}

const apps::App& App() {
  static const apps::App a = big();
  return a;
}

// In turns, each side on a fresh data directory made before it, untimed:
// the install (then, with again, the install over it) against the direct
// writes. The time's ratio is the inverse of the objects per second's.
void Pair(benchmark::State& state, bool again) {
  const apps::App& app = App();
  std::unique_ptr<Engine> ours, ref;
  orvanel::bench::RunPair(
      state, again ? "re-install/direct writes" : "install/direct writes",
      orvanel::bench::WithReset([&] { installOnce(app, *ours, again); },
                                [&] {
                                  ours = std::make_unique<Engine>();
                                  if (again) installOnce(app, *ours, false);
                                }),
      orvanel::bench::WithReset([&] { directWrites(app, *ref); }, [&] { ref = std::make_unique<Engine>(); }),
      {.warmup = 1, .alternate = true});
}
void BM_Install(benchmark::State& state) { Pair(state, false); }
void BM_Reinstall(benchmark::State& state) { Pair(state, true); }
BENCHMARK(BM_Install)->Name("Pair/InstallThenDirect")->Unit(benchmark::kMillisecond)->Iterations(orvanel::bench::PairRounds(5))->UseRealTime();
BENCHMARK(BM_Reinstall)->Name("Pair/ReinstallThenDirect")->Unit(benchmark::kMillisecond)->Iterations(orvanel::bench::PairRounds(5))->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
