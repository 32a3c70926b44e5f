// The state store's ClickHouse backend on the test stand-in, for tests that
// race two processes over one database. Header only: the package's tests
// link orvanel_state themselves.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/state/clickhouse.h"
#include "internal/testutil/clickhouse.h"

namespace orvanel::testutil {

// The backend over database db, or null (and why on stderr) when the
// stand-in is not set or refuses.
inline std::unique_ptr<state::ClickHouse> StateOnStandIn(const std::string& db) {
  auto c = StandIn("default");
  if (!c) return nullptr;
  using namespace std::chrono_literals;
  auto st = state::OpenClickHouse(base::Context::Background().WithTimeout(60s), *c, db, 200ms);
  if (!st) fmt::print(stderr, "opening the ClickHouse state store: {}\n", st.error().message());
  return st ? std::move(*st) : nullptr;
}

}  // namespace orvanel::testutil
