/*
 * Tests the sightings code on two levels. The plain tests feed literal JSON to the time parsing,
 * the merging by key, the index condition and the JSON output, with fixed times. The SightingsIT
 * tests record sightings in a database of their own and read them back through Manager. Those are
 * placed relative to the current time because the queries compare with the server's now(), so
 * their checks use sums, order and day slots more than exact bucket times.
 */
#include "internal/intel/sightings.h"

#include <gtest/gtest.h>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/intel/manager.h"
#include "internal/intel/tables.h"
#include "internal/testutil/clickhouse.h"

namespace orvanel::intel {
namespace {

// Later than kAt by 12400 seconds, so a span that fell back to the run's time cannot be mistaken
// for an event's.
const base::Time kRun = absl::FromUnixSeconds(1714570000);
const base::Time kAt = absl::FromUnixMillis(1714557600250);  // 2024-05-01 10:00:00.250 UTC

// Dereferences the parse result unchecked, so the literals passed in must be valid JSON.
json::Value J(std::string_view text) { return *json::Parse(text); }

ResultRow R(std::string_view text) {
  ResultRow row;
  const json::Value obj = J(text);
  for (const auto& [k, v] : obj.members()) row[k] = v;
  return row;
}

TEST(EventTime, Forms) {
  struct Case {
    std::string cell;
    base::Time want;
  } cases[] = {
      {R"("2024-05-01 10:00:00.250")", kAt},
      {R"("2024-05-01T12:00:00.25+02:00")", kAt},
      {R"("2024-05-01T10:00:00Z")", absl::FromUnixSeconds(1714557600)},
      {"1714557600.25", kAt},
      {R"("2024-05-01 10:00:00")", absl::FromUnixSeconds(1714557600)},
      {"1714557600", base::kZeroTime},  // an integer is no time here
      {R"("01/05/2024 10:00")", base::kZeroTime},
      {"null", base::kZeroTime},
      {"[1]", base::kZeroTime},
  };
  for (const auto& c : cases) EXPECT_EQ(eventTime(J(c.cell)), c.want) << c.cell;
}

// The first two rows share a key, the third differs in host, the next three have a null, empty or
// missing indicator, and the last has no index, sourcetype or host. Seven rows therefore become
// three sightings.
TEST(SightingsOf, MergesByKey) {
  std::vector<ResultRow> rows = {
      R(R"({"ioc_value":"198.51.100.7","ioc_field":"src_ip","ioc_type":"ip","ioc_feeds":"a,b",
           "ioc_confidence":"85.0","index":"fw","sourcetype":"fw","host":"h1","user":"ann",
           "_time":"2024-05-01 10:00:05.000"})"),
      R(R"({"ioc_value":"198.51.100.7","ioc_field":"src_ip","ioc_type":"ip","ioc_confidence":90,
           "index":"fw","sourcetype":"fw","host":"h1","user":"ann","_time":"2024-05-01T12:00:00.25+02:00"})"),
      R(R"({"ioc_value":"198.51.100.7","ioc_field":"src_ip","index":"fw","sourcetype":"fw","host":"h2",
           "user":"ann","_time":1714557600})"),
      R(R"({"ioc_value":null,"index":"fw"})"),
      R(R"({"ioc_value":"","index":"fw"})"),
      R(R"({"index":"fw"})"),
      R(R"({"ioc_value":"evil.example","ioc_field":"query","ioc_confidence":"high","user":"bob",
           "_time":1714557601.5})"),
  };
  // Only ann has an inbox item, so the test can tell an item that is passed on from the default 0.
  auto entity = [](const ResultRow& r) {
    auto it = r.find("user");
    std::string u = it == r.end() ? "" : it->second.AsString();
    return std::pair<std::string, int64_t>{u, u == "ann" ? 7 : 0};
  };
  auto got = SightingsOf(rows, kRun, "intel-match", entity);
  ASSERT_EQ(got.size(), 3u);

  const Sighting& a = got[0];
  EXPECT_EQ(a.Indicator, "198.51.100.7");
  EXPECT_EQ(a.Type, "ip");
  EXPECT_EQ(a.Feeds, "a,b");       // from the key's first row
  // The first row's "85.0" cut at the point; the 90 in the key's second row does not replace it.
  EXPECT_EQ(a.Confidence, 85);
  EXPECT_EQ(a.Count, 2);
  // The earlier time comes from the second row, so the span must widen backwards as well as
  // forwards.
  EXPECT_EQ(a.First, kAt);
  EXPECT_EQ(a.Last, absl::FromUnixSeconds(1714557605));
  EXPECT_EQ(a.Entity, "ann");
  EXPECT_EQ(a.Item, 7);
  EXPECT_EQ(a.Time, kRun);
  EXPECT_EQ(a.Rule, "intel-match");

  // Another host is another key; no readable time gives the run's.
  EXPECT_EQ(got[1].Host, "h2");
  EXPECT_EQ(got[1].Count, 1);
  EXPECT_EQ(got[1].Confidence, 0);
  // This row's _time is a whole number, which eventTime does not take, so both ends fall back to
  // the run.
  EXPECT_EQ(got[1].First, kRun);
  EXPECT_EQ(got[1].Last, kRun);

  EXPECT_EQ(got[2].Indicator, "evil.example");
  // "high" has no leading digits and gives 0.
  EXPECT_EQ(got[2].Confidence, 0);
  EXPECT_EQ(got[2].First, absl::FromUnixMillis(1714557601500));
  EXPECT_EQ(got[2].Item, 0);

  auto text = json::Marshal(got[2]);
  ASSERT_TRUE(text);
  // Item 0 means none and is left out of the JSON, not written as 0.
  EXPECT_EQ(text->find("\"item\""), std::string::npos);
}

