// ioc and baseline in SQL: the matching expressions, the stored models'
// buckets, the errors before any SQL, and the golden statements.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>

#include "internal/chsql/baseline_internal.h"
#include "internal/chsql/builder.h"
#include "internal/chsql/intel_fixture_test.h"
#include "internal/chsql/numbers_test.h"
#include "internal/spl/spl.h"

namespace orvanel::chsql {
namespace {

using testing::BuildSQL;
using testing::IntelOptions;

// Compares the statement text only. GoldenRows runs the same cases against the engine and compares
// the rows, so a changed statement needs both its .sql and its .tsv file looked at.
TEST(IntelGolden, SQL) {
  auto cases = testing::IntelCases();
  // With an empty case list the loop would check nothing and still pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto sql = BuildSQL(c.query, c.opts, c.events, c.results);
    ASSERT_TRUE(sql) << c.name << ": " << sql.error().message();
    const auto path = testing::TestData() / "intel" / (c.name + ".sql");
    if (testing::UpdateGolden()) {
      // The newline added here is added again in the comparison below; the two must stay alike or
      // each stored file differs by one character.
      testing::WriteFile(path, *sql + "\n");
      continue;
    }
    EXPECT_EQ(*sql + "\n", testing::ReadFile(path)) << c.name;
  }
}


// A builder over the fixture with every command of the query pushed; the
// first failure, if any, in err.
struct Built {
  // Stays usable after a failed Push, so a test can finish it and see that the refused command
  // left no trace.
  Builder b;
  std::optional<base::Error> err;
};
// Pushes stop at the first failure, and the builder then stands as the commands before it left it.
// A query that does not parse fails the test through EXPECT_TRUE but returns a fresh builder with
// err empty, so an empty err alone does not mean the query was pushed.
Built Build(std::string_view query, Options o = IntelOptions()) {
  auto p = spl::Parse(query);
  EXPECT_TRUE(p) << query << ": " << (p ? "" : p.error().message());
  Built out{New(std::move(o)), std::nullopt};
  if (!p) return out;
  const spl::Command* first = p->Commands.at(0).get();
  // The pointer cast gives null for another command, which leads to the makeresults branch. The
  // reference cast there throws std::bad_cast if the query starts with anything else.
  if (auto* s = dynamic_cast<const spl::SearchCmd*>(first)) {
    EXPECT_TRUE(out.b.Base(*s));
  } else {
    EXPECT_TRUE(out.b.BaseMakeresults(dynamic_cast<const spl::MakeresultsCmd&>(*first)));
  }
  for (size_t i = 1; i < p->Commands.size(); i++) {
    auto st = out.b.Push(*p->Commands[i]);
    if (!st) {
      out.err = st.error();
      break;
    }
  }
  return out;
}

TEST(Ioc, MatchingExpressions) {
  // Trimmed, then lower-cased one character to one as the stored
  // indicators are: a final Σ and İ mapped apart from lowerUTF8's.
  EXPECT_NE(IocKey("x").find("trimBoth(x)"), std::string::npos) << IocKey("x");
  EXPECT_NE(IocKey("x").find("['İ', 'Σ'], ['i', 'σ']"), std::string::npos) << IocKey("x");
  EXPECT_EQ(IocHost("k"), "if(position(k, '://') > 0, domain(k), substringIndex(k, '@', -1))");
  // An address text goes through the conversion that cannot throw, so a
  // constant that is no address still runs.
  EXPECT_EQ(IocMatch("N", "V", "v", "h"),
            "multiIf(h = '', if(v = '', toUInt64(0), dictGetOrDefault(V, 'id', tuple(v), toUInt64(0))), "
            "(isIPv4String(v) OR isIPv6String(v)), dictGetOrDefault(N, 'id', "
            "tuple(toIPv6OrDefault(v)), toUInt64(0)), dictHas(V, tuple(v)), dictGet(V, 'id', tuple(v)), "
            "(isIPv4String(h) OR isIPv6String(h)), dictGetOrDefault(N, 'id', tuple(toIPv6OrDefault(h)), "
            "toUInt64(0)), dictGetOrDefault(V, 'id', tuple(arrayFirst(x -> dictHas(V, tuple(x)), arrayMap(i -> "
            "substringIndex(h, '.', -i), arrayReverse(range(2, countSubstrings(h, '.') + if(h = v, 1, 2)))))), "
            "toUInt64(0)))");
  struct Case {
    int64_t min;
    std::vector<std::string> types, feeds;
    std::string want;
  };
  // Id 0 stands for no match and is dropped first. An expiry of 0, which is also the default, lies
  // outside 1 to now and is kept, as is one in the future; only an expiry already reached falls
  // inside the range and drops the indicator.
  const std::string base =
      "i != 0 AND (dictGetOrDefault(D, 'expires', i, toDateTime(0, 'UTC')) NOT BETWEEN toDateTime(1) AND now())";
  // A minimum of 0 and empty lists add no condition. In the last case ' IP ' is trimmed and
  // lower-cased and widens to ip and cidr, while hash widens to the three digest types. The feed
  // name with byte 31 is written as two C++ literals because a hex escape would otherwise take the
  // following b as another digit.
  const Case cases[] = {
      {0, {}, {}, base},
      // Types that normalise to nothing add no condition.
      {0, {"bogus", ""}, {}, base},
      {50, {" IP ", "hash"}, {"f'1", "a\x1f" "b"},
       base + " AND dictGetOrDefault(D, 'confidence', i, toUInt8(0)) >= 50 AND dictGetOrDefault(D, 'type', i, '') "
              "IN ('ip', 'cidr', 'md5', 'sha1', 'sha256') AND hasAny(splitByChar(',', dictGetOrDefault(D, 'feeds', i, "
              "'')), ['f\\'1', 'a\x1f" "b'])"},
  };
  for (const auto& c : cases) EXPECT_EQ(IocKeep("D", "i", c.min, c.types, c.feeds), c.want);
  // The list has no brackets of its own, and an empty one is empty text. IN () would not be a
  // usable condition, so a caller has to leave the condition out when there are no values.
  EXPECT_EQ(litList({}), "");
  // The quote and the backslash each get a backslash in front, so neither can end the literal
  // early or change the character after it.
  EXPECT_EQ(litList({"a", "it's", "x\\y"}), "'a', 'it\\'s', 'x\\\\y'");
}

TEST(Ioc, Errors) {
  // The text of the base search alone, with the same limit as the comparison at the end of the
  // loop. It is built with the unedited options, so it also shows that the base does not depend on
  // the Intel resolver.
  const std::string plain = Build("index=intel").b.FinishWith(100, 0);
  struct Case {
    std::string query;
    std::function<void(Options&)> opts;
    std::string want;
  };
  const Case cases[] = {
      {"index=intel | ioc src_ip", [](Options& o) { o.Intel = nullptr; },
       "ioc needs threat intelligence indicators, and none are loaded; an administrator adds a feed on "
       "the Threat Intel page"},
      {"index=intel | ioc src_ip",
       [](Options& o) { o.Intel = []() -> base::Result<IntelDef> { return base::Fail("intel store: gone"); }; },
       "intel store: gone"},
      {"index=intel | ioc",
       [](Options& o) {
         // The query names no field and the definition offers none, so there is nothing to match.
         // The edit is made on a local copy and leaves the fixture as it was for the other cases.
         o.Intel = [] {
           IntelDef d = testing::FixtureIntel();
           d.Fields.clear();
           return base::Result<IntelDef>(d);
         };
       },
       "ioc needs fields to match: name them (ioc src_ip dest_ip), or set the match fields on the Threat "
       "Intel page"},
  };
  for (const auto& c : cases) {
    Options o = IntelOptions();
    c.opts(o);
    Built got = Build(c.query, o);
    ASSERT_TRUE(got.err) << c.query;
    EXPECT_FALSE(base::Is(*got.err, ErrNotPushable));
    EXPECT_EQ(got.err->message(), c.want);
    // Nothing of the command is left behind.
    EXPECT_EQ(got.b.FinishWith(100, 0), plain);
  }
}

TEST(Ioc, Schema) {
  Built got = Build("index=intel | eval x_type=1 | ioc prefix=x_ src_ip");
  ASSERT_FALSE(got.err) << got.err->message();
  // The eval made x_type a number; the column that ioc writes under the same name replaces it, and
  // its kind with it.
  EXPECT_EQ(got.b.Schema().Lookup("x_type"), Kind::kString);
  EXPECT_EQ(got.b.Schema().Lookup("x_confidence"), Kind::kNumber);
  EXPECT_EQ(got.b.Schema().Names().back(), "x_ref");
  // ioc only adds fields to the rows, so they still count as events, unlike the rows baseline
  // returns.
  EXPECT_TRUE(got.b.Events());
  // Five levels: the next one reads t7 (t1 is the base, t2 the eval).
  EXPECT_NE(got.b.FinishWith(100, 0).find(") AS t7\n"), std::string::npos);
}

TEST(Ioc, FinishEnriched) {
  const std::string q = "index=intel | sort n";
  const std::string plain = Build(q).b.FinishWith(5, 0);
  Built got = Build(q);
  const std::string sql = got.b.FinishEnriched(5, 0);
  // FinishEnriched falls back to the plain text without an error, so equal texts here would mean
  // that no enrichment took place.
  ASSERT_NE(sql, plain);
  // The plain final query, limit and all, is the innermost part.
  EXPECT_NE(sql.find("\n                        LIMIT 5\n"), std::string::npos) << sql;
  // The order is stated again on the outermost level because SQL does not promise that a
  // subquery's order survives the levels around it. The columns after n settle ties, so the
  // enriched rows come in the same order as the plain ones.
  EXPECT_TRUE(sql.ends_with(testing::Numbers(
      ") AS t8\nORDER BY DORD(t8.`fields`.`n`) ASC NULLS LAST, t8.`_time` DESC, "
      "t8.`_raw` ASC, t8.`host` ASC, t8.`source` ASC, t8.`sourcetype` ASC, t8.`index` ASC")))
      << sql;
  // Read after the call on purpose: FinishEnriched itself adds the eleven fields to the builder's
  // schema. The size check guards the end() - 11 below.
  const auto& names = got.b.Schema().Names();
  ASSERT_GE(names.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 11, names.end()),
            (std::vector<std::string>{"ioc_value", "ioc_type", "ioc_field", "ioc_feeds", "ioc_confidence",
                                      "ioc_threat", "ioc_tags", "ioc_first_seen", "ioc_last_seen",
                                      "ioc_expires", "ioc_ref"}));

