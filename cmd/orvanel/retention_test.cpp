// `orvanel retention` as a child process over a data directory of its own:
// its usage errors, and against the ClickHouse stand-in a policy set, applied
// and listed from the shell.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cmd/orvanel/testutil_test.h"
#include "internal/ch/client.h"
#include "internal/retention/reconcile.h"
#include "internal/schema/events.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cmd {
namespace {

class RetentionCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  }
  testing::Ran retention(std::vector<std::string> args) {
    args.insert(args.begin(), "retention");
    if (!dsn_.empty()) {
      args.push_back("--dsn=" + dsn_);
      args.push_back("--db=" + db_);
    }
    return testing::Run(args, {{"ORVANEL_DATA", data_.path()}});
  }

  std::string dsn_, db_;
  testutil::TempDir data_{"cmd-retention"};
};

TEST_F(RetentionCmd, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {{}, 2, "error: retention needs a subcommand: list, set, unset, apply, preview, export, exports, export-get\n"},
      {{"frob"}, 2, "error: unknown retention subcommand \"frob\"\n"},
      {{"list", "x"}, 2, "error: usage: orvanel retention list\n"},
      {{"apply", "x"}, 2, "error: usage: orvanel retention apply\n"},
      {{"preview", "x"}, 2, "error: usage: orvanel retention preview [--json]\n"},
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
      {{"exports"}, 1, "error: exports need the storage subsystem, which this engine does not have yet\n"},
      {{"set", "web", "soon"}, 1, ""},
      {{"list", "--dsn=ftp://x"}, 1, ""},
      {{"frob", "--dsn=ftp://x"}, 1, ""},
  };
  for (const auto& c : cases) {
    auto r = retention(c.args);
    EXPECT_EQ(r.status, c.status) << fmt::format("{}", fmt::join(c.args, " ")) << ": " << r.output;
    if (!c.output.empty()) EXPECT_EQ(r.output, c.output) << fmt::format("{}", fmt::join(c.args, " "));
  }
}

class RetentionCmdIT : public RetentionCmd {
 protected:
  void SetUp() override {
    RetentionCmd::SetUp();
    if (IsSkipped()) return;
    const char* url = std::getenv("ORVANEL_TEST_CLICKHOUSE");
    if (!url || !*url) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE not set";
    const char* user = std::getenv("ORVANEL_TEST_CLICKHOUSE_USER");
    const char* pw = std::getenv("ORVANEL_TEST_CLICKHOUSE_PASSWORD");
    client_ = ch::Client::Open(url, "")->As(user ? user : "default", pw ? pw : "");
    static int n = 0;
    db_ = fmt::format("it_retention_cmd_{}_{}", getpid(), ++n);
    for (const auto& st : schema::Statements(db_)) ASSERT_TRUE(client_->Exec(ctx_, st)) << st;
    std::string base = url;
    dsn_ = base.insert(base.find("://") + 3, fmt::format("{}:{}@", user ? user : "default", pw ? pw : ""));
  }
  void TearDown() override {
    if (client_) (void)client_->Exec(ctx_, "DROP DATABASE IF EXISTS `" + db_ + "`");
  }
  std::string engine() {
    auto r = client_->Query(
        ctx_, fmt::format("SELECT engine_full FROM system.tables WHERE database = '{}' AND name = 'events'", db_));
    return r && !r->rows.empty() ? r->rows[0][0].String() : "";
  }

  base::Context ctx_ = base::Context::Background();
  std::optional<ch::Client> client_;
};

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
  std::string ttl = retention::ttlOf(engine());
  ASSERT_FALSE(ttl.empty()) << engine();
  EXPECT_EQ(apply.output,
            "putting the policy on the events table (a changed TTL on a large table takes minutes)...\n"
            "the events table's TTL: " +
                ttl + "\n");
  std::string state = testing::Slurp(data_ / "retention-state.json");
  ASSERT_EQ(retention({"apply"}).status, 0);
  EXPECT_EQ(testing::Slurp(data_ / "retention-state.json"), state);

  list = retention({"list"});
  ASSERT_EQ(list.status, 0) << list.output;
  // No cold tier and no hot windows: two columns.
  EXPECT_TRUE(list.output.starts_with("INDEX      KEEPS\n(default)  forever\n")) << list.output;
  EXPECT_NE(list.output.find("web        30 days\n"), std::string::npos) << list.output;
  EXPECT_EQ(list.output.find("cold tier"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("ago; the events table's TTL: " + ttl + "\n"), std::string::npos) << list.output;
}

}  // namespace
}  // namespace orvanel::cmd
