/*
 * Checks the read side of the active build at two levels: allowedBy, rowOf and the JSON shapes on
 * plain values, then Indicators, Check, OnlyFrom and AllowEffect against a ClickHouse server. The
 * BrowseIT suite writes four feeds and an allowlist, builds once, and shares that build through
 * static members, so expected counts in its tests follow from the data in SetUpTestSuite. A test
 * that writes a further batch or changes a stored document puts the old state back, because later
 * tests read the same database and store. Without a server the suite's tests are skipped and the
 * plain ones still run.
 */
#include "internal/intel/browse.h"

#include <gtest/gtest.h>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include <thread>

#include "internal/chsql/builder.h"
#include "internal/intel/build.h"
#include "internal/intel/dicts.h"
#include "internal/intel/sightings.h"
#include "internal/intel/tables.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::intel {
namespace {

// A fixed instant keeps the expiry cases independent of the clock. RowOf passes the same number as
// a raw cell and expects this time back.
const base::Time kNow = absl::FromUnixSeconds(1714557600);

// Without a third argument the entry has no expiry and stays in force at whatever time is asked
// about.
Allow A(std::string value, std::string type, std::optional<base::Time> expires = std::nullopt) {
  return Allow{.Value = std::move(value), .Type = std::move(type), .Expires = expires};
}

TEST(AllowedBy, Covers) {
  // The two dated entries sit on either side of the limit: one expires exactly at kNow and must
  // not cover, the other a second later and must. Both fail if the comparison in allowedBy lets an
  // entry live through its own expiry second.
  const std::vector<Allow> list = {A("10.0.0.0/8", "cidr"), A("evil.example", "domain"),
                                   A("198.51.100.7", "ip"), A("gone.example", "domain", kNow),
                                   A("soon.example", "domain", kNow + absl::Seconds(1)),
                                   A("d41d8cd98f00b204e9800998ecf8427e", "md5")};
  struct Case {
    std::string type, value, by;  // by: the covering entry's value, "" for none
  } cases[] = {
      {"ip", "10.1.2.3", "10.0.0.0/8"},
      {"cidr", "10.0.0.0/8", ""},  // a network is not an address inside one
      {"ip", "11.0.0.1", ""},
      {"domain", "evil.example", "evil.example"},
      {"domain", "a.b.evil.example", "evil.example"},
      {"domain", "notevil.example", ""},
      {"url", "http://cdn.evil.example:8080/x?y", "evil.example"},
      {"url", "http://notevil.example/evil.example", ""},
      {"email", "bob@mx.evil.example", "evil.example"},
      {"url", "https://198.51.100.7/login", "198.51.100.7"},
      {"ip", "198.51.100.7", "198.51.100.7"},
      {"domain", "gone.example", ""},  // expiring now: no longer in force
      {"domain", "soon.example", "soon.example"},
      {"md5", "d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427e"},
  };
  // URLs and emails are covered through their host or domain, and a domain only at a label
  // boundary: cdn.evil.example falls under evil.example, notevil.example does not, and
  // evil.example in a URL's path does not count.
  for (const auto& c : cases) {
    auto got = allowedBy(list, c.type, c.value, kNow);
    EXPECT_EQ(got ? got->Value : "", c.by) << c.type << " " << c.value;
  }
  // The first covering entry in stored order.
  auto first = allowedBy({A("b.example", "domain"), A("a.b.example", "domain")}, "domain", "x.a.b.example", kNow);
  // Stops here when nothing covers the value, since the next line dereferences the result. The
  // broader b.example wins over the closer a.b.example because only the position in the list
  // decides.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Value, "b.example");
}

TEST(RowOf, Cells) {
  // The cells follow the order given at rowOf, with both optional ones present. A time may come as
  // a number or as a string of digits, and 0 means absent, so LastSeen stays empty while
  // "1714560000" becomes a time.
  Row r = rowOf(std::vector<ch::Value>{"evil.example", "domain", "a,b", int64_t{90}, "c2", "", "", int64_t{1714557600},
                                       int64_t{0}, "1714560000", int64_t{3}, int64_t{1714557700}});
  EXPECT_EQ(r.Feeds, (std::vector<std::string>{"a", "b"}));
  // An empty cell gives an empty list, not a list holding one empty tag.
  EXPECT_TRUE(r.Tags.empty());
  EXPECT_EQ(r.FirstSeen, kNow);
  EXPECT_FALSE(r.LastSeen);
  EXPECT_EQ(r.Expires, absl::FromUnixSeconds(1714560000));
  EXPECT_EQ(r.Matches, 3);
  auto text = json::Marshal(Row{.Value = "x", .Type = "ip"});
  ASSERT_TRUE(text);
  // The zero numbers and the null feeds stay in the text while empty texts, lists and times are
  // dropped, so a reader of the JSON can count on these five keys.
  EXPECT_EQ(*text, R"({"value":"x","type":"ip","feeds":null,"confidence":0,"matches":0})");
  auto v = json::Marshal(Verdict{.Input = "not a value"});
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, R"({"input":"not a value","valid":false})");
}

