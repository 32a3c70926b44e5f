#include "internal/intel/build.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <absl/strings/str_split.h>
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/intel/browse.h"
#include "internal/intel/dicts.h"
#include "internal/intel/resolve.h"
#include "internal/intel/tables.h"
#include "internal/plan/plan.h"
#include "internal/schema/events.h"
#include "internal/spl/parse.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::intel {
namespace {

TEST(InputHash, FixedAndSensitive) {
  const base::Time t = absl::FromUnixSeconds(1714557600);
  std::vector<FeedBatch> b = {{"a", 1, 10, 90, false, 0}};
  std::vector<Allow> allow = {{"192.0.2.7", "ip", "", t + absl::Hours(1), "", t}};
  const std::string h = inputHash(b, allow, t);
  EXPECT_TRUE(RE2::FullMatch(h, "[0-9a-f]{16}")) << h;
  EXPECT_EQ(inputHash(b, allow, t), h);
  EXPECT_NE(inputHash({}, allow, t), h);
  EXPECT_NE(inputHash(b, {}, t), h);
  // Once the entry's expiry has passed it is no longer in force.
  EXPECT_EQ(inputHash(b, allow, t + absl::Hours(2)), inputHash(b, {}, t));
  b[0].Rows = 11;
  EXPECT_NE(inputHash(b, allow, t), h);
}

// One node on the stand-in, a state store in a temporary folder, and feeds
// whose batches the tests write.
class BuildIT : public testutil::StandInTest {
 protected:
  BuildIT() : StandInTest("intel_build") {}
  void SetUp() override {
    StandInTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE " + q(db_)));
    for (const auto& s : schema::Statements(db_)) ASSERT_TRUE(client_->Exec(ctx_, s)) << s;
    ASSERT_TRUE(ensureTables(ctx_, *client_, db_, false));  // as a refresh leaves them
    auto files = state::OpenFiles(dir_.path());
    ASSERT_TRUE(files);
    store_ = std::move(*files);
    Wire(m_, store_.get());
  }
  void Wire(Manager& m, state::Store* store) {
    m.State = store;
    m.DB = db_;
    m.Nodes = [this] { return nodes_; };
    m.Now = [this] { return absl::Now() + shift_; };
  }
  static Indicator Ind(std::string type, std::string value, std::string threat = "") {
    Indicator i;
    i.Type = std::move(type), i.Value = std::move(value), i.Threat = std::move(threat);
    return i;
  }
  // Writes the batch and a feed document naming it, as a refresh leaves them.
  void PutFeed(const std::string& id, uint32_t batch, const std::vector<Indicator>& inds, bool enabled = true,
               int64_t count = -1) {
    ASSERT_TRUE(writeBatch(ctx_, *client_, db_, id, batch, inds));
    Feed f;
    f.ID = id, f.Name = id, f.Kind = "list", f.Confidence = 80, f.Enabled = enabled;
    f.Status.State = "ok", f.Status.Batch = batch, f.Status.Count = count < 0 ? static_cast<int64_t>(inds.size()) : count;
    ASSERT_TRUE(state::Put(*store_, "intel/feeds/" + id + ".json", f));
  }
  std::string One(const std::string& sql, const ch::Client* c = nullptr) {
    auto r = (c ? c : &*client_)->Query(ctx_, sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    if (!r || r->rows.empty()) return "";
    return str(r->rows[0][0]);
  }
  std::string Dictionaries(const ch::Client* c = nullptr) {
    return One("SELECT arrayStringConcat(arraySort(groupArray(name)), ' ') FROM system.dictionaries WHERE "
               "database = " + lit(db_),
               c);
  }
  void Events(const std::vector<std::string>& fields) {
    std::vector<std::string> rows;
    const std::string t = absl::FormatTime("%Y-%m-%d %H:%M:%S.000", absl::Now() - absl::Hours(1), absl::UTCTimeZone());
    for (const auto& f : fields)
      rows.push_back(fmt::format(
          R"({{"_time":"{0}","_indextime":"{0}","index":"fw","host":"fw1","source":"t","sourcetype":"fw","_raw":"x","fields":{1}}})",
          t, f));
    ASSERT_TRUE(client_->Insert(ctx_, q(db_) + ".`events`", rows));
  }
  // The matched rows of the search (ioc marks every event, a match with its
  // ioc_ fields) as "n:ioc_value" texts, sorted.
  std::vector<std::string> Search(const std::string& query) {
    plan::Options o;
    o.Database = db_;
    o.Indexes = {"*"};
    o.Intel = [&] { return m_.Resolve(ctx_, nodes_); };
    auto parsed = spl::Parse(query + " | eval hit=tostring(n).\":\".ioc_value | table hit");
    EXPECT_TRUE(parsed);
    auto p = plan::Build(*parsed, o);
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return {};
    }
    EXPECT_TRUE(p->Residual.empty()) << p->SQL;
    auto r = client_->Query(ctx_, p->SQL);
    EXPECT_TRUE(r) << p->SQL << ": " << r.error().message();
    std::vector<std::string> out;
    if (!r) return out;
    size_t col = std::find(r->columns.begin(), r->columns.end(), "hit") - r->columns.begin();
    for (const auto& row : r->rows)
      if (col < row.size() && !str(row[col]).ends_with(":")) out.push_back(str(row[col]));
    std::sort(out.begin(), out.end());
    return out;
  }
  Node Local() { return Node{"local", *client_, std::nullopt}; }
  // Rows of the version in intel_listings.
  int64_t Listed(int64_t version) {
    return toInt(ch::Value(One(fmt::format("SELECT count() FROM {}.`intel_listings` WHERE `version` = {}", q(db_),
                                           version))));
  }
  // The check's verdicts as JSON, one per value.
  std::vector<std::string> Checked(const std::vector<std::string>& values) {
    auto got = m_.Check(ctx_, values);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (got)
      for (const auto& v : *got) out.push_back(*json::Marshal(v));
    return out;
  }
  // The same with the active document as a build from before the listings
  // left it: every listing read from the feeds' batches.
  std::vector<std::string> CheckedFromBatches(const std::vector<std::string>& values) {
    const Active built = *m_.ActiveDoc();
    Active before = built;
    before.Listings = false;
    EXPECT_TRUE(state::Put(*store_, kActiveDoc, before));
    auto out = Checked(values);
    EXPECT_TRUE(state::Put(*store_, kActiveDoc, built));
    return out;
  }

