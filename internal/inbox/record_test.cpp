#include "internal/inbox/record.h"

#include <random>

#include <gtest/gtest.h>

#include "internal/base/hash.h"
#include "internal/inbox/change.h"
#include "internal/inbox/store.h"
#include "internal/inbox/windows_testing.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::inbox {
namespace {

NewFiring users(int n, std::string prefix = "u") {
  NewFiring f{.Rule = "brute", .Title = "Brute force", .Severity = "urgent"};
  f.Indexes = std::vector<std::string>{"auth"};
  f.Columns = {"user", "src_ip"};
  for (int i = 0; i < n; ++i) {
    f.Rows.push_back({{"user", json::Value(fmt::format("{}{}", prefix, i))},
                      {"src_ip", json::Value("10.0.0.1")},
                      {"index", json::Value("auth")}});
  }
  return f;
}

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = std::move(*state::OpenFiles(dir_.path()));
    store_ = Store::Open(*st_);
  }
  Recorded record(const NewFiring& f) {
    Recorded r;
    auto st = store_->Record(f, &r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }
  testutil::TempDir dir_{"inbox-record"};
  std::unique_ptr<state::Files> st_;
  std::unique_ptr<Store> store_;
};

TEST_F(Recording, ThirtyUsersGiveTwentyFiveAndOtherEntities) {
  Recorded r = record(users(30));
  ASSERT_EQ(r.Created.size(), 26u);
  EXPECT_EQ(r.Created.front(), 1);
  auto other = store_->Item(26);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Key, "brute *");
  EXPECT_EQ(other->EntityLabel, "other entities");
  EXPECT_TRUE(other->Overflow);
  EXPECT_EQ(other->Events, 5);
  auto first = store_->Item(1);
  EXPECT_EQ(first->Key, R"(brute {"src_ip":"10.0.0.1","user":"u0"})");
  EXPECT_EQ(first->EntityLabel, "user=u0 src_ip=10.0.0.1");
  EXPECT_EQ(first->Severity, "medium");
  EXPECT_EQ(first->Indexes, std::vector<std::string>{"auth"});

  r = record(users(30));
  EXPECT_TRUE(r.Created.empty());
  EXPECT_EQ(r.Recurred.size(), 26u);
  EXPECT_EQ(store_->Item(26)->Count, 2);
  ASSERT_EQ(r.Items.size(), 26u);
  EXPECT_EQ(r.Items[0].ID, 1);
}

TEST_F(Recording, MaxOpenAndRecurrenceAfterClosing) {
  NewFiring f = users(3);
  f.MaxOpen = 1;
  Recorded r = record(f);
  ASSERT_EQ(r.Created.size(), 2u);  // one user and other entities past the ceiling
  EXPECT_EQ(store_->Item(2)->Events, 2);

  ASSERT_TRUE(store_->Change(1, "ann", Change{.Status = "resolved"}));
  r = record(users(1));
  ASSERT_EQ(r.Created.size(), 1u);
  auto it = store_->Item(r.Created[0]);
  EXPECT_EQ(it->Previous, 1);
  ASSERT_EQ(it->Activity.size(), 2u);
  EXPECT_EQ(it->Activity[0].Text, "1 row");
  EXPECT_EQ(it->Activity[1].Kind, "recurred");
  EXPECT_EQ(it->Activity[1].Text, "#1");
}

TEST_F(Recording, ItemClosedWhileRecording) {
  record(users(1));
  store_->afterListing = [&] {
    store_->afterListing = nullptr;
    ASSERT_TRUE(store_->Change(1, "ann", Change{.Status = "benign"}));
  };
  Recorded r = record(users(1));
  ASSERT_EQ(r.Created.size(), 1u);
  EXPECT_EQ(store_->Item(r.Created[0])->Previous, 1);
}

