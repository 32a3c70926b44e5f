#include "internal/server/listener.h"

#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <future>
#include <iostream>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "internal/server/server.h"
#include "internal/server/testutil_test.h"
#include "internal/testutil/testutil.h"

namespace orvanel::server {
namespace {

using namespace std::chrono_literals;
using testing::Dial;
using testing::Get;
using testing::ReadResponse;
using testing::ReadUntilClose;
using testing::SendAll;

struct Running {
  std::unique_ptr<HTTPServer> srv;
  std::thread t;
  std::string addr;

  explicit Running(HTTPServerOptions opts) {
    auto l = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    addr = l->Addr();
    srv = std::make_unique<HTTPServer>(std::move(opts));
    t = std::thread([this, l = std::move(*l)]() mutable { (void)srv->Serve(std::move(l)); });
  }
  ~Running() {
    (void)srv->Shutdown(2s);
    t.join();
  }
};

void Hello(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write("hello " + r.path);
}

int Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(Listener, SlowHeadersAreCut) {
  HTTPServerOptions o;
  o.handler = Hello;
  o.read_header_timeout = 300ms;
  Running s(o);
  int fd = Dial(s.addr);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n");
  auto start = std::chrono::steady_clock::now();
  std::string got = ReadUntilClose(fd, 5s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, "");
  EXPECT_LT(took, 3s);
  ::close(fd);
  // A well-behaved client is still served.
  EXPECT_EQ(Get(s.addr, "/ok").body, "hello /ok");
}

TEST(Listener, IdleConnectionsDoNotHoldThreads) {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 5000 && rl.rlim_max >= 5000) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 4500) GTEST_SKIP() << "needs 4500 descriptors";
  HTTPServerOptions o;
  o.handler = Hello;
  o.workers = 8;
  o.io_threads = 2;
  Running s(o);
  EXPECT_EQ(Get(s.addr, "/warm").status, 200);  // every thread of the server is up
  int before = Threads();
  std::vector<int> fds;
  constexpr int kConns = 2000;
  for (int i = 0; i < kConns; ++i) {
    int fd = Dial(s.addr);
    ASSERT_GE(fd, 0) << i;
    SendAll(fd, "GET /k HTTP/1.1\r\nHost: x\r\n\r\n");
    fds.push_back(fd);
  }
  for (int fd : fds) ASSERT_EQ(ReadResponse(fd).status, 200);
  // Every connection now idles in keep-alive.
  for (int i = 0; i < 50 && s.srv->Connections() < kConns; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 100 && s.srv->Active() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.srv->Connections(), static_cast<size_t>(kConns));
  EXPECT_EQ(s.srv->Active(), 0u);
  EXPECT_LE(Threads(), before + 2);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(s.addr, "/new").body, "hello /new");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The idle ones are still usable.
  SendAll(fds[0], "GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadResponse(fds[0]).body, "hello /again");
  for (int fd : fds) ::close(fd);
}

// Answers larger than the socket takes at once, head and body, are written
// whole and in order, pipelined on one connection to a client that reads
// them late through a small receive buffer.
TEST(Listener, LargeAnswersArriveWhole) {
  std::string pad(100 << 10, 'p');
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  for (bool on_worker : {true, false}) {
    SCOPED_TRACE(on_worker ? "handler on a worker" : "handler on the I/O thread");
    HTTPServerOptions o;
    o.handler = [&](ResponseWriter& w, Request& r) {
      w.Header().Set("X-Pad", pad);
      (void)w.Write(r.path + ":" + big);
    };
    if (!on_worker) o.inline_request = [](const Request&) { return true; };
    Running s(o);
    int small = 128 << 10;
    int fd = Dial(s.addr);
    ASSERT_GE(fd, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string reqs;
    for (int i = 0; i < 3; ++i) reqs += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    SendAll(fd, reqs);
    std::this_thread::sleep_for(200ms);
    // Read on one buffer: the answers follow each other on the wire.
    std::string data;
    char buf[1 << 16];
    auto until = std::chrono::steady_clock::now() + 20s;
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
      size_t end = std::string::npos, need = 0;
      for (;;) {
        if (end == std::string::npos) end = data.find("\r\n\r\n", at);
        if (end != std::string::npos) {
          testing::Response r;
          r.head = data.substr(at, end - at);
          need = end + 4 + std::stoul(r.Header("Content-Length"));
          if (data.size() >= need) {
            EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200 OK\r\n")) << i;
            EXPECT_EQ(r.Header("X-Pad"), pad) << i;
            EXPECT_TRUE(data.compare(end + 4, need - end - 4, "/" + std::to_string(i) + ":" + big) == 0) << i;
            break;
          }
        }
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        ssize_t n = left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0 ? ::recv(fd, buf, sizeof buf, 0) : 0;
        ASSERT_GT(n, 0) << "answer " << i << " cut after " << data.size() - at << " bytes";
        data.append(buf, static_cast<size_t>(n));
      }
      at = need;
    }
    EXPECT_EQ(data.size(), at);
    ::close(fd);
  }
}

TEST(Listener, OversizedHeadersAreRefused) {
  HTTPServerOptions o;
  o.handler = Hello;
  Running s(o);
  int fd = Dial(s.addr);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(80000, 'a') + "\r\n\r\n");
  auto r = ReadResponse(fd, 5s, true);
  EXPECT_EQ(r.status, 431);
  ::close(fd);
  // Headers a little under the limit pass.
  EXPECT_EQ(Get(s.addr, "/", "X-Big: " + std::string(60000, 'a') + "\r\n").status, 200);
}

TEST(Listener, HeadAndBodies) {
  HTTPServerOptions o;
  o.handler = [](ResponseWriter& w, Request& r) {
    if (r.method == "POST") {
      auto body = r.ReadBody(16);
      if (!body) {
        w.WriteHeader(413);
        (void)w.Write(body.error().message());
        return;
      }
      (void)w.Write("got " + *body);
      return;
    }
    (void)w.Write("twelve bytes");
  };
  Running s(o);
  int fd = Dial(s.addr);
  SendAll(fd, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = ReadResponse(fd, 5s, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "12");
  // The same connection serves the next request: no body was sent for HEAD.
  SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde");
  EXPECT_EQ(ReadResponse(fd).body, "got abcde");
  SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'z'));
  auto big = ReadResponse(fd);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "http: request body too large");
  ::close(fd);
}