  testutil::TempDir dir_{"intel-build"};
  std::unique_ptr<state::Store> store_;
  Manager m_;
  std::vector<Node> nodes_;
  absl::Duration shift_ = absl::ZeroDuration();
};

TEST_F(BuildIT, BuildAndSearch) {
  nodes_ = {Local()};
  PutFeed("planted", 3,
          {Ind("ip", "198.51.100.7", "c2"), Ind("cidr", "203.0.113.0/24", "scanners"), Ind("domain", "evil.test")});
  Events({R"({"n":1,"src_ip":"198.51.100.7"})", R"({"n":2,"src_ip":"203.0.113.5"})",
          R"({"n":3,"src_ip":"203.0.113.200"})", R"({"n":4,"src_ip":"10.0.0.1"})", R"({"n":5,"query":"evil.test"})"});
  auto a = m_.Build(ctx_, "admin", true);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Version, 1);
  EXPECT_EQ(a->Rows, 3);
  EXPECT_EQ(a->ByType, (std::map<std::string, int64_t>{{"cidr", 1}, {"domain", 1}, {"ip", 1}}));
  EXPECT_EQ(a->ByFeed, (std::map<std::string, int64_t>{{"planted", 3}}));
  EXPECT_TRUE(RE2::FullMatch(a->Hash, "[0-9a-f]{16}"));
  EXPECT_EQ(a->Feeds, (std::vector<FeedBatch>{{"planted", 3, 3, 80, false, 0}}));
  EXPECT_EQ(*m_.ActiveDoc(), *a);
  EXPECT_EQ(Search("index=fw | ioc src_ip"),
            (std::vector<std::string>{"1:198.51.100.7", "2:203.0.113.0/24", "3:203.0.113.0/24"}));
  EXPECT_EQ(Search("index=fw | ioc query"), (std::vector<std::string>{"5:evil.test"}));

  // An allowlisted network inside the planted one hides its addresses.
  ASSERT_TRUE(m_.SetAllowlist({{"203.0.113.128/25", "", "", std::nullopt, "", base::kZeroTime}}, "admin"));
  auto b = m_.Build(ctx_, "admin", false);  // the allowlist changed the hash
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Version, 2);
  EXPECT_EQ(b->Previous, 1);
  EXPECT_EQ(b->Allow, 1);
  EXPECT_EQ(Search("index=fw | ioc src_ip"), (std::vector<std::string>{"1:198.51.100.7", "2:203.0.113.0/24"}));
}