// Leaves every time unset, so the indicator never expires unless the caller sets ValidUntil.
// Confidence 0 stands for a source that gave none: a feed that counts its source's confidence then
// falls back to its own setting.
Indicator Ind(std::string type, std::string value, int64_t confidence = 0, std::string threat = "") {
  Indicator i;
  i.Type = std::move(type), i.Value = std::move(value), i.Confidence = confidence, i.Threat = std::move(threat);
  return i;
}

// One build, shared by the suite's tests, of four feeds on the stand-in:
// alpha (confidence 80), beta (60, the source's own confidence counts),
// bulk (120 addresses at 40) and gamma (off); the allowlist holds
// allowed.example.
class BrowseIT : public ::testing::Test {
 protected:
  // Runs once before the first test. When no server is configured it returns with client_ empty,
  // which SetUp turns into a skip. The order matters: database, tables, batches with their feed
  // documents, allowlist, then the build that reads them all. A failed assertion only ends this
  // function, so SetUp looks at version_ as well.
  static void SetUpTestSuite() {
    auto c = testutil::StandIn();
    if (!c) return;
    client_ = *c;
    db_ = testutil::UniqueName("intel_browse_");
    dir_ = std::make_unique<testutil::TempDir>("intel-browse");
    store_ = std::move(*state::OpenFiles(dir_->path()));
    m_ = std::make_unique<Manager>();
    m_->State = store_.get();
    m_->DB = db_;
    // The function reads nodes_ when it is called, not now, so filling nodes_ on the next line is
    // early enough.
    m_->Nodes = [] { return nodes_; };
    nodes_ = {Node{"local", *client_, std::nullopt}};
    ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE " + q(db_)));
    ASSERT_TRUE(ensureTables(ctx_, *client_, db_, false));

    Put("beta", 2, 60, true, {Ind("domain", "shared.example", 95, "beta says"), Ind("ip", "203.0.113.9", 0, "ΟΔΟΣ STRAẞE İZMİR")});
    std::vector<Indicator> bulk;
    for (int i = 1; i <= 120; ++i) bulk.push_back(Ind("ip", fmt::format("100.64.0.{}", i)));
    Put("bulk", 1, 40, false, bulk);
    Put("gamma", 7, 90, false, {Ind("domain", "off.example"), Ind("cidr", "10.1.0.0/16")}, false);
    // Must come before the build, which leaves out what the allowlist covers. alpha still lists
    // allowed.example in its batch, so Check finds it inactive instead of unknown.
    ASSERT_TRUE(m_->SetAllowlist({A("allowed.example", "domain")}, "admin"));

    // 192.0.2.50 is valid when the build takes it and expired when the tests
    // look. The build filters by ClickHouse's clock, so a build that ran past
    // the validity (a loaded machine) left it out: then alpha is written again
    // with four times the room and built again.
    base::Time expires;
    // The room grows 6, 24, 96, 384 seconds, so at most four builds are tried. The wait after the
    // loop lasts for what is left of the room, which is why it starts small.
    for (int64_t room = 6;; room *= 4) {
      const base::Time now = absl::Now();
      Indicator soon = Ind("ip", "192.0.2.50");
      // Cut to whole seconds, the precision in which the page's cells carry times. At 100.7 with
      // room 6 the validity ends at 106, up to a second sooner than the room suggests.
      soon.ValidUntil = expires = absl::FromUnixSeconds(absl::ToUnixSeconds(now) + room);
      Indicator later = Ind("domain", "later.example");
      later.ValidUntil = now + absl::Hours(24 * 60);
      Put("alpha", 4, 80, false,
          {Ind("ip", "198.51.100.7", 95, "c2 server"), Ind("cidr", "10.0.0.0/8"),
           Ind("domain", "evil.example", 0, "phish"), Ind("url", "http://www.evil.example/login"),
           Ind("domain", "shared.example", 50), Ind("domain", "allowed.example"),
           Ind("md5", "d41d8cd98f00b204e9800998ecf8427e"), soon, later});
      auto a = m_->Build(ctx_, "admin", true);
      ASSERT_TRUE(a) << a.error().message();
      version_ = a->Version;
      // The browser shows indicators of the build that have expired since, so finding the value
      // tells whether the build took it, not whether it is still valid.
      if (Values(Get({.Text = "192.0.2.50"})) == std::vector<std::string>{"192.0.2.50"}) break;
      ASSERT_LT(room, 384) << "no build took 192.0.2.50 within " << room << " s of its validity";
      // Put writes batch 4 again in the next round. Without the drop, the rows with the old
      // validity would remain beside the new ones under the same number. The last argument lists
      // the batches to keep, here none.
      ASSERT_TRUE(dropBatches(ctx_, *client_, db_, "alpha", {}));
    }
    // The extra 1.1 seconds put even a clock read in whole seconds past the expiry: for 106 the
    // tests start at 107.1 or later.
    std::this_thread::sleep_until(absl::ToChronoTime(expires + absl::Milliseconds(1100)));
  }
  // The Manager holds a plain pointer to the store and the store works in the directory, so they
  // are released in that order.
  static void TearDownTestSuite() {
    if (client_) (void)client_->Exec(ctx_, "DROP DATABASE IF EXISTS " + q(db_));
    m_.reset();
    store_.reset();
    dir_.reset();
  }
  // A suite setup that stopped before its build leaves version_ at 0. Each test then fails here
  // with a clear cause and not later on wrong counts.
  void SetUp() override {
    if (!client_) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    ASSERT_GT(version_, 0);
  }
  // Writes the batch first and then the feed document whose Status.Batch names it, so the document
  // never points at rows that are not there. The assertions end only this helper, not its caller.
  static void Put(const std::string& id, uint32_t batch, int64_t confidence, bool source,
                  const std::vector<Indicator>& inds, bool enabled = true) {
    ASSERT_TRUE(writeBatch(ctx_, *client_, db_, id, batch, inds));
    Feed f;
    f.ID = id, f.Name = "Feed " + id, f.Kind = "list", f.Confidence = confidence, f.SourceConfidence = source;
    f.Enabled = enabled;
    f.Status.State = "ok", f.Status.Batch = batch, f.Status.Count = static_cast<int64_t>(inds.size());
    ASSERT_TRUE(state::Put(*store_, "intel/feeds/" + id + ".json", f));
  }
  // A failed query is recorded as a test failure and answered with an empty page, so the caller
  // goes on. Tests that index into Rows therefore check the size or the values with an ASSERT
  // first.
  static Page Get(IndicatorQuery iq) {
    auto p = m_->Indicators(ctx_, iq);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : Page{};
  }
  // Keeps the order of the rows, so comparing the result also checks the sorting.
  static std::vector<std::string> Values(const Page& p) {
    std::vector<std::string> out;
    for (const auto& r : p.Rows) out.push_back(r.Value);
    return out;
  }

