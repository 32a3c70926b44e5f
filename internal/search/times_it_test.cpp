// Times over the whole range a time holds, on both roads: the pushed search
// against the same search with the engine from its first step on. ClickHouse
// holds times from 1900 to 2299 only; the SQL reads one outside whole
// 400-year cycles closer and writes its own year, so every time a time holds
// (milliseconds within 9.2e18) gives the engine's answer, and one past that
// is none on both. In a zone the SQL reads the offsets of the engine's own
// zone data, in any year.
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/search/compare_test.h"
#include "internal/search/search.h"
#include "internal/search/standin_test.h"
#include "internal/testutil/testutil.h"

namespace orvanel::search::times_it {
namespace {

// The process's own: two copies of the suite at once share one stand-in.
const std::string kDB = testutil::UniqueName("search_times_it_");
constexpr double kCycle = 12622780800;   // 400 years of seconds
constexpr double k1900 = -2208988800;    // 1900-01-01T00:00:00Z
constexpr double kHeld = 9.2e15;         // seconds a time's milliseconds hold

// One event for the drawn cases; times as numbers in fields for the table.
std::vector<std::string> fixture() {
  std::vector<std::string> rows;
  const std::vector<std::string> times = {
      "0", "1000000000", "-1000000000", "10000000000", "100000000000", "532048089600", "-100000000000",
      "-2208988800", "-2208988800.0006", "10413791999.9995", "9100000000000000", "-9100000000000000",
      "9300000000000000", "0.0005", "-0.0005", "0.9996", "-62135596800", "253402300800"};
  for (size_t i = 0; i <= times.size(); i++) {
    const std::string t = i < times.size() ? fmt::format(R"("t":{},)", times[i]) : "";
    rows.push_back(fmt::format(
        R"({{"_time":"2024-01-01 00:00:{:02}.000","_indextime":"2024-01-01 00:01:00.000","index":"{}",)"
        R"("host":"h","source":"s","sourcetype":"st","_raw":"e{}","fields":{{{}"i":{}}}}})",
        i, i < times.size() ? "times" : "one", i, t, i));
  }
  return rows;
}

// The tz database's zones and links, as its source lists them.
std::vector<std::string> zoneNames() {
  std::vector<std::string> out;
  std::ifstream in("/usr/share/zoneinfo/tzdata.zi");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, a, b;
    words >> kind >> a >> b;
    if (kind == "Z") out.push_back(a);
    if (kind == "L") out.push_back(b);
  }
  return out;
}

class TimesIT : public TwoRoadsSuite<TimesIT> {
 public:
  static inline const std::string kDB = times_it::kDB;
  static std::vector<std::string> fixture() { return times_it::fixture(); }

