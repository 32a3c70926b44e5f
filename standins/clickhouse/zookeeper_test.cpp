// The stand-in's Keeper requests against a real ZooKeeper server that takes a
// request and answers it late: as long as ClickHouse waits for an answer
// (operation_timeout_ms), not the C client's two thirds of the session's
// timeout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "standins/clickhouse/testing.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/zookeeper.h"

namespace orvanel::chstandin {
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using testing::Standin;

sockaddr_in LateKeeperAt(const std::string& host) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9181);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

bool LateWriteAll(int fd, const char* p, ssize_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, static_cast<size_t>(n));
    if (w <= 0) return false;
    p += w, n -= w;
  }
  return true;
}

// A relay on at:9181 to the Keeper on keeper:9181 that, once told, holds what
// the Keeper sends on the connections open then: the Keeper has the request
// (and the session's pings) at once and its answer comes late, as a fresh
// ensemble's first write on a loaded host. A client that gives up on the
// connection loses what was held; connections opened later are not held.
class LateKeeper {
 public:
  LateKeeper(const std::string& at, std::string keeper)
      : keeper_(std::move(keeper)), listening_(at, 9181) {
    if (ok()) accepter_ = std::thread([this] { Accept(); });
  }
  ~LateKeeper() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    for (auto& t : relays_) t.join();
  }
  LateKeeper(const LateKeeper&) = delete;
  LateKeeper& operator=(const LateKeeper&) = delete;
  bool ok() const { return listening_.ok(); }

  void Hold(std::chrono::milliseconds late) {
    std::lock_guard lock(mu_);
    held_until_ = std::chrono::steady_clock::now() + late;
    held_below_ = next_;
  }
  // Holds, for late, what the Keeper sends on the first connection whose
  // client asks about path (a request naming it exactly: its length, then
  // its bytes), from that request on: that request has reached the Keeper.
  void HoldAt(const std::string& path, std::chrono::milliseconds late) {
    std::lock_guard lock(mu_);
    const uint32_t n = htonl(static_cast<uint32_t>(path.size()));
    needle_.assign(reinterpret_cast<const char*>(&n), sizeof n);
    needle_ += path;
    needle_late_ = late;
  }
  // Whether a HoldAt's request was met.
  bool Met() {
    std::lock_guard lock(mu_);
    return met_;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listening_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = LateKeeperAt(keeper_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client), ::close(server);
        continue;
      }
      uint64_t id;
      {
        std::lock_guard lock(mu_);
        id = next_++;
      }
      relays_.emplace_back([this, client, server, id] { Relay(client, server, id); });
    }
  }
  void Relay(int client, int server, uint64_t id) {
    std::vector<char> buf(1 << 16);
    std::string asked;  // the client's last bytes, a needle split across reads
    std::chrono::steady_clock::time_point mine{};  // this connection's HoldAt
    while (!stop_) {
      bool held;
      {
        std::lock_guard lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        held = (id < held_below_ && now < held_until_) || now < mine;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {server, static_cast<short>(held ? 0 : POLLIN), 0}};
      if (::poll(p, 2, 20) < 0) break;
      if (p[0].revents != 0) {
        ssize_t n = ::read(client, buf.data(), buf.size());
        if (n <= 0) break;
        {
          std::lock_guard lock(mu_);
          if (!needle_.empty()) {
            asked.append(buf.data(), static_cast<size_t>(n));
            if (asked.find(needle_) != std::string::npos) {
              mine = std::chrono::steady_clock::now() + needle_late_;
              needle_.clear();
              met_ = true;
            } else if (asked.size() > needle_.size()) {
              asked.erase(0, asked.size() - needle_.size());
            }
          }
        }
        if (!LateWriteAll(server, buf.data(), n)) break;
      }
      if (!held && p[1].revents != 0) {
        ssize_t n = ::read(server, buf.data(), buf.size());
        if (n <= 0 || !LateWriteAll(client, buf.data(), n)) break;
      }
    }
    ::close(client), ::close(server);
  }

  std::string keeper_;
  testutil::Listening listening_;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> relays_;  // the accepter's alone until it ends
  std::mutex mu_;
  uint64_t next_ = 0;                                 // guarded by mu_
  uint64_t held_below_ = 0;                           // guarded by mu_
  std::chrono::steady_clock::time_point held_until_;  // guarded by mu_
  std::string needle_;                                // guarded by mu_
  std::chrono::milliseconds needle_late_{0};          // guarded by mu_
  bool met_ = false;                                  // guarded by mu_
};

TEST(StandinKeeperLateLauncher, InItsOwnNetwork) { testutil::RunInOwnNetwork("StandinKeeperLate.*"); }

