/*
 * Runs the case operations of the store against a file-backed state in a temporary directory,
 * checking returned cases, stored documents and notices together. The fixture seeds items 1 to 4,
 * drives the store from a clock that moves only when a test sets clock_, and collects notices in a
 * vector. Refused or empty changes are proved harmless by comparing a document's version before
 * and after the call. Case and entry numbers are asserted literally, so adding or reordering
 * create and AddEntry calls inside a test shifts the numbers expected further down.
 */
#include "internal/inbox/case.h"

#include <gtest/gtest.h>

#include "internal/inbox/change.h"
#include "internal/inbox/store.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::inbox {
namespace {

// Whole milliseconds from a fixed base, so At(10) is exactly 10 ms after At(0) and stored times
// can be compared for equality.
base::Time At(int64_t ms) { return absl::FromUnixMillis(1765000000000 + ms); }

class Cases : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = std::move(*state::OpenFiles(dir_.path()));
    store_ = Store::Open(*st_);
    store_->Now = [this] { return At(clock_); };
    store_->Notify = [this](const Notice& n) { notices_.push_back(n); };
    // The severities differ so that a case's default severity can be traced back to the items it
    // was given.
    for (auto [id, sev] : std::vector<std::pair<int, std::string>>{
             {1, "low"}, {2, "high"}, {3, "medium"}, {4, "critical"}}) {
      Item it;
      it.ID = id;
      it.Key = fmt::format("r {}", id);
      it.Rule = "r";
      it.RuleTitle = "Rule";
      it.Severity = sev;
      it.Status = "new";
      ASSERT_TRUE(store_->writeItem("", it));
    }
  }
  // Uses EXPECT because the ASSERT macros need a function returning void. A failed create yields
  // an empty Case with ID 0, and the test runs on.
  Case create(NewCase nc, std::string by = "ann") {
    auto c = store_->CreateCase(by, nc);
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(Case{});
  }
  // Maps every outcome to one string: "ok" for success, the bare message for a validation error, a
  // prefixed message for another error. The prefix keeps an unrelated failure from passing as the
  // expected refusal.
  std::string invalid(const base::Status& st) {
    if (st) return "ok";
    auto* v = AsValidationError(st.error());
    return v ? v->Msg : "not a validation error: " + st.error().message();
  }
  // Drops the value and passes the error to the Status overload, so calls that return a result can
  // be checked the same way.
  template <typename T>
  std::string invalid(const base::Result<T>& r) {
    return r ? "ok" : invalid(base::Status(base::Fail(r.error())));
  }
  // The case document must exist, since the result of Stat is dereferenced unchecked.
  std::string caseVersion(int64_t id) { return *st_->Stat(caseDoc(id)); }

  // Members are destroyed in reverse order: store_ goes before the st_ it was opened on, and the
  // directory outlives both.
  testutil::TempDir dir_{"inbox-cases"};
  std::unique_ptr<state::Files> st_;
  std::unique_ptr<Store> store_;
  std::vector<Notice> notices_;
  int64_t clock_ = 0;
};

