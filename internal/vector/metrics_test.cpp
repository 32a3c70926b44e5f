#include "internal/vector/metrics.h"

#include <cmath>
#include <thread>

#include <absl/time/clock.h>
#include <gtest/gtest.h>

#include "internal/testutil/exporter.h"

namespace orvanel::vector {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, Parse) {
  auto m = ParseMetrics(
      "# HELP x\n"
      "vector_x{component_id=\"in_web\",kind=\"a,b\"} 1027 1700000000000\n"
      "esc{v=\"say \\\"hi\\\", ok\"} 2\n"
      "plain 1\n"
      "lonely\n"
      "nan_one NaN\n"
      "bad{x=\"1\"} word\n");
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].Name, "vector_x");
  EXPECT_EQ(m[0].Labels, (std::map<std::string, std::string>{{"component_id", "in_web"},
                                                                {"kind", "a,b"}}));
  EXPECT_EQ(m[0].Value, 1027);
  EXPECT_EQ(m[1].Labels.at("v"), "say \\\"hi\\\", ok");
  EXPECT_EQ(m[2].Name, "plain");
  EXPECT_TRUE(m[2].Labels.empty());
  EXPECT_TRUE(std::isnan(m[3].Value));

  std::string big = "a 1\n" + std::string((1 << 20) + 10, 'x') + " 2\nb 3\n";
  EXPECT_EQ(ParseMetrics(big).size(), 1u);
}

TEST(Metrics, ErrorLines) {
  std::string journal =
      "{\"level\":\"ERROR\",\"message\":\"Configuration error.\",\"error\":\"bad key\"}\n"
      "{\"level\":\"ERROR\",\"message\":\"Configuration error.\",\"error\":\"bad key\"}\n"
      "{\"level\":\"WARN\",\"message\":\"w\"}\n"
      "{\"level\":\"error\",\"message\":\"lower\"}\n"
      "not json\n";
  for (int i = 0; i < 6; ++i) {
    journal += "{\"level\":\"ERROR\",\"message\":\"e" + std::to_string(i) + "\"}\n";
  }
  auto lines = ErrorLines(journal);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Configuration error: bad key");
  EXPECT_EQ(lines[1], "e0");
  EXPECT_EQ(lines[4], "e3");
}

using testutil::FakeExporter;

std::string Counters(int reloaded, int refused, int uptime = 100) {
  return "vector_started_total 1\nvector_reloaded_total{a=\"1\"} " + std::to_string(reloaded) +
         "\nvector_reloaded_total{a=\"2\"} 0\nvector_reload_errors_total " +
         std::to_string(refused) + "\nvector_uptime_seconds " + std::to_string(uptime) + "\n";
}

class Await : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = unitErrors();
    unitErrors() = [](const base::Context&, std::string_view unit, base::Time) {
      return std::vector<std::string>{"from " + std::string(unit)};
    };
  }
  void TearDown() override { unitErrors() = saved_; }
  UnitErrorsFunc saved_;
  FakeExporter ex_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(Await, ReadsAndSums) {
  ex_.Set("vector_reloaded_total{a=\"1\"} 2\nvector_reloaded_total{a=\"2\"} 3\n");
  auto r = ReadReloads(ctx_, ex_.Address());
  EXPECT_TRUE(r.Known);
  EXPECT_EQ(r.Reloaded, 5);
  ex_.Set("");
  EXPECT_FALSE(ReadReloads(ctx_, ex_.Address()).Known);
  EXPECT_EQ(Scrape(ctx_, ex_.Address()).error().message(), "vector metrics: HTTP 500");
}

TEST_F(Await, Outcomes) {
  ex_.Set(Counters(1, 0));
  Reloads before = ReadReloads(ctx_, ex_.Address());
  ex_.Set(Counters(1, 1));
  auto refused = AwaitReload(ctx_, ex_.Address(), before, "u.service", 5s, absl::Now());
  EXPECT_EQ(refused.state, "refused");
  EXPECT_EQ(refused.detail, "from u.service");

  ex_.Set(Counters(2, 0));
  auto start = std::chrono::steady_clock::now();
  auto ok = AwaitReload(ctx_, ex_.Address(), before, "u.service", 10s, absl::Now());
  EXPECT_EQ(ok.state, "reloaded");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);

  ex_.Set(Counters(1, 0));
  auto same = AwaitReload(ctx_, ex_.Address(), before, "u.service", 1500ms, absl::Now());
  EXPECT_EQ(same.state, "unknown");

  ex_.Set("");
  auto gone = AwaitReload(ctx_, ex_.Address(), before, "u.service", 1500ms, absl::Now());
  EXPECT_EQ(gone.state, "down");
  EXPECT_EQ(gone.detail, "from u.service");

  auto never = AwaitReload(ctx_, ex_.Address(), Reloads{}, "u.service", 1s, absl::Now());
  EXPECT_EQ(never.state, "unknown");

  // Unknown before, readable a second later: taken once it stays free of refusals.
  ex_.Set(Counters(7, 0));
  start = std::chrono::steady_clock::now();
  auto late = AwaitReload(ctx_, ex_.Address(), Reloads{}, "u.service", 10s, absl::Now());
  EXPECT_EQ(late.state, "reloaded");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace orvanel::vector
