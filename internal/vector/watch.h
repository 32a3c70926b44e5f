// Whether Vector runs, and why not. A Vector that cannot start (a port taken,
// a configuration it refuses) exits and is restarted into the same failure,
// so it never answers: the watch tells that apart from a Vector that is
// merely not asked, and keeps the last error lines Vector logged.
//
//   vector::Watch w({.APIAddress = "", .MetricsAddress = "127.0.0.1:9598",
//                    .Unit = "orvanel-vector.service", .LogFile = ""});
//   auto l = w.Read(ctx);   // l.state "ok" or "down"; l.error: the reason
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/text.h"

namespace orvanel::vector {

struct WatchOptions {
  std::string APIAddress;      // Vector's API; "" when it is off
  std::string MetricsAddress;  // its Prometheus exporter
  std::string Unit;            // the systemd unit whose journal says why it stopped
  std::string LogFile;         // Vector's log file, read instead of the journal when set
};

struct Liveness {
  std::string state;  // "ok" or "down"
  std::string error;  // when down: Vector's last error lines, "; "-joined ("" when it logged none)
};

class Watch {
 public:
  explicit Watch(WatchOptions o);
  // With an API address its health check decides; without one, whether the
  // metrics answer. A down reading carries the error lines since Vector last
  // answered (the last ones kept when the log has none any more).
  Liveness Read(const base::Context& ctx);
  const WatchOptions& options() const { return o_; }

 private:
  WatchOptions o_;
  std::mutex mu_;
  base::Time lastUp_;      // guarded by mu_
  std::string lastError_;  // guarded by mu_
};

// GET /health at Vector's API address answers 200 within 2 seconds.
bool HealthOK(const base::Context& ctx, std::string_view api_address);

// The distinct ERROR lines of Vector's JSON log after its last start line,
// the last `keep` of them in the order logged.
std::vector<std::string> LastErrorLines(std::string_view log, size_t keep);

}  // namespace orvanel::vector
