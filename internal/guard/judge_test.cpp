/*
 * Checks the judging functions with hand-built samples at fixed times, so that levels, forecasts
 * and sentences can be compared exactly. At makes a filesystem at a given percentage and Fill
 * feeds one tracker a steady series of them; the tests then look at both the returned Resource and
 * what stayed in the tracker. The expected levels rest on the thresholds from Defaults(), so a
 * change to those defaults changes the results here.
 */
#include "internal/guard/judge.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/json/json.h"

namespace orvanel::guard {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
const base::Time kT0 = absl::FromUnixSeconds(1800000000);

// A filesystem of 100 GiB in all at pct percent.
FS At(double pct, int64_t total = 100 * kGiB) {
  FS f;
  f.Key = "dev:8:1";
  f.Mount = "/data";
  f.Total = total;
  // The cast drops any fraction of a byte and Avail takes the rest, so Used and Avail always add
  // up to Total.
  f.Used = static_cast<int64_t>(static_cast<double>(total) * pct / 100);
  f.Avail = total - f.Used;
  return f;
}

TEST(Judge, NextLevelHysteresis) {
  const Thresholds d = Defaults().Disk;  // 80/90/85
  // The cases come in pairs around each limit: 85.1 holds critical and 85 does not, 78.1 holds
  // warning and 78 does not, and an early forecast counts at 82 but not at 79, below Warn.
  struct Case {
    std::string previous;
    double pct;
    bool early;
    std::string want;
  } cases[] = {
      {"", 95, false, "critical"},        {"critical", 86, false, "critical"}, {"critical", 85.1, false, "critical"},
      {"critical", 85, false, "warning"}, {"warning", 79, false, "warning"},   {"warning", 78.1, false, "warning"},
      {"warning", 78, false, "ok"},       {"critical", 78, false, "ok"},       {"ok", 79, false, "ok"},
      {"ok", 82, true, "critical"},       {"ok", 79, true, "ok"},              {"", 80, false, "warning"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextLevel(c.previous, c.pct, d, c.early), c.want) << c.previous << " " << c.pct << " " << c.early;
  }
}

TEST(Judge, FallingFromCriticalMovesSinceOnlyOnAChange) {
  const Settings s = Defaults();
  tracker t;
  Resource r = judgeFS(t, kT0, At(95), s);
  EXPECT_EQ(r.Level, "critical");
  EXPECT_EQ(r.Since, kT0);
  EXPECT_FALSE(r.RatePerMin != 0 || r.FullInMin) << "no forecast on the first point";
  struct Step {
    double pct;
    std::string want;
    int since;  // minutes after kT0
  } steps[] = {{93, "critical", 0}, {86, "critical", 0}, {85, "warning", 3}, {79, "warning", 3}, {78, "ok", 5}};
  // Steps are 4 minutes apart, and st.since counts steps: 3 means the level last changed at kT0 +
  // 12 minutes. 86 is still above the resume limit of 85, and 79 still above 78, so neither moves
  // Since.
  int minute = 0;
  for (const auto& st : steps) {
    ++minute;
    // Far apart, so that each judgement has no forecast of the steps before.
    r = judgeFS(t, kT0 + absl::Minutes(minute * 4), At(st.pct), s);
    EXPECT_EQ(r.Level, st.want) << st.pct;
    EXPECT_EQ(r.Since, kT0 + absl::Minutes(st.since * 4)) << st.pct;
  }
}

TEST(Judge, RateNeedsThreePointsAMinuteApart) {
  std::vector<point> few = {{kT0 - absl::Seconds(90), 0}, {kT0, 100}};
  EXPECT_FALSE(rate(few, kT0));
  // Three points are enough, but the oldest is only 50 s old and rate wants one at least a minute
  // back.
  std::vector<point> young = {{kT0 - absl::Seconds(50), 0}, {kT0 - absl::Seconds(20), 50}, {kT0, 100}};
  EXPECT_FALSE(rate(young, kT0));
  std::vector<point> flat = {{kT0 - absl::Seconds(120), 7}, {kT0 - absl::Seconds(60), 7}, {kT0, 7}};
  ASSERT_TRUE(rate(flat, kT0));
  EXPECT_EQ(*rate(flat, kT0), 0);
  // All three lie exactly one minute back, so they pass the count and age checks and reach the
  // test for no spread in time.
  std::vector<point> same_time = {{kT0 - absl::Seconds(60), 1}, {kT0 - absl::Seconds(60), 2}, {kT0 - absl::Seconds(60), 3}};
  EXPECT_FALSE(rate(same_time, kT0)) << "Sxx of 0";
  // The points at 400 s and 181 s are dropped. What remains is 0, 60 and 120 bytes at -2, -1 and 0
  // minutes, a slope of 60; the 1000 would spoil it if it were kept.
  std::vector<point> old = {{kT0 - absl::Seconds(400), 0}, {kT0 - absl::Seconds(181), 1000},
                            {kT0 - absl::Seconds(120), 0}, {kT0 - absl::Seconds(60), 60}, {kT0, 120}};
  ASSERT_TRUE(rate(old, kT0));
  EXPECT_DOUBLE_EQ(*rate(old, kT0), 60) << "points past 180 s are left out";
}

// Fills steadily by perMin bytes a minute from used0, judged every 20 s
// for 3 minutes; gives the last resource.
Resource Fill(tracker& t, const Settings& s, int64_t used0, int64_t perMin, int64_t avail_at_end,
              base::Time* end = nullptr) {
  // A step of 20 s is a third of a minute, hence the division by 3, done after multiplying so that
  // less than a byte is lost. Used ends at used0 + 3 * perMin and Avail at avail_at_end, which is
  // why callers subtract three minutes of filling from the use they want at the end.
  Resource r;
  for (int i = 0; i <= 9; ++i) {
    FS f = At(0);
    f.Used = used0 + perMin * i / 3;
    f.Avail = avail_at_end + perMin * (9 - i) / 3;
    f.Total = f.Used + f.Avail;
    r = judgeFS(t, kT0 + absl::Seconds(20 * i), f, s);
  }
  if (end) *end = kT0 + absl::Seconds(180);
  return r;
}

TEST(Judge, EarlyForecast) {
  // 82 % full with 5 GiB free: used 22.78 GiB of 27.78.
  const int64_t used_end = 5 * kGiB * 82 / 18;
  Settings s = Defaults();
  tracker t;
  base::Time end;
  Resource r = Fill(t, s, used_end - 3 * kGiB, kGiB, 5 * kGiB, &end);
  EXPECT_EQ(r.RatePerMin, static_cast<double>(kGiB));
  ASSERT_TRUE(r.FullInMin);
  EXPECT_EQ(*r.FullInMin, 5);
  EXPECT_EQ(r.Pct, 82);
  // 82% lies between Warn and Critical, so only the forecast can make a new tracker critical here.
  EXPECT_EQ(r.Level, "critical");
  EXPECT_TRUE(r.Early);
  EXPECT_EQ(Sentence(r),
            "the filesystem at /data is 82.0% full, 5.0 GiB free (critical at 90%), and at the rate it fills it is "
            "full in about 5 minutes");
  EXPECT_EQ(t.earlyAt, end);
  const base::Time since = r.Since;

  // No longer filling, 4 minutes after the forecast: still critical and early.
  FS still = At(0);
  still.Used = used_end;
  still.Avail = 5 * kGiB;
  still.Total = still.Used + still.Avail;
  // The filling points are now over 180 s old and are erased, leaving one and no slope. Only the
  // held earlyAt keeps the level up: 82 is below the resume limit of 85, so hysteresis alone would
  // give warning.
  r = judgeFS(t, end + absl::Minutes(4), still, s);
  EXPECT_FALSE(r.FullInMin);
  EXPECT_EQ(r.Level, "critical");
  EXPECT_TRUE(r.Early);
  EXPECT_EQ(r.Since, since);
  // Ten minutes after it, with no new early forecast: warning, early time cleared.
  r = judgeFS(t, end + absl::Minutes(10), still, s);
  EXPECT_EQ(r.Level, "warning");
  EXPECT_FALSE(r.Early);
  EXPECT_TRUE(base::IsZeroTime(t.earlyAt));

  // With EarlyMinutes at 0 the forecast no longer affects the level, but the time to full is still
  // worked out.
  s.EarlyMinutes = 0;
  tracker off;
  r = Fill(off, s, used_end - 3 * kGiB, kGiB, 5 * kGiB);
  EXPECT_EQ(r.Level, "warning");
  EXPECT_FALSE(r.Early);
  EXPECT_EQ(*r.FullInMin, 5) << "the forecast is still shown";
}

TEST(Judge, ForecastOfAMinuteOrTwoAndEmptying) {
  Settings s = Defaults();
  tracker t;
  // 1.2 GiB free at 85 %, filling 1 GiB a minute: full in 1.2 minutes.
  Resource r = Fill(t, s, kGiB * 68 / 10 - 3 * kGiB, kGiB, kGiB * 12 / 10);
  EXPECT_EQ(r.Pct, 85);
  ASSERT_TRUE(r.FullInMin);
  EXPECT_EQ(*r.FullInMin, 1.2);
  EXPECT_TRUE(r.Early);
  EXPECT_TRUE(Sentence(r).ends_with(", and at the rate it fills it is full within a minute or two")) << Sentence(r);

  // Use falls by 1 GiB a minute, so the rate is negative and there is no time to full. The rate is
  // written to JSON because it isn't zero.
  tracker e;
  r = Fill(e, s, 50 * kGiB, -kGiB, 40 * kGiB);
  EXPECT_EQ(r.RatePerMin, -static_cast<double>(kGiB));
  EXPECT_FALSE(r.FullInMin);
  auto text = json::Marshal(r);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"rate_per_min\":-1073741824,"), std::string::npos) << *text;

  // A flat series does have a slope, 0, which JSON leaves out as empty, along with the missing
  // time to full.
  tracker f;
  r = Fill(f, s, 50 * kGiB, 0, 40 * kGiB);
  EXPECT_EQ(r.RatePerMin, 0);
  EXPECT_FALSE(r.FullInMin);
  text = json::Marshal(r);
  EXPECT_EQ(text->find("rate_per_min"), std::string::npos) << *text;
  EXPECT_EQ(text->find("full_in_min"), std::string::npos) << *text;
}