// With a session of 4 s the client gives a silent server 2.7 s; ClickHouse
// waits 10 s for an answer. A table made while the Keeper answers 4 s late is
// made: the first create of its path, given up on by the client, is asked
// again on the session once it is back (and found there).
// A ZooKeeper, the late relay before it and a stand-in replicating through
// the relay with a session of 4 s, its first table made.
class StandinKeeperLate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under StandinKeeperLateLauncher";
    if (!testutil::ZooKeeperEnsemble::Available()) GTEST_SKIP() << "no ZooKeeper (scripts/apt-packages.txt)";
    if (!fs::exists(testing::LibraryPath())) GTEST_SKIP() << "no " << testing::LibraryPath();
    zk_.emplace(std::vector<std::string>{"127.0.0.2"});
    ASSERT_TRUE(zk_->WaitQuorum(std::chrono::seconds(120))) << "ZooKeeper did not come up:\n" << zk_->Log(1);
    late_.emplace("127.0.0.3", "127.0.0.2");
    ASSERT_TRUE(late_->ok());
    const fs::path dir = tmp_.path();
    fs::create_directories(dir / "etc");
    fs::create_directories(dir / "ch");
    std::ofstream(dir / "etc/config.xml")
        << "<clickhouse><zookeeper><node><host>127.0.0.3</host><port>9181</port></node>"
           "<session_timeout_ms>4000</session_timeout_ms></zookeeper>"
           "<macros><shard>1</shard><replica>r1</replica></macros>"
           "<default_replica_path>/clickhouse/tables/{shard}/{database}/{table}</default_replica_path>"
           "<default_replica_name>{replica}</default_replica_name></clickhouse>\n";
    n_.emplace(dir / "ch", std::vector<std::string>{"admin:pw"},
               std::vector<std::string>{"--config-file", (dir / "etc/config.xml").string(), "--replication", "keeper"});
    ASSERT_TRUE(n_->Start());
    // The first table opens the session, so a hold meets it connected.
    for (std::string sql :
         {"CREATE DATABASE l", "CREATE TABLE l.a (a UInt64) ENGINE = ReplicatedMergeTree ORDER BY a"}) {
      Reply r = n_->Query(sql);
      ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
    }
  }
  void TearDown() override {
    if (n_) n_->Stop();
  }
  // The statement's answer, asked while the Keeper holds its answer at path
  // past the client's patience; the hold must have been met on the way.
  Reply HeldAt(const std::string& path, const std::string& sql) {
    late_->HoldAt(path, std::chrono::milliseconds(8000));
    Reply r = n_->Query(sql);
    EXPECT_TRUE(late_->Met()) << "no request of " << sql << " went by " << path;
    EXPECT_EQ(r.status, 200) << r.body;
    return r;
  }

  testutil::TempDir tmp_{"keeper-late"};
  std::optional<testutil::ZooKeeperEnsemble> zk_;
  std::optional<LateKeeper> late_;
  std::optional<Standin> n_;
};

TEST_F(StandinKeeperLate, ATableIsMadeOnAKeeperThatAnswersLate) {
  Standin& n = *n_;
  late_->Hold(std::chrono::milliseconds(4000));
  Reply made = n.Query("CREATE TABLE l.b (a UInt64) ENGINE = ReplicatedMergeTree ORDER BY a");
  EXPECT_EQ(made.status, 200) << made.body;
  Reply wrote = n.Query("INSERT INTO l.b VALUES (1)");
  EXPECT_EQ(wrote.status, 200) << wrote.body;
  EXPECT_EQ(n.Query("SELECT count() FROM l.b").body, "1\n");
}

// The replica's own node, created while its answer is held past the
// client's patience: the create asked again meets the node its first ask
// made, which is its own (not "replica already exists"); a replica of the
// same name made by anyone else still is.
TEST_F(StandinKeeperLate, AReplicaCreatedAgainAfterItsAnswerWasLostIsItsOwn) {
  Standin& n = *n_;
  HeldAt("/clickhouse/tables/1/l/b/replicas/r1",
         "CREATE TABLE l.b (a UInt64) ENGINE = ReplicatedMergeTree ORDER BY a");
  Reply wrote = n.Query("INSERT INTO l.b VALUES (1)");
  EXPECT_EQ(wrote.status, 200) << wrote.body;
  EXPECT_EQ(n.Query("SELECT count() FROM l.b").body, "1\n");
  // Another table naming that path and replica finds it taken.
  Reply other = n.Query("CREATE TABLE l.c (a UInt64) ENGINE = ReplicatedMergeTree('/clickhouse/tables/1/l/b', 'r1') "
                        "ORDER BY a");
  EXPECT_NE(other.status, 200);
  EXPECT_NE(other.body.find("REPLICA_ALREADY_EXISTS"), std::string::npos) << other.body;
}

// A table dropped while the Keeper holds the answers of its removal past
// the client's patience leaves no replica behind: made again, it is made.
TEST_F(StandinKeeperLate, ATableDroppedOnAKeeperThatAnswersLateCanBeMadeAgain) {
  Standin& n = *n_;
  const std::string make = "CREATE TABLE l.b (a UInt64) ENGINE = ReplicatedMergeTree ORDER BY a";
  Reply made = n.Query(make);
  ASSERT_EQ(made.status, 200) << made.body;
  // Its first pass marks it active, asking after the replica's node on the
  // way: held there, the pass would hold up the drop, not the removal.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    return n.Query("SELECT count() FROM system.zookeeper WHERE path = '/clickhouse/tables/1/l/b/replicas/r1' AND "
                   "name = 'is_active'")
               .body == "1\n";
  })) << "the replica never became active";
  HeldAt("/clickhouse/tables/1/l/b/replicas/r1", "DROP TABLE l.b SYNC");
  Reply again = n.Query(make);
  EXPECT_EQ(again.status, 200) << again.body;
}

// A read of system.zookeeper whose answer the Keeper holds past the client's
// patience is asked again once the session is back, as ClickHouse waits
// operation_timeout_ms for it.
TEST_F(StandinKeeperLate, ASystemZooKeeperReadAnsweredLateIsAnswered) {
  Reply read = HeldAt("/clickhouse/tables/1/l/a",
                      "SELECT name FROM system.zookeeper WHERE path = '/clickhouse/tables/1/l/a' "
                      "ORDER BY name");
  EXPECT_NE(read.body.find("replicas\n"), std::string::npos) << read.body;
}

}  // namespace
}  // namespace orvanel::chstandin
