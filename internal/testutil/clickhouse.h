// A client of the ClickHouse stand-in the integration tests run against
// (ORVANEL_TEST_CLICKHOUSE, as ORVANEL_TEST_CLICKHOUSE_USER when set).
// Header only: the package's tests link orvanel_ch themselves.
//
//   auto c = testutil::StandIn();
//   if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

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

// A test with the stand-in's client and the name of a database of its own
// (prefix_PID_N, new for each test), dropped after it; skipped without the
// stand-in.
class StandInTest : public ::testing::Test {
 protected:
  explicit StandInTest(std::string_view prefix) : prefix_(prefix) {}
  void SetUp() override {
    auto c = StandIn();
    if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    client_ = *c;
    static int n = 0;
    db_ = fmt::format("{}_{}_{}", prefix_, getpid(), ++n);
  }
  void TearDown() override {
    if (client_) (void)client_->Exec(ctx_, "DROP DATABASE IF EXISTS `" + db_ + "`");
  }

  std::string prefix_;
  base::Context ctx_ = base::Context::Background();
  std::optional<ch::Client> client_;
  std::string db_;
};

}  // namespace orvanel::testutil