// Many firings in one filing: the items are listed once, whatever their
// number; each firing files as Record would, a later one recurring into the
// item an earlier one of the batch made and the ceiling counting them; an
// ended context stops before the next, what came before it filed.
TEST_F(Recording, ManyFiringsOnOneListing) {
  record(users(1, "old"));
  int listings = 0;
  store_->afterListing = [&] { ++listings; };
  std::vector<NewFiring> firings;
  for (int i = 0; i < 40; ++i) firings.push_back(users(1, fmt::format("u{}-", i)));
  firings.push_back(users(1, "u3-"));    // the fourth's again
  firings.push_back(users(1, "old"));    // an item filed before the batch
  std::vector<Recorded> outs;
  std::vector<base::Status> errs;
  ASSERT_TRUE(store_->RecordAll(base::Context::Background(), firings, &outs, &errs));
  EXPECT_EQ(listings, 1);
  ASSERT_EQ(outs.size(), firings.size());
  ASSERT_EQ(errs.size(), firings.size());
  for (size_t i = 0; i < 40; ++i) {
    EXPECT_TRUE(errs[i]) << i;
    ASSERT_EQ(outs[i].Created.size(), 1u) << i;
    EXPECT_EQ(outs[i].Created[0], static_cast<int64_t>(i) + 2);
  }
  EXPECT_EQ(outs[40].Recurred, std::vector<int64_t>{5});
  EXPECT_EQ(store_->Item(5)->Count, 2);
  EXPECT_EQ(outs[41].Recurred, std::vector<int64_t>{1});
  EXPECT_EQ(store_->Items()->size(), 41u);

  // A ceiling of open items counts those the batch opened: 41 open, room
  // for two more, the third goes to other entities.
  firings.clear();
  for (int i = 0; i < 3; ++i) {
    firings.push_back(users(1, fmt::format("new{}-", i)));
    firings.back().MaxOpen = 43;
  }
  ASSERT_TRUE(store_->RecordAll(base::Context::Background(), firings, &outs, &errs));
  EXPECT_EQ(outs[1].Items.at(0).ID, 43);
  EXPECT_EQ(store_->Item(outs[2].Items.at(0).ID)->Key, "brute *");

  auto [ctx, cancel] = base::Context::Background().WithCancelCause();
  cancel(base::Error("stopping"));
  auto st = store_->RecordAll(ctx, {users(1, "a"), users(1, "b")}, &outs, &errs);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stopping");
  EXPECT_TRUE(outs.empty());
  EXPECT_EQ(store_->Items()->size(), 44u);
}

TEST_F(Recording, BadRows) {
  NewFiring f{.Rule = "r", .Title = "R"};
  f.GroupBy = std::vector<std::string>{"host"};
  std::string big(10 << 20, 'x');
  for (int i = 0; i < 100; ++i) {
    f.Rows.push_back({{"host", json::Value(fmt::format("a b\"=<&\xff{}", i % 2))},
                      {"blob", json::Value(big)}});
  }
  Recorded r = record(f);
  ASSERT_EQ(r.Created.size(), 2u);
  auto it = store_->Item(1);
  ASSERT_TRUE(it);
  EXPECT_EQ(it->EntityLabel, "host=\"a b\\\"=\\u003c\\u0026\\ufffd0\"");
  EXPECT_EQ(it->Key, "r {\"host\":\"a b\\\"=\\u003c\\u0026\\ufffd0\"}");
  ASSERT_FALSE(it->Rows.empty());
  EXPECT_EQ(it->Rows[0].Fields["blob"].AsString(), std::string(1024, 'x') + "…");
  auto rows = json::Marshal(it->Rows);
  EXPECT_LE(rows->size(), kMaxRowsBytes);

  NewFiring counted{.Rule = "h", .Title = "H", .Message = "disk full", .Count = 7};
  r = record(counted);
  auto h = store_->Item(r.Created[0]);
  EXPECT_EQ(h->Events, 7);
  EXPECT_EQ(h->Activity[0].Text, "disk full");
  EXPECT_EQ(h->Key, "h");
}

