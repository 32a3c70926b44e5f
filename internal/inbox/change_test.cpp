/*
 * Checks a change's path from validation to the notices it sends. The plain tests call Check,
 * apply and the text helpers on values in memory. The fixture tests send changes through a Store
 * over files in a temporary directory and catch what it passes to its Notify and Changed hooks.
 * Times are small offsets from one fixed second, and the fixture pins the store's clock, so a past
 * or future snooze does not depend on when the tests run.
 */
#include "internal/inbox/change.h"

#include <gtest/gtest.h>

#include "internal/inbox/store.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::inbox {
namespace {

base::Time At(int64_t s) { return absl::FromUnixSeconds(1765000000 + s); }

// The starting point for these tests: a new, medium item with no assignee, tags or snooze, and one
// activity entry.
inbox::Item open(int64_t id) {
  inbox::Item it;
  it.ID = id;
  it.Key = "r";
  it.Rule = "r";
  it.RuleTitle = "Failed logins";
  it.EntityLabel = "user=bob";
  it.Severity = "medium";
  it.Status = "new";
  it.CreatedAt = it.UpdatedAt = it.FirstSeen = it.LastSeen = At(0);
  it.Activity.push_back(Activity{.At = At(0), .Kind = "created", .Text = "1 row"});
  return it;
}

// Each change breaks one rule, so the expected text is the whole message. The lengths 4001, 8001
// and 41 are the shortest that fail.
TEST(Check, Messages) {
  struct Case {
    Change c;
    std::string want;
  } cases[] = {
      {{.Status = "closed"},
       R"(status "closed": one of new, in_progress, resolved, false_positive, benign)"},
      {{.Severity = "High"}, R"(severity "High": one of info, low, medium, high, critical)"},
      {{.Resolution = std::string(4001, 'r')}, "the resolution note is longer than 4000 characters"},
      {{.Comment = std::string(8001, 'c')}, "the comment is longer than 8000 characters"},
      {{.AddTags = {std::string(41, 'a')}}, R"(tag ")" + std::string(41, 'a') +
                                                R"(": lower-case letters, digits and _ . : -, up to 40)"},
      {{.Tags = std::vector<std::string>{"-x"}}, R"(tag "-x": lower-case letters, digits and _ . : -, up to 40)"},
  };
  for (auto& tc : cases) {
    auto st = tc.c.Check();
    ASSERT_FALSE(st) << tc.want;
    ASSERT_TRUE(AsValidationError(st.error()));
    EXPECT_EQ(st.error().message(), tc.want);
  }
  // " Foo " and "foo" are the same tag once trimmed and lower-cased, so one stays, and the empty
  // tag goes. The comment is 7991 characters, under the limit of 8000, and loses its leading
  // blanks.
  Change ok{.Resolution = "  note ", .Assignee = " ann ", .Tags = std::vector<std::string>{" Foo ", "foo", ""},
            .Comment = std::string(7990, ' ') + "x"};
  ASSERT_TRUE(ok.Check());
  EXPECT_EQ(*ok.Tags, std::vector<std::string>{"foo"});
  EXPECT_EQ(*ok.Resolution, "note");
  EXPECT_EQ(*ok.Assignee, "ann");
  EXPECT_EQ(ok.Comment, "x");
  EXPECT_TRUE(Change{.Comment = "  "}.Empty());
  // A present but empty tag list counts as a change, because it clears the item's tags.
  EXPECT_FALSE(Change{.Tags = std::vector<std::string>{}}.Empty());
}

TEST(Apply, StatusResolutionAndTags) {
  base::Time now = At(100);
  {
    inbox::Item it = open(1);
    // A resolving change with a note gives one entry, not two: the note becomes the status entry's
    // text. A later note without a status gets its own "resolution" entry.
    auto e = apply(it, "ann", now, Change{.Status = "resolved", .Resolution = "fixed"});
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Kind, "status");
    EXPECT_EQ(e[0].Text, "fixed");
    EXPECT_EQ(it.ResolvedBy, "ann");
    EXPECT_EQ(it.AckBy, "ann");
    e = apply(it, "bob", now, Change{.Resolution = "really fixed"});
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Kind, "resolution");
    EXPECT_EQ(it.AckBy, "ann");
    EXPECT_TRUE(apply(it, "bob", now, Change{.Status = "resolved"}).empty());
    // Reopening clears the resolved time but keeps the note.
    e = apply(it, "bob", now, Change{.Status = "new"});
    EXPECT_FALSE(it.ResolvedAt);
    EXPECT_EQ(it.Resolution, "really fixed");
  }
  {
    inbox::Item it = open(1);
    // A note sent with a status that does not resolve is stored on the item but left out of the
    // entry's text.
    auto e = apply(it, "ann", now, Change{.Status = "in_progress", .Resolution = "looking"});
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Text, "");
    EXPECT_EQ(it.Resolution, "looking");
  }
  {
    inbox::Item it = open(1);
    Change c;
    // Tags arrive as t24 down to t00 and 20 fit. The first 20 added are t24 to t05, and the stored
    // list is sorted, so t05 is at the front.
    for (int i = 0; i < 25; ++i) c.AddTags.push_back(fmt::format("t{:02}", 24 - i));
    apply(it, "ann", now, c);
    ASSERT_EQ(it.Tags.size(), 20u);
    EXPECT_EQ(it.Tags.front(), "t05");
    EXPECT_EQ(it.Tags.back(), "t24");
    inbox::Item many = open(2);
    for (int i = 0; i < 18; ++i) many.Tags.push_back(fmt::format("a{:02}", i));
    apply(many, "ann", now, Change{.AddTags = {"z1", "z2", "z3", "z4", "z5"}});
    EXPECT_EQ(many.Tags.size(), 20u);
    EXPECT_EQ(many.Tags[18], "z1");
    EXPECT_EQ(many.Tags[19], "z2");
  }
  {
    inbox::Item it = open(1);
    // Now is 100, so 50 is past. With no snooze to end, nothing changes; with one set, the past
    // time ends it and the entry's To is empty.
    EXPECT_TRUE(apply(it, "ann", now, Change{.SnoozeUntil = At(50)}).empty());
    it.SnoozedUntil = At(200);
    auto e = apply(it, "ann", now, Change{.SnoozeUntil = At(50)});
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].To, "");
    EXPECT_FALSE(it.SnoozedUntil);
  }
}

