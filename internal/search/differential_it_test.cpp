// Each search runs as planned and again with every command from a position
// on refused as not pushable, so the engine does what the SQL did; the rows
// must agree by their display text (floats within a relative 1e-12), except
// where the two are known to differ on purpose. Those, which the cases here
// keep clear of:
//   - the texts "10" and "10.0": compared as texts in SQL, as numbers in the
//     engine;
//   - a multivalue field = "a": each element tested in SQL, the joined text in
//     the engine;
//   - order: SQL sorts numbers before texts and absent values last, the engine
//     absent values first (rows are compared as sorted sets here);
//   - infinity and NaN: SQL gives the text "inf" and an absent value, the
//     engine the floats "+Inf" and "NaN".
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/chsql/builder.h"
#include "internal/schema/events.h"
#include "internal/search/search.h"
#include "internal/search/standin_test.h"

namespace orvanel::search {
namespace {

constexpr std::string_view kDB = "search_diff_it";
const base::Time kNow = absl::FromUnixSeconds(1704153600);  // 2024-01-02T00:00:00Z

// A few hundred events: numbers as numbers and as texts, floats, booleans,
// missing fields, non-ASCII texts, nested objects and arrays.
std::vector<std::string> fixture() {
  std::vector<std::string> rows;
  const char* users[] = {"ann", "bob", "Zoë", "李", "o'brien"};
  for (int i = 0; i < 300; ++i) {
    std::string fields = fmt::format(R"("bytes":{},"ratio":{},"user":"{}","ok":{})", i * 37 % 1000,
                                     (i % 7) / 3.0, users[i % 5], i % 2 ? "true" : "false");
    if (i % 3 == 0) fields += fmt::format(R"(,"code":"{}")", 200 + i % 4);
    if (i % 4 == 0) fields += fmt::format(R"(,"geo":{{"city":"c{}","lat":{}}})", i % 6, i * 0.5);
    if (i % 5 == 0) fields += R"(,"tags":["a","b"])";
    rows.push_back(fmt::format(
        R"({{"_time":"2024-01-01 {:02}:{:02}:{:02}.000","_indextime":"2024-01-01 23:59:00.000","index":"{}",)"
        R"("host":"h{}","source":"s{}","sourcetype":"st{}","_raw":"event {} from h{} status={}","fields":{{{}}}}})",
        i / 13, i % 60, (i * 7) % 60, i % 5 == 4 ? "dns" : "web", i % 6, i % 2, i % 3, i, i % 6, 200 + i % 4,
        fields));
  }
  return rows;
}

bool near(std::string_view a, std::string_view b) {
  if (a == b) return true;
  char* end_a = nullptr;
  char* end_b = nullptr;
  std::string sa(a), sb(b);
  double x = std::strtod(sa.c_str(), &end_a), y = std::strtod(sb.c_str(), &end_b);
  if (sa.empty() || sb.empty() || *end_a || *end_b) return false;
  return std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y));
}

// Rows as sorted lists of name=text, absent cells left out, in row order
// sorted, since the two sides may order equal keys apart.
std::vector<std::vector<std::pair<std::string, std::string>>> canonical(const Result& r) {
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  for (const auto& row : r.Rows) {
    std::vector<std::pair<std::string, std::string>> cells;
    for (const auto& c : r.Columns) {
      const exec::Value& v = row.Get(c);
      if (!v.is_null()) cells.emplace_back(c, exec::Format(v));
    }
    std::sort(cells.begin(), cells.end());
    out.push_back(std::move(cells));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class DifferentialIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    client_ = OpenEventsDatabase(kDB, fixture(), error_);
  }
  static void TearDownTestSuite() {
    delete client_;
    client_ = nullptr;
  }
  void SetUp() override {
    if (!client_) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    ASSERT_TRUE(error_.empty()) << error_;
  }
  static ch::Client* client_;
  static std::string error_;
};
ch::Client* DifferentialIT::client_ = nullptr;
std::string DifferentialIT::error_;

TEST_F(DifferentialIT, SQLAndEngineAgree) {
  // Each case: the search, and from which command the forced run refuses.
  struct Case {
    std::string query;
    int from;
  } cases[] = {
      {"index=web user=ann | eval b2=bytes*2 | where b2 > 500", 2},
      {"index=web | where bytes >= 100 AND bytes < 400 | eval r=ratio*3 + 1", 2},
      {"index=web | eval k=user . \"-\" . host", 2},
      {"index=web | stats count by host", 2},
      {"index=web | stats count, sum(bytes), min(bytes), max(bytes), avg(bytes) by host, source", 2},
      {"index=web | stats dc(user) as users, count by sourcetype", 2},
      {"index=* | stats count by index", 2},
      {"index=web | eval half=bytes / 2 | stats count by half | where count > 1", 3},
      {"index=web | top host", 2},
      {"index=web | where code = 201 OR user = \"Zoë\" | stats count by user", 2},
      {"index=web NOT host=h1 | stats count by ok", 2},
      {"index=web geo.city=c2 | stats count by host", 2},
      // Functions.
      {"index=web | eval u=upper(user), l=len(host), s=substr(host, 1, 1) | stats count by u, l, s", 2},
      {"index=web | eval c=if(bytes > 300, \"big\", \"small\"), r=round(ratio, 2) | stats count by c, r", 2},
      {"index=web | eval t=strftime(_time, \"%Y-%m-%d %H\") | stats count by t", 2},
      {"index=web | eval m=max(bytes, 250), a=abs(bytes - 300), n=coalesce(missing, host) | stats count by m, a, n", 2},
      {"index=web | where like(user, \"b%\") OR isnull(code) | stats count by user", 2},
      // Aggregation, charting, head and dedup.
      {"index=web | eventstats count as n by host | stats max(n) by host", 2},
      {"index=web | timechart span=1h count", 2},
      {"index=web | rare host", 2},
      {"index=web | dedup host | stats count", 2},
      {"index=web | sort - bytes | head 5 | stats count, sum(bytes)", 2},
  };
  for (const auto& c : cases) {
    Options o;
    o.Database = std::string(kDB);
    o.Now = kNow;
    o.Earliest = "-7d";
    o.Indexes = {"*"};
    o.Limit = 1000;
    auto sql = search::Run(base::Context::Background(), *client_, c.query, o);
    if (!sql) {
      ADD_FAILURE() << c.query << ": " << sql.error().message();
      continue;
    }
    o.ForceInProcessFrom = c.from;
    auto engine = search::Run(base::Context::Background(), *client_, c.query, o);
    if (!engine) {
      ADD_FAILURE() << c.query << " (forced): " << engine.error().message();
      continue;
    }
    EXPECT_FALSE(engine->Residual.empty()) << c.query;
    auto a = canonical(*sql), b = canonical(*engine);
    if (a.size() != b.size()) {
      ADD_FAILURE() << c.query << ": " << a.size() << " rows against " << b.size();
      continue;
    }
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].size() != b[i].size()) {
        ADD_FAILURE() << c.query << " row " << i << ": " << a[i].size() << " cells against " << b[i].size();
        break;
      }
      for (size_t j = 0; j < a[i].size(); ++j) {
        EXPECT_EQ(a[i][j].first, b[i][j].first) << c.query << " row " << i;
        EXPECT_TRUE(near(a[i][j].second, b[i][j].second))
            << c.query << " row " << i << " " << a[i][j].first << ": " << a[i][j].second << " vs "
            << b[i][j].second;
      }
    }
  }
}

}  // namespace
}  // namespace orvanel::search
