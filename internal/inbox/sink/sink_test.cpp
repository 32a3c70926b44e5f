/*
 * Runs the sink against a real inbox store on a temporary directory, with a fake sightings
 * receiver and an in-memory log. The first tests check the pure decisions: whether to file, the
 * source and the group-by. The fixture tests then fire searches and read back the references, the
 * stored items, the log text and the calls the fake kept. Ids come from one sequence per
 * directory, so the expected numbers depend on the order of firings within a test.
 */
#include "internal/inbox/sink/sink.h"

#include <gtest/gtest.h>

#include "internal/inbox/change.h"
#include "internal/inbox/settings.h"
#include "internal/inbox/store.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::inbox::sink {
namespace {

using Opts = std::optional<saved::InboxOptions>;
using Groups = std::optional<std::vector<std::string>>;

saved::Search search(std::string condition, Opts opts) {
  saved::Search s{.ID = "brute", .Title = "Brute force", .Query = "index=auth action=failure",
                  .Earliest = "-15m", .Latest = "now"};
  s.Alert = saved::Alert{.Condition = std::move(condition), .Severity = "high",
                         .Inbox = std::move(opts)};
  return s;
}

// Makes one row per user, u0, u1 and so on, with a shared address, so the rows differ in "user"
// alone and n rows give n entities. "ioc_value" is in the rows but not in Columns.
saved::Result rows(int users) {
  saved::Result r{.Count = users, .Columns = {"user", "src_ip"}, .Indexes = {"auth"}};
  for (int i = 0; i < users; ++i) {
    r.Rows.push_back({{"user", json::Value(fmt::format("u{}", i))},
                      {"src_ip", json::Value("10.0.0.9")},
                      {"ioc_value", json::Value("10.0.0.9")}});
  }
  return r;
}

const base::Context kCtx = base::Context::Background();
// A fixed time lets a test compare FirstSeen exactly and shows that it comes from the run, not
// from the clock.
const saved::Run kRun{.At = absl::FromUnixMillis(1765000000000), .Via = "schedule",
                      .Message = "3 failures"};

// Keeps what the sink handed over, reduced to the group-by, the item ids and whether the prints
// fit the rows.
struct Sightings : IntelSightings {
  struct Call {
    std::vector<std::string> groupBy;
    std::vector<int64_t> items;
    bool printed = false;  // prints held each row's own, in order
  };
  void Record(const base::Context&, const std::vector<std::string>& groupBy,
              const std::vector<RecordedItem>& items, const saved::Search&, const saved::Run&,
              const saved::Result& result, const std::vector<std::string>& prints) override {
    // The prints are worked out again from the rows, so a missing, extra or reordered print makes
    // this false.
    Call c{.groupBy = groupBy, .printed = prints == rowPrints(result.Rows)};
    for (const auto& it : items) c.items.push_back(it.ID);
    calls.push_back(std::move(c));
  }
  std::vector<Call> calls;
};

// Member order matters: the store keeps a reference to *st_, so st_ is declared first and
// destroyed after it, and the directory outlives both.
class Sink : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = std::move(*state::OpenFiles(dir_.path()));
    store_ = Store::Open(*st_);
  }
  // Sinks made in one test share the log and the sightings receiver, so calls add up across them.
  // The link function echoes the query, which shows which search was linked.
  inboxSink make(bool withStore = true) {
    return inboxSink(Deps{.Store = withStore ? store_.get() : nullptr,
                          .Log = std::make_shared<logx::Logger>(log_, false, logx::Level::kInfo),
                          .Intel = intel_,
                          .Link = [](const saved::Search& s) { return "link:" + s.Query; },
                          .Host = "node1"});
  }
  std::vector<Item> items() { return std::move(*store_->Items()); }

  testutil::TempDir dir_{"inbox-sink"};
  std::unique_ptr<state::Files> st_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<logx::MemorySink> log_ = std::make_shared<logx::MemorySink>();
  std::shared_ptr<Sightings> intel_ = std::make_shared<Sightings>();
};

