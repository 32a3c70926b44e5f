/*
 * Runs the store against real state backends and checks both what it returns and what lies in the
 * document. Most tests use the fixture, which gives each of them a directory and a file backend of
 * its own; open() seeds the built-ins, while empty() first records them as seeded so that the list
 * starts bare. To show that a refused call wrote nothing, tests compare the document's version
 * before and after it. The concurrency helpers take two stores and serve both the file backend and
 * ClickHouse, where separate processes do the writing.
 */
#include "internal/saved/store.h"

#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/fsutil/fsutil.h"
#include "internal/saved/builtins.h"
#include "internal/state/clickhouse.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/state_standin.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::saved {
namespace {

using namespace std::chrono_literals;

// The same fill gives the same key, so a store opened later can read what an earlier one sealed;
// TestKey(7) and TestKey(9) cannot read each other's URLs.
secrets::Key TestKey(uint8_t fill) {
  std::array<uint8_t, secrets::kKeySize> raw;
  raw.fill(fill);
  return secrets::Key::FromBytes(raw);
}

// A scheduled search with one webhook action. The id stays empty, so that Create derives it from
// the title.
Search hook(std::string title, std::string url) {
  Search s;
  s.Title = std::move(title);
  s.Owner = "ann";
  s.Query = "index=web status>=500";
  s.Schedule = saved::Schedule{.Cron = "*/5 * * * *", .Enabled = true};
  s.Alert = saved::Alert{.Actions = {Action{.Type = "webhook", .URL = std::move(url)}}};
  return s;
}

// Has no alert, so the webhook and key rules do not touch it, and it can be created without a key.
Search plain(std::string title) {
  Search s;
  s.Title = std::move(title);
  s.Owner = "ann";
  s.Query = "index=web";
  return s;
}

// Equal results before and after a call are the tests' sign that nothing was written. A failed
// Stat gives "?", which also compares equal to itself, so the document should exist when this is
// used.
std::string version(state::Store& st) { return st.Stat(kSearchesDoc).value_or("?"); }

// The text as stored, with sealed URLs still sealed, unlike what Get and List return.
std::string fileText(state::Store& st) {
  auto d = st.Read(kSearchesDoc);
  return d ? d->data : "";
}

class SavedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = state::OpenFiles(dir_.path());
    ASSERT_TRUE(f) << f.error().message();
    st_ = std::move(*f);
  }
  std::unique_ptr<Store> open(secrets::Key key = TestKey(7)) {
    auto s = OpenStore(st_.get(), key);
    // Reports a failed open but does not stop the test, so the caller gets a null pointer in that
    // case.
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  // A store without built-ins, for tests of plain operations.
  std::unique_ptr<Store> empty(secrets::Key key = TestKey(7)) {
    // Seed returns early when the recorded version is not below kSeedVersion. If that constant
    // grows past 5, this number must follow, or the built-ins appear in tests that count searches.
    EXPECT_TRUE(st_->Write(kSeededDoc, "{\"version\": 5}\n", state::kAnyVersion));
    return open(key);
  }

  // Declared before st_, and so destroyed after it: the backend goes first, then the directory it
  // was opened on.
  testutil::TempDir dir_{"saved-store"};
  std::unique_ptr<state::Files> st_;
};

