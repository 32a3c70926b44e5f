/*
 * Checks the path from a correlation's raw result rows to the text people read, and the counting
 * of held matches. Window bounds go through epoch into correlationRows, whose output then feeds
 * correlationMessage; the summary and the events search are also called on their own. The hold
 * tests carry one State through addHeld, takeHeld and takeHeldFiring, so a result depends on the
 * rows given in earlier calls and the order of the steps matters.
 */
#include "internal/saved/correlation.h"

#include <gtest/gtest.h>

namespace orvanel::saved {
namespace {

json::Value num(const char* t) { return json::Value::Number(t); }

// Numbers and numeric strings read alike and round to the nearest millisecond: .9996 carries into
// the next second, .0004 drops away. Zero, negative zero, negatives, values too large for the
// range, booleans and other text give no time, so a caller can tell an unreadable bound from a
// real one.
TEST(Correlation, Epoch) {
  struct Case {
    json::Value v;
    int64_t ms;  // -1: does not read
  } cases[] = {
      {num("1714557899.5"), 1714557899500},
      {num("1714557899.9996"), 1714557900000},
      {num("1714557899.0004"), 1714557899000},
      {json::Value("1714557899.25"), 1714557899250},
      {num("1714557899"), 1714557899000},
      {num("1e400"), -1},
      {json::Value("1e400"), -1},
      {num("-0"), -1},
      {json::Value("-0"), -1},
      {num("0"), -1},
      {num("-5"), -1},
      {json::Value("NaN"), -1},
      {json::Value("9223372036854775808"), -1},
      {num("9223372036854775808"), -1},
      {json::Value(true), -1},
      {json::Value("soon"), -1},
      {json::Value(""), -1},
      {json::Value(nullptr), -1},
  };
  for (const auto& c : cases) {
    auto t = epoch(&c.v);
    if (c.ms < 0) {
      EXPECT_FALSE(t.has_value()) << json::Encode(c.v);
    } else {
      ASSERT_TRUE(t.has_value()) << json::Encode(c.v);
      EXPECT_EQ(absl::ToUnixMillis(*t), c.ms) << json::Encode(c.v);
    }
  }
  // A null pointer is an accepted argument and gives no time, as an unreadable value does.
  EXPECT_FALSE(epoch(nullptr).has_value());
}

// The type is the one thing that varies, so differences between the expected texts come from the
// type alone.
Search correlated(std::string type = "event_count") {
  Search s;
  s.ID = "c";
  s.Correlation = Correlation{.Type = std::move(type), .GroupBy = {"user", "src"}, .Metric = "n", .Timespan = "5m",
                              .Events = "index=_audit action=login"};
  return s;
}

TEST(Correlation, Rows) {
  Search s = correlated();
  Result r;
  // Count is 3 though two rows follow. The message further down says 2 groups, so it goes by the
  // rows.
  r.Count = 3;
  r.Columns = {"user", "src", "n", "window_start", "window_end", "window"};
  // The first row has readable bounds and a quote inside a group value; the second has no group
  // fields and two bounds that epoch refuses.
  r.Rows = {{{"user", json::Value("root")}, {"src", json::Value("a \"b\"")}, {"n", num("12")},
             {"window_start", num("1714557600")}, {"window_end", num("1714557899.5")}},
            {{"n", num("1")}, {"window_start", num("0")}, {"window_end", json::Value("later")}}};
  // The base URL ends in two slashes, yet the expected link has just one before the "#".
  Result out = correlationRows(s, r, "https://orvanel.test//");
  EXPECT_EQ(out.Columns, (std::vector<std::string>{"user", "src", "n", "window_start", "window_end", "window",
                                                    "correlation", "events_link"}));
  const Row& a = out.Rows[0];
  EXPECT_EQ(a.at("window_start"), json::Value("2024-05-01T10:00:00Z"));
  // The half second is cut for display, while the link's latest moves up to 10:05:00, so that
  // events in the last half second stay inside the linked range.
  EXPECT_EQ(a.at("window_end"), json::Value("2024-05-01T10:04:59Z"));
  EXPECT_EQ(a.at("window"), json::Value("5m"));
  EXPECT_EQ(a.at("correlation"), json::Value("12 matching events within 5m, 2024-05-01 10:00:00 to 10:04:59 UTC"));
  // The group fields follow the events search in GroupBy order. Quotes inside a value get a
  // backslash before the URL encoding, hence %5C%22, and blanks become "+".
  EXPECT_EQ(a.at("events_link"),
            json::Value("https://orvanel.test/#earliest=2024-05-01T10%3A00%3A00Z&latest=2024-05-01T10%3A05%3A00Z&q="
                        "index%3D_audit+action%3Dlogin+%7C+search+user%3D%22root%22+src%3D%22a+%5C%22b%5C%22%22"));
  const Row& b = out.Rows[1];
  // Bounds that do not read keep their raw values; the summary then leaves out the span and the
  // row gets no link.
  EXPECT_EQ(b.at("window_start"), num("0"));
  EXPECT_EQ(b.at("window_end"), json::Value("later"));
  EXPECT_EQ(b.at("correlation"), json::Value("1 matching event within 5m"));
  EXPECT_EQ(b.count("events_link"), 0u);
  // The rows the search returned stay as they were.
  EXPECT_EQ(r.Rows[0].at("window_end"), num("1714557899.5"));

  // Without a base URL the link column itself is left out, not just its cells.
  Result plain = correlationRows(s, r, "");
  EXPECT_EQ(plain.Columns.back(), "correlation");
  EXPECT_EQ(plain.Rows[0].count("events_link"), 0u);
  // With several rows the message spells out the first and lets "..." stand for the rest; with one
  // row the count in front goes too.
  EXPECT_EQ(correlationMessage(s, out),
            "2 groups crossed the threshold; user=root src=a \"b\": 12 matching events within 5m, 2024-05-01 "
            "10:00:00 to 10:04:59 UTC, ...");
  out.Rows.pop_back();
  EXPECT_EQ(correlationMessage(s, out),
            "user=root src=a \"b\": 12 matching events within 5m, 2024-05-01 10:00:00 to 10:04:59 UTC");
  EXPECT_EQ(correlationMessage(s, Result{}), "no group crossed the threshold");
}

TEST(Correlation, SummaryAndEvents) {
  json::Value three = num("3");
  base::Time z = base::kZeroTime;
  // The bounds flag is false, so the zero times passed here do not show in the text. The temporary
  // search lives until the call has returned.
  EXPECT_EQ(correlationSummary(*correlated("value_count").Correlation, &three, z, z, false),
            "3 distinct values within 5m");
  EXPECT_EQ(correlationSummary(*correlated("temporal").Correlation, &three, z, z, false), "3 of the rules within 5m");
  // A type without wording of its own reads like event_count, and a missing metric prints as
  // <nil>.
  EXPECT_EQ(correlationSummary(*correlated("other").Correlation, nullptr, z, z, false),
            "<nil> matching events within 5m");
  Correlation c = *correlated().Correlation;
  // Neither a null group value nor an absent one adds a condition, so the events search comes back
  // unchanged.
  EXPECT_EQ(CorrelationEvents(c, Row{{"user", json::Value(nullptr)}}), "index=_audit action=login");
  c.GroupBy.clear();
  EXPECT_EQ(CorrelationEvents(c, Row{{"user", json::Value("x")}}), "index=_audit action=login");
}

TEST(Correlation, Holds) {
  // The extra 456 microseconds show that Since is kept to the millisecond.
  base::Time t0 = absl::FromUnixMillis(1714557600123) + absl::Microseconds(456);
  State st;
  // Half open: rows(0, 3) holds n = 0, 1, 2.
  auto rows = [](int from, int to) {
    std::vector<Row> out;
    for (int i = from; i < to; ++i) out.push_back(Row{{"n", json::Value(i)}});
    return out;
  };
  EXPECT_EQ(addHeld(st, "", rows(0, 3), 3, t0), 3);
  // Rows 0 to 2 were in the run before, so 3 to 6 are new: 4 counted, 3 + 4 = 7 in the hold.
  EXPECT_EQ(addHeld(st, "", rows(0, 7), 7, t0 + absl::Minutes(5)), 4);  // three of them held before
  EXPECT_EQ(addHeld(st, "src=1", {}, 1, t0), 1);  // a count without rows counts whole
  // Checked before the lookups below, since operator[] on the map would add a missing key.
  ASSERT_EQ(st.Held.size(), 2u);
  EXPECT_EQ(st.Held[""].Matches, 7);
  EXPECT_EQ(st.Held[""].Runs, 2);
  EXPECT_EQ(st.Held[""].Since, absl::FromUnixMillis(1714557600123));
  EXPECT_EQ(heldText(st.Held[""]), "7 matches in 2 runs held by the suppression window since 2024-05-01 10:00:00 UTC");
  EXPECT_EQ(heldText(Held{.Matches = 1, .Runs = 1, .Since = t0}),
            "1 match in 1 run held by the suppression window since 2024-05-01 10:00:00 UTC");
  // A hold without matches gives no text, however many runs it had.
  EXPECT_EQ(heldText(Held{.Matches = 0, .Runs = 3}), "");
  EXPECT_EQ(heldText(std::nullopt), "");
  auto h = takeHeld(st, "src=1");
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(takeHeld(st, "src=1").has_value());
  takeHeld(st, "");
  EXPECT_TRUE(st.Held.empty());
  auto doc = json::Marshal(st);
  ASSERT_TRUE(doc.has_value());
  // An empty map of holds is left out of the stored document.
  EXPECT_EQ(doc->find("\"held\""), std::string::npos);

  // A run that fires ends the hold and keeps its rows' prints: the next held
  // run counts only what that firing had not reported, "5" apart from 5.
  addHeld(st, "", rows(0, 2), 2, t0);
  auto fired = takeHeldFiring(st, "", rows(0, 3), t0 + absl::Minutes(10));
  ASSERT_TRUE(fired.has_value());
  // The two matches are those held before the firing; the firing's own three rows are not added to
  // them.
  EXPECT_EQ(fired->Matches, 2);
  EXPECT_EQ(fired->Seen, "");
  // Rows 1 and 2 were in the firing, so just 3 and 4 count.
  EXPECT_EQ(addHeld(st, "", rows(1, 5), 4, t0 + absl::Minutes(15)), 2);
  // The number 4 was in the run just before; the text "4" still counts as new because a print
  // tells the types apart.
  std::vector<Row> text{Row{{"n", json::Value("4")}}};
  EXPECT_EQ(addHeld(st, "", text, 1, t0 + absl::Minutes(20)), 1);
  // The new hold dates from its first held run at 15 minutes, not from the firing at 10.
  EXPECT_EQ(st.Held[""].Since, absl::FromUnixMillis(absl::ToUnixMillis(t0 + absl::Minutes(15))));
  EXPECT_FALSE(takeHeldFiring(st, "x", {}, t0).has_value());
  EXPECT_FALSE(st.Held.contains("x")) << "a firing without rows keeps nothing";
}

TEST(Correlation, PruneHolds) {
  base::Time now = absl::FromUnixSeconds(1714557600);
  State st;
  st.Held["old"] = Held{.Matches = 1, .Runs = 1, .Since = now - absl::Hours(24 * 7) - absl::Seconds(1)};
  st.Held["edge"] = Held{.Matches = 1, .Runs = 1, .Since = now - absl::Hours(24 * 7)};
  // Adding a hold also prunes: "old" is a second past seven days and goes, "edge" is exactly seven
  // days old and stays.
  addHeld(st, "new", {}, 1, now);
  EXPECT_EQ(st.Held.count("old"), 0u);
  EXPECT_EQ(st.Held.count("edge"), 1u);

  State many;
  for (int i = 0; i < 1000; i++) {
    // The ages run from 1000 minutes down to 1, well under seven days, so what goes below goes by
    // the limit on the number of holds.
    many.Held["g" + std::to_string(i)] = Held{.Matches = 1, .Runs = 1, .Since = now - absl::Minutes(1000 - i)};
  }
  // This hold would be number 1001, so the oldest, g0, makes room.
  addHeld(many, "g1000", {}, 1, now);
  EXPECT_EQ(many.Held.size(), 1000u);
  EXPECT_EQ(many.Held.count("g0"), 0u);
  EXPECT_EQ(many.Held.count("g1"), 1u);
  EXPECT_EQ(many.Held.count("g1000"), 1u);
}

}  // namespace
}  // namespace orvanel::saved
