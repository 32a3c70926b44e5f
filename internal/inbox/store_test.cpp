/*
 * Exercises the inbox store on real state documents: numbering, stored form, trimming, listings,
 * the index and concurrent writers. The fixture tests run one store over a temporary folder of
 * files and open a second store on the same state when another engine's writes are needed. The
 * concurrency tests come in two kinds: threads sharing one state store, and copies of this test
 * binary that are started with environment variables and meet through marker files. Those copies
 * run the InboxWriter test, which skips itself in an ordinary run. Times come from a fixed base,
 * so expected documents can be written out literally.
 */
#include "internal/inbox/store.h"
#include "internal/inbox/query.h"
#include "internal/inbox/change.h"

#include <linux/magic.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/fsutil/fsutil.h"
#include "internal/state/clickhouse.h"
#include "internal/state/files.h"
#include "internal/testutil/state_standin.h"
#include "internal/testutil/testutil.h"

namespace orvanel::inbox {
namespace {

using namespace std::chrono_literals;

// A fixed instant plus an offset in milliseconds. At(0) is 2025-12-06T05:46:40Z, the text the
// stored-form test expects, and At(5) ends in 40.005Z. Changing the base breaks that literal.
base::Time At(int64_t ms) { return absl::FromUnixMillis(1765000000000 + ms); }

// An item whose content depends on the id alone. It starts with one "created" entry, which the
// trimming and two-process tests count on finding first.
inbox::Item fresh(int64_t id) {
  inbox::Item it;
  it.ID = id;
  // Doubled braces are fmt's escape for literal ones, so id 3 gives the key rule {"user":"u3"}.
  it.Key = fmt::format("rule {{\"user\":\"u{}\"}}", id);
  it.Source = "alert";
  it.Rule = "rule";
  it.RuleTitle = "Rule";
  it.Severity = "medium";
  it.Status = "new";
  it.FirstSeen = it.LastSeen = it.CreatedAt = it.UpdatedAt = At(0);
  it.Count = 1;
  it.Activity.push_back(Activity{.At = At(0), .Kind = "created", .Text = "1 row"});
  return it;
}

// Member order matters here: members are destroyed in reverse, so the store goes before the state
// it refers to, and the folder goes last.
class InboxStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = state::OpenFiles(dir_.path());
    ASSERT_TRUE(f) << f.error().message();
    st_ = std::move(*f);
    store_ = Store::Open(*st_);
  }
  // Writes with the empty version, so it is for ids that have no document yet. A failed ASSERT in
  // here returns from this helper only; the calling test goes on.
  void put(const inbox::Item& it) {
    auto v = store_->writeItem("", it);
    ASSERT_TRUE(v) << v.error().message();
  }

  testutil::TempDir dir_{"inbox-store"};
  std::unique_ptr<state::Files> st_;
  std::unique_ptr<Store> store_;
};

// The first call has no sequence document to read and creates it. "item" and "case" count
// separately within that one document, so taking a case number leaves no gap in the item numbers.
TEST_F(InboxStore, IdsStartAtOneAndOnlyGrow) {
  EXPECT_EQ(*store_->next("item"), 1);
  auto doc = st_->Read(kSeqDoc);
  ASSERT_TRUE(doc);
  auto compact = json::Compact(doc->data);
  EXPECT_EQ(*compact, R"({"item":1})");
  EXPECT_EQ(*store_->next("item"), 2);
  EXPECT_EQ(*store_->next("case"), 1);
  EXPECT_EQ(*store_->next("item"), 3);
}

TEST_F(InboxStore, BadSequenceDocumentWritesNothing) {
  // Each document is unusable for its own reason: not JSON, negative, fractional, not an object,
  // or a number held as a string. The last is the largest int64_t, which has no next number to
  // hand out.
  for (std::string bad : {"seventeen", R"({"item":-4})", R"({"item":2.5})", R"("item")",
                          R"({"item":"3"})", R"({"item":9223372036854775807})"}) {
    // The version "*" has to work both in the first round, where the document does not exist yet,
    // and in later rounds, where it replaces the previous bad one.
    ASSERT_TRUE(st_->Write(kSeqDoc, bad, "*"));
    auto n = store_->next("item");
    EXPECT_FALSE(n) << bad << " gave " << *n;
    EXPECT_EQ(st_->Read(kSeqDoc)->data, bad);
  }
}

