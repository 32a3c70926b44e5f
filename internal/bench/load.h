// The load generator: synthetic events sent to an installation's inputs at a
// set rate, with periodic bursts: sshd lines as syslog over UDP or TCP, an
// application's JSON lines over TCP, nginx lines as event-collector batches.
//
//   bench::LoadOptions o;
//   o.Targets = {{.Kind = "syslog-tcp", .Addr = "127.0.0.1:5514"}};
//   o.Rate = 2800;
//   o.Duration = std::chrono::minutes(10);
//   auto [stats, err] = bench::Load(ctx, o);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/devdata/rand.h"

namespace orvanel::bench {

struct Target {
  std::string Kind;  // "syslog-udp", "syslog-tcp", "tcp-json" or "hec"
  std::string Addr;  // host:port, or the collector's base URL for hec
  std::string Token;
  int64_t Hosts = 0;  // hec: host names bench-001...; 0 keeps the generator's
};

struct TargetKind {
  std::string_view kind;
  std::string_view description;
};
extern const std::vector<TargetKind> targetKinds;

struct Stats {
  std::chrono::nanoseconds Elapsed{0};
  int64_t Sent = 0;
  int64_t Errors = 0;
  int64_t Reconnects = 0;
  std::string LastError;
  double Rate = 0;
  std::chrono::nanoseconds Interval{0};
  int64_t IntervalSent = 0;
  int64_t IntervalErrors = 0;
  double IntervalRate = 0;
};

struct LoadOptions {
  std::vector<Target> Targets;
  int64_t Rate = 0;                     // events a second across the targets
  std::chrono::nanoseconds Duration{0};  // 0: until ctx ends
  double BurstFactor = 0;               // above 1: the rate during bursts
  std::chrono::nanoseconds BurstEvery{0};
  std::chrono::nanoseconds BurstFor{0};
  std::function<void(const Stats&)> Report;
  std::chrono::nanoseconds ReportEvery{0};
  uint64_t Seed = 0;  // the target at position i draws from i + Seed
};

// The most events one batch carries; a target further behind drops the rest.
inline constexpr int64_t kMaxBatch = 100000;

// One target's way out.
class sender {
 public:
  virtual ~sender() = default;
  // Sends n events made at instant t; gives how many went out.
  virtual std::pair<int64_t, base::Status> send(devdata::Rand& r, absl::Time t, int64_t n) = 0;
  virtual void close() = 0;
};

base::Result<std::unique_ptr<sender>> newSender(std::string_view kind, std::string_view addr, std::string_view token,
                                                int64_t hosts, std::atomic<int64_t>* reconnects);

// "<38>" and an sshd line of the instant in UTC: RFC 3164 syslog.
std::string syslogLine(devdata::Rand& r, absl::Time t);

// Opens every target, then sends until the duration or ctx ends; nothing is
// sent when a target cannot be opened, and no sender outlives the call.
std::pair<Stats, base::Status> Load(const base::Context& ctx, const LoadOptions& opts);

}  // namespace orvanel::bench
