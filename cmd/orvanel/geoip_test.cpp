#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/orvanel/testutil_test.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::cmd {
namespace {

// The directory member comes first because the two paths after it are built from it. Only the
// fixtures are generated; the data path is left uncreated, which the --check test relies on.
struct Shell {
  testutil::TempDir dir{"geoip-cmd"};
  std::string data = dir / "data";
  std::string fixtures = dir / "fixtures";

  Shell() {
    // Needs python3 on the path. A failing generator is recorded by EXPECT and does not stop the
    // test, so errors about absent fixture files may follow it.
    std::string cmd = "python3 " + testutil::SourcePath("internal/geoip/testdata/gen.py").string() + " " + fixtures;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  testing::Ran operator()(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), "geoip");
    // emplace leaves an existing key alone, so a data directory or ClickHouse URL given by the
    // test wins over these defaults.
    env.emplace("ORVANEL_DATA", data);
    env.emplace("ORVANEL_CH_DSN", "http://127.0.0.1:9");
    return testing::Run(args, env);
  }
  std::string F(std::string_view n) const { return fixtures + "/" + std::string(n); }
};

TEST(GeoIPCmd, UsageAndCheck) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  Shell sh;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "geoip needs a subcommand: status, load, remove"},
      {{"load"}, "geoip load <file> [--check] [--name <file name>]"},
      {{"load", "a", "b"}, "geoip load <file> [--check] [--name <file name>]"},
      {{"status", "x"}, "geoip status takes no arguments"},
      {{"remove", "x"}, "geoip remove takes no arguments"},
      {{"frob"}, "geoip: status, load, remove"},
  };
  for (const auto& c : cases) {
    auto r = sh(c.args);
    // Status 2 marks a usage error; a well-formed command that fails, as with the ASN file below,
    // gives 1.
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(c.want), std::string::npos) << r.output;
  }
  // --check reads the file only: no data directory, no ClickHouse.
  auto check = sh({"load", "--check", sh.F("dbip-city.csv"), "--name", "dbip-city-lite-2024-05.csv.gz"});
  EXPECT_EQ(check.status, 0) << check.output;
  // The month can only come from --name, since the fixture is called dbip-city.csv. The size is
  // read from disk so that the expected text follows whatever the generator wrote.
  EXPECT_EQ(check.output,
            "dbip-city-lite-2024-05.csv.gz: DB-IP IP to City Lite\n"
            "  date:      dated 2024-05\n"
            "  size:      " + std::to_string(std::filesystem::file_size(sh.F("dbip-city.csv"))) + " bytes\n"
            "  networks:  5 rows (4 IPv4, 1 IPv6), 2 with no location\n"
            "  license:   Creative Commons Attribution 4.0 International (CC BY 4.0)\n"
            "  attribution, shown wherever its data is: IP Geolocation by DB-IP (https://db-ip.com)\n"
            "  Orvanel ships and downloads no GeoIP data; the administrator supplies the file under its license.\n");
  // Shows that the check returned before the stores were opened, since the data path has still not
  // been made.
  EXPECT_FALSE(std::filesystem::exists(sh.data));
  auto wrong = sh({"load", "--check", sh.F("GeoLite2-ASN-CSV_20240507.zip")});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.output.find("error: this is a MaxMind ASN edition"), std::string::npos) << wrong.output;
}

