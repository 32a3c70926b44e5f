// POST /api/agent/v1/events: an agent's batch, forwarded to Vector's agents
// source; the agent hears "accepted" only once Vector has acknowledged it.
#include <span>

#include "internal/base/memory.h"
#include "internal/base/unicode.h"
#include "internal/deploy/api/agents.h"
#include "internal/deploy/batch.h"
#include "internal/deploy/registry.h"
#include "internal/server/http.h"

namespace orvanel::deploy::api {

namespace {

constexpr size_t kWireLimit = 8 << 20;
constexpr size_t kLargeBatch = 1000;

// The request body as a stream, bounded on the wire.
class bodyStream : public fsutil::stream::Stream {
 public:
  explicit bodyStream(server::Request& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!r_.body) return size_t{0};
    return r_.body->Read(std::span<char>(buf, n), kWireLimit);
  }

 private:
  server::Request& r_;
};

}  // namespace

void handleAgentEvents(const Deps& d, server::ResponseWriter& w, server::Request& r) {
  auto a = authAgent(d, w, r);
  if (!a) return;
  auto resolved = d.Registry->ConfigFor(*a);
  if (!resolved) return agentError(w, 503, "the groups cannot be read now", "busy");
  const agent::Settings& settings = resolved->first.settings;
  if (!certGate(d, w, r, *a, settings.require_cert, false).proceed) return;
  if (d.IngestHalted) {
    // The body stays unread: a halted engine takes no bytes it would drop.
    auto [halted, why] = d.IngestHalted();
    if (halted) {
      w.Header().Set("Retry-After", "30");
      server::writeJSON(w, 503, agent::Error{"ingestion is halted on this engine: " + why +
                                                 "; the agent keeps its events and sends them when it resumes",
                                             "busy"});
      return;
    }
  }
  bool gzipped = base::EqualFold(r.header.Get("Content-Encoding"), "gzip");
  // Each event is rewritten and written into the forwarder's lines as it is
  // read: the batch is held only as its gzip, never as events.
  absl::Time now = d.Registry->Now();
  Lines lines;
  HECEvent scratch;
  auto read = ReadBatchEach(std::make_unique<bodyStream>(r), gzipped, [&](agent::Event& e) {
    RewriteInto(*a, now, settings, e, &scratch);
    lines.Add(scratch);
    return base::kOk;
  });
  if (!read) {
    if (Is(read.error(), server::kErrBodyTooLarge)) {
      return agentError(w, 413, "the batch is over the size limit", "too_large");
    }
    return agentError(w, 400, read.error().message(), "invalid");
  }
  if (auto sent = agents(d).fwd->Send(r.ctx, lines); !sent) {
    const base::Error& err = sent.error();
    if (Is(err, ErrNoCollectors) || Is(err, ErrBusy)) return agentError(w, 503, err.message(), "busy");
    return agentError(w, 502, err.message(), "");
  }
  // Only a watched agent's events are read back out of the body.
  if (tailWatched(d, a->id)) {
    if (auto events = lines.Events()) tailEvents(d, a->id, *events);
  }
  // A large batch's memory goes back once the burst it came in has ended.
  if (lines.Count() >= kLargeBatch) base::ReturnMemorySoon();
  server::writeJSON(w, 200, agent::EventsResponse{static_cast<int64_t>(lines.Count())});
}

}  // namespace orvanel::deploy::api