  static inline base::Context ctx_ = base::Context::Background();
  static inline std::optional<ch::Client> client_;
  static inline std::string db_;
  static inline std::unique_ptr<testutil::TempDir> dir_;
  static inline std::unique_ptr<state::Store> store_;
  static inline std::unique_ptr<Manager> m_;
  static inline std::vector<Node> nodes_;
  static inline int64_t version_ = 0;
};

TEST_F(BrowseIT, NothingBuiltAsksNothing) {
  testutil::TempDir dir("intel-browse-empty");
  auto store = state::OpenFiles(dir.path());
  ASSERT_TRUE(store);
  Manager m;
  m.State = store->get();
  m.DB = db_;
  // Nothing answers at this node, so a single statement sent to it would turn the answers below
  // into errors. That they succeed shows that an empty store is recognised before ClickHouse is
  // asked.
  m.Nodes = [] { return std::vector<Node>{{"dead", *ch::Client::Open("http://127.0.0.1:1", ""), std::nullopt}}; };
  auto p = m.Indicators(ctx_, {});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*json::Marshal(*p),
            R"({"version":0,"total":0,"rows":[],"facets":{"confidence":{},"expiry":{},"feed":{},"type":{}}})");
  auto v = m.Check(ctx_, {"10.1.2.3"});
  ASSERT_TRUE(v) << v.error().message();
  // The type comes from the text alone and is filled in without a build.
  EXPECT_EQ((*v)[0].Type, "ip");
  EXPECT_FALSE((*v)[0].Match);
  EXPECT_TRUE((*v)[0].Inactive.empty());
  auto [counts, err] = m.AllowEffect(ctx_, {A("evil.example", "domain"), A("10.0.0.0/8", "cidr")});
  EXPECT_TRUE(err);
  EXPECT_EQ(counts, (std::vector<int64_t>{0, 0}));
}

