/*
 * Posts a batch of events to Vector as one gzip request and then polls until Vector acknowledges
 * it. A send holds one of a fixed number of slots from before the upstream lookup until it
 * returns, so waiting for acknowledgements counts against the limit. The post and the asks share
 * the same token and channel headers. Success means a true acknowledgement, or a 200 answer
 * without an ack id.
 */
#include "internal/deploy/forwarder/forwarder.h"

#include <zlib.h>

#include <algorithm>
#include <thread>

#include "internal/fsutil/stream.h"
#include "internal/hec/front.h"
#include "internal/ingest/token.h"

namespace orvanel::deploy::forwarder {
namespace {

using namespace std::chrono_literals;

// Holds one of the send slots for as long as it lives.
class slot {
 public:
  // The count goes up even when no slot is free; the destructor lowers it in both cases, so a
  // refused send leaves no trace.
  explicit slot(std::atomic<int>& n) : n_(n) { taken_ = n_.fetch_add(1) < kMaxSends; }
  ~slot() { n_.fetch_sub(1); }
  bool taken() const { return taken_; }

 private:
  std::atomic<int>& n_;
  bool taken_ = false;
};

std::string shown(const hec::Answer& a) {
  std::string_view b = base::TrimSpace(a.body);
  // Keeps a long error page out of the message, without cutting a character in half.
  return std::string(base::CutUTF8(b, 300));
}

// Vector's answer to a post: the ack id, or none when acknowledgements are off.
base::Result<std::optional<int64_t>> ackID(const hec::Answer& a) {
  if (a.status != 200) return base::Failf("Vector answered {}: {}", a.status, shown(a));
  auto v = json::Parse(a.body);
  // The 200 already says the post was accepted, so a body that isn't a JSON object only means no
  // ack id.
  if (!v || !v->is_object()) return std::optional<int64_t>();
  const json::Value* id = v->Find("ackId");
  if (!id || !id->is_number()) return std::optional<int64_t>();
  return id->AsInt64();
}

}  // namespace

std::string channelID() { return ingest::NewToken(); }

base::Status Forwarder::Send(const base::Context& ctx, const std::vector<HECEvent>& events) {
  if (events.empty()) return base::kOk;
  slot s(inflight_);
  // Refused at once instead of queued, before the upstream is looked up or anything is compressed.
  if (!s.taken()) return base::Fail(kErrBusy);
  forwarder::Upstream up = ORV_TRY(Upstream());
  std::string lines;
  for (const auto& e : events) {
    json::AppendTo(&lines, e);
    lines += '\n';
  }
  std::string body = fsutil::stream::GzipBytes(lines, Z_BEST_SPEED);
  const std::string base = "http://" + up.Addr;
  std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Splunk " + up.Token},
                                                              {"X-Splunk-Request-Channel", Channel},
                                                              {"Content-Type", "application/json"}};
  hec::Outbound post{.url = base + "/services/collector/event", .headers = headers, .body = body};
  // Added to the post's own copy of the headers: the asks reuse the shared list and send plain
  // JSON.
  post.headers.emplace_back("Content-Encoding", "gzip");
  auto answer = Client->Send(ctx, post);
  if (!answer) return base::Fail(std::move(answer).error());
  auto id = ORV_TRY(ackID(*answer));
  if (!id) return base::kOk;
  // Until Vector says the batch is delivered, or 45 s.
  const std::string ask = "{\"acks\":[" + std::to_string(*id) + "]}";
  const std::string key = std::to_string(*id);
  auto until = base::Clock::now() + kAckWait;
  auto pause = 20ms;
  while (true) {
    hec::Outbound q{.url = base + "/services/collector/ack", .headers = headers, .body = ask};
    auto a = Client->Send(ctx, q);
    if (!a) return base::Wrap(std::move(a).error(), "Vector's acknowledgement");
    if (a->status != 200) return base::Failf("Vector's acknowledgement: Vector answered {}: {}", a->status, shown(*a));
    auto v = json::Parse(a->body);
    const json::Value* acks = v && v->is_object() ? v->Find("acks") : nullptr;
    const json::Value* done = acks && acks->is_object() ? acks->Find(key) : nullptr;
    if (done && done->is_bool() && done->AsBool()) return base::kOk;
    // Gives up when the next pause would run past the limit, so it never sleeps only to fail on
    // waking.
    if (base::Clock::now() + pause > until) {
      return base::Failf("Vector did not acknowledge the events within {} s", kAckWait.count());
    }
    if (!ctx.SleepFor(pause)) return base::Fail(ctx.Err());
    // Pauses go 20, 40, 80, 160, 320 and then 500 ms, quick for a fast delivery and sparing for a
    // slow one.
    pause = std::min<std::chrono::milliseconds>(pause * 2, 500ms);
  }
}

}  // namespace orvanel::deploy::forwarder