TEST(Judge, HeadroomAndUnmeasured) {
  const Settings s = Defaults();
  FS f = At(40);
  // With 60 GiB free, 1.1 times the day is 66 GiB, so headroom is lost and the ok of 40% is raised
  // to warning.
  f.LargestDay = f.Avail;  // 1.1 times it exceeds the free space
  f.EventsBytes = f.Used;
  tracker t;
  Resource r = judgeFS(t, kT0, f, s);
  EXPECT_EQ(r.Level, "warning");
  EXPECT_FALSE(r.Headroom);
  auto text = json::Marshal(r);
  EXPECT_NE(text->find("\"headroom\":false"), std::string::npos) << *text;

  FS gone;
  gone.Key = "path:/gone";
  gone.Mount = "/gone";
  gone.Error = "statvfs /gone: permission denied";
  tracker fresh;
  r = judgeFS(fresh, kT0, gone, s);
  EXPECT_EQ(r.Level, "ok");
  EXPECT_EQ(r.Since, kT0);
  EXPECT_EQ(r.Pct, 0);
  EXPECT_TRUE(fresh.level.empty()) << "the tracker is not changed";
  // A tracker with history keeps its level and its start time through a failed measurement, and no
  // point is added.
  tracker held{.level = "critical", .since = kT0 - absl::Hours(1)};
  r = judgeFS(held, kT0, gone, s);
  EXPECT_EQ(r.Level, "critical");
  EXPECT_EQ(r.Since, kT0 - absl::Hours(1));
  EXPECT_TRUE(held.points.empty());
}