TEST(Listener, ContinueBeforeTheBody) {
  HTTPServerOptions o;
  o.handler = [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1024);
    (void)w.Write(body ? *body : "failed");
  };
  Running s(o);
  int fd = Dial(s.addr);
  SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto cont = ReadResponse(fd, 3s, true);
  EXPECT_EQ(cont.status, 100);
  SendAll(fd, "data");
  auto r = ReadResponse(fd);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data");
  ::close(fd);
}

// On a worker and in a later handler on the I/O thread alike.
TEST(Listener, ExtendUploadOutlivesReadTimeout) {
  HTTPServerOptions o;
  o.read_timeout = 400ms;
  o.handler = [](ResponseWriter& w, Request& r) {
    if (r.path.ends_with("/extend")) extendUpload(w);
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(body ? "ok " + std::to_string(body->size()) : "failed");
  };
  o.later_request = [](const Request& r) { return r.path.starts_with("/later/"); };
  o.later_handler = [&](ResponseWriter& w, Request& r, std::shared_ptr<Later> l) {
    o.handler(w, r);
    l->Done();
  };
  Running s(o);
  for (std::string path : {"/extend", "/plain", "/later/extend", "/later/plain"}) {
    SCOPED_TRACE(path);
    int fd = Dial(s.addr);
    SendAll(fd, "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc");
    std::this_thread::sleep_for(800ms);
    SendAll(fd, "def");
    auto r = ReadResponse(fd, 3s);
    if (path.ends_with("/extend")) {
      EXPECT_EQ(r.body, "ok 6");
    } else {
      EXPECT_NE(r.body, "ok 6");
    }
    ::close(fd);
  }
}

long RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(Listener, RequestContextEndsWhenTheClientLeaves) {
  std::promise<std::string> cause;
  std::atomic<bool> answered{false};
  HTTPServerOptions o;
  o.handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/quick") {
      (void)w.Write(r.ctx.Done() ? "done" : "live");
      return;
    }
    // Waits for its caller as a search would, at most 10 s.
    for (int i = 0; i < 1000 && !r.ctx.Done(); ++i) std::this_thread::sleep_for(10ms);
    cause.set_value(r.ctx.Cause().message());
    answered = true;
    (void)w.Write("late");
  };
  Running s(o);
  int fd = Dial(s.addr);
  SendAll(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  ::close(fd);
  auto f = cause.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready) << "the handler never saw its client leave";
  EXPECT_EQ(f.get(), "the client closed the connection");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A client that stays, with a pipelined second request: neither ends the
  // context, and both are answered in order.
  fd = Dial(s.addr);
  SendAll(fd, "GET /quick HTTP/1.1\r\nHost: x\r\n\r\nGET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string both = ReadUntilClose(fd, 3s);
  EXPECT_EQ(both.find("HTTP/1.1 200"), 0u) << both;
  size_t first = both.find("\r\n\r\nlive");
  ASSERT_NE(first, std::string::npos) << both;
  EXPECT_NE(both.find("\r\n\r\nlive", first + 1), std::string::npos) << both;
  ::close(fd);
}

// A later handler gets the body already read, answers after it returned,
// from a timer on its connection's I/O thread; pipelined requests keep their
// order, a client that leaves meanwhile ends the request's context, and a
// body past the pre-read size goes to the worker handler.
TEST(Listener, LaterAnswersFinishOnTheIoThread) {
  std::promise<std::string> cause;
  HTTPServerOptions o;
  o.handler = [](ResponseWriter& w, Request& r) {
    (void)w.Write("worker " + std::to_string(r.ReadBody(8 << 20).value_or("").size()));
  };
  o.later_request = [](const Request& r) { return r.method == "POST"; };
  o.later_handler = [&](ResponseWriter& w, Request& r, std::shared_ptr<Later> l) {
    auto body = r.ReadBody(2 << 20);
    if (r.path == "/now") {
      (void)w.Write("now " + body.value_or("?"));
      l->Done();
      return;
    }
    auto t = std::make_shared<boost::asio::steady_timer>(l->Context());
    auto wait = std::make_shared<std::function<void(int)>>();
    *wait = [&, t, wait, l, text = body.value_or("?"), gone = r.path == "/gone"](int left) {
      t->expires_after(10ms);
      t->async_wait([&, t, wait, l, text, gone, left](boost::system::error_code) {
        if (gone && !r.ctx.Done() && left > 0) return (*wait)(left - 1);
        if (gone) cause.set_value(r.ctx.Done() ? r.ctx.Cause().message() : "still live");
        (void)w.Write("later " + text);
        l->Done();
        *wait = nullptr;
      });
    };
    (*wait)(300);
  };
  Running s(o);
  int fd = Dial(s.addr);
  SendAll(fd,
          "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
          "POST /now HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\ntwo"
          "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nthree");
  std::string all = ReadUntilClose(fd, 5s);
  ::close(fd);
  size_t a = all.find("\r\n\r\nlater one"), b = all.find("\r\n\r\nnow two");
  size_t c = all.find("\r\n\r\nlater three");
  ASSERT_NE(a, std::string::npos) << all;
  ASSERT_NE(b, std::string::npos) << all;
  ASSERT_NE(c, std::string::npos) << all;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);

  std::string big((1 << 20) + 1, 'b');
  fd = Dial(s.addr);
  SendAll(fd, fmt::format("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                          big.size()) + big);
  EXPECT_NE(ReadUntilClose(fd, 5s).find("\r\n\r\nworker 1048577"), std::string::npos);
  ::close(fd);

  fd = Dial(s.addr);
  SendAll(fd, "POST /gone HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx");
  std::this_thread::sleep_for(100ms);
  ::close(fd);
  auto f = cause.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "the client closed the connection");
}

