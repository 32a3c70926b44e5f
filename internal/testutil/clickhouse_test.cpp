#include "internal/testutil/clickhouse.h"

#include <sys/wait.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/testutil/testutil.h"

namespace orvanel::testutil {
namespace {

// Whether the stand-in holds the database.
bool Exists(const ch::Client& c, const std::string& db) {
  auto r = c.Query(base::Context::Background().WithTimeout(kWait),
                   "SELECT count() FROM system.databases WHERE name = '" + db + "'");
  EXPECT_TRUE(r) << r.error().message();
  if (!r || r->rows.empty()) return false;
  const ch::Value& v = r->rows[0][0];
  return v.is_int() ? v.integer() == 1 : v.String() == "1";
}

// A fixture that forgets its base's TearDown, as a suite's own TearDown
// may: its database still goes when the fixture does. Run as a child of
// StandInTestIT.ADatabaseGoesWithItsFixtureWhateverItsTearDown, which names
// the file it writes the name to.
class ForgetfulIT : public StandInTest {
 protected:
  ForgetfulIT() : StandInTest("testutil_forgetful") {}
  void TearDown() override {}
};

TEST_F(ForgetfulIT, MakesADatabase) {
  const std::string out = Env("ORVANEL_TESTUTIL_DB_OUT");
  if (out.empty()) GTEST_SKIP() << "runs as a child of ADatabaseGoesWithItsFixtureWhateverItsTearDown";
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE `" + db_ + "`"));
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE TABLE `" + db_ + "`.t (x UInt8) ENGINE = MergeTree ORDER BY x"));
  ASSERT_TRUE(fsutil::WriteAtomic(out, db_, 0600));
  // A failed assertion leaves the body early; what it made goes all the same.
  if (!Env("ORVANEL_TESTUTIL_DB_FAIL").empty()) FAIL() << "failing on purpose";
}

// The suites share one stand-in for the whole run (and the next runs): a
// database a test names through TestDatabase or StandInTest is gone after
// it, whether its body passed, failed, or made the database at all.
TEST(StandInTestIT, ADatabaseGoesWithItsFixtureWhateverItsTearDown) {
  auto c = StandIn();
  if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the body failed" : "the body passed");
    TempDir dir("testutil-db");
    const std::string out = dir / "db";
    std::map<std::string, std::string> env = {{"ORVANEL_TESTUTIL_DB_OUT", out}};
    if (fail) env["ORVANEL_TESTUTIL_DB_FAIL"] = "1";
    pid_t pid = Spawn({"/proc/self/exe", "--gtest_filter=ForgetfulIT.MakesADatabase"}, {.env = env, .out = dir / "log"});
    ASSERT_GT(pid, 0);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    const std::string log = fsutil::ReadFile(dir / "log").value_or("");
    EXPECT_EQ(WIFEXITED(st) && WEXITSTATUS(st) == 0, !fail) << log;
    const std::string db = fsutil::ReadFile(out).value_or("");
    ASSERT_FALSE(db.empty()) << log;
    EXPECT_FALSE(Exists(*c, db)) << db << " was left on the stand-in";
  }
}

TEST(TestDatabaseIT, GoneAtItsEndMadeOrNot) {
  auto c = StandIn();
  if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  auto ctx = base::Context::Background().WithTimeout(kWait);
  std::string made;
  {
    TestDatabase db("testutil_db_");
    made = db.name();
    EXPECT_TRUE(made.starts_with("testutil_db_") && made.size() == 12 + 12) << made;
    ASSERT_TRUE(c->Exec(ctx, "CREATE DATABASE `" + db.name() + "`"));
    ASSERT_TRUE(Exists(*c, made));
    // Dropped by hand and made again by the test: the end still drops it.
    db.Drop();
    EXPECT_FALSE(Exists(*c, made));
    ASSERT_TRUE(c->Exec(ctx, "CREATE DATABASE `" + db.name() + "`"));
  }
  EXPECT_FALSE(Exists(*c, made));
  // One never made: its end is no failure.
  { TestDatabase unused("testutil_db_"); }
}

// Accounts outlive a run on the stand-in as databases do: a user and the
// settings profile of its name go at its end.
TEST(TestUserIT, GoesWithItsProfileAtItsEnd) {
  auto c = StandIn();
  if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  auto ctx = base::Context::Background().WithTimeout(kWait);
  auto users = [&](const std::string& name) {
    auto r = c->Query(ctx, "SELECT count() FROM system.users WHERE name = '" + name + "'");
    return r && !r->rows.empty() ? r->rows[0][0].String() : "error";
  };
  // No system table lists profiles here: a second CREATE of one is refused.
  auto makeProfile = [&](const std::string& name) {
    return bool(c->Exec(ctx, "CREATE SETTINGS PROFILE " + name + " SETTINGS readonly = 2"));
  };
  std::string made;
  {
    TestUser user("testutil_user_");
    made = user.name();
    EXPECT_TRUE(made.starts_with("testutil_user_") && made.size() == 14 + 12) << made;
    ASSERT_TRUE(makeProfile(made));
    ASSERT_TRUE(c->Exec(ctx, "CREATE USER " + made + " IDENTIFIED BY 'pw' SETTINGS PROFILE '" + made + "'"));
    ASSERT_EQ(users(made), "1");
    ASSERT_FALSE(makeProfile(made));
  }
  EXPECT_EQ(users(made), "0");
  EXPECT_TRUE(makeProfile(made)) << "the profile was left";
  (void)c->Exec(ctx, "DROP SETTINGS PROFILE IF EXISTS " + made);
  { TestUser unused("testutil_user_"); }
}

}  // namespace
}  // namespace orvanel::testutil
