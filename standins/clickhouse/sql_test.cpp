#include "standins/clickhouse/sql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvanel::chstandin::sql {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

TEST(SqlTest, InspectFindsKindDataAndSettings) {
  struct Case {
    std::string statement;
    std::string kind;
    bool read_only;
    bool multi;
    std::string data;  // what follows data_at, "-" for none
    Settings settings;
    std::string insert_db, insert_table;
  };
  const std::vector<Case> cases = {
      {"/*sid:1*/ SELECT 1", "SELECT", true, false, "-", {}},
      {"(SELECT 1) UNION ALL (SELECT 2)", "SELECT", true, false, "-", {}},
      {"with x as (select 1) select * from x", "WITH", true, false, "-", {}},
      {"SELECT 1; SELECT 2", "SELECT", true, true, "-", {}},
      {"SELECT 1;  ;", "SELECT", true, false, "-", {}},
      {"SELECT ';' AS `a;b` -- ; SELECT 2\n", "SELECT", true, false, "-", {}},
      {"SELECT 1 SETTINGS max_threads = 2, log_comment = 'it''s', x = -1",
       "SELECT",
       true,
       false,
       "-",
       {{"max_threads", "2"}, {"log_comment", "it's"}, {"x", "-1"}}},
      {"INSERT INTO `db`.`t` SETTINGS async_insert = 0 FORMAT JSONEachRow\n{\"a\":\";\"}\n; DROP "
       "TABLE t",
       "INSERT",
       false,
       false,
       "\n{\"a\":\";\"}\n; DROP TABLE t",
       {{"async_insert", "0"}},
       "db",
       "t"},
      {"insert into t values (1); drop table t",
       "INSERT",
       false,
       false,
       " (1); drop table t",
       {},
       "",
       "t"},
      {"INSERT INTO t SELECT * FROM u", "INSERT", false, false, "-", {}, "", "t"},
      {"SET max_threads = 1, readonly = '1'",
       "SET",
       false,
       false,
       "-",
       {{"max_threads", "1"}, {"readonly", "1"}}},
      {"KILL QUERY WHERE query_id IN ('a') SYNC", "KILL", false, false, "-", {}},
      {"SELECT 'unclosed", "SELECT", true, false, "-", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    Shape s = Inspect(c.statement);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.read_only, c.read_only);
    EXPECT_EQ(s.multi, c.multi);
    EXPECT_EQ(s.data_at == std::string::npos ? "-" : c.statement.substr(s.data_at), c.data);
    EXPECT_EQ(s.settings, c.settings);
    EXPECT_EQ(s.insert_database, c.insert_db);
    EXPECT_EQ(s.insert_table, c.insert_table);
  }
}

TEST(SqlTest, ReplaceTableTouchesOnlyReferences) {
  const std::string r = "(X)";
  EXPECT_EQ(ReplaceTable("SELECT * FROM system.processes WHERE query_id = 'system.processes'",
                         "system", "processes", r, std::string::npos),
            "SELECT * FROM (X) WHERE query_id = 'system.processes'");
  EXPECT_EQ(ReplaceTable("SELECT a FROM `system`.`processes` AS p, x.system.processes", "system",
                         "processes", r, std::string::npos),
            "SELECT a FROM (X) AS p, x.system.processes");
  std::string insert = "INSERT INTO t FORMAT TSV\nsystem.processes";
  EXPECT_EQ(ReplaceTable(insert, "system", "processes", r, Inspect(insert).data_at), insert);
}

TEST(SqlTest, QuoteRoundTrips) {
  for (std::string text : {"plain", "it's", "back\\slash", "new\nline"}) {
    auto tokens = Tokenize(Quote(text));
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(StringValue(tokens[0]), text);
  }
  EXPECT_EQ(QuoteName("a`b"), "`a\\`b`");
}

}  // namespace
}  // namespace orvanel::chstandin::sql