TEST_F(Cases, CreateChecksAndDefaults) {
  struct Case_ {
    NewCase in;
    std::string want;
  };
  // The tags are distinct on purpose: repeats collapse into one, so 21 copies of a single tag
  // would not reach the limit.
  std::vector<std::string> tags21;
  for (int i = 0; i < 21; ++i) tags21.push_back(fmt::format("t{}", i));
  // 501 copies of one existing item are still refused, so the length of the list counts, not the
  // number of different items.
  std::vector<int64_t> items501(501, 1);
  // Each oversized value is one past its limit (201, 8001, 21, 41, 501), which would expose an
  // off-by-one in a check.
  std::vector<Case_> cases = {
      {{.Title = "   "}, "a case needs a title"},
      {{.Title = std::string(201, 't')}, "the title is longer than 200 characters"},
      {{.Title = "t", .Description = std::string(8001, 'd')},
       "the description is longer than 8000 characters"},
      {{.Title = "t", .Severity = "urgent"},
       "severity \"urgent\": one of info, low, medium, high, critical"},
      {{.Title = "t", .Tags = tags21}, "at most 20 tags"},
      {{.Title = "t", .Tags = {std::string(41, 'a')}},
       "tag \"" + std::string(41, 'a') + "\": lower-case letters, digits and _ . : -, up to 40"},
      {{.Title = "t", .Items = items501}, "at most 500 items in a case"},
  };
  for (const auto& c : cases) EXPECT_EQ(invalid(store_->CreateCase("ann", c.in)), c.want);
  // Item 1 exists and item 99 does not; one missing item refuses the whole case.
  auto missing = store_->CreateCase("ann", {.Title = "t", .Items = {1, 99}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "item 99: no such item");
  // None of the refused calls above left a case document behind.
  EXPECT_TRUE(st_->List(kCasesPrefix)->empty());

  // A title of exactly 200 characters is accepted. No severity is given, so the case takes "high",
  // the higher of item 1's low and item 2's high.
  Case c = create({.Title = std::string(200, 't'), .Tags = {" Foo", "foo ", "foo"}, .Items = {1, 2}});
  EXPECT_EQ(c.ID, 1);
  EXPECT_EQ(c.Severity, "high");
  EXPECT_EQ(c.Tags, std::vector<std::string>{"foo"});
  EXPECT_EQ(c.Items, (std::vector<int64_t>{1, 2}));
  // One entry for the creation and one for each of the two items.
  ASSERT_EQ(c.Entries.size(), 3u);
  EXPECT_EQ(c.Entries[0].Kind, "created");
  EXPECT_EQ(c.Entries[2].To, "added");
  EXPECT_EQ(c.Entries[2].Item, 2);
  EXPECT_EQ(store_->Item(1)->Case, 1);
  // Joining a case also acknowledges the item, in the name of whoever created the case.
  EXPECT_EQ(store_->Item(1)->AckBy, "ann");
  // With neither a severity nor items to take one from, the default is medium.
  EXPECT_EQ(create({.Title = "none"}).Severity, "medium");
  EXPECT_TRUE(notices_.empty());
  // An owner who opens the case personally is not notified about it.
  create({.Title = "mine", .Owner = "ann"});
  EXPECT_TRUE(notices_.empty());
  create({.Title = "team", .Owner = "role:soc"});
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].To, "role:soc");
  EXPECT_EQ(notices_[0].Text, "ann opened the case and gave it to the soc team");
  // The fourth case created in this test, hence C-4.
  EXPECT_EQ(notices_[0].Title, "C-4 team");
}

TEST_F(Cases, ChangeRules) {
  Case c = create({.Title = "t", .Severity = "low", .Owner = "bob", .Tags = {"a"}});
  std::string v = caseVersion(c.ID);
  // The clock moves on so that a needless write would also show as an UpdatedAt of At(10).
  clock_ = 10;
  // Repeating what is there writes nothing.
  auto same = store_->ChangeCase(c.ID, "ann",
                                 {.Title = " t ", .Severity = "low", .Status = "open",
                                  .Owner = "bob", .Tags = std::vector<std::string>{"A"},
                                  .CloseItems = true});
  // " t " and "A" equal the stored values once trimmed and lower-cased, and CloseItems has no
  // effect while the status stays open.
  ASSERT_TRUE(same);
  EXPECT_EQ(caseVersion(c.ID), v);
  EXPECT_EQ(same->UpdatedAt, At(0));

  struct Bad {
    CaseChange ch;
    std::string want;
  };
  std::vector<Bad> bad = {
      {{.Title = "  "}, "a case's title is 1 to 200 characters"},
      {{.Description = std::string(8001, 'x')}, "the description is longer than 8000 characters"},
      {{.Status = "done"}, "status \"done\": one of open, in_progress, closed"},
      {{.Resolution = std::string(4001, 'x')}, "the resolution is longer than 4000 characters"},
  };
  for (const auto& b : bad) EXPECT_EQ(invalid(store_->ChangeCase(c.ID, "ann", b.ch)), b.want);
  EXPECT_EQ(caseVersion(c.ID), v);

  // Resolution alone: written, no entry.
  auto r = store_->ChangeCase(c.ID, "ann", {.Resolution = " dup "});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Resolution, "dup");
  // The one entry is the creation.
  EXPECT_EQ(r->Entries.size(), 1u);
  EXPECT_EQ(r->UpdatedAt, At(10));

  // Owner and status at once: entries in order, one notice to the new owner.
  notices_.clear();
  r = store_->ChangeCase(c.ID, "ann",
                         {.Status = "closed", .Owner = "carol", .Resolution = "done",
                          .Tags = std::vector<std::string>{}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Entries.size(), 4u);
  // Entry 0 is the creation. The tags entry runs from "a" to nothing because an empty list clears
  // the tags, while an absent one would leave them. The status entry comes last and carries the
  // resolution as its text.
  EXPECT_EQ(r->Entries[1].Kind, "owner");
  EXPECT_EQ(r->Entries[2].Kind, "tags");
  EXPECT_EQ(r->Entries[2].From, "a");
  EXPECT_EQ(r->Entries[2].To, "");
  EXPECT_EQ(r->Entries[3].Kind, "status");
  EXPECT_EQ(r->Entries[3].Text, "done");
  EXPECT_EQ(r->Entries[3].ID, 4);
  EXPECT_EQ(r->ClosedAt, At(10));
  // Carol hears of the handover only; the closing in the same call brings her no second notice,
  // and bob, the former owner, gets none.
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].Kind, "case");
  EXPECT_EQ(notices_[0].Text, "ann gave the case to carol");

  notices_.clear();
  // Leaving "closed" clears both closing fields. As the owner is taken off in the same call,
  // nobody is left to notify.
  r = store_->ChangeCase(c.ID, "ann", {.Status = "in_progress", .Owner = ""});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ClosedAt);
  EXPECT_TRUE(r->ClosedBy.empty());
  EXPECT_EQ(r->Entries[4].Kind, "owner");
  EXPECT_EQ(r->Entries[4].To, "");
  EXPECT_TRUE(notices_.empty());
  ASSERT_TRUE(store_->ChangeCase(c.ID, "ann", {.Owner = "bob"}));
  // Discards the notice about giving the case to bob, so that only the status notice is counted
  // next.
  notices_.clear();
  ASSERT_TRUE(store_->ChangeCase(c.ID, "ann", {.Status = "open"}));
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].Kind, "status");
  EXPECT_EQ(notices_[0].Text, "ann set the case to open");
}

