// Against the ClickHouse stand-in (ORVANEL_TEST_CLICKHOUSE): the clause, the
// preview and ClickHouse agree on every event of a 40-day table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/devdata/events.h"
#include "internal/retention/preview.h"
#include "internal/retention/retention_fixture_test.h"
#include "internal/retention/ttl.h"
#include "internal/schema/events.h"
#include "internal/testutil/clickhouse.h"

namespace orvanel::retention {
namespace {

constexpr int kFixtureDays = 40;

class RetentionIT : public testutil::StandInTest {
 protected:
  RetentionIT() : StandInTest("it_retention") {}

  void exec(const std::string& sql) {
    auto st = client_->Exec(ctx_, sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
  std::string one(const std::string& sql) {
    auto r = client_->Query(ctx_, sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r && !r->rows.empty() ? r->rows[0][0].String() : "";
  }
  std::string table(std::string_view name) { return fmt::format("`{}`.`{}`", db_, name); }
  base::Status modifyTTL(std::string_view name, const std::string& ttl) {
    return client_->Exec(ctx_, fmt::format("ALTER TABLE {} MODIFY TTL {}", table(name), ttl));
  }

  // One event a day for 40 days, half a day past each day mark (so no count
  // sits on a boundary), for every index, sourcetype and host of the fixture,
  // plus app events with a quote and a backslash in their names.
  void fill() {
    for (const auto& sql : schema::StatementsOn(db_, false)) exec(sql);
    struct Kind {
      std::string index, sourcetype, host;
    };
    std::vector<Kind> kinds;
    for (std::string index : {"app", "web", "fw", "_audit", "main"}) {
      for (std::string sourcetype : {"syslog", "json"}) {
        for (std::string host : {"fw", "x"}) kinds.push_back({index, sourcetype, host});
      }
    }
    kinds.push_back({"app", "it's", "c:\\q"});
    devdata::Rand r(119);
    absl::Time now = absl::Now();
    std::vector<std::string> rows;
    for (int age = 0; age < kFixtureDays; ++age) {
      absl::Time t = now - absl::Hours(24 * age + 12);
      for (const Kind& k : kinds) {
        devdata::Event e = devdata::App(r, t, absl::UTCTimeZone());
        e.index = k.index;
        e.sourcetype = k.sourcetype;
        e.host = k.host;
        rows.push_back(devdata::eventRow(e));
      }
    }
    auto st = client_->Insert(ctx_, table("events"), rows);
    ASSERT_TRUE(st) << st.error().message();
    events_ = int64_t(rows.size());
  }

  // A copy of the events table to put a clause on.
  void copy(std::string_view name) {
    exec(schema::TableStatement(db_, name, false));
    exec(fmt::format("INSERT INTO {} SELECT * FROM {}", table(name), table("events")));
  }

  int64_t events_ = 0;
};

// What the reconciler relies on: MODIFY TTL deletes at once, and engine_full
// gives the clause back in ClickHouse's own spelling, not ours.
TEST_F(RetentionIT, ModifyTTLMaterialisesAtOnce) {
  fill();
  copy("pin");
  Policy p{.Indexes = {{"app", 10}}};
  std::string ttl = p.Clause("");
  ASSERT_EQ(ttl, "toDateTime(`_time`) + toIntervalDay(10) DELETE WHERE `index` = 'app'");
  ASSERT_TRUE(modifyTTL("pin", ttl));
  // No merge asked for: the statement itself ran MATERIALIZE TTL.
  EXPECT_EQ(one(fmt::format("SELECT count() FROM {} WHERE `index` = 'app' AND _time < now() - INTERVAL 10 DAY",
                            table("pin"))),
            "0");
  EXPECT_EQ(one(fmt::format("SELECT count() FROM {} WHERE `index` = 'app'", table("pin"))), "50");
  EXPECT_EQ(one(fmt::format("SELECT countIf(command = '(MATERIALIZE TTL)' AND is_done) FROM system.mutations "
                            "WHERE database = '{}' AND table = 'pin'",
                            db_)),
            "1");
  std::string engine = one(
      fmt::format("SELECT engine_full FROM system.tables WHERE database = '{}' AND name = 'pin'", db_));
  EXPECT_NE(engine.find(" TTL toDateTime(_time) + toIntervalDay(10) WHERE index = 'app' SETTINGS "), std::string::npos)
      << engine;
  ASSERT_TRUE(client_->Exec(ctx_, fmt::format("ALTER TABLE {} REMOVE TTL", table("pin"))));
  engine = one(fmt::format("SELECT engine_full FROM system.tables WHERE database = '{}' AND name = 'pin'", db_));
  EXPECT_EQ(engine.find(" TTL "), std::string::npos) << engine;
}

TEST_F(RetentionIT, TheGoldenClausesAreAccepted) {
  for (const auto& sql : schema::StatementsOn(db_, false)) exec(sql);
  for (std::string name : {"example1.ttl", "example2.ttl"}) {
    std::string ttl = golden(name);
    // The stand-in has no cold volume: everything but the volume parses.
    auto refused = modifyTTL("events", ttl);
    ASSERT_FALSE(refused) << name;
    EXPECT_NE(refused.error().message().find("No such volume `cold` for given storage policy"), std::string::npos)
        << name << ": " << refused.error().message();
    // The default storage policy's only volume is "default".
    std::string on_default = ttl;
    size_t at = on_default.rfind("TO VOLUME 'cold'");
    ASSERT_NE(at, std::string::npos);
    on_default.replace(at, std::string_view("TO VOLUME 'cold'").size(), "TO VOLUME 'default'");
    auto st = modifyTTL("events", on_default);
    EXPECT_TRUE(st) << name << ": " << st.error().message();
  }
}

// For each policy: what survives the clause is what the preview says is not
// due, entry by entry; an exported index loses nothing to the clause.
TEST_F(RetentionIT, TheClauseRemovesWhatThePreviewCountsDue) {
  fill();
  struct Case {
    std::string name;
    Policy p;
  };
  std::vector<Case> cases = {
      {"rules before indexes",
       {.DefaultDays = 20,
        .Indexes = {{"app", 10}, {"web", 30}},
        .Rules = {{.Index = "app", .Sourcetype = "syslog", .Host = "fw", .Days = 3},
                  {.Index = "app", .Host = "x", .Days = 0},
                  {.Index = "fw", .Sourcetype = "json", .Days = 5}}}},
      {"an index of 0 days", {.DefaultDays = 5, .Indexes = {{"main", 0}}}},
      {"an exported index", {.DefaultDays = 15, .Indexes = {{"web", 10}, {"app", 8}}, .Export = {"web", "fw"}}},
      {"the default alone", {.DefaultDays = 7}},
      {"a sourcetype with a quote",
       {.Indexes = {{"fw", 25}}, .Rules = {{.Index = "app", .Sourcetype = "it's", .Host = "c:\\q", .Days = 2}}}},
      {"worked example 1", example1()},
      {"worked example 2", example2()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = RunPreview(ctx_, *client_, db_, "", c.p);
    ASSERT_TRUE(before) << before.error().message();
    ASSERT_EQ(before->Events, events_);
    std::string name = fmt::format("c{}", ++n);
    copy(name);
    auto st = modifyTTL(name, c.p.Clause(""));
    ASSERT_TRUE(st) << c.p.Clause("") << ": " << st.error().message();
    auto after = RunPreview(ctx_, *client_, db_, name, c.p);
    ASSERT_TRUE(after) << after.error().message();
    ASSERT_EQ(after->Entries.size(), before->Entries.size());
    int64_t kept = 0;
    for (size_t i = 0; i < before->Entries.size(); ++i) {
      const PreviewEntry& e = before->Entries[i];
      // Every named part matches rows, so a condition that matched none
      // (a quote gone wrong) cannot pass by agreeing on nothing.
      if (e.Kind != "default") {
        EXPECT_GT(e.Events, 0) << e.Describe;
      }
      bool exported = e.Kind == "index" && c.p.Exports(e.Index);
      int64_t want = exported ? e.Events : e.Events - e.Due;
      EXPECT_EQ(after->Entries[i].Events, want) << e.Describe;
      kept += want;
    }
    EXPECT_EQ(one(fmt::format("SELECT count() FROM {}", table(name))), std::to_string(kept));
    EXPECT_GT(before->Due, 0);
  }
}

// A store whose events table is not made yet (an engine before its first
// install step, a page opened there) previews nothing to drop, not a failure.
TEST_F(RetentionIT, PreviewWithoutAnEventsTable) {
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE IF NOT EXISTS `" + db_ + "`"));
  Policy p{.DefaultDays = 30, .Indexes = {{"web", 10}}};
  auto r = RunPreview(ctx_, *client_, db_, "no_such_events", p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Entries.size(), 2u);
  EXPECT_EQ(r->Events, 0);
  EXPECT_EQ(r->Due, 0);
}

TEST_F(RetentionIT, PreviewCounts) {
  fill();
  // web exported at 10 days: due after 13; fw's rule of 0 days is never due.
  Policy p{.DefaultDays = 30,
           .Indexes = {{"web", 10}},
           .Rules = {{.Index = "fw", .Host = "x", .Days = 0}},
           .Export = {"web"}};
  auto r = RunPreview(ctx_, *client_, db_, "", p);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Entries.size(), 3u);
  const PreviewEntry& rule = r->Entries[0];
  EXPECT_EQ(rule.Events, 2 * kFixtureDays);
  EXPECT_EQ(rule.Due, 0);
  EXPECT_EQ(rule.NextDay, 0);
  const PreviewEntry& web = r->Entries[1];
  EXPECT_EQ(web.Days, 13);
  EXPECT_EQ(web.Events, 4 * kFixtureDays);
  EXPECT_EQ(web.Due, 4 * (kFixtureDays - 13));  // ages 13 to 39, each half a day past its mark
  EXPECT_EQ(web.NextDay, 4);  // age 12 reaches its 13 days half a day from now
  EXPECT_FALSE(web.Oldest.empty());
  const PreviewEntry& rest = r->Entries[2];
  EXPECT_EQ(rest.Events, events_ - 6 * kFixtureDays);
  EXPECT_EQ(r->Due, web.Due + rest.Due);
  EXPECT_FALSE(r->WholeDays);

  // An empty table: zero counts, no oldest.
  copy("empty");
  exec(fmt::format("TRUNCATE TABLE {}", table("empty")));
  auto empty = RunPreview(ctx_, *client_, db_, "empty", p);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->Events, 0);
  for (const auto& e : empty->Entries) EXPECT_TRUE(e.Oldest.empty());
}

}  // namespace
}  // namespace orvanel::retention
