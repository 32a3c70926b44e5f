// Summary creation and deletion on the ClickHouse stand-in against the same
// four statements sent straight through the client, and use counting from
// 16 threads against an uncontended counter. Pair/CreateDeleteThenFour and
// Pair/UsedThenCounter run each against its reference in turns and print the
// ratios to quote (bench/interleave.h).
//
//   ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:PORT build/bench/summary_bench
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include <absl/time/clock.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/ch/client.h"
#include "internal/chsql/builder.h"
#include "internal/schema/events.h"
#include "internal/state/files.h"
#include "internal/summary/summary.h"

namespace {

using namespace orvanel;

const base::Context& Ctx() {
  static const base::Context c = base::Context::Background();
  return c;
}

struct Stand {
  std::optional<ch::Client> client;
  std::string db = testutil::UniqueName("summary_bench_");
  benchfix::TempDir folder{"summary-bench"};
  std::string dir = folder.path();

  // Leaves client empty when there is no URL or Open fails; the rows that need the server test it
  // and skip. The schema is created first so that the summaries' queries have events to read from.
  Stand() {
    const char* url = std::getenv("ORVANEL_TEST_CLICKHOUSE");
    if (!url || !*url) return;
    auto c = ch::Client::Open(url, "");
    if (!c) return;
    const char* user = std::getenv("ORVANEL_TEST_CLICKHOUSE_USER");
    const char* pw = std::getenv("ORVANEL_TEST_CLICKHOUSE_PASSWORD");
    client = c->As(user && *user ? user : "default", pw ? pw : "");
    (void)client->Exec(Ctx(), "DROP DATABASE IF EXISTS " + chsql::Quote(db));
    for (const auto& st : schema::Statements(db)) (void)client->Exec(Ctx(), st);
    (void)client->Exec(Ctx(), "CREATE DATABASE IF NOT EXISTS " + chsql::Quote(db));
  }
  // The database is dropped while client and db still exist, since members are destroyed after
  // this body. The manager is already gone by then: its static is completed after the stand's, and
  // statics are destroyed in reverse.
  ~Stand() {
    if (client) (void)client->Exec(Ctx(), "DROP DATABASE IF EXISTS " + chsql::Quote(db));
  }
  summary::Manager* Manager() {
    // One manager for the process, made at the first call. It is given client as it stands then,
    // so callers test client before they come here.
    static std::unique_ptr<summary::Manager> m = [this] {
      auto out = std::make_unique<summary::Manager>();
      out->State = std::shared_ptr<state::Store>(std::move(*state::OpenFiles(dir)));
      out->Client = client;
      out->Database = db;
      out->Logger = nullptr;
      return out;
    }();
    return m.get();
  }
};

Stand& S() {
  static Stand s;
  return s;
}

// Used by both sides, so the four statements are built from the same query and span as the summary
// they are compared with.
const summary::Request kRequest{.Name = "bench", .Query = "index=web | stats count by status", .Span = "5m"};

bool CreateDelete(benchmark::State& state);

void BM_CreateDelete(benchmark::State& state) {
  if (!S().client) return state.SkipWithError("ORVANEL_TEST_CLICKHOUSE is not set");
  for (auto _ : state) {
    if (!CreateDelete(state)) return;
  }
}
BENCHMARK(BM_CreateDelete)->Unit(benchmark::kMillisecond)->UseRealTime();

// The table, the view and two drops of a summary like the manager's, their
// texts made once; empty with the error set on state when they cannot be.
std::vector<std::string> FourStatements(benchmark::State& state) {
  auto* m = S().Manager();
  auto shape = m->Check("alice", kRequest);
  if (!shape) {
    state.SkipWithError(shape.error().message().c_str());
    return {};
  }
  summary::Summary s;
  // A fixed ID, so the texts are the same in every round; that works because each round drops what
  // it created before the next begins.
  s.ID = "00000bench";
  s.Query = s.ExpandedQuery = kRequest.Query;
  s.Span = kRequest.Span;
  s.Indexes = shape->Indexes;
  s.Keys = shape->Keys;
  s.Mode = "view";
  const auto drops = m->dropStatements(s);
  // The creates come before the drops. The drops are taken by position, so a change in the order
  // or number of dropStatements' results changes what is compared here.
  return {*m->tableStatement(s), *m->viewStatement(s, absl::Now() + absl::Hours(1)), drops[0], drops[2]};
}

// Stops at the first failure, so the statements after it, drops included, are not sent.
bool Send(benchmark::State& state, const std::vector<std::string>& sqls) {
  for (const auto& sql : sqls) {
    if (auto st = S().client->Exec(Ctx(), sql); !st) {
      state.SkipWithError(st.error().message().c_str());
      return false;
    }
  }
  return true;
}

bool CreateDelete(benchmark::State& state) {
  auto* m = S().Manager();
  auto s = m->Create(Ctx(), "alice", "alice", kRequest);
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return false;
  }
  auto d = m->Delete(Ctx(), s->ID);
  if (!d) {
    state.SkipWithError(d.error().message().c_str());
    return false;
  }
  return true;
}