// The page's statements run side by side: a node that answers none of them
// fails the page with the client's error, after every statement came back.
TEST_F(BrowseIT, ADeadNodeFailsThePage) {
  Manager m;
  // Takes the suite's store, which has an active build, so the statements are really sent. With an
  // empty store the page would succeed, as in the test above.
  m.State = store_.get();
  m.DB = db_;
  m.Nodes = [] { return std::vector<Node>{{"dead", *ch::Client::Open("http://127.0.0.1:1", ""), std::nullopt}}; };
  for (const char* sort : {"", "matches"}) {
    auto p = m.Indicators(ctx_, {.Types = {"ip"}, .Sort = sort, .Indexes = std::vector<std::string>{"*"}});
    ASSERT_FALSE(p) << sort;
    EXPECT_FALSE(p.error().message().empty());
  }
}

TEST_F(BrowseIT, FacetsLeaveTheirOwnSelectionOut) {
  Page all = Get({});
  EXPECT_EQ(all.Version, version_);
  EXPECT_EQ(all.Total, 129);  // 8 + 1 + 120: shared.example once, allowed.example left out
  // These add up to 130, one more than the total, because shared.example counts for both alpha and
  // beta.
  EXPECT_EQ(all.Facets["feed"], (std::map<std::string, int64_t>{{"alpha", 8}, {"beta", 2}, {"bulk", 120}}));
  EXPECT_EQ(all.Facets["type"],
            (std::map<std::string, int64_t>{{"cidr", 1}, {"domain", 3}, {"ip", 123}, {"md5", 1}, {"url", 1}}));
  EXPECT_EQ(all.Facets["confidence"], (std::map<std::string, int64_t>{{"40", 121}, {"70", 7}, {"90", 1}}));
  EXPECT_EQ(all.Facets["expiry"], (std::map<std::string, int64_t>{{"1d", 1}, {"later", 1}, {"never", 127}}));

  Page top = Get({.Confidence = {"90"}});
  EXPECT_EQ(top.Total, 1);
  EXPECT_EQ(top.Facets["confidence"], all.Facets["confidence"]);
  EXPECT_EQ(top.Facets["type"], (std::map<std::string, int64_t>{{"domain", 1}}));
  EXPECT_EQ(top.Facets["feed"], (std::map<std::string, int64_t>{{"alpha", 1}, {"beta", 1}}));
  EXPECT_EQ(top.Facets["expiry"], (std::map<std::string, int64_t>{{"never", 1}}));
  EXPECT_EQ(Values(top), (std::vector<std::string>{"shared.example"}));

  // Several feeds are joined by "or", so an unknown one takes nothing away. Its quote and
  // backslash would break the statement if the name were not written as an escaped literal; the
  // same goes for the odd type and text below.
  Page beta = Get({.Feeds = {"beta", "no'such\\feed"}, .Expiry = {"never"}});
  EXPECT_EQ(Values(beta), (std::vector<std::string>{"203.0.113.9", "shared.example"}));
  ASSERT_EQ(beta.Rows.size(), 2u);
  EXPECT_EQ(beta.Rows[1].Feeds, (std::vector<std::string>{"alpha", "beta"}));
  // alpha's source said 50, but alpha counts its own 80. The row shows the higher of 80 and beta's
  // 95.
  EXPECT_EQ(beta.Rows[1].Confidence, 95);
  EXPECT_EQ(beta.Rows[1].Threat, "beta says");

  // The indicator that expired after the build still shows, in band "1d".
  Page gone = Get({.Expiry = {"1d"}});
  EXPECT_EQ(Values(gone), (std::vector<std::string>{"192.0.2.50"}));
  EXPECT_TRUE(!gone.Rows.empty() && gone.Rows[0].Expires);

  // The text is trimmed and matched in any case; here it is found in the threat "c2 server", not
  // in the value.
  EXPECT_EQ(Values(Get({.Text = "  C2 "})), (std::vector<std::string>{"198.51.100.7"}));
  EXPECT_EQ(Get({.Text = "it's 100% \\ evil"}).Total, 0);
  // The text folds as a search's: Σ takes ς, ẞ takes ß, İ only itself.
  for (const char* text : {"οδος", "straße", "İzmİr"}) {
    EXPECT_EQ(Values(Get({.Text = text})), (std::vector<std::string>{"203.0.113.9"})) << text;
  }
  EXPECT_EQ(Get({.Text = "izmir"}).Total, 0);
  EXPECT_EQ(Get({.Types = {"md5", "x'y"}}).Total, 1);
}