TEST(SightingsCondition, Access) {
  EXPECT_EQ(sightingsCondition(std::nullopt), "0");
  // An empty list of indexes sees as little as an absent one; it does not mean unrestricted.
  EXPECT_EQ(sightingsCondition(std::vector<std::string>{}), "0");
  EXPECT_EQ(sightingsCondition(std::vector<std::string>{"*", "_*"}), "1");
  EXPECT_EQ(sightingsCondition(std::vector<std::string>{"fw"}), "(`index` = 'fw')");
}

TEST(SightingsJSON, EmptyReadsAreListsAndObjects) {
  auto o = json::Marshal(Overview{.Hours = 24, .Step = 3600});
  ASSERT_TRUE(o);
  // The exact text pins the field order, the empty lists and maps, and that last_match is absent
  // when unset.
  EXPECT_EQ(*o,
            R"({"hours":24,"step_s":3600,"series":[],"matches":0,"previous":0,"indicators":0,"entities":0,)"
            R"("top_indicators":[],"top_entities":[],"by_feed":{},"by_type":{}})");
  auto s = json::Marshal(Seen{});
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"({"total":0,"entities":[],"by_index":{},"by_field":{},"days":[],"latest":[]})");
  auto t = json::Marshal(TopIndicator{.Indicator = "x"});
  ASSERT_TRUE(t);
  EXPECT_NE(t->find(R"("feeds":null)"), std::string::npos) << *t;
}

// Sightings recorded on the stand-in, placed relative to its now().
class SightingsIT : public testutil::StandInTest {
 protected:
  SightingsIT() : StandInTest("intel_sight") {}
  void SetUp() override {
    StandInTest::SetUp();
    // The base SetUp may skip the test, but a skip does not end this function, so it must return
    // before using the client.
    if (IsSkipped()) return;
    // Only the database is made here. The table appears with the first non-empty Record, which
    // RecordEmptyTouchesNothing and FeedMatchesBeforeTheTableExists rely on.
    ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE " + q(db_)));
    m_.DB = db_;
    m_.Nodes = [this] { return std::vector<Node>{{"local", client_, std::nullopt}}; };
  }
  static Sighting S(std::string ind, absl::Duration ago, std::string entity = "", std::string feeds = "a",
                    int64_t count = 1, std::string index = "fw") {
    Sighting s;
    s.Time = absl::Now() - ago;
    s.Indicator = std::move(ind);
    s.Type = s.Indicator.find('.') != std::string::npos && s.Indicator[0] >= 'a' ? "domain" : "ip";
    s.Field = "src_ip", s.Entity = std::move(entity), s.Index = std::move(index);
    s.Sourcetype = "fw", s.Host = "h1", s.Feeds = std::move(feeds), s.Confidence = 80, s.Count = count;
    s.First = s.Time - absl::Minutes(5), s.Last = s.Time;
    // The item follows the entity: 40 with one, 0 without.
    s.Item = s.Entity.empty() ? 0 : 40;
    s.Rule = "intel-match";
    return s;
  }
  const std::optional<std::vector<std::string>> all_ = std::vector<std::string>{"*"};
  Manager m_;
};

