#include "internal/server/later.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/listener_fixture_test.h"
#include "internal/server/reply.h"
#include "internal/server/testutil_test.h"
#include "internal/testutil/deadline.h"

namespace orvanel::server {
namespace {

using namespace std::chrono_literals;
using testing::Dial;
using testing::Get;
using testing::ReadResponse;
using testing::SendAll;
using testing::Running;
using testing::Threads;

// Deferred answers waiting on another thread, held by a test: released at
// once, or given up (dropped without Done).
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Deferred>> waiting;
  std::vector<std::string> labels;  // of each, in the same order

  void Add(std::shared_ptr<Deferred> d, std::string label = "") {
    std::lock_guard lock(mu);
    waiting.push_back(std::move(d));
    labels.push_back(std::move(label));
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testutil::kWait, [&] { return waiting.size() >= n; });
  }
  std::vector<std::shared_ptr<Deferred>> Take() {
    std::lock_guard lock(mu);
    return std::move(waiting);
  }
};

// Deferred answers hold no worker and start no thread while they wait; each
// goes out, on its kept-alive connection, when its Done comes from another
// thread, and the connection serves its next request after it.
TEST(Listener, DeferredAnswersHoldNoWorker) {
  Held held;
  HTTPServerOptions o;
  o.workers = 2;
  o.handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/defer") {
      auto later = Defer(w);
      ASSERT_NE(later, nullptr);
      held.Add(std::move(later), r.Query("n"));
      return;
    }
    (void)w.Write("done " + r.path);
  };
  Running s(o);
  EXPECT_EQ(Get(s.addr, "/first").body, "done /first");
  int before = Threads();
  constexpr int kWaits = 12;
  std::vector<int> fds;
  for (int i = 0; i < kWaits; ++i) {
    int fd = Dial(s.addr);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /defer?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    fds.push_back(fd);
  }
  ASSERT_TRUE(held.WaitFor(kWaits));
  EXPECT_EQ(Get(s.addr, "/fast").body, "done /fast");
  EXPECT_LE(Threads(), before) << "a deferred answer starts no thread";
  std::vector<std::string> labels;
  {
    std::lock_guard lock(held.mu);
    labels = held.labels;
  }
  auto waiting = held.Take();
  std::thread answer([&] {
    for (size_t i = 0; i < waiting.size(); ++i) {
      auto& d = waiting[i];
      d->Writer().WriteHeader(201);
      (void)d->Writer().Write("later " + labels[i]);
      d->Done();
      d->Done();  // a second changes nothing
    }
    waiting.clear();
  });
  answer.join();
  for (int i = 0; i < kWaits; ++i) {
    auto got = ReadResponse(fds[i]);
    EXPECT_EQ(got.status, 201);
    EXPECT_EQ(got.body, "later " + std::to_string(i));
    SendAll(fds[i], "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ReadResponse(fds[i]).body, "done /next");
    ::close(fds[i]);
  }
}

// Done before the handler has returned sends the answer as it returns; a
// deferred answer dropped without Done closes its connection, as does a
// handler that defers and then aborts; a writer that streams already gives
// no deferred answer.
TEST(Listener, DeferredAnswerEnds) {
  HTTPServerOptions o;
  o.workers = 2;
  o.handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/streamed") {
      (void)w.Write("head");
      (void)Flush(w);
      (void)w.Write(Defer(w) ? " deferred" : " not deferred");
      return;
    }
    auto later = Defer(w);
    ASSERT_NE(later, nullptr);
    if (r.path == "/early") {
      (void)later->Writer().Write("early");
      later->Done();
      std::this_thread::sleep_for(50ms);
      return;
    }
    if (r.path == "/abort") throw AbortHandler{};
    // "/dropped": given up on another thread.
    std::thread([later = std::move(later)]() mutable { later.reset(); }).detach();
  };
  Running s(o);
  EXPECT_EQ(Get(s.addr, "/early").body, "early");
  for (const char* path : {"/dropped", "/abort"}) {
    int fd = Dial(s.addr);
    ASSERT_GE(fd, 0);
    SendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(testing::ReadUntilClose(fd, testutil::kWait, &closed), "") << path;
    EXPECT_TRUE(closed) << path << " is closed without an answer";
    ::close(fd);
  }
  EXPECT_EQ(Get(s.addr, "/early").body, "early") << "the server goes on";
  int fd = Dial(s.addr);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /streamed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(testing::ReadUntilClose(fd).find(" not deferred"), std::string::npos);
  ::close(fd);
}

// Through the engine's middleware: the access log's line is written at the
// answer's end, with its status and bytes, not when the handler returns.
TEST(Listener, DeferredAnswerIsLoggedAtItsEnd) {
  testing::Engine e;
  Held held;
  ASSERT_TRUE(e.srv->Public("GET /defer", "test", [&](ResponseWriter& w, Request&) {
    auto later = Defer(w);
    ASSERT_NE(later, nullptr);
    held.Add(std::move(later));
  }));
  e.Start();
  int fd = Dial(e.addr);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /defer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(held.WaitFor(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(e.sink->Text().find("\"/defer\""), std::string::npos) << e.sink->Text();
  auto d = held.Take().front();
  json::Value v = json::Value::NewObject();
  v.Set("error", "late");
  writeJSON(d->Writer(), 409, std::move(v));
  d->Done();
  auto got = ReadResponse(fd);
  ::close(fd);
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.Header("X-Content-Type-Options"), "nosniff");
  json::Value body = testing::Body(got);
  EXPECT_EQ(testing::Str(body, "kind"), "conflict");
  EXPECT_FALSE(testing::Str(body, "request_id").empty());
  std::optional<json::Value> line;
  for (testutil::Deadline d; !line && d.Before();) {
    for (const auto& l : e.sink->Lines()) {
      auto p = json::Parse(l);
      if (p && testing::Str(*p, "path") == "/defer") line = std::move(*p);
    }
    if (!line) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(line) << e.sink->Text();
  EXPECT_EQ(line->Find("status")->AsInt64(), 409);
  EXPECT_EQ(line->Find("bytes")->AsInt64(), static_cast<int64_t>(got.body.size()));
}

}  // namespace
}  // namespace orvanel::server