TEST_F(Recording, HundredThousandRowsStayBounded) {
  NewFiring f = users(100000);
  Recorded r = record(f);
  ASSERT_EQ(r.Created.size(), 26u);
  auto other = store_->Item(26);
  EXPECT_EQ(other->Events, 100000 - 25);
  EXPECT_EQ(other->Rows.size(), kMaxRows);
  EXPECT_LE(json::Marshal(other->Rows)->size(), kMaxRowsBytes);
}

// An alert every 5 minutes over the last hour, fired once and then held by
// its throttle: each held run files its firing into the item, and the five
// events its windows share are counted and kept once.
TEST_F(Recording, HeldRunsDoNotCountTheSameEventsAgain) {
  NewFiring f{.Rule = "logins", .Title = "Logins"};
  f.GroupBy = std::vector<std::string>{"user"};
  f.Columns = {"_time", "user", "_raw"};
  for (int i = 0; i < 5; ++i) {
    f.Rows.push_back({{"_time", json::Value(fmt::format("2024-05-01T10:0{}:00.000Z", i))},
                      {"user", json::Value("bob")},
                      {"_raw", json::Value("failed password for bob")}});
  }
  for (int run = 0; run < 6; ++run) record(f);
  auto it = store_->Item(1);
  ASSERT_TRUE(it);
  EXPECT_EQ(it->Count, 6);
  EXPECT_EQ(it->Events, 5);
  EXPECT_EQ(it->Rows.size(), 5u);
  EXPECT_EQ(it->Hits.back().Count, 5) << "a hit says what its own run found";

  // A new event in the window counts once; one copy more of an event the
  // last run had is an event more; a firing of a count alone counts whole.
  f.Rows.push_back({{"_time", json::Value("2024-05-01T10:05:00.000Z")}, {"user", json::Value("bob")},
                    {"_raw", json::Value("failed password for bob")}});
  f.Rows.push_back(f.Rows.front());
  record(f);
  record(f);
  it = store_->Item(1);
  EXPECT_EQ(it->Events, 7);
  EXPECT_EQ(it->Rows.size(), 7u);
  EXPECT_TRUE(store_->Item(1)->Summary().Seen.empty());
  Item hidden = *it;
  HideEvents(hidden);
  EXPECT_TRUE(hidden.Seen.empty());

  NewFiring counted{.Rule = "h", .Title = "H", .Count = 3};
  record(counted);
  record(counted);
  EXPECT_EQ(store_->Item(2)->Events, 6);
}

TEST(Prints, FiveIsNotTheTextFiveAndAnAbsentFieldIsNotAnEmptyOne) {
  std::vector<FiringRow> rows = {{{"n", json::Value(5)}},
                                 {{"n", json::Value("5")}},
                                 {{"n", json::Value("")}},
                                 {},
                                 {{"n", json::Value(5)}, {"m", json::Value(nullptr)}}};
  std::set<std::string> prints;
  for (const auto& r : rows) prints.insert(rowPrint(r));
  EXPECT_EQ(prints.size(), rows.size());
  EXPECT_EQ(rowPrint(rows[0]), rowPrint(FiringRow{{"n", json::Value(5)}}));
  EXPECT_EQ(rowPrint(rows[0]).size(), base::kShortPrintSize);
  // A value past the kept length prints as it is kept: two that differ only
  // beyond it are one.
  FiringRow long_a{{"_raw", json::Value(std::string(kMaxRowValue, 'x') + "a")}, {"n", json::Value(5)}};
  FiringRow long_b{{"_raw", json::Value(std::string(kMaxRowValue, 'x') + "b")}, {"n", json::Value(5)}};
  EXPECT_EQ(rowPrint(long_a), rowPrint(long_b));
  EXPECT_EQ(rowPrint(long_a), rowPrint(keepRow(long_a)));
  FiringRow at_the_length{{"_raw", json::Value(std::string(kMaxRowValue, 'x'))}, {"n", json::Value(5)}};
  EXPECT_NE(rowPrint(long_a), rowPrint(at_the_length));
}

