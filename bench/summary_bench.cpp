// Summary creation and deletion on the ClickHouse stand-in against the same
// four statements sent straight through the client, and use counting from
// 16 threads against an uncontended counter.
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

#include "internal/ch/client.h"
#include "internal/chsql/builder.h"
#include "internal/schema/events.h"
#include "internal/state/files.h"
#include "internal/summary/summary.h"

namespace {

using namespace orvanel;

// Times statements sent to a ClickHouse server and the cost of in-memory use counting. One Stand,
// built at the first S() call, owns the client, a database named after the process id and a
// directory for state; its Manager() works on that same client and database. The two statement
// rows test S().client before they touch the manager, and report an error when it is empty. The
// counting rows use a manager and a counter of their own, so they run without a server.
const base::Context& Ctx() {
  static const base::Context c = base::Context::Background();
  return c;
}

struct Stand {
  std::optional<ch::Client> client;
  std::string db = fmt::format("summary_bench_{}", getpid());
  std::string dir = fmt::format("/tmp/summary_bench_{}", getpid());

  Stand() {
    const char* url = std::getenv("ORVANEL_TEST_CLICKHOUSE");
    if (!url || !*url) return;
    auto c = ch::Client::Open(url, "");
    if (!c) return;
    const char* user = std::getenv("ORVANEL_TEST_CLICKHOUSE_USER");
    const char* pw = std::getenv("ORVANEL_TEST_CLICKHOUSE_PASSWORD");
    // An unset or empty user becomes "default"; an unset password becomes the empty one.
    client = c->As(user && *user ? user : "default", pw ? pw : "");
    (void)client->Exec(Ctx(), "DROP DATABASE IF EXISTS " + chsql::Quote(db));
    // Results are dropped here, so a statement that fails leaves client set and shows up only
    // through the rows' own calls.
    for (const auto& st : schema::Statements(db)) (void)client->Exec(Ctx(), st);
    (void)client->Exec(Ctx(), "CREATE DATABASE IF NOT EXISTS " + chsql::Quote(db));
  }
  ~Stand() {
    if (client) (void)client->Exec(Ctx(), "DROP DATABASE IF EXISTS " + chsql::Quote(db));
    std::filesystem::remove_all(dir);
  }
  summary::Manager* Manager() {
    // Built after the Stand is complete, so it is destroyed first: the manager is gone before
    // ~Stand drops the database and removes dir. The static belongs to the function, not the
    // object, so it keeps the first caller's this.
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

const summary::Request kRequest{.Name = "bench", .Query = "index=web | stats count by status", .Span = "5m"};

void BM_CreateDelete(benchmark::State& state) {
  if (!S().client) return state.SkipWithError("ORVANEL_TEST_CLICKHOUSE is not set");
  auto* m = S().Manager();
  // Each iteration deletes what it created, so the same request can be created again under the
  // same name.
  for (auto _ : state) {
    auto s = m->Create(Ctx(), "alice", "alice", kRequest);
    if (!s) return state.SkipWithError(s.error().message().c_str());
    auto d = m->Delete(Ctx(), s->ID);
    if (!d) return state.SkipWithError(d.error().message().c_str());
  }
}
BENCHMARK(BM_CreateDelete)->Unit(benchmark::kMillisecond)->UseRealTime();

// The table, the view and two drops, their texts made once.
void BM_FourStatements(benchmark::State& state) {
  if (!S().client) return state.SkipWithError("ORVANEL_TEST_CLICKHOUSE is not set");
  auto* m = S().Manager();
  auto shape = m->Check("alice", kRequest);
  if (!shape) return state.SkipWithError(shape.error().message().c_str());
  summary::Summary s;
  // A fixed ID keeps the texts the same in each iteration; the drops at the end of a round free
  // the names for the next.
  s.ID = "00000bench";
  s.Query = s.ExpandedQuery = kRequest.Query;
  s.Span = kRequest.Span;
  s.Indexes = shape->Indexes;
  s.Keys = shape->Keys;
  s.Mode = "view";
  const std::string table = *m->tableStatement(s);
  const std::string view = *m->viewStatement(s, absl::Now() + absl::Hours(1));
  const auto drops = m->dropStatements(s);
  for (auto _ : state) {
    // drops[1] is left out to keep the row at four statements, and the list must hold at least
    // three.
    for (const auto* sql : {&table, &view, &drops[0], &drops[2]}) {
      if (auto st = S().client->Exec(Ctx(), *sql); !st) return state.SkipWithError(st.error().message().c_str());
    }
  }
}
BENCHMARK(BM_FourStatements)->Unit(benchmark::kMillisecond)->UseRealTime();

summary::Manager& Counting() {
  static summary::Manager m;
  return m;
}

void BM_Used(benchmark::State& state) {
  // Read once per thread, so the clock stays out of the timed loop.
  const absl::Time t = absl::Now();
  for (auto _ : state) Counting().Used("00c0ffee42", t);
}
// Iterations count per thread: 1000000 / 16 = 62500 each, and 16 * 62500 gives the same million as
// BM_Counter.
BENCHMARK(BM_Used)->Threads(16)->Iterations(1000000 / 16)->UseRealTime();

void BM_Counter(benchmark::State& state) {
  static std::mutex mu;
  static int64_t n = 0;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    // Keeps the compiler from folding the increments into one addition.
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_Counter)->Iterations(1000000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
