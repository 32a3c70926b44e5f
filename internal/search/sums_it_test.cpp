// Sums, means and spreads of numbers on both roads, to the last digit:
// ClickHouse adds in an order of its own and the engine in row order, so any
// sum rounded as it goes parts in its last digits, which a step that writes
// the value into a text (format, tostring, strcat) then shows. Numbers that
// are each an exact count of 2^52nds (0, whole numbers, most measures) sum
// exactly on both.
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

namespace orvanel::search::sums_it {
namespace {

const std::string kDB = testutil::UniqueName("search_sums_it_");
constexpr uint64_t kFixtureSeed = 2791;

// Hosts of the shapes real measures have: counts that are mostly 0, byte
// counts, durations in milliseconds with three decimals, halves and
// quarters, signed changes, nanosecond times past the integers a double
// holds; events of one second; n as a number in some events and as its
// text in others; u some events lack.
std::vector<std::string> fixture() {
  std::mt19937_64 g(kFixtureSeed);
  auto below = [&](uint64_t k) { return g() % k; };
  std::vector<std::string> rows;
  const int64_t second = 1704067200000;  // 2024-01-01, every event in it
  auto add = [&](const std::string& host, const std::string& n) {
    const size_t i = rows.size();
    // 5 and "5": the number's text in one event of three.
    const std::string value = below(3) == 0 ? "\"" + n + "\"" : n;
    const std::string u = below(4) == 0 ? "" : fmt::format(R"(,"u":{})", below(3));
    rows.push_back(fmt::format(
        R"({{"_time":"{}","_indextime":"2024-01-01 00:01:00.000","index":"gen","host":"{}","source":"s",)"
        R"("sourcetype":"st","_raw":"e{}","fields":{{"n":{}{}}}}})",
        absl::FormatTime("%Y-%m-%d %H:%M:%E3S", absl::FromUnixMillis(second + (i % 2) * 500), absl::UTCTimeZone()),
        host, i, value, u));
  };
  for (int i = 0; i < 14; i++) add("zeros", below(3) ? "0" : std::to_string(below(4)));
  for (int i = 0; i < 14; i++) add("counts", std::to_string(below(300)));
  for (int i = 0; i < 12; i++) add("bytes", below(6) == 0 ? "0" : std::to_string(below(2'000'000'000'000)));
  for (int i = 0; i < 14; i++) {
    add("millis", fmt::format("{}.{:03}", 1 + below(5000), below(1000)));
  }
  for (int i = 0; i < 10; i++) add("quarters", fmt::format("{}.{}", below(4), std::vector<int>{0, 25, 5, 75}[below(4)]));
  for (int i = 0; i < 12; i++) {
    const auto v = static_cast<int64_t>(below(20000)) - 10000;
    add("signed", std::to_string(v));
  }
  for (int i = 0; i < 10; i++) {
    add("nanos", std::to_string(int64_t{1704067200} * 1'000'000'000 + static_cast<int64_t>(below(3'000'000'000))));
  }
  return rows;
}

class SumsIT : public TwoRoadsSuite<SumsIT> {
 public:
  static inline const std::string kDB = sums_it::kDB;
  static std::vector<std::string> fixture() { return sums_it::fixture(); }

 protected:
  static Options options() { return suiteOptions("-2d"); }
  // format is the engine's on both roads: what comes before it is pushed.
  static std::string apart(const std::string& query) {
    return roadsApart(query, options(), !query.ends_with("| format"));
  }
};