TEST(Judge, MemoryAndClickHouseLimit) {
  const Settings s = Defaults();
  // The host is 50% used but ClickHouse stands at 9.6 of 10 GiB. The higher share sets Pct, while
  // Used stays the host's 8 GiB.
  Memory m{.Total = 16 * kGiB, .Available = 8 * kGiB, .Source = "host", .ClickHouseUsed = 96 * kGiB / 10,
           .ClickHouseLimit = 10 * kGiB};
  tracker t;
  Resource r = judgeMemory(t, kT0, m, s);
  EXPECT_EQ(r.Pct, 96.0);
  EXPECT_EQ(r.Level, "critical");
  EXPECT_EQ(r.Used, 8 * kGiB);
  EXPECT_EQ(Sentence(r), "ClickHouse uses 96.0% of its memory limit (9.6 GiB of 10.0 GiB; critical at 95%)");
  m.ClickHouseUsed = 0;
  r = judgeMemory(t, kT0 + absl::Seconds(5), m, s);
  EXPECT_EQ(r.Level, "ok");
  EXPECT_EQ(Sentence(r), "memory is 50.0% used (critical at 95%)");

  Sample sample;
  // The sample's memory has neither a total nor an error at first, so only the filesystem is
  // judged; the error alone then adds a memory entry, at ok for want of history.
  sample.FS = {At(10)};
  EXPECT_EQ(Judge(kT0, sample, s).size(), 1u) << "no memory total, no memory error";
  sample.Memory.Error = "/proc/meminfo is not readable here";
  auto all = Judge(kT0, sample, s);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].ID, "memory");
  EXPECT_EQ(all[1].Level, "ok");
  EXPECT_EQ(all[1].Since, kT0);
}

