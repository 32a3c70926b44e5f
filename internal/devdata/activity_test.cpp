/*
 * Compares the helpers that shape one value or one event with exact results, then runs Activity
 * whole and looks for the stories it must contain. The tests measure from one fixed end, kEnd, and
 * Read walks a finished event list once to fill the Storylines tallies that the longer tests
 * assert. Overall volumes get lower bounds, while events planted at set minutes are checked
 * exactly.
 */
#include "internal/devdata/activity.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/devdata/internal_activity.h"

namespace orvanel::devdata {
namespace {

// A Wednesday, 10:00 UTC; the last day is Tuesday 10:00 to Wednesday 10:00.
const absl::Time kEnd = absl::FromCivil(absl::CivilHour(2026, 11, 18, 10), absl::UTCTimeZone());

absl::Time At(int y, int m, int d, int h) { return absl::FromCivil(absl::CivilHour(y, m, d, h), absl::UTCTimeZone()); }

// The 42 extra minutes must change nothing: bounds below are measured from kEnd, which holds as
// long as 10:42 is cut back to 10:00.
ActivityOptions Opts() {
  ActivityOptions o;
  o.End = kEnd + absl::Minutes(42);  // truncated to the hour
  return o;
}

// Gives an empty string when the field is absent, so Read can ask sign-ins and process events for
// the same names.
std::string Field(const Event& e, std::string_view name) {
  const json::Value* v = e.fields.Find(name);
  return v ? v->AsString() : "";
}

int HourOf(absl::Time t) { return absl::UTCTimeZone().At(t).cs.hour(); }

// The two 0.575 rows lie halfway between the night level 0.15 and the noon level 1.0.
TEST(Rhythm, DayAndWeek) {
  struct Case {
    absl::Time t;
    double level;
  } cases[] = {
      {At(2026, 11, 15, 3), 0.1},    // Sunday night: 0.15 × 0.35 is raised to 0.1
      {At(2026, 11, 18, 12), 1.0},   // weekday noon
      {At(2026, 11, 14, 12), 0.35},  // Saturday noon
      {At(2026, 11, 18, 8), 0.575},
      {At(2026, 11, 18, 16), 0.575},
      {At(2026, 11, 18, 22), 0.15},
  };
  for (const auto& c : cases) EXPECT_NEAR(rhythm(c.t), c.level, 1e-9) << absl::FormatTime(c.t);
}

// Noise of 0.25 around 10 spans 7.5 to 12.5. Rounding halves up lifts the low end to 8, and 2,000
// draws are enough for all five values to turn up.
TEST(Noisy, StaysWithinTheNoiseAndRoundsHalvesUp) {
  Rand r(3);
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(noisy(r, 10, 0.25));
  EXPECT_EQ(seen, (std::set<int64_t>{8, 9, 10, 11, 12}));
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(noisy(r, 10, 0), 10);
    EXPECT_EQ(noisy(r, 2.5, 0), 3);
    EXPECT_EQ(noisy(r, 0, 1), 0);
  }
}

TEST(Activity, SignInAndProcessForms) {
  Event a = authEvent2(At(2026, 11, 18, 3) + absl::Minutes(17), "alice", 0, "Brazil", "success");
  EXPECT_EQ(a.raw, "2026-11-18T03:17:00Z app=vpn action=success user=alice src_ip=198.51.100.23 country=\"Brazil\"");
  EXPECT_EQ(authEvent2(kEnd, "alice", 0, "United States", "failure").fields.Find("src_ip")->AsString(), "10.20.0.10");
  EXPECT_EQ(authEvent2(kEnd, "newhire", 99, "Canada", "success").fields.Find("src_ip")->AsString(),
            "10.24.99.109");
  EXPECT_EQ(authEvent2(kEnd, "bob", 1, "Canada", "success").index, "auth");

  // The text drops the fraction of 4,567 ms and shows :04, but the pid uses it: whole minutes
  // vanish modulo 30,000, leaving 4567 + 1000 = 5567.
  const absl::Time t = At(2026, 11, 18, 2) + absl::Minutes(23) + absl::Milliseconds(4567);
  Event p = procEvent(t, "db-02", "nc");
  EXPECT_EQ(p.raw, fmt::format("2026-11-18T02:23:04Z db-02 exec process=nc user=root pid={}",
                               absl::ToUnixMillis(t) % 30000 + 1000));
  EXPECT_EQ(procEvent(t, "web-01", "php-fpm").fields.Find("user")->AsString(), "www-data");
  EXPECT_EQ(p.fields.Find("pid")->AsInt64(), absl::ToUnixMillis(t) % 30000 + 1000);
}

TEST(Activity, DeterministicSortedAndInsideTheRange) {
  ActivityOptions o = Opts();
  o.Weeks = 1;
  auto a = Activity(o);
  auto b = Activity(o);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(eventRow(a[i]), eventRow(b[i])) << i;
    if (i > 0) {
      ASSERT_LE(a[i - 1].time, a[i].time) << i;
    }
  }
  EXPECT_GE(a.front().time, kEnd - absl::Hours(168));
  EXPECT_LT(a.back().time, kEnd);
  // Hour by hour gives the same events in the same order, and stops when
  // asked.
  size_t i = 0, differ = 0;
  // The callback's result decides whether another hour comes. i runs on across the hours as the
  // index into a, so an event with other content or in another place counts in differ. Past half
  // the list the callback returns false, and i must end short of the full size.
  ActivityHours(o, [&](std::vector<Event>& hour) {
    for (const auto& e : hour) differ += eventRow(e) != eventRow(a[i++]);
    return i < a.size() / 2;
  });
  EXPECT_EQ(differ, 0u);
  EXPECT_GE(i, a.size() / 2);
  EXPECT_LT(i, a.size());

