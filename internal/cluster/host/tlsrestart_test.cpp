// The cases of a TLS restart that end before any Keeper or restart is
// needed; the phase protocol against real Keepers is in keeper_zk_test.cpp.
#include "internal/cluster/host/tlsrestart.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/fsutil/fsutil.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cluster::host {
namespace {

class TLSRestartUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = testutil::Env("PATH");
    setenv("PATH",
           (testutil::SourcePath("internal/install/testdata/service-steps").string() + ":" + old_path_)
               .c_str(),
           1);
    setenv("FAKE_SYSTEMCTL_DIR", dir.path().c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("FAKE_SYSTEMCTL_DIR");
  }
  std::string systemctl() { return fsutil::ReadFile(dir.path() + "/argv.log").value_or(""); }

  testutil::TempDir dir{"tlsrestart"};
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, false};
  base::Context ctx = base::Context::Background().WithTimeout(testutil::kWait);
  std::string old_path_;
};

TEST_F(TLSRestartUnit, NothingToDoWhateverTheStepSays) {
  cluster::Membership m;
  m.TLS = cluster::TLSState{};
  m.TLS->Step = cluster::TLSStep{.Name = "certs", .Batch = {"e1", "d1"},
                                 .At = json::Stamp(absl::Now() + absl::Seconds(30))};
  int sleeps = 0;
  WaitClock counting{.Now = [] { return absl::Now(); },
                     .Sleep = [&](const base::Context&, absl::Duration) { return ++sleeps, true; }};
  // An engine-only node: nothing probed or restarted.
  cluster::Node engine{.Name = "e1", .Addr = "10.0.0.9", .Roles = {"engine"}, .TLS = cluster::TLSLevel{3}};
  auto [m1, s1] = restartForTLS(ctx, dir.path(), sys, false, true, nullptr, counting, m, engine);
  EXPECT_TRUE(s1);
  EXPECT_EQ(m1, "");
  // A data node without a Keeper at "certificates", where no port is
  // expected and nothing has to refuse bare clients: already there.
  cluster::Node data{.Name = "d1", .Addr = "10.0.0.8", .Roles = {"data"}, .Shard = 1,
                     .TLS = cluster::TLSLevel{1}};
  auto [m2, s2] = restartForTLS(ctx, dir.path(), sys, false, false, nullptr, counting, m, data);
  EXPECT_TRUE(s2);
  EXPECT_EQ(m2, "");
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(systemctl(), "");
}

TEST_F(TLSRestartUnit, AnUnchangedLevelWatchesFortyFiveSecondsThenGoesOn) {
  // "certificates required" expects bare clients refused; here nothing
  // refuses them. The phase is never confirmed: no restart after the watch.
  absl::Duration skipped;
  WaitClock fast{.Now = [&] { return absl::Now() + skipped; },
                 .Sleep = [&](const base::Context&, absl::Duration d) { return skipped += d, true; }};
  absl::Time at = absl::Now() + absl::Minutes(2);
  cluster::Membership m;
  cluster::Node d{.Name = "d1", .Addr = "127.0.0.1", .Roles = {"data"}, .Shard = 1,
                  .TLS = cluster::TLSLevel{3}};
  m.Nodes = {d};
  m.TLS = cluster::TLSState{};
  m.TLS->Step = cluster::TLSStep{.Name = "strict", .Batch = {"d1"}, .At = json::Stamp(at)};
  install::Sys rehearsal{&log, true};  // keeper-client runs nothing: never confirmed
  auto [msg, st] = restartForTLS(ctx, dir.path(), rehearsal, false, false, nullptr, fast, m, d);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(msg, "restart not made: the step did not confirm the phase before its time (called "
                 "off, or stopped)");
  EXPECT_GE(skipped, absl::Seconds(45));
  EXPECT_EQ(systemctl(), "");

  // The context ending during the watch: its error.
  auto [cctx, cancel] = base::Context::Background().WithCancel();
  WaitClock ending{.Now = [] { return absl::Now(); },
                   .Sleep = [&](const base::Context&, absl::Duration) { return cancel(), false; }};
  auto [msg2, st2] = restartForTLS(cctx, dir.path(), sys, false, false, nullptr, ending, m, d);
  ASSERT_FALSE(st2);
  EXPECT_EQ(msg2, "");
}

TEST(WaitUntil, ReturnsAtTheInstantOrAtOnce) {
  absl::Time now = absl::FromUnixSeconds(1'800'000'000);
  std::vector<absl::Duration> waits;
  WaitClock c{.Now = [&] { return now; },
              .Sleep = [&](const base::Context&, absl::Duration d) {
                waits.push_back(d);
                now += d;
                return true;
              }};
  waitUntil(base::Context::Background(), now - absl::Seconds(1), c);
  EXPECT_TRUE(waits.empty());
  waitUntil(base::Context::Background(), now + absl::Seconds(10), c);
  EXPECT_EQ(waits, std::vector<absl::Duration>{absl::Seconds(10)});
}

// The phase's confirmation is asked of the other Keepers first, by id, and of
// the node's own last, whatever order the membership lists them in.
TEST(TLSGoHosts, OtherKeepersByIdThenTheOwnAtLoopback) {
  cluster::Membership m;
  m.Nodes = {
      {.Name = "n3", .Addr = "10.0.0.3", .Roles = {"data"}, .KeeperID = 3},
      {.Name = "n1", .Addr = "10.0.0.1", .Roles = {"data"}, .KeeperID = 1},
      {.Name = "e1", .Addr = "10.0.0.9", .Roles = {"engine"}},
      {.Name = "n2", .Addr = "10.0.0.2", .Roles = {"data"}, .KeeperID = 2},
  };
  struct {
    std::string node;
    std::vector<std::string> want;
  } cases[] = {
      {"n1", {"10.0.0.2", "10.0.0.3", "127.0.0.1"}},
      {"n3", {"10.0.0.1", "10.0.0.2", "127.0.0.1"}},
      {"e1", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tlsGoHosts(m, c.node), c.want) << c.node;
}

}  // namespace
}  // namespace orvanel::cluster::host