// A check shows what the active build's batches say. The build before it
// keeps its listings as the previous version, yet none of them shows; a
// feed's batch refreshed since the build adds only what makes a value
// inactive; texts come back as stored; and reading the feeds' batches, as
// for a build from before the listings, gives the same answers.
TEST_F(BuildIT, ChecksReadTheActiveBuildsListings) {
  nodes_ = {Local()};
  Indicator odd = Ind("domain", "odd.test", "a \"quoted\"\ttab \\ back/slash\nline \x01 é ☃");
  odd.Tags = {"c2", "x y", "ü"}, odd.Ref = "https://ref.test/a?b=1&c=', '", odd.Confidence = 77;
  odd.FirstSeen = absl::FromUnixSeconds(1714557600), odd.LastSeen = absl::FromUnixSeconds(1714644000);
  odd.ValidUntil = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()) + 86400 * 30);
  PutFeed("a", 1, {Ind("domain", "kept.test", "old"), Ind("domain", "gone.test", "old")});
  PutFeed("b", 4, {odd});
  ASSERT_TRUE(m_.updateFeed("b", [](Feed& f) {
    f.SourceConfidence = true;
    return base::kOk;
  }));
  auto first = m_.Build(ctx_, "admin", true);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Listings);
  EXPECT_EQ(Listed(first->Version), 3);
  PutFeed("a", 2, {Ind("domain", "kept.test", "new"), Ind("domain", "fresh.test", "new")});
  auto second = m_.Build(ctx_, "admin", true);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->Previous, first->Version);
  EXPECT_EQ(Listed(first->Version), 3);  // kept with the previous version's dictionaries

  const std::vector<std::string> values = {"kept.test", "gone.test", "fresh.test", "odd.test", "x.odd.test",
                                           "later.test"};
  auto got = m_.Check(ctx_, values);
  ASSERT_TRUE(got) << got.error().message();
  const auto& v = *got;
  ASSERT_EQ(v[0].Listings.size(), 1u);
  EXPECT_EQ(v[0].Listings[0].Threat, "new");
  EXPECT_FALSE(v[1].Match);
  EXPECT_TRUE(v[1].Inactive.empty());  // only the older batch lists it
  ASSERT_EQ(v[2].Listings.size(), 1u);
  EXPECT_EQ(v[2].Listings[0].Feed, "a");
  ASSERT_EQ(v[3].Listings.size(), 1u);
  const Listing want{.Feed = "b", .Name = "b", .Confidence = 77, .Threat = odd.Threat, .Tags = odd.Tags,
                     .Ref = odd.Ref, .FirstSeen = odd.FirstSeen, .LastSeen = odd.LastSeen,
                     .ValidUntil = odd.ValidUntil};
  EXPECT_EQ(*json::Marshal(v[3].Listings[0]), *json::Marshal(want));
  EXPECT_EQ(v[4].How, "a parent domain is listed: odd.test");
  EXPECT_EQ(*json::Marshal(v[4].Listings), *json::Marshal(v[3].Listings));
  EXPECT_EQ(Checked(values), CheckedFromBatches(values));

  // Feed a refreshed since the build: its listings stay the build's, and
  // its new batch makes what it alone holds inactive.
  PutFeed("a", 3, {Ind("domain", "kept.test", "newer"), Ind("domain", "later.test")});
  got = m_.Check(ctx_, values);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ((*got)[0].Listings.size(), 1u);
  EXPECT_EQ((*got)[0].Listings[0].Threat, "new");
  EXPECT_EQ((*got)[5].Inactive, (std::vector<std::string>{"a"}));
  EXPECT_TRUE((*got)[1].Inactive.empty());
  EXPECT_EQ(Checked(values), CheckedFromBatches(values));

  // The next build drops the first one's listings with its dictionaries.
  auto third = m_.Build(ctx_, "admin", true);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(Listed(first->Version), 0);
  EXPECT_EQ(Listed(second->Version), 3);
  EXPECT_EQ(Listed(third->Version), 3);
}

