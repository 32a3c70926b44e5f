// A store migration from files to ClickHouse (StoreMigrate: engine.env,
// both backends, copy, verify, switch, audit) against state::CopyAndVerify of
// the same two stores, and against one JSONEachRow INSERT of the same rows
// with curl, in one run. Needs the stand-in (ORVANEL_TEST_CLICKHOUSE as in
// the integration tests). ORVANEL_BENCH_DOCS documents (5,000) of 1 KB to
// 200 KB, log-uniform. Goals: at most 1.1x CopyAndVerify, 3x the INSERT;
// each run in turns too (Pair/MigrateThen*, 3 rounds).
//
//   ORVANEL_TEST_CLICKHOUSE=http://127.0.0.1:8123 build/bench/store_migrate_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hostpaths/paths.h"
#include "internal/install/statestore.h"
#include "internal/json/json.h"
#include "internal/state/clickhouse.h"
#include "internal/state/files.h"
#include "internal/state/storecmd.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;
namespace fs = std::filesystem;
const base::Context bg = base::Context::Background();

// Unset and empty both give def. Text that does not start with a number reads as 0 through atoll,
// not as def.
int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : def;
}

void Must(const base::Status& st) {
  if (!st) {
    benchfix::Die(st.error().message());
  }
}

struct Fixture {
  // Declared before p, which is built from its path: members are initialised in the order of their
  // declaration.
  benchfix::TempDir root{"store-migrate-bench"};
  hostpaths::Paths p{root.path()};
  std::optional<ch::Client> client = testutil::StandIn();
  std::string rows;  // the JSONEachRow body of the same documents

