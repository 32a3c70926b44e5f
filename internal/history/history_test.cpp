#include "internal/history/history.h"

#include <gtest/gtest.h>

#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::history {
namespace {

struct Fixture {
  testutil::TempDir dir{"orvanel-history"};
  std::shared_ptr<state::Store> st = std::shared_ptr<state::Store>(*state::OpenFiles(dir.path()));
  Store h{st};
};

TEST(History, RunsAgainMoveToTheTop) {
  Fixture f;
  int64_t clock = 1000;
  f.h.Now = [&] { return absl::FromUnixSeconds(clock++); };
  auto run = [&](std::string q, std::string earliest, int64_t count) {
    return f.h.Record("ann", {.Query = q, .Earliest = earliest, .Latest = "now", .Count = count});
  };
  ASSERT_TRUE(run("index=web", "-24h", 1));
  ASSERT_TRUE(run("index=dns", "-24h", 5));
  ASSERT_TRUE(run("  index=web ", "-24h", 2));
  ASSERT_TRUE(run("index=web", "-24h", 3));
  ASSERT_TRUE(run("index=web", "-1h", 4));
  ASSERT_TRUE(run("index=web", "-1h ", 4));
  auto list = f.h.List("ann");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  const Entry& web = (*list)[2];
  EXPECT_EQ(web.Query, "index=web");
  EXPECT_EQ(web.Earliest, "-24h");
  EXPECT_EQ(web.Runs, 3);
  EXPECT_EQ(web.Count, 3);
  EXPECT_EQ(web.RanAt, absl::FromUnixSeconds(1003));
  EXPECT_EQ(web.ID.size(), 16u);
  EXPECT_EQ((*list)[3].Query, "index=dns");
  EXPECT_EQ(f.h.Delete("ann", "nope").error().message(), "no such history entry");
}

TEST(History, CapDeleteClearAndNames) {
  Fixture f;
  for (int i = 0; i < 201; ++i) ASSERT_TRUE(f.h.Record("bob", {.Query = "q" + std::to_string(i)}));
  auto list = f.h.List("bob");
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ(list->back().Query, "q1");
  ASSERT_TRUE(f.h.Clear("bob"));
  ASSERT_TRUE(f.h.Clear("nobody"));
  EXPECT_TRUE(f.h.List("bob")->empty());

  ASSERT_TRUE(f.h.Record("cy", {.Query = "x"}));
  std::string id = f.h.List("cy")->front().ID;
  ASSERT_TRUE(f.h.Delete("cy", id));
  EXPECT_FALSE(f.st->Stat("history/cy.json").value().size()) << "the emptied list removes the document";

  for (std::string bad : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_EQ(f.h.List(bad).error().message(), "bad account name " + base::Quote(bad));
  }
}

TEST(History, UnreadableDocumentIsNeverOverwritten) {
  Fixture f;
  ASSERT_TRUE(f.st->Write("history/dee.json", "{not json", "*"));
  EXPECT_FALSE(f.h.Record("dee", {.Query = "x"}));
  EXPECT_FALSE(f.h.List("dee"));
  EXPECT_EQ(f.st->Read("history/dee.json")->data, "{not json");
}

}  // namespace
}  // namespace orvanel::history