// Four rows of one key go through SightingsOf, Record and SeenOf, to show that times keep their
// milliseconds on the way into the table and back.
TEST_F(SightingsIT, FiringRowsRoundTrip) {
  // One instant an hour ago, to the millisecond, in the three forms a
  // firing's "_time" takes; and a later one.
  const base::Time at = absl::FromUnixMillis(absl::ToUnixMillis(absl::Now() - absl::Hours(1)) / 1000 * 1000 + 250);
  const std::string text = absl::FormatTime("%Y-%m-%d %H:%M:%E3S", at, absl::UTCTimeZone());
  const std::string rfc = absl::FormatTime("%Y-%m-%dT%H:%M:%E3S%Ez", at, absl::FixedTimeZone(-5 * 3600));
  // The .25 is the 250 milliseconds that at was built with, so this float names the same instant
  // as the two texts.
  const std::string secs = fmt::format("{}.25", absl::ToUnixSeconds(at));
  std::vector<ResultRow> rows;
  for (const std::string& t : {"\"" + text + "\"", "\"" + rfc + "\"", secs})
    rows.push_back(R(fmt::format(R"({{"ioc_value":"evil.example","ioc_field":"query","ioc_type":"domain",)"
                                 R"("ioc_feeds":"a","ioc_confidence":"85.0","index":"dns","_time":{}}})",
                                 t)));
  // The later row has no fraction and no type, feeds or confidence. Those are not in the key, so
  // it still merges with the others.
  rows.push_back(R(R"({"ioc_value":"evil.example","ioc_field":"query","index":"dns","_time":")" +
                   absl::FormatTime("%Y-%m-%d %H:%M:%S", at + absl::Minutes(10), absl::UTCTimeZone()) + "\"}"));
  // A null entity function is allowed and leaves the entity empty.
  auto s = SightingsOf(rows, absl::Now(), "intel-match", nullptr);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].First, at);
  ASSERT_TRUE(m_.Record(ctx_, s));
  auto seen = m_.SeenOf(ctx_, "evil.example", all_);
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_EQ(seen->Latest.size(), 1u);
  EXPECT_EQ(seen->Latest[0].Count, 4);
  EXPECT_EQ(seen->Latest[0].First, at);
  // The last row's text was cut to whole seconds, so the expected time loses the 250 milliseconds
  // too.
  EXPECT_EQ(seen->Latest[0].Last, absl::FromUnixSeconds(absl::ToUnixSeconds(at + absl::Minutes(10))));
  EXPECT_EQ(seen->Latest[0].Rule, "intel-match");
  EXPECT_EQ(seen->Total, 4);
}

TEST_F(SightingsIT, RecordEmptyTouchesNothing) {
  Manager none;  // no ClickHouse at all
  EXPECT_TRUE(none.Record(ctx_, {}));
  EXPECT_TRUE(m_.Record(ctx_, {}));
  // Asks the server itself, as a Manager read such as SeenOf would create the table and hide the
  // answer.
  auto r = client_->Query(ctx_, "EXISTS TABLE " + q(db_) + "." + q(kSightingsTable));
  ASSERT_TRUE(r);
  EXPECT_EQ(toInt(r->rows[0][0]), 0);
}

