#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <absl/time/clock.h>
#include <gtest/gtest.h>

#include "cmd/orvanel/cmd.h"
#include "cmd/orvanel/testutil_test.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cmd {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Slurp;

using testing::Ran;

Ran RunDev(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  return testing::Run(args, std::move(env));
}

TEST(FlagSet, AShownDefaultStandsForTheValue) {
  std::string out;
  FlagSet fs("x", [&](std::string_view s) { out += s; });
  auto* dsn = fs.String("dsn", "http://u:secret@h", "ClickHouse HTTP URL");
  fs.ShowDefault("dsn", "http://u:xxxxx@h");
  fs.String("token", "t0ken", "the token (default $TOKEN)");
  fs.ShowDefault("token", "");
  fs.Int("n", 3, "a count");
  fs.ShowDefault("n", "three");
  EXPECT_EQ(fs.Defaults(),
            "  -dsn string\n    \tClickHouse HTTP URL (default \"http://u:xxxxx@h\")\n"
            "  -n int\n    \ta count (default three)\n"
            "  -token string\n    \tthe token (default $TOKEN)\n");
  EXPECT_EQ(*dsn, "http://u:secret@h");
  EXPECT_THROW(fs.ShowDefault("nope", ""), std::logic_error);
}

// A string default that is a URL with a password shows it hidden, also on a
// flag that names no shown default.
TEST(FlagSet, AURLsPasswordNeverReachesTheHelp) {
  struct Case {
    std::string def, shown;
  } cases[] = {
      {"http://u:secret@h:8123/db", "http://xxxxx:xxxxx@h:8123/db"},
      {"https://u:p@ss:w@h/x@y", "https://xxxxx:xxxxx@h/x@y"},
      {"http://u@h/a:b@c", "http://xxxxx@h/a:b@c"},
      {"http://h:8123/?user=a@b", "http://h:8123/?xxxxx"},
      {"not a url: a@b", "not a url: a@b"},
  };
  for (const auto& c : cases) {
    FlagSet fs("x", [](std::string_view) {});
    fs.String("dsn", c.def, "a URL");
    EXPECT_EQ(fs.Defaults(), "  -dsn string\n    \ta URL (default \"" + c.shown + "\")\n") << c.def;
  }
}

// Every command with a --dsn flag shows its default without the password.
TEST(DsnFlags, HelpHidesThePassword) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  for (const auto& args : {std::vector<std::string>{"serve", "-h"}, std::vector<std::string>{"dev", "load", "-h"},
                           std::vector<std::string>{"bench", "measure", "-h"},
                           std::vector<std::string>{"bench", "search", "-h"},
                           std::vector<std::string>{"baselines", "list", "-h"},
                           std::vector<std::string>{"geoip", "status", "-h"},
                           std::vector<std::string>{"intel", "status", "-h"},
                           std::vector<std::string>{"vulns", "status", "-h"},
                           std::vector<std::string>{"sbom", "-h"},
                           std::vector<std::string>{"spl", "run", "-h"},
                           std::vector<std::string>{"spl", "plan", "-h"},
                           std::vector<std::string>{"retention", "list", "-h"},
                           std::vector<std::string>{"storage", "list", "-h"},
                           std::vector<std::string>{"storage", "guard", "status", "-h"},
                           std::vector<std::string>{"summaries", "list", "-h"}}) {
    Ran help = RunDev(args, {{"ORVANEL_CH_DSN", "http://reader:s3cret@127.0.0.1:1"}});
    EXPECT_EQ(help.status, 0) << args[0] << " " << args[1] << ": " << help.output;
    EXPECT_NE(help.output.find("xxxxx:xxxxx@127.0.0.1:1"), std::string::npos) << args[0] << ": " << help.output;
    EXPECT_EQ(help.output.find("s3cret"), std::string::npos) << args[0] << ": " << help.output;
  }
}

