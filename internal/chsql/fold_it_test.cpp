// HoldsFolded on the stand-in against the engine's fold: a text holds a
// query exactly when its search fold holds the query's.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/base/unicode.h"
#include "internal/chsql/builder.h"
#include "internal/testutil/clickhouse.h"

namespace orvanel::chsql {
namespace {

TEST(HoldsFoldedIT, AgreesWithTheSearchFold) {
  auto c = testutil::StandIn();
  if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  // Greek with its final sigma, ß beside ẞ and the long s, Turkish İ and ı,
  // the kelvin sign, accented Latin, full-width, Cyrillic, the empty text.
  const std::vector<std::string> texts = {
      "ΟΔΟΣ 5",  "οδος",    "Straße",  "STRAẞE", "ſtraße", "İzmir", "IZMIR",     "ıspanak",
      "\u212Aelvin", "kelvin", "CAFÉ au lait", "Ｆｕｌｌ", "ПРИВЕТ мир", "", "5"};
  const std::vector<std::string> queries = {"οδοσ", "ς", "STRASSE", "straße", "İZMİR", "izmir", "ISPANAK",
                                            "kelvin", "\u212A", "café", "é", "ｆｕｌｌ", "привет", "5", "Σ 5"};
  std::vector<std::string> cols;
  std::vector<bool> want;
  for (const auto& t : texts) {
    for (const auto& q : queries) {
      cols.push_back(HoldsFolded(Literal(t), q));
      want.push_back(base::SearchFold(t).find(base::SearchFold(q)) != std::string::npos);
    }
  }
  auto r = c->Query(base::Context::Background(), "SELECT " + fmt::format("{}", fmt::join(cols, ", ")));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 1u);
  ASSERT_EQ(r->rows[0].size(), cols.size());
  for (size_t i = 0; i < cols.size(); ++i) {
    const bool got = r->rows[0][i].integer() != 0;
    EXPECT_EQ(got, want[i]) << "text " << texts[i / queries.size()] << " holding " << queries[i % queries.size()]
                            << ": " << cols[i];
  }
}

}  // namespace
}  // namespace orvanel::chsql