  // Whenever enrichment cannot run, the plain text, silently.
  struct Case {
    std::string name, query;
    std::function<void(Options&)> opts;
  };
  const Case cases[] = {
      {"rows are no longer events", "index=intel | stats count by host", [](Options&) {}},
      {"no resolver", q, [](Options& o) { o.Intel = nullptr; }},
      {"resolver fails", q,
       [](Options& o) { o.Intel = []() -> base::Result<IntelDef> { return base::Fail("down"); }; }},
      {"not automatic", q,
       [](Options& o) {
         o.Intel = [] {
           IntelDef d = testing::FixtureIntel();
           d.Auto = false;
           return base::Result<IntelDef>(d);
         };
       }},
      {"no fields", q,
       [](Options& o) {
         o.Intel = [] {
           IntelDef d = testing::FixtureIntel();
           d.Fields.clear();
           return base::Result<IntelDef>(d);
         };
       }},
      {"the second resolve fails", q,
       [](Options& o) {
         // The counter is shared, so copies of the resolver made along with the options count
         // together. The first call finds 0 and succeeds, the second finds 1 and fails, which
         // makes enrichment give up after it has already seen a good definition.
         auto calls = std::make_shared<int>(0);
         o.Intel = [calls]() -> base::Result<IntelDef> {
           if ((*calls)++ > 0) return base::Fail("down");
           return testing::FixtureIntel();
         };
       }},
  };
  for (const auto& c : cases) {
    Options o = IntelOptions();
    c.opts(o);
    const std::string want = Build(c.query, o).b.FinishWith(5, 7);
    // Fresh options, edited anew: a resolver that counts its calls must start from 0 here and not
    // carry on from the build that produced the expected text.
    Options o2 = IntelOptions();
    c.opts(o2);
    Built b = Build(c.query, o2);
    EXPECT_EQ(b.b.FinishEnriched(5, 7), want) << c.name;
  }
}

