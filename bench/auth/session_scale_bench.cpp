// What making a session (the sign-in's own step after the password check)
// costs with 100 and with 100,000 live sessions already kept in the data
// folder, written there as an earlier start of the engine left them. The
// goal: the two within 1.1x of each other. CPU time per sign-in.
//
//   build/bench/session_scale_bench
//   build/bench/session_scale_bench --benchmark_filter=/100$   (the smallest size)
//
// Signin/<live> makes one session per iteration on a store opened over the
// folder (after the engine's sweep learnt the sessions); Sweep/<live> is
// that background sweep itself, for reference. Pair/SigninLargeThenSmall
// makes sessions with 100,000 kept and with 100 in turns and prints the
// ratio to quote (bench/interleave.h); Pair/SigninLargeThenSmall/ClickHouse
// does the same with the sessions on the ClickHouse state store (the same
// documents copied there as `store migrate` copies them, then swept as at a
// start, the sweep's time printed), on the wall clock, as most of a write's
// work is then the server's; Signin/ClickHouse/<live> is one of its sides
// alone, to profile.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/clickhouse_fixture.h"
#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/auth/store.h"
#include "internal/state/clickhouse.h"
#include "internal/state/files.h"
#include "internal/state/storecmd.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

// A data folder holding `live` session documents of one account.
struct Folder {
  benchfix::TempDir dir{"session-bench"};
  explicit Folder(int live) {
    auto store = std::move(*auth::Open(dir.path()));
    if (!store->CreateUser("ann", "", "user", "correct-horse-battery", false)) benchfix::Die("failed");
    auto secret = store->CreateSession("ann", "192.0.2.1", "bench");
    const std::string hash = auth::hashSecret(*secret);
    std::ifstream in(dir.path() + "/" + auth::sessionDoc(hash));
    const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = doc.find(hash);
    for (int i = 1; i < live; ++i) {
      // Written as plain files: a copy of the one real document under another hash.
      const std::string h = fmt::format("{:064x}", i);
      std::string text = doc;
      text.replace(at, hash.size(), h);
      std::ofstream(dir.path() + "/" + auth::sessionDoc(h)) << text;
    }
  }
};

void BM_Signin(benchmark::State& state) {
  Folder folder(static_cast<int>(state.range(0)));
  auto store = std::move(*auth::Open(folder.dir.path()));
  store->SweepSessions();
  for (auto _ : state) {
    auto secret = store->CreateSession("ann", "192.0.2.1", "bench");
    if (!secret) state.SkipWithError(secret.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Signin)->Name("Signin")->Arg(100)->Arg(100000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_Sweep(benchmark::State& state) {
  Folder folder(static_cast<int>(state.range(0)));
  auto store = std::move(*auth::Open(folder.dir.path()));
  for (auto _ : state) store->SweepSessions();
}
// A sign-in with 100,000 kept and one with 100, in turns, 200 of each a
// round. A session is a file written, timed on this thread's CPU clock as
// the rows are.
void BM_Pair(benchmark::State& state) {
  Folder large(100000), small(100);
  auto big = std::move(*auth::Open(large.dir.path()));
  auto few = std::move(*auth::Open(small.dir.path()));
  big->SweepSessions();
  few->SweepSessions();
  auto signin = [&](auth::Store& store) {
    auto secret = store.CreateSession("ann", "192.0.2.1", "bench");
    if (!secret) state.SkipWithError(secret.error().message().c_str());
  };
  orvanel::bench::RunPair(
      state, "signin 100000 kept/100 kept", [&] { signin(*big); }, [&] { signin(*few); }, 200,
      orvanel::bench::PairClock::kThreadCPU);
}
BENCHMARK(BM_Pair)->Name("Pair/SigninLargeThenSmall")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

// A folder's documents on the ClickHouse state store, in a database of their own.
struct OnClickHouse {
  benchfix::ClickHouse* ch;
  std::string db;
  std::unique_ptr<state::ClickHouse> st;
  std::unique_ptr<auth::Store> accounts;
  OnClickHouse(benchfix::ClickHouse* c, int live) : ch(c), db(testutil::UniqueName(fmt::format("session_bench_{}_", live))) {
    Folder folder(live);
    auto ctx = base::Context::Background();
    auto quit = [](const std::string& why) { benchfix::Die(why); };
    if (!ch->client->Exec(ctx, fmt::format("CREATE DATABASE IF NOT EXISTS `{}`", db))) quit("no database");
    auto opened = state::OpenClickHouse(ctx, *ch->client, db, std::chrono::milliseconds(2000));
    if (!opened) quit(opened.error().message());
    st = std::move(*opened);
    auto files = std::move(*state::OpenFiles(folder.dir.path()));
    if (auto copied = state::CopyAndVerify(*files, *st, "clickhouse", [](std::string_view) {}); !copied) {
      quit(copied.error().message());
    }
    // The engine's sweep learns them as it does at a start, reading them in
    // batches; it is timed for the row's note.
    accounts = std::move(*auth::OpenStore(*st));
    const auto from = std::chrono::steady_clock::now();
    accounts->SweepSessions();
    std::fprintf(stderr, "session_scale_bench: sweep of %d sessions on ClickHouse: %.0f ms\n", live,
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count());
  }
  ~OnClickHouse() {
    accounts.reset();
    (void)st->Close();
    (void)ch->client->Exec(base::Context::Background(), fmt::format("DROP DATABASE IF EXISTS `{}`", db));
  }
};

void BM_PairClickHouse(benchmark::State& state) {
  benchfix::ClickHouse* ch = benchfix::OpenClickHouseOrExit();
  OnClickHouse large(ch, 100000), small(ch, 100);
  auto signin = [&](auth::Store& store) {
    auto secret = store.CreateSession("ann", "192.0.2.1", "bench");
    if (!secret) state.SkipWithError(secret.error().message().c_str());
  };
  orvanel::bench::RunPair(
      state, "signin on ClickHouse 100000 kept/100 kept", [&] { signin(*large.accounts); },
      [&] { signin(*small.accounts); }, 50, orvanel::bench::PairClock::kWall);
}
// One side of the pair alone, for a profile of it: sign-ins with `live`
// sessions kept on ClickHouse.
void BM_SigninClickHouse(benchmark::State& state) {
  benchfix::ClickHouse* ch = benchfix::OpenClickHouseOrExit();
  OnClickHouse kept(ch, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto secret = kept.accounts->CreateSession("ann", "192.0.2.1", "bench");
    if (!secret) state.SkipWithError(secret.error().message().c_str());
  }
}
BENCHMARK(BM_SigninClickHouse)
    ->Name("Signin/ClickHouse")
    ->Arg(100)
    ->Arg(100000)
    ->Iterations(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_PairClickHouse)
    ->Name("Pair/SigninLargeThenSmall/ClickHouse")
    ->Unit(benchmark::kMillisecond)
    ->Apply(orvanel::bench::PairRows);

BENCHMARK(BM_Sweep)->Name("Sweep")->Arg(100)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
