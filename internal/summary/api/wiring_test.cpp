// The wiring of the summary manager: filling its fields, who reads which
// summary, the definitions searches are offered and the status row.
#include "internal/summary/api/wiring.h"

#include <gtest/gtest.h>

#include "internal/state/json_helpers.h"
#include "internal/summary/testing_test.h"

namespace orvanel::summary::api {
namespace {

using summary::testing::At;

// Checks the wiring's functions at two levels. Readability and the status row are tried on plain
// records, while the offered definitions and use counts go through a fixture's manager and the
// document it reads. Where a Wiring points at the fixture's manager, the shared pointer has a
// deleter that does nothing: the fixture owns the manager and has to outlive the Wiring. The last
// test fills a default-made manager and looks at which of its fields changed and what the
// installed callbacks return.
TEST(SummaryWiring, Readable) {
  auto rec = [](std::string owner, bool shared, std::vector<std::string> indexes) {
    Summary s = summary::testing::Record("s", "0000000001");
    s.Owner = std::move(owner);
    s.Shared = shared;
    s.Indexes = std::move(indexes);
    return s;
  };
  struct Case {
    std::string what;
    Summary s;
    std::string account;
    std::vector<std::string> patterns;
    bool want;
  } cases[] = {
      {"own over a readable index", rec("alice", false, {"web"}), "alice", {"web"}, true},
      {"own over an index no longer readable", rec("alice", false, {"web"}), "alice", {"fw"}, false},
      {"another's, not shared", rec("bob", false, {"web"}), "alice", {"*"}, false},
      {"shared over readable indexes", rec("bob", true, {"web", "web_eu"}), "alice", {"web*"}, true},
      {"shared, one index unreadable", rec("bob", true, {"web", "fw"}), "alice", {"web"}, false},
      {"own with no indexes", rec("alice", false, {}), "alice", {}, true},
      {"shared with no indexes, not the owner", rec("bob", true, {}), "alice", {"*"}, false},
  };
  // The mismatch is not fatal and prints the case's text, so one run shows every row that fails.
  // "shared, one index unreadable" passes the sharing gate and web, then fails on fw: one index
  // outside the patterns is enough to refuse.
  for (const auto& c : cases) {
    EXPECT_EQ(summaryReadable(c.s, c.account, c.patterns), c.want) << c.what;
  }
}

TEST(SummaryWiring, Defs) {
  // Without a manager the function returns before it would list anything.
  EXPECT_TRUE(summaryDefs(Wiring{}, "alice", {"*"}).empty());

  summary::testing::Fixture f;
  Summary own = summary::testing::Record("a_own", "0000000001");
  own.Query = "index=web `errors` | stats count by status";
  // Both texts are set and differ, so the check on defs[0].Query shows that the expanded search is
  // offered in place of the one with the macro.
  own.ExpandedQuery = "index=web status>=500 | stats count by status";
  Summary failed = summary::testing::Record("b_failed", "0000000002");
  failed.State = "failed";
  Summary paused = summary::testing::Record("c_paused", "0000000003");
  paused.State = "paused";
  Summary fw = summary::testing::Record("d_fw", "0000000004");
  fw.Owner = "bob";
  // Sharing gets this one past the owner check, so for alice only her patterns decide: {"web"}
  // leaves it out and {"*"} lets it in.
  fw.Shared = true;
  fw.Indexes = {"fw"};
  Summary kept = summary::testing::Record("e_kept", "0000000005");
  kept.RetentionDays = 1;
  // Seeded out of order, while the names expected below ascend: the order of the definitions is
  // part of what is checked. Of the five, b_failed falls to its state and d_fw to its index; a
  // paused summary is still offered.
  ASSERT_TRUE(f.Seed({kept, fw, paused, failed, own}));
  auto m = std::shared_ptr<summary::Manager>(&f.m, [](summary::Manager*) {});
  Wiring w{.Manager = m};
  auto defs = summaryDefs(w, "alice", {"web"});
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a_own", "c_paused", "e_kept"}));
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].Query, "index=web status>=500 | stats count by status");
  EXPECT_EQ(defs[0].Table, "`orvanel`.`summary_0000000001`");
  // Covered as a search may read it now: the kept day only.
  ASSERT_EQ(defs[2].Covered.size(), 0u);
  // With every index readable the shared one is offered too.
  EXPECT_EQ(summaryDefs(w, "alice", {"*"}).size(), 4u);

  // A document that cannot be read gives none and a warning.
  auto sink = std::make_shared<logx::MemorySink>();
  w.Logger = std::make_shared<logx::Logger>(sink, false, logx::Level::kInfo);
  ASSERT_TRUE(f.store->Write(std::string(kDocument), "not json", "*"));
  // The failure comes back as an empty list, not as an error: the caller gets no definitions and
  // the warning is the only sign of it.
  EXPECT_TRUE(summaryDefs(w, "alice", {"*"}).empty());
  EXPECT_NE(sink->Text().find("summaries: not read; searches read the events"), std::string::npos);
}