// A body that came whole but after the request's read deadline fails its
// read, and the connection ends with that answer, whichever side served it:
// what the failed read leaves must not reach the next request.
TEST(Listener, ALateBodyEndsItsConnection) {
  HTTPServerOptions o;
  o.read_timeout = 300ms;
  auto answer = [](ResponseWriter& w, Request& r, std::string_view side) {
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(fmt::format("{} {}", side, body ? *body : body.error().message()));
  };
  o.handler = [&](ResponseWriter& w, Request& r) { answer(w, r, "worker"); };
  o.later_request = [](const Request& r) { return r.path == "/later"; };
  o.later_handler = [&](ResponseWriter& w, Request& r, std::shared_ptr<Later> l) {
    answer(w, r, "later");
    l->Done();
  };
  Running s(o);
  for (std::string side : {"later", "worker"}) {
    SCOPED_TRACE(side);
    int fd = Dial(s.addr);
    ASSERT_GE(fd, 0);
    SendAll(fd, "POST /" + side + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\na");
    std::this_thread::sleep_for(500ms);
    SendAll(fd, "b");
    auto r = ReadResponse(fd, 3s);
    EXPECT_EQ(r.body, side + " read: i/o timeout");
    EXPECT_EQ(r.Header("Connection"), "close");
    // Nothing more is served on it.
    SendAll(fd, "POST /later HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(ReadUntilClose(fd, 2s), "");
    ::close(fd);
  }
}

// The size of a chunked body, decoded; -1 when the framing is broken.
int64_t ChunkedSize(int fd, std::string pending) {
  int64_t total = 0;
  char buf[1 << 16];
  auto need = [&](size_t n) {
    while (pending.size() < n) {
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return false;
      pending.append(buf, static_cast<size_t>(got));
    }
    return true;
  };
  for (;;) {
    size_t eol;
    while ((eol = pending.find("\r\n")) == std::string::npos) {
      if (!need(pending.size() + 1)) return -1;
    }
    size_t n = std::stoul(pending.substr(0, eol), nullptr, 16);
    pending.erase(0, eol + 2);
    if (!need(n + 2)) return -1;
    if (pending.compare(n, 2, "\r\n") != 0) return -1;
    pending.erase(0, n + 2);
    total += static_cast<int64_t>(n);
    if (n == 0) return total;
  }
}

TEST(Listener, StreamedAnswersPassWithFlatMemory) {
  constexpr int64_t kTotal = 100 << 20;
  HTTPServerOptions o;
  o.handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/buffered") {
      (void)w.Write("whole");
      return;
    }
    w.Header().Set("Content-Type", "text/csv");
    if (r.path == "/length") w.Header().Set("Content-Length", "10");
    ASSERT_TRUE(Flush(w));
    if (r.path == "/length") {
      (void)w.Write("0123456789");
      return;
    }
    const std::string piece(64 * 1024, 'x');
    for (int64_t sent = 0; sent < kTotal; sent += static_cast<int64_t>(piece.size())) {
      if (!w.Write(piece)) return;
    }
  };
  Running s(o);
  long before = RSSKiB();
  std::atomic<long> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), RSSKiB());
      std::this_thread::sleep_for(5ms);
    }
  });
  int fd = Dial(s.addr);
  SendAll(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string data;
  char buf[4096];
  while (data.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    data.append(buf, static_cast<size_t>(n));
  }
  size_t end = data.find("\r\n\r\n");
  std::string head = data.substr(0, end);
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/csv"), std::string::npos) << head;
  EXPECT_EQ(ChunkedSize(fd, data.substr(end + 4)), kTotal);
  done = true;
  sampler.join();
  EXPECT_LT(peak - before, 24 * 1024) << "KiB more than before the answer";

  // The connection stays for the next request; a known length is kept.
  SendAll(fd, "GET /length HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = ReadResponse(fd);
  EXPECT_EQ(r.Header("Content-Length"), "10");
  EXPECT_EQ(r.body, "0123456789");
  ::close(fd);
  EXPECT_EQ(Get(s.addr, "/buffered").body, "whole");
}

TEST(Listener, AStalledBodyClosesItsConnectionAndHoldsNoWorker) {
  std::atomic<int> called{0};
  HTTPServerOptions o;
  o.workers = 2;
  o.body_gap_timeout = 300ms;
  o.handler = [&](ResponseWriter& w, Request&) {
    ++called;
    (void)w.Write("ok");
  };
  Running s(o);
  std::vector<int> stalled;
  for (int i = 0; i < 6; ++i) {
    int fd = Dial(s.addr);
    SendAll(fd, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
    stalled.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(s.addr, "/other").body, "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << "an answer waited for a stalled body";
  for (int fd : stalled) {
    EXPECT_EQ(ReadUntilClose(fd, 3s), "") << "a stalled body is closed without an answer";
    ::close(fd);
  }
  EXPECT_EQ(called, 1);
}

// Bodies of every framing are read before a worker takes the request: a
// client trickling one holds its connection, and the workers stay free for
// others, who are answered at once.
TEST(Listener, TrickledBodiesOfEveryFramingHoldNoWorker) {
  HTTPServerOptions o;
  o.workers = 2;
  o.handler = [](ResponseWriter& w, Request& r) {
    if (r.method != "POST") {
      (void)w.Write("page");
      return;
    }
    auto body = r.ReadBody(r.path == "/tight" ? 1200 * 1024 : 2 << 20);
    (void)w.Write(body ? "got " + std::to_string(body->size()) + " " + body->substr(0, 8) : "failed");
  };
  Running s(o);
  struct Framing {
    std::string name, head, first, rest;
  };
  const std::vector<Framing> framings = {
      {"length", "Content-Length: 8\r\n", "user", "=ann"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "4\r\nuser\r\n", "4\r\n=ann\r\n0\r\n\r\n"},
      {"continue, length", "Content-Length: 8\r\nExpect: 100-continue\r\n", "user", "=ann"},
      {"continue, chunked", "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n", "4\r\nuser\r\n",
       "4\r\n=ann\r\n0\r\n\r\n"},
  };
  std::vector<std::pair<int, const Framing*>> slow;
  for (const auto& f : framings) {
    for (int i = 0; i < 3; ++i) {
      int fd = Dial(s.addr);
      SendAll(fd, "POST /login HTTP/1.1\r\nHost: x\r\n" + f.head + "\r\n");
      if (f.head.find("100-continue") != std::string::npos) {
        EXPECT_EQ(ReadResponse(fd, 3s, true).status, 100) << f.name;
      }
      SendAll(fd, f.first);
      slow.emplace_back(fd, &f);
    }
  }
  for (const auto& f : framings) {
    auto start = std::chrono::steady_clock::now();
    int fd = Dial(s.addr);
    SendAll(fd, "POST /login HTTP/1.1\r\nHost: x\r\n" + f.head + "\r\n");
    if (f.head.find("100-continue") != std::string::npos) {
      EXPECT_EQ(ReadResponse(fd, 3s, true).status, 100);
    }
    SendAll(fd, f.first + f.rest);
    EXPECT_EQ(ReadResponse(fd, 3s).body, "got 8 user=ann") << f.name;
    ::close(fd);
    EXPECT_EQ(Get(s.addr, "/").body, "page");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << f.name << ": a request waited for trickled bodies";
  }
  for (auto [fd, f] : slow) {
    SendAll(fd, f->rest);
    EXPECT_EQ(ReadResponse(fd, 3s).body, "got 8 user=ann") << f->name;
    ::close(fd);
  }
  // A chunked body past the part read ahead reaches the handler whole, and
  // the handler's limit still holds for it.
  std::string big(1536 * 1024, 'b');
  for (auto [path, want] : {std::pair<std::string, std::string>{"/", "got 1572864 bbbbbbbb"}, {"/tight", "failed"}}) {
    int fd = Dial(s.addr);
    std::string chunks;
    for (size_t at = 0; at < big.size(); at += 100000) {
      std::string part = big.substr(at, 100000);
      chunks += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    }
    SendAll(fd, "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n");
    EXPECT_EQ(ReadResponse(fd, 5s).body, want);
    ::close(fd);
  }
}

// A body is read in blocks of what is coming, not 512 bytes a read: read
// whole, in pieces and chunked, ahead of the handler or by it.
TEST(Listener, BodiesComeInFewReads) {
  HTTPServerOptions o;
  o.handler = [](ResponseWriter& w, Request& r) {
    size_t got = 0;
    if (r.path == "/pieces") {
      char piece[8192];
      for (;;) {
        auto n = r.body->Read(piece, 8 << 20);
        if (!n || *n == 0) break;
        got += *n;
      }
    } else if (auto body = r.ReadBody(8 << 20)) {
      got = body->size();
    }
    (void)w.Write("got " + std::to_string(got));
  };
  Running s(o);
  auto chunked = [](const std::string& body) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += 8192) {
      std::string part = body.substr(at, 8192);
      out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    std::string name, path;
    size_t size;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"100 KB, length", "/", 100 * 1024, false},
      {"100 KB, chunked", "/", 100 * 1024, true},
      {"3 MB, length, read whole", "/", 3 << 20, false},
      {"3 MB, length, read in pieces", "/pieces", 3 << 20, false},
      {"3 MB, chunked, read in pieces", "/pieces", 3 << 20, true},
  };
  for (const auto& c : cases) {
    std::string body(c.size, 'e');
    std::string head = "POST " + c.path + " HTTP/1.1\r\nHost: x\r\n" +
                       (c.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                  : fmt::format("Content-Length: {}\r\n", c.size)) +
                       "\r\n";
    uint64_t before = s.srv->Reads();
    int fd = Dial(s.addr);
    SendAll(fd, head + (c.chunked ? chunked(body) : body));
    EXPECT_EQ(ReadResponse(fd).body, "got " + std::to_string(c.size)) << c.name;
    ::close(fd);
    uint64_t reads = s.srv->Reads() - before;
    // 64 KiB a read when the bytes are there, a few more for the head and
    // for bytes the reads outran; 512 a read would be 200 for 100 KB.
    EXPECT_LE(reads, 8 + c.size / (32 * 1024)) << c.name;
  }
}

// ---- the whole server on a real listener ----

struct Engine {
  std::shared_ptr<logx::MemorySink> sink = std::make_shared<logx::MemorySink>();
  std::unique_ptr<Server> srv;
  base::Context ctx = base::Context::Background();
  base::Context::CancelFunc cancel;
  std::future<base::Status> served;
  std::string addr;

  explicit Engine(Config cfg = {}, std::chrono::nanoseconds budget = 5s) {
    cfg.Logger = std::make_shared<logx::Logger>(sink, true, logx::Level::kInfo);
    srv = std::make_unique<Server>(std::move(cfg));
    srv->shutdown_budget = budget;
    EXPECT_TRUE(srv->Public("GET /slow/{ms}", "test", [](ResponseWriter& w, Request& r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(r.PathValue("ms"))));
      (void)w.Write("done");
    }));
    EXPECT_TRUE(srv->Public("GET /api/boom", "test", [](ResponseWriter&, Request&) -> void {
      throw std::logic_error("boom");
    }));
    EXPECT_TRUE(srv->Public("/api/", "the JSON 404", [](ResponseWriter& w, Request& r) {
      json::Value v = json::Value::NewObject();
      v.Set("error", "no endpoint answers " + r.method + " " + r.path);
      writeJSON(w, 404, std::move(v));
    }));
    EXPECT_TRUE(srv->Public("/", "the 404", NotFound));
    auto [c, cancel_fn] = base::Context::Background().WithCancel();
    ctx = c;
    cancel = cancel_fn;
  }
  void Start(const std::string& cert = "", const std::string& key = "") {
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = l->Addr();
    served = std::async(std::launch::async, [this, l = std::move(*l), cert, key]() mutable {
      return srv->Serve(ctx, std::move(l), cert, key);
    });
  }
  ~Engine() {
    if (cancel) cancel();
    if (served.valid()) served.wait();
  }
};