TEST_F(BrowseIT, PagesAndOrder) {
  struct Case {
    int64_t limit;
    size_t rows;
  } cases[] = {{0, 50}, {-5, 50}, {501, 50}, {500, 129}, {7, 7}};
  // A limit outside 1..500 falls back to 50 and is not clamped: 501 gives 50 rows, while 500 gives
  // all 129.
  for (const auto& c : cases) EXPECT_EQ(Get({.Limit = c.limit}).Rows.size(), c.rows) << c.limit;
  EXPECT_EQ(Values(Get({.Offset = -3, .Limit = 2})), Values(Get({.Limit = 2})));

  // An unknown sort key means order by value, compared byte by byte as std::sort does below.
  Page byValue = Get({.Sort = "no such key", .Limit = 500});
  std::vector<std::string> sorted = Values(byValue);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(Values(byValue), sorted);
  EXPECT_EQ(Values(Get({.Offset = 128})), (std::vector<std::string>{sorted.back()}));

  // Only shared.example has 95. The next three tie at 80 and come in descending value, so the
  // tie-break follows the direction of the sort.
  Page conf = Get({.Sort = "confidence", .Desc = true, .Limit = 4});
  EXPECT_EQ(Values(conf), (std::vector<std::string>{"shared.example", "later.example",
                                                     "http://www.evil.example/login", "evil.example"}));
}

TEST_F(BrowseIT, MatchedNeedsVisibleSightings) {
  Sighting s;
  // An hour ago lies well within the 30 days. The sighting stays in the shared database after this
  // test.
  s.Time = absl::Now() - absl::Hours(1);
  s.Indicator = "198.51.100.7", s.Type = "ip", s.Index = "fw", s.Count = 4, s.Feeds = "alpha";
  s.First = s.Time - absl::Minutes(1), s.Last = s.Time;
  ASSERT_TRUE(m_->Record(ctx_, {s}));

  EXPECT_EQ(Get({.Matched = true, .Indexes = std::vector<std::string>{}}).Total, 0);
  EXPECT_TRUE(Get({.Matched = true}).Rows.empty());  // no index access at all
  EXPECT_TRUE(Get({.Matched = true, .Indexes = std::vector<std::string>{"proxy"}}).Rows.empty());
  // Quotes, backslashes and pattern characters in an index name must neither break the statement
  // nor match "fw".
  EXPECT_TRUE(Get({.Matched = true, .Indexes = std::vector<std::string>{"fw'x\\", "p%*_"}}).Rows.empty());
  Page hit = Get({.Matched = true, .Indexes = std::vector<std::string>{"fw"}});
  ASSERT_EQ(Values(hit), (std::vector<std::string>{"198.51.100.7"}));
  EXPECT_EQ(hit.Rows[0].Matches, 4);
  // The last match comes back in whole seconds, so the expected time is cut the same way.
  EXPECT_EQ(hit.Rows[0].LastMatch, absl::FromUnixSeconds(absl::ToUnixSeconds(s.Last)));
  EXPECT_EQ(hit.Facets["type"], (std::map<std::string, int64_t>{{"ip", 1}}));
  Page first = Get({.Sort = "matches", .Desc = true, .Limit = 1, .Indexes = std::vector<std::string>{"*"}});
  EXPECT_EQ(Values(first), (std::vector<std::string>{"198.51.100.7"}));
}