TEST(Judge, SentenceOrdersUseLabels) {
  Resource r = Judge(kT0, Sample{.FS = {At(91.25)}}, Defaults())[0];
  // Sorting puts the two equal labels first, where they merge into one, and "odd", which has no
  // weight, last. Four distinct labels remain, so it becomes the "1 more".
  r.Uses = {{"/l", "the logs"}, {"/e", "the engine's data"}, {"/x", "odd"}, {"/c", "ClickHouse's data"},
            {"/c2", "ClickHouse's data"}};
  EXPECT_EQ(Sentence(r),
            "the filesystem at /data (ClickHouse's data, the engine's data, the logs and 1 more) is 91.3% full, "
            "8.8 GiB free (critical at 90%)");
}

TEST(Judge, HumanJoinShortRound) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},   {-1023, "-1023 B"},  {1024, "1.0 KiB"},
               {1572864, "1.5 MiB"}, {-2048, "-2.0 KiB"}, {int64_t{1} << 50, "1.0 PiB"},
               {(int64_t{1} << 40) * 1023, "1023.0 TiB"}, {INT64_MAX, "8192.0 PiB"}};
  // The largest int64_t becomes 2^63 as a double, which is 8192 PiB; no unit follows PiB, so the
  // number just grows.
  for (const auto& c : cases) EXPECT_EQ(Human(c.n), c.want) << c.n;
  EXPECT_EQ(joinShort({}), "");
  EXPECT_EQ(joinShort({"a", "a"}), "a");
  EXPECT_EQ(joinShort({"a", "b"}), "a and b");
  EXPECT_EQ(joinShort({"a", "b", "a", "c"}), "a, b and c");
  EXPECT_EQ(joinShort({"a", "b", "c", "d", "e"}), "a, b, c and 2 more");
  // "x" and "y" have no weight of their own and tie, so the stable sort keeps them in the order
  // given.
  EXPECT_EQ(byWeight({"x", "the logs", "y", "ClickHouse's backups", "Vector's buffer"}),
            (std::vector<std::string>{"Vector's buffer", "ClickHouse's backups", "the logs", "x", "y"}));
  EXPECT_EQ(round1(0.25), 0.3);
  EXPECT_EQ(round1(-0.25), -0.3);
  EXPECT_EQ(round1(82.04), 82.0);
  EXPECT_TRUE(RE2::FullMatch("20261218", dayPattern()));
  EXPECT_FALSE(RE2::FullMatch("2026121", dayPattern()));
}

}  // namespace
}  // namespace orvanel::guard