TEST(GeoIPCmdIT, LoadStatusSearchRemove) {
  auto c = testutil::StandIn();
  if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  Shell sh;
  const testutil::TestDatabase made("geoipcmd_");
  const std::string& db = made.name();
  auto ctx = base::Context::Background();
  // The test creates the database itself, since it calls on the name from made before any geoip
  // command runs.
  ASSERT_TRUE(c->Exec(ctx, "CREATE DATABASE `" + db + "`"));
  std::string url = std::getenv("ORVANEL_TEST_CLICKHOUSE");
  std::string user = std::getenv("ORVANEL_TEST_CLICKHOUSE_USER") ? std::getenv("ORVANEL_TEST_CLICKHOUSE_USER") : "";
  std::string pw = std::getenv("ORVANEL_TEST_CLICKHOUSE_PASSWORD") ? std::getenv("ORVANEL_TEST_CLICKHOUSE_PASSWORD") : "";
  // Puts the account into the URL just after the scheme. With http, "://" is found at 4, so the
  // first 7 characters stay in front, then come user, colon, password and @, then the rest.
  // Without a user the URL is used as it is.
  std::string dsn = user.empty() ? url : url.substr(0, url.find("://") + 3) + user + ":" + pw + "@" + url.substr(url.find("://") + 3);
  std::map<std::string, std::string> env{{"ORVANEL_CH_DSN", dsn}};

  std::filesystem::create_directories(sh.data);  // there, as an engine's is
  auto none = sh({"status", "--json", "--db", db}, env);
  EXPECT_EQ(none.status, 0) << none.output;
  // Asked before any load, so this pins the empty answer: success, with a null database.
  EXPECT_EQ(none.output, "{\n  \"database\": null\n}\n");
  auto load = sh({"load", sh.F("GeoLite2-City-CSV_20240507.zip"), "--db", db}, env);
  // ASSERT and not EXPECT, because every later step needs this database loaded.
  ASSERT_EQ(load.status, 0) << load.output;
  // Compared as a prefix because the load time and the user that follow change from run to run.
  EXPECT_TRUE(load.output.starts_with("GeoLite2-City-CSV_20240507.zip: MaxMind GeoLite2 City\n"
                                      "Loading; a City file takes a few minutes.\n"
                                      "MaxMind GeoLite2 City (dated 2024-05-07), loaded "))
      << load.output;
  EXPECT_NE(load.output.find("  networks:  6 rows (5 IPv4, 1 IPv6); 30 in the table, 5 places\n"), std::string::npos);
  auto status = sh({"status", "--json", "--db", db}, env);
  EXPECT_NE(status.output.find("\"version\": 1"), std::string::npos) << status.output;

  // The search below calls testing::Run directly and so gets none of Shell's defaults; it must be
  // pointed at the same data directory by hand.
  env["ORVANEL_DATA"] = sh.data;
  auto run = testing::Run({"spl", "run", "--db", db, "| makeresults | eval ip=\"1.0.0.9\" | iplocation ip"}, env);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("South Brisbane"), std::string::npos) << run.output;

  // Loads a second database over the first with no remove between them, to show that a load
  // replaces what is there.
  auto again = sh({"load", sh.F("dbip-city-lite-2024-05.csv.gz"), "--db", db}, env);
  ASSERT_EQ(again.status, 0) << again.output;
  // The inner query sorts the names, which gives the joined string a fixed order to compare.
  auto dicts = c->Query(ctx, "SELECT arrayStringConcat(groupArray(name), ',') FROM (SELECT name FROM "
                             "system.dictionaries WHERE database = '" + db + "' ORDER BY name)");
  ASSERT_TRUE(dicts);
  // Only the second load's pair is left, so the first load's dictionaries are gone.
  EXPECT_EQ(dicts->rows[0][0].text(), "geoip_v2_loc,geoip_v2_net");

  auto removed = sh({"remove", "--db", db}, env);
  EXPECT_EQ(removed.status, 0) << removed.output;
  // Naming DB-IP, and not GeoLite2, confirms that the second load became the active one.
  EXPECT_EQ(removed.output, "Removed DB-IP IP to City Lite (dated 2024-05). iplocation fails until a database is "
                            "loaded again.\n");
  // Removing again is an error with status 1, not a silent success.
  auto twice = sh({"remove", "--db", db}, env);
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.output.find("error: no GeoIP database is loaded"), std::string::npos);
}

// On a ClickHouse whose default account is none, a command-line load makes
// dictionaries that sign in as the search account, so iplocation reads them.
TEST(GeoIPCmdIT, DictionariesSignInAsTheSearchAccount) {
  if (!testutil::StandIn()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  // Gives the server two named accounts: one for the command's own URL, one for searches.
  chstandin::testing::Standin ch(chstandin::testing::TempDir("geoip-nodefault"), {"orvanel:pw", "search:spw"});
  ASSERT_TRUE(ch.Start());
  ASSERT_EQ(ch.Query("CREATE DATABASE geoipsearch").status, 200);
  Shell sh;
  // The search user differs from the URL's user, so dictionaryReader returns a client here, where
  // in the test above the search account is not set by the test.
  std::map<std::string, std::string> env{{"ORVANEL_CH_DSN", fmt::format("http://orvanel:pw@127.0.0.1:{}", ch.port())},
                                         {"ORVANEL_CH_SEARCH_USER", "search"},
                                         {"ORVANEL_CH_SEARCH_PASSWORD", "spw"}};
  auto load = sh({"load", sh.F("GeoLite2-City-CSV_20240507.zip"), "--db", "geoipsearch"}, env);
  ASSERT_EQ(load.status, 0) << load.output;
  env["ORVANEL_DATA"] = sh.data;
  auto run = testing::Run({"spl", "run", "--db", "geoipsearch", "| makeresults | eval ip=\"1.0.0.9\" | iplocation ip"},
                          env);
  EXPECT_EQ(run.status, 0) << run.output;
  // A city name in the output means the dictionaries could be read during the search, which a
  // successful load alone would not show.
  EXPECT_NE(run.output.find("South Brisbane"), std::string::npos) << run.output;
  EXPECT_EQ(ch.Stop(), 0);
}

}  // namespace
}  // namespace orvanel::cmd
