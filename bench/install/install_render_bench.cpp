// The installer's rendering of the host configuration against the plain
// operations under it, in the same run:
//
//   build/bench/install_render_bench
//
// Merge/KeepOperatorEnv and Merge/EngineEnvDrift run over an engine.env with
// 10,000 operator lines after the installer's text; Merge/SplitLines splits
// the same bytes into lines. Goal: each at most 3 times SplitLines (which
// rules out a merge that grows with the square of the lines).
// Step/ClickHouseConfig and Step/EngineConfig run the steps "ClickHouse
// configuration" and "Engine configuration" in a rehearsal tree;
// Step/WriteAtomic writes the same bytes (config.xml, users.xml, install.json
// for the first; engine.env and install.json for the second) with
// fsutil::WriteAtomic. Goal: each at most 1.5 times its WriteAtomic line.
// Pair/ThenReference/K runs each against its reference in turns (K 0 and 1
// the merges against SplitLines, 2 and 3 the steps against their
// WriteAtomic) and prints the ratio to quote (bench/interleave.h).
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/fsutil/fsutil.h"
#include "internal/install/engineenv.h"
#include "internal/install/installer.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

constexpr int64_t GiB = int64_t{1} << 30;
const base::Context bg = base::Context::Background();

std::string Ours() {
  install::Profile prof = install::Tune(8 * GiB, 4, "");
  return install::EngineEnvFile("/", "http://orvanel:x@127.0.0.1:8123", "0.0.0.0:443", "enc:v1:a", prof, "enc:v1:b",
                                prof.Search, "files");
}

std::string Installed() {
  std::string text = Ours();
  for (int i = 0; i < 10000; ++i) text += fmt::format("# note {}\nOPERATOR_SETTING_{}=value-{}\n", i, i, i);
  return text;
}

void BM_Keep(benchmark::State& state) {
  std::string ours = Ours(), installed = Installed();
  for (auto _ : state) benchmark::DoNotOptimize(install::keepOperatorEnv(installed, ours));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(installed.size()));
}
BENCHMARK(BM_Keep)->Name("Merge/KeepOperatorEnv")->Unit(benchmark::kMicrosecond);

void BM_Drift(benchmark::State& state) {
  std::string ours = Ours(), installed = Installed();
  for (auto _ : state) benchmark::DoNotOptimize(install::engineEnvDrift(installed, ours));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(installed.size()));
}
BENCHMARK(BM_Drift)->Name("Merge/EngineEnvDrift")->Unit(benchmark::kMicrosecond);

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.emplace_back(text, at, nl - at);
    at = nl + 1;
  }
  return lines;
}

void BM_Split(benchmark::State& state) {
  std::string installed = Installed();
  for (auto _ : state) benchmark::DoNotOptimize(SplitLines(installed));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(installed.size()));
}
BENCHMARK(BM_Split)->Name("Merge/SplitLines")->Unit(benchmark::kMicrosecond);

struct Tree {
  benchfix::TempDir root{"render-bench"};
  std::unique_ptr<install::Installer> in;
  Tree() {
    in = install::New("1.0.0", {.Root = root.path(), .Out = nullptr});
    in->prof = install::Tune(8 * GiB, 4, "");
    in->key = secrets::Generate();
    std::filesystem::create_directories(in->p.ClickHouseEtc());
    (void)fsutil::WriteAtomic(in->p.MasterKey(), secrets::Encode(in->key), 0440);
    (void)in->clickhouseConfig(bg);
    (void)in->engineConfig(bg);
  }
};

Tree& Shared() {
  static Tree t;
  return t;
}

void BM_CHStep(benchmark::State& state) {
  auto& t = Shared();
  for (auto _ : state) {
    if (auto st = t.in->clickhouseConfig(bg); !st) return state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_CHStep)->Name("Step/ClickHouseConfig")->Unit(benchmark::kMicrosecond);

void BM_CHWrite(benchmark::State& state) {
  auto& t = Shared();
  std::string a = *fsutil::ReadFile(t.in->p.ClickHouseConfig()), b = *fsutil::ReadFile(t.in->p.ClickHouseUsers()),
              c = *fsutil::ReadFile(t.in->p.State());
  std::string dir = t.root / "plain";
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    (void)fsutil::WriteAtomic(dir + "/config.xml", a, 0640);
    (void)fsutil::WriteAtomic(dir + "/users.xml", b, 0640);
    (void)fsutil::WriteAtomic(dir + "/install.json", c, 0600);
  }
}
BENCHMARK(BM_CHWrite)->Name("Step/ClickHouseConfig/WriteAtomic")->Unit(benchmark::kMicrosecond);

void BM_EnvStep(benchmark::State& state) {
  auto& t = Shared();
  for (auto _ : state) {
    if (auto st = t.in->engineConfig(bg); !st) return state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_EnvStep)->Name("Step/EngineConfig")->Unit(benchmark::kMicrosecond);

void BM_EnvWrite(benchmark::State& state) {
  auto& t = Shared();
  std::string a = *fsutil::ReadFile(t.in->p.EngineEnv()), c = *fsutil::ReadFile(t.in->p.State());
  std::string dir = t.root / "plain";
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    (void)fsutil::WriteAtomic(dir + "/engine.env", a, 0640);
    (void)fsutil::WriteAtomic(dir + "/install.json", c, 0600);
  }
}
BENCHMARK(BM_EnvWrite)->Name("Step/EngineConfig/WriteAtomic")->Unit(benchmark::kMicrosecond);

// Each merge and its reference in turns, 20 of each a round, or each step
// and its reference, 5 of each; the steps on the wall clock, as their
// writes flush.
void BM_Pair(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  if (k < 2) {
    const std::string ours = Ours(), installed = Installed();
    orvanel::bench::RunPair(
        state, k == 0 ? "keep operator env/split lines" : "engine env drift/split lines",
        [&] {
          if (k == 0) {
            benchmark::DoNotOptimize(install::keepOperatorEnv(installed, ours));
          } else {
            benchmark::DoNotOptimize(install::engineEnvDrift(installed, ours));
          }
        },
        [&] { benchmark::DoNotOptimize(SplitLines(installed)); }, 20, orvanel::bench::PairClock::kThreadCPU);
    return;
  }
  auto& t = Shared();
  const std::string dir = t.root / "plain";
  std::filesystem::create_directories(dir);
  const std::string conf = *fsutil::ReadFile(t.in->p.ClickHouseConfig()),
                    users = *fsutil::ReadFile(t.in->p.ClickHouseUsers()), env = *fsutil::ReadFile(t.in->p.EngineEnv()),
                    record = *fsutil::ReadFile(t.in->p.State());
  auto step = [&] {
    auto st = k == 2 ? t.in->clickhouseConfig(bg) : t.in->engineConfig(bg);
    if (!st) state.SkipWithError(st.error().message().c_str());
  };
  auto writes = [&] {
    if (k == 2) {
      (void)fsutil::WriteAtomic(dir + "/config.xml", conf, 0640);
      (void)fsutil::WriteAtomic(dir + "/users.xml", users, 0640);
    } else {
      (void)fsutil::WriteAtomic(dir + "/engine.env", env, 0640);
    }
    (void)fsutil::WriteAtomic(dir + "/install.json", record, 0600);
  };
  orvanel::bench::RunPair(state, k == 2 ? "clickhouse config step/write atomic" : "engine config step/write atomic",
                          step, writes, 5);
}
BENCHMARK(BM_Pair)->Name("Pair/ThenReference")->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