TEST(Baseline, Unquote) {
  // unq must undo q for names holding backticks and backslashes, and for the empty name.
  for (std::string name : {"user", "a`b", "x\\y", "`", "", "a\\`b"}) EXPECT_EQ(unq(q(name)), name) << name;
  // Text that is not enclosed in a pair of backticks comes back unchanged. A lone backtick both
  // starts and ends with one but is no pair.
  for (std::string text : {"user", "`user", "user`", "'x'", "`"}) EXPECT_EQ(unq(text), text) << text;
}

TEST(Baseline, EntityKey) {
  // Each field goes through toString so that fields of different types can share one array. The
  // separator keeps ('a', 'bc') and ('ab', 'c') apart, and suppressed keys have to be written with
  // the same character.
  EXPECT_EQ(BaselineEntityKey({"`user`", "t1.`host`"}),
            "arrayStringConcat([toString(`user`), toString(t1.`host`)], char(31))");
}

TEST(Baseline, ModelBuckets) {
  const absl::Time at = absl::FromUnixSeconds(1712530800);  // 2024-04-07T23:00:00Z, a Sunday
  auto buckets = [](absl::Time from, absl::Time to, absl::Duration d) {
    return modelBuckets(from, to, absl::ToChronoNanoseconds(d), absl::UTCTimeZone());
  };
  // Each tuple holds the bucket's start in milliseconds, the hour of the week counted from Monday
  // 00:00, the hour of the day, and 1 when the range covers the bucket only in part. Sunday 23:00
  // is 6 * 24 + 23 = 167.
  auto edges = buckets(at, at + absl::Hours(1), absl::Minutes(5));
  ASSERT_TRUE(edges);
  ASSERT_EQ(edges->size(), 12u);
  EXPECT_EQ(edges->front(), "(1712530800000, toUInt16(167), toUInt16(23), 0)");
  EXPECT_EQ(edges->back(), "(1712534100000, toUInt16(167), toUInt16(23), 0)");
  // From 22:57 to 23:57 the buckets still start on multiples of five minutes, so the first starts
  // at 22:55, in hour 166, and the last at 23:55. Both are cut by the range and flagged 1, and
  // there are 13 instead of 12.
  auto off = buckets(at - absl::Minutes(3), at + absl::Minutes(57), absl::Minutes(5));
  ASSERT_TRUE(off);
  ASSERT_EQ(off->size(), 13u);
  EXPECT_EQ(off->front(), "(1712530500000, toUInt16(166), toUInt16(22), 1)");
  EXPECT_EQ(off->back(), "(1712534100000, toUInt16(167), toUInt16(23), 1)");
  EXPECT_EQ((*off)[1], "(1712530800000, toUInt16(167), toUInt16(23), 0)");

  // Days start at midnight; the week key is the weekday, Monday 0.
  const absl::Time monday = absl::FromUnixSeconds(1712534400);  // 2024-04-08T00:00:00Z
  auto week = buckets(monday, monday + absl::Hours(24 * 7), absl::Hours(24));
  ASSERT_TRUE(week);
  ASSERT_EQ(week->size(), 7u);
  for (int i = 0; i < 7; i++) {
    EXPECT_EQ((*week)[i], fmt::format("({}, toUInt16({}), toUInt16(0), 0)",
                                      absl::ToUnixMillis(monday + absl::Hours(24 * i)), i));
  }
  // Seven days from Monday 06:00 touch eight calendar days. The first bucket starts at midnight,
  // before the range does, and is flagged as partial.
  auto week_off = buckets(monday + absl::Hours(6), monday + absl::Hours(24 * 7 + 6), absl::Hours(24));
  ASSERT_TRUE(week_off);
  ASSERT_EQ(week_off->size(), 8u);
  EXPECT_EQ(week_off->front(), fmt::format("({}, toUInt16(0), toUInt16(0), 1)", absl::ToUnixMillis(monday)));

  // The limit is inclusive: 1,000 buckets pass and 1,001 are refused.
  auto thousand = buckets(at, at + absl::Minutes(1000), absl::Minutes(1));
  ASSERT_TRUE(thousand);
  EXPECT_EQ(thousand->size(), 1000u);
  auto more = buckets(at, at + absl::Minutes(1001), absl::Minutes(1));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message(), "baseline model= compares at most 1,000 buckets; narrow the time range");
  // An empty range is no error at this level; Push turns the empty list into its own message, as
  // the end of the Errors test shows.
  auto none = buckets(at, at, absl::Minutes(5));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Baseline, Errors) {
  // Wraps an edit into an options hook whose resolver hands out an edited copy of the named
  // fixture model. The edit is captured by value because the resolver runs later, during Push. The
  // name must exist in the fixture, as at() throws otherwise.
  auto model = [](auto edit) {
    return [edit](Options& o) {
      o.Baselines = [edit](std::string_view name) -> base::Result<BaselineDef> {
        BaselineDef d = testing::FixtureModels().at(std::string(name));
        edit(d);
        return d;
      };
    };
  };
  struct Case {
    std::string query;
    std::function<void(Options&)> opts;
    std::string want;
  };
  const std::string inf = "+Inf is not a number a search can use";
  // The third query still has a _time column, but eval has made it a number, and that is refused
  // like a missing one. Six weeks of hourly buckets are 42 * 24 = 1008, just over the limit, while
  // the fixture's five weeks make 840.
  const Case cases[] = {
      {"index=bl | table user | baseline count by user", nullptr,
       "baseline needs the _time field: put it before stats, table and the like"},
      {"index=bl | stats count by user | baseline count by user", nullptr,
       "baseline needs the _time field: put it before stats, table and the like"},
      {"index=bl | eval _time=1 | baseline count by user", nullptr,
       "baseline needs the _time field: put it before stats, table and the like"},
      {"index=bl | baseline model=band-rule", [](Options& o) { o.Baselines = nullptr; },
       "baseline model= reads an Unusual activity alert's baseline, which this engine does not keep"},
      {"index=bl | baseline model=nosuch", nullptr, "baseline model=nosuch: no Unusual activity alert has that id"},
      {"index=bl | baseline model=band-rule", model([](BaselineDef& d) { d.Span = "7m"; }),
       "baseline span 7m: a span under an hour must divide an hour (1m, 5m, 10m, 15m, 30m)"},
      {"index=bl | baseline model=band-rule",
       model([](BaselineDef& d) { d.Thresholds.Threshold = std::numeric_limits<double>::infinity(); }),
       "baseline threshold: " + inf},
      {"index=bl | baseline model=band-rule",
       model([](BaselineDef& d) {
         d.Thresholds.MinVolume = std::numeric_limits<double>::infinity();
         d.Thresholds.HasVolume = true;
       }),
       "baseline min_volume: " + inf},
      {"index=bl | baseline model=band-rule",
       model([](BaselineDef& d) { d.Thresholds.Factor = std::numeric_limits<double>::infinity(); }),
       "baseline factor: " + inf},
      {"index=bl | baseline model=band-rule", model([](BaselineDef& d) { d.Agg.Func = "sum"; }),
       "baseline: sum needs a field"},
      // Six weeks of hours.
      {"index=bl | baseline model=band-rule",
       [](Options& o) { o.Earliest = o.Latest - absl::Hours(24 * 42); },
       "baseline model= compares at most 1,000 buckets; narrow the time range"},
      {"index=bl | baseline model=new-old", nullptr,
       "baseline model=new-old: its baseline was built up to 2024-03-11T00:00:00Z, before this search's "
       "range starts; it is built again on its schedule, or with Build now on the Unusual activity page"},
  };
  for (const auto& c : cases) {
    Options o = IntelOptions();
    // Calling an empty std::function throws, and the cases with nullptr run on the plain fixture
    // options.
    if (c.opts) c.opts(o);
    // new-old's build ends on day 7: the range starts after it.
    if (c.query.ends_with("new-old")) o.Earliest = testing::FixtureDay(8);
    // The query cut off before its baseline command, built under the same edited options: a
    // changed time range alters the text of the base search too.
    const std::string plain = [&] {
      Built b = Build(c.query.substr(0, c.query.find(" | baseline")), o);
      return b.b.FinishWith(100, 0);
    }();
    Built got = Build(c.query, o);
    ASSERT_TRUE(got.err) << c.query;
    EXPECT_FALSE(base::Is(*got.err, ErrNotPushable)) << c.query;
    EXPECT_EQ(got.err->message(), c.want) << c.query;
    if (!c.query.starts_with("index=bl | baseline")) continue;
    // Refused before any SQL.
    EXPECT_EQ(got.b.FinishWith(100, 0), plain) << c.query;
  }
  // A range that holds no bucket (Base itself refuses an empty one).
  auto p = spl::Parse("index=bl | baseline model=band-rule");
  Builder b = New(IntelOptions());
  ASSERT_TRUE(b.Base(dynamic_cast<const spl::SearchCmd&>(*p->Commands[0])));
  // Narrowed after Base has accepted the range, which shows that Push takes its range from the
  // builder and not from the options.
  b.earliest_ = b.latest_;
  auto st = b.Push(*p->Commands[1]);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "baseline model=: the time range holds no bucket");
}

