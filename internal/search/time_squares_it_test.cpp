// Sums of squares and spreads of times on both roads: the pushed search
// against the same search with the engine from its first step on, to the
// last digit. A time's milliseconds square to integers near 3e24, so a sum
// of them in floats rounds at every step, in each road's own order; delta
// of two such sums shows that last digit as thousands.
#include <random>
#include <string>
#include <vector>

#include <absl/time/time.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/search/compare_test.h"
#include "internal/search/search.h"
#include "internal/search/standin_test.h"
#include "internal/testutil/testutil.h"

namespace orvanel::search::time_squares_it {
namespace {

const std::string kDB = testutil::UniqueName("search_time_squares_it_");
constexpr uint64_t kFixtureSeed = 279;

// Hosts of the shapes real times have: events of one second, one time many
// times, times years apart, two events a second; u some events lack.
std::vector<std::string> fixture() {
  std::mt19937_64 g(kFixtureSeed);
  auto below = [&](uint64_t k) { return g() % k; };
  std::vector<std::string> rows;
  auto add = [&](const std::string& host, int64_t ms) {
    const absl::Time t = absl::FromUnixMillis(ms);
    const size_t i = rows.size();
    const std::string u = below(3) == 0 ? "" : fmt::format(R"(,"u":"{}")", below(5));
    rows.push_back(fmt::format(
        R"({{"_time":"{}","_indextime":"2024-01-01 00:01:00.000","index":"gen","host":"{}","source":"s",)"
        R"("sourcetype":"st","_raw":"e{}","fields":{{"n":{}{},"t":"w{}"}}}})",
        absl::FormatTime("%Y-%m-%d %H:%M:%E3S", t, absl::UTCTimeZone()), host, i, below(100), u, below(10)));
  };
  const int64_t day = 1703980800000;  // 2023-12-31
  for (int i = 0; i < 12; i++) add("one_second", day + 36'000'000 + static_cast<int64_t>(below(1000)));
  const int64_t same = day + 40'000'123;
  for (int i = 0; i < 9; i++) add("one_time", same);
  // 1990 to 2023.
  for (int i = 0; i < 10; i++) add("years_apart", 631152000000 + static_cast<int64_t>(below(1'072'000'000'000)));
  for (int i = 0; i < 20; i++) add("pairs", day + 3'600'000 + (i / 2) * 1000 + static_cast<int64_t>(below(2)) * 500);
  for (int i = 0; i < 15; i++) add("spread", day - static_cast<int64_t>(below(86'400'000)) * 7);
  return rows;
}

class TimeSquaresIT : public TwoRoadsSuite<TimeSquaresIT> {
 public:
  static inline const std::string kDB = time_squares_it::kDB;
  static std::vector<std::string> fixture() { return time_squares_it::fixture(); }