TEST_F(SavedStore, FreshStoreSeedsTheBuiltins) {
  auto store = open();
  auto list = store->List();
  ASSERT_TRUE(list) << list.error().message();
  // The number of built-ins. The ClickHouse test at the end counts on the same 14.
  ASSERT_EQ(list->size(), 14u);
  for (const auto& s : *list) {
    EXPECT_TRUE(s.Builtin) << s.ID;
    EXPECT_EQ(s.Owner, "orvanel");
    EXPECT_TRUE(s.Shared);
    ASSERT_TRUE(s.Schedule && s.Alert) << s.ID;
    EXPECT_TRUE(s.Schedule->Enabled);
    ASSERT_EQ(s.Alert->Actions.size(), 1u) << s.ID;
    EXPECT_EQ(s.Alert->Actions[0].Type, "index");
    EXPECT_EQ(s.UpdatedBy, "orvanel");
    EXPECT_NE(s.CreatedAt, base::kZeroTime);
  }
  auto rg = store->Get("resource-guard");
  ASSERT_TRUE(rg);
  EXPECT_EQ(rg->Alert->Status, "fail");
  EXPECT_EQ(rg->Schedule->Cron, "* * * * *");
  auto disk = store->Get("disk-space");
  EXPECT_EQ(disk->Alert->Status, "warn");
  EXPECT_EQ(disk->Alert->ThrottleS, 3600);
  auto seeded = st_->Read(kSeededDoc);
  ASSERT_TRUE(seeded);
  // The exact text matters: WriteJSON writes it indented and with a final newline.
  EXPECT_EQ(seeded->data, "{\n  \"version\": 5\n}\n");
  // Builtins keep their table order; the file is sorted by id.
  auto b = Builtins();
  EXPECT_EQ(b.front().ID, "disk-space");
  EXPECT_EQ(b.back().ID, "auth-brute-force");
  auto stored = ReadSearches(*st_);
  ASSERT_TRUE(stored);
  // By id "agent-silent" comes first, although the table of built-ins starts with "disk-space".
  EXPECT_EQ(stored->front().ID, "agent-silent");
  // A second open adds nothing.
  std::string v = version(*st_);
  open();
  // The record already holds the current version, so Seed leaves before it reaches modify.
  EXPECT_EQ(version(*st_), v);
}

TEST_F(SavedStore, Seeding) {
  // recorded is the version in the seed document, where 0 stands for no document at all. added is
  // in the order of the built-in table, not sorted. With version 3, "disk-space" stays away
  // because it was already on offer then; with version 4 only "resource-guard" is newer.
  struct Case {
    int recorded;
    bool force;
    std::vector<std::string> added;
  } cases[] = {
      {3, false, {"backup-target-access", "resource-guard"}},
      {4, false, {"resource-guard"}},
      {5, false, {}},
      {0, false, {"disk-space", "backup-target-access", "resource-guard"}},
      {5, true, {"disk-space", "backup-target-access", "resource-guard"}},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir("saved-seed");
    auto st = std::move(*state::OpenFiles(dir.path()));
    std::vector<Search> all = Builtins();
    // Takes three built-ins out, as if a user had deleted them, and leaves the others so that Seed
    // has to skip them.
    std::erase_if(all, [](const Search& s) {
      return s.ID == "backup-target-access" || s.ID == "resource-guard" || s.ID == "disk-space";
    });
    ASSERT_TRUE(state::Put(*st, kSearchesDoc, all));
    if (c.recorded) {
      ASSERT_TRUE(st->Write(kSeededDoc, fmt::format("{{\"version\":{}}}", c.recorded), ""));
    }
    // Built directly, because OpenStore would already seed and leave nothing for the call under
    // test.
    Store store(st.get(), TestKey(1));
    auto added = store.Seed(c.force);
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(*added, c.added) << c.recorded << " " << c.force;
    // The unforced case with version 5 returns before the record is written, so its compact text
    // stays and would not match.
    if (c.recorded < 5 || c.force) {
      EXPECT_EQ(st->Read(kSeededDoc)->data, "{\n  \"version\": 5\n}\n");
    }
  }
}

TEST_F(SavedStore, CreateChoosesIDs) {
  auto store = empty();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Search s = plain("Disk Full!");
    // A caller cannot make a built-in: Create clears the mark.
    s.Builtin = true;
    auto c = store->Create(s);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_FALSE(c->Builtin);
    // UpdatedBy was left empty, so Create takes the owner.
    EXPECT_EQ(c->UpdatedBy, "ann");
    EXPECT_EQ(c->CreatedAt, c->UpdatedAt);
    ids.push_back(c->ID);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"disk-full", "disk-full-2", "disk-full-3"}));
  Search taken = plain("Other");
  taken.ID = "disk-full";
  // An id given by the caller gets no number added; it is a conflict.
  EXPECT_TRUE(Is(store->Create(taken), ErrSearchExists));
  std::string before = version(*st_);
  // Fails in Validate, inside the callback, so the error arrives without the document name in
  // front.
  Search bad = plain("");
  auto v = store->Create(bad);
  ASSERT_FALSE(v);
  ASSERT_NE(AsValidationError(v.error()), nullptr);
  EXPECT_EQ(v.error().message(), "a title is required");
  Search badEdit = *store->Get("disk-full");
  badEdit.Schedule = saved::Schedule{.Cron = "0 9 * * MON"};
  auto ve = store->Update(badEdit, base::kZeroTime);
  ASSERT_FALSE(ve);
  EXPECT_EQ(ve.error().message(), "schedule: day of week: \"MON\" is not a number");
  // Covers both refusals above, the create and the update.
  EXPECT_EQ(version(*st_), before);
  EXPECT_FALSE(store->Get("disk-full")->Builtin);
}

