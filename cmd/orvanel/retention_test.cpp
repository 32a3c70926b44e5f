// `orvanel retention` as a child process over a data directory of its own:
// its usage errors, and against the ClickHouse stand-in a policy set, applied
// and listed from the shell.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cmd/orvanel/retention.h"
#include "cmd/orvanel/testutil_test.h"
#include "internal/ch/client.h"
#include "internal/hostpaths/paths.h"
#include "internal/retention/reconcile.h"
#include "internal/retention/store.h"
#include "internal/schema/events.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cmd {
namespace {

// Tests the retention command on three levels: the real binary run as a child process without a
// database, the listing text built directly from status values, and the binary against a
// ClickHouse server. The fixture gives each test its own data directory and passes it to the child
// through the environment; the derived fixture adds a database of its own and drops it afterwards.
// Tests check both the printed text and what is left in the data directory, and those that need a
// binary or a server are skipped when its environment variable is not set.
void PutFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Runs the binary without a database. GoogleTest builds a new fixture object for each test, so no
// policy carries over from one test to the next.
class RetentionCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  }
  // Puts the command name in front and, once a derived fixture has filled in dsn_, adds the
  // connection flags at the end. While dsn_ is empty the child falls back on its own default DSN.
  testing::Ran retention(std::vector<std::string> args) {
    args.insert(args.begin(), "retention");
    if (!dsn_.empty()) {
      args.push_back("--dsn=" + dsn_);
      args.push_back("--db=" + db_);
    }
    return testing::Run(args, {{"ORVANEL_DATA", data_.path()}});
  }

  // Empty here, which is what keeps the connection flags off; RetentionCmdIT sets both in its
  // SetUp.
  std::string dsn_, db_;
  testutil::TempDir data_{"cmd-retention"};
};

// Usage errors end with status 2, other failures with 1. The last row shows the order of the
// checks: "frob" alone is a usage error, but with a DSN that cannot be opened it gives 1, because
// the client is opened before the subcommand is found to be unknown.
TEST_F(RetentionCmd, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Left empty where only the status matters, as for errors whose wording comes from the day or
    // DSN parser.
    std::string output;
  } cases[] = {
      {{}, 2, "error: retention needs a subcommand: list, set, unset, apply, preview, export, exports, export-get\n"},
      {{"frob"}, 2, "error: unknown retention subcommand \"frob\"\n"},
      {{"list", "x"}, 2, "error: usage: orvanel retention list\n"},
      {{"apply", "x"}, 2, "error: usage: orvanel retention apply\n"},
      {{"preview", "x"}, 2, "error: usage: orvanel retention preview [<index|default> <days|forever>] [--json]\n"},
      {{"set", "default", "--export"}, 2, "error: usage: orvanel retention set <index> --export, or --no-export\n"},
      {{"set", "web", "--export", "--no-export"}, 2,
       "error: usage: orvanel retention set <index> --export, or --no-export\n"},
      {{"set", "web"}, 2,
       "error: usage: orvanel retention set <index|default> <days|forever> [--hot DAYS], or set <index|default> --hot "
       "DAYS\n"},
      {{"set", "default", "7", "--host", "fw"}, 2,
       "error: usage: orvanel retention set <index> <days|forever> --sourcetype ST and/or --host H\n"},
      {{"unset", "web", "--host", "fw", "x"}, 2,
       "error: usage: orvanel retention unset <index> --sourcetype ST and/or --host H\n"},
      {{"unset"}, 2,
       "error: usage: orvanel retention unset <index> (its retention and hot window), or unset <index> hot (its hot "
       "window alone)\n"},
      {{"exports", "a", "b"}, 2, "error: usage: orvanel retention exports [index]\n"},
      {{"export-get", "web"}, 2,
       "error: usage: orvanel retention export-get <index> <YYYY-MM-DD> [-o FILE.parquet]\n"},
      {{"export", "x"}, 2, "error: usage: orvanel retention export\n"},
      {{"exports", "--root", "/nonexistent-orvanel-root"}, 1,
       "error: no backup target: exports go to the backup target (orvanel backup target set)\n"},
      {{"set", "web", "soon"}, 1, ""},
      {{"list", "--dsn=ftp://x"}, 1, ""},
      {{"frob", "--dsn=ftp://x"}, 1, ""},
  };
  for (const auto& c : cases) {
    auto r = retention(c.args);
    EXPECT_EQ(r.status, c.status) << fmt::format("{}", fmt::join(c.args, " ")) << ": " << r.output;
    if (!c.output.empty()) {
      EXPECT_EQ(r.output, c.output) << fmt::format("{}", fmt::join(c.args, " "));
    }
  }
}