TEST_F(BrowseIT, Check) {
  std::vector<std::string> values = {
      " hxxp://cdn[.]evil[.]example/a ", "bob@mx.evil.example", "a.b.evil.example", "10.1.2.3",
      "198.51.100.7",                    "shared.example",      "203.0.113.9",      "10.1.0.0/16",
      "off.example",                     "192.0.2.50",          "allowed.example",  "not a value",
      "http://evil.example/it's\\%"};
  // The verdicts come in the order of the values, one for each, which lets the assertions below go
  // by position.
  auto got = m_->Check(ctx_, values);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), values.size());
  struct Want {
    std::string value, how;
    std::vector<std::string> inactive;
  } want[] = {
      {"http://cdn.evil.example/a", "the URL's host is listed: evil.example", {}},
      {"bob@mx.evil.example", "the address's domain is listed: evil.example", {}},
      {"a.b.evil.example", "a parent domain is listed: evil.example", {}},
      {"10.1.2.3", "inside the listed network 10.0.0.0/8", {}},
      {"198.51.100.7", "listed as it is", {}},
      {"shared.example", "listed as it is", {}},
      {"203.0.113.9", "listed as it is", {}},
      {"10.1.0.0/16", "", {"gamma"}},      // a network is never looked up as one
      {"off.example", "", {"gamma"}},      // its feed is off
      {"192.0.2.50", "", {"alpha"}},       // expired since the build
      {"allowed.example", "", {"alpha"}},  // allowlisted
      {"", "", {}},
      {"http://evil.example/it's\\%", "the URL's host is listed: evil.example", {}},
  };
  for (size_t i = 0; i < values.size(); ++i) {
    const Verdict& v = (*got)[i];
    EXPECT_EQ(v.Value, want[i].value) << i;
    EXPECT_EQ(v.How, want[i].how) << v.Input;
    EXPECT_EQ(v.Inactive, want[i].inactive) << v.Input;
    EXPECT_EQ(v.Match.has_value(), !want[i].how.empty()) << v.Input;
  }
  EXPECT_EQ((*got)[0].Input, "hxxp://cdn[.]evil[.]example/a");
  EXPECT_FALSE((*got)[11].Valid);
  EXPECT_EQ((*got)[11].Input, "not a value");
  EXPECT_EQ((*got)[10].Allowed->Value, "allowed.example");
  EXPECT_FALSE((*got)[4].Allowed);
  EXPECT_EQ((*got)[4].Match->Confidence, 80);  // alpha does not take its source's
  // Check takes no indexes and so reports no matches, even after MatchedNeedsVisibleSightings has
  // recorded four.
  EXPECT_EQ((*got)[4].Match->Matches, 0);

  // What each feed says; beta counts its source's confidence, alpha its own setting.
  const auto& shared = (*got)[5].Listings;
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared[0].Feed, "alpha");
  EXPECT_EQ(shared[0].Name, "Feed alpha");
  EXPECT_EQ(shared[0].Confidence, 80);
  EXPECT_EQ(shared[1].Feed, "beta");
  EXPECT_EQ(shared[1].Confidence, 95);
  EXPECT_EQ(shared[1].Threat, "beta says");
  ASSERT_EQ((*got)[6].Listings.size(), 1u);
  EXPECT_EQ((*got)[6].Listings[0].Confidence, 60);  // the source gave none
  ASSERT_EQ((*got)[3].Listings.size(), 1u);
  EXPECT_EQ((*got)[3].Listings[0].Feed, "alpha");

  std::vector<std::string> many(150, "198.51.100.7");
  auto capped = m_->Check(ctx_, many);
  ASSERT_TRUE(capped);
  // Values beyond kMaxCheck are dropped without an error. The repeated ones are not merged: each
  // of the first 100 has its own verdict.
  EXPECT_EQ(capped->size(), 100u);
}