TEST_F(SavedStore, LongTitlesKeepIDsWithinTheRule) {
  auto store = empty();
  // 70 characters with a blank at index 62 give a slug of 62 letters, a dash and 7 letters. Cut to
  // 63 it ends on the dash, which is then dropped.
  std::string title(70, 'a');
  title[62] = ' ';  // the cut lands next to a dash
  std::vector<Search> made;
  // Eleven rounds reach the suffix "-11", the first numbers with two digits being 10 and 11.
  for (int i = 0; i < 11; ++i) {
    auto c = store->Create(plain(title));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_LE(c->ID.size(), 63u) << c->ID;
    EXPECT_TRUE(IsID(c->ID)) << c->ID;
    EXPECT_FALSE(c->ID.find("--") != std::string::npos) << c->ID;
    made.push_back(*c);
  }
  EXPECT_EQ(made[0].ID, std::string(62, 'a'));
  EXPECT_EQ(made[1].ID, std::string(61, 'a') + "-2");
  // 60 letters and three characters of suffix make exactly 63, as do 61 letters and "-2" above.
  EXPECT_EQ(made[10].ID, std::string(60, 'a') + "-11");
  // Create validates before it chooses the id, so only an update puts a generated id through
  // Validate.
  for (auto& s : made) {
    s.Description = "edited";
    auto u = store->Update(s, s.UpdatedAt);
    EXPECT_TRUE(u) << s.ID << ": " << u.error().message();
  }
}

// In the second row the accented letters are two UTF-8 bytes each, none of them an ASCII letter:
// the first pair vanishes at the start, the second joins the blank in one dash. In the last row
// the cut at 63 falls right after a dash, which goes too.
TEST(Slug, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Disk Full!", "disk-full"},
      {"\xC3\x89t\xC3\xA9 report", "t-report"},
      {"a  - -  b", "a-b"},
      {"?!...", "search"},
      {"", "search"},
      {"  Trailing --  ", "trailing"},
      {std::string(62, 'x') + " yz", std::string(62, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.in), c.out) << c.in;
}

TEST_F(SavedStore, Update) {
  auto store = empty();
  base::Time now = absl::FromUnixMillis(1767225600000);
  // The clock stands still for the whole test, so any step in UpdatedAt comes from Update and not
  // from time passing.
  store->Now = [&] { return now; };
  auto c = store->Create(hook("Errors", "https://hooks.example.com/a?k=secret"));
  ASSERT_TRUE(c) << c.error().message();

  Search edit = *c;
  // Owner, creation time and built-in mark belong to the stored search; whatever an editor sends
  // for them is ignored. UpdatedBy is taken from the edit.
  edit.Owner = "mallory";
  edit.CreatedAt = base::kZeroTime;
  edit.Builtin = true;
  edit.UpdatedBy = "bob";
  edit.Alert->Actions[0].URL = "";  // the view hid it
  auto u1 = store->Update(edit, c->UpdatedAt);
  ASSERT_TRUE(u1) << u1.error().message();
  EXPECT_EQ(u1->Owner, "ann");
  EXPECT_EQ(u1->CreatedAt, c->CreatedAt);
  EXPECT_FALSE(u1->Builtin);
  EXPECT_EQ(u1->UpdatedBy, "bob");
  // The blank URL was filled from the stored action at the same index.
  EXPECT_EQ(u1->Alert->Actions[0].URL, "https://hooks.example.com/a?k=secret");
  EXPECT_EQ(u1->UpdatedAt, c->UpdatedAt + absl::Milliseconds(1));  // same millisecond, one later

  // Stale: the editor loaded the creation time.
  EXPECT_TRUE(Is(store->Update(edit, c->UpdatedAt), ErrSearchChanged));
  EXPECT_EQ(base::CategoryOf(store->Update(edit, c->UpdatedAt).error()), base::Category::kConflict);
  // No time: no check.
  auto u2 = store->Update(edit, base::kZeroTime);
  ASSERT_TRUE(u2);
  // The clock has not moved, so this is now two milliseconds after the creation.
  EXPECT_EQ(u2->UpdatedAt, u1->UpdatedAt + absl::Milliseconds(1));

  Search missing = plain("x");
  missing.ID = "nope";
  EXPECT_TRUE(Is(store->Update(missing, base::kZeroTime), ErrNoSuchSearch));
  EXPECT_TRUE(store->Delete(c->ID));
  // The second delete finds nothing and says so, instead of passing as already done.
  EXPECT_TRUE(Is(store->Delete(c->ID), ErrNoSuchSearch));
  EXPECT_TRUE(Is(store->Get(c->ID), ErrNoSuchSearch));
}