// Handlers waiting inside LongWait leave the pool's workers to others, and
// the extra threads leave again once the waits end.
TEST(Listener, LongWaitsLeaveTheWorkersFree) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  HTTPServerOptions o;
  o.workers = 4;
  o.handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/wait") {
      LongWait([&] {
        ++waiting;
        std::unique_lock lock(mu);
        cv.wait_for(lock, 30s, [&] { return release; });
      });
    }
    (void)w.Write("done " + r.path);
  };
  Running s(o);
  EXPECT_EQ(Get(s.addr, "/first").body, "done /first");  // serving, every thread started
  int before = Threads();
  constexpr int kWaits = 12;
  std::vector<int> fds;
  for (int i = 0; i < kWaits; ++i) {
    int fd = Dial(s.addr);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    fds.push_back(fd);
  }
  for (int i = 0; i < 500 && waiting < kWaits; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waiting.load(), kWaits);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(s.addr, "/fast").body, "done /fast");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int fd : fds) {
    EXPECT_EQ(ReadResponse(fd).body, "done /wait");
    ::close(fd);
  }
  // The surplus threads leave once idle.
  int after = Threads();
  for (int i = 0; i < 200 && after > before; ++i) {
    std::this_thread::sleep_for(10ms);
    after = Threads();
  }
  EXPECT_LE(after, before);
  // Off a worker the wait simply runs.
  bool ran = false;
  LongWait([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Engine, HandlerFaultsDoNotStopTheServer) {
  Engine e;
  e.Start();
  for (int i = 0; i < 3; ++i) {
    auto r = Get(e.addr, "/api/boom");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("\"kind\":\"panic\""), std::string::npos);
  }
  auto nf = Get(e.addr, "/api/nothing?x=1");
  EXPECT_EQ(nf.status, 404);
  auto v = json::Parse(nf.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("error")->AsString(), "no endpoint answers GET /api/nothing");
  EXPECT_EQ(v->Find("kind")->AsString(), "not_found");
  EXPECT_EQ(v->Find("request_id")->AsString(), nf.Header("X-Request-Id"));
  EXPECT_EQ(nf.Header("Cache-Control"), "no-store");
  EXPECT_EQ(e.srv->listenAddr(), e.addr);
  EXPECT_FALSE(e.srv->listenTLS());
}