TEST(Baseline, Outputs) {
  struct Case {
    std::string query, schema;
  };
  // Columns are compared by name, kind and order. A stored model gives the same columns as the
  // live form of its mode, so later commands work on either. summary=true gives the rows a model
  // is filled from: season and key for a band, plain values for new and rare.
  const Case cases[] = {
      {"index=bl | baseline count by user host",
       "user:string host:string _time:time count:number expected:number spread:number lower:number "
       "upper:number score:number direction:string unusual:bool state:string samples:number "
       "first_seen:time reason:string"},
      {"index=bl | baseline model=band-rule",
       "user:string _time:time count:number expected:number spread:number lower:number upper:number "
       "score:number direction:string unusual:bool state:string samples:number first_seen:time "
       "reason:string"},
      {"index=bl | baseline sum(n) by user summary=true",
       "user:string season:string key:number expected:number mad:number samples:number first_seen:time "
       "last_seen:time total:number entities:number rank:number"},
      {"index=bl | baseline new country by user",
       "user:string country:string _time:time last_seen:time count:number entity_first_seen:time "
       "unusual:bool state:string reason:string"},
      {"index=bl | baseline model=rare-rule",
       "user:string country:string _time:time last_seen:time count:number entities:number unusual:bool "
       "state:string reason:string"},
      {"index=bl | baseline rare country by user summary=true",
       "user:string country:string first_seen:time last_seen:time count:number entities:number rank:number"},
  };
  for (const auto& c : cases) {
    Built got = Build(c.query);
    ASSERT_FALSE(got.err) << c.query << ": " << got.err->message();
    EXPECT_EQ(got.b.Schema().String(), c.schema) << c.query;
    // Each output row describes a bucket or a value, not an event, so FinishEnriched would leave
    // such a search as it is.
    EXPECT_FALSE(got.b.Events()) << c.query;
  }
}

}  // namespace
}  // namespace orvanel::chsql