TEST_F(SavedStore, ListSortsByTitleFileById) {
  auto store = empty();
  Search b = plain("b");
  // The ids run against the titles, so that sorting by title and sorting by id give different
  // orders.
  b.ID = "x";
  Search a = plain("a");
  a.ID = "y";
  ASSERT_TRUE(store->Create(b));
  ASSERT_TRUE(store->Create(a));
  auto list = store->List();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "y");
  EXPECT_EQ((*list)[1].ID, "x");
  std::string text = fileText(*st_);
  EXPECT_LT(text.find("\"id\": \"x\""), text.find("\"id\": \"y\""));
}

TEST_F(SavedStore, Replace) {
  auto store = empty();
  auto keep = store->Create(hook("Keep", "https://hooks.example.com/keep"));
  auto gone = store->Create(plain("Gone"));
  ASSERT_TRUE(keep && gone);

  // A restored version: URLs are never in it.
  Search k = *keep;
  // The stored owner wins over the one in the restored set.
  k.Owner = "someone-else";
  k.Alert->Actions[0].URL = "";
  k.Alert->Actions.push_back(Action{.Type = "webhook"});  // no stored webhook at position 2
  Search fresh = plain("New one");
  fresh.ID = "new-one";
  // With no stored search to take an owner from, the name given as by fills in.
  fresh.Owner = "";
  Search fakeBuiltin = plain("Fake");
  fakeBuiltin.ID = "fake";
  // The owner fits, but "fake" is not the id of a built-in, so the mark is taken away.
  fakeBuiltin.Builtin = true;
  fakeBuiltin.Owner = "orvanel";

  std::string before = version(*st_);
  // One repeated id refuses the whole set, as the callback fails before the list is replaced.
  auto twice = store->Replace({fresh, fresh}, "restorer");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "saved search \"new-one\" twice");
  EXPECT_EQ(version(*st_), before);

  auto lost = store->Replace({k, fresh, fakeBuiltin}, "restorer");
  ASSERT_TRUE(lost) << lost.error().message();
  // The first webhook gets its URL back from index 0. The second has no counterpart at index 1 and
  // is removed, which puts the id on the list of losses.
  EXPECT_EQ(*lost, (std::vector<std::string>{keep->ID}));
  auto list = store->List();
  ASSERT_EQ(list->size(), 3u);
  // Replace sets the whole list, so a stored search that is not in the given set disappears.
  EXPECT_TRUE(Is(store->Get(gone->ID), ErrNoSuchSearch));
  auto kept = store->Get(keep->ID);
  EXPECT_EQ(kept->Owner, "ann");
  ASSERT_EQ(kept->Alert->Actions.size(), 1u);
  EXPECT_EQ(kept->Alert->Actions[0].URL, "https://hooks.example.com/keep");
  EXPECT_EQ(kept->UpdatedBy, "restorer");
  auto n = store->Get("new-one");
  EXPECT_EQ(n->Owner, "restorer");
  // The given creation time was zero, so Replace put in its own time.
  EXPECT_NE(n->CreatedAt, base::kZeroTime);
  EXPECT_FALSE(store->Get("fake")->Builtin);

  Search invalid = plain("Bad");
  invalid.ID = "bad";
  invalid.Query = "";
  auto v = store->Replace({invalid}, "restorer");
  ASSERT_FALSE(v);
  // The id stands in front, since the set can hold many searches and the text alone would not tell
  // which one failed.
  EXPECT_EQ(v.error().message(), "bad: a query or a health check is required");
  EXPECT_NE(AsValidationError(v.error()), nullptr);
}