TEST_F(Cases, CloseItemsResolvesOpenOnes) {
  // Item 3 is settled before the case closes, so closing must leave its status and its empty
  // resolution alone.
  ASSERT_TRUE(store_->Change(3, "x", Change{.Status = "benign"}));
  // Six filler cases make the next one number 7, which the resolution text "C-7" relies on.
  for (int i = 1; i < 7; ++i) create({.Title = fmt::format("c{}", i)});
  Case seven = create({.Title = "seven", .Items = {1, 2, 3}});
  ASSERT_EQ(seven.ID, 7);
  ASSERT_TRUE(store_->ChangeCase(7, "ann", {.Status = "closed", .CloseItems = true}));
  EXPECT_EQ(store_->Item(1)->Status, "resolved");
  EXPECT_EQ(store_->Item(1)->Resolution, "Closed with case C-7.");
  EXPECT_EQ(store_->Item(2)->Status, "resolved");
  EXPECT_EQ(store_->Item(3)->Status, "benign");
  EXPECT_TRUE(store_->Item(3)->Resolution.empty());
}

TEST_F(Cases, EntriesAndRemoval) {
  Case c = create({.Title = "t", .Owner = "bob"});
  notices_.clear();
  struct Bad {
    Entry e;
    std::string want;
  };
  // The value alone is one byte over kMaxEvent, before the JSON around it is counted.
  std::map<std::string, json::Value> huge = {{"f", json::Value(std::string(32769, 'x'))}};
  std::vector<Bad> bad = {
      {{.Kind = "comment", .Text = "  "}, "a comment needs text"},
      {{.Kind = "comment", .Text = std::string(8001, 'x')},
       "the comment is longer than 8000 characters"},
      {{.Kind = "note"}, "a note needs a title or text"},
      {{.Kind = "note", .Text = std::string(32769, 'x')}, "the note is longer than 32768 bytes"},
      {{.Kind = "search", .Query = " "}, "a linked search needs its query (up to 20,000 characters)"},
      {{.Kind = "event"}, "a linked event needs its fields"},
      {{.Kind = "event", .Event = huge}, "the event is larger than 32768 bytes"},
      {{.Kind = "link"}, "an entry is a comment, a note, a search or an event"},
      {{.Kind = "note", .Title = std::string(201, 'x')}, "the title is longer than 200 characters"},
  };
  std::string v = caseVersion(c.ID);
  for (const auto& b : bad) EXPECT_EQ(invalid(store_->AddEntry(c.ID, "ann", b.e)), b.want);
  EXPECT_EQ(caseVersion(c.ID), v);

  // A comment naming its author and the owner: one mention, no comment notice.
  auto r = store_->AddEntry(c.ID, "ann", {.Kind = "comment", .Text = "@ann @bob " + std::string(250, 'y')});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second.ID, 2);
  // The author stays in the stored mentions although no notice goes to her.
  EXPECT_EQ(r->second.Mentions, (std::vector<std::string>{"ann", "bob"}));
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].Kind, "mention");
  EXPECT_EQ(notices_[0].To, "bob");
  // The notice keeps 200 characters of the comment: "@ann @bob " takes 10 of them, leaving 190 y's
  // before the ellipsis.
  EXPECT_TRUE(notices_[0].Text.ends_with(std::string(200 - 10, 'y') + "…"));
  notices_.clear();
  r = store_->AddEntry(c.ID, "ann", {.Kind = "note", .Title = "Timeline"});
  ASSERT_EQ(notices_.size(), 1u);
  // A note without text is announced by its title.
  EXPECT_EQ(notices_[0].Text, "ann: Timeline");
  r = store_->AddEntry(c.ID, "ann",
                       {.Kind = "event", .Event = {{"msg", json::Value(std::string(2000, 'm'))}}, .Item = 2});
  ASSERT_TRUE(r);
  // Long strings inside an event are cut to 1024 characters plus an ellipsis; the event is not
  // refused for them.
  EXPECT_EQ(r->second.Event["msg"].AsString(), std::string(1024, 'm') + "…");

  // The creation entry stays even when the administrator flag is set.
  EXPECT_EQ(invalid(store_->RemoveEntry(c.ID, 1, "ann", true)), "entry 1 records a change and stays");
  EXPECT_EQ(invalid(store_->RemoveEntry(c.ID, 9, "ann", true)), "the case has no entry 9");
  // Bob owns the case, but that alone does not let him remove ann's comment; with the
  // administrator flag below, he can.
  EXPECT_EQ(invalid(store_->RemoveEntry(c.ID, 2, "bob", false)),
            "only its author or an inbox administrator removes an entry");
  ASSERT_TRUE(store_->RemoveEntry(c.ID, 2, "bob", true));
  // Removing the newest gives its number out again.
  ASSERT_TRUE(store_->RemoveEntry(c.ID, 4, "ann", false));
  r = store_->AddEntry(c.ID, "ann", {.Kind = "search", .Query = " index=auth ", .Earliest = "-1h"});
  ASSERT_TRUE(r);
  // Entries 1 and 3 remain, so the highest plus one is 4; the gap left by entry 2 is not refilled.
  EXPECT_EQ(r->second.ID, 4);
  EXPECT_EQ(r->second.Query, "index=auth");
}

