// The statements of a summary's objects against their golden texts, on a
// single node and on a cluster, with names that need quoting.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/summary/summary.h"
#include "internal/summary/testing_test.h"

namespace orvanel::summary {
namespace {

using testing::At;

// An unset variable and an empty one are treated alike: the path then starts at the working
// directory, which has to be the source root.
std::filesystem::path Golden(const std::string& name) {
  const char* src = std::getenv("ORVANEL_SOURCE_DIR");
  return std::filesystem::path(src && *src ? src : ".") / "internal" / "summary" / "testdata" / "golden" /
         (name + ".sql");
}

// With ORVANEL_UPDATE_GOLDEN set to anything but the empty string, the text is written and nothing
// is compared, so such a run passes whatever the statements are. Both ways add the same final
// newline.
void CheckGolden(const std::string& name, const std::string& text) {
  const auto path = Golden(name);
  if (const char* u = std::getenv("ORVANEL_UPDATE_GOLDEN"); u && *u) {
    std::ofstream(path) << text << "\n";
    return;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << "no golden " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), text + "\n") << name;
}

// Joins the statements in a fixed order, which is part of the golden text. The summary is taken by
// value because its retention is changed on the way: 0 and 30 days for the table, then 30 and 0
// for setting and removing the TTL.
std::string Statements(const Manager& m, Summary s) {
  std::string out;
  auto add = [&](const std::string& what, const std::string& text) { out += "-- " + what + "\n" + text + ";\n"; };
  s.RetentionDays = 0;
  auto t = m.tableStatement(s);
  EXPECT_TRUE(t) << t.error().message();
  add("table", t.value_or(""));
  s.RetentionDays = 30;
  t = m.tableStatement(s);
  add("table, 30 days", t.value_or(""));
  // Left out without day states, so those golden files have no section for it.
  if (s.DayStates) add("day states", m.daysStatement(s));
  add("distributed", m.distributedStatement(s));
  // A fixed boundary, like the delete's time below, keeps the text the same on every run.
  auto v = m.viewStatement(s, At("2024-05-10T13:00:00Z"));
  EXPECT_TRUE(v) << v.error().message();
  add("view", v.value_or(""));
  for (const auto& d : m.dropStatements(s)) add("drop", d);
  add("delete", m.deleteStatement(s, At("2024-05-10T10:05:00Z")));
  add("modify ttl", m.ttlStatement(s));
  s.RetentionDays = 0;
  add("remove ttl", m.ttlStatement(s));
  add("read", m.ReadTable(s));
  return out;
}

TEST(SummaryStatements, Golden) {
  struct Case {
    std::string name, database, cluster;
    bool days = false;
    bool shards = true;  // searches read every shard
  } cases[] = {
      {"single", "orvanel", ""},
      {"cluster", "orvanel", "orvanel"},
      {"quoted_single", "or`v\\el", ""},
      {"quoted_cluster", "or`v\\el", "c`l\\u"},
      {"single_days", "orvanel", "", true},
      {"quoted_cluster_days", "or`v\\el", "c`l\\u", true},
      // One shard of several replicas: replicated, read where it runs.
      {"one_shard", "orvanel", "orvanel", false, false},
  };
  for (const auto& c : cases) {
    Manager m;
    m.Database = c.database;
    // Left unset for an empty name, which covers the manager without a cluster function.
    if (!c.cluster.empty()) m.Cluster = [&c] { return c.cluster; };
    if (!c.shards) m.Shards = [] { return false; };
    Summary s = testing::Record("web", "00c0ffee42");
    if (c.days) {
      s.DayStates = true;
      s.States = {{.Column = "__s1", .Expr = "countState()"}};
    }
    CheckGolden(c.name, Statements(m, s));
  }
}

}  // namespace
}  // namespace orvanel::summary