 protected:
  static Options options() { return suiteOptions("-7d"); }
  // Unless `pushed` is false: a drawn format the SQL leaves to the engine.
  static std::string apart(const std::string& query, bool pushed = true, Options o = options()) {
    return roadsApart(query, std::move(o), pushed);
  }
  // The one column of the search's rows, in order of i.
  static std::vector<std::string> column(const std::string& query, const std::string& name) {
    std::vector<std::string> out;
    auto r = search::Run(base::Context::Background(), *client_, query + " | sort i", options());
    if (!r) return {"error: " + r.error().message()};
    for (const auto& row : r->Rows) out.push_back(row.Get(name).is_null() ? "none" : exec::Format(row.Get(name)));
    return out;
  }
};

// Every fixture time, through each time function, on both roads.
TEST_F(TimesIT, EveryTimeOfTheRangeAgrees) {
  const std::vector<std::string> evals = {
      "strftime(t, \"%Y-%m-%d %H:%M:%S\")",
      "strftime(t, \"%F %T %a %A %b %B %h %j %y %p %I %R %r %z\")",
      "strftime(t, \"%%Y=%Y, %Y%Y\")",
      "strftime(t, \"\")",
      "strftime(t, \"%y\")",
      "relative_time(t, \"-1d@d\")",
      "round(relative_time(t, \"-1d@d\"), 1)",
      "relative_time(t, \"@y\")",
      "relative_time(t, \"@mon\")",
      "relative_time(t, \"@q\")",
      "relative_time(t, \"@w1\")",
      "relative_time(t, \"@h\")",
      "relative_time(t, \"@s\")",
      "relative_time(t, \"+1h\")",
      "relative_time(t, \"-801y@d\")",
      "relative_time(t, \"+146098d\")",
      "relative_time(t, \"+4801mon\")",
      "relative_time(t, \"-20872w\")",
      "relative_time(t, \"+2000000000d\")",
      "relative_time(t, \"+300000000y\")",
      "relative_time(t, \"-12622780801s\")",
  };
  for (const auto& e : evals) {
    const std::string q = "index=times | eval z=" + e + " | table i, t, z";
    EXPECT_EQ(apart(q), "") << q;
  }
  const std::string conv = "index=times | convert ctime(t) AS z | table i, t, z";
  EXPECT_EQ(apart(conv), "") << conv;
  // strptime reads ClickHouse's years whole (before 1970 and after 2106
  // too); outside them it is none in SQL (a kept difference).
  const std::string back = "index=times | where t > -2208000000 AND t < 10413000000 | eval z=strptime(strftime(t, "
                           "\"%Y-%m-%d %H:%M:%S\"), \"%Y-%m-%d %H:%M:%S\") | table i, t, z";
  EXPECT_EQ(apart(back), "") << back;
  // In a zone of summer time, the times within ClickHouse's years (and
  // not within a day of their ends), moved within them, read alike too;
  // London's offset before 1970 too (ClickHouse's own writes a day too
  // much there). Zones in other years: AZonesClockInAnyYearIsTheTzDatabases.
  for (const char* name : {"America/New_York", "Europe/London"}) {
    Options o = options();
    absl::TimeZone zone;
    ASSERT_TRUE(absl::LoadTimeZone(name, &zone));
    o.TimeZone = zone;
    // (The first 14 move a time less than a day past a year.)
    for (size_t i = 0; i < 14; i++) {
      const std::string& e = evals[i];
      const std::string q = "index=times | where t > -2208000000 AND t < 10413000000 | eval z=" + e + " | table i, t, z";
      EXPECT_EQ(apart(q, true, o), "") << name << ": " << q;
    }
  }
}

// The offset as the engine writes it in zones whose offset before 1970
// ClickHouse counts a day too much, and where it does not.
TEST_F(TimesIT, AnOffsetBefore1970IsTheZones) {
  struct Case {
    const char* zone;
    double t;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"Europe/London", -2208988800, "+0000"},    // 1900, GMT
      {"Europe/London", -631152000, "+0000"},     // 1950, GMT
      {"Europe/London", -615600000, "+0100"},     // 1950's summer
      {"Europe/London", -86400, "+0100"},         // 1969, British Standard Time
      {"Europe/London", 946684800, "+0000"},      // 2000
      {"America/Caracas", -631152000, "-0430"},   // 1950
      {"America/Caracas", -86400, "-0400"},       // 1969
      {"Europe/Paris", -1800000000, "+0000"},     // 1912, WET
      {"America/New_York", -2208988800, "-0500"}, // 1900
      {"Asia/Tokyo", -2208988800, "+0900"},
      {"UTC", -2208988800, "+0000"},
  };
  for (const auto& c : cases) {
    Options o = options();
    absl::TimeZone zone;
    ASSERT_TRUE(absl::LoadTimeZone(c.zone, &zone));
    o.TimeZone = zone;
    const std::string q = fmt::format("index=one | eval t={} | eval z=strftime(t, \"%z %H:%M %z\") | table z", c.t);
    auto r = search::Run(base::Context::Background(), *client_, q, o);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->Residual.empty()) << q;
    ASSERT_EQ(r->Rows.size(), 1u);
    const std::string z = exec::Format(r->Rows[0].Get("z"));
    EXPECT_EQ(z.substr(0, 5), c.want) << c.zone << ": " << q;
    EXPECT_EQ(z.substr(z.size() - 5), c.want) << c.zone << ": " << q;
    EXPECT_EQ(apart(q, true, o), "") << c.zone << ": " << q;
  }
}