// The last 24 hours hold counts 3, 1 and 2, so Matches is 6. The sighting of 30 hours ago falls in
// the 24 hours before and gives Previous 5.
TEST_F(SightingsIT, Overview) {
  ASSERT_TRUE(m_.Record(ctx_, {S("198.51.100.7", absl::Minutes(30), "ann", "a,b", 3),
                               S("198.51.100.7", absl::Minutes(90), "bob", "a", 1),
                               S("evil.example", absl::Hours(3), "", "", 2),
                               S("203.0.113.9", absl::Hours(30), "ann", "b", 5)}));  // the period before

  // Zero and negative hours both take the default of 24.
  for (int64_t h : {0, -3}) {
    auto o = m_.MatchOverview(ctx_, h, all_);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->Hours, 24);
    EXPECT_EQ(o->Step, 3600);
  }
  // The last length with hourly buckets; 73 below is the first with daily ones.
  EXPECT_EQ(m_.MatchOverview(ctx_, 72, all_)->Step, 3600);

  auto o = m_.MatchOverview(ctx_, 24, all_);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Matches, 6);
  EXPECT_EQ(o->Previous, 5);
  EXPECT_EQ(o->Indicators, 2);
  EXPECT_EQ(o->Entities, 2);
  ASSERT_TRUE(o->LastMatch);
  EXPECT_EQ(o->ByType, (std::map<std::string, int64_t>{{"domain", 2}, {"ip", 4}}));
  // Feed a gets 3 + 1 and b gets 3. Their sum is 7 against 6 matches, because the "a,b" sighting
  // counts for both and the one without feeds for neither.
  EXPECT_EQ(o->ByFeed, (std::map<std::string, int64_t>{{"a", 4}, {"b", 3}}));
  int64_t sum = 0;
  // Which buckets the sightings land in depends on the time of the run, so only their order and
  // their sum are checked.
  for (size_t i = 0; i < o->Series.size(); ++i) {
    sum += o->Series[i].Count;
    if (i) {
      EXPECT_LT(o->Series[i - 1].Time, o->Series[i].Time);
    }
  }
  EXPECT_EQ(sum, 6);
  ASSERT_EQ(o->Top.size(), 2u);
  EXPECT_EQ(o->Top[0].Indicator, "198.51.100.7");
  EXPECT_EQ(o->Top[0].Matches, 4);
  EXPECT_EQ(o->Top[0].Entities, 2);
  EXPECT_EQ(o->Top[0].Feeds, (std::vector<std::string>{"a", "b"}));  // of the latest sighting
  EXPECT_TRUE(o->Top[1].Feeds.empty());
  ASSERT_EQ(o->TopEntity.size(), 2u);
  EXPECT_EQ(o->TopEntity[0].Entity, "ann");
  // Her 5 matches of 30 hours ago lie outside the window and are not added.
  EXPECT_EQ(o->TopEntity[0].Matches, 3);
  EXPECT_EQ(o->TopEntity[0].Item, 40);

  auto wide = m_.MatchOverview(ctx_, 73, all_);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->Step, 86400);
  // 73 hours also take in the sighting of 30 hours ago: 6 + 5.
  EXPECT_EQ(wide->Matches, 11);

  // Nothing visible: zeros and empty lists; previous counts the window before.
  auto none = m_.MatchOverview(ctx_, 24, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Matches, 0);
  EXPECT_FALSE(none->LastMatch);
  EXPECT_TRUE(none->Series.empty() && none->Top.empty() && none->ByFeed.empty());
  auto quiet = m_.MatchOverview(ctx_, 1, all_);
  ASSERT_TRUE(quiet);
  // One hour holds only the sighting of 30 minutes ago. The one of 90 minutes ago lies between one
  // and two hours back, so it is the previous period.
  EXPECT_EQ(quiet->Matches, 3);
  EXPECT_EQ(quiet->Previous, 1);
}