TEST_F(SavedStore, WebhookURLsAreSealed) {
  // A document from before sealing: the URL in the clear.
  Search s = hook("Errors", "https://hooks.example.com/a?k=secret");
  // Put writes the list past the store, so the search is validated here and gets its id by hand.
  ASSERT_TRUE(s.Validate());
  s.ID = "errors";
  ASSERT_TRUE(state::Put(*st_, kSearchesDoc, std::vector<Search>{s}));
  ASSERT_TRUE(st_->Write(kSeededDoc, "{\"version\":5}", ""));

  // Without a key: read as it is, not rewritten; nothing new in the clear.
  std::string v0 = version(*st_);
  auto bare = open(secrets::Key());
  ASSERT_TRUE(bare);
  // Opening saw the clear URL, but without a key there is nothing to seal it with, so no rewrite
  // happens.
  EXPECT_EQ(version(*st_), v0);
  EXPECT_EQ(bare->Get("errors")->Alert->Actions[0].URL, "https://hooks.example.com/a?k=secret");
  auto refused = bare->Create(hook("More", "https://hooks.example.com/b"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), secrets::kErrNoMasterKey)) << refused.error().message();
  EXPECT_EQ(version(*st_), v0);
  Search changed = *bare->Get("errors");
  changed.Alert->Actions[0].URL = "https://hooks.example.com/other";
  EXPECT_TRUE(Is(bare->Update(changed, base::kZeroTime), secrets::kErrNoMasterKey));
  EXPECT_EQ(version(*st_), v0);
  // An edit that keeps the stored URL goes through, still unsealed.
  Search same = *bare->Get("errors");
  same.Description = "kept";
  // noNewClearURL compares with the stored search and finds the same URL there, so the missing key
  // does not block the edit.
  ASSERT_TRUE(bare->Update(same, base::kZeroTime));
  // No webhook, hence nothing that would need a key.
  ASSERT_TRUE(bare->Create(plain("No hook")));

  // With a key: sealed once at open.
  auto keyed = open(TestKey(7));
  std::string text = fileText(*st_);
  // "secret" is part of the clear URL, so its absence shows that the rewrite at open replaced the
  // URL.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("\"url\": \"enc:v1:"), std::string::npos) << text;
  std::string v1 = version(*st_);
  open(TestKey(7));
  EXPECT_EQ(version(*st_), v1);  // already sealed: no second write
  EXPECT_EQ(keyed->Get("errors")->Alert->Actions[0].URL, "https://hooks.example.com/a?k=secret");
  auto more = keyed->Create(hook("More", "https://hooks.example.com/b"));
  ASSERT_TRUE(more) << more.error().message();
  // The caller gets the readable URL back; sealing happens later, on the copies in encode.
  EXPECT_EQ(more->Alert->Actions[0].URL, "https://hooks.example.com/b");
  auto raw = ReadSearches(*st_);
  ASSERT_TRUE(raw);
  for (const auto& r : *raw) {
    // The search "No hook" has no alert and is passed over.
    if (r.Alert && !r.Alert->Actions.empty() && r.Alert->Actions[0].Type == "webhook") {
      EXPECT_TRUE(r.Alert->Actions[0].URL.starts_with("enc:v1:")) << r.ID;
    }
  }

  // Another key, or none, opens nothing: every operation fails, nothing is written.
  std::string v2 = version(*st_);
  for (secrets::Key k : {TestKey(9), secrets::Key()}) {
    EXPECT_FALSE(OpenStore(st_.get(), k));
    Store other(st_.get(), k);
    auto l = other.List();
    ASSERT_FALSE(l);
    // The error names the first search whose URL does not open. The document is sorted by id, so
    // that is "errors".
    EXPECT_TRUE(l.error().message().starts_with("searches.json: errors: the webhook url: ")) << l.error().message();
    EXPECT_FALSE(other.Get("errors"));
    EXPECT_FALSE(other.Create(plain("x")));
    EXPECT_FALSE(other.Update(*keyed->Get("errors"), base::kZeroTime));
    EXPECT_FALSE(other.Delete("errors"));
    EXPECT_FALSE(other.Replace({}, "x"));
    // Forced, because without force the recorded version 5 would make Seed return success before
    // it reads the searches.
    EXPECT_FALSE(other.Seed(true));
  }
  EXPECT_EQ(version(*st_), v2);
}