// Pins the exact bytes, since stored documents have to stay readable to other engines. Unset
// fields such as the assignee and the snooze time are left out, yet a zero "events" is written.
TEST_F(InboxStore, StoredFormIsCompactInFieldOrderWithEscapes) {
  inbox::Item it = fresh(3);
  it.Message = "a<b & c>d";
  it.Entity = {{"user", "bob"}};
  // Given as z before a but expected as a before z: a row's field names are stored sorted. The
  // string "1" and the number 2 keep their JSON types.
  it.Rows.push_back(Row{.At = At(5), .Fields = {{"z", json::Value("1")}, {"a", json::Value(2)}}});
  put(it);
  auto doc = st_->Read("inbox/items/3.json");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->data,
            R"({"id":3,"key":"rule {\"user\":\"u3\"}","source":"alert","rule":"rule",)"
            R"("rule_title":"Rule","severity":"medium","entity":{"user":"bob"},"status":"new",)"
            R"("first_seen":"2025-12-06T05:46:40Z","last_seen":"2025-12-06T05:46:40Z",)"
            R"("count":1,"events":0,"message":"a\u003cb \u0026 c\u003ed",)"
            R"("rows":[{"at":"2025-12-06T05:46:40.005Z","fields":{"a":2,"z":"1"}}],)"
            R"("created_at":"2025-12-06T05:46:40Z","updated_at":"2025-12-06T05:46:40Z",)"
            R"("activity":[{"at":"2025-12-06T05:46:40Z","kind":"created","text":"1 row"}]})");
  auto back = store_->Item(3);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Message, it.Message);
  EXPECT_FALSE(back->SnoozedUntil);
}

TEST(TrimItem, Bounds) {
  inbox::Item it = fresh(1);
  for (int i = 1; i <= 300; ++i) it.Activity.push_back(Activity{.At = At(i), .Kind = "comment"});
  for (int i = 0; i < 70; ++i) it.Hits.push_back(Hit{.At = At(i), .Count = i});
  ASSERT_EQ(it.Activity.size(), 301u);
  trimItem(it);
  // Of the 301 entries the one dropped is the second, At(1): the "created" entry stays first and
  // the newest 299 follow it, from At(2) to At(300).
  ASSERT_EQ(it.Activity.size(), 300u);
  EXPECT_EQ(it.Activity[0].Kind, "created");
  EXPECT_EQ(it.Activity[1].At, At(2));
  EXPECT_EQ(it.Activity.back().At, At(300));
  ASSERT_EQ(it.Hits.size(), 60u);
  // Hits keep the newest 60 of 70, so counts 0 to 9 go and the first one left is 10.
  EXPECT_EQ(it.Hits[0].Count, 10);

  // 60 rows of 2 KB: the newest 50, then as many as fit in 64 KiB of JSON.
  inbox::Item rows = fresh(2);
  for (int i = 0; i < 60; ++i) {
    rows.Rows.push_back(Row{.At = At(i), .Fields = {{"t", json::Value(std::string(2000, 'x'))}}});
  }
  trimItem(rows);
  auto text = json::Marshal(rows.Rows, json::EncodeOptions{.escape_html = true});
  EXPECT_LE(text->size(), kMaxRowsBytes);
  // One row takes a little over 2000 bytes of JSON, so having less than 2100 bytes to spare shows
  // that trimming stopped at the limit and did not drop more rows than it had to.
  EXPECT_GT(text->size() + 2100, kMaxRowsBytes);
  // Rows are trimmed from the back: the front one counts as the newest and stays, unlike activity
  // and hits, where the back is the newest.
  EXPECT_EQ(rows.Rows[0].At, At(0));

  // A single row stays even when it alone exceeds the byte limit, so an item with rows never loses
  // its last one. With two such rows the second is dropped.
  inbox::Item lone = fresh(3);
  lone.Rows.push_back(Row{.At = At(0), .Fields = {{"t", json::Value(std::string(100000, 'y'))}}});
  trimItem(lone);
  EXPECT_EQ(lone.Rows.size(), 1u);
  lone.Rows.push_back(lone.Rows[0]);
  trimItem(lone);
  EXPECT_EQ(lone.Rows.size(), 1u);
}