TEST_F(BuildIT, ClearSkipForceAndExpiry) {
  nodes_ = {Local()};
  PutFeed("off", 1, {Ind("domain", "off.test")}, false);
  auto none = m_.Build(ctx_, "system", false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoIndicators));
  EXPECT_EQ(*store_->Stat(kActiveDoc), "");  // nothing was ever active: nothing written

  PutFeed("on", 1, {Ind("domain", "on.test")});
  auto first = m_.Build(ctx_, "system", false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Version, 1);

  // Unforced and unchanged within the hour: no node is asked anything.
  nodes_ = {Node{"dead", *ch::Client::Open("http://127.0.0.1:1", ""), std::nullopt}};
  auto same = m_.Build(ctx_, "system", false);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, *first);
  EXPECT_FALSE(m_.Build(ctx_, "admin", true));  // forced: it goes to the node
  nodes_ = {Local()};
  auto forced = m_.Build(ctx_, "admin", true);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(forced->Version, 2);
  shift_ = absl::Minutes(61);
  auto later = m_.Build(ctx_, "system", false);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->Version, 3);
  EXPECT_EQ(Dictionaries(), "intel_v2_ind intel_v2_net intel_v2_val intel_v3_ind intel_v3_net intel_v3_val");

  // The feed disabled: the active set is cleared and every dictionary goes.
  ASSERT_TRUE(m_.updateFeed("on", [](Feed& f) {
    f.Enabled = false;
    return base::kOk;
  }));
  auto cleared = m_.Build(ctx_, "admin", true);
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().Is(ErrNoIndicators));
  auto doc = *m_.ActiveDoc();
  EXPECT_EQ(doc.Version, 0);
  EXPECT_EQ(doc.Next, 4);
  EXPECT_EQ(doc.BuiltBy, "admin");
  EXPECT_EQ(Dictionaries(), "");
  EXPECT_EQ(*activeCount(ctx_, *client_, db_, 3), 0);
  EXPECT_EQ(Listed(3), 0);
  auto before = *store_->Stat(kActiveDoc);
  EXPECT_TRUE(m_.Build(ctx_, "admin", true).error().Is(ErrNoIndicators));
  EXPECT_EQ(*store_->Stat(kActiveDoc), before);  // a second clearing writes nothing
  EXPECT_TRUE(m_.Resolve(ctx_, nodes_).error().Is(chsql::ErrNoIntel));
}

TEST_F(BuildIT, FailuresKeepTheActiveVersion) {
  nodes_ = {Local()};
  PutFeed("a", 1, {Ind("domain", "a.test")});
  auto first = m_.Build(ctx_, "admin", true);
  ASSERT_TRUE(first) << first.error().message();

  // A batch whose rows differ from its count.
  PutFeed("b", 2, {Ind("domain", "b.test")}, true, 5);
  auto short_batch = m_.Build(ctx_, "admin", true);
  ASSERT_FALSE(short_batch);
  EXPECT_EQ(short_batch.error().message(),
            "feed b: ClickHouse holds 1 of its 5 indicators (restored or lost); refresh the feed");
  auto doc = *m_.ActiveDoc();
  EXPECT_EQ(doc.Version, 1);
  EXPECT_EQ(doc.Error, short_batch.error().message());
  EXPECT_TRUE(doc.ErrorAt.has_value());
  EXPECT_EQ(doc.Next, 2);  // the check comes before the claim
  PutFeed("b", 2, {Ind("domain", "b.test")});

  // A merge that fails uses up its number and leaves searches on version 1.
  ASSERT_TRUE(client_->Exec(ctx_, "ALTER TABLE " + q(db_) + ".`intel_indicators` DROP COLUMN `threat`"));
  auto merge = m_.Build(ctx_, "admin", true);
  ASSERT_FALSE(merge);
  EXPECT_TRUE(merge.error().message().starts_with("merging the feeds: ")) << merge.error().message();
  doc = *m_.ActiveDoc();
  EXPECT_EQ(doc.Version, 1);
  EXPECT_EQ(doc.Next, 3);
  EXPECT_EQ(doc.Error, merge.error().message());
  EXPECT_EQ(*activeCount(ctx_, *client_, db_, 2), 0);
  auto def = m_.Resolve(ctx_, nodes_);
  ASSERT_TRUE(def) << def.error().message();
  EXPECT_EQ(def->Net, "intel_v1_net");

  ASSERT_TRUE(client_->Exec(ctx_, "ALTER TABLE " + q(db_) + ".`intel_indicators` ADD COLUMN `threat` String AFTER "
                                  "`confidence`"));
  auto next = m_.Build(ctx_, "admin", true);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Version, 3);
  EXPECT_EQ(next->Previous, 1);
  EXPECT_EQ(next->Error, "");
  EXPECT_FALSE(next->ErrorAt.has_value());
  EXPECT_EQ(Dictionaries(), "intel_v1_ind intel_v1_net intel_v1_val intel_v3_ind intel_v3_net intel_v3_val");
  // A hand-edited document that does not decode fails both and changes nothing.
  ASSERT_TRUE(store_->Write(kActiveDoc, "{\"version\": \"x\"", "*"));
  EXPECT_FALSE(m_.Build(ctx_, "admin", true));
  EXPECT_FALSE(m_.Resolve(ctx_, nodes_));
  EXPECT_EQ(store_->Read(kActiveDoc)->data, "{\"version\": \"x\"");
}