  Fixture() {
    if (!client) return;
    fs::create_directories(p.Etc());
    // A xorshift generator with a fixed seed, so each run with the same document count writes the
    // same sizes and bytes. Its state must not be zero, or it would return zero for ever.
    uint64_t x = 88172645463325252ull;
    auto next = [&] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
    int64_t docs = EnvInt("ORVANEL_BENCH_DOCS", 5000), bytes = 0;
    for (int64_t i = 0; i < docs; ++i) {
      // u lies in [0, 1), so size runs from 1,024 up to just under 204,800 bytes, with equal
      // weight for equal ratios: u = 0 gives 1,024 and u = 0.5 gives 14,481.
      double u = static_cast<double>(next() % 1000000) / 1000000.0;
      size_t size = static_cast<size_t>(1024.0 * std::pow(200.0, u));
      // The opening takes 6 bytes and the closing 2, so filling up to size - 2 makes the body
      // exactly size bytes. The 63 letters hold no quote or backslash, so nothing needs an escape.
      std::string body = "{\"v\":\"";
      while (body.size() + 2 < size) body.push_back(kLetters[next() % 63]);
      body += "\"}";
      std::string name = fmt::format("bench/d{:02d}/doc{:05d}.json", i % 32, i);
      std::string path = p.EngineData() + "/" + name;
      fs::create_directories(fs::path(path).parent_path());
      Must(fsutil::WriteAtomic(path, body, 0640, {.sync = false}));
      // The body goes in as a quoted JSON string, because the data column is a String and must
      // receive the document's text, not a nested object. One object a line, as JSONEachRow reads
      // it.
      rows += fmt::format("{{\"name\":{},\"version\":1,\"deleted\":0,\"data\":{}}}\n", *json::Marshal(name),
                          *json::Marshal(body));
      bytes += static_cast<int64_t>(size);
    }
    std::fprintf(stderr, "%lld documents, %.1f MiB\n", static_cast<long long>(docs), bytes / 1048576.0);
    Must(fsutil::WriteAtomic(root.path() + "/rows.json", rows, 0600, {.sync = false}));
  }
  // Puts back the state before a migration; the documents stay as the constructor wrote them. SYNC
  // makes the server finish the drop before it answers, so the cleanup does not run into the timed
  // part and the database can be created again at once.
  void Reset() {
    Must(fsutil::WriteAtomic(p.EngineEnv(), "ORVANEL_STORE=files\n", 0640));
    Must(client->Exec(bg, "DROP DATABASE IF EXISTS orvanel_meta SYNC"));
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// Seconds of the last run of each row; 0 means not run and a negative value a failure. The pairs
// do not write here.
double migrate = 0, copy = 0, insert = 0;

// Each side once, from the fixture put back (untimed); its seconds, or a
// negative number for a failure (its message in why).
double migrateOnce(Fixture& f, std::string& why) {
  f.Reset();
  std::ostringstream out;
  install::Log log(&out);
  install::Sys sys(&log, true);
  auto start = std::chrono::steady_clock::now();
  auto [m, st] = install::StoreMigrate(bg, f.root.path(), sys, "clickhouse", false, false, &*f.client, "cli:bench");
  // The comma operator: why is filled and the function returns -1.
  if (!st) return why = st.error().message(), -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double copyOnce(Fixture& f, std::string& why) {
  f.Reset();
  // Opening both stores counts, and so does Close below, since the end is read after it.
  auto start = std::chrono::steady_clock::now();
  auto files = state::OpenFiles(f.p.EngineData());
  auto ch = state::OpenClickHouse(bg, *f.client, state::kMetaDatabase, state::ClickHouseOptions{});
  if (!files || !ch) benchfix::Die("failed");
  auto c = state::CopyAndVerify(**files, **ch, "clickhouse", nullptr);
  (void)(*ch)->Close();
  if (!c) return why = c.error().message(), -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double insertOnce(Fixture& f, std::string& why) {
  std::string url = std::getenv("ORVANEL_TEST_CLICKHOUSE");
  const char* user = std::getenv("ORVANEL_TEST_CLICKHOUSE_USER");
  const char* pw = std::getenv("ORVANEL_TEST_CLICKHOUSE_PASSWORD");
  f.Reset();
  Must(f.client->Exec(bg, "CREATE DATABASE orvanel_meta"));
  Must(f.client->Exec(bg, "CREATE TABLE orvanel_meta.documents (name String, version UInt64, deleted UInt8, "
                          "data String CODEC(ZSTD(3))) ENGINE = ReplacingMergeTree(version) ORDER BY name"));
  // --data-binary keeps the line breaks between rows, and --fail turns an HTTP error status into a
  // non-zero exit, which is all that is checked below. The response body is thrown away.
  std::string cmd = fmt::format(
      "curl -sS -o /dev/null --fail -u '{}:{}' --data-binary @'{}/rows.json' "
      "'{}/?query=INSERT%20INTO%20orvanel_meta.documents%20FORMAT%20JSONEachRow'",
      user && *user ? user : "default", pw ? pw : "", f.root.path(), url);
  // Includes the start of the shell and of curl, beside the request itself.
  auto start = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return why = "curl failed", -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A row of one side, its seconds kept in out for the line at the end.
void Row(benchmark::State& state, double (*once)(Fixture&, std::string&), double& out) {
  auto& f = F();
  if (!f.client) return state.SkipWithError("ORVANEL_TEST_CLICKHOUSE is not set");
  for (auto _ : state) {
    std::string why;
    out = once(f, why);  // times itself, its reset left out
    if (out < 0) return state.SkipWithError(why.c_str());
    // With UseManualTime the library reports this value, not the loop's own time, which would
    // include Reset.
    state.SetIterationTime(out);
  }
}
void BM_StoreMigrate(benchmark::State& state) { Row(state, migrateOnce, migrate); }
void BM_CopyAndVerify(benchmark::State& state) { Row(state, copyOnce, copy); }
void BM_CurlInsert(benchmark::State& state) { Row(state, insertOnce, insert); }

// The migration against each reference in turns (3 rounds).
void Pair(benchmark::State& state, const char* what, double (*ref)(Fixture&, std::string&)) {
  auto& f = F();
  if (!f.client) return state.SkipWithError("ORVANEL_TEST_CLICKHOUSE is not set");
  // Turns a side into a callable that returns milliseconds, or -1 with the reason on stderr. once
  // is captured by value because the callable outlives this call's parameter.
  auto side = [&](double (*once)(Fixture&, std::string&)) {
    return orvanel::bench::Reported([&f, once] {
      std::string why;
      const double s = once(f, why);
      if (s < 0) std::fprintf(stderr, "store_migrate_bench: %s\n", why.c_str());
      return s < 0 ? -1.0 : s * 1e3;
    });
  };
  orvanel::bench::RunPair(state, what, side(migrateOnce), side(ref), {.alternate = true});
}
void BM_PairCopy(benchmark::State& state) { Pair(state, "store migrate/CopyAndVerify", copyOnce); }
void BM_PairInsert(benchmark::State& state) { Pair(state, "store migrate/one curl INSERT", insertOnce); }

BENCHMARK(BM_StoreMigrate)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();
BENCHMARK(BM_CopyAndVerify)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();
BENCHMARK(BM_CurlInsert)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();
BENCHMARK(BM_PairCopy)->Name("Pair/MigrateThenCopyAndVerify")->Iterations(orvanel::bench::PairRounds(3))->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PairInsert)->Name("Pair/MigrateThenCurlInsert")->Iterations(orvanel::bench::PairRounds(3))->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A filter that leaves a row out keeps its figure at 0 and a failure makes it negative; either
  // way no ratio is printed. For example, 2.2 s against 2.0 s prints 1.10x.
  if (migrate > 0 && copy > 0 && insert > 0) {
    std::printf("store migrate %.2fs, CopyAndVerify %.2fs: %.2fx; one curl INSERT %.2fs: %.2fx\n",
                migrate, copy, migrate / copy, insert, migrate / insert);
  }
  (void)F().client->Exec(bg, "DROP DATABASE IF EXISTS orvanel_meta SYNC");
  return 0;
}