// On a host with no install the export could never run: the switch is
// refused with the reason, and nothing is stored.
TEST_F(RetentionCmd, ExportIsRefusedWhereNoExportCanBeMade) {
  // With an install on the host the export might be possible and the refusal would not come, so
  // the test has nothing to check there.
  if (hostpaths::Paths{"/"}.Installed()) GTEST_SKIP() << "this host has an install";
  auto r = retention({"set", "web", "--export"});
  EXPECT_EQ(r.status, 1) << r.output;
  // Compares the whole output, which also proves that no "policy" or "saved" line was printed.
  EXPECT_EQ(r.output, "error: web cannot be exported: no export can be made on this host: exports are written by the "
                      "nightly backup of an installed host, and / holds no install (sudo orvanel install)\n");
  // Reads the directory itself instead of asking the command, so the check does not depend on how
  // the listing words it.
  auto stored = retention::ReadDir(data_.path());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->policy.Export.empty());
  // Switching exports off needs no backup target, so it succeeds on the same host, even for an
  // index that was never exported.
  auto off = retention({"set", "web", "--no-export"});
  EXPECT_EQ(off.status, 0) << off.output;
}

// Follows one index through a combined set, a rule and an unset; each step builds on the policy
// that the step before it stored.
TEST_F(RetentionCmd, SetAndUnset) {
  // Sets retention and hot window in one call. The expected text includes the note about the
  // missing cold tier, so it holds on a host without one.
  auto both = retention({"set", "web", "30", "--hot", "7"});
  ASSERT_EQ(both.status, 0) << both.output;
  EXPECT_TRUE(both.output.starts_with(
      "web keeps events 30 days\nweb stays on the host's own disks for 7 days before the cold tier takes it\n(this "
      "host has no cold tier yet, so the hot window changes nothing until `orvanel storage add-tier`)\npolicy: "))
      << both.output;
  size_t saved = both.output.find("\nsaved; ");
  EXPECT_NE(saved, std::string::npos);
  // Searches again from just after the first match: two changes in one call must still end in a
  // single "saved" line.
  EXPECT_EQ(both.output.find("\nsaved; ", saved + 1), std::string::npos) << both.output;

  // With --sourcetype the command takes the rule branch, which comes before the export branch. The
  // stored policy therefore gains one rule, and its export list stays empty.
  auto rule = retention({"set", "web", "7", "--sourcetype", "syslog", "--export"});
  ASSERT_EQ(rule.status, 0) << rule.output;
  EXPECT_TRUE(rule.output.starts_with("web sourcetype syslog keeps events 7 days (rules are read in order; the first "
                                      "that matches an event decides)\n"))
      << rule.output;
  auto stored = retention::ReadDir(data_.path());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->policy.Export.empty());
  ASSERT_EQ(stored->policy.Rules.size(), 1u);

  auto unset = retention({"unset", "web"});
  ASSERT_EQ(unset.status, 0) << unset.output;
  // Both lines are expected because web still has the hot window of 7 days from the first step. No
  // default was ever set, so it falls back to "forever" and "never moves".
  EXPECT_TRUE(unset.output.starts_with("web goes back to the default, forever\nand to the default hot window, never "
                                       "moves\npolicy: "))
      << unset.output;
  stored = retention::ReadDir(data_.path());
  EXPECT_FALSE(stored->policy.Indexes.contains("web"));
  EXPECT_FALSE(stored->policy.Hot.contains("web"));
}

