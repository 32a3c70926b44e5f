// The configuration history's export plus secret scan of a large
// configuration (500 inputs, 500 dashboards, 1,000 saved searches, 200
// lookups of 100 KiB and 2,000 detections in a files state store) against
// reading the same documents with List/Read and parsing them with
// nlohmann::json. The export runs once a minute on every engine; the goal is
// at least 0.5x the bare read-and-parse rate. Prints the rate at the end;
// Pair/ExportThenReadAndParse runs the two in turns.
//
//   build/bench/confgit_export_bench
#include <benchmark/benchmark.h>

#include "bench/die.h"
#include "bench/interleave.h"

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include <fmt/format.h>

#include "internal/confgit/export.h"
#include "internal/confgit/scan.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

// Joins one(0) to one(n-1) into a JSON array, with the separator before every element but the
// first: two elements give "[a,\nb]", and n = 0 gives "[]".
std::string List(int n, const std::function<std::string(int)>& one) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ",\n" : "") + one(i);
  return out + "]";
}

// The store is filled once, by the lambda that runs on the first call; later calls return the same
// one, so all rows read identical documents. dir is constructed before store and so outlives it at
// exit.
state::Store& Fixture() {
  static benchfix::TempDir dir("confgit-bench");
  static std::unique_ptr<state::Files> store = [] {
    auto s = state::OpenFiles(dir.path());
    if (!s) benchfix::Die("failed");
    // A document that can't be written ends the run, as a smaller configuration would make the
    // rates meaningless.
    auto put = [&](const std::string& name, const std::string& data) {
      if (!(*s)->Write(name, data, "*")) benchfix::Die("failed");
    };
    // The sourcetypes repeat after 20 inputs: in-25 gets app:5.
    put("inputs.json", List(500, [](int i) {
          return fmt::format(
              R"({{"id":"in-{}","kind":"hec","index":"main","sourcetype":"app:{}","token":"enc:v1:x","tokens":[{{"id":"t{}","name":"a","secret":"enc:v1:y"}}]}})",
              i, i % 20, i);
        }));
    put("dashboards.json", List(500, [](int i) {
          return fmt::format(
              R"({{"id":"dash-{}","title":"Dashboard {}","panels":[{{"query":"index=main | stats count by host","viz":"bar"}},{{"query":"index=web status>=500 | timechart count","viz":"line"}}],"updated_at":"2026-01-01T00:00:00Z","updated_by":"ann"}})",
              i, i);
        }));
    put("searches.json", List(1000, [](int i) {
          return fmt::format(
              R"({{"id":"s-{}","name":"Search {}","query":"index=auth action=failure | stats count by user","alert":{{"schedule":"*/5 * * * *","actions":[{{"kind":"webhook","url":"enc:v1:z"}},{{"kind":"email","to":["ops@example.com"]}}]}},"updated_at":"x","updated_by":"ann"}})",
              i, i);
        }));
    // The text's own length serves as the row number, so each host is different: the header is 16
    // bytes, which makes the first row web-16,team-2,site-1. The loop stops at the first row that
    // reaches 102,400 bytes, so the file may run over by part of a row.
    std::string csv = "host,owner,site\n";
    while (csv.size() < 100 * 1024)
      csv += fmt::format("web-{},team-{},site-{}\n", csv.size(), csv.size() % 7, csv.size() % 3);
    // bytes is the real length of the CSV, and the names lk0 to lk199 match the lookups/lk0.csv to
    // lookups/lk199.csv written next.
    put("lookups.json", List(200, [&](int i) {
          return fmt::format(R"({{"name":"lk{}","bytes":{},"rows":1000,"description":"hosts"}})", i,
                             csv.size());
        }));
    // The same text goes into all 200 files, about 20 MB together, which makes the lookups by far
    // the largest part of the store.
    for (int i = 0; i < 200; ++i) put(fmt::format("lookups/lk{}.csv", i), csv);
    // Each detection is a document of its own, unlike the lists above, so this loop decides most
    // of the number of separate reads.
    for (int i = 0; i < 2000; ++i) {
      put(fmt::format("detections/d{}.json", i),
          fmt::format(
              R"({{"id":"d{}","title":"Detection {}","level":"high","query":"index=auth | where count > 10","tags":["attack.t1110"],"updated_at":"x"}})",
              i, i));
    }
    // s holds a unique_ptr, which can't be copied, so ownership is moved out to the static.
    return std::move(*s);
  }();
  return *store;
}