// A check reads the listings of the feeds' own batches only: an older batch
// of alpha, numbered as beta's current one, neither adds a listing nor makes
// a value it alone holds inactive. A value matched through a network or a
// parent domain gets the listings of what matched, as when checked alone.
TEST_F(BrowseIT, CheckListsOnlyTheBatchesInForce) {
  // Batch 2 is beta's current number while alpha's is 4. A query that picked feeds and batch
  // numbers separately, not as pairs, would take these rows for current.
  ASSERT_TRUE(writeBatch(ctx_, *client_, db_, "alpha", 2,
                         std::vector<Indicator>{Ind("ip", "198.51.100.7", 10, "stale"), Ind("domain", "stale.example"),
                                                Ind("cidr", "10.0.0.0/8", 10, "stale"), Ind("domain", "evil.example")}));
  const std::vector<std::string> values = {"198.51.100.7", "stale.example", "10.9.9.9", "x.evil.example",
                                           "evil.example", "off.example"};
  auto together = m_->Check(ctx_, values);
  std::vector<Verdict> alone;
  for (const auto& v : values) {
    auto one = m_->Check(ctx_, {v});
    ASSERT_TRUE(one) << one.error().message();
    alone.push_back((*one)[0]);
  }
  // Keeps only batch 4 and runs before the results are examined, so a failed expectation below
  // does not leave the stale rows to later tests.
  ASSERT_TRUE(dropBatches(ctx_, *client_, db_, "alpha", {4}));
  ASSERT_TRUE(together) << together.error().message();
  ASSERT_EQ(together->size(), values.size());
  for (size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(*json::Marshal((*together)[i]), *json::Marshal(alone[i])) << values[i];
  const auto& v = *together;
  ASSERT_EQ(v[0].Listings.size(), 1u);
  EXPECT_EQ(v[0].Listings[0].Threat, "c2 server");
  EXPECT_FALSE(v[1].Match);
  EXPECT_TRUE(v[1].Inactive.empty());
  EXPECT_EQ(v[2].How, "inside the listed network 10.0.0.0/8");
  ASSERT_EQ(v[2].Listings.size(), 1u);
  EXPECT_EQ(v[2].Listings[0].Threat, "");
  EXPECT_EQ(v[3].How, "a parent domain is listed: evil.example");
  ASSERT_EQ(v[3].Listings.size(), 1u);
  EXPECT_EQ(v[3].Listings[0].Threat, "phish");
  EXPECT_EQ(*json::Marshal(v[4].Listings), *json::Marshal(v[3].Listings));
  EXPECT_EQ(v[5].Inactive, (std::vector<std::string>{"gamma"}));
}

// A check reads its listings from the build's own rows; for a build from
// before them, from the feeds' batches. Both give the same verdicts, with a
// feed refreshed since the build too.
TEST_F(BrowseIT, CheckReadsTheBuildsListingsAsTheBatches) {
  const Active built = *m_->ActiveDoc();
  ASSERT_TRUE(built.Listings);
  const std::vector<std::string> values = {
      "hxxp://cdn[.]evil[.]example/a", "bob@mx.evil.example", "a.b.evil.example", "10.1.2.3", "198.51.100.7",
      "shared.example", "203.0.113.9", "10.1.0.0/16", "off.example", "192.0.2.50", "allowed.example",
      "later.example", "a.later.example", "100.64.0.77", "d41d8cd98f00b204e9800998ecf8427e", "new.example",
      "nothing.example", "not a value", "http://evil.example/it's\\%"};
  // Checks the same values twice, the second time with the stored document marked as having no
  // listings of its own. The document is put back before the results are asserted, because a
  // failing ASSERT leaves the lambda at once.
  auto same = [&](std::string_view when) {
    auto listed = m_->Check(ctx_, values);
    Active before = built;
    before.Listings = false;
    ASSERT_TRUE(state::Put(*store_, kActiveDoc, before));
    auto batches = m_->Check(ctx_, values);
    ASSERT_TRUE(state::Put(*store_, kActiveDoc, built));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_TRUE(batches) << batches.error().message();
    ASSERT_EQ(listed->size(), values.size());
    for (size_t i = 0; i < values.size(); ++i)
      EXPECT_EQ(*json::Marshal((*listed)[i]), *json::Marshal((*batches)[i])) << when << ": " << values[i];
  };
  same("as built");
  auto batch = [&](uint32_t n) {
    ASSERT_TRUE(m_->updateFeed("beta", [n](Feed& f) {
      f.Status.Batch = n;
      return base::kOk;
    }));
  };
  // Batch 3 becomes beta's current one without a new build, so the active build still rests on
  // batch 2. new.example exists only in the newer batch and shared.example in both, which tells
  // the two sources apart.
  ASSERT_TRUE(writeBatch(ctx_, *client_, db_, "beta", 3,
                         std::vector<Indicator>{Ind("domain", "shared.example", 20, "beta again"),
                                                Ind("domain", "new.example"), Ind("ip", "192.0.2.50")}));
  batch(3);
  same("beta refreshed");
  auto refreshed = m_->Check(ctx_, {"new.example", "192.0.2.50", "shared.example"});
  // Back to batch 2 before the assertions, and only then is batch 3 dropped, so beta never points
  // at a batch that is gone.
  batch(2);
  ASSERT_TRUE(dropBatches(ctx_, *client_, db_, "beta", {2}));
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  ASSERT_EQ(refreshed->size(), 3u);
  EXPECT_EQ((*refreshed)[0].Inactive, (std::vector<std::string>{"beta"}));
  // Both current batches list the address, but the build holds only alpha's expired entry, so
  // there is no live match and both feeds are named.
  EXPECT_EQ((*refreshed)[1].Inactive, (std::vector<std::string>{"alpha", "beta"}));
  ASSERT_EQ((*refreshed)[2].Listings.size(), 2u);
  EXPECT_EQ((*refreshed)[2].Listings[1].Threat, "beta says");  // the build's batch of beta
}

// A check keeps the matches a search's ioc keeps: the look-up written with
// the search's keep test finds the same live matches with the same
// attributes, and drops the same expired one.
TEST_F(BrowseIT, CheckKeepsWhatTheSearchKeeps) {
  const std::vector<std::string> values = {
      "198.51.100.7", "192.0.2.50",     "later.example",   "a.later.example", "10.1.2.3",        "shared.example",
      "off.example",  "allowed.example", "nothing.example", "d41d8cd98f00b204e9800998ecf8427e", "http://www.evil.example/login"};
  auto got = m_->Check(ctx_, values);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), values.size());
  std::vector<std::string> keys;
  // The normalised values are looked up, not the inputs, so both sides work on the same key.
  for (const auto& v : *got) keys.push_back(v.Value);
  const std::string net = lit(db_ + "." + NetDict(version_)), val = lit(db_ + "." + ValDict(version_)),
                    ind = lit(db_ + "." + IndDict(version_));
  // From the inside out: one row for each key, its host, the id of the matching indicator, and
  // last the search's own keep test. Only kept keys come back, so a key absent from the result
  // counts as no match.
  auto r = client_->Query(
      ctx_, fmt::format("SELECT k, concat(dictGet({0}, 'value', id), '|', dictGet({0}, 'feeds', id), '|', "
                        "toString(dictGet({0}, 'confidence', id)), '|', toString(toUnixTimestamp(dictGet({0}, "
                        "'expires', id)))) FROM (SELECT k, {1} AS id FROM (SELECT k, {2} AS h FROM (SELECT "
                        "arrayJoin([{3}]) AS k))) WHERE {4}",
                        ind, chsql::IocMatch(net, val, "k", "h"), chsql::IocHost("k"), chsql::litList(keys),
                        chsql::IocKeep(ind, "id", 0, {}, {})));
  ASSERT_TRUE(r) << r.error().message();
  std::map<std::string, std::string> kept;
  for (const auto& row : r->rows) kept[str(row[0])] = str(row[1]);
  for (const auto& v : *got) {
    auto it = kept.find(v.Value);
    ASSERT_EQ(v.Match.has_value(), it != kept.end()) << v.Value;
    if (!v.Match) continue;
    // The attributes are compared as one text in the order the statement builds them, with 0 for
    // an indicator that never expires.
    EXPECT_EQ(fmt::format("{}|{}|{}|{}", v.Match->Value, fmt::join(v.Match->Feeds, ","), v.Match->Confidence,
                          v.Match->Expires ? absl::ToUnixSeconds(*v.Match->Expires) : 0),
              it->second)
        << v.Value;
  }
  EXPECT_FALSE((*got)[1].Match);  // expired since the build
  ASSERT_TRUE((*got)[2].Match);
  EXPECT_TRUE((*got)[2].Match->Expires);
  EXPECT_EQ((*got)[3].How, "a parent domain is listed: later.example");
}

