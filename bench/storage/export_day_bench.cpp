// One day of 2 M events exported, unsealed, to a directory target (export,
// read back and checked) against the same `SELECT ... FORMAT Parquet` fetched
// from the stand-in with curl into a file, then `cp` to the target, in one
// run. ORVANEL_BENCH_EXPORT_ROWS changes the count. Goal: at most 1.6x.
// Pair/ExportThenCurlAndCopy runs the two in turns (5 rounds).
//
//   build/bench/export_day_bench
#include <benchmark/benchmark.h>

#include "bench/die.h"
#include "bench/interleave.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/ch/client.h"
#include "internal/storage/export.h"
#include "standins/clickhouse/testing.h"

namespace {

using namespace orvanel;
namespace fs = std::filesystem;

const absl::Time kDay = absl::FromCivil(absl::CivilDay(2026, 3, 5), absl::UTCTimeZone());

struct Fixture {
  fs::path dir = chstandin::testing::TempDir("export-bench");
  chstandin::testing::Standin standin{dir / "ch", {"bench:pw"}};
  benchfix::Leftover stop{[this] { standin.Stop(); }};
  std::optional<ch::Client> client;
  backup::BackupTarget target{.Type = "path", .Path = (dir / "target").string()};
  std::string root = (dir / "root").string();
  int64_t rows = 0;

  Fixture() {
    fs::create_directories(dir / "ch");
    fs::create_directories(dir / "target");
    if (!standin.Start()) {
      benchfix::Die("the stand-in did not start");
    }
    client = ch::Client::Open(fmt::format("http://bench:pw@127.0.0.1:{}", standin.port()), "default").value();
    const char* n = std::getenv("ORVANEL_BENCH_EXPORT_ROWS");
    rows = n ? std::atoll(n) : 2'000'000;
    auto ctx = base::Context::Background();
    must(client->Exec(ctx, "CREATE DATABASE orvanel"));
    must(client->Exec(ctx, chstandin::testing::EventsTableStatement("orvanel")));
    // The rows spread evenly over the day: of 2,000,000, row 1,000,000 falls on second 43,199 and
    // the last on 86,398, so none crosses midnight. The date here must stay the same as kDay, or
    // the export would look at a day without these rows.
    must(client->Exec(
        ctx, fmt::format("INSERT INTO orvanel.events (_time, _indextime, index, host, source, sourcetype, _raw) "
                         "SELECT toDateTime64('2026-03-05 00:00:00', 3, 'UTC') + INTERVAL intDiv(number * 86399, {0}) "
                         "SECOND, now64(3), 'web', concat('web-', toString(number % 50)), '/var/log/app.log', 'app', "
                         "concat('user u', toString(number % 997), ' did ', toString(number % 13), ' from 10.0.', "
                         "toString(number % 251), ' status=', toString(200 + number % 5)) FROM numbers({0})",
                         rows)));
  }
  ~Fixture() {
    // The server keeps its data under dir, so it stops before the directory goes.
    standin.Stop();
    fs::remove_all(dir);
  }
  static void must(const base::Status& st) {
    if (!st) {
      benchfix::Die(st.error().message());
    }
  }
};

// Built on the first call and destroyed at exit, so a run whose filter matches no benchmark starts
// no server.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_ExportDay(benchmark::State& state) {
  auto& f = F();
  // Opened once, outside the timed loop.
  auto s = f.target.open().value();
  for (auto _ : state) {
    // Each iteration exports to the same key, and Rows carries the count the fixture inserted.
    auto got = storage::exportDay(
        base::Context::Background(), f.root, *s, nullptr, f.target, *f.client,
        {.DB = "orvanel", .Index = "web", .Start = kDay, .Key = "exports/web/2026-03-05.parquet", .Rows = f.rows});
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
  }
}

// The reference: the same day's SELECT fetched by curl, then copied.
std::string curlAndCopy(Fixture& f) {
  std::string sql = fmt::format("SELECT * FROM `orvanel`.`events` WHERE {} ORDER BY `_time` FORMAT Parquet",
                                storage::dayFilter("web", kDay));
  std::string file = (f.dir / "curl.parquet").string();
  // The quotes around the first EOF keep the shell from expanding the text: the backquotes around
  // the table name would otherwise run as commands.
  return fmt::format(
      "curl -sS --fail -u bench:pw --data-binary @- http://127.0.0.1:{}/ -o {} <<'EOF'\n{}\nEOF\n"
      "cp {} {}",
      f.standin.port(), file, sql, file, (f.dir / "target/copy.parquet").string());
}

void BM_CurlAndCopy(benchmark::State& state) {
  auto& f = F();
  std::string cmd = curlAndCopy(f);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl or cp failed");
      return;
    }
  }
}

// Real time is needed here, since the work happens in the server and in child processes, whose CPU
// time is not counted for this one.
BENCHMARK(BM_CurlAndCopy)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportDay)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pair(benchmark::State& state) {
  auto& f = F();
  auto s = f.target.open().value();
  std::string cmd = curlAndCopy(f);
  orvanel::bench::RunPair(
      state, "export of one day/curl and cp",
      [&] {
        auto got = storage::exportDay(
            base::Context::Background(), f.root, *s, nullptr, f.target, *f.client,
            {.DB = "orvanel", .Index = "web", .Start = kDay, .Key = "exports/web/2026-03-05.parquet", .Rows = f.rows});
        // Marks the benchmark as failed but cannot leave the rounds, as the return in BM_ExportDay
        // leaves its loop.
        if (!got) state.SkipWithError(got.error().message().c_str());
      },
      [&] {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl or cp failed");
      },
      {.warmup = 1, .alternate = true});
}
BENCHMARK(BM_Pair)->Name("Pair/ExportThenCurlAndCopy")->Iterations(orvanel::bench::PairRounds(5))->Unit(benchmark::kMillisecond)->UseRealTime();

class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keyed by the full row name; a later run of the same name replaces the earlier time.
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double ours = 0, ref = 0;
    for (const auto& [name, t] : times_) {
      // Compared by prefix because the library appends settings such as the iteration count to the
      // name. Both rows are in milliseconds, so the times divide directly.
      if (name.starts_with("BM_ExportDay")) ours = t;
      if (name.starts_with("BM_CurlAndCopy")) ref = t;
      if (name.starts_with("Pair/")) continue;
    }
    // The reference stays 0 when a filter left it out, and then no ratio is printed.
    if (ref > 0) fmt::print("export of one day: {:.2f} x curl and cp (rows run apart)\n", ours / ref);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  // This reporter takes the place of the default console one, so the table appears only because
  // its overrides call the base class.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