TEST_F(Cases, ThousandEntriesKeepTheNewest) {
  Case c = create({.Title = "t"});
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(store_->AddEntry(c.ID, "ann", {.Kind = "comment", .Text = fmt::format("c{}", i)}));
  }
  auto now = store_->Case(c.ID);
  // The creation entry plus 1000 comments make 1001, so one had to go. Numbers follow the highest
  // ID present, not the count, and therefore run from 2 to 1001 here.
  ASSERT_EQ(now->Entries.size(), 1000u);
  EXPECT_EQ(now->Entries.front().ID, 2);  // the created entry went first
  auto r = store_->AddEntry(c.ID, "ann", {.Kind = "comment", .Text = "last"});
  EXPECT_EQ(r->second.ID, 1002);
  EXPECT_EQ(store_->Case(c.ID)->Entries.front().ID, 3);
}

TEST_F(Cases, ItemsMoveBetweenCases) {
  for (int i = 1; i <= 2; ++i) create({.Title = fmt::format("c{}", i)});
  Case three = create({.Title = "three", .Items = {1}});
  create({.Title = "four"});
  Case five = create({.Title = "five"});
  ASSERT_EQ(three.ID, 3);
  base::Time threeUpdated = store_->Case(3)->UpdatedAt;
  clock_ = 50;
  std::vector<int64_t> moved;
  auto r = store_->CaseItems(5, {1, 2}, {}, "bob", &moved);
  ASSERT_TRUE(r) << r.error().message();
  // Only item 1 is reported as moved, because item 2 belonged to no case before.
  EXPECT_EQ(moved, std::vector<int64_t>{1});
  auto c3 = store_->Case(3);
  EXPECT_TRUE(c3->Items.empty());
  EXPECT_EQ(c3->Entries.back().To, "moved to C-5");
  EXPECT_EQ(c3->Entries.back().Item, 1);
  // Case 3 gains an entry when it loses the item, yet keeps its old UpdatedAt although the clock
  // now stands at 50.
  EXPECT_EQ(c3->UpdatedAt, threeUpdated);
  auto item = store_->Item(1);
  EXPECT_EQ(item->Case, 5);
  EXPECT_EQ(item->Activity.back().To, "C-5");
  EXPECT_EQ(item->AckBy, "ann");  // acknowledged when it joined C-3

  // Already there: the case is stamped again, no entry, the item untouched.
  std::string itemVersion = *st_->Stat(itemDoc(1));
  clock_ = 60;
  moved.clear();
  r = store_->CaseItems(5, {1}, {}, "bob", &moved);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->UpdatedAt, At(60));
  // The creation and the two items added earlier.
  EXPECT_EQ(r->Entries.size(), 3u);
  EXPECT_EQ(*st_->Stat(itemDoc(1)), itemVersion);

  // In both lists: ends outside with an added and a removed entry.
  r = store_->CaseItems(5, {3}, {3}, "bob", &moved);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Entries[r->Entries.size() - 2].To, "added");
  EXPECT_EQ(r->Entries.back().To, "removed");
  EXPECT_EQ(store_->Item(3)->Case, 0);

  // The 501st item is refused and nothing of the call is written.
  Case big = create({.Title = "big"});
  // Copies of item 4 under IDs 100 to 599 are exactly the 500 that fill the case; item 4 itself
  // stays out to be the 501st.
  for (int i = 100; i < 600; ++i) {
    Item it = *store_->Item(4);
    it.ID = i;
    ASSERT_TRUE(store_->writeItem("", it));
  }
  std::vector<int64_t> many;
  for (int i = 100; i < 600; ++i) many.push_back(i);
  ASSERT_TRUE(store_->CaseItems(big.ID, many, {}, "bob", &moved));
  std::string v = caseVersion(big.ID);
  EXPECT_EQ(invalid(store_->CaseItems(big.ID, {4}, {}, "bob", &moved)),
            "at most 500 items in a case");
  EXPECT_EQ(caseVersion(big.ID), v);
  EXPECT_EQ(store_->Item(4)->Case, 0);
}

