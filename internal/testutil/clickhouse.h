// A client of the ClickHouse stand-in the integration tests run against
// (ORVANEL_TEST_CLICKHOUSE, as ORVANEL_TEST_CLICKHOUSE_USER when set).
// Header only: the package's tests link orvanel_ch themselves.
//
//   auto c = testutil::StandIn();
//   if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
#pragma once

#include <cstdlib>
#include <optional>
#include <string_view>

#include "internal/ch/client.h"

namespace orvanel::testutil {

// None when the stand-in is not set or its address does not parse.
inline std::optional<ch::Client> StandIn(std::string_view database = "") {
  const char* url = std::getenv("ORVANEL_TEST_CLICKHOUSE");
  if (!url || !*url) return std::nullopt;
  auto c = ch::Client::Open(url, database);
  if (!c) return std::nullopt;
  const char* user = std::getenv("ORVANEL_TEST_CLICKHOUSE_USER");
  const char* pw = std::getenv("ORVANEL_TEST_CLICKHOUSE_PASSWORD");
  return c->As(user && *user ? user : "default", pw ? pw : "");
}

}  // namespace orvanel::testutil