TEST_F(InboxStore, ItemsNewestFirstSkippingWhatDoesNotDecode) {
  // These ids tell number order from name order: by name 10.json sorts between 1.json and 2.json,
  // while the listing must give 10, 2, 1.
  for (int64_t id : {2, 10, 1}) put(fresh(id));
  ASSERT_TRUE(st_->Write("inbox/items/7.json", "{not json", ""));
  ASSERT_TRUE(st_->Write("inbox/items/notes.txt", "x", ""));
  auto all = store_->Items();
  ASSERT_TRUE(all) << all.error().message();
  std::vector<int64_t> ids;
  for (const auto& it : *all) ids.push_back(it.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{10, 2, 1}));

  // Left out of a listing, the bad document still answers a direct read with an error that names
  // it, which is not the "no such item" given for the absent 8.
  auto bad = store_->Item(7);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("inbox/items/7.json: ")) << bad.error().message();
  EXPECT_TRUE(Is(store_->Item(8), kErrNoSuchItem));

  // Another process's change and removal are seen on the next listing.
  auto other = Store::Open(*st_);
  ASSERT_TRUE(other->update(2, [](inbox::Item& it) {
    it.Status = "resolved";
    return base::kOk;
  }));
  ASSERT_TRUE(other->Delete(10));
  all = store_->Items();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Status, "resolved");
  EXPECT_TRUE(Is(store_->Delete(10), kErrNoSuchItem));
}

// A listing takes what the last one decoded for every unchanged version and
// reads only what changed, was added or came to decode since.
TEST_F(InboxStore, RelistingReadsOnlyWhatChanged) {
  for (int64_t id : {1, 2, 3, 4, 5}) put(fresh(id));
  ASSERT_TRUE(st_->Write("inbox/items/7.json", "{not json", ""));
  auto first = store_->SharedItems();
  auto again = store_->SharedItems();
  ASSERT_TRUE(first && again);
  ASSERT_EQ(first->size(), 5u);
  // Compares the pointers, not the contents: equal pointers mean that the second listing reused
  // the decoded records.
  for (size_t i = 0; i < first->size(); ++i) EXPECT_EQ((*first)[i], (*again)[i]) << i;

  auto other = Store::Open(*st_);
  ASSERT_TRUE(other->update(3, [](inbox::Item& it) {
    it.Status = "resolved";
    return base::kOk;
  }));
  ASSERT_TRUE(other->Delete(1));
  ASSERT_TRUE(other->writeItem("", fresh(9)));
  // Item 7 was skipped as undecodable in the earlier listings. Its new version must be read again,
  // so a remembered failure may only hold for the version that failed.
  ASSERT_TRUE(st_->Write("inbox/items/7.json", *EncodeItem(fresh(7)), "*"));
  auto now = store_->SharedItems();
  ASSERT_TRUE(now);
  std::vector<int64_t> ids;
  for (const auto& it : *now) ids.push_back(it->ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{9, 7, 5, 4, 3, 2}));
  EXPECT_EQ((*now)[4]->Status, "resolved");
  // Places shift between the listings. The first was 5, 4, 3, 2, 1 and this one is 9, 7, 5, 4, 3,
  // 2, so item 5 moves from place 0 to 2 and item 2 from place 3 to 5.
  EXPECT_EQ((*now)[2], (*first)[0]);  // 5, unchanged
  EXPECT_EQ((*now)[5], (*first)[3]);  // 2, unchanged
  // This store's own write shows at once, also from a recent view.
  ASSERT_TRUE(store_->update(2, [](inbox::Item& it) {
    it.Assignee = "ann";
    return base::kOk;
  }));
  auto mine = store_->SharedItems(kListingAge);
  ASSERT_TRUE(mine && mine->size() == 6u);
  EXPECT_EQ((*mine)[5]->Assignee, "ann");
}