TEST_F(Cases, DeleteFreesItsItemsAndListsHighestFirst) {
  Case a = create({.Title = "a", .Items = {1, 2}});
  Case b = create({.Title = "b"});
  std::vector<int64_t> moved;
  ASSERT_TRUE(store_->CaseItems(b.ID, {2}, {}, "ann", &moved));
  auto all = store_->Cases();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, 2);
  // An unreadable document is left out of the list, while reading it directly gives an error that
  // starts with its path.
  ASSERT_TRUE(st_->Write(caseDoc(9), "{broken", ""));
  EXPECT_EQ(store_->Cases()->size(), 2u);
  EXPECT_FALSE(store_->Case(9));
  EXPECT_TRUE(store_->Case(9).error().message().starts_with("inbox/cases/9.json: "));

  // Item 2 moved on, but case 1 still listed it in an older copy.
  Case stale = *store_->Case(a.ID);
  stale.Items.push_back(2);
  // Writes the document directly, so that case 1 lists item 2 while the item itself points to case
  // 2. Deleting case 1 must go by the item's own pointer and leave it there.
  ASSERT_TRUE(store_->writeCase(caseVersion(a.ID), stale));
  ASSERT_TRUE(store_->DeleteCase(a.ID, "ann"));
  EXPECT_TRUE(Is(store_->Case(a.ID), kErrNoSuchCase));
  auto one = store_->Item(1);
  EXPECT_EQ(one->Case, 0);
  EXPECT_EQ(one->Activity.back().Text, "the case was deleted");
  EXPECT_EQ(one->Activity.back().From, "C-1");
  EXPECT_EQ(store_->Item(2)->Case, 2);
  EXPECT_EQ(store_->Cases()->size(), 1u);
  auto again = store_->DeleteCase(a.ID, "ann");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrNoSuchCase));
}

}  // namespace
}  // namespace orvanel::inbox
