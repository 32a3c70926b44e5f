#include "internal/server/listener.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/server/listener_fixture_test.h"
#include "internal/server/testutil_test.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::server {
namespace {

using namespace std::chrono_literals;
using testing::Dial;
using testing::Get;
using testing::ReadResponse;
using testing::ReadUntilClose;
using testing::SendAll;
using testing::Engine;
using testing::Hello;
using testing::KeptConn;
using testing::MakeCertificate;
using testing::Running;
using testing::Threads;

TEST(Listener, SlowHeadersAreCut) {
  HTTPServerOptions o;
  o.handler = Hello;
  o.read_header_timeout = 300ms;
  // Nothing else would close it for minutes, so a wait of many header
  // time-outs still tells a cut connection from one left open.
  o.read_timeout = o.idle_timeout = 300s;
  Running s(o);
  int fd = Dial(s.addr);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n");
  bool closed = false;
  EXPECT_EQ(ReadUntilClose(fd, testutil::kWait, &closed), "");
  EXPECT_TRUE(closed) << "slow headers were not cut";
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
  for (testutil::Deadline d; s.srv->Connections() < kConns && d.Before();) std::this_thread::sleep_for(10ms);
  for (testutil::Deadline d; s.srv->Active() > 0 && d.Before();) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.srv->Connections(), static_cast<size_t>(kConns));
  EXPECT_EQ(s.srv->Active(), 0u);
  EXPECT_LE(Threads(), before + 2);
  // Answered while every idle connection stays: had they kept the workers,
  // they would hold them for the idle time-out, minutes past the wait.
  EXPECT_EQ(Get(s.addr, "/new").body, "hello /new");
  // The idle ones are still usable.
  SendAll(fds[0], "GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadResponse(fds[0]).body, "hello /again");
  for (int fd : fds) ::close(fd);
}

TEST(Listener, OversizedHeadersAreRefused) {
  HTTPServerOptions o;
  o.handler = Hello;
  Running s(o);
  int fd = Dial(s.addr);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(80000, 'a') + "\r\n\r\n");
  auto r = ReadResponse(fd, testutil::kWait, true);
  EXPECT_EQ(r.status, 431);
  ::close(fd);
  // Headers a little under the limit pass.
  EXPECT_EQ(Get(s.addr, "/", "X-Big: " + std::string(60000, 'a') + "\r\n").status, 200);
}