TEST_F(SavedStore, UndecodableDocumentFailsEverything) {
  // JSON cut off after a key, so the parser has to fail.
  ASSERT_TRUE(st_->Write(kSearchesDoc, "[{\"id\": ", ""));
  std::string v = version(*st_);
  auto opened = OpenStore(st_.get(), TestKey(7));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().message().starts_with("searches.json: searches.json is not valid JSON: "))
      << opened.error().message();
  Store store(st_.get(), TestKey(7));
  EXPECT_FALSE(store.List());
  EXPECT_FALSE(store.Create(plain("x")));
  EXPECT_FALSE(store.Delete("x"));
  // Forced for the same reason: Seed has to get as far as decoding the document.
  EXPECT_FALSE(store.Seed(true));
  EXPECT_EQ(version(*st_), v);
}

// Two writers on one document at once: nothing is lost, and two editors of
// one search who loaded the same version do not both win.
void CreateInParallel(Store& a, Store& b, int each) {
  // Both threads wait for this flag, so that their writes overlap instead of one finishing while
  // the other starts.
  std::atomic<bool> go{false};
  auto run = [&](Store& s, std::string who) {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < each; ++i) {
      // The titles differ between the writers, so each create should succeed at once under its own
      // id, and a lost write shows in the count.
      auto c = s.Create(plain(fmt::format("{} {}", who, i)));
      EXPECT_TRUE(c) << c.error().message();
    }
  };
  std::thread t1(run, std::ref(a), "first");
  std::thread t2(run, std::ref(b), "second");
  go = true;
  t1.join();
  t2.join();
}

void SameVersionTwice(Store& a, Store& b) {
  auto c = a.Create(plain("Contested"));
  ASSERT_TRUE(c);
  // Another engine's write shows within its store's poll period.
  auto loadedB = b.Get(c->ID);
  for (testutil::Deadline d; !loadedB && d.Before();) {
    std::this_thread::sleep_for(50ms);
    // Loaded again until the other store sees the new search or the deadline passes.
    loadedB = b.Get(c->ID);
  }
  auto loadedA = a.Get(c->ID);
  ASSERT_TRUE(loadedA && loadedB);
  loadedA->Description = "from a";
  loadedB->Description = "from b";
  // The updates run one after the other, so the outcome is fixed: a moves UpdatedAt on, and the
  // time b loaded no longer matches.
  auto ra = a.Update(*loadedA, loadedA->UpdatedAt);
  auto rb = b.Update(*loadedB, loadedB->UpdatedAt);
  EXPECT_TRUE(ra) << ra.error().message();
  ASSERT_FALSE(rb);
  EXPECT_TRUE(Is(rb.error(), ErrSearchChanged)) << rb.error().message();
  // The losing update left the winner's text in place.
  EXPECT_EQ(b.Get(c->ID)->Description, "from a");
}

TEST_F(SavedStore, TwoStoresOnOneDirectory) {
  auto first = empty();
  // A backend of its own on the same directory. The two stores share no mutex, so only the
  // versioned writes keep them apart.
  auto second_state = state::OpenFiles(dir_.path());
  ASSERT_TRUE(second_state);
  auto second = OpenStore(second_state->get(), TestKey(7));
  ASSERT_TRUE(second);
  CreateInParallel(*first, **second, 50);
  auto list = first->List();
  ASSERT_TRUE(list);
  // 50 creates from each of the two threads. The record written by empty() also keeps the second
  // open from seeding.
  EXPECT_EQ(list->size(), 100u);
  SameVersionTwice(*first, **second);
}

