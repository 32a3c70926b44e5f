/*
 * Exercises the inbox store against real files in a temporary directory, with its clock fixed so
 * that retention ages can be set to the millisecond. The tests cover settings defaults and
 * validation, sweeping of expired items and cases, saved views with their ownership and caps, and
 * the per-person notice list. Items are mostly written directly to the store, which lets a test
 * choose a closing time that the ordinary change path would stamp from the clock.
 */
#include "internal/inbox/settings.h"

#include <gtest/gtest.h>

#include "internal/inbox/case.h"
#include "internal/inbox/change.h"
#include "internal/inbox/store.h"
#include "internal/inbox/views.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::inbox {
namespace {

const base::Time kNow = absl::FromUnixMillis(1765000000000);

// The members are declared in dependency order: the store uses the files, which live in the
// directory, so destruction in reverse order takes the store down first.
class InboxSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = std::move(*state::OpenFiles(dir_.path()));
    store_ = Store::Open(*st_);
    // Stamps made by the store come from this clock; tests that need an older stamp swap it for a
    // while and put it back.
    store_->Now = [] { return kNow; };
  }
  // Gives the validation text, or a marked fallback, so that an error of another type fails the
  // comparison with a readable message.
  std::string message(const base::Error& e) {
    const auto* v = AsValidationError(e);
    return v ? v->Msg : "not a validation error: " + e.message();
  }
  // An item closed at resolved (unset: open).
  void item(int64_t id, std::optional<base::Time> resolved, int64_t inCase = 0) {
    Item it;
    it.ID = id;
    it.Key = fmt::format("r {}", id);
    it.Status = resolved ? "resolved" : "new";
    it.ResolvedAt = resolved;
    it.Case = inCase;
    ASSERT_TRUE(store_->writeItem("", it));
  }
  testutil::TempDir dir_{"inbox-settings"};
  std::unique_ptr<state::Files> st_;
  std::unique_ptr<Store> store_;
};

TEST_F(InboxSettings, DefaultsAndChecks) {
  auto [s, err] = store_->Settings();
  ASSERT_TRUE(err);
  EXPECT_EQ(s.RetentionDays, 90);
  EXPECT_EQ(s.CaseRetentionDays, 365);
  EXPECT_EQ(s.MaxOpen, 5000);
  EXPECT_TRUE(s.Email);
  // Writes the document directly, past the checks of SetSettings, to show that reading repairs a 0
  // to 90 while keeping the stored email choice.
  ASSERT_TRUE(st_->Write(kSettingsDoc, R"({"email": false, "retention_days": 0})", "*"));
  auto [off, err2] = store_->Settings();
  EXPECT_FALSE(off.Email);
  EXPECT_EQ(off.RetentionDays, 90);

  struct Case {
    Settings in;
    std::string want;
  };
  // Each case breaks one rule and leaves the other fields at their valid defaults, so the message
  // can come only from that rule. The bounds are probed one step outside: 0 and 3651 days, 99 and
  // 100001 items.
  std::vector<Case> cases = {
      {{.RetentionDays = 0}, "closed items are kept 1 to 3650 days"},
      {{.RetentionDays = 3651}, "closed items are kept 1 to 3650 days"},
      {{.CaseRetentionDays = 0}, "closed cases are kept 1 to 3650 days"},
      {{.MaxOpen = 99}, "the ceiling on open items is 100 to 100,000"},
      {{.MaxOpen = 100001}, "the ceiling on open items is 100 to 100,000"},
      {{.Destination = "d", .DestinationKinds = {"everything"}},
       "notice kind \"everything\": one of assigned, mention, comment, status, case, support"},
      {{.DestinationKinds = {"everything"}},
       "notice kind \"everything\": one of assigned, mention, comment, status, case, support"},
  };
  std::string before = st_->Read(kSettingsDoc)->data;
  for (const Case& c : cases) {
    auto r = store_->SetSettings("ann", c.in);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(message(r.error()), c.want);
  }
  // Compares the raw text, so even a changed stamp from a refused call would show.
  EXPECT_EQ(st_->Read(kSettingsDoc)->data, before);

  // Values on the allowed bounds pass, and the destination and kinds come back trimmed with the
  // duplicate and the blank gone.
  auto kinds = store_->SetSettings(
      "ann", {.RetentionDays = 1, .CaseRetentionDays = 3650, .MaxOpen = 100000,
              .Destination = " ops ", .DestinationKinds = {" mention ", "mention", ""}});
  ASSERT_TRUE(kinds) << kinds.error().message();
  EXPECT_EQ(kinds->Destination, "ops");
  EXPECT_EQ(kinds->DestinationKinds, std::vector<std::string>{"mention"});
  EXPECT_EQ(kinds->UpdatedBy, "ann");
  EXPECT_EQ(store_->SetSettings("ann", {.Destination = "ops"})->DestinationKinds,
            std::vector<std::string>{"assigned"});
  // A valid kind without a destination is accepted but dropped.
  EXPECT_TRUE(store_->SetSettings("ann", {.DestinationKinds = {"case"}})->DestinationKinds.empty());
}