TEST(Listener, RequestContextEndsWhenTheClientLeaves) {
  std::promise<std::string> cause;
  std::promise<void> began;
  HTTPServerOptions o;
  o.handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/quick") {
      (void)w.Write(r.ctx.Done() ? "done" : "live");
      return;
    }
    began.set_value();
    // Waits for its caller as a search would, at most two minutes: past the
    // test's wait, so a context that did not end fails it.
    for (testutil::Deadline d(std::chrono::seconds(120)); !r.ctx.Done() && d.Before();) std::this_thread::sleep_for(10ms);
    cause.set_value(r.ctx.Done() ? r.ctx.Cause().message() : "still live");
    (void)w.Write("late");
  };
  Running s(o);
  int fd = Dial(s.addr);
  SendAll(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(began.get_future().wait_for(testutil::kWait), std::future_status::ready);
  ::close(fd);
  auto f = cause.get_future();
  ASSERT_EQ(f.wait_for(testutil::kWait), std::future_status::ready) << "the handler never saw its client leave";
  EXPECT_EQ(f.get(), "the client closed the connection");

  // A client that stays, with a pipelined second request: neither ends the
  // context, and both are answered in order.
  fd = Dial(s.addr);
  SendAll(fd, "GET /quick HTTP/1.1\r\nHost: x\r\n\r\nGET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string both = ReadUntilClose(fd);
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
  std::promise<void> gone_began;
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
    if (r.path == "/gone") gone_began.set_value();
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
    // At most two minutes for /gone: past the test's wait for its cause.
    (*wait)(12000);
  };
  Running s(o);
  int fd = Dial(s.addr);
  SendAll(fd,
          "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
          "POST /now HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\ntwo"
          "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nthree");
  std::string all = ReadUntilClose(fd);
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
  EXPECT_NE(ReadUntilClose(fd).find("\r\n\r\nworker 1048577"), std::string::npos);
  ::close(fd);

  fd = Dial(s.addr);
  SendAll(fd, "POST /gone HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx");
  ASSERT_EQ(gone_began.get_future().wait_for(testutil::kWait), std::future_status::ready);
  ::close(fd);
  auto f = cause.get_future();
  ASSERT_EQ(f.wait_for(testutil::kWait), std::future_status::ready) << "the handler never saw its client leave";
  EXPECT_EQ(f.get(), "the client closed the connection");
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

// Waiting connections are closed on time: a silent new one after the header
// time-out, a kept-alive one after the idle time-out since its last answer,
// never before; each answer starts the idle time-out again. Over plain and
// TLS connections, with handlers on the I/O thread and on the workers (whose
// connections watch for the client leaving while the handler runs). Each
// server has one short time-out and the others minutes long, so a connection
// closed within the wait was closed by that one; each "never before" counts
// from before the server's clock started.
TEST(Listener, WaitingConnectionsCloseOnTime) {
  testutil::TempDir tmp("orvanel-server-idle");
  bool have_cert = MakeCertificate(tmp.path());
  boost::asio::ssl::context client(boost::asio::ssl::context::tls_client);
  client.set_verify_mode(boost::asio::ssl::verify_none);
  auto run = [&](bool tls, bool on_worker) {
    SCOPED_TRACE(fmt::format("{}, handler on {}", tls ? "TLS" : "plain", on_worker ? "a worker" : "the I/O thread"));
    auto options = [&](std::chrono::milliseconds header, std::chrono::milliseconds idle) {
      HTTPServerOptions o;
      o.handler = Hello;
      o.read_header_timeout = header;
      o.idle_timeout = idle;
      o.read_timeout = 300s;
      if (!on_worker) o.inline_request = [](const Request&) { return true; };
      if (tls) {
        auto cert = Certificate::LoadFiles(tmp.path() + "/cert.pem", tmp.path() + "/key.pem");
        EXPECT_TRUE(cert) << cert.error().message();
        auto cfg = std::make_shared<TLSConfig>();
        if (cert) cfg->certificates.push_back(*cert);
        o.tls = cfg;
      }
      return o;
    };
    {
      // Silent from the start (over TLS, no handshake either).
      Running s(options(300ms, 300s));
      auto dialled = std::chrono::steady_clock::now();
      KeptConn silent(s.addr, nullptr);
      ASSERT_TRUE(silent.Open());
      auto closed = silent.WhenClosed();
      ASSERT_TRUE(closed) << "a silent connection stayed open";
      EXPECT_GE(*closed - dialled, 250ms);
    }
    Running s(options(300s, 1000ms));
    KeptConn c(s.addr, tls ? client.native_handle() : nullptr);
    ASSERT_TRUE(c.Open());
    // Answers a tenth of the idle time-out apart, for over twice its length.
    auto first = std::chrono::steady_clock::now();
    auto sent = first;
    for (int i = 0; i < 3 || std::chrono::steady_clock::now() - first < 2500ms; ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(c.Get("/k" + std::to_string(i), "hello /k" + std::to_string(i))) << i;
    }
    auto closed = c.WhenClosed();
    ASSERT_TRUE(closed) << "an idle connection stayed open";
    EXPECT_GE(*closed - sent, 900ms);
  };
  // The cases run side by side: each mostly waits.
  std::vector<std::thread> cases;
  for (bool tls : {false, true}) {
    if (tls && !have_cert) continue;
    for (bool on_worker : {false, true}) cases.emplace_back(run, tls, on_worker);
  }
  for (auto& t : cases) t.join();
}

}  // namespace
}  // namespace orvanel::server