TEST(Engine, ShutdownLetsRequestsFinish) {
  Engine e;
  e.Start();
  auto pending = std::async(std::launch::async, [&] { return Get(e.addr, "/slow/600"); });
  std::this_thread::sleep_for(150ms);
  auto start = std::chrono::steady_clock::now();
  e.cancel();
  auto r = pending.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  auto st = e.served.get();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Nothing listens any more.
  EXPECT_LT(Dial(e.addr), 0);
}

// The stop hooks run before the wait, and requests inside a LongWait have
// their context cancelled then, so work they end (a search waiting on
// ClickHouse, a wait for a job) answers and the shutdown ends well inside
// its budget.
TEST(Engine, StopHooksAndLongWaitsEndBeforeTheWait) {
  auto started = std::make_shared<std::atomic<int>>(0);
  auto [work, end_work] = base::Context::Background().WithCancel();
  Engine e({}, 3s);
  e.srv->OnStop(end_work);
  EXPECT_FALSE(e.srv->stopping().Done());
  EXPECT_TRUE(e.srv->Public("GET /held", "test", [started, work](ResponseWriter& w, Request&) {
    ++*started;
    (void)w.Write(work.SleepFor(30s) ? "slept" : "ended");
  }));
  EXPECT_TRUE(e.srv->Public("GET /long", "test", [started](ResponseWriter& w, Request& r) {
    bool slept = true;
    LongWait([&] {
      ++*started;
      slept = r.ctx.SleepFor(30s);
    });
    (void)w.Write(slept ? "slept" : "ended: " + r.ctx.Cause().message());
  }));
  e.Start();
  auto held = std::async(std::launch::async, [&] { return Get(e.addr, "/held"); });
  auto waiting = std::async(std::launch::async, [&] { return Get(e.addr, "/long"); });
  for (int i = 0; i < 2000 && started->load() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(started->load(), 2);
  auto start = std::chrono::steady_clock::now();
  e.cancel();
  auto st = e.served.get();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(e.srv->stopping().Done());
  EXPECT_EQ(held.get().body, "ended");
  EXPECT_EQ(waiting.get().body, "ended: the engine is stopping");
}

TEST(Engine, ShutdownOverrunIsAnError) {
  Engine e({}, 300ms);
  e.Start();
  auto pending = std::async(std::launch::async, [&] { return Get(e.addr, "/slow/1500"); });
  std::this_thread::sleep_for(150ms);
  e.cancel();
  auto st = e.served.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "shutdown: context deadline exceeded");
  pending.wait();
}

// A request past the budget is cancelled, and Serve returns only once it has
// left: what the handler uses is freed right after.
TEST(Engine, ShutdownOverrunWaitsForCancelledRequests) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto left = std::make_shared<std::atomic<bool>>(false);
  Engine e({}, 300ms);
  EXPECT_TRUE(e.srv->Public("GET /until-cancelled", "test", [started, left](ResponseWriter& w, Request& r) {
    started->store(true);
    r.ctx.SleepFor(30s);
    std::this_thread::sleep_for(50ms);
    left->store(true);
    (void)w.Write("late");
  }));
  e.Start();
  auto pending = std::async(std::launch::async, [&] { return Get(e.addr, "/until-cancelled"); });
  for (int i = 0; i < 2000 && !started->load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(started->load());
  e.cancel();
  auto st = e.served.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "shutdown: context deadline exceeded");
  EXPECT_TRUE(left->load()) << "Serve returned while a handler still ran";
  pending.wait();
}

TEST(Engine, ListenFailures) {
  Engine a;
  a.Start();
  Engine b;
  auto st = b.srv->ListenAndServe(b.ctx, a.addr, "", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + a.addr + ": bind: address already in use");
  auto l = Listener::Listen("127.0.0.1:0");
  auto bad = b.srv->Serve(b.ctx, std::move(*l), "/nonexistent/cert.pem", "/nonexistent/key.pem");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "open /nonexistent/cert.pem: no such file or directory");
}

// ---- TLS ----

// A self-signed certificate for localhost as dir/cert.pem and dir/key.pem;
// false when openssl cannot make one.
bool MakeCertificate(const std::string& dir) {
  std::string cmd = "cd " + dir +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                    "/CN=localhost -keyout key.pem -out cert.pem >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct TLSResult {
  bool ok = false;
  std::string alpn;
  std::string response;
};

TLSResult TLSGet(const std::string& addr, int max_version, std::vector<std::string> alpn, const std::string& sni) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
  ctx.set_verify_mode(asio::ssl::verify_none);
  std::string wire;
  for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
  SSL_CTX_set_alpn_protos(ctx.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
  asio::ssl::stream<asio::ip::tcp::socket> s(ioc, ctx);
  SSL_set_tlsext_host_name(s.native_handle(), sni.c_str());
  size_t colon = addr.rfind(':');
  boost::system::error_code ec;
  s.lowest_layer().connect({asio::ip::make_address(addr.substr(0, colon)),
                            static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))},
                           ec);
  if (ec) return {};
  s.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return {};
  TLSResult r;
  r.ok = true;
  const unsigned char* sel = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &sel, &len);
  if (sel) r.alpn.assign(reinterpret_cast<const char*>(sel), len);
  std::string req = "GET /api/x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req), ec);
  char buf[4096];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    r.response.append(buf, n);
    if (ec) break;
  }
  return r;
}

