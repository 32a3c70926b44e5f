// The logs of the tests' ZooKeeper servers, in a network of the test's own
// (their ports are fixed): a server that lost its quorum refuses every
// client, and each refused client wrote a warning and its stack trace (a
// host's keeper.log grew 1.2 GB an hour in the long partition runs); the
// log stays small, and still says that the quorum went and why a server
// stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/process.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/zookeeper.h"

namespace orvanel::testutil {
namespace {

TEST(ZooKeeperLogLauncher, InItsOwnNetwork) { RunInOwnNetwork("ZooKeeperLog.*"); }

int connectTo(const std::string& host, int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A client's session request, as ZooKeeper's clients send it first; the
// server's answer, or its close, read.
void askSession(const std::string& host) {
  int s = connectTo(host, ZooKeeperEnsemble::kClientPort);
  if (s < 0) return;
  std::string body;
  auto put = [&](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) body.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(0, 4);      // protocol version
  put(0, 8);      // last zxid seen
  put(30000, 4);  // session timeout
  put(0, 8);      // session id
  put(16, 4);     // password's length, and 16 zero bytes
  body.append(16, '\0');
  body.push_back('\0');  // not read-only
  std::string frame;
  std::swap(frame, body);
  put(frame.size(), 4);
  body += frame;
  (void)::send(s, body.data(), body.size(), MSG_NOSIGNAL);
  // short wait: a session taken stays open, so its answer is read and the read ends without a close
  timeval wait{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buf[256];
  while (::recv(s, buf, sizeof buf, 0) > 0) {
  }
  ::close(s);
}

TEST(ZooKeeperLog, RefusedClientsLeaveItSmallAndAStopSaysWhy) {
  if (!InOwnNetwork()) GTEST_SKIP() << "runs under ZooKeeperLogLauncher";
  if (!ZooKeeperEnsemble::Available()) GTEST_SKIP() << "no ZooKeeper (scripts/apt-packages.txt)";
  ZooKeeperEnsemble zk({"127.0.0.1", "127.0.0.2", "127.0.0.3"});
  ASSERT_TRUE(zk.WaitQuorum(std::chrono::seconds(120))) << zk.Log(1);

  // Server 1 alone: not serving, it refuses every client.
  zk.Kill(2);
  zk.Kill(3);
  bool looking = false;
  for (Deadline d(std::chrono::seconds(120)); !(looking = zk.Log(1).find("Peer state changed: looking") !=
                                                           std::string::npos) &&
                                              d.Before();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(looking) << "server 1 never said it lost its quorum:\n" << zk.Log(1);
  const size_t before = zk.Log(1).size();
  constexpr int kClients = 200;
  for (int i = 0; i < kClients; ++i) askSession("127.0.0.1");
  const std::string after = zk.Log(1);
  // Each refused client wrote about 1,200 bytes before.
  EXPECT_LT(after.size() - before, size_t{kClients} * 100) << after.substr(before, 4000);
  EXPECT_EQ(after.find("ZooKeeperServer not running", before), std::string::npos) << after.substr(before, 4000);

  // A server that cannot start (its client port taken) says why it stopped.
  std::optional<Listening> held(std::in_place, "127.0.0.2", ZooKeeperEnsemble::kClientPort, 1);
  ASSERT_TRUE(held->ok()) << held->error();
  zk.Start(2);
  bool gone = false;
  for (Deadline d(std::chrono::seconds(120)); !(gone = Gone(zk.Pid(2))) && d.Before();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  held.reset();
  EXPECT_TRUE(gone) << zk.Log(2);
  const std::string stopped = zk.Log(2);
  EXPECT_NE(stopped.find("Unexpected exception, exiting abnormally"), std::string::npos) << stopped;
  EXPECT_NE(stopped.find("java.net.BindException: Address already in use"), std::string::npos) << stopped;
}

// The hosts' Keepers, which the fake `clickhouse keeper` starts, log as
// these servers do.
TEST(ZooKeeperLog, TheHostsKeepersTakeTheSameLevels) {
  auto fake = fsutil::ReadFile(SourcePath("internal/cluster/host/testdata/keeper/keeper_client.py").string());
  ASSERT_TRUE(fake) << fake.error().message();
  for (const auto& level : ZooKeeperEnsemble::LogLevels()) {
    EXPECT_NE(fake->find("\"" + level + "\""), std::string::npos) << level;
  }
}

}  // namespace
}  // namespace orvanel::testutil
