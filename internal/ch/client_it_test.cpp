// Against the ClickHouse stand-in (ORVANEL_TEST_CLICKHOUSE).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/ch/client.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::ch {
namespace {

using namespace std::chrono_literals;

std::optional<Client> StandIn() {
  return testutil::StandIn();
}

#define STAND_IN_OR_SKIP(c)                                                  \
  auto c##_opt = StandIn();                                                  \
  if (!c##_opt) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";        \
  Client& c = *c##_opt

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

TEST(ClientIT, PingAndTypedAnswers) {
  STAND_IN_OR_SKIP(c);
  auto v = c.Ping(Bg());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_FALSE(v->empty());

  auto r = c.Query(Bg(),
                   "SELECT toInt64(-9223372036854775808) AS i, toUInt64(18446744073709551615) AS u, "
                   "toDateTime64('2024-05-01 10:00:00.123', 3, 'UTC') AS t, toDate('2024-05-01') AS d, "
                   "1/0 AS inf, 0/0 AS nan, ['x'] AS a, CAST(NULL, 'Nullable(String)') AS n");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 1u);
  const Row& row = r->rows[0];
  EXPECT_EQ(r->columns[0], "i");
  EXPECT_EQ(row[0], Value(int64_t{INT64_MIN}));
  EXPECT_TRUE(row[1].is_float());
  EXPECT_EQ(row[2], Value(absl::FromCivil(absl::CivilSecond(2024, 5, 1, 10, 0, 0), absl::UTCTimeZone()) +
                          absl::Milliseconds(123)));
  EXPECT_TRUE(row[3].is_time());
  EXPECT_EQ(row[4], Value("inf"));
  EXPECT_EQ(row[5], Value("-nan"));  // the engine writes 0/0 as "-nan", which no float reading takes
  EXPECT_EQ(row[6], Value(Value::List{Value("x")}));
  EXPECT_TRUE(row[7].is_null());
}

// The probe answers what the server has, keeps it, and a kept answer (a
// server without the setting) stands over the server's own.
TEST(ClientIT, KnowsSettingProbesAndKeeps) {
  STAND_IN_OR_SKIP(c);
  EXPECT_TRUE(c.KnowsSetting(Bg(), "max_threads"));
  EXPECT_FALSE(c.KnowsSetting(Bg(), "no_such_setting_here"));
  EXPECT_FALSE(c.KnowsSetting(Bg(), "max_threads' OR '1"));  // not a setting name: never asked
  EXPECT_FALSE(c.WithKnownSetting("max_threads", false).KnowsSetting(Bg(), "max_threads"));
  EXPECT_TRUE(c.KnowsSetting(Bg(), "max_threads"));
  Client copy = c;
  EXPECT_TRUE(copy.KnowsSetting(Bg(), "max_threads"));
}

TEST(ClientIT, InsertAndReadBack) {
  STAND_IN_OR_SKIP(c);
  const testutil::TestDatabase made("it_ch_");
  const std::string& db = made.name();
  ASSERT_TRUE(c.Exec(Bg(), "CREATE DATABASE " + db));
  ASSERT_TRUE(c.Exec(Bg(), "CREATE TABLE " + db + ".t (k String, n Int64, f JSON) ENGINE = MergeTree ORDER BY k"));
  std::vector<std::string> rows = {R"({"k":"a","n":9223372036854775807,"f":{"x":{"y":1}}})",
                                   R"({"k":"b","n":-1,"f":{}})"};
  ASSERT_TRUE(c.Insert(Bg(), "`" + db + "`.`t`", rows));
  std::string tsv = "c\t3\t{}\n";
  size_t sent = 0;
  Reader rd = [&](std::span<char> buf) -> base::Result<size_t> {
    size_t n = std::min(buf.size(), tsv.size() - sent);
    std::copy_n(tsv.data() + sent, n, buf.data());
    sent += n;
    return n;
  };
  ASSERT_TRUE(c.InsertFrom(Bg(), "INSERT INTO " + db + ".t FORMAT TSV", rd, {}));
  auto r = c.Query(Bg(), "SELECT k, n, f FROM " + db + ".t ORDER BY k");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(r->rows[0][1], Value(int64_t{INT64_MAX}));
  ASSERT_TRUE(r->rows[0][2].is_map());
  const Value* x = r->rows[0][2].Find("x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->Find("y")->String(), "1");
  std::string out;
  auto n = c.QueryTo(Bg(), "SELECT k FROM " + db + ".t ORDER BY k FORMAT TSV", [&](std::string_view s) {
    out += s;
    return base::kOk;
  });
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(out, "a\nb\nc\n");
  ASSERT_TRUE(c.Exec(Bg(), "DROP DATABASE " + db));
}

// ClickHouse hands stored bytes that are not UTF-8 through as they are.
TEST(ClientIT, TextThatIsNotUTF8ReadsWithReplacementCharacters) {
  STAND_IN_OR_SKIP(c);
  auto r = c.Query(Bg(), "SELECT unhex('78FF79') AS s, [unhex('C3'), 'ok'] AS a");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0][0], Value("x\uFFFDy"));
  EXPECT_EQ(r->rows[0][1].String(), Value(std::vector<Value>{Value("\uFFFD"), Value("ok")}).String());
}