TEST(SummaryWiring, NoteUseCountsOnFlush) {
  summary::testing::Fixture f;
  ASSERT_TRUE(f.Seed({summary::testing::Record("a", "0000000001")}));
  auto m = std::shared_ptr<summary::Manager>(&f.m, [](summary::Manager*) {});
  // This use must count nowhere, since the Wiring has no manager, and neither must the nullopt
  // below. Only the third call reaches the manager, which is why Hits is 1.
  noteSummaryUse(Wiring{}, plan::SummaryUse{.ID = "0000000001"});
  Wiring w{.Manager = m};
  noteSummaryUse(w, std::nullopt);
  noteSummaryUse(w, plan::SummaryUse{.ID = "0000000001"});
  // Used keeps its counts in memory; the record read by Get shows them only after a flush.
  ASSERT_TRUE(f.m.Flush());
  auto s = f.m.Get("0000000001").value();
  EXPECT_EQ(s.Hits, 1);
  EXPECT_EQ(s.LastUsed.t, f.clock);
}

// The steps follow the order in which summariesCheck decides: a refusal, then tables missing or
// not replicated, then a held fill, then ok. The first that applies makes the whole row.
TEST(SummaryWiring, Check) {
  EXPECT_FALSE(summariesCheck({}));
  Summary a = summary::testing::Record("a", "0000000001");
  Summary b = summary::testing::Record("b", "0000000002");
  Summary c = summary::testing::Record("c", "0000000003");
  auto ok = summariesCheck({a, b, c});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, "ok");
  EXPECT_EQ(ok->Message, "3, each filled from its search as it was checked");
  EXPECT_EQ(ok->Fix, "");
  c.Refused = "the summary's search reads indexes its readers were not checked for (fw); rebuild it to check them again";
  // The row names every refused summary but uses one fixed sentence, so the index in the recorded
  // text (fw) does not appear in the expected message.
  a.Refused = c.Refused;
  auto warn = summariesCheck({a, b, c});
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->Name, "summaries");
  EXPECT_EQ(warn->Status, "warn");
  EXPECT_EQ(warn->Message,
            "a, c: the summary's search reads indexes its readers were not checked for; rebuild it to check them again");
  EXPECT_EQ(warn->Fix, "open it on the Summaries page and rebuild it (its owner or summaries.admin), or remove it");
  // A held fill warns too, after a refusal, and not for a paused summary.
  a.Refused = c.Refused = "";
  b.Held = "the fill is held back and tried again at a later pass: n4 is behind";
  c.Held = "the fill is held back and tried again at a later pass: n5 is behind";
  // a is held but also paused, so it is left out of the names. The row gives one reason only, the
  // first met in list order: b's n4, not c's n5.
  a.Held = c.Held;
  a.State = "paused";
  auto held = summariesCheck({a, b, c});
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Status, "warn");
  EXPECT_EQ(held->Message, "b, c: the fill is held back and tried again at a later pass: n4 is behind");
  b.Held = c.Held = "";
  EXPECT_EQ(summariesCheck({a, b, c})->Status, "ok");
  // Kept on this node alone on a cluster: said before a held fill.
  c.Held = "the fill is held back and tried again at a later pass: n4 is behind";
  auto alone = summariesCheck({a, b, c}, {.Alone = {"a", "c"}, .Missing = {"b"}});
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->Status, "warn");
  EXPECT_TRUE(alone->Message.starts_with("a, c: kept on this node's ClickHouse alone")) << alone->Message;
  EXPECT_NE(alone->Message.find("; b: no table on this node's ClickHouse (made before this replica joined)"),
            std::string::npos)
      << alone->Message;
  EXPECT_NE(alone->Fix.find("orvanel summaries rebuild NAME --yes"), std::string::npos) << alone->Fix;
}

TEST(SummaryWiring, FillsOnlyUnsetFields) {
  auto w = std::make_shared<Wiring>();
  w->Manager = std::make_shared<summary::Manager>();
  w->Database = "engine_db";
  w->Logger = logx::Default();
  w->Client = ch::Client::Open("http://127.0.0.1:1", "engine_db").value();
  // Set before the wiring runs and different from the engine's name, so an overwrite would show.
  w->Manager->Database = "own_db";
  wireSummaries(w);
  EXPECT_EQ(w->Manager->Database, "own_db");
  EXPECT_EQ(w->Manager->Logger, w->Logger);
  ASSERT_TRUE(w->Manager->Client);
  EXPECT_EQ(w->Manager->Client->Base(), w->Client->Base());
  ASSERT_TRUE(w->Manager->Cluster);
  EXPECT_EQ(w->Manager->Cluster(), "");
  ASSERT_TRUE(w->Manager->Options);
  // The callback reads the Wiring's own database, not the manager's: engine_db here, although the
  // manager keeps own_db.
  EXPECT_EQ(w->Manager->Options("alice").Database, "engine_db");
  // The Wiring has no Hold, and the manager's field stays empty instead of getting a callback that
  // wraps nothing.
  EXPECT_FALSE(w->Manager->HoldBackfills);
  wireSummaries(std::make_shared<Wiring>());  // no manager: nothing
}

}  // namespace
}  // namespace orvanel::summary::api
