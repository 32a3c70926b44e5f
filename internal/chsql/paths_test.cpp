#include <string>

#include <gtest/gtest.h>

#include "internal/chsql/builder.h"

namespace orvanel::chsql {
namespace {

const std::string kHead = "SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`";
const std::string kCols = "SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`";

TEST(ReadNamedPaths, NarrowsOnlyWhereEveryMentionIsAPath) {
  struct Case {
    std::string sql, want;  // want empty: unchanged
  } cases[] = {
      // Paths in the WHERE and above, one with a dot and one with an escaped backtick, each read once.
      {kHead + "\nFROM e\nWHERE `fields`.`a.b` = 1\n) AS t1 GROUP BY t1.`fields`.`User`, t1.`fields`.`x\\`y`, t1.`fields`.`User`",
       kCols + ", `fields`.`User` AS `fields.User`, `fields`.`a.b` AS `fields.a.b`, `fields`.`x\\`y` AS `fields.x\\`y`" +
           "\nFROM e\nWHERE `fields`.`a.b` = 1\n) AS t1 GROUP BY t1.`fields`.`User`, t1.`fields`.`x\\`y`, t1.`fields`.`User`"},
      // The head with items of its level after it.
      {kHead + ", 1 AS `x`\nFROM e AS t0 WHERE t0.`fields`.`u` > 1",
       kCols + ", `fields`.`u` AS `fields.u`, 1 AS `x`\nFROM e AS t0 WHERE t0.`fields`.`u` > 1"},
      // No path named: the column is not read at all.
      {"SELECT count() FROM (" + kHead + "\nFROM e)", "SELECT count() FROM (" + kCols + "\nFROM e)"},
      // Twice (a subsearch): each head reads every path.
      {kHead + "\nFROM e) UNION ALL (" + kHead + "\nFROM e WHERE `fields`.`k` = 1",
       kCols + ", `fields`.`k` AS `fields.k`\nFROM e) UNION ALL (" + kCols + ", `fields`.`k` AS `fields.k`\nFROM e WHERE `fields`.`k` = 1"},
      // The whole column, a part inside a path, a type of a path, another form of the head: left alone.
      {kHead + "\nFROM e) SELECT toJSONString(t1.`fields`)", ""},
      {kHead + "\nFROM e) SELECT t1.`fields`.`a`.`b`", ""},
      {kHead + "\nFROM e) SELECT t1.`fields`.`a`.:`Int64`", ""},
      {kHead + "\nFROM e) SELECT * EXCEPT (`fields`)", ""},
      {kHead + "`x`\nFROM e", ""},
      {"SELECT `fields`.`a` FROM e", ""},
      {kHead + "\nFROM e WHERE `fields`.`a", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadNamedPaths(c.sql), c.want.empty() ? c.sql : c.want) << c.sql;
  }
}

}  // namespace
}  // namespace orvanel::chsql