TEST(Engine, TLSListener) {
  testutil::TempDir tmp("orvanel-server-tls");
  const std::string& dir = tmp.path();
  if (!MakeCertificate(dir)) GTEST_SKIP() << "openssl command not available";
  auto cert = Certificate::LoadFiles(dir + "/cert.pem", dir + "/key.pem");
  ASSERT_TRUE(cert) << cert.error().message();
  auto seen = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto tls = std::make_shared<TLSConfig>();
  tls->certificates.push_back(*cert);
  tls->get_config_for_client = [seen, mu](const ClientHello& h) {
    std::lock_guard lock(*mu);
    seen->push_back(h.server_name);
    TLSChoice c;
    // A later handshake may demand more: decided per connection.
    if (h.server_name == "strict.test") c.min_version = 0x0304;
    return c;
  };
  Config cfg;
  cfg.TLSConfig = tls;
  Engine e(cfg);
  e.Start("/ignored/cert.pem", "/ignored/key.pem");

  auto r = TLSGet(e.addr, TLS1_3_VERSION, {"h2", "http/1.1"}, "localhost");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.alpn, "http/1.1");
  EXPECT_NE(r.response.find("Strict-Transport-Security: max-age=31536000"), std::string::npos) << r.response;
  EXPECT_NE(r.response.find("HTTP/1.1 404"), std::string::npos);
  EXPECT_EQ(TLSGet(e.addr, TLS1_3_VERSION, {"h2"}, "localhost").alpn, "");
  EXPECT_FALSE(TLSGet(e.addr, TLS1_1_VERSION, {"http/1.1"}, "localhost").ok);
  EXPECT_TRUE(TLSGet(e.addr, TLS1_2_VERSION, {"http/1.1"}, "localhost").ok);
  EXPECT_FALSE(TLSGet(e.addr, TLS1_2_VERSION, {"http/1.1"}, "strict.test").ok);
  EXPECT_TRUE(TLSGet(e.addr, TLS1_3_VERSION, {"http/1.1"}, "strict.test").ok);
  {
    std::lock_guard lock(*mu);
    EXPECT_EQ(seen->front(), "localhost");
  }
  EXPECT_TRUE(e.srv->listenTLS());
}

TEST(Engine, RequestsCarryTheNegotiatedTLSVersion) {
  testutil::TempDir tmp("orvanel-server-tlsver");
  const std::string& dir = tmp.path();
  if (!MakeCertificate(dir)) GTEST_SKIP() << "openssl command not available";
  auto cert = Certificate::LoadFiles(dir + "/cert.pem", dir + "/key.pem");
  ASSERT_TRUE(cert) << cert.error().message();
  auto tls = std::make_shared<TLSConfig>();
  tls->certificates.push_back(*cert);
  HTTPServerOptions opts;
  opts.tls = tls;
  opts.handler = [](ResponseWriter& w, Request& r) { (void)w.Write(fmt::format("tls {:x}", r.tls_version)); };
  Running s(std::move(opts));
  EXPECT_NE(TLSGet(s.addr, TLS1_2_VERSION, {"http/1.1"}, "localhost").response.find("tls 303"), std::string::npos);
  EXPECT_NE(TLSGet(s.addr, TLS1_3_VERSION, {"http/1.1"}, "localhost").response.find("tls 304"), std::string::npos);
}

// The accept hook: a refused connection is closed before any byte, a busy
// one is served with its requests marked, and each release runs once.
TEST(Listener, TheAcceptHookRefusesMarksAndReleases) {
  std::atomic<int> decided{0}, released{0};
  HTTPServerOptions opts;
  opts.accept = [&](std::string_view peer) {
    EXPECT_EQ(peer, "127.0.0.1");
    int n = decided++;
    Accepted a{.refuse = n == 0, .busy = n == 2};
    if (!a.refuse) a.release = [&] { ++released; };
    return a;
  };
  opts.handler = [](ResponseWriter& w, Request& r) { (void)w.Write(r.busy ? "busy" : "free"); };
  Running s(std::move(opts));
  {
    int fd = Dial(s.addr);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(ReadUntilClose(fd, 5000ms), "");
    ::close(fd);
  }
  EXPECT_EQ(Get(s.addr, "/").body, "free");
  EXPECT_EQ(Get(s.addr, "/").body, "busy");
  for (int i = 0; i < 100 && released.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(released.load(), 2);
}

// One connection the client keeps open, plain or over TLS.
class KeptConn {
 public:
  KeptConn(const std::string& addr, SSL_CTX* tls) : fd_(Dial(addr)) {
    if (!tls || fd_ < 0) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~KeptConn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool Open() const { return fd_ >= 0; }
  bool Send(std::string_view data) {
    if (!ssl_) return SendAll(fd_, data);
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }
  // The next bytes; empty when the server closed or nothing came in time.
  std::string Recv(std::chrono::milliseconds timeout) {
    char buf[8192];
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
    }
    int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Reads one answer whole: its head, then its body by Content-Length or
  // chunked framing (decoded); false when it is cut or late.
  bool ReadAnswer(std::string& head, std::string& body, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    auto more = [&] {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::string got = Recv(left);
      if (got.empty()) return false;
      pending_ += got;
      return true;
    };
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return false;
    }
    head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    body.clear();
    testing::Response r;
    r.head = head;
    if (std::string cl = r.Header("Content-Length"); !cl.empty()) {
      size_t n = std::stoul(cl);
      while (pending_.size() < n) {
        if (more()) continue;
        body = std::move(pending_);  // what came, for the failure's message
        return false;
      }
      body = pending_.substr(0, n);
      pending_.erase(0, n);
      return true;
    }
    if (r.Header("Transfer-Encoding") != "chunked") return false;
    for (;;) {
      size_t eol;
      while ((eol = pending_.find("\r\n")) == std::string::npos) {
        if (!more()) return false;
      }
      size_t n = std::stoul(pending_.substr(0, eol), nullptr, 16);
      while (pending_.size() < eol + 2 + n + 2) {
        if (!more()) return false;
      }
      body.append(pending_, eol + 2, n);
      pending_.erase(0, eol + 2 + n + 2);
      if (n == 0) return true;
    }
  }
  // Sends a GET and reads until its answer's body ends as expected.
  bool Get(const std::string& path, const std::string& body) {
    if (!Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
    std::string got;
    while (!got.ends_with("\r\n\r\n" + body)) {
      std::string more = Recv(5s);
      if (more.empty()) return false;
      got += more;
    }
    return true;
  }
  // How long until the server closes (bytes that come meanwhile end it too).
  std::chrono::steady_clock::duration UntilClosed() {
    auto start = std::chrono::steady_clock::now();
    (void)Recv(10s);
    return std::chrono::steady_clock::now() - start;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string pending_;  // read past the last answer
};

// Waiting connections are closed on time: a silent new one after the header
// time-out, a kept-alive one after the idle time-out since its last answer,
// never before; each answer starts the idle time-out again. Over plain and
// TLS connections, with handlers on the I/O thread and on the workers (whose
// connections watch for the client leaving while the handler runs).
TEST(Listener, WaitingConnectionsCloseOnTime) {
  testutil::TempDir tmp("orvanel-server-idle");
  bool have_cert = MakeCertificate(tmp.path());
  boost::asio::ssl::context client(boost::asio::ssl::context::tls_client);
  client.set_verify_mode(boost::asio::ssl::verify_none);
  auto run = [&](bool tls, bool on_worker) {
    SCOPED_TRACE(fmt::format("{}, handler on {}", tls ? "TLS" : "plain", on_worker ? "a worker" : "the I/O thread"));
    HTTPServerOptions o;
    o.handler = Hello;
    o.read_header_timeout = 300ms;
    o.idle_timeout = 600ms;
    if (!on_worker) o.inline_request = [](const Request&) { return true; };
    if (tls) {
      auto cert = Certificate::LoadFiles(tmp.path() + "/cert.pem", tmp.path() + "/key.pem");
      ASSERT_TRUE(cert) << cert.error().message();
      auto cfg = std::make_shared<TLSConfig>();
      cfg->certificates.push_back(*cert);
      o.tls = cfg;
    }
    Running s(o);
    {
      // Silent from the start (over TLS, no handshake either).
      KeptConn silent(s.addr, nullptr);
      ASSERT_TRUE(silent.Open());
      auto took = silent.UntilClosed();
      EXPECT_GE(took, 250ms);
      EXPECT_LT(took, 2s);
    }
    KeptConn c(s.addr, tls ? client.native_handle() : nullptr);
    ASSERT_TRUE(c.Open());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c.Get("/k" + std::to_string(i), "hello /k" + std::to_string(i))) << i;
      if (i < 2) std::this_thread::sleep_for(350ms);
    }
    auto took = c.UntilClosed();
    EXPECT_GE(took, 550ms);
    EXPECT_LT(took, 3s);
  };
  // The cases run side by side: each mostly waits.
  std::vector<std::thread> cases;
  for (bool tls : {false, true}) {
    if (tls && !have_cert) continue;
    for (bool on_worker : {false, true}) cases.emplace_back(run, tls, on_worker);
  }
  for (auto& t : cases) t.join();
}

// Bytes that show a lost, doubled or moved piece of an answer.
std::string Pattern(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251 + seed) & 0xff);
  return s;
}

