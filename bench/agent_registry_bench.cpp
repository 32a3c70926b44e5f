// The agent registry's check-in path on the files backend, 50,000 agents in
// agents.json.
//
//   build/bench/agent_registry_bench --benchmark_counters_tabular=true
//
// Checkin/Steady is Authenticate plus UpdateFacts of an unchanged agent
// against Stat/agents.json, a bare Stat of the same document (counter x_ref;
// goal 3x: no decode, no lock, no write). Checkin/FactsChanged makes every
// check-in report a new version, so each rewrites the whole document; its
// x_cp is the time against `cp` of the file, the price of keeping the fleet
// in one document.
#include <chrono>
#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/deploy/registry.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;
constexpr int kAgents = 50000;

double statReference = 0;

struct Fixture {
  testutil::TempDir dir{"agent-registry-bench"};
  std::shared_ptr<state::Store> st;
  std::shared_ptr<deploy::Registry> reg;
  std::string id, credential;
  agent::Facts facts;

  Fixture() {
    st = std::move(*state::OpenFiles(dir.path()));
    reg = deploy::Registry::New(st);
    std::vector<deploy::Agent> list(kAgents);
    for (int i = 0; i < kAgents; ++i) {
      auto& a = list[i];
      a.id = fmt::format("{:016x}", i + 1);
      a.name = fmt::format("host-{}", i);
      std::string secret = fmt::format("{:064x}", i);
      a.secret_hash = deploy::hashOf(secret);
      a.facts.hostname = a.name;
      a.facts.os = "linux";
      a.facts.arch = "amd64";
      a.facts.version = "1.4.0";
      a.facts.addresses = {"10.0.0.1"};
      a.enrolled = absl::FromUnixSeconds(1'800'000'000);
      id = a.id;
      credential = a.id + "." + secret;
      facts = a.facts;
    }
    if (!state::Put(*st, deploy::kAgentsDoc, list)) throw std::runtime_error("no document");
  }
};

double perIteration(const benchmark::State& state, std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
         static_cast<double>(state.iterations());
}

void Stat(benchmark::State& state) {
  Fixture f;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(f.st->Stat(deploy::kAgentsDoc));
  statReference = perIteration(state, start);
}
BENCHMARK(Stat)->Name("Stat/agents.json")->Unit(benchmark::kMicrosecond);

void Steady(benchmark::State& state) {
  Fixture f;
  if (!f.reg->Authenticate(f.credential)) state.SkipWithError("no agent");  // fills the cache
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto who = f.reg->Authenticate(f.credential);
    if (!who || !f.reg->UpdateFacts(who->id, f.facts)) state.SkipWithError("check-in failed");
  }
  if (statReference > 0) state.counters["x_ref"] = perIteration(state, start) / statReference;
}
BENCHMARK(Steady)->Name("Checkin/Steady")->Unit(benchmark::kMicrosecond);

void FactsChanged(benchmark::State& state) {
  Fixture f;
  std::string copy = f.dir / "copy.json";
  auto cp_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    if (std::system(fmt::format("cp {} {}", f.dir / "agents.json", copy).c_str()) != 0) state.SkipWithError("cp");
  }
  double cp = std::chrono::duration<double>(std::chrono::steady_clock::now() - cp_start).count() / 5;
  int n = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    f.facts.version = fmt::format("1.5.{}", ++n);
    if (!f.reg->UpdateFacts(f.id, f.facts)) state.SkipWithError("update failed");
  }
  state.counters["x_cp"] = perIteration(state, start) / cp;
}
BENCHMARK(FactsChanged)->Name("Checkin/FactsChanged")->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
