// The fleet listing's page through its handler, for the fleet benchmarks:
// GET /api/agent-fleet (a page of 50, counts, the ids) over a registry and
// its samples, in seconds an answer.
#pragma once

#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>

#include "bench/agent_fleet_fixture.h"
#include "internal/deploy/api/fleet.h"
#include "internal/deploy/registry.h"
#include "internal/server/testutil_test.h"

namespace orvanel::bench {

inline double FleetPage(benchmark::State& state, std::shared_ptr<deploy::Registry> reg, const deploy::Samples& samples) {
  deploy::api::Deps d{.Registry = std::move(reg)};
  d.LastCheckins = [&](const base::Context&) { return samples; };
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    server::testing::MemoryWriter w;
    auto r = server::testing::MakeRequest("GET", "/api/agent-fleet?q=web+tag:prod&sort=version&ids=1");
    deploy::api::handleFleet(d, w, r);
    if (w.status != 200) state.SkipWithError("not answered");
  }
  return PerIteration(state, start);
}

}  // namespace orvanel::bench
