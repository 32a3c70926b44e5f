// ioc and baseline in SQL: the matching expressions, the stored models'
// buckets, the errors before any SQL, and the golden statements.
#include <gtest/gtest.h>

#include "internal/chsql/baseline_internal.h"
#include "internal/chsql/builder.h"
#include "internal/chsql/intel_fixture_test.h"
#include "internal/spl/spl.h"

namespace orvanel::chsql {
namespace {

using testing::BuildSQL;
using testing::IntelOptions;

TEST(IntelGolden, SQL) {
  auto cases = testing::IntelCases();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto sql = BuildSQL(c.query, c.opts, c.events, c.results);
    ASSERT_TRUE(sql) << c.name << ": " << sql.error().message();
    const auto path = testing::TestData() / "intel" / (c.name + ".sql");
    if (testing::UpdateGolden()) {
      testing::WriteFile(path, *sql + "\n");
      continue;
    }
    EXPECT_EQ(*sql + "\n", testing::ReadFile(path)) << c.name;
  }
}

}  // namespace
}  // namespace orvanel::chsql