  // Another seed, other events.
  o.Seed = 1;
  EXPECT_NE(eventRow(Activity(o)[0]), eventRow(a[0]));
}

// Zero and a count beyond the list (30 of 24 users, 14 of 13 hosts) both mean everyone. With 5
// users and 1 host, mallory, web-04, db-02 and build-01 still take part on top of the requested
// counts.
TEST(Activity, UsersAndHostsTakingPart) {
  struct Case {
    int64_t users, hosts;
    std::vector<std::string> want_users;  // in list order; empty: all 24
    std::vector<std::string> want_hosts;  // empty: all 13
  } cases[] = {
      {0, 0, {}, {}},
      {30, 14, {}, {}},
      {5, 1, {"alice", "bob", "carol", "dave", "erin", "mallory"}, {"web-01", "web-04", "db-02", "build-01"}},
  };
  for (const auto& c : cases) {
    ActivityOptions o = Opts();
    o.Weeks = 1;
    o.Users = c.users;
    o.Hosts = c.hosts;
    std::vector<std::string> users, hosts;
    std::map<std::string, std::set<std::string>> countries;
    for (const auto& e : Activity(o)) {
      auto& list = e.index == "auth" ? users : hosts;
      std::string name = e.index == "auth" ? Field(e, "user") : e.host;
      // newhire is not in kActivityUsers, so keeping the name would break the comparison with the
      // full list.
      if (name == "newhire") continue;
      if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
      if (e.index == "auth") countries[name].insert(Field(e, "country"));
    }
    std::sort(users.begin(), users.end());
    std::sort(hosts.begin(), hosts.end());
    auto want_users = c.want_users;
    if (want_users.empty()) want_users.assign(kActivityUsers.begin(), kActivityUsers.end());
    auto want_hosts = c.want_hosts;
    if (want_hosts.empty()) want_hosts.assign(kActivityHosts.begin(), kActivityHosts.end());
    std::sort(want_users.begin(), want_users.end());
    std::sort(want_hosts.begin(), want_hosts.end());
    EXPECT_EQ(users, want_users) << c.users;
    EXPECT_EQ(hosts, want_hosts) << c.hosts;
    if (c.users == 5) {
      EXPECT_EQ(countries["mallory"], (std::set<std::string>{"Australia"}));
    }
    EXPECT_TRUE(countries["alice"].contains("United States"));
  }
}

struct Storylines {
  int intruder_failures_at_14 = 0;
  std::vector<Event> brazil;
  std::set<std::string> alice_countries;
  int newhire_failures_at_20 = 0;
  absl::Time newhire_first = absl::InfiniteFuture();
  std::set<std::string> newhire_countries;
  int web04_quiet_events = 0;
  int web04_last_day = 0;
  std::vector<absl::Time> xmrig;
  std::vector<absl::Time> nc;
  std::set<std::string> xmrig_users;
  int64_t hours = 0;
};