TEST_F(BuildIT, ClaimRepairsAndConcurrentBuilds) {
  nodes_ = {Local()};
  Active hand;
  hand.Version = 6, hand.Next = 2;  // next below version: the claim repairs it
  ASSERT_TRUE(state::Put(*store_, kActiveDoc, hand));
  EXPECT_EQ(*m_.claimVersion(), 7);
  EXPECT_EQ(m_.ActiveDoc()->Next, 8);
  ASSERT_TRUE(state::Put(*store_, kActiveDoc, Active{}));

  PutFeed("a", 1, {Ind("domain", "a.test"), Ind("ip", "192.0.2.1")});
  // Two processes over one data directory, each with its own manager.
  auto other_files = state::OpenFiles(dir_.path());
  ASSERT_TRUE(other_files);
  Manager other;
  Wire(other, other_files->get());
  base::Result<Active> r1, r2;
  std::thread t1([&] { r1 = m_.Build(ctx_, "one", true); });
  std::thread t2([&] { r2 = other.Build(ctx_, "two", true); });
  t1.join();
  t2.join();
  auto doc = *m_.ActiveDoc();
  EXPECT_EQ(doc.Version, 2);  // the higher number is active
  // The loser either found the newer version committed, or had its version
  // dropped under it by the winner's tidying; either way nothing of it stays.
  int failed = 0;
  for (auto* r : {&r1, &r2}) {
    if (*r) continue;
    ++failed;
    EXPECT_EQ(*activeCount(ctx_, *client_, db_, 1), 0) << r->error().message();
    EXPECT_EQ(Listed(1), 0);
  }
  EXPECT_LE(failed, 1);
  std::string dicts = Dictionaries();
  EXPECT_NE(dicts.find("intel_v2_net"), std::string::npos);
  if (failed) {
    EXPECT_EQ(dicts.find("intel_v1_"), std::string::npos) << dicts;
  }
}

// A ClickHouse that takes the first connection and never answers it; later
// connections are closed at once.
class SilentServer {
 public:
  SilentServer() {
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(listening_.fd(), nullptr, nullptr);
        if (c < 0) return;
        if (held_ < 0) {
          held_ = c;
          accepted_ = true;
        } else {
          ::close(c);
        }
      }
    });
  }
  ~SilentServer() {
    listening_.Shutdown();
    thread_.join();
    if (held_ >= 0) ::close(held_);
  }
  int port() const { return listening_.port(); }
  bool accepted() const { return accepted_; }

 private:
  testutil::Listening listening_;
  int held_ = -1;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

TEST_F(BuildIT, CancelledDuringPrepareStillCleansUp) {
  SilentServer silent;
  nodes_ = {Local(), Node{"silent", *ch::Client::Open(fmt::format("http://127.0.0.1:{}", silent.port()), ""),
                          std::nullopt}};
  m_.replicated(ctx_, nodes_[0]).value();  // asked before, as a serving engine would have
  PutFeed("a", 1, {Ind("domain", "a.test")});
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    while (!silent.accepted()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto started = absl::Now();
  auto r = m_.Build(ctx, "admin", true);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("node silent: ")) << r.error().message();
  EXPECT_LT(absl::Now() - started, absl::Seconds(60));
  EXPECT_EQ(m_.ActiveDoc()->Version, 0);
  EXPECT_EQ(*activeCount(ctx_, *client_, db_, 1), 0);
  EXPECT_EQ(Listed(1), 0);
  EXPECT_EQ(Dictionaries(), "");
}

