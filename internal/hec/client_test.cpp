// The hand-over client against a peer on 127.0.0.1 that plays Vector's part
// and breaks its connections in the ways a real one can.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "internal/hec/front.h"
#include "internal/hec/testing_test.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::hec {
namespace {

using namespace std::chrono_literals;

enum class Act {
  kAnswer,       // 200 on the kept-alive connection
  kAnswerClose,  // 200, then the connection closes while idle
  kReset,        // the request's first bytes arrive; the connection is reset unread
  kTakeClose,    // the whole request is read; closed without an answer
  kHeadOnly,     // 200 promising 100 bytes, 10 sent, closed
  kBigChunked,   // 200 with 1.5 MiB in chunks
  kSilent,       // the whole request is read; no answer ever
};

// Serves one connection at a time, each request by the next act of the
// script (kAnswer once it runs out), and counts whole requests it read.
class Peer {
 public:
  explicit Peer(std::vector<Act> script) : script_(script.begin(), script.end()) {
    EXPECT_TRUE(listening_.ok()) << listening_.error();
    addr = "127.0.0.1:" + std::to_string(listening_.port());
    t_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    stop_ = true;
    t_.join();
  }
  // Whole requests read, by body; and connections accepted.
  std::vector<std::string> Taken() {
    std::lock_guard lk(mu_);
    return taken_;
  }
  int Connections() const { return conns_.load(); }
  // Waits until the peer has closed as many connections as it accepted.
  void Quiet() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, testutil::kWait, [this] { return closed_ == conns_.load(); });
  }

  std::string addr;

 private:
  void serve() {
    while (!stop_) {
      pollfd p{.fd = listening_.fd(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++conns_;
      connection(c);
      {
        std::lock_guard lk(mu_);
        ++closed_;
      }
      cv_.notify_all();
    }
  }

  // Reads up to the end of the head, or the whole request; false at the end
  // of the connection or on stop.
  bool readRequest(int c, std::string& buf, bool whole, std::string* body) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!more(c, buf)) return false;
    }
    if (!whole) return true;
    size_t n = 0;
    std::string head = buf.substr(0, end);
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (size_t at = head.find("content-length:"); at != std::string::npos) n = std::stoul(head.substr(at + 15));
    while (buf.size() < end + 4 + n) {
      if (!more(c, buf)) return false;
    }
    *body = buf.substr(end + 4, n);
    buf.erase(0, end + 4 + n);
    std::lock_guard lk(mu_);
    taken_.push_back(*body);
    return true;
  }
  bool more(int c, std::string& buf) {
    for (;;) {
      if (stop_) return false;
      pollfd p{.fd = c, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char b[65536];
      ssize_t n = ::recv(c, b, sizeof b, 0);
      if (n <= 0) return false;
      buf.append(b, static_cast<size_t>(n));
      return true;
    }
  }
  static void send(int c, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  void connection(int c) {
    std::string buf, body;
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\nok";
    for (;;) {
      // The next act is taken when a request begins, not before.
      if (buf.empty() && !more(c, buf)) break;
      Act act = Act::kAnswer;
      {
        std::lock_guard lk(mu_);
        if (!script_.empty()) {
          act = script_.front();
          script_.pop_front();
        }
      }
      if (act == Act::kReset) {
        linger l{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
      if (!readRequest(c, buf, true, &body)) break;
      if (act == Act::kTakeClose) break;
      if (act == Act::kSilent) {
        while (more(c, buf)) {
        }
        break;
      }
      if (act == Act::kHeadOnly) {
        send(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        break;
      }
      if (act == Act::kBigChunked) {
        send(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::string piece(64 << 10, 'a');
        for (int k = 0; k < 24; ++k) send(c, "10000\r\n" + piece + "\r\n");
        send(c, "0\r\n\r\n");
        continue;
      }
      send(c, ok);
      if (act == Act::kAnswerClose) break;
    }
    ::close(c);
  }

  testutil::Listening listening_;
  std::thread t_;
  std::atomic<bool> stop_{false};
  std::atomic<int> conns_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int closed_ = 0;                  // guarded by mu_
  std::deque<Act> script_;          // guarded by mu_
  std::vector<std::string> taken_;  // guarded by mu_
};

Outbound post(const Peer& p, std::string_view body) {
  return Outbound{.url = "http://" + p.addr + "/services/collector/event", .body = body};
}

// One exchange by Send, or by SendLater on an I/O thread of its own.
base::Result<Answer> send(Client& c, bool later, const base::Context& ctx, const Outbound& o) {
  if (!later) return c.Send(ctx, o);
  boost::asio::io_context io;
  std::optional<base::Result<Answer>> got;
  c.SendLater(io, ctx, o, [&](base::Result<Answer> a) { got.emplace(std::move(a)); });
  io.run();
  if (!got) return base::Fail("SendLater never answered");
  return std::move(*got);
}

TEST(Client, BrokenConnections) {
  struct Case {
    const char* name;
    std::vector<Act> script;
    const char* method;
    // What the second of two sends gets: its status, or 0 for no answer.
    int status;
    bool read_error;
    std::vector<std::string> taken;  // whole requests Vector read, in order
    int connections;
  };
  std::vector<Case> cases = {
      {"kept alive", {Act::kAnswer, Act::kAnswer}, "POST", 200, false, {"one", "two"}, 1},
      // Found closed before anything is written: a fresh connection.
      {"closed while idle", {Act::kAnswerClose, Act::kAnswer}, "POST", 200, false, {"one", "two"}, 2},
      // Reset unread: it cannot have been taken, so it goes once more.
      {"reset unread", {Act::kAnswer, Act::kReset, Act::kAnswer}, "POST", 200, false, {"one", "two"}, 2},
      // Once only: the fresh connection's reset is the answer.
      {"reset twice", {Act::kAnswer, Act::kReset, Act::kReset}, "POST", 0, false, {"one"}, 2},
      // Read whole and closed: Vector may have it, so it is not sent again.
      {"taken, closed", {Act::kAnswer, Act::kTakeClose}, "POST", 0, false, {"one", "two"}, 1},
      // A GET may go again.
      {"taken, closed, GET", {Act::kAnswer, Act::kTakeClose, Act::kAnswer}, "GET", 200, false,
       {"", "", ""}, 2},
      {"answer broken off", {Act::kAnswer, Act::kHeadOnly}, "POST", 200, true, {"one", "two"}, 1},
  };
  for (bool later : {false, true}) {
    for (const auto& c0 : cases) {
      auto c = c0;
      std::string name = std::string(c.name) + (later ? " (on the I/O thread)" : "");
      c.name = name.c_str();
      Peer peer(c.script);
      auto client = NewClient(4, 5s);
      auto req = [&](std::string_view body) {
        Outbound o = post(peer, body);
        if (std::string_view(c.method) == "GET") {
          o.method = "GET";
          o.has_body = false;
          o.body = {};
        }
        return send(*client, later, base::Context::Background(), o);
      };
      auto first = req("one");
      ASSERT_TRUE(first) << c.name << ": " << first.error().message();
      EXPECT_EQ(first->status, 200) << c.name;
      EXPECT_EQ(first->body, "ok") << c.name;
      EXPECT_EQ(first->content_type, "application/json") << c.name;
      if (c.script[0] == Act::kAnswerClose) {
        peer.Quiet();
        std::this_thread::sleep_for(20ms);
      }
      auto second = req("two");
      if (c.status == 0) {
        EXPECT_FALSE(second) << c.name;
      } else {
        ASSERT_TRUE(second) << c.name << ": " << second.error().message();
        EXPECT_EQ(second->status, c.status) << c.name;
        EXPECT_EQ(second->read_error, c.read_error) << c.name;
      }
      client.reset();
      peer.Quiet();
      EXPECT_EQ(peer.Taken(), c.taken) << c.name;
      EXPECT_EQ(peer.Connections(), c.connections) << c.name;
    }
  }
}

// A front with one event-collector input on port, token "sec", whose
// Vector is peer.
std::shared_ptr<Front> FrontTo(const Peer& peer, int port) {
  Options o;
  o.Logger = std::make_shared<logx::Logger>(std::make_shared<logx::MemorySink>(), false, logx::Level::kInfo);
  std::string up = peer.addr;
  o.Upstream = [up](const ingest::Input&) { return up; };
  auto front = Front::New(std::move(o));
  ingest::Input in{.ID = "web", .Type = "hec", .Enabled = true, .Bind = "127.0.0.1", .Port = port};
  in.Tokens.push_back({.Name = "default", .Enabled = true, .Secret = "sec"});
  front->Reconcile({in});
  return front;
}

// What the sender gets when Vector breaks a kept-alive connection, and that
// each event reaches Vector once.
TEST(Client, ThroughTheFront) {
  struct Case {
    const char* name;
    std::vector<Act> script;
    long status;  // of the second event
    std::string body;
    std::vector<std::string> taken;
  };
  const std::string busy = "{\"code\":9,\"text\":\"Server is busy\"}\n";
  const std::string success = "{\"text\":\"Success\",\"code\":0}\n";
  const std::string one = "{\"event\":\"one\"}", two = "{\"event\":\"two\"}";
  // As the front passes them on: the sender's address as their host.
  const std::vector<std::string> both = {"{\"host\":\"127.0.0.1\",\"event\":\"one\"}\n",
                                         "{\"host\":\"127.0.0.1\",\"event\":\"two\"}\n"};
  std::vector<Case> cases = {
      {"closed while idle", {Act::kAnswerClose, Act::kAnswer}, 200, success, both},
      {"reset unread", {Act::kAnswer, Act::kReset, Act::kAnswer}, 200, success, both},
      {"taken, closed", {Act::kAnswer, Act::kTakeClose}, 503, busy, both},
      {"answer broken off", {Act::kAnswer, Act::kHeadOnly}, 502, busy, both},
  };
  for (const auto& c : cases) {
    Peer peer(c.script);
    // Bound here until the front listens on it, which it takes over.
    testutil::HeldPort held;
    ASSERT_GT(held.port(), 0);
    int port = held.port();
    auto front = FrontTo(peer, port);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/services/collector/event";
    auto first = Call("POST", url, {"Authorization: Splunk sec"}, one);
    EXPECT_EQ(first.status, 200) << c.name;
    EXPECT_EQ(first.body, success) << c.name;
    if (c.script[0] == Act::kAnswerClose) {
      peer.Quiet();
      std::this_thread::sleep_for(20ms);
    }
    auto second = Call("POST", url, {"Authorization: Splunk sec"}, two);
    EXPECT_EQ(second.status, c.status) << c.name;
    EXPECT_EQ(second.body, c.body) << c.name;
    front.reset();
    peer.Quiet();
    EXPECT_EQ(peer.Taken(), c.taken) << c.name;
  }
}

// A front closing while Vector sits on a request: the request is cut off
// at the end of the wait for it, its 503 logged, and the close ends.
TEST(Client, CloseWhileVectorIsSilentEnds) {
  Peer peer({Act::kSilent});
  testutil::HeldPort held;
  ASSERT_GT(held.port(), 0);
  int port = held.port();
  auto front = FrontTo(peer, port);
  // Health is asked from a worker, which the stopping server waits for.
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/services/collector/health";
  Reply got;
  std::thread sender([&] { got = Call("GET", url, {}, ""); });
  for (testutil::Deadline d; peer.Taken().empty() && d.Before();) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(peer.Taken().size(), 1u);
  std::promise<void> closed;
  std::thread closer([&] {
    front->Close();
    closed.set_value();
  });
  if (closed.get_future().wait_for(testutil::kWait) != std::future_status::ready) {
    ADD_FAILURE() << "Close does not end";
    std::abort();  // the front's threads wait on each other
  }
  closer.join();
  sender.join();
  EXPECT_NE(got.status, 200);
}

TEST(Client, LongChunkedAnswerKeepsTheFirstMiBAndTheConnection) {
  Peer peer({Act::kBigChunked, Act::kAnswer});
  auto client = NewClient(4, 5s);
  auto a = client->Send(base::Context::Background(), post(peer, "one"));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->body, std::string(1 << 20, 'a'));
  EXPECT_FALSE(a->read_error);
  auto b = client->Send(base::Context::Background(), post(peer, "two"));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->body, "ok");
  EXPECT_EQ(peer.Connections(), 1);
}

TEST(Client, SilencePastTheTimeoutOrTheSenderLeavingIsNoAnswer) {
  for (bool later : {false, true}) {
    SCOPED_TRACE(later ? "on the I/O thread" : "blocking");
    Peer peer({Act::kSilent, Act::kSilent});
    auto client = NewClient(4, 300ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(send(*client, later, base::Context::Background(), post(peer, "one")));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    // Only the time-out ends it (the peer never answers); the bound leaves a
    // loaded machine room and still catches one thirty times too long.
    EXPECT_LT(took, 9s);

    auto slow = NewClient(4, 30s);
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    std::thread t([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(send(*slow, later, ctx, post(peer, "two")));
    // Half the slow client's 30 s time-out, which a send that ignored the
    // cancel would run out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    t.join();
    client.reset();
    slow.reset();
    peer.Quiet();
    EXPECT_EQ(peer.Taken(), (std::vector<std::string>{"one", "two"}));
  }
}

// The slice that finds the deadline passed can come between two steps of the
// exchange, when nothing is in flight to call off: the next step must end
// it, not wait on for an answer that never comes.
TEST(Client, DeadlineBetweenStepsEndsTheExchange) {
  Peer peer({Act::kSilent, Act::kSilent, Act::kSilent});
  auto client = NewClient(4, 50ms);
  for (int k = 0; k < 3; ++k) {
    boost::asio::io_context io;
    std::optional<base::Result<Answer>> got;
    client->SendLater(io, base::Context::Background(), post(peer, "one"),
                      [&](base::Result<Answer> a) { got.emplace(std::move(a)); });
    // The connection and the slice are both ready when the thread comes to them.
    std::this_thread::sleep_for(300ms);
    // Run until it ends: the silent peer never answers, so an exchange that
    // waits on past its deadline is still open at the end of the one wait,
    // while a loaded machine can take more than a second to run the step.
    for (testutil::Deadline d; !got && d.Before();)
      io.run_for(50ms);
    ASSERT_TRUE(got) << "round " << k << ": the exchange outlived its deadline";
    EXPECT_FALSE(*got);
  }
}

TEST(Client, NothingListening) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Kept bound, not listening, until the test ends: let go, the port could
  // be another test's server by the time the client connects.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } held{fd};
  auto client = NewClient(4, 5s);
  Outbound o{.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/services/collector/event",
             .body = "x"};
  for (bool later : {false, true}) {
    auto r = send(*client, later, base::Context::Background(), o);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace orvanel::hec
