/*
 * Exercises Forwarder::Send against a small HTTP server on loopback: a test supplies a handler,
 * points a Forwarder at the server's address and checks what Send returns. The server notes path
 * and channel of a request before it runs the handler, so the sequence of calls can be checked
 * afterwards. Covered are the mapping of answers to errors, the polling for acknowledgements with
 * its timeout and cancellation, and the limit on concurrent sends. A test that holds requests must
 * let them go before the server is destroyed, because the destructor shuts it down and joins its
 * thread.
 */
#include "internal/deploy/forwarder.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/hec/front.h"
#include "internal/server/listener.h"
#include "internal/testutil/testutil.h"

namespace orvanel::deploy {
namespace {

// A loopback HTTP server standing in for Vector's collector source; each
// test says how it answers.
class upstream {
 public:
  using Fn = std::function<void(server::ResponseWriter&, server::Request&)>;
  explicit upstream(Fn fn) : fn_(std::move(fn)) {
    server::HTTPServerOptions o;
    // More workers than the 32 sends one test holds open together; with fewer, that test's count
    // of held requests might never reach kSlots.
    o.workers = 64;
    o.handler = [this](server::ResponseWriter& w, server::Request& r) {
      (void)r.ReadBody();
      {
        // Handlers run on several workers at once. The lock ends before fn_ is called, since fn_
        // may block for long and would otherwise hold up the other requests.
        std::lock_guard lk(mu);
        paths.push_back(r.path);
        channels.push_back(r.header.Get("X-Splunk-Request-Channel"));
      }
      fn_(w, r);
    };
    // Port 0 lets the system pick a free port, so the address is known only after binding and is
    // read back from the listener.
    auto l = server::Listener::Listen("127.0.0.1:0");
    addr = l->Addr();
    srv_ = std::make_unique<server::HTTPServer>(std::move(o));
    t_ = std::thread([this, l = std::move(*l)]() mutable { (void)srv_->Serve(std::move(l)); });
  }
  ~upstream() {
    (void)srv_->Shutdown(std::chrono::seconds(5));
    t_.join();
  }
  std::vector<std::string> Paths() {
    std::lock_guard lk(mu);
    return paths;
  }

  std::string addr;
  std::mutex mu;
  // Both lists grow under one lock, so entry i of each belongs to the same request.
  std::vector<std::string> paths, channels;