TEST_F(BuildIT, ResolveMakesReadiesAndTidies) {
  nodes_ = {Local()};
  auto nothing = m_.Resolve(ctx_, {});
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().Is(chsql::ErrNoIntel));
  EXPECT_EQ(nothing.error().message(), chsql::ErrNoIntel.message);

  Active start;
  start.Next = 7;
  ASSERT_TRUE(state::Put(*store_, kActiveDoc, start));
  PutFeed("a", 1, {Ind("domain", "a.test")});
  ASSERT_TRUE(m_.Build(ctx_, "admin", true));
  ASSERT_TRUE(m_.Build(ctx_, "admin", true));
  auto def = m_.Resolve(ctx_, {});
  ASSERT_TRUE(def) << def.error().message();
  EXPECT_EQ(def->Ind, "intel_v8_ind");
  EXPECT_EQ(def->Fields, std::vector<std::string>(kDefaultMatchFields.begin(), kDefaultMatchFields.end()));
  EXPECT_TRUE(def->Auto);

  // Dictionaries dropped behind the engine's back are made again.
  for (const auto& name : dictNames(8)) ASSERT_TRUE(client_->Exec(ctx_, "DROP DICTIONARY " + q(db_) + "." + q(name)));
  m_.forget();
  ASSERT_TRUE(m_.Resolve(ctx_, nodes_));
  EXPECT_EQ(dictState(ctx_, *client_, db_, NetDict(8))->first, "LOADED");
  // Within 60 s the node is not asked again, even where it cannot answer.
  auto dead = *ch::Client::Open("http://127.0.0.1:1", "");
  ASSERT_TRUE(m_.Resolve(ctx_, {Node{"local", dead, std::nullopt}}));
  m_.forget();
  auto unready = m_.Resolve(ctx_, {Node{"local", dead, std::nullopt}});
  ASSERT_FALSE(unready);
  EXPECT_TRUE(unready.error().message().starts_with(
      "ioc: the threat intelligence indicators (build 8 of " +
      absl::FormatTime("%Y-%m-%d %H:%M", *m_.ActiveDoc()->BuiltAt, absl::UTCTimeZone()) +
      ") are not ready in ClickHouse: "))
      << unready.error().message();
  EXPECT_TRUE(unready.error().message().ends_with("; refresh a feed on the Threat Intel page"));

  // A search account without the grant.
  const testutil::TestUser made_reader(db_ + "_reader_");
  const std::string& reader = made_reader.name();
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE USER IF NOT EXISTS " + q(reader) + " IDENTIFIED BY 'r3ad'"));
  ASSERT_TRUE(client_->Exec(ctx_, "GRANT SELECT ON " + q(db_) + ".* TO " + q(reader)));
  ASSERT_TRUE(client_->Exec(ctx_, "GRANT dictGet ON " + q(db_) + ".* TO " + q(reader)));
  ch::Client search = ch::Client::Open(std::getenv("ORVANEL_TEST_CLICKHOUSE"), db_)->As(reader, "r3ad");
  m_.forget();
  auto granted = m_.Resolve(ctx_, {Node{"local", *client_, search}});
  EXPECT_TRUE(granted) << granted.error().message();
  ASSERT_TRUE(client_->Exec(ctx_, "REVOKE SELECT ON " + q(db_) + ".* FROM " + q(reader)));
  m_.forget();
  auto refused = m_.Resolve(ctx_, {Node{"local", *client_, search}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "ioc: the search account may not read the threat intelligence dictionaries: its dictGet grant comes "
            "with users.xml from 1.4.0; run orvanel upgrade, or orvanel tune, on the host");

  // Tidy keeps the previous (7), the active (8) and anything above.
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE DICTIONARY " + q(db_) +
                                      ".`intel_v6_val` (`value` String, `id` UInt64) PRIMARY KEY `value` "
                                      "SOURCE(CLICKHOUSE(QUERY 'SELECT ''a'' AS value, toUInt64(1) AS id')) "
                                      "LAYOUT(COMPLEX_KEY_HASHED()) LIFETIME(0)"));
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE DICTIONARY " + q(db_) +
                                      ".`intel_v9_val` (`value` String, `id` UInt64) PRIMARY KEY `value` "
                                      "SOURCE(CLICKHOUSE(QUERY 'SELECT ''a'' AS value, toUInt64(1) AS id')) "
                                      "LAYOUT(COMPLEX_KEY_HASHED()) LIFETIME(0)"));
  ASSERT_TRUE(m_.Tidy(ctx_, Local()));
  EXPECT_EQ(Dictionaries(),
            "intel_v7_ind intel_v7_net intel_v7_val intel_v8_ind intel_v8_net intel_v8_val intel_v9_val");
}

