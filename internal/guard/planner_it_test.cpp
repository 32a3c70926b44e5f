// The roll-off planner and runner against the ClickHouse stand-in, with a
// storage policy of a hot and a cold volume on two local disks and an events
// table filled from the synthetic events over the ten days before today.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <absl/time/civil_time.h>
#include <absl/time/clock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/devdata/events.h"
#include "internal/guard/guard.h"
#include "internal/guard/planner.h"
#include "internal/schema/events.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::guard {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// Days before today (0 is today) and their events per index.
const std::map<int, std::map<std::string, int>>& Fixture() {
  // Day 10 holds just a protected index and day 9 just an index of the platform, so the first is
  // blocked and the second waits for pass 2. Days 1 and 3 mix _audit with ordinary events, which
  // makes them days to reduce rather than drop. The expected counts in the tests below are read
  // off this table.
  static const std::map<int, std::map<std::string, int>> days = {
      {0, {{"web", 5}, {"app", 5}}},
      {1, {{"web", 20}, {"_audit", 5}}},
      {2, {{"web", 20}, {"app", 10}}},
      {3, {{"web", 20}, {"app", 10}, {"_audit", 5}}},
      {4, {{"web", 20}, {"app", 10}}},
      {5, {{"web", 20}, {"app", 10}}},
      {6, {{"web", 20}, {"app", 10}}},
      {7, {{"web", 20}, {"app", 10}}},
      {8, {{"web", 20}, {"app", 10}}},
      {9, {{"_internal", 10}}},
      {10, {{"_audit", 10}}},
  };
  return days;
}

class PlannerIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the variable nothing is started, and SetUp skips each test before it looks at
    // standin_.
    if (testutil::Env("ORVANEL_TEST_CLICKHOUSE").empty()) return;
    dir_ = new std::filesystem::path(chstandin::testing::TempDir("guard-rolloff"));
    for (const char* d : {"hot", "cold", "backups", "ch", "state"}) std::filesystem::create_directories(*dir_ / d);
    const std::string config = (*dir_ / "engine-config.xml").string();
    // A move_factor of 0 keeps ClickHouse from moving parts to the cold volume by itself when
    // space runs low, so a part found there was moved by a step. The backups disk has to be
    // allowed by name before BACKUP may write to it.
    std::ofstream(config) << fmt::format(
        "<clickhouse>\n  <storage_configuration>\n    <disks>\n"
        "      <hot><type>local</type><path>{0}/hot/</path></hot>\n"
        "      <cold><type>local</type><path>{0}/cold/</path></cold>\n"
        "      <backups><type>local</type><path>{0}/backups/</path></backups>\n"
        "    </disks>\n"
        "    <policies><tiered><volumes><hot><disk>hot</disk></hot><cold><disk>cold</disk></cold></volumes>"
        "<move_factor>0</move_factor></tiered></policies>\n"
        "  </storage_configuration>\n"
        "  <backups><allowed_disk>backups</allowed_disk><allowed_path>{0}/backups/</allowed_path></backups>\n"
        "</clickhouse>\n",
        dir_->string());
    standin_ = new chstandin::testing::Standin(*dir_ / "ch", {"orvanel:pw"}, {"--config-file", config});
    if (!standin_->Start()) {
      delete standin_;
      // Left null, a failed start makes the assertion in SetUp fail with the path of the log.
      standin_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    // The server is stopped before its directory is removed, as it keeps its files there.
    if (standin_) standin_->Stop();
    delete standin_;
    standin_ = nullptr;
    if (dir_) {
      std::error_code ec;
      std::filesystem::remove_all(*dir_, ec);
      delete dir_;
      dir_ = nullptr;
    }
  }

  void SetUp() override {
    if (testutil::Env("ORVANEL_TEST_CLICKHOUSE").empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    ASSERT_TRUE(standin_) << "the stand-in did not start; see " << (*dir_ / "ch/standin.log");
    auto c = ch::Client::Open(fmt::format("http://127.0.0.1:{}", standin_->port()), "");
    ASSERT_TRUE(c) << c.error().message();
    client_ = c->As("orvanel", "pw");
    auto statements = schema::Statements(db_);
    // The clause is appended to the last statement, so that has to be the one which creates the
    // events table. Planner::volumes finds the cold disks through the policy of that table.
    statements.back() += " SETTINGS storage_policy = 'tiered'";
    for (const auto& sql : statements) Exec(sql);
    // Asks the server with the same expression as Plan, so that the days of the fixture are
    // counted from the day Plan will call today.
    auto today = client_->Query(ctx_, "SELECT toYYYYMMDD(now(), 'UTC')");
    ASSERT_TRUE(today && today->rows.size() == 1);
    const std::string t = str(today->rows[0], 0);
    today_ = absl::CivilDay(std::stoi(t.substr(0, 4)), std::stoi(t.substr(4, 2)), std::stoi(t.substr(6, 2)));
    auto st = state::OpenFiles((*dir_ / "state" / db_).string());
    ASSERT_TRUE(st);
    store_ = std::move(*st);
  }
  void TearDown() override {
    // SYNC waits until the tables are really gone, so that one test's data does not linger into
    // the next.
    if (client_) (void)client_->Exec(ctx_, fmt::format("DROP DATABASE IF EXISTS `{}` SYNC", db_));
  }

  void Exec(const std::string& sql) {
    auto st = client_->Exec(ctx_, sql);
    // A failed ASSERT leaves just this helper: the failure is recorded, but the calling test goes
    // on.
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
  // Gives -1 on an error or when the answer is not exactly one row, a value no count can have, so
  // a comparison with it fails as well.
  int64_t Count(const std::string& sql) {
    auto r = client_->Query(ctx_, sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r && r->rows.size() == 1 ? num(r->rows[0], 0) : -1;
  }
  std::string Partition(int back) const {
    // Civil day arithmetic crosses the ends of months and years: one day before 1 March 2024 is 29
    // February.
    const absl::CivilDay d = today_ - back;
    return fmt::format("{:04d}{:02d}{:02d}", d.year(), d.month(), d.day());
  }
  std::string Day(int back) const { return dayOf(Partition(back)); }
  // Noon is far from both ends of the UTC day, so the seconds Rows adds do not carry its small
  // batches into another partition.
  absl::Time Noon(int back) const { return absl::FromCivil(absl::CivilHour(today_ - back) + 12, absl::UTCTimeZone()); }

  // Events of one index at noon of the day, each _raw numbered.
  std::vector<std::string> Rows(int back, const std::string& index, int n, std::string_view prefix) {
    // The seed depends on the day and the number of events, so the same call makes the same
    // events: 20 events three days back use seed 3020.
    devdata::Rand r(static_cast<uint64_t>(back * 1000 + n));
    std::vector<std::string> rows;
    for (int i = 1; i <= n; ++i) {
      const absl::Time t = Noon(back) + absl::Seconds(i);
      // Any index other than web and app borrows the shape of an Auth event; the index is
      // overwritten just below, whatever the generator put there.
      devdata::Event e = index == "web"   ? devdata::Web(r, t, absl::UTCTimeZone())
                         : index == "app" ? devdata::App(r, t, absl::UTCTimeZone())
                                          : devdata::Auth(r, t, absl::UTCTimeZone());
      e.index = index;
      // The number makes each _raw unique within its prefix, index and day, for example
      // late3-web-1. The tests delete, filter and count distinct events by this text.
      e.raw = fmt::format("{}{}-{}", prefix, index, i);
      rows.push_back(devdata::eventRow(e));
    }
    return rows;
  }
  void Fill() {
    for (const auto& [back, indexes] : Fixture()) {
      std::vector<std::string> rows;
      for (const auto& [index, n] : indexes) {
        auto more = Rows(back, index, n, "");
        rows.insert(rows.end(), more.begin(), more.end());
      }
      // Each day is inserted by itself, so an insert touches a single partition.
      auto st = client_->Insert(ctx_, devdata::eventsTable(db_), rows);
      ASSERT_TRUE(st) << st.error().message();
    }
  }
  Planner Make(std::string cold = "") {
    // The planner borrows the store, which the fixture keeps alive for the whole test. The node n1
    // decides which journal document it uses, the same one that JournalLeft reads.
    return Planner{client_, db_, std::move(cold), {}, store_.get(), "n1"};
  }
  // The hot disk's filesystem, with a need far above every day.
  static FS Hot(int64_t used = 90 * kGiB, int64_t avail = 10 * kGiB) {
    // At a target of 50% these defaults need 40 GiB, while the fixture's days hold a few events
    // each. The need is never met, so a plan goes on through every day it may take.
    return {.Key = "dev:1:1", .Mount = "/hot", .Used = used, .Avail = avail, .Disks = {"hot"}};
  }
  bool JournalLeft() {
    auto doc = store_->Read(journalDoc("n1"));
    // A failed read counts as no journal, whatever made it fail.
    return bool(doc);
  }
  int64_t SideTables() {
    return Count(fmt::format("SELECT count() FROM system.tables WHERE database = '{}' AND name = 'events_rolloff'", db_));
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline chstandin::testing::Standin* standin_ = nullptr;
  base::Context ctx_ = base::Context::Background();
  std::optional<ch::Client> client_;
  std::string db_ = testutil::UniqueName("rolloff_");
  absl::CivilDay today_;
  std::unique_ptr<state::Files> store_;
};

// Steps as "partition action pass" lines.
std::vector<std::string> StepLines(const Plan& p) {
  std::vector<std::string> out;
  for (const auto& s : p.Steps) out.push_back(fmt::format("{} {} {}", s.Partition, s.Action, s.Pass));
  return out;
}

// Runs one set of data through different settings, filesystems and targets, and compares the order
// of the steps, the blocked days and the note. Plan changes nothing, so the cases can share the
// events.
TEST_F(PlannerIT, PlanTable) {
  Fill();
  struct Case {
    std::string name;
    std::function<void(Settings&, Planner&)> change;
    FS fs;
    double target;
    std::vector<int> steps1;  // days taken in pass 1, in plan order
    std::vector<int> steps2;  // then in pass 2
    // Keyed by days before today. The text is compared as a prefix, because some reasons contain a
    // size that depends on how the parts compress.
    std::map<int, std::string> blocked;
    std::string note;
  } cases[] = {
      {"defaults", nullptr, Hot(), 50, {8, 7, 6, 5, 4, 3, 2, 1}, {9},
       {{10, "every index of the day is kept (_audit protected)"}}},
      {"min days 3", [](Settings& s, Planner&) { s.MinDays = 3; }, Hot(), 50, {8, 7, 6, 5, 4, 3}, {9},
       {{10, "every index of the day is kept (_audit protected)"},
        {2, "every index of the day is kept (app keeps 3 day(s); web keeps 3 day(s))"},
        {1, "every index of the day is kept (_audit protected; web keeps 3 day(s))"}}},
      {"exported app", [](Settings&, Planner& p) { p.Exported = {"app"}; }, Hot(), 50, {8, 7, 6, 5, 4, 3, 2, 1},
       {9}, {{10, "every index of the day is kept (_audit protected)"}}},
      {"no room to keep", nullptr, Hot(kGiB, 10), 1, {8, 7, 6, 5, 4, 2}, {9},
       {{10, "every index of the day is kept (_audit protected)"},
        {3, "its kept events (about "},
        {1, "its kept events (about "}}},
      {"pending covers it", nullptr, {.Key = "dev:1:1", .Mount = "/hot", .Used = 90 * kGiB, .Avail = 10 * kGiB,
                                      .Disks = {"hot"}, .Pending = 6 * kGiB},
       85, {}, {}, {},
       "nothing needs to go: ClickHouse frees 6.0 GiB on the filesystem at /hot within minutes (parts a merge "
       "replaced), which brings it to 85%"},
      {"no ClickHouse disk", nullptr, {.Key = "dev:1:2", .Mount = "/srv", .Used = 90 * kGiB, .Avail = 10 * kGiB},
       50, {}, {}, {},
       "the filesystem at /srv holds no ClickHouse disk, so deleting events frees nothing on it; free space there "
       "by hand"},
      {"cold disk here: no move", [](Settings&, Planner& p) { p.ColdVolume = "cold"; },
       {.Key = "dev:1:1", .Mount = "/hot", .Used = 90 * kGiB, .Avail = 10 * kGiB, .Disks = {"hot", "cold"}}, 50,
       {8, 7, 6, 5, 4, 3, 2, 1}, {9}, {{10, "every index of the day is kept (_audit protected)"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = Defaults();
    Planner p = Make();
    // A case without changes holds a null function, which must not be called.
    if (c.change) c.change(s, p);
    auto got = p.Plan(ctx_, c.fs, s, c.target);
    ASSERT_TRUE(got.err) << got.err.error().message();
    EXPECT_EQ(got.plan.Today, Partition(0));
    std::vector<std::string> want;
    for (int d : c.steps1) want.push_back(Partition(d) + " drop 1");
    for (int d : c.steps2) want.push_back(Partition(d) + " drop 2");
    EXPECT_EQ(StepLines(got.plan), want);
    ASSERT_EQ(got.plan.Blocked.size(), c.blocked.size()) << fmt::format("{}", fmt::join(got.plan.Blocked, "\n"));
    size_t i = 0;
    // The map runs from the fewest days back to the most, so walking it in reverse gives the
    // oldest day first, the order in which Plan lists blocked days.
    for (auto it = c.blocked.rbegin(); it != c.blocked.rend(); ++it, ++i) {  // oldest day first
      EXPECT_TRUE(got.plan.Blocked[i].starts_with(Day(it->first) + ": " + it->second)) << got.plan.Blocked[i];
    }
    EXPECT_EQ(got.plan.Note, c.note);
    if (c.name == "pending covers it") {
      EXPECT_TRUE(got.plan.Enough);
    }
    if (c.name == "exported app") {
      // Pass 1 takes days 8, 7, 6, 5, 4, 3, 2, so entry 6 is day 2. Its indexes come in byte
      // order, app before web: the 10 app events stay and the 20 web events go.
      const Step& two = got.plan.Steps[6];
      ASSERT_EQ(two.Partition, Partition(2));
      ASSERT_EQ(two.Indexes.size(), 2u);
      EXPECT_EQ(two.Indexes[0].Why, "exported as its days expire");
      EXPECT_EQ(two.KeptRows, 10);
      EXPECT_EQ(two.Rows, 20);
    }
    if (c.name == "defaults") {
      EXPECT_FALSE(got.plan.Enough);
      // Entry 5 is day 3: 20 web and 10 app events go, and the 5 _audit events stay.
      const Step& three = got.plan.Steps[5];
      EXPECT_EQ(three.Rows, 30);
      EXPECT_EQ(three.KeptRows, 5);
      EXPECT_GT(three.Bytes, 0);
      // Frees has to be the sum over the steps of both passes, with nothing counted for blocked
      // days.
      EXPECT_EQ(got.plan.Frees, [&] {
        int64_t n = 0;
        for (const auto& st : got.plan.Steps) n += st.Bytes;
        return n;
      }());
    }
  }
}

// A day's largest index is counted as the day's count less the others: the
// counts of every step are still those of the rows, whatever index is largest,
// over parts of one index and of several, and with rows deleted in place.
TEST_F(PlannerIT, StepCountsAreTheRowsOfEachIndex) {
  Fill();
  // The prefix keeps the added events apart from those of Fill, so that the DELETE below matches
  // just the one event of day 4.
  auto add = [&](int back, const std::string& index, int n) {
    auto st = client_->Insert(ctx_, devdata::eventsTable(db_), Rows(back, index, n, "more-"));
    ASSERT_TRUE(st) << st.error().message();
  };
  // Brings app to 40 against 20 web, so the remainder of that day has to be credited to app
  // instead of web.
  add(5, "app", 30);      // app now the largest of day 5
  add(6, "web", 20000);   // a part of web alone, granules of one index
  add(7, "_audit", 9000);
  // The deleted row is masked but stays in its part, so the marks still include it while a count
  // does not. Day 4 has to come out as 19 web and 10 app.
  Exec(fmt::format("DELETE FROM `{}`.`events` WHERE `index` = 'web' AND _raw = 'web-1' AND toDate(_time) = '{}'", db_,
                   Day(4)));
  // Compares each step's counts, of kept and of deleted indexes alike, with a plain GROUP BY of
  // the same partition.
  auto check = [&](size_t steps) {
    auto got = Make().Plan(ctx_, Hot(), Defaults(), 50);
    ASSERT_TRUE(got.err) << got.err.error().message();
    // Nine steps: days 8 to 1 in pass 1 and day 9 in pass 2. No partition appears twice, because a
    // day reduced in pass 1 has nothing but protected events left.
    ASSERT_EQ(got.plan.Steps.size(), steps);
    for (const auto& st : got.plan.Steps) {
      SCOPED_TRACE(st.Partition);
      std::map<std::string, int64_t> want, have;
      auto r = client_->Query(ctx_, fmt::format("SELECT `index`, count() FROM `{}`.`events` WHERE _partition_id = '{}' "
                                                "GROUP BY 1",
                                                db_, st.Partition));
      ASSERT_TRUE(r) << r.error().message();
      for (const auto& row : r->rows) want[str(row, 0)] = num(row, 1);
      for (const auto& ir : st.Indexes) have[ir.Index] = ir.Rows;
      EXPECT_EQ(have, want);
    }
  };
  check(9);
  // Days of nine more largest indexes: each would be a statement of its own,
  // so every row is counted instead.
  for (int back = 11; back <= 19; ++back) add(back, "x" + std::to_string(back), 3);
  check(18);
}

TEST_F(PlannerIT, OnlyTheOldest120DaysAreLookedAt) {
  // Makes days 1 to 65 and then 66 to 130, one event each. A single insert of 130 days would
  // exceed ClickHouse's default limit of 100 partitions per insert block.
  for (int from : {1, 66}) {
    Exec(fmt::format("INSERT INTO `{}`.events (_time, index, host, source, sourcetype, _raw) SELECT "
                     "toDateTime64(toDate(now(), 'UTC') - {} - number, 3, 'UTC') + 3600, 'web', 'h', 's', 'st', 'x' "
                     "FROM numbers(65)",
                     db_, from));
  }
  auto got = Make().Plan(ctx_, Hot(), Defaults(), 50);
  ASSERT_TRUE(got.err) << got.err.error().message();
  ASSERT_EQ(got.plan.Steps.size(), 120u);
  // The oldest 120 of 130 days are 130 down to 11; days 10 to 1 are left for a later plan.
  EXPECT_EQ(got.plan.Steps.front().Partition, Partition(130));
  EXPECT_EQ(got.plan.Steps.back().Partition, Partition(11));
}

// Run reduces a day while an outside writer keeps inserting numbered _audit
// and web events into it: every _audit event stays, every web event from
// before the step goes. Day 3 has _audit counted; day 2 has none counted,
// where a drop of the whole day would have lost the late ones.
TEST_F(PlannerIT, RunKeepsKeptEventsThatArriveMeanwhile) {
  Fill();
  Planner p = Make();
  auto got = p.Plan(ctx_, Hot(), Defaults(), 50);
  ASSERT_TRUE(got.err) << got.err.error().message();
  // Both steps come from one plan made before the writer starts, so the late events are in neither
  // step's counts.
  for (int back : {3, 2}) {
    SCOPED_TRACE(back);
    const std::string day = Partition(back);
    // Points into got.plan.Steps, which must not be changed while the step is in use.
    const Step* step = nullptr;
    for (const auto& s : got.plan.Steps) {
      if (s.Partition == day && s.Pass == 1) step = &s;
    }
    ASSERT_TRUE(step);
    // Zero for day 2, whose step can know of _audit through its Keep list alone.
    const int64_t audit_before = Fixture().at(back).contains("_audit") ? Fixture().at(back).at("_audit") : 0;

    std::atomic<bool> stop{false}, failed{false};
    std::atomic<int> written{0};
    std::jthread writer([&] {
      // The thread works with its own copy of the client, so it does not share the fixture's
      // object with Run.
      const ch::Client c = *client_;
      // Round n inserts one _audit and one web event, both marked with n. The number is published
      // after the insert succeeded, so written never claims events that are not in the table.
      for (int n = 1; !stop; ++n) {
        std::vector<std::string> rows = Rows(back, "_audit", 1, fmt::format("late{}-", n));
        auto web = Rows(back, "web", 1, fmt::format("late{}-", n));
        rows.insert(rows.end(), web.begin(), web.end());
        if (!c.Insert(base::Context::Background(), devdata::eventsTable(db_), rows)) {
          // Ends the wait below too; otherwise a failed first insert would leave the test waiting
          // for three rounds for ever.
          failed = true;
          break;
        }
        written = n;
      }
    });
    while (written < 3 && !failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // These rounds were in the table before Run began, so their web events must go with the step.
    // With 30 planned events and 3 rounds, at least 33 are deleted; later rounds may add to that,
    // hence the lower bound.
    const int during = written;
    auto deleted = p.Run(ctx_, *step);
    // The writer is stopped and joined before the first assertion that can leave the loop, and so
    // that written no longer changes while the counts are compared.
    stop = true;
    writer.join();
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_FALSE(failed);
    // Without an insert during the step, the checks below would pass without having tested
    // anything about late arrivals.
    EXPECT_GT(written, during) << "the writer inserted nothing while the step ran";
    EXPECT_GE(*deleted, step->Rows + during);
    const std::string where = fmt::format("FROM `{}`.events WHERE _partition_id = '{}'", db_, day);
    // No _audit event may be lost, neither those of the fixture nor the late ones.
    EXPECT_EQ(Count("SELECT count() " + where + " AND index = '_audit'"), audit_before + written);
    // Together with the total above, this shows that each late event is there exactly once: a copy
    // put back twice would raise the total but not this number.
    EXPECT_EQ(Count("SELECT uniqExact(_raw) " + where + " AND index = '_audit' AND _raw LIKE 'late%'"), written);
    // Late web events are left out of the check, because those that arrived after the delete was
    // made rightly survive it.
    EXPECT_EQ(Count("SELECT count() " + where + " AND index = 'web' AND _raw NOT LIKE 'late%'"), 0);
    EXPECT_EQ(Count("SELECT count() " + where + " AND index = 'app'"), 0);
    EXPECT_FALSE(JournalLeft());
    EXPECT_EQ(SideTables(), 0);
  }
}

TEST_F(PlannerIT, ADayWithNothingKeptIsDroppedWhole) {
  Fill();
  Settings s = Defaults();
  // With no protected names and none exported, the sole names dropStep could add to Keep are the
  // platform's, and it adds those in pass 1 alone.
  s.Protected = std::vector<std::string>{};
  Planner p = Make();
  auto got = p.Plan(ctx_, Hot(), s, 50);
  ASSERT_TRUE(got.err) << got.err.error().message();
  // In pass 2 nothing of the _internal day is kept.
  const Step* internal = nullptr;
  for (const auto& st : got.plan.Steps) {
    if (st.Partition == Partition(9)) internal = &st;
  }
  ASSERT_TRUE(internal);
  ASSERT_EQ(internal->Pass, 2);
  // Neither a counted nor an uncounted index is to be kept, which lets the whole partition go.
  EXPECT_TRUE(internal->Keep.empty());
  auto deleted = p.Run(ctx_, *internal);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(*deleted, 10);
  // Looks at active parts instead of events: the partition itself must be gone, not merely
  // emptied.
  EXPECT_EQ(Count(fmt::format("SELECT count() FROM system.parts WHERE active AND database = '{}' AND partition_id = '{}'",
                              db_, Partition(9))),
            0);
}

TEST_F(PlannerIT, OldestDaysMoveToTheColdVolumeFirst) {
  Fill();
  Planner p = Make("cold");
  // About two days' worth of need.
  int64_t two = 0;
  {
    // Takes the real size of days 10 and 9 from the same column Planner::parts adds up, so that
    // the need can be set to match it.
    auto r = client_->Query(ctx_, fmt::format("SELECT sum(bytes_on_disk) FROM system.parts WHERE active AND "
                                              "database = '{}' AND partition_id IN ('{}', '{}')",
                                              db_, Partition(10), Partition(9)));
    ASSERT_TRUE(r);
    two = num(r->rows[0], 0);
  }
  const FS fs = Hot(100 * kGiB - 1000, 1000);  // used up to 1000 bytes below the full disk
  // Turns the wanted need back into a percentage. The target is the used space less two days plus
  // one byte, so the need is one byte short of both days, or equal to them if truncation costs a
  // byte. One day is too little and two are enough.
  const double target = 100.0 * static_cast<double>(fs.Used - two + 1) / static_cast<double>(fs.Used + fs.Avail);
  auto got = p.Plan(ctx_, fs, Defaults(), target);
  ASSERT_TRUE(got.err) << got.err.error().message();
  ASSERT_GE(got.plan.Steps.size(), 2u) << json::Marshal(got.plan).value_or("");
  EXPECT_EQ(got.plan.Steps[0].Partition, Partition(10));
  EXPECT_EQ(got.plan.Steps[1].Partition, Partition(9));
  for (const auto& s : got.plan.Steps) EXPECT_EQ(s.Action, "move");
  // Runs the steps in plan order. A move deletes no event, so each run has to report 0.
  for (int i = 0; i < 2; ++i) {
    auto moved = p.Run(ctx_, got.plan.Steps[i]);
    ASSERT_TRUE(moved) << "MOVE PARTITION ... TO VOLUME on the stand-in: " << moved.error().message();
    EXPECT_EQ(*moved, 0);
  }
  // Lists all the disks of a day, so one moved halfway would read cold,hot and fail the
  // comparison.
  auto r = client_->Query(ctx_, fmt::format("SELECT partition_id, arrayStringConcat(arraySort(groupUniqArray(disk_name)), ',') FROM system.parts WHERE "
                                            "active AND database = '{}' GROUP BY partition_id ORDER BY partition_id",
                                            db_));
  ASSERT_TRUE(r);
  std::map<std::string, std::string> disks;
  for (const auto& row : r->rows) disks[str(row, 0)] = str(row, 1);
  EXPECT_EQ(disks[Partition(10)], "cold");
  EXPECT_EQ(disks[Partition(9)], "cold");
  EXPECT_EQ(disks[Partition(8)], "hot");
  // Moved days are off the hot filesystem: the next plan starts after them.
  got = p.Plan(ctx_, fs, Defaults(), target);
  ASSERT_TRUE(got.err);
  ASSERT_FALSE(got.plan.Steps.empty());
  // Days 10 and 9 have no bytes left on the hot disk, so Planner::parts leaves them out although
  // their events still exist.
  EXPECT_EQ(got.plan.Steps[0].Partition, Partition(8));
}

TEST_F(PlannerIT, BackupRunning) {
  Planner p = Make();
  EXPECT_FALSE(p.BackupRunning(ctx_));
  // Random text hardly compresses, so the backup has enough to write for its running state to be
  // observed.
  Exec(fmt::format("INSERT INTO `{}`.events (_time, index, host, source, sourcetype, _raw) SELECT "
                   "toDateTime64(toDate(now(), 'UTC') - 1, 3, 'UTC') + number, 'web', 'h', 's', 'st', "
                   "randomString(200) FROM numbers(200000)",
                   db_));
  // A backup can end before a look finds it running (often, on two loaded
  // cores); then another is taken.
  bool seen = false;
  for (int attempt = 0; attempt < 30 && !seen; ++attempt) {
    // A fresh name per attempt, so the status query finds this backup and none of the earlier
    // ones.
    const std::string id = testutil::UniqueName("b");
    Exec(fmt::format("BACKUP TABLE `{}`.events TO Disk('backups', '{}') ASYNC", db_, id));
    const std::string status = fmt::format("SELECT status FROM system.backups WHERE name LIKE '%{}%'", id);
    for (int tries = 0; tries < 1000000; ++tries) {
      auto before = client_->Query(ctx_, status);
      ASSERT_TRUE(before);
      const std::string s = before->rows.empty() ? "" : str(before->rows[0], 0);
      if (s != "CREATING_BACKUP") {
        // No row yet means that the backup is not listed so far, and the loop asks again. Any
        // other status than CREATING_BACKUP means that it has ended, and the next attempt starts
        // another.
        if (s.empty()) continue;
        break;
      }
      const bool running = p.BackupRunning(ctx_);
      auto after = client_->Query(ctx_, status);
      ASSERT_TRUE(after && after->rows.size() == 1);
      // The answer is judged only when the backup was running both before and after the question.
      // If it ended in between, either answer could be right.
      if (str(after->rows[0], 0) == "CREATING_BACKUP") {
        EXPECT_TRUE(running);
        // The inner loop goes on after this until the backup has ended, so that the final check
        // does not meet one still running.
        seen = true;
      }
    }
  }
  EXPECT_TRUE(seen) << "thirty backups ended before one could be seen running";
  EXPECT_FALSE(p.BackupRunning(ctx_));
}

TEST_F(PlannerIT, RecoverClearsALeftJournalAndSideTable) {
  Planner p = Make();
  auto none = p.Recover(ctx_);
  ASSERT_TRUE(none) << none.error().message();
  // With neither journal nor side table there is nothing to report: an empty text and no error.
  EXPECT_EQ(*none, "");

  // Builds by hand what an interrupted roll-off leaves behind: the side table and a journal under
  // the planner's own node name.
  Exec(fmt::format("CREATE TABLE `{0}`.events_rolloff AS `{0}`.events", db_));
  ASSERT_TRUE(state::Put(*store_, journalDoc("n1"),
                         Journal{.Partition = "20240301", .Keep = {"_audit"}, .Phase = "aside", .At = absl::Now()}));
  auto got = p.Recover(ctx_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got,
            "a roll-off of 2024-03-01 stopped part way; its kept events were never out of the events table, and the "
            "side table is cleared");
  EXPECT_FALSE(JournalLeft());
  EXPECT_EQ(SideTables(), 0);
}

}  // namespace
}  // namespace orvanel::guard

namespace orvanel::guard {
namespace {

// The hot disk at 93 % that gains a tenth of a GiB for every event gone.
constexpr int64_t kPerEvent = kGiB / 10;
// Stands in for the disk probe: the used space is computed from the number of events left in the
// table, so deletions by the real planner show up as freed space at once.
struct shrinking : Prober {
  std::function<int64_t()> events;
  int64_t start = 0;
  guard::Sample Sample(const base::Context&, base::Time now) const override {
    // With 30 events gone, about 3 GiB are free again and 93 GiB become 90.
    int64_t used = 93 * kGiB - kPerEvent * (start - events());
    return {.At = now, .FS = {{.Key = "dev:1:1", .Mount = "/hot", .Total = 100 * kGiB, .Used = used,
                               .Avail = 100 * kGiB - used, .Disks = {"hot"}, .EventsBytes = kGiB}}};
  }
};

class GuardRollOffIT : public PlannerIT {
 protected:
  int64_t Events() { return Count(fmt::format("SELECT count() FROM `{}`.events", db_)); }
  // The guard keeps a pointer to the prober, so the tests declare the prober first and it is
  // destroyed after the guard. The starting count is taken here, which means the events have to be
  // filled in before.
  std::unique_ptr<Guard> Make(shrinking& p) {
    p.events = [this] { return Events(); };
    p.start = Events();
    Options o;
    o.Node = "n1";
    o.State = store_.get();
    o.Prober = &p;
    // Named with its class, because the Make of this fixture hides the inherited one.
    o.Planner = PlannerIT::Make();
    return New(std::move(o));
  }
  // Waits until no roll-off runs.
  static RollOffState Ended(Guard& g) {
    // Waits without a limit, so it may be called only once a roll-off has been started; otherwise
    // it does not return.
    for (;;) {
      auto st = g.Status();
      if (st.RollOff && !st.RollOff->Running) return *st.RollOff;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

TEST_F(GuardRollOffIT, ACriticalDiskRollsOffDayByDayUntilReachedAndThenResumes) {
  Fill();
  Settings s = Defaults();
  s.DiskAction = "rolloff";
  // The settings go to the store, where the guard reads them, and are there before its first tick.
  ASSERT_TRUE(state::Put(*store_, kSettingsDocument, s));
  shrinking p;
  auto g = Make(p);
  g->Tick(ctx_);
  ASSERT_TRUE(g->Hold().Halted);
  auto st = Ended(*g);
  EXPECT_EQ(st.Result, "reached");
  EXPECT_EQ(st.By, "system");
  // Each day frees about 3 GiB, taking 93 to 90, 87 and 84, and the third one reaches the target.
  // Day 10 is protected and day 9 belongs to pass 2, so the list starts with day 8.
  EXPECT_EQ(st.Days, (std::vector<std::string>{Day(8), Day(7), Day(6)}));
  std::vector<Entry> h;
  ASSERT_TRUE(state::Get(*store_, historyDoc("n1"), &h));
  int rolled = 0;
  for (const auto& e : h) {
    if (e.Event != "rolloff") continue;
    ++rolled;
    // The expected bytes are those the prober shows as freed, not the far smaller size of the
    // parts on disk.
    EXPECT_EQ(e.Bytes, 30 * kPerEvent);
    EXPECT_EQ(e.Rows, 30);
    // rfind from position 0 tests whether the text starts with this prefix.
    EXPECT_EQ(e.Detail.rfind("deleted " + e.Days.at(0) + " on /hot: ", 0), 0u) << e.Detail;
  }
  EXPECT_EQ(rolled, 3);
  // The hold is lifted by the next tick, which samples the disk anew, and the resume entry then
  // stands at the front of the history.
  g->Tick(ctx_);
  EXPECT_FALSE(g->Hold().Halted);
  ASSERT_TRUE(state::Get(*store_, historyDoc("n1"), &h));
  EXPECT_EQ(h.front().Event, "resume");
}

TEST_F(GuardRollOffIT, OfTwoRacingRollOffNowOneStartsAndTheOtherIsTold) {
  Fill();
  shrinking p;
  auto g = Make(p);
  g->Tick(ctx_);
  // Each thread reports itself and spins until both have, so that the two calls start as close
  // together as possible.
  std::atomic<int> ready{0};
  // Each thread writes to its own element, and both are read after the joins, so no lock is
  // needed.
  Planned got[2];
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&, i] {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      got[i] = g->RollOffNow(ctx_, "", "op" + std::to_string(i), 0);
    });
  }
  for (auto& t : ts) t.join();
  int started = 0, refused = 0;
  for (const auto& r : got) {
    // One call must return a plan with steps and the other exactly the error for a roll-off
    // already running. Any other error counts for neither and fails the test.
    if (r.err && !r.plan.Steps.empty()) ++started;
    if (!r.err && r.err.error().Is(kErrRollOffRunning)) ++refused;
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refused, 1);
  // Also waits for the winner to finish, so that the roll-off is over before the guard and the
  // fixture are taken down.
  EXPECT_EQ(Ended(*g).Result, "reached");
}

}  // namespace
}  // namespace orvanel::guard