// A row's print is its kept form's Marshal text hashed: prints kept by an
// earlier build must meet this one's, so the text may never drift from
// Marshal's, whatever the cells hold.
std::string printCheck(const FiringRow& row) {
  const json::EncodeOptions escaped{.escape_html = true};
  std::string want = base::ShortPrint(json::Marshal(keepRow(row), escaped).value_or(""));
  std::string got = rowPrint(row);
  return got == want ? "" : fmt::format("print {}, Marshal's {}", got, want);
}

// CI runs seed 1 for 3,000 rows; scripts/generators-long --only inbox runs it long.
TEST(PrintsGenerated, ARowPrintsAsItsKeptMarshalTextHashed) {
  const auto gen = testutil::GenFromEnv(1, 3000);
  std::mt19937_64 rng(gen.seed);
  static const char* const keys[] = {"user", "_raw", "n", "", "a<b", "k\"q", "\xc3\xa9", "\xff", "src_ip"};
  int n = 0;
  for (; gen.More(static_cast<uint64_t>(n)); ++n) {
    FiringRow row;
    for (int m = static_cast<int>(rng() % 6); m > 0; --m) {
      row[keys[rng() % std::size(keys)]] = testing::DrawCell(rng);
    }
    if (printCheck(row).empty()) continue;
    for (bool smaller = true; smaller;) {  // the fewest cells that still differ
      smaller = false;
      for (auto it = row.begin(); it != row.end(); ++it) {
        FiringRow less = row;
        less.erase(it->first);
        if (!printCheck(less).empty()) {
          row = std::move(less);
          smaller = true;
          break;
        }
      }
    }
    FAIL() << "seed " << gen.seed << ", row " << n << ": " << printCheck(row) << "\n  "
           << json::Marshal(row).value_or("?");
  }
  std::cout << fmt::format("[ CHECK ] {} rows from seed {}\n", n, gen.seed);
}

// The groups as the inbox has always keyed them: each row's entity map, by
// its Marshal text with HTML escaped. Items found by key must keep meeting
// the rows of later firings.
std::vector<group> groupsByMarshal(std::string_view rule, const std::vector<FiringRow>& rows,
                                   const std::vector<std::string>& groupBy) {
  std::vector<group> out;
  if (rows.empty()) return {group{.key = std::string(rule)}};  // the count alone, on the rule's item
  std::map<std::string, size_t> byKey;
  for (const FiringRow& row : rows) {
    std::map<std::string, std::string> entity;
    std::string label;
    for (const std::string& f : groupBy) {
      auto at = row.find(f);
      std::string t = at == row.end() ? "" : valueText(at->second);
      if (t.empty()) continue;
      label += (label.empty() ? "" : " ") + f + "=" + quoteLabel(t);
      entity[f] = std::move(t);
    }
    std::string key(rule);
    if (!entity.empty()) key += " " + json::Marshal(entity, {.escape_html = true}).value_or("{}");
    auto [at, fresh] = byKey.emplace(key, out.size());
    if (fresh) out.push_back(group{.entity = std::move(entity), .label = std::move(label), .key = key});
    out[at->second].rows.push_back(&row);
  }
  return out;
}