// A zone's clock in any year, as the tz database has it (these texts are
// Python's zoneinfo's): the zone's last rule past its listed years (New
// York's summer time from March's second Sunday in 2405, where the SQL read
// 2005's), its local mean time before its first (New York's -4:56:02 in
// 1850, where the SQL read 2250's summer time), and the seconds of offsets
// that had them (Paris's +0:09:21 to 1911 and Monrovia's -0:44:30 to 1972,
// ClickHouse's clock a minute off there).
TEST_F(TimesIT, AZonesClockInAnyYearIsTheTzDatabases) {
  struct Case {
    const char* zone;
    int64_t t;
    const char* want;
    bool relative = false;
  };
  const std::vector<Case> cases = {
      {"Europe/Paris", -2208988800, "1900-01-01 00:09:21 +0009", true},
      {"Europe/Paris", -1888358400, "1910-03-01 00:09:21 +0009"},
      {"Asia/Kolkata", -2208988800, "1900-01-01 05:21:10 +0521"},
      {"Asia/Kolkata", -1091491200, "1935-06-01 05:30:00 +0530"},
      {"Africa/Monrovia", 13046400, "1970-05-31 23:15:30 -0044", true},
      {"Europe/Dublin", -1836000000, "1911-10-27 23:34:39 -0025"},
      {"Europe/Amsterdam", -1091491200, "1935-06-01 01:19:32 +0119"},
      {"America/New_York", 13734100800, "2405-03-20 08:00:00 -0400", true},
      {"America/New_York", -3773736000, "1850-06-01 07:03:58 -0456", true},
      {"Asia/Tokyo", -62122550400, "0001-06-01 09:18:59 +0918", true},
      {"Australia/Sydney", 95618793600, "5000-01-15 11:00:00 +1100", true},
      {"Africa/Casablanca", 7273756800, "2200-07-01 01:00:00 +0100"},
      {"America/Sao_Paulo", 95618793600, "5000-01-14 21:00:00 -0300"},
      {"Europe/London", 253402300799, "9999-12-31 23:59:59 +0000"},
      {"Pacific/Apia", -3773736000, "1850-06-02 00:33:04 +1233"},
  };
  for (const auto& c : cases) {
    Options o = options();
    absl::TimeZone zone;
    ASSERT_TRUE(absl::LoadTimeZone(c.zone, &zone));
    o.TimeZone = zone;
    const std::string q = fmt::format(
        "index=one | eval t={} | eval z=strftime(t, \"%Y-%m-%d %H:%M:%S %z\") | convert ctime(t) AS y | table z, y", c.t);
    auto r = search::Run(base::Context::Background(), *client_, q, o);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->Rows.size(), 1u);
    EXPECT_EQ(exec::Format(r->Rows[0].Get("z")), c.want) << c.zone << ": " << q;
    EXPECT_EQ(apart(q, true, o), "") << c.zone << ": " << q;
    // The written clock read back there, in any year %Y reads.
    const std::string back = fmt::format("index=one | eval z=strptime(\"{}\", \"%Y-%m-%d %H:%M:%S\") | table z",
                                         std::string_view(c.want).substr(0, 19));
    EXPECT_EQ(apart(back, true, o), "") << c.zone << ": " << back;
    // The wall clock's steps and snaps there, and back through the zone
    // (in the zones of summer time, of seconds and of a far year).
    if (!c.relative) continue;
    for (const char* m : {"@d", "+1mon"}) {
      const std::string step = fmt::format("index=one | eval t={} | eval z=relative_time(t, \"{}\") | table z", c.t, m);
      EXPECT_EQ(apart(step, true, o), "") << c.zone << ": " << step;
    }
  }
}

