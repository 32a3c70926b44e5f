#include "internal/vector/metrics.h"

#include <cmath>
#include <map>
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

// Whole numbers take a path of their own; each text reads as strtod reads it.
TEST(Metrics, Values) {
  struct Case {
    const char* text;
    double want;  // NaN: the line is dropped
  } cases[] = {
      {"0", 0}, {"007", 7}, {"123456789012345", 123456789012345.0}, {"9007199254740993", 9007199254740992.0},
      {"1.5", 1.5}, {"-2", -2}, {"+4", 4}, {"1e3", 1000}, {"+Inf", HUGE_VAL}, {"-Inf", -HUGE_VAL},
      {"12abc", NAN}, {"1_000", NAN},
  };
  for (const auto& c : cases) {
    auto m = ParseMetrics(std::string("x ") + c.text + "\n");
    if (std::isnan(c.want)) {
      EXPECT_TRUE(m.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(m.size(), 1u) << c.text;
    EXPECT_EQ(m[0].Value, c.want) << c.text;
    EXPECT_EQ(std::signbit(m[0].Value), std::signbit(c.want)) << c.text;
  }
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

// The label split as it was first written, a character at a time: the
// oracle for the one-pass reader.
std::map<std::string, std::string> SplitOneByOne(std::string_view text) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return v;
  };
  std::map<std::string, std::string> out;
  std::vector<std::string_view> pieces;
  bool inside = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"' && (i == 0 || text[i - 1] != '\\')) inside = !inside;
    if (text[i] == ',' && !inside) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  for (auto p : pieces) {
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(p.substr(0, eq)), val = trim(p.substr(eq + 1));
    while (!val.empty() && val.front() == '"') val.remove_prefix(1);
    while (!val.empty() && val.back() == '"') val.remove_suffix(1);
    out[std::string(key)] = std::string(val);
  }
  return out;
}

// The in-place reader gives what ParseMetrics gives, labels looked up one
// by one included, and both split labels as the oracle does.
TEST(Metrics, EachSampleAgreesWithParseMetrics) {
  const std::string text =
      "a{x=\"1\",y=\"say \\\"hi\\\", ok\"} 1\n"
      "b{ k = \"v=w\" , k=\"last\",q=\"a,b\",=\"nokey\",flag} 2\n"
      "c{x=\"\\\"\",z=unquoted} 3e2\n"
      "d{esc=\"\\\\\",after=\"2\"} +4\n"
      "e 5\n"
      "f{x=\"unterminated} 6\n"
      "g{a=\"x\\\"=y\",b=\"=\",c=\"\"\"} 7\n"
      "h{=,,a=\"1\",a=2,b=\"q\\\"\"} 8\n"
      // A leading key, read without the walk unless a later piece could name it again.
      "i{k=\"first\",k=\"second\"} 9\n"
      "j{k=\"first\",  k=\"after blanks\"} 10\n"
      "k{k=\"a\"b,c=\"d\"} 11\n"
      "l{k=\"a\\\"b\",c=\"1\"} 12\n"
      "m{k=\"\",kk=\"2\"} 13\n"
      "n{k=\"v\",x=\"k\"} 14\n"
      "o{k=\"v\",x=\"a,k=b\"} 15\n"
      "p{k=\"v\"} 16\n";
  const auto parsed = ParseMetrics(text);
  size_t i = 0;
  EachSample(text, [&](const SampleView& s) {
    ASSERT_LT(i, parsed.size());
    const Metric& m = parsed[i++];
    EXPECT_EQ(s.Name, m.Name);
    EXPECT_EQ(s.Value, m.Value);
    EXPECT_EQ(m.Labels, SplitOneByOne(s.LabelText)) << s.LabelText;
    for (const auto& [k, v] : m.Labels) EXPECT_EQ(s.Label(k), v) << m.Name << " " << k;
    EXPECT_EQ(s.Label("absent"), "");
  });
  EXPECT_EQ(i, parsed.size());
  EXPECT_EQ(parsed[1].Labels.at("k"), "last");
  EXPECT_EQ(parsed[1].Labels.at("q"), "a,b");
  ASSERT_EQ(parsed.size(), 16u);
  EXPECT_EQ(parsed[8].Labels.at("k"), "second");
  EXPECT_EQ(parsed[9].Labels.at("k"), "after blanks");
  EXPECT_EQ(parsed[10].Labels.at("k"), "a\"b");
  EXPECT_EQ(parsed[15].Labels.at("k"), "v");
  // A key given again behind a Unicode space, which the walk trims.
  SampleView nbsp{.Name = "q", .LabelText = "k=\"first\", \xc2\xa0k=\"again\""};
  EXPECT_EQ(nbsp.Label("k"), "again");
  EXPECT_EQ(ParseMetrics("q{k=\"first\", \xc2\xa0k=\"again\"} 1\n").at(0).Labels.at("k"), "again");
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