// A TLS client context of the test, at most of the given version.
std::unique_ptr<boost::asio::ssl::context> ClientTLS(int max_version) {
  auto c = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  c->set_verify_mode(boost::asio::ssl::verify_none);
  SSL_CTX_set_max_proto_version(c->native_handle(), max_version);
  return c;
}

std::shared_ptr<TLSConfig> TestTLS(const std::string& dir) {
  auto cert = Certificate::LoadFiles(dir + "/cert.pem", dir + "/key.pem");
  if (!cert) return nullptr;
  auto cfg = std::make_shared<TLSConfig>();
  cfg->certificates.push_back(*cert);
  return cfg;
}

// Over TLS 1.2 and 1.3 answers around one record's size and far past it,
// and a streamed one, arrive whole and byte for byte: kept-alive (each
// answer after the one before on one connection) and closed after each,
// with the handler on a worker and on the I/O thread.
TEST(Listener, LargeAnswersArriveWholeOverTLS) {
  testutil::TempDir tmp("orvanel-server-tlsbig");
  if (!MakeCertificate(tmp.path())) GTEST_SKIP() << "openssl command not available";
  auto tls = TestTLS(tmp.path());
  ASSERT_TRUE(tls);
  const std::vector<size_t> sizes = {(16 << 10) - 1, (16 << 10) + 1, 1 << 20};
  // Streamed: pieces flushed on their own and past the writer's own chunk.
  const std::vector<size_t> pieces = {10, 40 << 10, 300 << 10, 1, 70 << 10};
  std::string streamed;
  for (size_t i = 0; i < pieces.size(); ++i) streamed += Pattern(pieces[i], 100 + i);
  auto handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/stream") {
      w.Header().Set("Content-Type", "text/plain");
      for (size_t i = 0; i < pieces.size(); ++i) {
        (void)w.Write(Pattern(pieces[i], 100 + i));
        if (i % 2 == 0 && !Flush(w)) return;
      }
      return;
    }
    size_t n = std::stoul(r.path.substr(1));
    w.Header().Set("Content-Type", "application/octet-stream");
    (void)w.Write(Pattern(n, n));
  };
  for (bool on_worker : {true, false}) {
    HTTPServerOptions o;
    o.handler = handler;
    o.tls = tls;
    if (!on_worker) o.inline_request = [](const Request& r) { return r.path != "/stream"; };
    Running s(o);
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      auto client = ClientTLS(version);
      for (bool keep : {true, false}) {
        SCOPED_TRACE(fmt::format("handler on {}, TLS {:x}, {}", on_worker ? "a worker" : "the I/O thread", version,
                                 keep ? "kept alive" : "closed after each"));
        std::unique_ptr<KeptConn> c;
        std::vector<std::string> paths;
        for (size_t n : sizes) paths.push_back("/" + std::to_string(n));
        if (on_worker) paths.push_back("/stream");
        for (const auto& path : paths) {
          if (!c || !keep) {
            c = std::make_unique<KeptConn>(s.addr, client->native_handle());
            ASSERT_TRUE(c->Open());
          }
          ASSERT_TRUE(c->Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n" + (keep ? "" : "Connection: close\r\n") + "\r\n"));
          std::string head, body;
          ASSERT_TRUE(c->ReadAnswer(head, body)) << path << " cut after " << body.size() << " bytes";
          EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
          std::string want = path == "/stream" ? streamed : Pattern(std::stoul(path.substr(1)), std::stoul(path.substr(1)));
          EXPECT_EQ(body.size(), want.size()) << path;
          EXPECT_TRUE(body == want) << path << ": the bytes differ";
          if (!keep) EXPECT_EQ(c->Recv(5s), "") << path << ": the connection stays after Connection: close";
        }
      }
    }
  }
}