Storylines Read(const std::vector<Event>& events) {
  Storylines s;
  // Measured from kEnd, not from any options, so the events passed in must be generated with the
  // end that Opts() sets.
  const absl::Time last = kEnd - absl::Hours(24);
  std::set<absl::Time> hours;
  for (const auto& e : events) {
    hours.insert(absl::FromUnixSeconds(absl::ToUnixSeconds(e.time) / 3600 * 3600));
    const int h = HourOf(e.time);
    const std::string user = Field(e, "user");
    if (e.index == "auth") {
      if (user == "mallory" && e.time >= last && h == 14 && Field(e, "action") == "failure") ++s.intruder_failures_at_14;
      if (user == "alice") {
        s.alice_countries.insert(Field(e, "country"));
        if (Field(e, "country") == "Brazil") s.brazil.push_back(e);
      }
      if (user == "newhire") {
        s.newhire_first = std::min(s.newhire_first, e.time);
        s.newhire_countries.insert(Field(e, "country"));
        if (Field(e, "action") == "failure" && e.time >= last && h == 20) ++s.newhire_failures_at_20;
      }
    } else {
      if (e.host == "web-04" && e.time >= last) {
        ++s.web04_last_day;
        // In a day that runs from 10:00 to 10:00, hours 10 to 14 are Tuesday's and hour 9 is
        // Wednesday's.
        if (h >= 9 && h <= 14) ++s.web04_quiet_events;
      }
      if (Field(e, "process") == "xmrig") {
        s.xmrig.push_back(e.time);
        s.xmrig_users.insert(user);
      }
      if (Field(e, "process") == "nc") s.nc.push_back(e.time);
    }
  }
  s.hours = static_cast<int64_t>(hours.size());
  return s;
}

TEST(Activity, TheStorylinesOfFiveWeeks) {
  ActivityOptions o = Opts();  // Weeks 0: five
  auto events = Activity(o);
  Storylines s = Read(events);
  // Five weeks of 168 hours: every hour must hold an event, even at the lowest night level.
  EXPECT_EQ(s.hours, 840);
  EXPECT_GE(s.intruder_failures_at_14, 15);
  ASSERT_EQ(s.brazil.size(), 1u);
  EXPECT_EQ(s.brazil[0].time, kEnd - absl::Hours(24) + absl::Hours(17) + absl::Minutes(17));  // 03:17
  EXPECT_EQ(Field(s.brazil[0], "src_ip"), "198.51.100.23");
  EXPECT_EQ(s.alice_countries, (std::set<std::string>{"Brazil", "United States"}));
  EXPECT_GE(s.newhire_first, kEnd - absl::Hours(48));
  EXPECT_EQ(s.newhire_countries, (std::set<std::string>{"Canada"}));
  EXPECT_EQ(s.newhire_failures_at_20, 60);
  EXPECT_EQ(s.web04_quiet_events, 0);
  // Shows that the zero above is a gap in a host that otherwise reports, not a host without
  // events.
  EXPECT_GT(s.web04_last_day, 0);
  // After the first week: every sixth hour at :05, for four weeks.
  ASSERT_EQ(s.xmrig.size(), 4u * 7 * 4);
  EXPECT_EQ(s.xmrig_users, (std::set<std::string>{"root"}));
  for (absl::Time t : s.xmrig) {
    EXPECT_GT(t, kEnd - absl::Hours(24 * 28));
    const absl::CivilSecond c = absl::UTCTimeZone().At(t).cs;
    EXPECT_EQ(c.hour() % 6, 0);
    EXPECT_EQ(c.minute(), 5);
  }
  ASSERT_EQ(s.nc.size(), 1u);
  EXPECT_EQ(s.nc[0], kEnd - absl::Hours(24) + absl::Hours(16) + absl::Minutes(23));  // 02:23
  EXPECT_GT(events.size(), 150000u);
}

// An end on a sixth hour puts the first miner hour exactly a week after the
// start; it counts, so the four weeks stay whole whatever the hour.
TEST(Activity, MinerWeeksWholeWhenTheEndIsOnASixthHour) {
  ActivityOptions o;
  // Cut to 12:00, this end puts the close of the first week at 12:00 too. The 12:05 miner event of
  // that day counts and the one of the last day falls past the end, giving 28 days of four events;
  // leaving out the boundary hour would give 111.
  o.End = kEnd + absl::Hours(2) + absl::Minutes(7);  // 12:07
  int64_t miner = 0;
  for (const auto& e : Activity(o)) miner += Field(e, "process") == "xmrig";
  EXPECT_EQ(miner, 4 * 7 * 4);
}

// The miner starts after the first week, which this run does not get past, while the single nc
// belongs to the last day and is still there.
TEST(Activity, OneWeekHasNoMiner) {
  ActivityOptions o = Opts();
  o.Weeks = 1;
  Storylines s = Read(Activity(o));
  EXPECT_EQ(s.hours, 168);
  EXPECT_TRUE(s.xmrig.empty());
  EXPECT_EQ(s.nc.size(), 1u);
}

}  // namespace
}  // namespace orvanel::devdata