// Calls retentionText directly, so it needs neither the binary nor a server. The base status is in
// sync, has a TTL and has no cold tier; each case changes just what its line depends on.
TEST(RetentionList, TheTextOfEachState) {
  // A fixed time makes the ages exact: AppliedAt lies 192 seconds back, which prints as 3m12s.
  absl::Time now = absl::FromUnixSeconds(1800000000);
  retention::Status base{.Policy = {.DefaultDays = 90, .Indexes = {{"web", 30}}},
                         .State = {.Hash = "h", .TTL = "t", .AppliedAt = now - absl::Seconds(192)},
                         .TableTTL = "t",
                         .InSync = true};
  struct Case {
    std::string name;
    // Gets a copy of the base status to alter, so the cases do not affect each other and can stand
    // in any order.
    std::function<void(retention::Status&)> change;
    // Searched for as a part of the text. A newline at its start ties the match to the beginning
    // of a line, and several lines in one value also check their order.
    std::string want;  // a line of the text
    // Text that must not appear; left empty, nothing is checked. The last case uses it to show
    // that a reason against exporting gives no warning while no day is being held.
    std::string absent = "";
    std::string no_export = "";  // why no export can be made
  } cases[] = {
      {"two columns without a cold tier", [](auto&) {}, "INDEX      KEEPS\n(default)  90 days\nweb        30 days\n\n",
       "cold tier"},
      {"in step", [](auto&) {}, "\napplied 3m12s ago; the events table's TTL: t\n"},
      {"in step without TTL",
       [](auto& s) {
         // Both are cleared, as they would be for a policy that keeps everything, so the listing
         // takes the "no TTL" line while still being in sync.
         s.TableTTL = "";
         s.State.TTL = "";
       },
       "\napplied 3m12s ago; the events table has no TTL (everything is kept)\n"},
      {"one mutation", [](auto& s) { s.MutationsRunning = 1; }, "\n1 TTL mutation still removing expired events\n"},
      {"two mutations", [](auto& s) { s.MutationsRunning = 2; }, "\n2 TTL mutations still removing expired events\n"},
      {"not in step", [](auto& s) { s.InSync = false; },
       "\nnot applied to the events table yet (it carries: t); a running engine applies a change within seconds, "
       "orvanel retention apply does it now\n"},
      {"failed", [](auto& s) { s.State.Error = "boom"; },
       "\nnot applied: boom (a running engine retries every minute; orvanel retention apply does it now)\n"},
      {"applying",
       [](auto& s) {
         s.Applying = true;
         // Exactly 45 seconds before the fixed time, hence "45s ago". InSync is still true in this
         // case, so it also shows that a running apply is reported before the "applied" line.
         s.State.StartedAt = absl::FromUnixSeconds(1800000000 - 45);
       },
       "\napplying since 45s ago (a changed TTL on a large table takes minutes); the table carries: t\n"},
      {"table unreadable", [](auto& s) { s.Error = "no table"; }, "\nthe events table could not be read: no table\n"},
      {"hot column",
       [](auto& s) { s.Policy.Hot = {{"web", 3}}; },
       "INDEX      KEEPS    ON THE HOST'S DISKS\n(default)  90 days  never moves\nweb        30 days  3 days\n\nno cold "
       "tier on this host: the hot window changes nothing until `orvanel storage add-tier`\n"},
      {"rules",
       [](auto& s) { s.Policy.Rules = {{.Index = "app", .Host = "fw", .Days = 7}}; },
       "\nrules, in order (the first that matches an event decides):\nINDEX  SOURCETYPE  HOST  KEEPS\napp    -           "
       "fw    7 days\n"},
      {"whole parts", [](auto& s) { s.State.DropParts = true; },
       "\none retention for everything: a day is dropped whole once all of it has expired (ttl_only_drop_parts), not "
       "rewritten as it expires\n"},
      {"unexported", [](auto& s) { s.Unexported = {"web 2026-11-08"}; },
       "\nweb 2026-11-08 is past its retention and not exported; it is kept\n"},
      {"unexported, and the export can run", [](auto& s) { s.Unexported = {"web 2026-11-08"}; },
       "kept\nwarning: these days of web stay in the table until an export of each is verified; the nightly backup "
       "writes them, `sudo orvanel retention export` does it now\n"},
      {"unexported, and no export can be made",
       [](auto& s) { s.Unexported = {"web 2026-11-08", "app 2026-11-08", "web 2026-11-09"}; },
       "\nweb 2026-11-09 is past its retention and not exported; it is kept\nwarning: app, web are marked for export, "
       "but no backup target: exports go to the backup target (orvanel backup target set); these days stay in the "
       "table until an export of each is verified, or until `orvanel retention set <index> --no-export` lets them "
       "leave at their retention\n",
       "", "no backup target: exports go to the backup target (orvanel backup target set)"},
      {"nothing kept, no warning", [](auto&) {}, "applied", "warning", "no backup target"},
  };
  for (const auto& c : cases) {
    retention::Status s = base;
    c.change(s);
    auto text = retentionText(s, now, c.no_export);
    ASSERT_TRUE(text) << c.name;
    // The whole text is printed on a mismatch, since a case that fails usually does so because
    // another line took the place of the expected one.
    EXPECT_NE(text->find(c.want), std::string::npos) << c.name << ":\n" << *text;
    if (!c.absent.empty()) {
      EXPECT_EQ(text->find(c.absent), std::string::npos) << c.name << ":\n" << *text;
    }
  }
  // Here policy and state are at their defaults, so the error is returned. The "table unreadable"
  // case above has the same field set but also a policy, and therefore gets a listing.
  EXPECT_FALSE(retentionText(retention::Status{.Error = "unreadable"}, now));
  EXPECT_EQ(ageText(base::kZeroTime, now), "never");
  EXPECT_EQ(ageText(now - absl::Hours(1), now), "1h0m0s");
}

