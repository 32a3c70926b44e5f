/*
 * Sends batches of events to Vector over HTTP and returns success only once Vector has taken them.
 * Lines turns events into a gzip body as they are added; both public Send overloads pass a way to
 * get that body to the private send. That one takes a slot, asks for the upstream, gets the body,
 * posts it and, if an ack id comes back, polls on the same channel. Momentary trouble is reported
 * as ErrBusy, other refusals as plain errors.
 */
#include "internal/deploy/forwarder.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/deploy/registry.h"
#include "internal/fsutil/stream.h"
#include "internal/hec/front.h"

namespace orvanel::deploy {
namespace {

// Lines are deflated in pieces of this size: the text stays in the cache,
// and a batch's pages are not faulted in for its whole text.
constexpr size_t kPiece = 64 << 10;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// The spare 4096 bytes let the line that crosses kPiece fit without growing the buffer, unless
// that line is longer.
Lines::Lines() : gz_(std::make_unique<fsutil::stream::GzipWriter>(Z_BEST_SPEED)) { text_.reserve(kPiece + 4096); }

Lines::~Lines() = default;

void Lines::Add(const HECEvent& e) {
  ++count_;
  json::AppendTo(&text_, e);
  text_ += '\n';
  if (text_.size() < kPiece) return;
  // After a failed write nothing more is compressed, but the text is still cleared, so memory
  // stays bounded; Body reports the kept error.
  if (written_) written_ = gz_->Write(text_);
  text_.clear();
}

// The view points into this object, so it lasts no longer than the Lines. Later calls return the
// same body or the same error without finishing the stream twice.
base::Result<std::string_view> Lines::Body() {
  if (!ended_) {
    ended_ = true;
    if (written_) written_ = gz_->Write(text_);
    text_ = {};
    if (written_) {
      auto gz = gz_->Finish();
      if (gz) body_ = std::move(*gz);
      else written_ = base::Fail(std::move(gz).error());
    }
  }
  if (!written_) return base::Fail(written_.error());
  return std::string_view(body_);
}

base::Result<std::vector<HECEvent>> Lines::Events() {
  // This ends the body, so Add must not be called afterwards.
  auto body = Body();
  if (!body) return base::Fail(std::move(body).error());
  // The body is ours: at most a batch's bound of text.
  auto text = fsutil::stream::GunzipText(*body, SIZE_MAX / 2);
  if (!text) return base::Fail(std::move(text).error());
  std::vector<HECEvent> out;
  out.reserve(count_);
  for (std::string_view rest = *text; !rest.empty();) {
    size_t nl = rest.find('\n');
    ORV_CHECK(json::Unmarshal(rest.substr(0, nl), &out.emplace_back()));
    // Steps past the newline too; the last line's newline leaves rest empty, which ends the loop.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return out;
}

std::string channelID() {
  std::string h = randomHex(16);
  // Digits 12 and 16 of the 32 are skipped in favour of the fixed 4 and a, the UUID's version and
  // variant, which keeps the groups at 8-4-4-4-12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" +
         h.substr(20, 12);
}

Forwarder::Forwarder(std::function<base::Result<deploy::Upstream>()> upstream, std::shared_ptr<hec::Client> client)
    : Upstream(std::move(upstream)), Client(std::move(client)), Channel(channelID()) {}

base::Status Forwarder::Send(const base::Context& ctx, const std::vector<HECEvent>& events) {
  if (events.empty()) return base::kOk;
  Lines lines;
  // The body is built inside the callback, so a send refused for want of a slot or an upstream
  // costs no compression.
  return send(ctx, [&] {
    for (const auto& e : events) lines.Add(e);
    return lines.Body();
  });
}

base::Status Forwarder::Send(const base::Context& ctx, Lines& lines) {
  if (lines.Count() == 0) return base::kOk;
  return send(ctx, [&] { return lines.Body(); });
}

base::Status Forwarder::send(const base::Context& ctx, const std::function<base::Result<std::string_view>()>& body) {
  // A slot taken without waiting: under load a sender is refused, not queued.
  if (in_flight_.fetch_add(1) >= kSlots) {
    // The count was raised before the check, so a refused send must take its own share back or the
    // slot would be lost for good.
    in_flight_.fetch_sub(1);
    return base::Fail(ErrBusy);
  }
  // Gives the slot back on every way out below. It is held through the acknowledgement wait too,
  // so slow acknowledgements also use up the 32.
  struct release {
    std::atomic<int>& n;
    ~release() { n.fetch_sub(1); }
  } slot{in_flight_};
  auto up = Upstream();
  if (!up) return base::Fail(std::move(up).error());
  auto gz = body();
  if (!gz) return base::Fail(std::move(gz).error());
  json::Value answer;
  ORV_CHECK(post(ctx, up->Addr, up->Token, "/services/collector/event", *gz, "gzip", &answer));
  const json::Value* ack = answer.is_object() ? answer.Find("ackId") : nullptr;
  // No ack id means there is nothing to poll for: the 200 answer is all the confirmation there is.
  if (!ack || ack->is_null()) return base::kOk;
  auto id = ack->AsInt64();
  if (!id) return base::Fail(std::string("json: cannot unmarshal the ackId of Vector's answer"));
  return awaitAck(ctx, up->Addr, up->Token, *id);
}

base::Status Forwarder::post(const base::Context& ctx, std::string_view addr, std::string_view token,
                             std::string_view path, std::string_view body, std::string_view encoding,
                             json::Value* out) {
  hec::Outbound req;
  req.url = "http://" + std::string(addr) + std::string(path);
  req.headers = {{"Authorization", "Splunk " + std::string(token)},
                 {"X-Splunk-Request-Channel", Channel},
                 {"Content-Type", "application/json"}};
  if (!encoding.empty()) req.headers.emplace_back("Content-Encoding", std::string(encoding));
  req.body = body;
  auto answer = Client->Send(ctx, req);
  if (!answer) {
    // Checked first, so that a caller's own cancellation isn't reported as a busy engine.
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(base::Error(ErrBusy, fmt::format("{} ({}: {})", ErrBusy.message, Source,
                                                       answer.error().message())));
  }
  int status = answer->status;
  if (status == 200) {
    if (!out) return base::kOk;
    auto v = json::Parse(answer->body);
    if (!v) return base::Fail(std::move(v).error());
    *out = std::move(*v);
    return base::kOk;
  }
  // Too many requests and server errors may pass, so they carry ErrBusy; other statuses, such as
  // 400, are reported as a refusal.
  if (status == 429 || status >= 500) {
    return base::Fail(base::Error(
        ErrBusy, fmt::format("{} (Vector answered {}: {})", ErrBusy.message, status, trimmed(answer->body))));
  }
  return base::Failf("Vector refused the events: {} {}", status, trimmed(answer->body));
}

base::Status Forwarder::awaitAck(const base::Context& ctx, std::string_view addr, std::string_view token,
                                 int64_t id) {
  // Id 7 asks with {"acks":[7]}, and the answer is looked up under the text key "7".
  std::string body = fmt::format("{{\"acks\":[{}]}}", id);
  std::string key = std::to_string(id);
  auto deadline = std::chrono::steady_clock::now() + AckTimeout;
  std::chrono::milliseconds wait{50};
  for (;;) {
    json::Value answer;
    ORV_CHECK(post(ctx, addr, token, "/services/collector/ack", body, "", &answer));
    const json::Value* acks = answer.is_object() ? answer.Find("acks") : nullptr;
    const json::Value* done = acks && acks->is_object() ? acks->Find(key) : nullptr;
    // A missing, false or oddly typed entry counts as not yet, and polling goes on.
    if (done && done->is_bool() && done->AsBool()) return base::kOk;
    // Tested after the ask, so Vector is asked at least once, and once more after the last wait.
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(base::Error(ErrBusy, fmt::format("{} (the events were not acknowledged within {})",
                                                         ErrBusy.message, base::FormatDuration(AckTimeout))));
    }
    if (!ctx.SleepFor(wait)) return base::Fail(ctx.Err());
    // The waits run 50, 100, 200, 400 and then 800 ms, where they stay, since the test comes
    // before the doubling.
    if (wait < std::chrono::milliseconds(500)) wait *= 2;
  }
}

}  // namespace orvanel::deploy