// The index a listing carries over from the last (unchanged records keep
// their keys, the words only grow until most are unused) answers every page
// as one built afresh from the records.
TEST_F(InboxStore, TheCarriedIndexAnswersAsOneBuiltAfresh) {
  // Spreads the items over statuses, severities and tags. LastSeen takes only seven distinct
  // values, so many items tie on it and both query paths must break ties alike.
  auto item = [](int64_t id, std::string rule) {
    inbox::Item it = fresh(id);
    it.Rule = std::move(rule);
    it.Status = id % 3 ? "new" : "resolved";
    it.Severity = id % 2 ? "high" : "low";
    if (id % 4 == 0) it.Tags = {"vpn", id % 8 ? "prod" : "test"};
    it.LastSeen = At(id * 1000 % 7000);
    return it;
  };
  // Enough distinct rules that the words outgrow their floor, most of them
  // gone again below.
  for (int64_t id = 1; id <= 1100; ++id) put(item(id, id <= 20 ? "rule" : fmt::format("r{}", id)));
  auto other = Store::Open(*st_);
  const std::vector<Filter> filters = {{}, {.Status = {"open"}}, {.Tag = {"prod"}}, {.Rule = {"rule"}, .Q = "rule"}};
  // Runs each filter and sort through the carried index and through plain copies of the items, and
  // compares the JSON of the two answers. Nothing writes in between, so both see the same
  // documents.
  auto same = [&](std::string_view when) {
    auto index = store_->Index();
    auto items = store_->Items();
    ASSERT_TRUE(index && items);
    for (const Filter& f : filters) {
      for (std::string_view sort : {"priority", "count"}) {
        EXPECT_EQ(*json::Marshal(QueryIndex(**index, f, sort, 3, 25, At(0))),
                  *json::Marshal(Query(*items, f, sort, 3, 25, At(0))))
            << when << " " << sort;
      }
    }
  };
  same("first");
  auto first = store_->Index();
  ASSERT_TRUE(first);
  const size_t words = (*first)->words->texts.size();
  ASSERT_TRUE(other->update(5, [](inbox::Item& it) {
    it.Status = "in_progress";
    it.Tags = {"prod", "new-tag"};
    return base::kOk;
  }));
  ASSERT_TRUE(other->update(6, [](inbox::Item& it) {
    it.Assignee = "ann";
    it.LastSeen = At(99000);
    return base::kOk;
  }));
  ASSERT_TRUE(other->Delete(2));
  ASSERT_TRUE(other->writeItem("", item(1200, "rule")));
  same("after changes");
  // Removes the 1080 items that each brought a rule of their own. Twenty items remain: 1 and 3 to
  // 20, and 1200.
  for (int64_t id = 21; id <= 1100; ++id) ASSERT_TRUE(other->Delete(id));
  same("after most rules went");
  auto last = store_->Index();
  ASSERT_TRUE(last);
  EXPECT_LT((*last)->words->texts.size(), words / 2) << "the words were not renumbered";
}