// CI runs seed 1 for 300 firings; scripts/generators-long --only inbox runs it long.
TEST(GroupsGenerated, AFiringsGroupsAreTheEntityMapsOfItsRows) {
  const auto gen = testutil::GenFromEnv(1, 300);
  std::mt19937_64 rng(gen.seed);
  static const char* const fields[] = {"user", "src_ip", "host", "a<b"};
  auto same = [](const std::vector<group>& a, const std::vector<group>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].key != b[i].key || a[i].entity != b[i].entity || a[i].label != b[i].label || a[i].rows != b[i].rows) {
        return false;
      }
    }
    return true;
  };
  int n = 0;
  for (; gen.More(static_cast<uint64_t>(n)); ++n) {
    std::vector<std::string> groupBy;
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) groupBy.emplace_back(fields[rng() % 4]);
    std::vector<FiringRow> rows;
    for (int r = static_cast<int>(rng() % 12); r > 0; --r) {
      FiringRow row;
      for (const char* f : fields) {
        if (rng() % 4 == 0) continue;  // a field this event lacks
        // Often a cell of an earlier row: rows share entities.
        bool again = !rows.empty() && rng() % 2 == 0;
        const FiringRow& before = rows.empty() ? row : rows[rng() % rows.size()];
        auto cell = before.find(f);
        row[f] = again && cell != before.end() ? cell->second : testing::DrawCell(rng);
      }
      rows.push_back(std::move(row));
    }
    if (same(groupRows("r", rows, groupBy), groupsByMarshal("r", rows, groupBy))) continue;
    for (bool smaller = true; smaller;) {  // the fewest rows that still differ
      smaller = false;
      for (size_t i = 0; i < rows.size(); ++i) {
        std::vector<FiringRow> less = rows;
        less.erase(less.begin() + static_cast<long>(i));
        if (!same(groupRows("r", less, groupBy), groupsByMarshal("r", less, groupBy))) {
          rows = std::move(less);
          smaller = true;
          break;
        }
      }
    }
    std::string keys;
    for (const group& g : groupRows("r", rows, groupBy)) keys += " [" + g.key + "]";
    keys += " against";
    for (const group& g : groupsByMarshal("r", rows, groupBy)) keys += " [" + g.key + "]";
    FAIL() << "seed " << gen.seed << ", firing " << n << ": keys" << keys << "\n  group-by "
           << json::Marshal(groupBy).value_or("?") << " rows " << json::Marshal(rows).value_or("?");
  }
  std::cout << fmt::format("[ CHECK ] {} firings from seed {}\n", n, gen.seed);
}

// Drawn histories (windows_testing.h): each item's events are the distinct
// events of the runs that filed it, and its kept rows hold no event twice.
using genCase = testing::WindowCase;
genCase drawCase(std::mt19937_64& rng) { return testing::DrawWindows(rng); }

// "" when the invariant holds, else what broke.
std::string checkCase(const genCase& c) {
  testutil::TempDir dir("inbox-gen");
  auto st = std::move(*state::OpenFiles(dir.path()));
  auto store = Store::Open(*st);
  std::map<std::string, std::set<size_t>> filed;  // entity key to event indexes
  std::map<std::string, int64_t> firings;
  for (int run = 0; run < c.runs; ++run) {
    NewFiring f{.Rule = "r", .Title = "R"};
    f.GroupBy = std::vector<std::string>{"user"};
    std::vector<size_t> in = c.In(run);
    if (in.empty()) continue;
    for (size_t i : in) {
      f.Rows.push_back(c.events[i].row);
      auto u = c.events[i].row.find("user");
      std::string key = u == c.events[i].row.end() || u->second.AsString().empty() ? "" : u->second.AsString();
      filed[key].insert(i);
    }
    for (const auto& [key, ids] : filed) {
      bool here = std::any_of(in.begin(), in.end(), [&](size_t i) { return ids.contains(i); });
      if (here) firings[key]++;
    }
    // Every other run brings its prints, as the threat-intel sink does: the
    // two roads must judge the same events alike.
    if (run % 2 == 1) f.Prints = rowPrints(f.Rows);
    Recorded r;
    if (auto s = store->Record(f, &r); !s) return "record: " + s.error().message();
  }
  auto items = store->Items();
  if (!items) return "items: " + items.error().message();
  if (items->size() != filed.size()) return fmt::format("{} items for {} entities", items->size(), filed.size());
  for (const Item& it : *items) {
    std::string key = it.Entity.contains("user") ? it.Entity.at("user") : "";
    int64_t want = static_cast<int64_t>(filed[key].size());
    if (it.Events != want) return fmt::format("user \"{}\": {} events, {} distinct", key, it.Events, want);
    if (it.Count != firings[key]) return fmt::format("user \"{}\": {} firings, {} filed", key, it.Count, firings[key]);
    std::map<std::string, int64_t> copies, kept;
    for (size_t i : filed[key]) copies[json::Marshal(c.events[i].row).value_or("")]++;
    for (const Row& r : it.Rows) kept[json::Marshal(r.Fields).value_or("")]++;
    for (const auto& [row, n] : kept) {
      if (n > copies[row]) return fmt::format("user \"{}\": {} kept {} times, {} such events", key, row, n, copies[row]);
    }
  }
  return "";
}