TEST(DevCommand, UsageAndTheHiddenPassword) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  for (const auto& args : {std::vector<std::string>{"dev"}, std::vector<std::string>{"dev", "x"},
                           std::vector<std::string>{"dev", "--db", "x", "load"}}) {
    Ran r = RunDev(args);
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_EQ(r.output, "error: dev needs the load or search-user subcommand\n");
  }
  Ran help = RunDev({"dev", "load", "-h"}, {{"ORVANEL_CH_DSN", "http://reader:s3cret@127.0.0.1:1"}});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("Usage of dev load:\n"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("ClickHouse HTTP URL (default \"http://xxxxx:xxxxx@127.0.0.1:1\")"), std::string::npos)
      << help.output;
  EXPECT_NE(help.output.find("with --activity, how many weeks (default 5)"), std::string::npos);
  EXPECT_EQ(help.output.find("s3cret"), std::string::npos);
  // A parse error prints the same list.
  Ran bad = RunDev({"dev", "load", "--weeks", "x"}, {{"ORVANEL_CH_DSN", "http://reader:s3cret@127.0.0.1:1"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.output.find("xxxxx"), std::string::npos);
  EXPECT_EQ(bad.output.find("s3cret"), std::string::npos);
}

// The stand-in, as a DSN for a user made for one test, and a client of the
// test's own.
class DevIT : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
    const char* url = std::getenv("ORVANEL_TEST_CLICKHOUSE");
    if (!url || !*url) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE not set";
    const char* user = std::getenv("ORVANEL_TEST_CLICKHOUSE_USER");
    const char* pw = std::getenv("ORVANEL_TEST_CLICKHOUSE_PASSWORD");
    client_ = ch::Client::Open(url, "")->As(user ? user : "default", pw ? pw : "");
    user_ = testutil::UniqueName("it_dev_");
    db_ = user_ + "_db";
    Exec(fmt::format("CREATE USER {} IDENTIFIED BY 'pw-{}'", user_, user_));
    Exec(fmt::format("GRANT ALL ON *.* TO {}", user_));
    std::string base = url;
    dsn_ = base.insert(base.find("://") + 3, fmt::format("{}:pw-{}@", user_, user_));
  }
  void TearDown() override {
    if (!client_) return;
    (void)client_->Exec(ctx_, "DROP DATABASE IF EXISTS `" + db_ + "`");
    (void)client_->Exec(ctx_, "DROP USER IF EXISTS " + user_);
  }
  void Exec(const std::string& sql) {
    auto st = client_->Exec(ctx_, sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
  std::vector<std::string> Column(const std::string& sql) {
    auto r = client_->Query(ctx_, fmt::format(fmt::runtime(sql), fmt::arg("t", "`" + db_ + "`.`events`")));
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    std::vector<std::string> out;
    if (r) {
      for (const auto& row : r->rows) out.push_back(row[0].String());
    }
    return out;
  }
  std::string One(const std::string& sql) {
    auto c = Column(sql);
    return c.empty() ? "" : c[0];
  }
  int64_t StatementsOfTheUser() {
    Exec("SYSTEM FLUSH LOGS");
    return std::stoll(One(fmt::format("SELECT count() FROM system.query_log WHERE user = '{}'", user_)));
  }

  base::Context ctx_ = base::Context::Background();
  std::optional<ch::Client> client_;
  std::string user_, db_, dsn_;
};

TEST_F(DevIT, BadInputIsAUsageErrorBeforeClickHouse) {
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  } cases[] = {
      {{"--db", "a-b"}, "error: --db \"a-b\" is not a plain identifier (letters, digits and _)\n"},
      {{"--db", "x`; DROP TABLE y"}, "error: --db \"x`; DROP TABLE y\" is not a plain identifier (letters, digits and _)\n"},
      {{"--db", ""}, "error: --db \"\" is not a plain identifier (letters, digits and _)\n"},
      {{"--activity", "--noise", "NaN"}, "error: --noise NaN is not a number from 0 to 1\n"},
      {{"--activity", "--noise", "+Inf"}, "error: --noise +Inf is not a number from 0 to 1\n"},
      {{"--activity", "--noise", "-0.1"}, "error: --noise -0.1 is not a number from 0 to 1\n"},
      {{"--activity", "--noise", "1.5"}, "error: --noise 1.5 is not a number from 0 to 1\n"},
      {{"--activity", "--weeks", "100000"}, "error: --weeks 100000 would start the dataset before 1970\n"},
      {{"--activity", "--weeks", "9223372036854775807"},
       "error: --weeks 9223372036854775807 would start the dataset before 1970\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"dev", "load", "--dsn", dsn_};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran r = RunDev(args);
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(r.output, c.error);
  }
  EXPECT_EQ(StatementsOfTheUser(), 0);
  // The same user does reach the stand-in with good input.
  Ran ok = RunDev({"dev", "load", "--dsn", dsn_, "--db", db_});
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_GT(StatementsOfTheUser(), 0);
}

TEST_F(DevIT, TheSample) {
  Ran r = RunDev({"dev", "load", "--dsn", dsn_, "--db", db_, "--drop"});
  ASSERT_EQ(r.status, 0) << r.output;
  // The user information whole, user and password.
  std::string shown = dsn_.substr(0, dsn_.find("://") + 3) + "xxxxx:xxxxx" + dsn_.substr(dsn_.find('@'));
  EXPECT_EQ(r.output, fmt::format("ClickHouse 26.5.1.1 at {}\nloaded 1542 events into {}.events "
                                  "(2026-11-01T00:00:00Z to 2026-11-04T00:00:00Z)\n",
                                  shown, db_));
  EXPECT_EQ(One("SELECT count() FROM {t}"), "1542");
}

// The schema alone: an empty events table on a fresh database; again on a
// loaded one it keeps the events, and with --drop it empties the table.
TEST_F(DevIT, SchemaOnlyMakesTheTableAndLoadsNothing) {
  const std::string done = fmt::format("created the schema of {} (no events loaded)\n", db_);
  Ran r = RunDev({"dev", "load", "--dsn", dsn_, "--db", db_, "--schema-only"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.substr(r.output.find('\n') + 1), done);
  EXPECT_EQ(One("SELECT count() FROM {t}"), "0");
  ASSERT_EQ(RunDev({"dev", "load", "--dsn", dsn_, "--db", db_}).status, 0);
  Ran again = RunDev({"dev", "load", "--dsn", dsn_, "--db", db_, "--schema-only"});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(One("SELECT count() FROM {t}"), "1542");
  // A schema already in place is not announced as made.
  EXPECT_EQ(again.output.find("created the schema"), std::string::npos) << again.output;
  Ran dropped = RunDev({"dev", "load", "--dsn", dsn_, "--db", db_, "--schema-only", "--drop"});
  ASSERT_EQ(dropped.status, 0) << dropped.output;
  EXPECT_EQ(dropped.output.substr(dropped.output.find('\n') + 1), done);
  EXPECT_EQ(One("SELECT count() FROM {t}"), "0");
}

TEST_F(DevIT, ActivityEndsAtTheCurrentHourWithItsStorylines) {
  Ran r = RunDev({"dev", "load", "--dsn", dsn_, "--db", db_, "--activity", "--weeks", "0"});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string line = r.output.substr(r.output.find('\n') + 1);
  std::string prefix = "loaded ";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  const int64_t count = std::stoll(line.substr(prefix.size()));
  const size_t to = line.find("5 weeks to ");
  ASSERT_NE(to, std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(", the anomalies on the last day)\n")) << line;
  EXPECT_EQ(line.substr(0, to), fmt::format("loaded {} events into {}.events (", count, db_));
  auto end = base::ParseRFC3339(line.substr(to + 11, 20));
  ASSERT_TRUE(end) << line;
  EXPECT_LE(*end, absl::Now());
  EXPECT_GT(*end, absl::Now() - absl::Hours(1) - absl::Minutes(1));
  EXPECT_EQ(One("SELECT count() FROM {t}"), std::to_string(count));

  // Hours from the loaded end, in SQL.
  const std::string e = fmt::format("toDateTime64('{}', 3, 'UTC')", absl::FormatTime("%Y-%m-%d %H:%M:%S", *end,
                                                                                     absl::UTCTimeZone()));
  const std::string last = "_time >= " + e + " - INTERVAL 24 HOUR";
  auto q = [&](const std::string& where, const std::string& what = "count()") {
    return One(fmt::format("SELECT {} FROM {{t}} WHERE {}", what, where));
  };
  EXPECT_EQ(q("1", "toString(min(_time)) >= toString(" + e + " - INTERVAL 35 DAY) AND max(_time) < " + e), "1");
  // The intruder: a burst of failures between 14:00 and 15:00 on the last day.
  EXPECT_GE(std::stoll(q(last + " AND index = 'auth' AND toString(fields.user) = 'mallory' AND "
                         "toString(fields.action) = 'failure' AND toHour(_time) = 14")),
            15);
  // Impossible travel: one success from Brazil at 03:17, the rest from the United States.
  EXPECT_EQ(q("index = 'auth' AND toString(fields.user) = 'alice' AND toString(fields.country) != 'United States'",
              "concat(toString(count()), ' ', any(toString(fields.src_ip)), ' ', any(toString(fields.action)), ' ', "
              "formatDateTime(any(_time), '%H:%i'), ' ', toString(any(_time) >= " + e + " - INTERVAL 24 HOUR))"),
            "1 198.51.100.23 success 03:17 1");
  // The new account: only in the last 48 hours, from Canada, 60 failures at 20:00.
  EXPECT_EQ(q("index = 'auth' AND toString(fields.user) = 'newhire'",
              "toString(min(_time) >= " + e + " - INTERVAL 48 HOUR) || ' ' || arrayStringConcat("
              "groupUniqArray(toString(fields.country)))"),
            "1 Canada");
  EXPECT_EQ(q(last + " AND index = 'auth' AND toString(fields.user) = 'newhire' AND "
              "toString(fields.action) = 'failure'",
              "toString(count()) || ' ' || toString(min(toHour(_time))) || ' ' || toString(max(toHour(_time)))"),
            "60 20 20");
  // The silent host: web-04 sends nothing from 09:00 to 15:00 on the last day.
  EXPECT_EQ(q(last + " AND index = 'os' AND host = 'web-04' AND toHour(_time) BETWEEN 9 AND 14"), "0");
  EXPECT_NE(q(last + " AND index = 'os' AND host = 'web-04'"), "0");
  // The miner: xmrig as root on build-01 at :05 every sixth hour, after the first week.
  EXPECT_EQ(q("toString(fields.process) = 'xmrig'",
              "toString(count()) || ' ' || arrayStringConcat(groupUniqArray(host)) || ' ' || "
              "arrayStringConcat(groupUniqArray(toString(fields.user))) || ' ' || "
              "arrayStringConcat(arraySort(groupUniqArray(formatDateTime(_time, '%H:%i'))), ',') || ' ' || "
              "toString(min(_time) > " + e + " - INTERVAL 28 DAY)"),
            "112 build-01 root 00:05,06:05,12:05,18:05 1");
  // Netcat: nc as root on db-02 at 02:23 on the last day.
  EXPECT_EQ(q("toString(fields.process) = 'nc'",
              "toString(count()) || ' ' || any(host) || ' ' || any(toString(fields.user)) || ' ' || "
              "formatDateTime(any(_time), '%H:%i') || ' ' || toString(any(_time) >= " + e + " - INTERVAL 24 HOUR)"),
            "1 db-02 root 02:23 1");
}

}  // namespace
}  // namespace orvanel::cmd