 private:
  Fn fn_;
  std::unique_ptr<server::HTTPServer> srv_;
  std::thread t_;
};

void Answer(server::ResponseWriter& w, int status, std::string_view body) {
  w.WriteHeader(status);
  (void)w.Write(body);
}

// The address is copied into the resolver, which returns the same upstream on each call; the
// Forwarder keeps no reference to u, but u must still be running when it sends.
Forwarder Over(const upstream& u) {
  return Forwarder([addr = u.addr]() -> base::Result<Upstream> { return Upstream{addr, "tok"}; },
                   hec::NewClient(100, std::chrono::seconds(60)));
}

std::vector<HECEvent> One() { return {HECEvent{.Time = 1, .Host = "h", .Event = "e"}}; }

TEST(Forwarder, ChannelIsAVersionFourUUID) {
  std::string id = channelID();
  // Narrower than the UUID format, which allows 8, 9, a or b as the variant digit: here it must be
  // a.
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-a[0-9a-f]{3}-[0-9a-f]{12}")) << id;
  EXPECT_NE(id, channelID());
}

TEST(Forwarder, EmptyListGoesNowhere) {
  // The client is null and the resolver fails, so an empty list has to succeed before either is
  // needed, and a failed lookup has to come back with its own sentence before the client is used.
  Forwarder f([]() -> base::Result<Upstream> { return base::Fail("no collectors"); }, nullptr);
  EXPECT_TRUE(f.Send(base::Context::Background(), {}));
  EXPECT_EQ(f.Send(base::Context::Background(), One()).error().message(), "no collectors");
}

TEST(Forwarder, Answers) {
  struct Case {
    int status;
    std::string body;
    bool ok, busy;
    std::string error;
  };
  // Bodies with spaces or a line break at the ends show that the quoted text is trimmed. The last
  // case shows that status 200 alone is no success: the body must also parse.
  const Case cases[] = {
      {200, R"({"text":"Success","code":0})", true, false, ""},
      {503, " Server is busy\n", false, true, "the engine is busy; try again shortly (Vector answered 503: Server is busy)"},
      {429, "slow down", false, true, "the engine is busy; try again shortly (Vector answered 429: slow down)"},
      {400, "Invalid data format\n", false, false, "Vector refused the events: 400 Invalid data format"},
      {200, "not json", false, false, ""},
  };
  for (const auto& c : cases) {
    upstream u([&](server::ResponseWriter& w, server::Request&) { Answer(w, c.status, c.body); });
    Forwarder f = Over(u);
    auto sent = f.Send(base::Context::Background(), One());
    EXPECT_EQ(bool(sent), c.ok) << c.body;
    if (sent) continue;
    EXPECT_EQ(Is(sent.error(), ErrBusy), c.busy) << c.body;
    // An empty sentence means the wording is left open; the unparsable 200 is checked only for
    // failing without being busy.
    if (!c.error.empty()) {
      EXPECT_EQ(sent.error().message(), c.error);
    }
  }
  testutil::HeldPort closed;  // bound, never listening: the connection is refused
  std::string addr = "127.0.0.1:" + std::to_string(closed.port());
  Forwarder f([addr]() -> base::Result<Upstream> { return Upstream{addr, "t"}; },
              hec::NewClient(100, std::chrono::seconds(60)));
  auto down = f.Send(base::Context::Background(), One());
  ASSERT_FALSE(down);
  EXPECT_TRUE(Is(down.error(), ErrBusy));
  // Only the start is compared, as the rest describes the connection failure and may differ by
  // platform.
  EXPECT_TRUE(down.error().message().starts_with("the engine is busy; try again shortly (Vector's agents source: "))
      << down.error().message();
}

TEST(Forwarder, WaitsForTheAcknowledgement) {
  std::atomic<int> polls{0};
  upstream u([&](server::ResponseWriter& w, server::Request& r) {
    if (r.path == "/services/collector/event") return Answer(w, 200, R"({"text":"Success","code":0,"ackId":7})");
    // Polls 1 and 2 answer false and poll 3 answers true, so one Send makes four requests: the
    // events, then three polls.
    Answer(w, 200, ++polls < 3 ? R"({"acks":{"7":false}})" : R"({"acks":{"7":true}})");
  });
  Forwarder f = Over(u);
  ASSERT_TRUE(f.Send(base::Context::Background(), One()));
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(u.Paths(), (std::vector<std::string>{"/services/collector/event", "/services/collector/ack",
                                                  "/services/collector/ack", "/services/collector/ack"}));
  // Acknowledgement ids belong to a channel, so the polls must carry the channel the events were
  // posted on.
  for (const auto& c : u.channels) EXPECT_EQ(c, f.Channel);

  upstream never([](server::ResponseWriter& w, server::Request& r) {
    if (r.path == "/services/collector/event") return Answer(w, 200, R"({"ackId":1})");
    Answer(w, 200, R"({"acks":{"1":false}})");
  });
  Forwarder slow = Over(never);
  slow.AckTimeout = std::chrono::milliseconds(300);
  auto late = slow.Send(base::Context::Background(), One());
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrBusy));
  EXPECT_EQ(late.error().message(), "the engine is busy; try again shortly (the events were not acknowledged within 300ms)");

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // This forwarder keeps its default AckTimeout instead of the 300ms above, so the send is still
  // polling when cancel comes, and it must end as canceled, not as busy.
  auto gone = std::async(std::launch::async, [&, ctx = ctx] { return Over(never).Send(ctx, One()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel();
  auto ended = gone.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), base::kCanceled)) << ended.error().message();
}

// 32 sends held by the upstream: the 33rd fails at once.
TEST(Forwarder, ThirtyThirdSendIsBusy) {
  // Declared before the server so that they outlive it: its handlers use them until its destructor
  // has joined the thread.
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool release = false;
  upstream u([&](server::ResponseWriter& w, server::Request&) {
    std::unique_lock lk(mu);
    ++held;
    // One condition variable serves both directions, the handler reporting a held request and the
    // test announcing the release, so it wakes all waiters.
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    lk.unlock();
    Answer(w, 200, "{}");
  });
  Forwarder f = Over(u);
  std::vector<std::future<base::Status>> sends;
  for (int i = 0; i < Forwarder::kSlots; ++i) {
    sends.push_back(std::async(std::launch::async, [&] { return f.Send(base::Context::Background(), One()); }));
  }
  {
    std::unique_lock lk(mu);
    // Waits until the requests have reached the handler, not just until the threads have started;
    // only then are all slots surely taken.
    ASSERT_TRUE(cv.wait_for(lk, testutil::kWait, [&] { return held == Forwarder::kSlots; }));
  }
  // A send that waited for a slot would wait until the held ones are let
  // go, which happens only after it answered.
  auto asked = std::async(std::launch::async, [&] { return f.Send(base::Context::Background(), One()); });
  if (asked.wait_for(testutil::kWait) != std::future_status::ready) {
    {
      // The held sends are released before FAIL returns from the test, because the futures'
      // destructors wait for their sends and would hang otherwise.
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    FAIL() << "the send waited for a slot";
  }
  auto busy = asked.get();
  ASSERT_FALSE(busy);
  // No text in parentheses follows, unlike the busy answers above: the refusal comes from the slot
  // count and not from the upstream.
  EXPECT_EQ(busy.error().message(), "the engine is busy; try again shortly");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& s : sends) EXPECT_TRUE(s.get());
  // release stays true, so this send is answered at once; it succeeds only if the finished sends
  // gave their slots back.
  EXPECT_TRUE(f.Send(base::Context::Background(), One()));
}

}  // namespace
}  // namespace orvanel::deploy
