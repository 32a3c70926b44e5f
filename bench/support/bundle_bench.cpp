// A support bundle of a host with a 60 MiB journal (ORVANEL_BENCH_BUNDLE_MIB
// otherwise) and the seventeen stores, against `tar --format=pax -czf` of the
// same files in the same run. Every line of the journal goes through the
// known-secret and credential-shape pass. Goals: at most 1.5x tar's time, and
// a peak RSS growth of at most twice the largest entry. Prints both at the end;
// Pair/BundleThenTar runs the two in turns (5 rounds), the time's figure.
//
//   build/bench/bundle_bench
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/proc/proc.h"
#include "internal/support/host/bundle.h"
#include "internal/testutil/testutil.h"
#include "bench/die.h"
#include "bench/interleave.h"
#include "bench/peak_rss.h"

namespace {

using orvanel::bench::MaxRSSKiB;

using namespace orvanel;

// Builds a host's files in a temporary directory, then times a support bundle of them and a tar of
// the same files. The names below serve twice: the fixture writes a file for each, and tarOnce
// passes each to tar, so both sides pack the same stores. Rows leave their figures in bundle_s,
// tar_s and rss_growth_kib, which main prints once all rows are done. The fixture also puts its
// own journalctl at the front of PATH, which is how the large journal stands in for the system's.
constexpr const char* kStores[] = {"inputs.json",   "sourcetypes.json", "roles.json",       "users.json",
                                   "sso.json",      "dashboards.json",  "retention.json",   "retention-state.json",
                                   "searches.json", "saved-state.json", "mail.json",        "egress.json",
                                   "lookups.json",  "agents.json",      "agent-groups.json", "agent-keys.json",
                                   "destinations.json"};

struct Fixture {
  // Declared first because p and journal are initialised from it, in the order of declaration.
  benchfix::TempDir dir{"bundle-bench"};
  hostpaths::Paths p{dir.path()};
  std::string journal = dir / "journal.txt";
  int64_t largest = 0;

  Fixture() {
    const char* mib = std::getenv("ORVANEL_BENCH_BUNDLE_MIB");
    int64_t total = (mib ? std::atoll(mib) : 60) << 20;
    std::ofstream j(journal, std::ios::binary);
    int64_t written = 0;
    // Stops at the first line that reaches total, so the journal runs over by less than one line.
    // The fields vary with i: 3661 gives the time 00:01:01, user72, 661 ms and 3661 rows.
    for (uint64_t i = 0; written < total; ++i) {
      std::string line = fmt::format(
          "2026-01-01T00:{:02d}:{:02d}+0000 host orvanel[1234]: search {} by user{} over index=main took {} ms, "
          "{} rows, status=ok url=http://127.0.0.1:8123/?query_id=q{}\n",
          (i / 60) % 60, i % 60, i, i % 97, i % 1000, i % 5000, i);
      j << line;
      written += static_cast<int64_t>(line.size());
    }
    // The bytes really written, overshoot included, since main divides the memory growth by this.
    largest = written;
    for (const char* name : kStores) {
      // EngineData() has to lie at var/lib/orvanel/engine under dir, as tarOnce names the stores
      // by that relative path.
      std::string path = p.EngineData() + "/" + name;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path) << fmt::format(R"({{"items":[{{"id":"a","name":"{}","token":"t-0123456789abcdef"}}]}})", name);
    }
    // The script compares its second argument with orvanel.service, so the unit must come second
    // on the command line; with any other order even the engine's log would be the one word
    // "quiet".
    std::string bin = dir / "bin";
    std::filesystem::create_directories(bin);
    // The engine's journal is the large one; the other units log little.
    std::ofstream(bin + "/journalctl") << "#!/bin/sh\n[ \"$2\" = orvanel.service ] && exec cat '" << journal
                                       << "'\necho quiet\n";
    ::chmod((bin + "/journalctl").c_str(), 0755);
    // bin goes in front so that its journalctl is found first; the old PATH stays behind it, as
    // the script needs cat and tarOnce needs tar.
    std::string path = bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// Each run overwrites these, so after the pair row they hold its last round, not a mean.
double bundle_s = 0, tar_s = 0;
long rss_growth_kib = 0;

// One bundle, its time in bundle_s; a failure ends the row.
void bundleOnce(benchmark::State& state, Fixture& f) {
  install::Log log;
  install::Sys sys{&log, false};
  std::string out = f.dir / "bundle.tar.gz";
  // Done before the clock starts, so each bundle is written afresh and the removal is not counted.
  std::filesystem::remove(out);
  auto start = std::chrono::steady_clock::now();
  auto made = support::Build(base::Context::Background(), {.Paths = f.p, .Parts = {"stores", "logs"}, .Out = out}, &sys);
  bundle_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!made) state.SkipWithError(made.error().message().c_str());
}

void tarOnce(benchmark::State& state, Fixture& f) {
  // With -C the names are relative to the fixture's directory. The list is complete before the
  // clock starts, but tar's process start is part of its time.
  std::vector<std::string> argv = {"tar", "--format=pax", "-czf", f.dir / "tar.tar.gz", "-C", f.dir.path(),
                                   "journal.txt"};
  for (const char* name : kStores) argv.push_back("var/lib/orvanel/engine/" + std::string(name));
  auto start = std::chrono::steady_clock::now();
  auto run = proc::Run(base::Context::Background(), argv);
  tar_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!run || !run->ok()) state.SkipWithError("tar failed");
}

void BM_Bundle(benchmark::State& state) {
  Fixture& f = F();
  // Read after F(), whose first call writes the whole journal, so that the fixture's own memory is
  // not counted as the bundle's.
  long before = MaxRSSKiB();
  for (auto _ : state) bundleOnce(state, f);
  // Set in this row alone; the pair row changes the times but not the memory figure.
  rss_growth_kib = MaxRSSKiB() - before;
}
BENCHMARK(BM_Bundle)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Tar(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) tarOnce(state, f);
}
BENCHMARK(BM_Tar)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BundleThenTar(benchmark::State& state) {
  Fixture& f = F();
  orvanel::bench::RunPair(
      state, "bundle/tar -czf", [&] { bundleOnce(state, f); }, [&] { tarOnce(state, f); }, {.alternate = true});
}
BENCHMARK(BM_BundleThenTar)
    ->Name("Pair/BundleThenTar")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orvanel::bench::PairRounds(5))
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // If a filter kept every row from running, this call builds the fixture; the times are then
  // still 0 and the ratio prints as 0.00x.
  double largest_mib = static_cast<double>(F().largest) / (1 << 20);
  fmt::print("bundle {:.2f}s, tar {:.2f}s: {:.2f}x\n", bundle_s, tar_s,
             tar_s > 0 ? bundle_s / tar_s : 0.0);
  // The growth is in KiB and the entry in MiB, hence the 1024: a growth of 92160 KiB is 90 MiB,
  // which against a 60 MiB entry is 1.50x.
  fmt::print("peak RSS growth {:.1f} MiB, largest entry {:.1f} MiB: {:.2f}x (goal at most 2x)\n",
             rss_growth_kib / 1024.0, largest_mib, rss_growth_kib / 1024.0 / largest_mib);
  return 0;
}