void BM_FourStatements(benchmark::State& state) {
  if (!S().client) return state.SkipWithError("ORVANEL_TEST_CLICKHOUSE is not set");
  const auto sqls = FourStatements(state);
  if (sqls.empty()) return;
  for (auto _ : state) {
    if (!Send(state, sqls)) return;
  }
}
BENCHMARK(BM_FourStatements)->Unit(benchmark::kMillisecond)->UseRealTime();

// A summary's creation and deletion and the four statements in turns, 5 of
// each a round.
void BM_CreatePair(benchmark::State& state) {
  if (!S().client) return state.SkipWithError("ORVANEL_TEST_CLICKHOUSE is not set");
  // Built before RunPair, so that Check and the making of the texts are not timed.
  const auto sqls = FourStatements(state);
  if (sqls.empty()) return;
  // The results are dropped because both calls report a failure on state themselves.
  orvanel::bench::RunPair(
      state, "summary create and delete/four statements", [&] { (void)CreateDelete(state); },
      [&] { (void)Send(state, sqls); }, {.reps = 5, .warmup = 1});
}
BENCHMARK(BM_CreatePair)->Name("Pair/CreateDeleteThenFour")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

// A manager with no store, client or database set: it serves for Used alone. BM_Used and
// BM_UsedPair share the one instance, so its counts carry over from one to the other.
summary::Manager& Counting() {
  static summary::Manager m;
  return m;
}

void BM_Used(benchmark::State& state) {
  // Read once in each thread before the loop, so the clock's cost is left out.
  const absl::Time t = absl::Now();
  for (auto _ : state) Counting().Used("00c0ffee42", t);
}
// The iterations are per thread: 1,000,000 / 16 = 62,500, and 16 threads of those give the
// 1,000,000 of BM_Counter.
BENCHMARK(BM_Used)->Threads(16)->Iterations(1000000 / 16)->UseRealTime();

void BM_Counter(benchmark::State& state) {
  static std::mutex mu;
  static int64_t n = 0;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_Counter)->Iterations(1000000)->UseRealTime();

// 1,000,000 uses counted by 16 threads at once and as many increments of the
// uncontended counter on one, in turns.
void BM_UsedPair(benchmark::State& state) {
  std::mutex mu;
  int64_t n = 0;
  orvanel::bench::RunPair(
      state, "used from 16 threads/uncontended counter",
      orvanel::bench::OnThreads(16,
                                [](int) {
                                  const absl::Time t = absl::Now();
                                  for (int i = 0; i < 1000000 / 16; ++i) Counting().Used("00c0ffee42", t);
                                }),
      [&] {
        for (int i = 0; i < 1000000; ++i) {
          // Only one thread takes this lock, so it never waits: the figure is the bare cost of
          // lock, increment and unlock.
          std::lock_guard lock(mu);
          benchmark::DoNotOptimize(++n);
        }
      });
}
BENCHMARK(BM_UsedPair)->Name("Pair/UsedThenCounter")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