// Adds a real database to the fixture: a client for the test's own queries, and the DSN and
// database name that the child process is given.
class RetentionCmdIT : public RetentionCmd {
 protected:
  void SetUp() override {
    RetentionCmd::SetUp();
    // A skip in the base SetUp only returns from that function, so without this test the rest
    // would go on and create a database for a skipped test.
    if (IsSkipped()) return;
    const char* url = std::getenv("ORVANEL_TEST_CLICKHOUSE");
    if (!url || !*url) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE not set";
    const char* user = std::getenv("ORVANEL_TEST_CLICKHOUSE_USER");
    const char* pw = std::getenv("ORVANEL_TEST_CLICKHOUSE_PASSWORD");
    // Opened without a database name, because the database is created only by the statements
    // below.
    client_ = ch::Client::Open(url, "")->As(user ? user : "default", pw ? pw : "");
    // A name of its own for each test keeps runs on the same server apart.
    db_ = testutil::UniqueName("it_retention_cmd_");
    for (const auto& st : schema::Statements(db_)) ASSERT_TRUE(client_->Exec(ctx_, st)) << st;
    std::string base = url;
    dsn_ = base.insert(base.find("://") + 3, fmt::format("{}:{}@", user ? user : "default", pw ? pw : ""));
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when there is no client. The result of the drop is
    // ignored, so cleaning up cannot fail a test that passed.
    if (client_) (void)client_->Exec(ctx_, "DROP DATABASE IF EXISTS `" + db_ + "`");
  }
  // Returns the table's engine clause as the server holds it, which includes any TTL. A failed
  // query and a missing table both give an empty string, which the caller has to test for.
  std::string engine() {
    auto r = client_->Query(
        ctx_, fmt::format("SELECT engine_full FROM system.tables WHERE database = '{}' AND name = 'events'", db_));
    return r && !r->rows.empty() ? r->rows[0][0].String() : "";
  }

  base::Context ctx_ = base::Context::Background();
  // Stays empty until SetUp has passed its skip checks; TearDown relies on that to know whether
  // there is a database to drop.
  std::optional<ch::Client> client_;
};

// Checks the two steps separately: after set the policy is stored but the table still has no TTL,
// and only apply changes the table.
TEST_F(RetentionCmdIT, SetApplyAndList) {
  auto set = retention({"set", "web", "30"});
  ASSERT_EQ(set.status, 0) << set.output;
  EXPECT_NE(set.output.find("web keeps events 30 days\npolicy: "), std::string::npos) << set.output;
  EXPECT_NE(set.output.find("\nsaved; the running engine puts it on the events table within seconds"),
            std::string::npos)
      << set.output;

  auto list = retention({"list"});
  ASSERT_EQ(list.status, 0) << list.output;
  EXPECT_NE(list.output.find("not applied to the events table yet (it carries: no TTL)"), std::string::npos)
      << list.output;

  auto apply = retention({"apply"});
  ASSERT_EQ(apply.status, 0) << apply.output;
  // The TTL is taken from the server's own engine clause, so the comparison shows that the printed
  // TTL is the one the table really carries.
  std::string ttl = retention::ttlOf(engine());
  ASSERT_FALSE(ttl.empty()) << engine();
  EXPECT_EQ(apply.output,
            "putting the policy on the events table (a changed TTL on a large table takes minutes)...\n"
            "the events table's TTL: " +
                ttl + "\n");
  // A second apply with nothing to change must leave the state file as it was, byte for byte; a
  // rewrite would show up here, for instance as a new time of applying.
  std::string state = testing::Slurp(data_ / "retention-state.json");
  ASSERT_EQ(retention({"apply"}).status, 0);
  EXPECT_EQ(testing::Slurp(data_ / "retention-state.json"), state);

  list = retention({"list"});
  ASSERT_EQ(list.status, 0) << list.output;
  // No cold tier and no hot windows: two columns.
  EXPECT_TRUE(list.output.starts_with("INDEX      KEEPS\n(default)  forever\n")) << list.output;
  EXPECT_NE(list.output.find("web        30 days\n"), std::string::npos) << list.output;
  EXPECT_EQ(list.output.find("cold tier"), std::string::npos) << list.output;
  // The exact age is left out, since it depends on how long the steps before it took.
  EXPECT_NE(list.output.find("ago; the events table's TTL: " + ttl + "\n"), std::string::npos) << list.output;
}

