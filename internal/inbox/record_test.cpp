#include "internal/inbox/record.h"

#include <gtest/gtest.h>

#include "internal/inbox/change.h"
#include "internal/inbox/store.h"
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