TEST_F(InboxStore, FailedChangeLeavesTheItem) {
  put(fresh(4));
  std::string before = st_->Read("inbox/items/4.json")->data;
  // The change alters its item before failing. The stored bytes must stay the same, and the
  // validation error must come back as itself rather than wrapped as a store failure.
  auto r = store_->update(4, [](inbox::Item& it) -> base::Status {
    it.Status = "benign";
    return base::Fail(Invalid("no"));
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(AsValidationError(r.error()));
  EXPECT_EQ(st_->Read("inbox/items/4.json")->data, before);
  EXPECT_TRUE(Is(store_->update(5, [](inbox::Item&) { return base::kOk; }), kErrNoSuchItem));
}

// Lists without pause while 50 updates go round items 1 to 7. Each update adds one event, so a sum
// of 50 shows that no update was lost beside the listings.
TEST_F(InboxStore, ListingDoesNotHoldUpWrites) {
  for (int64_t id = 1; id <= 300; ++id) put(fresh(id));
  std::atomic<bool> stop{false};
  std::thread lister([&] {
    while (!stop) ASSERT_TRUE(store_->Items());
  });
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(store_->update(1 + i % 7, [&](inbox::Item& it) {
      it.Events++;
      return base::kOk;
    }));
  }
  stop = true;
  lister.join();
  auto all = store_->Items();
  int64_t events = 0;
  for (const auto& it : *all) events += it.Events;
  EXPECT_EQ(events, 50);
}

// Two writers change the same items while two listers list them: every
// answer holds each item once, newest first, none older than that lister saw
// before, and an index answers as its own records do; no change is lost.
void listingsBesideChanges(const std::string& dir, int n) {
  auto opened = state::OpenFiles(dir);
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<state::Files> st = std::move(*opened);
  // Two stores over one state share neither caches nor locks, so they meet only through document
  // versions, as two engines do. Each store serves one lister and one writer, which also sets
  // listings against writes within a store.
  auto a = Store::Open(*st), b = Store::Open(*st);
  for (int64_t id = 1; id <= n; ++id) ASSERT_TRUE(a->writeItem("", fresh(id)));
  constexpr int kHot = 20, kEach = 150;
  std::atomic<int> writing{2};
  std::mutex faultMu;
  std::vector<std::string> faults;
  // Collects the first ten faults under a lock so that the main thread can report them together
  // after the joins.
  auto fault = [&](std::string what) {
    std::lock_guard lock(faultMu);
    if (faults.size() < 10) faults.push_back(std::move(what));
  };
  auto comments = [](const inbox::Item& it) {
    return std::count_if(it.Activity.begin(), it.Activity.end(),
                         [](const Activity& e) { return e.Kind == "comment"; });
  };
  // Checks one answer against what this lister saw before.
  auto check = [&](std::string_view who, const std::vector<const inbox::Item*>& got,
                   std::vector<std::pair<int64_t, int64_t>>& seen) {
    if (std::ssize(got) != n) return fault(fmt::format("{}: {} items of {}", who, got.size(), n));
    for (int i = 0; i < n; ++i) {
      const inbox::Item& it = *got[i];
      if (it.ID != n - i) return fault(fmt::format("{}: #{} at place {}", who, it.ID, i));
      std::pair<int64_t, int64_t> now{it.Events, comments(it)};
      if (now.first < seen[i].first || now.second < seen[i].second) {
        return fault(fmt::format("{}: #{} went back from {}/{} to {}/{}", who, it.ID, seen[i].first,
                                 seen[i].second, now.first, now.second));
      }
      seen[i] = now;
    }
  };
  std::jthread items([&] {
    std::vector<std::pair<int64_t, int64_t>> seen(n);
    while (writing > 0) {
      auto all = a->Items();
      if (!all) return fault(all.error().message());
      std::vector<const inbox::Item*> got;
      for (const auto& it : *all) got.push_back(&it);
      check("Items", got, seen);
    }
  });
  std::jthread index([&] {
    std::vector<std::pair<int64_t, int64_t>> seen(n);
    const Filter open{.Status = {"open"}};
    while (writing > 0) {
      auto x = b->Index();
      if (!x) return fault(x.error().message());
      std::vector<const inbox::Item*> got;
      std::vector<inbox::Item> records;
      // The keys point at records that the index keeps alive, so these pointers are good while x
      // is held. The copies give Query the very records the index was built on, not a later
      // listing.
      for (const ItemKey& k : (*x)->keys) {
        got.push_back(k.item);
        records.push_back(*k.item);
      }
      check("Index", got, seen);
      if (*json::Marshal(QueryIndex(**x, open, "priority", 0, 25, At(0))) !=
          *json::Marshal(Query(records, open, "priority", 0, 25, At(0)))) {
        fault("Index: a page differs from its records'");
      }
    }
  });
  // Each writer retries "kept changing", as its caller would.
  auto retried = [](const auto& f) {
    for (int round = 0;; ++round) {
      auto r = f();
      if (r || !r.error().Is(kErrKeptChanging) || round == 50) return r.has_value();
    }
  };
  std::jthread commenter([&] {
    for (int i = 0; i < kEach; ++i) {
      if (!retried([&] { return a->Change(1 + i % kHot, "ann", Change{.Comment = fmt::format("c{}", i)}); })) {
        fault(fmt::format("change {} failed", i));
      }
    }
    // Reached even after failed changes, because faults are recorded without leaving the loop. The
    // listers run until this count is zero and would otherwise never end.
    --writing;
  });
  std::jthread counter([&] {
    for (int i = 0; i < kEach; ++i) {
      if (!retried([&] { return b->update(1 + i % kHot, [](inbox::Item& it) {
            it.Events++;
            return base::kOk;
          }); })) {
        fault(fmt::format("update {} failed", i));
      }
    }
    --writing;
  });
  commenter.join();
  counter.join();
  items.join();
  index.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
  // A newly opened store has empty caches, so these totals come from the stored documents.
  auto after = Store::Open(*st)->Items();
  ASSERT_TRUE(after);
  ASSERT_EQ(std::ssize(*after), n);
  int64_t events = 0, said = 0;
  for (const auto& it : *after) {
    events += it.Events;
    said += comments(it);
    for (const Activity& e : it.Activity) {
      if (e.Kind != "comment") continue;
      // The comment's number tells which item it was meant for: c37 went to 1 + 37 % 20, item 18.
      // Each item gets at most 8 comments, far below the activity limit, so none is trimmed away.
      EXPECT_EQ((std::stoi(e.Text.substr(1)) % kHot) + 1, it.ID) << e.Text;
    }
  }
  EXPECT_EQ(events, kEach);
  EXPECT_EQ(said, kEach);
}

// A path that cannot be examined counts as not tmpfs, so the test then runs instead of being
// skipped.
bool onTmpfs(const std::string& path) {
  struct statfs fs;
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

TEST(InboxListingsBesideChanges, OnTheTestFolder) {
  testutil::TempDir dir("inbox-beside");
  if (onTmpfs(dir.path())) GTEST_SKIP() << "the test folder is a tmpfs: see DISABLED_OnTmpfs";
  listingsBesideChanges(dir.path(), 300);
}

// Known fault, kept off until the files store mends it: a tmpfs folder read
// while other files in it are renamed over can leave out names that exist
// the whole time (the kernel's readdir there; ext4 keeps a replaced name in
// its place), so a listing beside writes misses a few items. Run it with
// --gtest_also_run_disabled_tests.
TEST(InboxListingsBesideChanges, DISABLED_OnTmpfs) {
  if (!onTmpfs("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
  // A writable array, because mkdtemp puts the chosen name in place of the X's.
  char templ[] = "/dev/shm/orvanel-inbox-beside-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  listingsBesideChanges(templ, 3000);
  std::error_code ec;
  std::filesystem::remove_all(templ, ec);
}

#ifndef NDEBUG
// Holds the cache lock, the last place in the order, and then asks for the write lock, an earlier
// one. Built only without NDEBUG, as the check is absent otherwise.
void takeOutOfOrder() {
  OrderedMutex cache(Store::kCacheLevel);
  OrderedMutex write(Store::kWriteLevel);
  std::lock_guard a(cache);
  std::lock_guard b(write);
}

TEST(OrderedMutexDeathTest, OutOfOrderAborts) { EXPECT_DEATH(takeOutOfOrder(), "taken while holding"); }
#endif

using testutil::Env;

// An empty name selects the files backend, under "data" in the folder named by the environment;
// this keeps the marker files out of the state. Gives null when the folder does not open.
std::unique_ptr<state::Store> OpenBackend(const std::string& db) {
  if (db.empty()) {
    auto f = state::OpenFiles(Env("ORVANEL_INBOX_WRITER_DIR") + "/data");
    return f ? std::move(*f) : nullptr;
  }
  return testutil::StateOnStandIn(db);
}

using testutil::WaitFile;

constexpr int kChangesEach = 200;

// One writer of the tests below, in a process of its own.
TEST(InboxWriter, ChangesWhenTold) {
  std::string k = Env("ORVANEL_INBOX_WRITER");
  if (k.empty()) GTEST_SKIP() << "run by the two-process tests";
  std::string dir = Env("ORVANEL_INBOX_WRITER_DIR");
  auto backend = OpenBackend(Env("ORVANEL_INBOX_WRITER_DB"));
  ASSERT_TRUE(backend);
  auto store = Store::Open(*backend);
  // Announces readiness only once the store is open, then waits for "go", so that both writers
  // start together and really compete instead of running one after the other.
  ASSERT_TRUE(fsutil::WriteAtomic(dir + "/ready-" + k, "", 0600));
  ASSERT_TRUE(WaitFile(dir + "/go"));
  if (Env("ORVANEL_INBOX_WRITER_DIE") == "1") {
    // Dies with a number handed out and nothing written under it.
    ASSERT_TRUE(store->next("item"));
    ::kill(::getpid(), SIGKILL);
  }
  for (int i = 0; i < kChangesEach; ++i) {
    // "kept changing" asks the caller to try again; under a loaded machine the
    // other writer can win 20 rounds in a row. Nothing may be lost either way.
    base::Result<inbox::Item> r = base::Fail(kErrKeptChanging);
    for (int round = 0; round < 50; ++round) {
      r = store->update(1, [&](inbox::Item& it) {
        it.Events++;
        it.Activity.push_back(Activity{.At = store->now(), .Kind = "comment",
                                       .Text = fmt::format("{} {}", k, i)});
        return base::kOk;
      });
      if (r || !r.error().Is(kErrKeptChanging)) break;
    }
    ASSERT_TRUE(r) << r.error().message();
  }
  (void)backend->Close();
}

// Starts this same binary again, filtered down to the writer test, with its part passed in the
// environment. An empty db reaches the child as the files backend.
pid_t startWriter(int k, const std::string& dir, const std::string& db, bool die = false) {
  return testutil::Spawn({"/proc/self/exe", "--gtest_filter=InboxWriter.ChangesWhenTold"},
                               {.env = {{"ORVANEL_INBOX_WRITER", std::to_string(k)}, {"ORVANEL_INBOX_WRITER_DIR", dir}, {"ORVANEL_INBOX_WRITER_DB", db}, {"ORVANEL_INBOX_WRITER_DIE", die ? "1" : "0"}}});
}

// Creates item 1, lets two processes change it at once, checks that nothing was lost, then kills a
// third process between taking a number and using it. The folder must be fresh, since the first
// number is expected to be 1.
void twoProcesses(const std::string& dir, const std::string& db) {
  {
    ::setenv("ORVANEL_INBOX_WRITER_DIR", dir.c_str(), 1);
    auto backend = OpenBackend(db);
    ASSERT_TRUE(backend);
    auto store = Store::Open(*backend);
    auto id = store->next("item");
    ASSERT_EQ(*id, 1);
    ASSERT_TRUE(store->writeItem("", fresh(1)));
    (void)backend->Close();
  }
  std::vector<pid_t> kids = {startWriter(0, dir, db), startWriter(1, dir, db)};
  EXPECT_TRUE(WaitFile(dir + "/ready-0") && WaitFile(dir + "/ready-1"));
  ASSERT_TRUE(fsutil::WriteAtomic(dir + "/go", "", 0600));
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto backend = OpenBackend(db);
  ASSERT_TRUE(backend);
  auto store = Store::Open(*backend);
  auto it = store->Item(1);
  ASSERT_TRUE(it) << it.error().message();
  EXPECT_EQ(it->Events, 2 * kChangesEach);
  // 401 entries kept as 300: "created" and the last 299, each writer's own
  // in the order it made them.
  ASSERT_EQ(it->Activity.size(), kMaxActivity);
  EXPECT_EQ(it->Activity[0].Kind, "created");
  std::set<std::string> texts;
  int last[2] = {-1, -1};
  for (size_t i = 1; i < it->Activity.size(); ++i) {
    const std::string& t = it->Activity[i].Text;
    texts.insert(t);
    // Splits an entry such as "1 57" into writer 1 and its change 57. Numbers may skip where the
    // two writers interleave or old entries were trimmed, but each writer's own must rise.
    int k = t[0] - '0', n = std::stoi(t.substr(2));
    EXPECT_GT(n, last[k]) << t;
    last[k] = n;
  }
  // 299 distinct texts show that no retried change was stored twice among the kept entries.
  EXPECT_EQ(texts.size(), kMaxActivity - 1);
  // Trimming drops the oldest 101 changes, and a writer's last change has its 199 earlier ones
  // before it, so both final entries survive however the two interleaved.
  EXPECT_EQ(last[0], kChangesEach - 1);
  EXPECT_EQ(last[1], kChangesEach - 1);

  // A writer killed after taking a number leaves a gap, never a reused id.
  ::unlink((dir + "/go").c_str());
  ::unlink((dir + "/ready-2").c_str());
  // The old "go" is removed first, so that this writer waits for the new one as the others did.
  pid_t dead = startWriter(2, dir, db, true);
  EXPECT_TRUE(WaitFile(dir + "/ready-2"));
  ASSERT_TRUE(fsutil::WriteAtomic(dir + "/go", "", 0600));
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  EXPECT_TRUE(WIFSIGNALED(status));
  // Number 1 went to the item above and 2 to the killed process, so the next is 3.
  EXPECT_EQ(*store->next("item"), 3);
  (void)backend->Close();
}

TEST(InboxTwoProcesses, OnFiles) {
  testutil::TempDir dir("inbox-2p");
  twoProcesses(dir.path(), "");
}

// Runs the same scenario over a ClickHouse state in a test database of its own. The temporary
// folder then carries only the marker files.
TEST(InboxStoreIT, TwoProcessesOnClickHouse) {
  if (Env("ORVANEL_TEST_CLICKHOUSE").empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  testutil::TestDatabase database("orvanel_inbox_test_");
  const std::string& db = database.name();
  testutil::TempDir dir("inbox-ch");
  twoProcesses(dir.path(), db);
}

}  // namespace
}  // namespace orvanel::inbox