// A change previewed before it is made: the policy as it would be, nothing saved.
TEST_F(RetentionCmdIT, PreviewsAChangeWithoutSavingIt) {
  auto p = retention({"preview", "default", "40"});
  ASSERT_EQ(p.status, 0) << p.output;
  EXPECT_TRUE(p.output.starts_with("policy: default 40 days")) << p.output;
  auto list = retention({"list"});
  ASSERT_EQ(list.status, 0) << list.output;
  EXPECT_TRUE(list.output.starts_with("INDEX      KEEPS\n(default)  forever\n")) << list.output;
  // Days that cannot be parsed are an ordinary failure with status 1; the number of arguments is
  // right, so it is no usage error.
  EXPECT_EQ(retention({"preview", "default", "soon"}).status, 1);
}

// The list counts a day as exported where the export ledger does, as the
// engine does before it drops the day, and warns of the rest.
TEST_F(RetentionCmdIT, ListWarnsOfThePastDaysKeptUnexported) {
  // Written as a file because `set web --export` is refused on a host where no export can be made,
  // and this test has to work there too.
  PutFile(data_ / "retention.json", R"({"default_days":90,"indexes":{"web":30},"export":["web"]})");
  // Both days lie past web's 30 days. Nothing has been applied in this test, so the new table
  // carries no TTL that could remove the rows.
  for (int ago : {40, 41}) {
    ASSERT_TRUE(client_->Exec(ctx_, fmt::format("INSERT INTO `{}`.events (`_time`, `index`, `sourcetype`, `host`, "
                                                "`_raw`) SELECT now() - INTERVAL {} DAY, 'web', 's', 'h', 'x' FROM "
                                                "numbers(5)",
                                                db_, ago)));
  }
  // Asks the server for the date, in UTC, so the names do not depend on the clock or time zone of
  // the test process.
  auto day = [&](int ago) {
    auto r = client_->Query(ctx_, fmt::format("SELECT toString(toDate(now() - INTERVAL {} DAY, 'UTC'))", ago));
    return r && !r->rows.empty() ? r->rows[0][0].String() : "";
  };
  // The two days differ only in the ledger: day 40 gets an entry there and day 41 gets none, so
  // the ledger alone must decide which one is reported.
  const std::string exported = day(40), kept = day(41);
  // One entry for the exported day, with the 5 rows inserted above, in the file the child reads
  // from its data directory.
  PutFile(data_ / "retention/exports.json",
               R"({"entries":[{"index":"web","day":")" + exported +
                   R"(","key":"exports/web/)" + exported +
                   R"(.parquet","rows":5,"bytes":10,"sha256":"00","sealed":false,"time":"2026-01-01T00:00:00Z"}]})");
  auto list = retention({"list"});
  ASSERT_EQ(list.status, 0) << list.output;
  // The warning has to follow directly after this line, which also shows that no further day is
  // listed behind it.
  EXPECT_NE(list.output.find("\nweb " + kept + " is past its retention and not exported; it is kept\nwarning: "),
            std::string::npos)
      << list.output;
  // The counterpart: the day with a ledger entry must not be reported, although it is just as far
  // past its retention.
  EXPECT_EQ(list.output.find("web " + exported + " is past"), std::string::npos) << list.output;
}

}  // namespace
}  // namespace orvanel::cmd