TEST_F(BrowseIT, OnlyFrom) {
  // alpha has eight indicators in the build, and shared.example is also beta's, which leaves 7;
  // beta keeps only 203.0.113.9. gamma is off and the last name is unknown, and both give 0
  // without an error.
  for (auto [feed, n] : std::vector<std::pair<std::string, int64_t>>{
           {"alpha", 7}, {"beta", 1}, {"bulk", 120}, {"gamma", 0}, {"a'b\\", 0}}) {
    auto got = m_->OnlyFrom(ctx_, feed);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, n) << feed;
  }
}

TEST_F(BrowseIT, AllowEffect) {
  // The domain entry covers evil.example and the URL on its www host, hence 2. allowed.example
  // counts 1 although the build left it out, so the stored batches are counted and not the built
  // indicators. The /26 spans .0 to .63 and bulk starts at .1, hence 63. An entry that is no
  // address gives 0 and does not fail the others.
  auto [counts, err] = m_->AllowEffect(ctx_, {A("evil.example", "domain"), A("10.0.0.0/8", "cidr"),
                                               A("198.51.100.7", "ip"), A("d41d8cd98f00b204e9800998ecf8427e", "md5"),
                                               A("nothing.example", "domain"), A("allowed.example", "domain"),
                                               A("not an address", "ip"), A("100.64.0.0/26", "cidr")});
  EXPECT_TRUE(err) << err.error().message();
  // gamma is off, so its 10.1.0.0/16 is not in the build's batches.
  EXPECT_EQ(counts, (std::vector<int64_t>{2, 1, 1, 1, 0, 1, 0, 63}));
}

}  // namespace
}  // namespace orvanel::intel