TEST(Filing, Table) {
  struct Case {
    std::string condition;
    Opts opts;
    bool file;
    Groups groupBy;
  };
  // All the other options are set as well, to show that Off overrides them.
  saved::InboxOptions off{.Off = true, .On = true, .Whole = true, .GroupBy = {"user"}};
  std::vector<Case> cases = {
      {"always", std::nullopt, false, std::nullopt},
      {"results", std::nullopt, true, std::nullopt},
      {"count", saved::InboxOptions{}, true, std::nullopt},
      {"results", off, false, std::nullopt},
      {"always", saved::InboxOptions{.Whole = true}, false, std::nullopt},
      {"always", saved::InboxOptions{.On = true}, true, std::nullopt},
      {"always", saved::InboxOptions{.On = true, .Whole = true, .GroupBy = {"host"}}, true,
       std::vector<std::string>{}},
      {"results", saved::InboxOptions{.GroupBy = {"host", "user"}}, true,
       std::vector<std::string>{"host", "user"}},
  };
  for (const Case& c : cases) {
    Filing f = filing(*search(c.condition, c.opts).Alert);
    EXPECT_EQ(f.File, c.file) << c.condition;
    // A firing that is not filed has no use for its group-by, so it is not compared.
    if (c.file) {
      EXPECT_EQ(f.GroupBy, c.groupBy) << c.condition;
    }
  }
}

TEST(Filing, SourceAndIntelGroupBy) {
  // Fields are added without clearing the earlier ones, so each step proves that the new one
  // outranks those already set.
  saved::Search s;
  EXPECT_EQ(sourceOf(s), "alert");
  s.Health = "disk";
  EXPECT_EQ(sourceOf(s), "health");
  s.Detection = "ssh-brute";
  EXPECT_EQ(sourceOf(s), "detection");
  s.Baseline = "b1";
  EXPECT_EQ(sourceOf(s), "baseline");
  s.Detection = "threat-intel";
  EXPECT_EQ(sourceOf(s), "intel");

  EXPECT_EQ(intelGroupBy(std::nullopt, rows(1)),
            (std::vector<std::string>{"ioc_value", "user", "src_ip"}));
  // An empty list that was given must stay empty and not be filled with the defaults.
  EXPECT_EQ(intelGroupBy(std::vector<std::string>{}, rows(1)), std::vector<std::string>{});
  // With no user or host column the defaults add nothing, and "ioc_value" stands alone.
  saved::Result bare{.Columns = {"ioc_value"}};
  EXPECT_EQ(intelGroupBy(std::nullopt, bare), std::vector<std::string>{"ioc_value"});
}

