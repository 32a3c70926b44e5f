// The hand-over of events to one of Vector's event-collector sources on the
// loopback address: one gzip request per list of events on a channel of the
// forwarder's own, then, when Vector gives an acknowledgement id, polling
// until Vector confirms the events were taken. Only then does Send succeed,
// so whoever answers a sender on it answers for durable events.
//
//   deploy::Forwarder fwd(upstreamFn, hec::NewClient(100, std::chrono::seconds(60)));
//   auto sent = fwd.Send(ctx, events);   // ErrBusy: 32 sends in flight, or Vector busy
//
// Nothing here knows of agents: the API connectors make a second one over
// their own input.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/json.h"

namespace orvanel::hec {
class Client;
}
namespace orvanel::fsutil::stream {
class GzipWriter;
}

namespace orvanel::deploy {

inline constexpr base::Kind ErrBusy{"agent_busy", "the engine is busy; try again shortly", base::Category::kBusy};
// The reserved loopback input a forwarder sends to does not work.
inline constexpr base::Kind ErrNoCollectors{
    "agent_no_collectors",
    "collectors are not set up on this engine: an administrator sets them up on the Collectors page",
    base::Category::kUnavailable};

// One event as Vector's collector source takes it.
struct HECEvent {
  double Time = 0;
  std::string Host;
  std::string Source;
  std::string Sourcetype;
  std::string Index;
  std::string Event;
  std::map<std::string, std::string> Fields;
};
ORV_JSON_NAMED(HECEvent, "deploy.HECEvent", F("time", &HECEvent::Time), F("host", &HECEvent::Host),
               F("source", &HECEvent::Source, kOmitEmpty), F("sourcetype", &HECEvent::Sourcetype, kOmitEmpty),
               F("index", &HECEvent::Index, kOmitEmpty), F("event", &HECEvent::Event),
               F("fields", &HECEvent::Fields))

// Where a source listens and the token it takes.
struct Upstream {
  std::string Addr;
  std::string Token;
};

// A new request channel id: 16 random bytes laid out as a version-4 UUID.
std::string channelID();

// The body a send carries: the events as JSON lines, each followed by a
// newline, gzipped at the fastest level a piece at a time as they are added,
// so a batch is held neither as events nor as its whole text.
class Lines {
 public:
  Lines();
  ~Lines();
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
  void Add(const HECEvent& e);
  size_t Count() const { return count_; }
  // The gzip body, ended at the first call; nothing is added after it.
  base::Result<std::string_view> Body();
  // The events back from the body (its JSON read as Vector reads it), for
  // the few who want them after the send.
  base::Result<std::vector<HECEvent>> Events();

 private:
  std::unique_ptr<fsutil::stream::GzipWriter> gz_;
  std::string text_;  // the lines not deflated yet
  std::string body_;
  size_t count_ = 0;
  base::Status written_;
  bool ended_ = false;
};

class Forwarder {
 public:
  static constexpr int kSlots = 32;

  Forwarder(std::function<base::Result<deploy::Upstream>()> upstream, std::shared_ptr<hec::Client> client);

  // Asked before every send; its error is given back unchanged.
  std::function<base::Result<deploy::Upstream>()> Upstream;
  std::shared_ptr<hec::Client> Client;
  const std::string Channel;
  // How long acknowledgements are waited for.
  std::chrono::milliseconds AckTimeout{45000};
  // The source as failures name it.
  std::string Source = "Vector's agents source";

  // No error once Vector took (and, where it acknowledges, acknowledged)
  // the events. Fails at once with ErrBusy while 32 sends are in flight.
  base::Status Send(const base::Context& ctx, const std::vector<HECEvent>& events);
  // The same with the events already written as lines.
  base::Status Send(const base::Context& ctx, Lines& lines);

  // One request; a 200 answer decoded into out when given.
  base::Status post(const base::Context& ctx, std::string_view addr, std::string_view token, std::string_view path,
                    std::string_view body, std::string_view encoding, json::Value* out);
  base::Status awaitAck(const base::Context& ctx, std::string_view addr, std::string_view token, int64_t id);

 private:
  base::Status send(const base::Context& ctx, const std::function<base::Result<std::string_view>()>& body);
  std::atomic<int> in_flight_{0};
};

}  // namespace orvanel::deploy
