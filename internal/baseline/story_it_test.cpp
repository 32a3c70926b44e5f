// The activity dataset's storylines against built rules: each rule is built
// at the start of the last day, so every storyline lies after its history,
// and its alert search then runs at the hours the storylines happen.
#include <set>

#include <gtest/gtest.h>

#include "internal/baseline/manager.h"
#include "internal/devdata/activity.h"
#include "internal/devdata/events.h"
#include "internal/saved/store.h"
#include "internal/search/search.h"
#include "internal/secrets/secrets.h"
#include "internal/state/files.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::baseline {
namespace {

const absl::TimeZone kUTC = absl::UTCTimeZone();
// All times fall in one month and in UTC, so a test names a moment by day, hour and minute alone.
absl::Time At(int day, int hour, int minute = 0) {
  return absl::FromCivil(absl::CivilMinute(2026, 11, day, hour, minute), kUTC);
}

std::string text(const exec::Row& row, std::string_view field) { return exec::ToStringOrEmpty(row.Get(field)); }

// One stand-in database and five weeks of activity for the whole suite: the
// load is the suite's cost.
class StoryIT : public ::testing::Test {
 protected:
  // Without a database client_ stays null and SetUp skips each test. A failed load is kept in
  // load_error_ instead of asserted here, so that each test fails with its message and
  // TearDownTestSuite still drops the database.
  static void SetUpTestSuite() {
    auto c = testutil::StandIn();
    if (!c) return;
    client_ = new ch::Client(*c);
    db_ = new std::string(testutil::UniqueName("it_baseline_story_"));
    // The activity ends as the 30th begins, which makes the 29th the last day. The fixed seed
    // keeps the storylines the same from run to run.
    devdata::ActivityOptions o{.End = At(30, 0), .Weeks = 5, .Seed = 1};
    auto loaded = devdata::LoadActivity(base::Context::Background(), *client_, *db_, o);
    if (!loaded.status) {
      load_error_ = new std::string(loaded.status.error().message());
    }
  }
  static void TearDownTestSuite() {
    // The drop needs both the client and the name, so it comes before the deletes. Its result is
    // ignored.
    if (client_) (void)client_->Exec(base::Context::Background(), "DROP DATABASE IF EXISTS `" + *db_ + "`");
    delete client_;
    delete db_;
    delete load_error_;
    client_ = nullptr;
  }

  void SetUp() override {
    // This check comes first because everything below dereferences client_ or db_.
    if (!client_) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    // The streamed *load_error_ is evaluated only when the assertion fails, so a null pointer is
    // never dereferenced.
    ASSERT_EQ(load_error_, nullptr) << *load_error_;
    auto f = state::OpenFiles(dir_.path());
    ASSERT_TRUE(f);
    state_ = std::shared_ptr<state::Store>(std::move(*f));
    ASSERT_TRUE(state_->Write(saved::kSeededDoc, "{\"version\": 5}\n", state::kAnyVersion));
    std::array<uint8_t, secrets::kKeySize> raw;
    raw.fill(5);
    auto s = saved::OpenStore(state_.get(), secrets::Key::FromBytes(raw));
    ASSERT_TRUE(s);
    m_.State = state_;
    m_.Saved = std::shared_ptr<saved::Store>(std::move(*s));
    m_.DB = *db_;
    // The manager reads clock_ at each call, so a test moves its time by assigning the field.
    m_.Now = [this] { return clock_; };
    // The one node is called "local", the name that fired passes to Resolve; the two must agree.
    m_.Nodes = [] { return std::vector<Node>{{"local", *client_}}; };
    // The plan takes the window's end as its now as well, so it doesn't depend on the wall clock.
    m_.Plan = [](const base::Context& ctx, std::string_view, std::string_view query, absl::Time start,
                 absl::Time end) -> base::Result<Planned> {
      auto p = search::Plan(ctx, *client_, query, options(start, end, end));
      if (!p) return std::unexpected(p.error());
      return Planned{.SQL = p->SQL, .Client = *client_};
    };
  }

  // The bounds go in as Unix seconds, so fractions of a second are lost. The window is absolute,
  // whatever range the saved search names.
  static search::Options options(absl::Time earliest, absl::Time latest, absl::Time now) {
    search::Options o;
    o.Database = *db_;
    o.Indexes = {"*", "_*"};
    o.Now = now;
    o.Earliest = std::to_string(absl::ToUnixSeconds(earliest));
    o.Latest = std::to_string(absl::ToUnixSeconds(latest));
    return o;
  }

  // The rule, created and built with the clock at the last day's start.
  Rule built(Rule r) {
    clock_ = At(29, 0, 1);
    auto made = m_.Create("ann", std::move(r));
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return {};
    auto b = m_.Build(ctx_, made->rule.ID, "ann");
    EXPECT_TRUE(b) << b.error().message();
    auto got = m_.Get(made->rule.ID);
    return got ? *got : Rule{};
  }