// A wall time strptime reads in a change's repeat is the instant by the
// offset before the change, one in its gap the change's instant, as the
// engine reads them (ClickHouse read a gap's by the offset before it, some
// before 1970 a day off, and an offset of seconds to its minute).
TEST_F(TimesIT, AWallTimeAChangeSkipsOrRepeatsIsTheEngines) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"America/New_York", "2024-03-10 02:30:00"},  // the gap
      {"America/New_York", "2024-11-03 01:30:00"},  // the repeat
      {"Europe/London", "1968-02-18 02:30:00"},     // into British Standard Time
      {"Europe/Paris", "1911-03-11 00:00:00"},      // +0:09:21 to 0
      {"Africa/Monrovia", "1972-01-07 00:10:00"},   // -0:44:30 to 0
      {"Australia/Lord_Howe", "2024-04-07 01:45:00"},  // half an hour back
  };
  for (const auto& [name, text] : cases) {
    Options o = options();
    absl::TimeZone zone;
    ASSERT_TRUE(absl::LoadTimeZone(name, &zone));
    o.TimeZone = zone;
    const std::string q =
        fmt::format("index=one | eval z=strptime(\"{}\", \"%Y-%m-%d %H:%M:%S\") | table z", text);
    EXPECT_EQ(apart(q, true, o), "") << name << ": " << q;
  }
}

// Searches of the shapes the comparisons found clamped, over this fixture:
// exp's times, running sums of times and a sum of them written as a date.
TEST_F(TimesIT, FoundTimesAgree) {
  const std::vector<std::string> found = {
      "index=times | eval z=round(relative_time(exp(i + 9), \"-1d@d\"), 1) | table i, z",
      "index=times | accum t AS y | convert ctime(y) AS y | table i, y",
      "index=times | where t > 0 AND t < 1e12 | stats sum(t) AS s | eval z=strftime(s, \"%F %T\")",
      "index=times | eval z=strftime(exp(i + 9), \"%Y\"), y=relative_time(-exp(i + 9), \"@y\") | table i, z, y",
  };
  for (const auto& q : found) EXPECT_EQ(apart(q), "") << q;
}

// What each road now writes, beside what the SQL wrote before (clamped to
// 1900 or 2299, or refused where the time was a literal).
TEST_F(TimesIT, ATimeOutsideClickHousesYearsIsItsOwn) {
  const std::string q = "index=times";
  const std::vector<std::string> years = column(q + " | eval z=strftime(t, \"%Y-%m-%d %H:%M:%S.%j %a\")", "z");
  const std::vector<std::string> want = {
      "1970-01-01 00:00:00.001 Thu", "2001-09-09 01:46:40.252 Sun", "1938-04-24 22:13:20.114 Sun",
      "2286-11-20 17:46:40.324 Sat", "5138-11-16 09:46:40.320 Wed", "18829-12-07 00:00:00.341 Fri",
      "-1199-02-15 14:13:20.046 Thu", "1900-01-01 00:00:00.001 Mon", "1899-12-31 23:59:59.365 Sun",
      "2300-01-01 00:00:00.001 Mon",
      // 9.1e15 s on: the year 288 million, among a time's last.
      "288369490-05-31 01:46:40.151 Sat", "-288365551-08-02 22:13:20.214 Mon", "none",
      // Milliseconds rounded half away from zero, as the engine holds them.
      "1970-01-01 00:00:00.001 Thu", "1969-12-31 23:59:59.365 Wed", "1970-01-01 00:00:01.001 Thu",
      "0001-01-01 00:00:00.001 Mon", "10000-01-01 00:00:00.001 Sat"};
  EXPECT_EQ(years, want);
  // A day back to midnight, in 18829, not 2299.
  EXPECT_EQ(column(q + " | where t=532048089600 | eval z=round(relative_time(t, \"-1d@d\"), 1)", "z"),
            std::vector<std::string>{"532048003200"});
  // A month on from the 31st rolls over into the next, as the engine's
  // calendar does, in any year (ClickHouse's stopped at the 30th).
  EXPECT_EQ(column(q + " | where t=9100000000000000 | eval z=strftime(relative_time(t, \"+4801mon\"), \"%F\")", "z"),
            std::vector<std::string>{"288369890-07-01"});
  // strptime reads a year outside ClickHouse's too, the year found where
  // the format puts it (none in SQL before).
  const std::string read = q + " | where i < 2 | eval z=strptime(\"0001-01-01 00:00:00\", \"%F %T\"), "
                                "y=strptime(\"01/07/1850 12:00\", \"%d/%m/%Y %H:%M\"), x=strptime(\"Mar 01 9999\", "
                                "\"%b %d %Y\"), w=z . \" \" . y . \" \" . x";
  EXPECT_EQ(column(read, "w"), std::vector<std::string>(2, "-62135596800 -3771144000 253375862400"));
  EXPECT_EQ(apart(read + " | table i, w"), "");
  // Past what a time holds is none, given so or moved so.
  EXPECT_EQ(column(q + " | where t=0 | eval z=relative_time(t, \"+300000000y\")", "z"),
            std::vector<std::string>{"none"});
}

