#include "internal/deploy/forwarder/forwarder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "internal/hec/front.h"

namespace orvanel::deploy::forwarder {
namespace {

using namespace std::chrono_literals;

// Vector as the forwarder meets it: each post answered with an ack id, each
// ack asked answered false until the test says true; posts can be held.
class vector : public hec::Client {
 public:
  base::Result<hec::Answer> Send(const base::Context&, const hec::Outbound& req) override {
    std::unique_lock lock(mu);
    seen.push_back(req);
    // An own copy of the bytes, so the tests can read a body after the send that built it has
    // returned.
    bodies.emplace_back(req.body);
    if (req.url.ends_with("/ack")) {
      asks++;
      // The count runs over all sends, so with the default of 3 the first two asks say false and
      // every later one true.
      return hec::Answer{.status = 200, .body = asks >= acked_after ? R"({"acks":{"7":true}})" : R"({"acks":{"7":false}})"};
    }
    posts++;
    cv.notify_all();
    // Waiting releases the mutex, so other senders can enter and be counted while this post is
    // held.
    cv.wait(lock, [&] { return !hold; });
    return hec::Answer{.status = status, .body = status == 200 ? R"({"text":"Success","code":0,"ackId":7})" : "busy"};
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<hec::Outbound> seen;
  std::vector<std::string> bodies;
  int posts = 0, asks = 0, acked_after = 3, status = 200;
  bool hold = false;
};

std::string gunzip(std::string_view gz) {
  z_stream zs{};
  // 15 is zlib's largest window and adding 16 makes it expect a gzip header, so a bare zlib stream
  // would fail here.
  inflateInit2(&zs, 15 + 16);
  // Room for 1 MiB of text, cut back to what was really written after inflating.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(Forwarder, PostsGzipLinesAndWaitsForTheAck) {
  auto v = std::make_shared<vector>();
  Forwarder f;
  f.Upstream = [] { return forwarder::Upstream{"127.0.0.1:38090", "tok"}; };
  f.Client = v;
  f.Channel = channelID();
  EXPECT_TRUE(std::regex_match(f.Channel, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  // An empty batch succeeds without any request, as the next check shows.
  EXPECT_TRUE(f.Send(base::Context::Background(), {}));
  EXPECT_TRUE(v->seen.empty());
  HECEvent e{.Time = 1797678000.25, .Host = "h", .Source = "connector:feed", .Sourcetype = "feed:event",
             .Index = "main", .Event = R"({"id":"r1"})",
             .Fields = json::Value(json::Value::Object{{"connector", json::Value("feed-in")}})};
  ASSERT_TRUE(f.Send(base::Context::Background(), {e, e}));
  ASSERT_EQ(v->seen.size(), 4u);  // the post and three asks
  const auto& post = v->seen[0];
  EXPECT_EQ(post.url, "http://127.0.0.1:38090/services/collector/event");
  auto header = [&](const hec::Outbound& o, std::string_view name) {
    for (const auto& [k, val] : o.headers)
      if (k == name) return val;
    return std::string("<none>");
  };
  EXPECT_EQ(header(post, "Authorization"), "Splunk tok");
  EXPECT_EQ(header(post, "Content-Encoding"), "gzip");
  EXPECT_EQ(header(post, "X-Splunk-Request-Channel"), f.Channel);
  // The event is sent as a JSON string, not as an object, so its own quotes arrive escaped.
  std::string line =
      R"({"time":1797678000.25,"host":"h","source":"connector:feed","sourcetype":"feed:event","index":"main","event":"{\"id\":\"r1\"}","fields":{"connector":"feed-in"}})";
  EXPECT_EQ(gunzip(v->bodies[0]), line + "\n" + line + "\n");
  EXPECT_EQ(v->seen[1].url, "http://127.0.0.1:38090/services/collector/ack");
  EXPECT_EQ(v->bodies[1], R"({"acks":[7]})");

  // A refused post ends the send with Vector's status and text in the message; no ask follows.
  v->status = 503;
  auto refused = f.Send(base::Context::Background(), {e});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Vector answered 503: busy");

  Forwarder none;
  // The lookup's error must come through with its kind intact, so callers can tell a missing setup
  // from a failed send.
  none.Upstream = [] { return base::Result<forwarder::Upstream>(base::Fail(kErrNotSetUp)); };
  none.Client = v;
  auto up = none.Send(base::Context::Background(), {e});
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().Is(kErrNotSetUp));
}

TEST(Forwarder, AThirtyThirdSendIsRefused) {
  auto v = std::make_shared<vector>();
  v->hold = true;
  // The first ask already says true, so the senders finish soon after their posts are let go.
  v->acked_after = 1;
  Forwarder f;
  f.Upstream = [] { return forwarder::Upstream{"127.0.0.1:1", "tok"}; };
  f.Client = v;
  f.Channel = "c";
  std::vector<std::thread> senders;
  for (int i = 0; i < kMaxSends; i++) {
    senders.emplace_back([&] { EXPECT_TRUE(f.Send(base::Context::Background(), {HECEvent{.Event = "x"}})); });
  }
  {
    std::unique_lock lock(v->mu);
    // Once all 32 posts have arrived, each sender surely holds its slot, so the next send can't
    // slip in early.
    v->cv.wait(lock, [&] { return v->posts == kMaxSends; });
  }
  // Sent from the test's own thread: if it weren't refused it would wait on the held post and the
  // test would hang.
  auto busy = f.Send(base::Context::Background(), {HECEvent{.Event = "y"}});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(kErrBusy));
  EXPECT_EQ(busy.error().message(), "the engine is busy; try again shortly");
  {
    std::lock_guard lock(v->mu);
    // Changed under the mutex so that no sender can miss it between testing the flag and going to
    // sleep.
    v->hold = false;
  }
  v->cv.notify_all();
  for (auto& t : senders) t.join();
  // Shows that the 32 senders and the refused one all gave their slots back.
  EXPECT_TRUE(f.Send(base::Context::Background(), {HECEvent{.Event = "z"}}));
}

}  // namespace
}  // namespace orvanel::deploy::forwarder