genCase shrinkCase(genCase c) {
  for (bool smaller = true; smaller;) {
    smaller = false;
    for (size_t i = 0; i < c.events.size(); ++i) {
      genCase less = c;
      less.events.erase(less.events.begin() + static_cast<long>(i));
      if (!checkCase(less).empty()) {
        c = std::move(less);
        smaller = true;
        break;
      }
    }
    while (c.runs > 1) {
      genCase fewer = c;
      fewer.runs--;
      fewer.skipped.pop_back();
      if (checkCase(fewer).empty()) break;
      c = std::move(fewer);
      smaller = true;
    }
  }
  return c;
}

// CI runs seed 1 for 40 cases; ORVANEL_GEN_SEED and ORVANEL_GEN_SECONDS run
// it long (scripts/generators-long --only inbox).
TEST(RecordingGenerated, AnItemCountsEachEventOfItsWindowsOnce) {
  const auto gen = testutil::GenFromEnv(1, 40);
  std::mt19937_64 rng(gen.seed);
  int n = 0;
  for (; gen.More(static_cast<uint64_t>(n)); ++n) {
    genCase c = drawCase(rng);
    if (checkCase(c).empty()) continue;
    c = shrinkCase(c);
    FAIL() << "seed " << gen.seed << ", case " << n << ": " << checkCase(c) << "\n  " << c.Text();
  }
  std::cout << fmt::format("[ CHECK ] {} alert histories from seed {}\n", n, gen.seed);
}

TEST(Summary, TopValuesByCountThenText) {
  std::vector<Row> rows;
  for (std::string user : {"zed", "amy", "zed", "bob", "amy", "cat", "dan", "eve", "fay"}) {
    rows.push_back(Row{.Fields = {{"user", json::Value(user)}}});
  }
  rows.push_back(Row{.Fields = {{"host", json::Value("")}, {"src_ip", json::Value(7)}}});
  auto s = EntitySummary(rows);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Field, "user");
  EXPECT_EQ(s[0].Distinct, 7);
  std::vector<std::string> top;
  for (const auto& v : s[0].Top) top.push_back(fmt::format("{}:{}", v.Value, v.Count));
  EXPECT_EQ(top, (std::vector<std::string>{"amy:2", "zed:2", "bob:1", "cat:1", "dan:1"}));
  EXPECT_EQ(s[1].Field, "src_ip");  // empty values count as absent
  EXPECT_EQ(s[1].Top[0].Value, "7");
}

TEST(Grouping, DefaultsAndLimits) {
  std::vector<FiringRow> rows = {{{"account", json::Value("a")}, {"dvc", json::Value("d")}}};
  EXPECT_EQ(DefaultGroupBy({}, rows), (std::vector<std::string>{"account", "dvc"}));
  EXPECT_EQ(DefaultGroupBy({"user", "host"}, {}), (std::vector<std::string>{"user", "host"}));
  auto g = groupRows("r", {{{"x", json::Value("1")}}}, {"user"});
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].key, "r");
  EXPECT_TRUE(g[0].entity.empty());
  EXPECT_EQ(quoteLabel("plain"), "plain");
  EXPECT_EQ(quoteLabel("a=b"), "\"a=b\"");
}

}  // namespace
}  // namespace orvanel::inbox