  // The rows the rule's alert search gives when the scheduler runs it at t.
  std::vector<exec::Row> fired(const Rule& r, absl::Time t) {
    saved::Search s = Search(r, nullptr);
    // The alert windows are whole hours before the run: "-1h@h" or "-8h@h" to "@h".
    const absl::Time hour = absl::FromCivil(absl::CivilHour(kUTC.At(t).cs), kUTC);
    // Any other Earliest would be taken as one hour, so the next line fails the test if a rule's
    // window changes form.
    const int back = s.Earliest == "-8h@h" ? 8 : 1;
    EXPECT_TRUE(s.Earliest == "-1h@h" || s.Earliest == "-8h@h") << s.Earliest;
    search::Options o = options(hour - absl::Hours(back), hour, t);
    o.Baselines = [this](std::string_view id) { return m_.Resolve(ctx_, id, "local", client_); };
    auto res = search::Run(ctx_, *client_, s.Query, o);
    EXPECT_TRUE(res) << s.Query << ": " << res.error().message();
    // A failed search gives no rows, which could satisfy a test that expects silence; the
    // EXPECT_TRUE above still marks that test as failed.
    return res ? res->Rows : std::vector<exec::Row>{};
  }

  // Rows that repeat a value collapse, so comparisons ignore order and the number of rows per
  // value.
  static std::set<std::string> values(const std::vector<exec::Row>& rows, std::string_view field) {
    std::set<std::string> out;
    for (const auto& row : rows) out.insert(text(row, field));
    return out;
  }

  static inline ch::Client* client_ = nullptr;
  static inline std::string* db_ = nullptr;
  static inline std::string* load_error_ = nullptr;
  base::Context ctx_ = base::Context::Background();
  // Members are destroyed in reverse order, so the manager and the state store go before the
  // directory that holds their files.
  testutil::TempDir dir_{"baseline-story"};
  std::shared_ptr<state::Store> state_;
  absl::Time clock_ = At(29, 0, 1);
  Manager m_;
};

TEST_F(StoryIT, FailureBandFiresForTheIntruderOnly) {
  Rule r = built({.Title = "Sign-in failures",
                  .Query = "index=auth action=failure",
                  .By = {"user"},
                  .Direction = "up",
                  .Enabled = true});
  ASSERT_EQ(r.Status.Build, 1) << r.Status.Error;
  const std::string intruder(devdata::kActivityUsers[10]);
  // The run at 15:05 judges the hour from 14:00 to 15:00. Comparing the whole set means that any
  // other user firing fails the test too.
  auto burst = fired(r, At(29, 15, 5));
  EXPECT_EQ(values(burst, "user"), std::set<std::string>{intruder});

  // The stored model answers as the live band does for that hour.
  search::Options live = options(History(r, At(29, 0)), At(29, 15), At(29, 15, 5));
  auto res = search::Run(ctx_, *client_, PreviewQuery(r, "", base::Duration(0), {"only=true"}), live);
  ASSERT_TRUE(res) << res.error().message();
  // This guards burst[0] below.
  ASSERT_FALSE(burst.empty());
  const std::string hour = text(burst[0], "_time");
  std::set<std::string> live_users;
  for (const auto& row : res->Rows) {
    // The live search covers the whole history and may flag earlier hours, so only rows with the
    // burst's _time are compared.
    if (text(row, "_time") == hour) live_users.insert(text(row, "user"));
  }
  EXPECT_EQ(live_users, values(burst, "user"));

  // No history: the new account's burst at 20:00 stays quiet.
  EXPECT_EQ(values(fired(r, At(29, 21, 5)), "user").count("newhire"), 0u);
}

TEST_F(StoryIT, SilentHostAndTheSeasons) {
  Rule r = built({.Title = "Quiet hosts", .Query = "index=os", .By = {"host"}, .Direction = "down", .Enabled = true});
  ASSERT_EQ(r.Status.Build, 1) << r.Status.Error;
  // The run at h:05 judges the hour before h:00, so runs 10 to 15 cover 09:00 to 15:00, when
  // web-04 is silent. The other 18 runs must give no host at all, so the day's ordinary quiet
  // hours may not fire. The last run falls at 00:05 on the 30th.
  for (int h = 1; h <= 24; ++h) {
    auto hosts = values(fired(r, At(29, 0) + absl::Hours(h) + absl::Minutes(5)), "host");
    if (h >= 10 && h <= 15) {
      EXPECT_EQ(hosts, std::set<std::string>{"web-04"}) << "run at " << h << ":05";
    } else {
      EXPECT_TRUE(hosts.empty()) << "run at " << h << ":05: " << *hosts.begin();
    }
  }
}

TEST_F(StoryIT, NewCountryAndRareProcess) {
  Rule country = built({.Title = "New country",
                        .Query = "index=auth action=success",
                        .Mode = "new",
                        .Field = "country",
                        .By = {"user"},
                        .Enabled = true});
  ASSERT_EQ(country.Status.Build, 1) << country.Status.Error;
  auto travel = fired(country, At(29, 4, 5));
  // Exactly one row is required: a second new country for anyone fails, and travel[0] is valid
  // below.
  ASSERT_EQ(travel.size(), 1u);
  EXPECT_EQ(text(travel[0], "user"), std::string(devdata::kActivityUsers[0]));
  EXPECT_EQ(text(travel[0], "country"), "Brazil");

  Rule rare = built({.Title = "Rare process",
                     .Query = "index=os",
                     .Mode = "rare",
                     .Field = "process",
                     .By = {"host"},
                     .Enabled = true});
  ASSERT_EQ(rare.Status.Build, 1) << rare.Status.Error;
  // Only these two names are checked, so other rare processes in the window don't matter: nc must
  // be reported and xmrig must not.
  auto processes = values(fired(rare, At(29, 3, 5)), "process");
  EXPECT_EQ(processes.count("nc"), 1u);
  EXPECT_EQ(processes.count("xmrig"), 0u);
}

}  // namespace
}  // namespace orvanel::baseline
