// What the allow-list and the address policy refused (or would have): counters
// of the last 24 hours per host, and a log bounded so that a feature retrying
// against a blocked host cannot flood it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/json/json.h"
#include "internal/logx/logx.h"

namespace orvanel::egress {

struct HostBlocks {
  std::string Host;
  std::vector<std::string> Purposes;
  std::vector<std::string> Rules;
  int64_t Blocked = 0;
  int64_t WouldBlock = 0;
  absl::Time Last;
  bool operator==(const HostBlocks&) const = default;
};
ORV_JSON(HostBlocks, F("host", &HostBlocks::Host), F("purposes", &HostBlocks::Purposes),
         F("rules", &HostBlocks::Rules, kOmitEmpty), F("blocked", &HostBlocks::Blocked, kOmitEmpty),
         F("would_block", &HostBlocks::WouldBlock, kOmitEmpty), F("last", &HostBlocks::Last))

class blockStats {
 public:
  void noteRule(std::string_view purpose, std::string_view host, std::string_view rule, bool would, absl::Time t);
  void note(std::string_view purpose, std::string_view host, bool would, absl::Time t) {
    noteRule(purpose, host, "", would, t);
  }
  std::vector<HostBlocks> list(absl::Time now) const;
  size_t size() const;

  static constexpr size_t kMaxHosts = 512;

 private:
  struct hourCount {
    int64_t hour = -1;
    int64_t blocked = 0;
    int64_t would = 0;
  };
  struct hostCounts {
    std::set<std::string> purposes, rules;
    std::array<hourCount, 24> hours{};
    absl::Time last;
  };
  mutable std::mutex mu_;
  std::map<std::string, hostCounts, std::less<>> hosts_;  // guarded by mu_
};

class blockLog {
 public:
  // policy: the address policy's lines rather than the allow-list's.
  explicit blockLog(bool policy) : policy_(policy) {}
  void note(std::string_view purpose, std::string_view host, bool would, absl::Time t) {
    admit(purpose, host, "", would, t);
  }
  void noteRule(std::string_view purpose, std::string_view addr, std::string_view rule, bool would, absl::Time t) {
    admit(purpose, addr, rule, would, t);
  }
  void setLogger(std::shared_ptr<logx::Logger> l);

 private:
  void admit(std::string_view purpose, std::string_view host, std::string_view rule, bool would, absl::Time t);
  void roll(absl::Time t);
  using key = std::pair<std::string, bool>;

  const bool policy_;
  std::mutex mu_;
  std::shared_ptr<logx::Logger> logger_;  // guarded by mu_
  absl::Time window_ = absl::InfinitePast();
  int lines_ = 0;
  std::set<std::string> more_;
  std::map<key, absl::Time> last_;
  std::map<key, int64_t> pending_;
};


}  // namespace orvanel::egress