TEST_F(InboxSettings, SweepKeepsWhatChangedSinceItJudged) {
  absl::Duration kept = absl::Hours(24 * 90);
  item(1, kNow - kept);                          // exactly 90 days: stays
  item(2, kNow - kept - absl::Milliseconds(1));  // a moment earlier: goes
  item(3, kNow - kept - absl::Hours(1), 1);      // in open case C-1: stays
  item(4, std::nullopt);
  item(5, kNow - kept - absl::Hours(5));
  // Written without a closing time: with no age to measure, a closed item is never swept.
  Item closedNoTime;
  closedNoTime.ID = 6;
  closedNoTime.Status = "benign";
  ASSERT_TRUE(store_->writeItem("", closedNoTime));
  ASSERT_TRUE(store_->CreateCase("ann", {.Title = "open", .Items = {3}}));

  // Item 5 is reopened between the listing and its removal.
  store_->afterSweepListing = [&] {
    store_->afterSweepListing = nullptr;
    ASSERT_TRUE(store_->Change(5, "ann", Change{.Status = "in_progress"}));
  };
  Store::Swept swept;
  ASSERT_TRUE(store_->Sweep(kNow, &swept));
  EXPECT_EQ(swept.Items, std::vector<int64_t>{2});
  EXPECT_TRUE(store_->Item(5));
  EXPECT_TRUE(store_->Item(1));
  EXPECT_TRUE(store_->Item(3));
  EXPECT_TRUE(store_->Item(6));

  // Closed again, it goes at the next sweep only when its retention ran out
  // from the new closing.
  ASSERT_TRUE(store_->Change(5, "ann", Change{.Status = "resolved"}));
  swept = {};
  ASSERT_TRUE(store_->Sweep(kNow, &swept));
  EXPECT_TRUE(swept.Items.empty());
  // One second past 90 days from kNow, item 5 is due, and item 1, which sat exactly on the limit
  // before, now is too. Item 3 is still held by its open case.
  ASSERT_TRUE(store_->Sweep(kNow + kept + absl::Seconds(1), &swept));
  EXPECT_EQ(swept.Items, (std::vector<int64_t>{5, 1}));
}

TEST_F(InboxSettings, SweepOfClosedCases) {
  item(1, kNow - absl::Hours(24 * 100));
  auto c = store_->CreateCase("ann", {.Title = "old", .Items = {1}});
  ASSERT_TRUE(c);
  // Sets the clock back so that the case is stamped as closed 366 days ago, one day past the
  // default 365.
  store_->Now = [] { return kNow - absl::Hours(24 * 366); };
  ASSERT_TRUE(store_->ChangeCase(c->ID, "ann", {.Status = "closed"}));
  ASSERT_TRUE(store_->CreateCase("ann", {.Title = "recent"}));
  store_->Now = [] { return kNow; };
  Store::Swept swept;
  // The item is 100 days old against a limit of 90, so only an open case could have kept it.
  ASSERT_TRUE(store_->Sweep(kNow, &swept));
  EXPECT_EQ(swept.Cases, std::vector<int64_t>{1});
  EXPECT_EQ(swept.Items, std::vector<int64_t>{1});  // its closed case holds nothing
  EXPECT_EQ(store_->Cases()->size(), 1u);
}