TEST_F(Sink, FilesAndAnswersInTheStoresOrder) {
  auto sink = make();
  // Two firings that must leave no trace: a search without an alert, and "always" without options.
  // The ids below starting at 1 also depend on that.
  EXPECT_TRUE(sink.Firing(kCtx, saved::Search{.ID = "no-alert"}, kRun, rows(3)).empty());
  EXPECT_TRUE(sink.Firing(kCtx, search("always", std::nullopt), kRun, rows(3)).empty());
  EXPECT_TRUE(items().empty());

  auto refs = sink.Firing(kCtx, search("results", std::nullopt), kRun, rows(3));
  ASSERT_EQ(refs.size(), 3u);
  for (size_t i = 0; i < refs.size(); ++i) {
    EXPECT_EQ(refs[i].ID, static_cast<int64_t>(i + 1));
    EXPECT_TRUE(refs[i].New);
    EXPECT_TRUE(refs[i].Link.empty());
    EXPECT_EQ(refs[i].Entity.at("user"), fmt::format("u{}", i));
  }
  // The default group-by picked both columns, so the label names both, in column order.
  EXPECT_EQ(refs[0].Label, "user=u0 src_ip=10.0.0.9");
  auto it = store_->Item(1);
  ASSERT_TRUE(it);
  EXPECT_EQ(it->Source, "alert");
  EXPECT_EQ(it->Severity, "high");
  EXPECT_EQ(it->Host, "node1");
  EXPECT_EQ(it->Link, "link:index=auth action=failure");
  EXPECT_EQ(it->Message, "3 failures");
  EXPECT_EQ(it->LastVia, "schedule");
  EXPECT_EQ(it->FirstSeen, kRun.At);
  EXPECT_EQ(it->Indexes, std::vector<std::string>{"auth"});
  EXPECT_NE(log_->Text().find("msg=\"inbox: new items\" rule=brute items=\"[1 2 3]\""),
            std::string::npos)
      << log_->Text();

  // The same entities again recur onto the same items, none new.
  ASSERT_TRUE(store_->Change(2, "ann", Change{.Status = "resolved"}));
  refs = sink.Firing(kCtx, search("results", std::nullopt), kRun, rows(3));
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].ID, 1);
  EXPECT_FALSE(refs[0].New);
  EXPECT_EQ(refs[1].ID, 4);  // item 2 was closed: a new one names it
  EXPECT_TRUE(refs[1].New);
  EXPECT_EQ(store_->Item(4)->Previous, 2);
  EXPECT_EQ(refs[2].ID, 3);
}

TEST_F(Sink, WholeHealthAndCorrelation) {
  auto sink = make();
  // Five rows become one item whose key is the bare rule id, and its event count is the result's
  // Count.
  auto refs = sink.Firing(kCtx, search("results", saved::InboxOptions{.Whole = true}), kRun, rows(5));
  ASSERT_EQ(refs.size(), 1u);
  auto whole = store_->Item(refs[0].ID);
  EXPECT_EQ(whole->Key, "brute");
  EXPECT_EQ(whole->Events, 5);
  EXPECT_TRUE(whole->Entity.empty());

  saved::Search health = search("health", std::nullopt);
  health.ID = "disk";
  health.Health = "disk";
  // A health result may have a count and no rows; it still gives one item. The index name is there
  // to prove that request() drops it.
  saved::Result none{.Count = 2, .Indexes = {"ignored"}};
  refs = sink.Firing(kCtx, health, saved::Run{.At = kRun.At, .Message = "disk 97% full"}, none);
  ASSERT_EQ(refs.size(), 1u);
  auto h = store_->Item(refs[0].ID);
  EXPECT_EQ(h->Source, "health");
  EXPECT_TRUE(h->Indexes.empty());
  EXPECT_EQ(h->Events, 2);
  EXPECT_EQ(h->Activity[0].Text, "disk 97% full");

  saved::Search corr = search("results", saved::InboxOptions{.GroupBy = {"user"}});
  corr.ID = "spray";
  corr.Correlation = saved::Correlation{.Type = "event_count", .Events = "index=auth failed"};
  saved::Result r{.Count = 1, .Columns = {"user", "correlation"}};
  r.Rows.push_back({{"user", json::Value("bob")}, {"correlation", json::Value("9 failures")}});
  refs = sink.Firing(kCtx, corr, kRun, r);
  ASSERT_EQ(refs.size(), 1u);
  auto c = store_->Item(refs[0].ID);
  EXPECT_EQ(c->Query, "index=auth failed");
  EXPECT_EQ(c->Link, "link:index=auth failed");
  // The text comes from the row's "correlation" field, led by the entity, and not from the run's
  // "3 failures".
  EXPECT_EQ(c->Message, "user=bob: 9 failures");
  EXPECT_EQ(c->GroupBy, std::vector<std::string>{"user"});
}