 protected:
  static Options options() { return suiteOptions("-40y"); }
  static std::string apart(const std::string& query) { return roadsApart(query, options()); }
};

TEST_F(TimeSquaresIT, FoundSearchesAgree) {
  const std::vector<std::string> found = {
      // A long run's find: the two sums one unit of 4,096 apart.
      R"(index=gen | eval m=split(n . ",9,10," . t, ",") | eventstats sumsq(_time) AS _time by host | delta _time)",
      "index=gen | stats sumsq(_time) AS x by host | delta x",
      "index=gen | streamstats window=3 sumsq(_time) AS x | delta x",
      "index=gen | streamstats sumsq(_time) AS x by host | delta x",
      "index=gen | chart sumsq(_time) AS x over host | delta x",
      "index=gen | where isnull(u) | stats sumsq(_time) AS x, count by host | delta x",
      "index=gen | eventstats sumsq(_indextime) AS x | stats max(x)",
      // The engine's spread of seconds near 1.7e9 lost digits of a spread
      // below a second (0.0570377636 against 0.05703775).
      "index=gen host=one_second | stats varp(_time) AS x",
      "index=gen | chart stdev(_time) AS x over host",
      "index=gen host=years_apart | streamstats var(_time) AS x | table _time, x",
      "index=gen | stats avg(_time) AS x, sum(_time) AS y, count",
      "index=gen | streamstats avg(_time) AS x, sum(_time) AS y by host | delta y AS d | table _time, x, y, d",
  };
  for (const auto& q : found) EXPECT_EQ(apart(q), "") << q;
}

// Drawn searches of sumsq, the spreads and avg of a time, through each
// command that aggregates, over drawn hosts; delta after them.
TEST_F(TimeSquaresIT, DrawnSearchesAgree) {
  static const std::vector<std::string> hosts = {"one_second", "one_time", "years_apart", "pairs", "spread"};
  static const std::vector<std::string> fns = {"sumsq", "sumsq", "sumsq", "var", "varp", "stdev", "stdevp", "avg", "avg", "sum"};
  const auto gen = testutil::GenFromEnv(279, 40);
  struct Case {
    std::vector<std::string> hosts;
    std::string filter;  // optional
    std::string fn;
    int command = 0;
    bool by = false;     // optional
    int window = 0;      // optional, streamstats
    bool delta = false;  // optional
  };
  auto query = [](const Case& c) {
    std::string q = "index=gen";
    if (!c.hosts.empty()) {
      q += " (";
      for (size_t i = 0; i < c.hosts.size(); i++) q += (i ? " OR host=" : "host=") + c.hosts[i];
      q += ")";
    }
    if (!c.filter.empty()) q += " | " + c.filter;
    const std::string agg = c.fn + "(_time) AS x";
    const std::string by = c.by ? " by host" : "";
    switch (c.command) {
      case 0: q += " | stats " + agg + ", count" + by; break;
      case 1: q += " | eventstats " + agg + by; break;
      case 2: q += " | streamstats" + (c.window ? fmt::format(" window={}", c.window) : "") + " " + agg + by; break;
      case 3: q += " | chart " + agg + " over host"; break;
      default: q += " | timechart span=1000d " + agg; break;
    }
    if (c.delta) q += " | delta x AS d";
    if (c.command != 0 && c.command != 3 && c.command != 4) q += " | table host, _time, x" + std::string(c.delta ? ", d" : "");
    return q;
  };
  std::vector<std::string> found;
  for (uint64_t n = 0; gen.More(n) && found.size() < 3; ++n) {
    std::mt19937_64 g(gen.seed * 0x9E3779B97F4A7C15ULL + n);
    auto below = [&](uint64_t k) { return g() % k; };
    Case c;
    for (const auto& h : hosts) {
      if (below(3) == 0) c.hosts.push_back(h);
    }
    static const std::vector<std::string> filters = {"", "", "where isnotnull(u)", "where isnull(u)", "search n>50"};
    c.filter = filters[below(filters.size())];
    c.fn = fns[below(fns.size())];
    c.command = static_cast<int>(below(5));
    c.by = below(2) == 0;
    c.window = c.command == 2 && below(2) ? static_cast<int>(below(4)) + 1 : 0;
    c.delta = below(2) == 0;
    const std::string first = apart(query(c));
    if (first.empty()) continue;
    // Shrink: drop each optional part while it still parts.
    auto still = [&](const Case& d) { return !apart(query(d)).empty(); };
    for (size_t i = 0; i < c.hosts.size();) {
      Case d = c;
      d.hosts.erase(d.hosts.begin() + static_cast<std::ptrdiff_t>(i));
      if (!d.hosts.empty() && still(d)) {
        c = std::move(d);
      } else {
        i++;
      }
    }
    for (auto drop : {+[](Case& d) { d.filter.clear(); }, +[](Case& d) { d.by = false; },
                      +[](Case& d) { d.window = 0; }, +[](Case& d) { d.delta = false; }}) {
      Case d = c;
      drop(d);
      if (query(d) != query(c) && still(d)) c = std::move(d);
    }
    const std::string q = query(c);
    found.push_back(fmt::format("seed {} case {} (fixture seed {}): {}\n  {}\n  (as drawn: {})", gen.seed, n,
                                kFixtureSeed, q, apart(q), first));
  }
  EXPECT_TRUE(found.empty()) << fmt::format("{}", fmt::join(found, "\n"));
}

}  // namespace
}  // namespace orvanel::search::time_squares_it