// Every number of a saved search through the store and back, as 0 and as
// another value: a zero that is a setting of its own (the count an alert
// compares to) is written, so that the API and the page show it; the others
// mean "none" or "the default" and read back as 0 either way.
TEST_F(SavedStore, EveryNumberKeepsItsZero) {
  struct member {
    std::string name;
    std::function<void(Search&, double)> set;
    std::function<double(const Search&)> get;
    std::string zero_written;  // the member's text when 0 is stored, or ""
  };
  // Creates the limits of the webhook action on first use, so that a setter can fill in one number
  // and leave the others at 0.
  auto limits = [](Search& s) -> Limits& {
    auto& a = s.Alert->Actions[1];
    if (!a.Limit) a.Limit = Limits{};
    return *a.Limit;
  };
  // The getters for the limits give 0 when there is no Limit at all, so a limit that is left out
  // and one stored as 0 read the same.
  const std::vector<member> members = {
      {"alert.value", [](Search& s, double v) { s.Alert->Value = v; },
       [](const Search& s) { return s.Alert->Value; }, "\"value\":0,"},
      {"alert.throttle_s", [](Search& s, double v) { s.Alert->ThrottleS = int64_t(v); },
       [](const Search& s) { return double(s.Alert->ThrottleS); }, ""},
      {"actions[0].rows", [](Search& s, double v) { s.Alert->Actions[0].Rows = int64_t(v); },
       [](const Search& s) { return double(s.Alert->Actions[0].Rows); }, ""},
      {"limits.max_per_run", [&](Search& s, double v) { limits(s).MaxPerRun = int64_t(v); },
       [](const Search& s) { return s.Alert->Actions[1].Limit ? double(s.Alert->Actions[1].Limit->MaxPerRun) : 0; }, ""},
      {"limits.max_per_hour", [&](Search& s, double v) { limits(s).MaxPerHour = int64_t(v); },
       [](const Search& s) { return s.Alert->Actions[1].Limit ? double(s.Alert->Actions[1].Limit->MaxPerHour) : 0; },
       ""},
      {"limits.max_per_day", [&](Search& s, double v) { limits(s).MaxPerDay = int64_t(v); },
       [](const Search& s) { return s.Alert->Actions[1].Limit ? double(s.Alert->Actions[1].Limit->MaxPerDay) : 0; },
       ""},
  };
  auto store = empty();
  for (const auto& m : members) {
    // The search below starts with the value 1, a throttle of 60 and 2 rows, neither 0 nor 3. What
    // comes back must therefore be what set put in, not what was there before.
    for (double v : {0.0, 3.0}) {
      // Name and number together make the title unique, so each round creates a search of its own.
      Search s = plain(fmt::format("{} {}", m.name, v));
      s.Schedule = saved::Schedule{.Cron = "*/5 * * * *", .Enabled = true};
      s.Alert = saved::Alert{.Condition = "count", .Op = ">", .Value = 1, .ThrottleS = 60,
                             .Actions = {Action{.Type = "chat", .Destination = "ops", .Rows = 2},
                                         Action{.Type = "webhook", .URL = "https://hooks.example.com/x"}}};
      m.set(s, v);
      auto made = store->Create(s);
      ASSERT_TRUE(made) << m.name << ": " << made.error().message();
      // A second store reads the document as written.
      auto again_state = state::OpenFiles(dir_.path());
      ASSERT_TRUE(again_state);
      auto again = OpenStore(again_state->get(), TestKey(7));
      ASSERT_TRUE(again);
      auto back = (*again)->Get(made->ID);
      ASSERT_TRUE(back) << m.name;
      EXPECT_EQ(m.get(*back), v) << m.name;
      // Taken from the search read back, so it shows that a zero which has passed through the
      // document still appears in the JSON.
      std::string view = json::Marshal(*back).value();
      if (v == 0 && !m.zero_written.empty()) {
        EXPECT_NE(view.find(m.zero_written), std::string::npos) << view;
      }
    }
  }
}

using testutil::Env;

