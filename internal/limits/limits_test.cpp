#include "internal/limits/limits.h"

#include <map>

#include <gtest/gtest.h>

namespace orvanel::limits {
namespace {

using std::chrono::seconds;

Lookup Env(std::map<std::string, std::string> m) {
  return [m](std::string_view name) -> std::optional<std::string> {
    auto it = m.find(std::string(name));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Limits, FromEnvRefusesWhatIsNotAWholeNumberAboveZero) {
  for (const char* bad : {"0", "-5", "10s", " 30", "abc"}) {
    auto [l, err] = FromEnv(Env({{"ORVANEL_SEARCH_TIMEOUT", bad}}));
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err->message(), fmt::format("ORVANEL_SEARCH_TIMEOUT=\"{}\": want a whole number above 0", bad));
    EXPECT_EQ(l.Timeout.count(), 0);
  }
}

TEST(Limits, FromEnvStopsAtTheFirstError) {
  auto [l, err] = FromEnv(Env({{"ORVANEL_SEARCH_MAX_MEMORY", "abc"}, {"ORVANEL_SEARCH_CONCURRENCY", "8"},
                               {"ORVANEL_SEARCH_TIMEOUT", "40"}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "ORVANEL_SEARCH_MAX_MEMORY=\"abc\": want a whole number above 0");
  EXPECT_EQ(l.Concurrency, 0);
  EXPECT_EQ(l.Timeout, seconds(40));
}

TEST(Limits, DefaultsAndEngineTimeout) {
  auto [l, err] = FromEnv(Env({}));
  EXPECT_FALSE(err);
  auto full = l.WithDefaults(Defaults());
  EXPECT_EQ(full, Defaults());
  EXPECT_EQ(full.EngineTimeout(), seconds(126));
  for (auto [t, want] : std::vector<std::pair<int, int>>{{30, 35}, {40, 45}, {200, 210}, {300, 315}}) {
    Limits x;
    x.Timeout = seconds(t);
    EXPECT_EQ(x.EngineTimeout(), seconds(want)) << t;
  }
  Limits big;
  big.MaxMemory = int64_t{2} << 30;
  EXPECT_EQ(big.WithDefaults(Defaults()).MaxMemoryAll, int64_t{2} << 30);
}

TEST(Limits, EnvAndJSONForms) {
  auto env = Defaults().Env();
  ASSERT_EQ(env.size(), 16u);
  EXPECT_EQ(env.front(), std::make_pair(std::string("ORVANEL_SEARCH_TIMEOUT"), std::string("120")));
  EXPECT_EQ(env[9], std::make_pair(std::string("ORVANEL_MAX_EVENTS"), std::string("5000")));
  EXPECT_EQ(env.back().first, "ORVANEL_SEARCH_MAX_QUERY_BYTES");
  auto text = json::Marshal(Defaults());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\"timeout\":120000000000,\"max_memory\":536870912,")) << *text;
  EXPECT_NE(text->find("\"subsearch_timeout\":60000000000"), std::string::npos);
}

}  // namespace
}  // namespace orvanel::limits