TEST(ClientIT, FailuresCarryClickHouseDetail) {
  STAND_IN_OR_SKIP(c);
  auto r = c.Query(Bg(), "SELECT * FROM no_such_database_here.t");
  ASSERT_FALSE(r);
  const Error* e = base::As<Error>(r.error());
  ASSERT_NE(e, nullptr) << r.error().message();
  EXPECT_NE(e->status, 200);
  EXPECT_GT(e->code, 0);
  EXPECT_FALSE(e->name.empty());
  EXPECT_TRUE(r.error().message().starts_with(fmt::format("ClickHouse returned HTTP {}: Code: ", e->status)));

  auto bad = c.As(c.User(), "definitely-not-the-password").Ping(Bg());
  ASSERT_FALSE(bad);
  const Error* auth = base::As<Error>(bad.error());
  ASSERT_NE(auth, nullptr) << bad.error().message();
  EXPECT_EQ(auth->code, 516);
  EXPECT_EQ(auth->name, "AUTHENTICATION_FAILED");
}

TEST(ClientIT, ByteCapStopsReading) {
  STAND_IN_OR_SKIP(c);
  auto r = c.QueryWith(Bg(), "SELECT number FROM numbers(100000)", "", 4096, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->truncated);
  EXPECT_GT(r->rows.size(), 100u);
  EXPECT_LT(r->rows.size(), 4096u);
  // The client still works after dropping a connection mid-answer.
  auto all = c.QueryWith(Bg(), "SELECT number FROM numbers(100000)", "", 0, {{"max_threads", "1"}});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->rows.size(), 100000u);
  EXPECT_FALSE(all->truncated);
}

TEST(ClientIT, KillEndsARunningQuery) {
  STAND_IN_OR_SKIP(c);
  std::string id = testutil::UniqueName("it-kill-");
  std::optional<base::Result<Result>> slow;
  std::thread t([&] {
    slow = c.QueryWith(Bg(), "SELECT sleepEachRow(0.5) FROM numbers(60) SETTINGS max_block_size = 1",
                       id, 0, {});
  });
  std::vector<std::string> ids = {id};
  int64_t killed = 0;
  for (testutil::Deadline d; killed == 0 && d.Before();) {
    std::this_thread::sleep_for(100ms);
    auto k = c.KillQuery(Bg(), ids);
    ASSERT_TRUE(k) << k.error().message();
    killed = *k;
  }
  t.join();
  EXPECT_EQ(killed, 1);
  ASSERT_TRUE(slow.has_value());
  ASSERT_FALSE(*slow) << "the killed query answered";
  EXPECT_NE(slow->error().message().find("QUERY_WAS_CANCELLED"), std::string::npos)
      << slow->error().message();
}

TEST(ClientIT, OneClientServesManyThreads) {
  STAND_IN_OR_SKIP(c);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto r = c.Query(Bg(), fmt::format("SELECT {} + {}", t, i));
        if (r && r->rows.size() == 1 && r->rows[0][0] == Value(int64_t{t + i})) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
}

TEST(ClientIT, CancelledContextEndsTheCall) {
  STAND_IN_OR_SKIP(c);
  auto [ctx, cancel] = Bg().WithCancel();
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto r = c.QueryWith(ctx, "SELECT sleepEachRow(0.5) FROM numbers(20) SETTINGS max_block_size = 1",
                       testutil::UniqueName("it-cancel-"), 0, {});
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ClickHouse request failed: context canceled");
}

// A child made by fork holds the parent's kept connections too: a request it
// sent on one would leave its answer for whichever process reads first. Here
// the child dies with its query running; the parent's next call on its kept
// connection must read its own answer, not the child's.
TEST(ClientIT, AForkedChildKeepsOffTheParentsConnections) {
  STAND_IN_OR_SKIP(c);
  // A pool of its own, so that watching shares no connection with c's.
  Client watch = c.WithClientCert({});
  ASSERT_TRUE(c.Query(Bg(), "SELECT 1"));  // kept now
  const std::string id = testutil::UniqueName("it-fork-");
  const std::vector<std::string> ids = {id};
  pid_t child = testutil::ForkRun([&] {
    auto r = c.QueryWith(Bg(), "SELECT 'child' FROM numbers(20) WHERE sleepEachRow(0.5) = 0 SETTINGS max_block_size = 1",
                         id, 0, {});
    return r ? 0 : 1;
  });
  ASSERT_GT(child, 0);
  int status = 0;
  for (;;) {
    auto n = watch.RunningQueries(Bg(), ids);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 1) break;
    ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child ended before its query showed";
    std::this_thread::sleep_for(20ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  auto r = c.Query(Bg(), "SELECT 'parent' AS who");
  (void)watch.KillQuery(Bg(), ids);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->columns, std::vector<std::string>{"who"});
  EXPECT_EQ(r->rows[0][0], Value("parent"));
}

// The socket inodes of this process's TCP connections to port.
std::set<std::string> ConnectionsTo(int port) {
  std::set<std::string> out;
  const std::string want = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, skip, inode;
      f >> slot >> local >> remote >> state;
      for (int i = 0; i < 5; ++i) f >> skip;
      f >> inode;
      if (remote.ends_with(want) && state == "01") out.insert(inode);
    }
  }
  return out;
}

// A program the engine starts (an upgrade, a job) gets none of the kept
// connections: it could read answers meant for the engine, and it holds a
// connection open after the engine let it go.
TEST(ClientIT, KeptConnectionsCloseOnExec) {
  STAND_IN_OR_SKIP(c);
  ASSERT_TRUE(c.Query(Bg(), "SELECT 1"));
  const int port = std::stoi(c.Base().substr(c.Base().rfind(':') + 1));
  const auto inodes = ConnectionsTo(port);
  int seen = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    if (!inodes.contains(target.substr(8, target.size() - 9))) continue;
    ++seen;
    int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " of " << target;
  }
  EXPECT_GT(seen, 0) << "no kept connection to port " << port;
}

}  // namespace
}  // namespace orvanel::ch
