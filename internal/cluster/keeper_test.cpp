// fourLetters against a Keeper of the test's own on 127.0.0.1 that answers
// what each case scripts: the outcome follows the lines, never a crash.
#include "internal/cluster/keeper.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/cluster/tls.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cluster {
namespace {

// One scripted answer per connection; records whether the client closed.
class ScriptedKeeper {
 public:
  // hold: after the answer, keep the connection open until the client goes.
  ScriptedKeeper(std::string answer, bool hold) : answer_(std::move(answer)), hold_(hold) {
    // Thrown because gtest's fatal assertions cannot be used in a constructor.
    if (!listening_.ok()) throw std::runtime_error(listening_.error());
    // Started in the body, when all members are built, including those declared after thread_ that
    // the lambda writes.
    thread_ = std::thread([this] {
      int c = accept(listening_.fd(), nullptr, nullptr);
      if (c < 0) return;
      char cmd[4];
      size_t got = 0;
      // TCP may deliver the four bytes in pieces; a client that leaves early ends the loop with
      // what came so far.
      while (got < 4) {
        ssize_t n = recv(c, cmd + got, 4 - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      command_ = std::string(cmd, got);
      // The client may hang up before a long answer is through; without MSG_NOSIGNAL that could
      // kill the test process with SIGPIPE.
      send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      if (hold_) {
        char b;
        // Returns 0 once the client closed its end.
        closed_ = recv(c, &b, 1, 0) == 0;
      }
      close(c);
    });
  }
  // The thread may still wait in accept if no client came, so the listener is shut down before the
  // join.
  ~ScriptedKeeper() {
    listening_.Shutdown();
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(listening_.port()); }
  std::string command() {
    // The join makes command_ readable without a lock, as the thread that writes it has ended. It
    // waits for a client, so call this after one has connected.
    thread_.join();
    // An empty thread takes the place of the joined one, since joining twice throws; a second
    // command() and the destructor can then join again.
    thread_ = std::thread([] {});
    return command_;
  }
  // command() is called for its join, so that closed_ has its final value.
  bool closed() { return command(), closed_.load(); }

 private:
  std::string answer_;
  bool hold_;
  testutil::Listening listening_;
  std::thread thread_;
  std::string command_;
  std::atomic<bool> closed_{false};
};

TEST(FourLetters, TheAnswerIsReadLineByLine) {
  struct Case {
    std::string name, answer;
    bool hold;  // the Keeper keeps the connection: the deadline ends the read
    // Compared in failing cases too, where {} means that nothing was filled in.
    KeeperInfo want;
    std::string err;  // "" for none
  };
  // The other 255 byte values, zero and line ends among them, so no line in it has a tab.
  std::string binary;
  for (int i = 0; i < 256; ++i) {
    if (i != '\t') binary += static_cast<char>(i);
  }
  // The cases come in pairs: a deadline or an overlong line is an error when no usable line came
  // before it, and is passed over once one has. 70 << 10 is 71680 bytes, above the 65536 limit.
  const Case cases[] = {
      {"a leader",
       "zk_version\t3.8.0-1, built on 2022\nzk_server_state\t leader \nzk_followers\t2\n"
       "zk_synced_followers\t1\nzk_other\tx\n",
       false, {"leader", 2, 1, "3.8.0-1, built on 2022"}, ""},
      {"a leader as ZooKeeper 3.9 says it",
       "zk_version\t3.9.5-1, built on 2025\nzk_server_state\tleader\nzk_learners\t2\nzk_synced_followers\t2\n", false,
       {"leader", 2, 2, "3.9.5-1, built on 2025"}, ""},
      {"a follower count that is no number", "zk_server_state\tfollower\nzk_followers\tx\n", false,
       {"follower", 0, 0, ""}, ""},
      {"the last line without its line end", "zk_server_state\tstandalone", false,
       {"standalone", 0, 0, ""}, ""},
      {"lines, then the deadline", "zk_server_state\tleader\n", true, {"leader", 0, 0, ""}, ""},
      {"closed at once", "", false, {}, "not serving yet: the Keeper at "},
      {"no tab at all", "This ZooKeeper instance is not currently serving requests\n", false, {},
       "not serving yet: the Keeper at "},
      {"no tab at all, then the deadline", "not serving\n", true, {}, "i/o timeout"},
      {"binary without a tab", binary, false, {}, "not serving yet: the Keeper at "},
      {"a line over 64 KiB", std::string(70 << 10, 'z') + "\tx\n", false, {},
       "a line of the Keeper's answer is over 65536 bytes"},
      {"a good line, then one over 64 KiB",
       "zk_server_state\tfollower\n" + std::string(70 << 10, 'z') + "\n", false,
       {"follower", 0, 0, ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedKeeper k(c.answer, c.hold);
    // With hold the scripted Keeper does not hang up first, so this deadline is what ends the
    // read; it also bounds how long such a case takes.
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(1));
    auto [info, st] = fourLetters(ctx, k.addr(), nullptr, "mntr");
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.err), std::string::npos) << st.error().message();
      // This error is pinned further, to its kind and its exact text with the address; the others
      // are matched by a part of their message.
      if (c.err.starts_with("not serving")) {
        EXPECT_TRUE(st.error().Is(kErrNotServingYet));
        EXPECT_EQ(st.error().message(), "not serving yet: the Keeper at " + k.addr());
      }
    }
    EXPECT_EQ(info.State, c.want.State);
    EXPECT_EQ(info.Followers, c.want.Followers);
    EXPECT_EQ(info.SyncedFollowers, c.want.SyncedFollowers);
    EXPECT_EQ(info.Version, c.want.Version);
    EXPECT_EQ(k.command(), "mntr");
    if (c.hold) {
      EXPECT_TRUE(k.closed()) << "the connection was left open";
    }
  }
}

// Assumes that nothing listens on port 1 of the loopback. A Keeper that cannot be reached must
// stay distinct from one that answers but is not serving.
TEST(FourLetters, ADialFailureIsGivenWithNothing) {
  auto [info, st] = fourLetters(base::Context::Background(), "127.0.0.1:1", nullptr, "mntr");
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(kErrNotServingYet));
  EXPECT_EQ(info.State, "");
}

// An IPv6 address has colons of its own, so without brackets the port could not be told from its
// last group.
TEST(KeeperAddr, IPv6InBrackets) {
  Node n;
  n.Addr = "fd00::5";
  EXPECT_EQ(KeeperAddr(n), "[fd00::5]:9181");
  n.Addr = "10.0.0.7";
  EXPECT_EQ(KeeperAddr(n), "10.0.0.7:9181");
}

}  // namespace
}  // namespace orvanel::cluster