TEST_F(SumsIT, FoundSearchesAgree) {
  const std::vector<std::string> found = {
      // A long run's find: the group keys' spread, 0 among them, written
      // into a text by format (…227 against …217).
      "index=gen host=counts | stats count by n | stats var(n) AS x | format",
      "index=gen host=zeros | stats stdev(n) AS x, varp(n) AS y | eval t=tostring(x) . tostring(y)",
      "index=gen (host=millis OR host=zeros) | eventstats stdevp(n) AS x by u | table n, x",
      "index=gen host=quarters | streamstats window=3 var(n) AS x | table n, x",
      "index=gen host=bytes | chart stdev(n) AS x over u",
      // Sums and means of measures with decimals, in a text.
      "index=gen host=millis | stats sum(n) AS x, avg(n) AS y | format",
      "index=gen (host=millis OR host=quarters) | eventstats sum(n) AS x by u | eval t=tostring(x) | table n, t",
      "index=gen host=millis | streamstats avg(n) AS x | eval t=\"x=\" . x | table n, t",
      "index=gen host=millis | timechart span=1h sum(n) AS x",
      // A long run's find: a running mean over integers past 2^53.
      "index=gen (host=bytes OR host=millis OR host=signed OR host=nanos) | streamstats avg(n) AS x by u | table n, u, x",
      // A group of an integer past 2^53 holds its digits, not its float's
      // (1704067201104806700 against 1704067201104806731).
      "index=gen (host=nanos) | stats count by n, u | eventstats stdevp(n) AS x | table n, u, x",
      "index=gen host=nanos | stats count by n | table n",
      "index=gen host=nanos | top limit=20 n",
      "index=gen host=nanos | chart count over n",
  };
  for (const auto& q : found) EXPECT_EQ(apart(q), "") << q;
}

// Drawn searches of sums, means and the four spreads through each command
// that aggregates, over drawn hosts, some after a first stats; a text of
// the value after.
TEST_F(SumsIT, DrawnSearchesAgree) {
  static const std::vector<std::string> hosts = {"zeros",    "counts", "bytes", "millis",
                                                 "quarters", "signed", "nanos"};
  static const std::vector<std::string> fns = {"var", "varp", "stdev", "stdevp", "sum", "avg", "sum", "avg"};
  const auto gen = testutil::GenFromEnv(2791, 30);
  struct Case {
    std::vector<std::string> hosts;
    std::string filter;    // optional
    std::string fn;
    int command = 0;
    bool by = false;       // optional
    bool grouped = false;  // optional: over a first stats' keys
    int window = 0;        // optional, streamstats
    bool text = false;     // optional
  };
  auto query = [](const Case& c) {
    std::string q = "index=gen";
    if (!c.hosts.empty()) {
      q += " (";
      for (size_t i = 0; i < c.hosts.size(); i++) q += (i ? " OR host=" : "host=") + c.hosts[i];
      q += ")";
    }
    if (!c.filter.empty()) q += " | " + c.filter;
    if (c.grouped) q += " | stats count by n, u";
    const std::string agg = c.fn + "(n) AS x";
    const std::string by = c.by ? " by u" : "";
    switch (c.command) {
      case 0: q += " | stats " + agg + ", count" + by; break;
      case 1: q += " | eventstats " + agg + by + " | table n, u, x"; break;
      case 2:
        q += " | streamstats" + (c.window ? fmt::format(" window={}", c.window) : "") + " " + agg + by +
             " | table n, u, x";
        break;
      default: q += " | chart " + agg + " over u"; break;
    }
    if (c.text) q += " | eval t=\"x=\" . tostring(x)";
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
    static const std::vector<std::string> filters = {"", "", "where isnotnull(u)", "where isnull(u)",
                                                     "search n>50", "where n != 0"};
    c.filter = filters[below(filters.size())];
    c.fn = fns[below(fns.size())];
    c.command = static_cast<int>(below(4));
    c.by = below(2) == 0;
    c.grouped = c.command != 2 && below(3) == 0;
    c.window = c.command == 2 && below(2) ? static_cast<int>(below(4)) + 1 : 0;
    c.text = below(2) == 0;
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
                      +[](Case& d) { d.grouped = false; }, +[](Case& d) { d.window = 0; },
                      +[](Case& d) { d.text = false; }}) {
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
}  // namespace orvanel::search::sums_it