TEST_F(SightingsIT, FeedMatches) {
  // Besides the matches expected below, there is one sighting without a feed and one 20 days old,
  // outside the 14 days; neither may appear.
  ASSERT_TRUE(m_.Record(ctx_, {S("198.51.100.7", absl::Seconds(1), "ann", "a,b", 2),
                               S("198.51.100.8", absl::Hours(72), "ann", "a", 5),
                               S("198.51.100.9", absl::Seconds(1), "ann", "", 9),
                               S("198.51.100.9", absl::Hours(24 * 20), "ann", "a", 9)}));
  auto fm = m_.FeedMatches(ctx_, 14, all_);
  ASSERT_TRUE(fm) << fm.error().message();
  std::vector<int64_t> a(14, 0), b(14, 0);
  // Slot 13 is today, and 72 hours ago is three days back, slot 13 - 3 = 10.
  a[13] = 2, a[10] = 5, b[13] = 2;
  EXPECT_EQ(*fm, (std::map<std::string, std::vector<int64_t>>{{"a", a}, {"b", b}}));
  auto none = m_.FeedMatches(ctx_, 14, std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A fresh engine has no sightings table until a build or a match makes it:
// that is no matches, not a failure (the feeds list reads it on every visit).
TEST_F(SightingsIT, FeedMatchesBeforeTheTableExists) {
  auto fm = m_.FeedMatches(ctx_, 14, all_);
  ASSERT_TRUE(fm) << fm.error().message();
  EXPECT_TRUE(fm->empty());
  // Shares the nodes but names a database that was never created, so the error differs from an
  // unknown table.
  Manager gone;
  gone.DB = db_ + "_absent";
  gone.Nodes = m_.Nodes;
  EXPECT_FALSE(gone.FeedMatches(ctx_, 14, all_)) << "a missing database stays a failure";
}

TEST_F(SightingsIT, SeenOfCountsEveryEntity) {
  std::vector<Sighting> all;
  // 25 entities; the first matched most. Quotes and backslashes stay data.
  const std::string value = "it's\\evil.example";
  // Counts run from 25 for u00 down to 1 for u24, which add up to 325, and the times from 1 to 25
  // hours ago.
  for (int i = 0; i < 25; ++i) all.push_back(S(value, absl::Hours(1 + i), fmt::format("u{:02}", i), "a", 25 - i));
  // No entity and another index: it checks that Total includes sightings without an entity and
  // gives ByIndex a second key.
  all.push_back(S(value, absl::Hours(2), "", "a", 4, "proxy"));
  all.push_back(S(value, absl::Hours(24 * 40), "old", "a", 100));  // outside the 30 days
  all.push_back(S("other.example", absl::Hours(1), "u00", "a", 50));
  ASSERT_TRUE(m_.Record(ctx_, all));

  auto s = m_.SeenOf(ctx_, value, all_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Total, 325 + 4);  // all 26 groups, not the top 20
  ASSERT_EQ(s->Entities.size(), 20u);
  EXPECT_EQ(s->Entities[0].Entity, "u00");
  // The 50 matches of u00 on other.example belong to another indicator and must not be added.
  EXPECT_EQ(s->Entities[0].Matches, 25);
  EXPECT_EQ(s->Entities[0].Item, 40);
  EXPECT_EQ(s->ByIndex, (std::map<std::string, int64_t>{{"fw", 325}, {"proxy", 4}}));
  EXPECT_EQ(s->ByField, (std::map<std::string, int64_t>{{"src_ip", 329}}));
  int64_t days = 0;
  for (const auto& p : s->Days) days += p.Count;
  EXPECT_EQ(days, 329);
  // 26 sightings lie within the 30 days, and the list is cut at 20.
  ASSERT_EQ(s->Latest.size(), 20u);
  EXPECT_EQ(s->Latest[0].Entity, "u00");
  EXPECT_EQ(s->Latest[0].Indicator, value);
  // The type is not among the columns read for Latest, so it stays empty though it was stored.
  EXPECT_EQ(s->Latest[0].Type, "");
  EXPECT_EQ(s->Latest[0].Last - s->Latest[0].First, absl::Minutes(5));
  EXPECT_GE(s->Latest[0].Time, s->Latest[1].Time);

  // Limited to proxy, the caller sees only the one sighting with count 4, and the 325 in fw stay
  // hidden.
  auto fw = m_.SeenOf(ctx_, value, std::vector<std::string>{"proxy"});
  ASSERT_TRUE(fw);
  EXPECT_EQ(fw->Total, 4);
  auto nobody = m_.SeenOf(ctx_, value, std::nullopt);
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->Total, 0);
  EXPECT_TRUE(nobody->Entities.empty() && nobody->Latest.empty() && nobody->ByIndex.empty());
}

}  // namespace
}  // namespace orvanel::intel