TEST(Mentions, Table) {
  EXPECT_EQ(Mentions("@analyst1 look, @analyst1 and @analyst2."),
            (std::vector<std::string>{"analyst1", "analyst2"}));
  // An "@" inside an address is no mention.
  EXPECT_TRUE(Mentions("mail bob@example.com").empty());
  EXPECT_TRUE(Mentions("@a@b").size() == 1);
  EXPECT_TRUE(Mentions(std::string(8000, '@')).empty());
  EXPECT_EQ(clip(std::string(250, 'x'), 200), std::string(200, 'x') + "…");
  // The limit counts code points: "ééé" is six bytes but three characters, so it is not cut.
  EXPECT_EQ(clip("ééé", 3), "ééé");
  EXPECT_EQ(clip("éééé", 3), "ééé…");
  EXPECT_EQ(assigneeText("role:soc"), "the soc team");
  EXPECT_EQ(StatusText("false_positive"), "false positive");
}

// Members are destroyed in reverse order, so the store goes before the files it was opened on, and
// the directory goes last. Item 1 is written before Notify is set.
class StoreChange : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = std::move(*state::OpenFiles(dir_.path()));
    store_ = Store::Open(*st_);
    store_->Now = [] { return At(100); };
    ASSERT_TRUE(store_->writeItem("", open(1)));
    store_->Notify = [this](const Notice& n) { notices_.push_back(n); };
  }
  testutil::TempDir dir_{"inbox-change"};
  std::unique_ptr<state::Files> st_;
  std::unique_ptr<Store> store_;
  std::vector<Notice> notices_;
};

TEST_F(StoreChange, Notices) {
  // Makes carol the previous assignee, then drops the notices from that step.
  ASSERT_TRUE(store_->Change(1, "boss", Change{.Assignee = "carol"}));
  notices_.clear();
  auto r = store_->Change(1, "analyst1",
                          Change{.Assignee = "analyst2", .Comment = std::string(250, 'w')});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[0].To, "analyst2");
  EXPECT_EQ(notices_[0].Kind, "assigned");
  EXPECT_EQ(notices_[0].Text, "analyst1 assigned it to analyst2");
  EXPECT_EQ(notices_[0].Title, "#1 Failed logins (user=bob)");
  EXPECT_EQ(notices_[1].To, "carol");
  EXPECT_EQ(notices_[1].Text, "analyst1: " + std::string(200, 'w') + "…");
  EXPECT_EQ(notices_[1].Skip, (std::vector<std::string>{"analyst1", "analyst2"}));
  notices_.clear();
  ASSERT_TRUE(store_->Change(1, "analyst1", Change{.Assignee = "role:soc"}));
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].To, "role:soc");
  EXPECT_EQ(notices_[0].Text, "analyst1 assigned it to the soc team");
}

TEST_F(StoreChange, UnchangedWritesNothingAndHooksMayUseTheStore) {
  std::string before = st_->Read("inbox/items/1.json")->version;
  auto r = store_->Change(1, "ann", Change{.Status = "new"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->second.empty());
  EXPECT_EQ(st_->Read("inbox/items/1.json")->version, before);

  int changed = 0;
  // The hook calls back into the store, which would deadlock if the store held a plain mutex while
  // calling it. Returning on its own changes stops endless recursion.
  store_->Notify = [&](const Notice& n) {
    if (n.By == "hook") return;
    ASSERT_TRUE(store_->Item(1));
    ASSERT_TRUE(store_->Change(1, "hook", Change{.Comment = "seen"}));
  };
  store_->Changed = [&](const inbox::Item&, const std::vector<Activity>&) { ++changed; };
  ASSERT_TRUE(store_->Change(1, "ann", Change{.Assignee = "bob"}));
  // One call for ann's change and one for the hook's comment.
  EXPECT_EQ(changed, 2);
  EXPECT_TRUE(Is(store_->Change(9, "ann", Change{.Comment = "x"}), kErrNoSuchItem));
}

}  // namespace
}  // namespace orvanel::inbox