// A search range past ClickHouse's years: its bounds compare exactly, and a
// timechart over it runs in the engine (filling buckets there stepped by
// clamped times that never reached the end, until the memory ran out).
TEST_F(TimesIT, ARangePastClickHousesYearsAgrees) {
  const std::vector<std::string> queries = {
      "index=times latest=+500y | stats count",
      "index=times earliest=-3000y latest=+500y | addinfo | table i, info_min_time, info_max_time",
      "index=times latest=+500y | timechart span=100y count",
      "index=times earliest=-300y | timechart span=50y count",
      "index=times latest=+300y | timechart span=1y count",
  };
  for (const auto& q : queries) EXPECT_EQ(apart(q, false), "") << q;
}

// Drawn times over the whole range (the cycles' and the range's edges
// often, any second of the years 1 to 9999), each through a drawn strftime
// format, relative_time modifier or a written time read back by strptime,
// in half the draws in a zone of the whole tz database: the roads agree. A
// failure is shrunk to a short time and expression.
TEST_F(TimesIT, DrawnTimesAgree) {
  static const std::vector<std::string> directives = {"%Y", "%m", "%d", "%H", "%M", "%S", "%F", "%T", "%a", "%A",
                                                      "%b", "%B", "%h", "%j", "%y", "%p", "%I", "%r", "%R", "%z",
                                                      "%%", "%%Y", "-", " ", "Y", "%"};
  static const std::vector<std::string> units = {"s", "m", "h", "d", "w", "mon", "q", "y"};
  static const std::vector<std::string> snaps = {"@s", "@m", "@h", "@d", "@w0", "@w1", "@w6", "@mon", "@q", "@y"};
  const auto gen = testutil::GenFromEnv(279, 60);
  auto literal = [](double t) {
    if (!std::isfinite(t) || std::fabs(t) >= 1e17) return fmt::format("{:e}", t);
    std::string s = fmt::format("{:.4f}", t);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
  };
  auto query = [&](double t, const std::string& e) {
    return "index=one | eval t=" + literal(t) + " | eval z=" + e + " | table t, z";
  };
  // Every zone of the tz database, its links too; half the draws take one.
  static const std::vector<std::string> zones = zoneNames();
  std::string zone_name;
  auto apart = [&](const std::string& q) {
    Options o = options();
    absl::TimeZone zone;
    if (!zone_name.empty()) {
      EXPECT_TRUE(absl::LoadTimeZone(zone_name, &zone)) << zone_name;
      o.TimeZone = zone;
    }
    return TimesIT::apart(q, false, o);
  };
  std::vector<std::string> found;
  for (uint64_t n = 0; gen.More(n) && found.size() < 3; ++n) {
    std::mt19937_64 g(gen.seed * 0x9E3779B97F4A7C15ULL + n);
    auto below = [&](uint64_t k) { return g() % k; };
    zone_name = below(2) && !zones.empty() ? zones[below(zones.size())] : "";
    double t = 0;
    switch (below(6)) {
      // Any second of the years 1 to 9999.
      case 5: t = -62135596800 + static_cast<double>(below(315'537'897'600)); break;
      case 0: t = std::ldexp(static_cast<double>(g() >> 11), -53) * 2 * kHeld - kHeld; break;
      case 1: t = (below(2) ? 1 : -1) * std::pow(10.0, std::ldexp(static_cast<double>(g() >> 11), -53) * 15.96); break;
      case 2: {
        static const double near[] = {-86400, -1, -0.001, -0.0006, -0.0005, -0.0004, 0, 0.0004, 0.0005, 0.001, 1, 86399};
        t = k1900 + kCycle * (static_cast<double>(below(1'400'000)) - 700'000) + near[below(12)];
        break;
      }
      case 3: {
        static const double limits[] = {kHeld - 1, -kHeld + 1, kHeld, -kHeld, 9.3e15, -1e20, 1e300};
        t = limits[below(7)];
        break;
      }
      default: t = 1.6e9 + static_cast<double>(below(400'000'000)) + static_cast<double>(below(1000)) / 1000;
    }
    std::vector<std::string> parts;
    const bool format = below(2) == 0;
    // A third of the formats written are read back by strptime, within the
    // years its %Y reads (0000 to 9999).
    const bool back = format && below(3) == 0;
    if (back) {
      static const char* written[] = {"%Y-%m-%d %H:%M:%S", "%F %T", "%Y-%m-%dT%H:%M", "%d/%m/%Y %H:%M",
                                      "%b %e %Y %I:%M:%S %p", "%j %Y %T"};
      t = -62135596800 + static_cast<double>(below(315'537'897'600)) + static_cast<double>(below(1000)) / 1000;
      parts.push_back(written[below(6)]);
    }
    for (size_t k = back ? 0 : below(format ? 4 : 3) + 1; k > 0; k--) {
      if (format) {
        parts.push_back(directives[below(directives.size())]);
      } else if (below(2)) {
        parts.push_back(snaps[below(snaps.size())]);
      } else {
        static const int64_t counts[] = {1, 7, 31, 400, 801, 4801, 146098, 1'000'000'001};
        parts.push_back(fmt::format("{}{}{}", below(2) ? "+" : "-", counts[below(8)], units[below(units.size())]));
      }
    }
    auto expr = [&](const std::vector<std::string>& p) {
      std::string joined;
      for (const auto& s : p) joined += s;
      if (back) return "strptime(strftime(t, \"" + joined + "\"), \"" + joined + "\")";
      return format ? "strftime(t, \"" + joined + "\")" : "relative_time(t, \"" + joined + "\")";
    };
    const std::string first = apart(query(t, expr(parts)));
    if (first.empty()) continue;
    // Shrink: fewer pieces, then a shorter time.
    for (size_t i = 0; i < parts.size() && parts.size() > 1;) {
      std::vector<std::string> p = parts;
      p.erase(p.begin() + static_cast<std::ptrdiff_t>(i));
      if (!apart(query(t, expr(p))).empty()) {
        parts = std::move(p);
      } else {
        i++;
      }
    }
    for (int digits = 1; digits <= 17; digits++) {
      const double s = std::stod(fmt::format("{:.{}e}", t, digits - 1));
      if (s != t && !apart(query(s, expr(parts))).empty()) {
        t = s;
        break;
      }
    }
    const std::string q = query(t, expr(parts));
    found.push_back(fmt::format("seed {} case {}{}: {}\n  {}\n  (as drawn: {})", gen.seed, n,
                                zone_name.empty() ? "" : " in " + zone_name, q, apart(q), first));
  }
  EXPECT_TRUE(found.empty()) << fmt::format("{}", fmt::join(found, "\n"));
}

}  // namespace
}  // namespace orvanel::search::times_it