TEST_F(Sink, CeilingFromTheSettingsAndTheirDefaults) {
  // With a ceiling of 2, u0 and u1 get their own items, and u2 and u3 share the third.
  ASSERT_TRUE(st_->Write(kSettingsDoc, R"({"max_open": 2})", "*"));
  auto sink = make();
  auto refs = sink.Firing(kCtx, search("results", std::nullopt), kRun, rows(4));
  ASSERT_EQ(refs.size(), 3u);  // two users, then "other entities"
  EXPECT_EQ(refs[2].Label, "other entities");

  // Settings that cannot be parsed must not stop the filing: the sink warns and goes on with the
  // default ceiling.
  ASSERT_TRUE(st_->Write(kSettingsDoc, "not json", "*"));
  refs = sink.Firing(kCtx, search("results", std::nullopt), kRun, rows(6));
  EXPECT_EQ(refs.size(), 6u);  // the default ceiling holds every user
  EXPECT_NE(log_->Text().find("level=WARN msg=\"inbox: the settings do not read; using the "
                              "defaults\" err=\"inbox/settings.json is not valid JSON"),
            std::string::npos)
      << log_->Text();
}

TEST_F(Sink, FailedRecordIsLoggedAndAnswersNothing) {
  // The sequence document no longer parses, so no id can be drawn for a new item and Record fails
  // before anything is stored.
  ASSERT_TRUE(st_->Write(kSeqDoc, "seventeen", "*"));
  auto sink = make();
  EXPECT_TRUE(sink.Firing(kCtx, search("results", std::nullopt), kRun, rows(2)).empty());
  EXPECT_NE(log_->Text().find("level=ERROR msg=\"inbox: a firing was not filed\" rule=brute err="),
            std::string::npos)
      << log_->Text();
  EXPECT_TRUE(items().empty());
}

TEST_F(Sink, ThreatIntelSightingsWhateverIsFiled) {
  saved::Search s = search("results", std::nullopt);
  s.ID = "intel-match";
  s.Detection = "threat-intel";
  auto sink = make();
  auto refs = sink.Firing(kCtx, s, kRun, rows(2));
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(store_->Item(1)->Source, "intel");
  EXPECT_EQ(store_->Item(1)->GroupBy,
            (std::vector<std::string>{"ioc_value", "user", "src_ip"}));
  ASSERT_EQ(intel_->calls.size(), 1u);
  // The sightings got the ids just filed, which shows that they are handed over after Record.
  EXPECT_EQ(intel_->calls[0].items, (std::vector<int64_t>{1, 2}));

  // Off: nothing filed, the sightings still kept with the options' group-by.
  s.Alert->Inbox = saved::InboxOptions{.Off = true, .GroupBy = {"host"}};
  EXPECT_TRUE(sink.Firing(kCtx, s, kRun, rows(2)).empty());
  ASSERT_EQ(intel_->calls.size(), 2u);
  EXPECT_EQ(intel_->calls[1].groupBy, std::vector<std::string>{"host"});
  EXPECT_TRUE(intel_->calls[1].items.empty());

  // No inbox store at all.
  s.Alert->Inbox.reset();
  // Without a store or options the sightings fall back to the threat-intelligence default fields.
  auto storeless = make(false);
  EXPECT_TRUE(storeless.Firing(kCtx, s, kRun, rows(1)).empty());
  ASSERT_EQ(intel_->calls.size(), 3u);
  EXPECT_EQ(intel_->calls[2].groupBy, (std::vector<std::string>{"ioc_value", "user", "src_ip"}));

  // A filing that fails part-way (u2 needs a new id) still hands over the
  // items filed before it.
  ASSERT_TRUE(st_->Write(kSeqDoc, "-", "*"));
  EXPECT_TRUE(sink.Firing(kCtx, s, kRun, rows(3)).empty());
  ASSERT_EQ(intel_->calls.size(), 4u);
  EXPECT_EQ(intel_->calls[3].items, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(items().size(), 2u);
  // The rows are printed once for the inbox and the sightings, each its own.
  for (size_t i = 0; i < intel_->calls.size(); ++i) EXPECT_TRUE(intel_->calls[i].printed) << "call " << i;
}

}  // namespace
}  // namespace orvanel::inbox::sink