TEST_F(BuildIT, TwoSearchesOnAMissingSetBothSucceed) {
  nodes_ = {Local()};
  PutFeed("a", 1, {Ind("domain", "a.test"), Ind("ip", "192.0.2.1")});
  ASSERT_TRUE(m_.Build(ctx_, "admin", true));
  for (const auto& name : dictNames(1)) ASSERT_TRUE(client_->Exec(ctx_, "DROP DICTIONARY " + q(db_) + "." + q(name)));
  m_.forget();
  Events({R"({"n":1,"src_ip":"192.0.2.1"})"});
  std::vector<std::string> a, b;
  std::thread t1([&] { a = Search("index=fw | ioc src_ip"); });
  std::thread t2([&] { b = Search("index=fw | ioc src_ip"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, (std::vector<std::string>{"1:192.0.2.1"}));
  EXPECT_EQ(b, a);
}

TEST_F(BuildIT, TwoNodes) {
  // The second node has no default account: its dictionaries sign in as its
  // search account.
  chstandin::testing::Standin second(chstandin::testing::TempDir("intel-node2"), {"orvanel:pw", "search:spw"});
  ASSERT_TRUE(second.Start());
  ch::Client c2 = ch::Client::Open(fmt::format("http://127.0.0.1:{}", second.port()), "")->As("orvanel", "pw");
  ASSERT_TRUE(c2.Exec(ctx_, "CREATE DATABASE " + q(db_)));
  const Node n1{"n1", *client_, std::nullopt}, n2{"n2", c2, c2.As("search", "spw")};
  PutFeed("a", 1, {Ind("domain", "a.test"), Ind("ip", "192.0.2.1")});

  // The stand-ins do not replicate: the second node lacks the merged rows,
  // so the build fails there and removes its version from both.
  nodes_ = {n1, n2};
  auto failed = m_.Build(ctx_, "admin", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "node n2: the indicators table here holds 0 of the build's 2 rows");
  EXPECT_EQ(m_.ActiveDoc()->Version, 0);
  EXPECT_EQ(*activeCount(ctx_, *client_, db_, 1), 0);
  EXPECT_EQ(Listed(1), 0);
  EXPECT_EQ(Dictionaries(), "");
  EXPECT_EQ(Dictionaries(&c2), "");

  nodes_ = {n1};
  auto built = m_.Build(ctx_, "admin", true);
  ASSERT_TRUE(built) << built.error().message();
  const int64_t v = built->Version;
  // The test copies the version's rows, as replication would.
  std::string rows;
  ASSERT_TRUE(client_->QueryTo(ctx_,
                               fmt::format("SELECT * FROM {}.`intel_active` WHERE `version` = {} FORMAT JSONEachRow",
                                           q(db_), v),
                               [&](std::string_view chunk) {
                                 rows.append(chunk);
                                 return base::kOk;
                               }));
  std::vector<std::string> lines = absl::StrSplit(rows, '\n', absl::SkipEmpty());
  ASSERT_TRUE(c2.Insert(ctx_, q(db_) + ".`intel_active`", lines));
  auto def = m_.Resolve(ctx_, {n1, n2});
  ASSERT_TRUE(def) << def.error().message();
  EXPECT_EQ(dictState(ctx_, c2, db_, ValDict(v))->first, "LOADED");
  EXPECT_NE(One(fmt::format("SELECT toString(dictGetOrDefault({}, 'id', tuple('a.test'), toUInt64(0)))",
                            lit(db_ + "." + ValDict(v))),
                &c2),
            "0");

  // A node that lost its rows: the message names it.
  ASSERT_TRUE(c2.Exec(ctx_, fmt::format("ALTER TABLE {}.`intel_active` DROP PARTITION {}", q(db_), v)));
  ASSERT_TRUE(dropBelow(ctx_, c2, db_, 0, false));
  m_.forget();
  auto lost = m_.Resolve(ctx_, {n1, n2});
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().message().find(
                ") are not ready in ClickHouse on node n2: the indicators table here holds 0 of the build's 2 rows; "
                "refresh a feed on the Threat Intel page"),
            std::string::npos)
      << lost.error().message();
}

}  // namespace
}  // namespace orvanel::intel