TEST_F(InboxSettings, ViewsArePrivateUnlessShared) {
  auto mine = store_->SaveView("ann", false, {.Name = " zeta ", .Filter = std::string(2000, 'f')});
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(mine->ID.size(), 12u);
  EXPECT_EQ(mine->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mine->Name, "zeta");
  ASSERT_TRUE(store_->SaveView("bob", false, {.Name = "Alpha", .Shared = true}));
  ASSERT_TRUE(store_->SaveView("bob", false, {.Name = "bob's own"}));
  auto seen = store_->Views("ann");
  // Ann sees her own view and Bob's shared one, sorted by name, but not Bob's private one.
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0].Name, "Alpha");
  // Bob's list starts with "Alpha", so index 1 is his private view. To Ann, both saving over it
  // and deleting it report that no such view exists; the true flag below lets root rename it.
  std::string bobs = (*store_->Views("bob"))[1].ID;
  for (auto r : {store_->SaveView("ann", false, {.ID = bobs, .Name = "mine now"}),
                 store_->DeleteView(bobs, "ann", false)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrNoSuchView));
  }
  EXPECT_TRUE(store_->SaveView("root", true, {.ID = bobs, .Name = "renamed"}));
  EXPECT_EQ(store_->SaveView("ann", false, {.Name = std::string(81, 'n')}).error().message(),
            "a view's name is 1 to 80 characters");
  EXPECT_EQ(store_->SaveView("ann", false, {.Name = "x", .Filter = std::string(2001, 'f')})
                .error()
                .message(),
            "the view's filter is too long");
  // Three views exist already, so 197 more reach 200. The cap counts the views of all owners
  // together, and saving over an existing one still works when it is reached.
  for (int i = 3; i < 200; ++i) ASSERT_TRUE(store_->SaveView("ann", false, {.Name = fmt::format("v{}", i)}));
  auto full = store_->SaveView("ann", false, {.Name = "one too many"});
  ASSERT_FALSE(full);
  EXPECT_EQ(message(full.error()), "at most 200 saved views");
  EXPECT_TRUE(store_->SaveView("ann", false, {.ID = mine->ID, .Name = "saved over"}));
}

TEST_F(InboxSettings, TheBellKeepsAHundredFreshNotices) {
  // One more than the list holds: notice 1 falls out, leaving 101 down to 2, newest first.
  for (int i = 1; i <= 101; ++i) {
    ASSERT_TRUE(store_->AddNotification("ann", {.To = "ann", .At = kNow, .Kind = "mention",
                                                .Item = i, .Title = fmt::format("#{}", i)}));
  }
  auto [list, unread] = *store_->Notifications("ann");
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().ID, 101);
  EXPECT_EQ(list.back().ID, 2);
  EXPECT_EQ(unread, 100);
  // Two of the ids exist and 7777 doesn't, so the unread count drops from 100 to 98 and the
  // unknown id is ignored.
  ASSERT_TRUE(store_->MarkRead("ann", {101, 100, 7777}, false));
  EXPECT_EQ(store_->Notifications("ann")->second, 98);
  ASSERT_TRUE(store_->MarkRead("ann", {}, true));
  EXPECT_EQ(store_->Notifications("ann")->second, 0);

  // A 31-day-old notice goes at the next addition, not before.
  ASSERT_TRUE(store_->AddNotification("bob", {.To = "bob", .At = kNow - absl::Hours(24 * 31), .Kind = "case"}));
  EXPECT_EQ(store_->Notifications("bob")->first.size(), 0u);  // itself too old at its addition
  for (std::string bad : {"a b", "../x", ""}) {
    EXPECT_FALSE(store_->AddNotification(bad, {.Kind = "case"})) << bad;
    EXPECT_FALSE(store_->Notifications(bad)) << bad;
    EXPECT_FALSE(store_->MarkRead(bad, {}, true)) << bad;
  }
  // One document each for ann and bob: the refused names left nothing behind.
  EXPECT_TRUE(st_->List("inbox/notices/")->size() == 2u);
}

}  // namespace
}  // namespace orvanel::inbox