// Filled by RateReporter and read by main; 0 means the row has not run. Both values are in the
// rows' own time unit, milliseconds, which the ratio cancels out.
double export_ns = 0, read_ns = 0;

void BM_ExportAndScan(benchmark::State& state) {
  auto& store = Fixture();
  for (auto _ : state) {
    auto tree = confgit::Export(store);
    if (!tree) state.SkipWithError(tree.error().message().c_str());
    auto refused = confgit::Scan(*tree);
    benchmark::DoNotOptimize(refused);
  }
}

// Lists the names anew in each pass, then reads every document, so the listing is part of the
// reference time as well.
void BM_ReadAndParse(benchmark::State& state) {
  auto& store = Fixture();
  for (auto _ : state) {
    auto names = store.List("");
    for (const auto& name : *names) {
      auto doc = store.Read(name);
      // The lookups' CSV files are not JSON and would make parse throw, so they are only read.
      if (name.ends_with(".json")) {
        auto v = nlohmann::json::parse(doc->data);
        benchmark::DoNotOptimize(v);
      } else {
        benchmark::DoNotOptimize(doc->data);
      }
    }
  }
}

// The two halves apart, to see which one to work on.
void BM_ExportOnly(benchmark::State& state) {
  auto& store = Fixture();
  for (auto _ : state) benchmark::DoNotOptimize(confgit::Export(store));
}

void BM_ScanOnly(benchmark::State& state) {
  // Exported once, before the loop, so that only the scan is timed.
  auto tree = confgit::Export(Fixture());
  for (auto _ : state) benchmark::DoNotOptimize(confgit::Scan(*tree));
}

BENCHMARK(BM_ExportAndScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanOnly)->Unit(benchmark::kMillisecond);

void BM_Pair(benchmark::State& state) {
  auto& store = Fixture();
  // Both sides repeat the bodies of BM_ExportAndScan and BM_ReadAndParse; a change to one of those
  // belongs here too, or the pair measures something else.
  orvanel::bench::RunPair(
      state, "Export and Scan/read and parse",
      [&] {
        auto tree = confgit::Export(store);
        // Returning here ends this side before the missing tree is used.
        if (!tree) return state.SkipWithError(tree.error().message().c_str());
        benchmark::DoNotOptimize(confgit::Scan(*tree));
      },
      [&] {
        auto names = store.List("");
        for (const auto& name : *names) {
          auto doc = store.Read(name);
          if (name.ends_with(".json")) {
            benchmark::DoNotOptimize(nlohmann::json::parse(doc->data));
          } else {
            benchmark::DoNotOptimize(doc->data);
          }
        }
      },
      {.warmup = 1, .alternate = true});
}
BENCHMARK(BM_Pair)->Name("Pair/ExportThenReadAndParse")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

// Prints the usual console table and also keeps the times of the two rows that main compares. The
// function names must match exactly, so renaming either benchmark function without changing the
// strings here would drop the final line.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_name.function_name == "BM_ExportAndScan") export_ns = r.GetAdjustedRealTime();
      if (r.run_name.function_name == "BM_ReadAndParse") read_ns = r.GetAdjustedRealTime();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A filter on the command line can leave out either row; its time is then still 0 and no ratio
  // is printed.
  if (export_ns > 0 && read_ns > 0) {
    // A rate is the inverse of a time, so the read time goes on top: 50 ms to read and 100 ms to
    // export print 0.50x.
    std::printf("export+scan rate / read+parse rate: %.2fx\n",
                read_ns / export_ns);
  }
  benchmark::Shutdown();
}
