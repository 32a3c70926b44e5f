/*
 * Checks time bucketing directly, then through whole commands run over small in-memory tables. The
 * direct tests compare formatted instants, on both sides of the origins and across clock changes.
 * The command tests build a step, hand it a table and compare cells or the exact error message,
 * including the cases where the kind of a field comes from outside the rows.
 */
#include "internal/exec/span.h"

#include <gtest/gtest.h>

#include "internal/exec/steps.h"
#include "internal/exec/testing_test.h"

namespace orvanel::exec {
namespace {

// Loads from the time zone database, so the tests need one that has these names. A failed load is
// recorded but does not stop the test.
absl::TimeZone Zone(const std::string& name) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(name, &tz)) << name;
  return tz;
}

base::Time T(const std::string& rfc3339) {
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, rfc3339, &t, &err)) << rfc3339 << err;
  return t;
}

// Prints whole seconds and a numeric offset, so UTC shows as +00:00 and not Z; a fraction of a
// second would not show up in a comparison.
std::string S(base::Time t, absl::TimeZone tz = absl::UTCTimeZone()) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", t, tz);
}

// The result is dereferenced unchecked, so pass only spans that parse.
spl::Span Sp(const std::string& text) { return *spl::ParseSpan(text); }

TEST(Buckets, UTC) {
  struct Case {
    std::string span, at, want;
  };
  // 1w and 7d differ on purpose: weeks count from a Monday, 7d from the epoch, a Thursday. For 2y,
  // 2025 is 55 years after 1970, which floors to 54 and gives 2024.
  const Case cases[] = {
      {"1h", "2024-05-20T07:59:59.999Z", "2024-05-20T07:00:00+00:00"},
      {"1h", "2024-05-20T08:00:00Z", "2024-05-20T08:00:00+00:00"},
      {"1w", "2024-05-22T10:00:00Z", "2024-05-20T00:00:00+00:00"},   // a Monday
      {"7d", "2024-05-22T10:00:00Z", "2024-05-16T00:00:00+00:00"},   // a Thursday
      {"1q", "2024-05-20T10:00:00Z", "2024-04-01T00:00:00+00:00"},
      {"1y", "2024-05-20T10:00:00Z", "2024-01-01T00:00:00+00:00"},
      {"2y", "2025-03-01T10:00:00Z", "2024-01-01T00:00:00+00:00"},
      {"5m", "2024-05-20T10:07:00Z", "2024-05-20T10:05:00+00:00"},
      // Before the origins: floored to the start of the bucket.
      {"1h", "1969-12-31T23:30:00Z", "1969-12-31T23:00:00+00:00"},
      {"1w", "1970-01-01T00:00:00Z", "1969-12-29T00:00:00+00:00"},
      {"1q", "1969-12-15T00:00:00Z", "1969-10-01T00:00:00+00:00"},
      {"1y", "1900-06-01T00:00:00Z", "1900-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S(bucket(Sp(c.span), T(c.at))), c.want) << c.span << " " << c.at;
    // No zone must give the same answer as plain UTC bucketing.
    EXPECT_EQ(S(bucketIn(Sp(c.span), T(c.at), std::nullopt)), c.want) << c.span << " " << c.at;
  }
}

TEST(Buckets, Zones) {
  const absl::TimeZone kolkata = Zone("Asia/Kolkata"), berlin = Zone("Europe/Berlin");
  // Hours stay aligned to UTC (hh:30 in +05:30); days start at local midnight.
  EXPECT_EQ(S(bucketIn(Sp("1h"), T("2024-05-20T10:10:00+05:30"), kolkata), kolkata),
            "2024-05-20T09:30:00+05:30");
  // 03:10 in Kolkata is still 21:40 of the 19th in UTC, so bucketing the instant itself would give
  // the wrong day.
  EXPECT_EQ(S(bucketIn(Sp("1d"), T("2024-05-20T03:10:00+05:30"), kolkata), kolkata),
            "2024-05-20T00:00:00+05:30");
  EXPECT_EQ(S(bucketIn(Sp("1w"), T("2024-05-22T03:10:00+02:00"), berlin), berlin),
            "2024-05-20T00:00:00+02:00");
  // The time lies in summer time and the start of its month in winter time, so the offset must be
  // taken anew for the result.
  EXPECT_EQ(S(bucketIn(Sp("1mon"), T("2024-03-31T23:30:00+02:00"), berlin), berlin),
            "2024-03-01T00:00:00+01:00");
  // Days across the spring and autumn changes are 23 and 25 hours long.
  base::Time mar30 = bucketIn(Sp("1d"), T("2024-03-30T12:00:00+01:00"), berlin);
  base::Time mar31 = nextIn(Sp("1d"), mar30, berlin);
  EXPECT_EQ(S(mar31, berlin), "2024-03-31T00:00:00+01:00");
  // The clock goes forward on 31 March, so adding a fixed 24 hours would land at 01:00 on 1 April.
  EXPECT_EQ(nextIn(Sp("1d"), mar31, berlin) - mar31, absl::Hours(23));
  // Noon is already past the autumn change, but the bucket must start at the midnight before it,
  // still at +02:00.
  base::Time oct27 = bucketIn(Sp("1d"), T("2024-10-27T12:00:00+01:00"), berlin);
  EXPECT_EQ(nextIn(Sp("1d"), oct27, berlin) - oct27, absl::Hours(25));
  EXPECT_EQ(S(nextIn(Sp("1mon"), T("2024-01-01T00:00:00+01:00"), berlin), berlin),
            "2024-02-01T00:00:00+01:00");
  // next() only steps: 1 November is no quarter start, and the result is three months later, not
  // aligned.
  EXPECT_EQ(S(next(Sp("1q"), T("2024-11-01T00:00:00Z"))), "2025-02-01T00:00:00+00:00");
  EXPECT_EQ(S(next(Sp("2h"), T("2024-11-01T00:00:00Z"))), "2024-11-01T02:00:00+00:00");
  // Hours are elapsed time even in a zone, so the step is one real hour on the day of the change
  // too.
  EXPECT_EQ(nextIn(Sp("1h"), T("2024-10-27T01:00:00+02:00"), berlin) - T("2024-10-27T01:00:00+02:00"),
            absl::Hours(1));
}

// One row per value, each with a single entry; a null value still makes a row that has the field.
Table Numbers(std::initializer_list<Value> vs, const std::string& field = "n") {
  Table t;
  t.Columns = {field};
  for (const Value& v : vs) t.Rows.push_back(Row{{field, v}});
  return t;
}

TEST(Bin, NumbersAndTimes) {
  // Numbers floor to a multiple of the span, so -3 goes down to -10, not up to 0. Numeric text
  // counts as a number, other text becomes null.
  Table out = testing::Apply("x | bin n span=10",
                             Numbers({Value(int64_t{7}), Value(15.0), Value("-3"), Value("abc")}));
  EXPECT_EQ(out.Rows[0].Get("n"), Value(0.0));
  EXPECT_EQ(out.Rows[1].Get("n"), Value(10.0));
  EXPECT_EQ(out.Rows[2].Get("n"), Value(-10.0));
  EXPECT_TRUE(out.Rows[3].Get("n").is_null());
  // A zero span is no error; it answers NaN.
  out = testing::Apply("x | bin n span=0", Numbers({Value(int64_t{7})}));
  EXPECT_TRUE(std::isnan(out.Rows[0].Get("n").number()));

  Env env;
  env.Loc = Zone("Asia/Kolkata");
  out = testing::Apply("x | bin _time span=1d as day",
                       Numbers({Value(T("2024-05-20T03:10:00+05:30")), Value("x")}, "_time"), env);
  // With "as", the result goes to a column of its own and the source column stays.
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"_time", "day"}));
  EXPECT_EQ(S(out.Rows[0].Get("day").time(), *env.Loc), "2024-05-20T00:00:00+05:30");
  // Has and Get are both checked: a value that is no time leaves a null entry, not a missing one.
  EXPECT_TRUE(out.Rows[1].Has("day"));
  EXPECT_TRUE(out.Rows[1].Get("day").is_null());

  struct Case {
    std::string cmd;
    Table t;
    std::string msg;
  };
  // The same command can fail or work by the cell's kind: span=10 suits numbers but is refused for
  // a time, and 1h the reverse.
  Case cases[] = {
      {"x | bin other span=1h", Numbers({Value(int64_t{1})}), "bin: field other does not exist"},
      {"x | bin n span=1h", Numbers({Value(int64_t{1})}),
       "bin: a time span needs a time field, and n is not one"},
      {"x | bin n span=10", Numbers({Value(T("2024-05-20T03:10:00Z"))}), "bin: bad span \"10\""},
      {"x | bin n span=5x", Numbers({Value(T("2024-05-20T03:10:00Z"))}), "bin: unknown span unit \"x\""},
  };
  for (auto& c : cases) {
    auto step = FromCommand(*testing::Command(c.cmd), Env{});
    // Moves the table out of the case, so each case can run only once.
    auto r = (*step)->Apply(base::Context::Background(), std::move(c.t));
    ASSERT_FALSE(r) << c.cmd;
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

// Where no row tells a field's kind, bin, search and rate take the kind the
// SQL gives it, so they fail alike whether or not rows come; absent, no
// events still have their _time a time.
TEST(Bin, KindsWhereNoRowTells) {
  // An empty function, which says that no kinds are known at all; unknown below can be called but
  // has no answer for the field.
  const TimeKind none;
  const TimeKind time = [](std::string_view) { return std::optional<bool>(true); };
  const TimeKind number = [](std::string_view) { return std::optional<bool>(false); };
  const TimeKind unknown = [](std::string_view) { return std::optional<bool>(); };
  Table events = Numbers({}, "_time");
  // Marks the table as events, which makes _time a time where neither rows nor kinds say
  // otherwise.
  events.Events = true;
  struct Case {
    std::string cmd;
    // A reference, so the TimeKind objects above must outlive the cases.
    const TimeKind& kinds;
    Table t;
    std::string msg;  // empty: answers
  };
  // The search cases have no rows except in the last one, so their errors come from the check of
  // the terms, not from a cell. There the integer 7 would compare without complaint, and the given
  // kind still refuses it. In the NOT case k is named because this kind calls every field a time
  // and k stands first.
  Case cases[] = {
      {"x | bin _time span=1m", none, events, ""},
      {"x | bin _time span=1m", unknown, events, ""},
      {"x | bin _time span=1m", time, events, ""},
      {"x | bin _time span=1m", number, events, "bin: a time span needs a time field, and _time is not one"},
      {"x | bin _time span=10", none, events, "bin: bad span \"10\""},
      {"x | bin _time span=10", number, events, ""},
      {"x | bin t span=1m", none, Numbers({}, "t"), "bin: a time span needs a time field, and t is not one"},
      {"x | bin t span=1m", time, Numbers({}, "t"), ""},
      {"x | chart count over _time span=1m", number, events,
       "chart: bin: a time span needs a time field, and _time is not one"},
      {"x | chart count over t span=1m", time, Numbers({}, "t"), ""},
      {"x | search _time>5", none, events, ""},
      {"x | search _time>5", number, events, ""},
      {"x | search _time=5", time, events, ""},
      {"x | search _time>5", time, events,
       "comparing _time in search is not supported; use earliest= and latest="},
      {"x | search k=1 AND NOT (a=1 OR _time<=5)", time, events,
       "comparing _time in search is not supported; use earliest= and latest="},
      {"x | search NOT (k>1 OR _time<5)", time, events,
       "comparing k in search is not supported; use earliest= and latest="},
      {"x | stats rate(n)", number, events, "rate needs the _time field"},
      {"x | eventstats count, rate(n) AS r by host", number, events, "rate needs the _time field"},
      {"x | streamstats rate(n)", number, events, "rate needs the _time field"},
      {"x | chart rate(n) over host", number, events, "rate needs the _time field"},
      {"x | stats rate(n)", time, events, ""},
      {"x | stats rate(n)", none, events, ""},
      {"x | stats count", number, events, ""},
      // Rows of one kind beside the SQL's other: the SQL's.
      {"x | bin n span=1m", number, Numbers({Value(T("2024-05-20T03:10:00Z"))}),
       "bin: a time span needs a time field, and n is not one"},
      {"x | search _time>5", time, Numbers({Value(int64_t{7})}, "_time"),
       "comparing _time in search is not supported; use earliest= and latest="},
  };
  for (auto& c : cases) {
    auto step = FromCommand(*testing::Command(c.cmd), Env{});
    // Building the step must succeed in every case; the errors expected here belong to Apply.
    ASSERT_TRUE(step) << c.cmd;
    (*step)->TakeKinds(c.kinds);
    auto r = (*step)->Apply(base::Context::Background(), std::move(c.t));
    // Success is written as an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(r ? "" : r.error().message(), c.msg) << c.cmd;
  }
}

TEST(Bin, ChartBins) {
  Table t = Numbers({});
  // The values 3 to 87 need only nine bins of width 10, from 0 to 80, which keeps within the limit
  // of 10.
  for (int i = 3; i <= 87; i++) t.Rows.push_back(Row{{"n", Value(int64_t{i})}});
  auto out = chartBins(base::Context::Background(), std::move(t), "n", 10, nullptr);
  EXPECT_EQ(out->Rows.front().Get("n"), Value(0.0));
  EXPECT_EQ(out->Rows.back().Get("n"), Value(80.0));
  out = chartBins(base::Context::Background(), Numbers({Value(0.12), Value(0.95), Value()}), "n", 10,
                  nullptr);
  // Bins may be narrower than 1: 0.12 and 0.95 go down to tenths.
  EXPECT_EQ(out->Rows[0].Get("n"), Value(0.1));
  EXPECT_EQ(out->Rows[1].Get("n"), Value(0.9));
  // The null value neither upsets the choice of width nor loses its entry.
  EXPECT_TRUE(out->Rows[2].Has("n"));
  Env env;
  // One row has no spread to derive a width from, so the range is given here. The day holds 96
  // quarter hours, within the limit of 100, and 10:40 lies in the one starting at 10:30.
  env.Earliest = T("2024-05-20T00:00:00Z");
  env.Latest = T("2024-05-21T00:00:00Z");
  out = chartBins(base::Context::Background(), Numbers({Value(T("2024-05-20T10:40:00Z"))}, "_time"),
                  "_time", 100, &env);
  EXPECT_EQ(S(out->Rows[0].Get("_time").time()), "2024-05-20T10:30:00+00:00");
  // A field the table lacks is no error here: the rows come back unchanged.
  out = chartBins(base::Context::Background(), Numbers({Value(int64_t{1})}), "other", 10, nullptr);
  EXPECT_EQ(out->Rows[0].Get("n"), Value(int64_t{1}));
}

}  // namespace
}  // namespace orvanel::exec