std::unique_ptr<state::ClickHouse> OpenBackend(const std::string& db) { return testutil::StateOnStandIn(db); }

using testutil::WaitFile;

// One writer of the test below, in a process of its own.
TEST(SavedStoreWriter, CreatesWhenTold) {
  std::string k = Env("ORVANEL_SAVED_WRITER");
  // The variable is set only by the parent test, so an ordinary run of the test program skips this
  // one.
  if (k.empty()) GTEST_SKIP() << "run by TwoProcessesOnClickHouse";
  std::string dir = Env("ORVANEL_SAVED_WRITER_DIR");
  auto backend = OpenBackend(Env("ORVANEL_SAVED_WRITER_DB"));
  ASSERT_TRUE(backend);
  auto store = OpenStore(backend.get(), TestKey(7));
  ASSERT_TRUE(store) << store.error().message();
  // Tells the parent that the store is open. Waiting for "go" then lets both writers start
  // together, with their start-up time out of the way.
  ASSERT_TRUE(fsutil::WriteAtomic(dir + "/ready-" + k, "", 0600));
  ASSERT_TRUE(WaitFile(dir + "/go"));
  for (int i = 0; i < 50; ++i) {
    // k is part of the title, so the two processes never ask for the same id.
    auto c = (*store)->Create(plain(fmt::format("writer {} search {}", k, i)));
    EXPECT_TRUE(c) << c.error().message();
  }
  (void)backend->Close();
}

TEST(SavedStoreIT, TwoProcessesOnClickHouse) {
  if (Env("ORVANEL_TEST_CLICKHOUSE").empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  std::string db = testutil::UniqueName("orvanel_saved_test_");
  testutil::TempDir dir("saved-ch");
  {
    auto first = OpenBackend(db);  // makes the table and seeds before the writers
    ASSERT_TRUE(first);
    // Seeding is finished before the writers start, so that they compete over creates alone.
    ASSERT_TRUE(OpenStore(first.get(), TestKey(7)));
    (void)first->Close();
  }
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    // Starts this same test program again with a filter for the writer test; the environment
    // carries the writer's number, the shared directory and the database.
    pid_t pid = testutil::Spawn({"/proc/self/exe", "--gtest_filter=SavedStoreWriter.CreatesWhenTold"},
                                 {.env = {{"ORVANEL_SAVED_WRITER", std::to_string(k)}, {"ORVANEL_SAVED_WRITER_DIR", dir.path()}, {"ORVANEL_SAVED_WRITER_DB", db}}});
    ASSERT_GT(pid, 0);
    kids.push_back(pid);
  }
  // "go" is written only after both writers have reported, or one could be done before the other
  // has opened its store.
  EXPECT_TRUE(WaitFile(dir / "ready-0") && WaitFile(dir / "ready-1"));
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "go", "", 0600));
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A failed expectation in a writer makes its process exit with a non-zero status, which is how
    // it reaches this test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Two fresh backends, so the list below is read from the database and not from anything the
  // writers held in memory.
  auto a = OpenBackend(db), b = OpenBackend(db);
  ASSERT_TRUE(a && b);
  auto sa = OpenStore(a.get(), TestKey(7));
  auto sb = OpenStore(b.get(), TestKey(7));
  ASSERT_TRUE(sa && sb);
  auto list = (*sa)->List();
  ASSERT_TRUE(list) << list.error().message();
  // The 14 built-ins seeded once, and 50 searches from each of the two writers.
  EXPECT_EQ(list->size(), 14u + 100u);
  SameVersionTwice(**sa, **sb);
  (void)a->Close();
  (void)b->Close();
  auto c = ch::Client::Open(Env("ORVANEL_TEST_CLICKHOUSE"), "default");
  // Cleaning up is best effort: the test does not fail if no client can be opened or the drop does
  // not work.
  if (c) {
    std::string user = Env("ORVANEL_TEST_CLICKHOUSE_USER");
    ch::Client client = user.empty() ? *c : c->As(user, Env("ORVANEL_TEST_CLICKHOUSE_PASSWORD"));
    (void)client.Exec(base::Context::Background(), "DROP DATABASE IF EXISTS `" + db + "`");
  }
}

}  // namespace
}  // namespace orvanel::saved