// A client that sends its request and then reads its answer slowly or not
// at all, through a small receive window so that it stalls the server soon.
// Over TLS it reads the raw records: it never needs the plain text.
class StalledClient {
 public:
  StalledClient(const std::string& addr, SSL_CTX* tls, const std::string& path) {
    size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;  // before connect, so the window is small from the start
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (!tls) {
      ok_ = SendAll(fd_, req);
      return;
    }
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1 && SSL_write(ssl_, req.data(), static_cast<int>(req.size())) == static_cast<int>(req.size());
  }
  ~StalledClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // One byte, when one is there.
  void Trickle() {
    char c;
    if (::recv(fd_, &c, 1, MSG_DONTWAIT) == 1) ++got_;
  }
  // Reads what the server left until it closes; false when it does not
  // close within the time given.
  bool DrainToClose(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    char buf[1 << 16];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      got_ += static_cast<size_t>(n);
    }
  }
  size_t got() const { return got_; }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  size_t got_ = 0;
};

// Clients that stop reading their answers, or read a byte at a time, many
// at once: the server goes on serving others, and ends each stalled one when
// it takes nothing for the write time-out, its connection and answer freed.
// Streamed answers (200 of them, far more than the workers) fail their
// handler's write there, and meanwhile hold no worker others need; answers
// written whole (past what the sockets' buffers take) are cut short there.
// Plain and over TLS.
TEST(Listener, StalledReadersEndAtTheWriteDeadline) {
  testutil::TempDir tmp("orvanel-server-stall");
  bool have_cert = MakeCertificate(tmp.path());
  constexpr size_t kAnswer = 8 << 20;
  constexpr int kStreams = 200, kWhole = 8;
  const std::string big = Pattern(kAnswer, 7);
  for (bool tls : {true, false}) {
    if (tls && !have_cert) continue;
    SCOPED_TRACE(tls ? "TLS" : "plain");
    std::atomic<int> streams_ended{0};
    HTTPServerOptions o;
    o.workers = 16;
    o.write_timeout = 500ms;
    o.handler = [&](ResponseWriter& w, Request& r) {
      if (r.path == "/healthz") {
        (void)w.Write("ok");
      } else if (r.path == "/stream") {
        const std::string piece(64 << 10, 's');
        if (Flush(w)) {
          while (w.Write(piece)) {
          }
        }
        ++streams_ended;
      } else {
        (void)w.Write(big);
      }
    };
    if (tls) {
      o.tls = TestTLS(tmp.path());
      ASSERT_TRUE(o.tls);
    }
    Running s(o);
    auto client = ClientTLS(TLS1_3_VERSION);
    SSL_CTX* ctx = tls ? client->native_handle() : nullptr;
    // Of each kind, every other client trickles; the rest stop reading.
    std::vector<std::unique_ptr<StalledClient>> streams, whole;
    for (int i = 0; i < kStreams; ++i) streams.push_back(std::make_unique<StalledClient>(s.addr, ctx, "/stream"));
    for (int i = 0; i < kWhole; ++i) whole.push_back(std::make_unique<StalledClient>(s.addr, ctx, "/big"));
    for (const auto* list : {&streams, &whole}) {
      for (const auto& c : *list) ASSERT_TRUE(c->ok());
    }
    std::atomic<bool> trickle{true};
    std::thread reader([&] {
      while (trickle) {
        for (const auto* list : {&streams, &whole}) {
          for (size_t i = 1; i < list->size(); i += 2) (*list)[i]->Trickle();
        }
        std::this_thread::sleep_for(100ms);
      }
    });
    // Others are served meanwhile, on new connections and on a kept one.
    KeptConn kept(s.addr, ctx);
    ASSERT_TRUE(kept.Open());
    std::vector<std::chrono::steady_clock::duration> took;
    for (int i = 0; i < 20; ++i) {
      auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(kept.Get("/healthz", "ok")) << i;
      KeptConn fresh(s.addr, ctx);
      ASSERT_TRUE(fresh.Open());
      ASSERT_TRUE(fresh.Get("/healthz", "ok")) << i;
      took.push_back(std::chrono::steady_clock::now() - start);
      std::this_thread::sleep_for(20ms);
    }
    // For a look only (the first pair waits behind the streams' start).
    std::sort(took.begin(), took.end());
    auto us = [](auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
    std::cout << "/healthz pairs beside the stalled clients: median " << us(took[took.size() / 2]) << " us, slowest "
              << us(took.back()) << " us\n";
    // Every stalled connection ends on the server's side while its client
    // still holds it open; each whole answer was cut short.
    for (int i = 0; i < 2000 && s.srv->Connections() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.srv->Connections(), 1u) << "only the kept client's connection is left";
    trickle = false;
    reader.join();
    for (const auto* list : {&streams, &whole}) {
      for (const auto& c : *list) {
        ASSERT_TRUE(c->DrainToClose(10s));
        if (list == &whole) EXPECT_LT(c->got(), kAnswer);
      }
    }
    EXPECT_EQ(streams_ended.load(), kStreams);
    EXPECT_EQ(s.srv->Active(), 0u);
  }
}

// Streamed answers to clients that stopped reading, many more than the
// workers, leave the workers to the other requests while they wait for the
// write time-out (a long one here); a client that goes away ends its wait.
TEST(Listener, StalledStreamsHoldNoWorker) {
  std::atomic<int> streams_ended{0};
  HTTPServerOptions o;
  o.workers = 4;
  o.handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/healthz") {
      (void)w.Write("ok");
      return;
    }
    const std::string piece(64 << 10, 's');
    if (Flush(w)) {
      while (w.Write(piece)) {
      }
    }
    ++streams_ended;
  };
  Running s(o);
  std::vector<std::unique_ptr<StalledClient>> streams;
  for (int i = 0; i < 20; ++i) {
    streams.push_back(std::make_unique<StalledClient>(s.addr, nullptr, "/stream"));
    ASSERT_TRUE(streams.back()->ok());
  }
  for (int i = 0; i < 5; ++i) {
    KeptConn c(s.addr, nullptr);
    ASSERT_TRUE(c.Open());
    EXPECT_TRUE(c.Get("/healthz", "ok")) << i;
  }
  EXPECT_EQ(streams_ended.load(), 0);
  streams.clear();
  for (int i = 0; i < 1000 && streams_ended.load() < 20; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(streams_ended.load(), 20);
}

}  // namespace
}  // namespace orvanel::server
