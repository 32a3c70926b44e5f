// The sender of event batches to Vector's own collector source: gzip JSON
// lines posted to the upstream of a reserved loopback input, then Vector's
// acknowledgement awaited, so a batch counts as handed over only once
// Vector has delivered it. At most 32 sends run at once across all users.
//
//   forwarder::Forwarder f;
//   f.Upstream = [&] { return lookup(); };
//   f.Client = hec::NewClient(32, 60s);
//   f.Channel = forwarder::channelID();
//   ORV_CHECK(f.Send(ctx, batch));      // "the engine is busy; try again shortly" past 32
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/json.h"

namespace orvanel::hec {
class Client;
}

namespace orvanel::deploy::forwarder {

inline constexpr base::Kind kErrBusy{"forwarder_busy", "the engine is busy; try again shortly",
                                     base::Category::kBusy};
// A reserved loopback input that does not work.
inline constexpr base::Kind kErrNotSetUp{
    "collectors_not_set_up",
    "collectors are not set up on this engine: an administrator sets them up on the Collectors page",
    base::Category::kUnavailable};

inline constexpr int kMaxSends = 32;
inline constexpr std::chrono::seconds kAckWait{45};

struct Upstream {
  std::string Addr;  // host:port of Vector's collector source
  std::string Token;
};

struct HECEvent {
  double Time = 0;  // seconds, with a fraction
  std::string Host, Source, Sourcetype, Index, Event;
  json::Value Fields;
};
ORV_JSON(HECEvent, F("time", &HECEvent::Time), F("host", &HECEvent::Host),
         F("source", &HECEvent::Source, kOmitEmpty), F("sourcetype", &HECEvent::Sourcetype, kOmitEmpty),
         F("index", &HECEvent::Index, kOmitEmpty), F("event", &HECEvent::Event),
         F("fields", &HECEvent::Fields, kOmitEmpty))

class Forwarder {
 public:
  std::function<base::Result<forwarder::Upstream>()> Upstream;
  std::shared_ptr<hec::Client> Client;
  std::string Channel;

  base::Status Send(const base::Context& ctx, const std::vector<HECEvent>& events);

 private:
  std::atomic<int> inflight_{0};
};

// A random text shaped as a UUID: groups of 8, 4, 4, 4 and 12 hex digits.
std::string channelID();

}  // namespace orvanel::deploy::forwarder
