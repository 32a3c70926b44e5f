// The state store on a replicated table of two stand-ins that share one
// real ZooKeeper server, reached through a front that sends inserts to one
// replica and every read to the other, whose Keeper link can be held: a
// write the log took but the replica read from has not applied yet (its
// insert's answer lost, or made through the other replica) is told from
// another writer's by its lineage once it arrives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/state/clickhouse.h"
#include "internal/testutil/zookeeper.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/testutil.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using chstandin::testing::Standin;

int Dial(const std::string& host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Connections accepted on a loopback port, each served by serve(fd) on a
// thread of its own; all cut and joined with the object.
class Acceptor {
 public:
  explicit Acceptor(std::function<void(int)> serve) : serve_(std::move(serve)), listening_("127.0.0.1", 0, 64) {
    if (!listening_.ok()) throw std::runtime_error(listening_.error());
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        fds_.push_back(c);
        threads_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  virtual ~Acceptor() {
    listening_.Shutdown();
    accept_.join();
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  uint16_t port() const { return static_cast<uint16_t>(listening_.port()); }
  // Marks fd as one to cut at the end.
  void Own(int fd) {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
  }

 private:
  std::function<void(int)> serve_;
  testutil::Listening listening_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// A replica's link to its Keeper: while held, the Keeper's answers wait
// (the session stays up, nothing new of the log reaches the replica).
class HeldLink {
 public:
  HeldLink(std::string host, uint16_t port)
      : acceptor_([this, host, port](int c) {
          int u = Dial(host, port);
          if (u < 0) return;
          acceptor_.Own(u);
          std::thread up([c, u] {
            char buf[16384];
            for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
              if (!SendAll(u, std::string_view(buf, static_cast<size_t>(n)))) break;
            }
            ::shutdown(u, SHUT_RDWR);
          });
          char buf[16384];
          for (;;) {
            ssize_t n = ::recv(u, buf, sizeof buf, 0);
            {
              std::unique_lock lock(mu_);
              cv_.wait(lock, [&] { return !held_; });
            }
            if (n <= 0 || !SendAll(c, std::string_view(buf, static_cast<size_t>(n)))) break;
          }
          ::shutdown(c, SHUT_RDWR);
          up.join();
        }) {}
  ~HeldLink() { Release(); }
  uint16_t port() const { return acceptor_.port(); }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  Acceptor acceptor_;  // last: its threads use the members above
};

// One HTTP request a connection (answered with Connection: close), sent
// to the port route(insert) gives after around(insert, true, ""); then
// around(insert, false, answer) once its answer came back.
class Front {
 public:
  Front(std::function<uint16_t(bool insert)> route, std::function<void(bool insert, bool before, std::string_view answer)> around)
      : route_(std::move(route)), around_(std::move(around)), acceptor_([this](int c) { Serve(c); }) {}
  uint16_t port() const { return acceptor_.port(); }

 private:
  void Serve(int c) {
    std::string in;
    char buf[16384];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string head = in.substr(0, end + 2), lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t length = 0;
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(head.substr(at + 17));
    }
    if (lower.find("\r\nexpect: 100-continue") != std::string::npos && !SendAll(c, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }
    std::string body = in.substr(end + 4);
    while (body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      body.append(buf, static_cast<size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    const bool insert = line.find("INSERT") != std::string::npos || body.starts_with("INSERT");
    // The request as it came, its connection ending with the answer.
    std::string out;
    for (size_t at = 0; at < head.size();) {
      size_t eol = head.find("\r\n", at);
      std::string h = head.substr(at, eol - at), l = lower.substr(at, eol - at);
      at = eol + 2;
      if (l.starts_with("connection:") || l.starts_with("expect:")) continue;
      out += h + "\r\n";
    }
    out += "Connection: close\r\n\r\n" + body;
    around_(insert, true, "");
    int u = Dial("127.0.0.1", route_(insert));
    if (u < 0) return;
    acceptor_.Own(u);
    std::string answer;
    if (SendAll(u, out)) {
      for (ssize_t n; (n = ::recv(u, buf, sizeof buf, 0)) > 0;) {
        answer.append(buf, static_cast<size_t>(n));
        if (!SendAll(c, std::string_view(buf, static_cast<size_t>(n)))) break;
      }
    }
    around_(insert, false, answer);
    ::shutdown(c, SHUT_RDWR);
  }

  std::function<uint16_t(bool)> route_;
  std::function<void(bool, bool, std::string_view)> around_;
  Acceptor acceptor_;
};

TEST(ClickHouseReplicatedLauncher, InItsOwnNetwork) { testutil::RunInOwnNetwork("ClickHouseReplicated.*"); }

class ClickHouseReplicated : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testutil::InOwnNetwork() || !testutil::ZooKeeperEnsemble::Available()) return;
    zk = new testutil::ZooKeeperEnsemble({"127.0.0.2"});
    ready = zk->WaitQuorum(std::chrono::seconds(120));
  }
  static void TearDownTestSuite() {
    delete zk;
    zk = nullptr;
  }
  void SetUp() override {
    if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under ClickHouseReplicatedLauncher";
    if (!testutil::ZooKeeperEnsemble::Available()) GTEST_SKIP() << "no ZooKeeper (scripts/apt-packages.txt)";
    if (!fs::exists(chstandin::testing::LibraryPath())) {
      GTEST_SKIP() << "no " << chstandin::testing::LibraryPath();
    }
    ASSERT_TRUE(ready) << "ZooKeeper did not come up:\n" << zk->Log(1);
  }
  std::unique_ptr<Standin> node(const std::string& name, const std::string& keeper) {
    fs::path dir = chstandin::testing::TempDir("state-repl-" + name);
    fs::create_directories(dir / "etc");
    std::ofstream(dir / "etc/config.xml") << fmt::format(
        "<clickhouse><zookeeper>{}<session_timeout_ms>30000</session_timeout_ms></zookeeper>"
        "<macros><shard>1</shard><replica>{}</replica></macros>"
        "<default_replica_path>/clickhouse/tables/{{shard}}/{{database}}/{{table}}</default_replica_path>"
        "<default_replica_name>{{replica}}</default_replica_name></clickhouse>\n",
        keeper, name);
    return std::make_unique<Standin>(dir, std::vector<std::string>{"admin:pw"},
                                     std::vector<std::string>{"--config-file", (dir / "etc/config.xml").string(),
                                                              "--replication", "keeper"});
  }
  // Polls until the statement answers want (generous: a loaded machine).
  static std::string eventually(const Standin& s, const std::string& sql, const std::string& want) {
    std::string last;
    for (testutil::Deadline d; d.Before();) {
      last = s.Query(sql).body;
      if (last == want) return last;
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }

  static inline testutil::ZooKeeperEnsemble* zk = nullptr;
  static inline bool ready = false;
};

// A conditional write or removal whose row the log took while the replica
// it reads from had not applied it: its own row arriving there is kept, not
// "changed since it was read"; another writer's row that took its token is
// a change; nothing arriving within the wait is a write not known to be
// kept either way.
TEST_F(ClickHouseReplicated, AWriteNotYetOnTheReplicaReadIsToldByItsLineage) {
  HeldLink link("127.0.0.2", testutil::ZooKeeperEnsemble::kClientPort);
  auto n1 = node("w1", "<node><host>127.0.0.2</host><port>9181</port></node>");
  auto n2 = node("r2", fmt::format("<node><host>127.0.0.1</host><port>{}</port></node>", link.port()));
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  for (const std::string& sql : StatementsOn("st", true)) {
    ASSERT_EQ(n1->Query(sql).status, 200) << sql;
    ASSERT_EQ(n2->Query(sql).status, 200) << sql;
  }

  // Inserts go to n1, reads to n2. How the front holds n2's Keeper link:
  // from an insert on, and let go after the next read (the store's check
  // of its row), as the next insert is sent, or only when the test says;
  // or the first insert goes to n2, whose Keeper's answer to its log write
  // is held until the client gives up on it, and the link is let go after
  // the read that follows the next insert (through n1); or every insert goes
  // to n2, whose Keeper's answers are held until the test lets go.
  enum Hold { kNone, kUntilTheNextRead, kUntilTheNextInsert, kUntilLetGo, kAnswerLost, kEveryAnswerLost };
  std::atomic<Hold> hold{kNone};
  std::atomic<int> inserts{0};
  std::mutex mu;
  std::string first_answer;  // of the case's first insert
  Front front([&](bool insert) {
                return insert && hold != kEveryAnswerLost && !(hold == kAnswerLost && inserts == 1) ? n1->port()
                                                                                                     : n2->port();
              },
              [&](bool insert, bool before, std::string_view answer) {
                if (hold == kNone) return;
                if (insert && !before && inserts == 1) {
                  std::lock_guard lock(mu);
                  first_answer = answer;
                }
                if (insert && before) {
                  if (inserts++ > 0 && hold == kUntilTheNextInsert) {
                    link.Release();
                  } else {
                    link.Hold();
                  }
                } else if (!insert && !before && inserts > (hold == kAnswerLost ? 1 : 0) &&
                           (hold == kUntilTheNextRead || hold == kAnswerLost)) {
                  link.Release();
                }
              });
  auto client = ch::Client::Open(fmt::format("http://admin:pw@127.0.0.1:{}", front.port()), "st");
  ASSERT_TRUE(client) << client.error().message();
  ClickHouseOptions options;
  options.poll_period = std::chrono::hours(1);  // no poll among the requests counted here
  auto store = OpenClickHouse(base::Context::Background().WithTimeout(60s), *client, "st", options);
  ASSERT_TRUE(store) << store.error().message();

  // Another writer's row replacing the same head took the token first, and
  // is not on the replica read from either.
  link.Hold();
  ASSERT_EQ(n1->Query("INSERT INTO st.documents FORMAT JSONEachRow\n"
                      "{\"name\":\"theirs\",\"version\":1,\"deleted\":0,\"data\":\"theirs\",\"lineage\":"
                      "[\"none=0123456789abcdef\"]}\n",
                      "insert_deduplication_token=theirs@none")
                .status,
            200);

  struct Case {
    std::string label, name, data;
    bool removal;
    bool over_anything;
    Hold hold;
    bool changed;         // fails with kErrDocumentChanged
    std::string unknown;  // fails with this, not kErrDocumentChanged
  } cases[] = {
      {"another writer's, arriving", "theirs", "mine", false, false, kUntilTheNextRead, true, ""},
      {"ours, arriving", "ours", "mine", false, false, kUntilTheNextRead, false, ""},
      {"a removal of ours, arriving", "ours", "", true, false, kUntilTheNextRead, false, ""},
      {"ours, not arriving within the wait", "late", "mine", false, false, kUntilLetGo, false,
       "late: whether the write was kept is not known"},
      // The first try's answer lost (unknown status) while the log took it;
      // the retry through the other replica is taken as a duplicate.
      {"ours, its first answer lost", "lost", "mine", false, false, kAnswerLost, false, ""},
      // Every try failed, the first with its answer lost: the row may land
      // or not, and the caller is told it is not known.
      {"ours, every answer lost", "every", "mine", false, false, kEveryAnswerLost, false,
       "whether the write was kept is not known"},
      // Over anything, the next try waits for it again.
      {"over anything, arriving after the wait", "any", "mine", false, true, kUntilTheNextInsert, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string expected;
    if (c.removal) {
      auto doc = (*store)->Read(c.name);
      ASSERT_TRUE(doc) << doc.error().message();
      expected = doc->version;
    }
    if (c.over_anything) expected = std::string(kAnyVersion);
    if (c.hold == kEveryAnswerLost) {
      // n2 takes inserts again (its Keeper session back after the holds
      // before), so that the first try reaches its Keeper.
      int status = 0;
      for (testutil::Deadline d; d.Before();) {
        status = n2->Query("INSERT INTO st.documents FORMAT JSONEachRow\n"
                           "{\"name\":\"ready\",\"version\":1,\"deleted\":0,\"data\":\"\",\"lineage\":[]}\n",
                           "insert_deduplication_token=ready")
                     .status;
        if (status == 200) break;
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_EQ(status, 200) << "n2 takes no insert";
    }
    inserts = 0;
    hold = c.hold;
    base::Result<std::string> got = std::string();
    if (c.removal) {
      if (auto st = (*store)->Remove(c.name, expected); !st) got = base::Fail(std::move(st).error());
    } else {
      got = (*store)->Write(c.name, c.data, expected);
    }
    hold = kNone;
    link.Release();
    if (c.hold == kAnswerLost || c.hold == kEveryAnswerLost) {
      std::lock_guard lock(mu);
      EXPECT_NE(first_answer.find("(UNKNOWN_STATUS_OF_INSERT)"), std::string::npos) << first_answer;
    }
    if (!c.changed && c.unknown.empty()) {
      EXPECT_TRUE(got) << got.error().message();
      if (!got) continue;
      auto doc = (*store)->Read(c.name);
      if (c.removal) {
        EXPECT_FALSE(doc);
      } else {
        ASSERT_TRUE(doc) << doc.error().message();
        EXPECT_EQ(doc->data, c.data);
        EXPECT_EQ(doc->version, *got);
      }
      continue;
    }
    EXPECT_FALSE(got);
    if (got) continue;
    EXPECT_EQ(base::Is(got.error(), kErrDocumentChanged), c.changed) << got.error().message();
    if (!c.unknown.empty()) {
      EXPECT_NE(got.error().message().find(c.unknown), std::string::npos) << got.error().message();
    }
  }
  // The rows landed as they were written, on both replicas (but "every",
  // which may or may not have).
  const std::string sql =
      "SELECT name, argMax(data, version), argMax(deleted, version) FROM st.documents "
      "WHERE name NOT IN ('every', 'ready') GROUP BY name ORDER BY name FORMAT TSV";
  const std::string want = "any\tmine\t0\nlate\tmine\t0\nlost\tmine\t0\nours\t\t1\ntheirs\ttheirs\t0\n";
  EXPECT_EQ(eventually(*n1, sql, want), want);
  EXPECT_EQ(eventually(*n2, sql, want), want);
  store->reset();
  n1->Stop();
  n2->Stop();
}

}  // namespace
}  // namespace orvanel::state
