// The guard's peer recorder and rate-limited refusal log; only guard.cpp and
// listen.cpp use them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/text.h"
#include "internal/firewall/guard.h"
#include "internal/logx/logx.h"

namespace orvanel::firewall {

inline constexpr size_t kMaxPeers = 10000;   // per scope
inline constexpr size_t kEvictPeers = 1000;  // removed at once when full
inline constexpr int kPeersInFile = 2000;
inline constexpr int kLinesPerWindow = 100;
inline constexpr size_t kMaxPending = 40000;

class recorder {
 public:
  void note(std::string_view scope, const Addr& a, std::string_view action, bool forwarded,
            base::Time t);
  std::map<std::string, std::vector<Peer>> snapshot(base::Time t, int limit);

 private:
  struct peerRec {
    Peer peer;
    Addr addr;
  };
  static void evict(std::map<Addr, peerRec>& m);

  std::mutex mu_;
  std::map<std::string, std::map<Addr, peerRec>, std::less<>> scopes_;  // guarded by mu_
};

class denyLog {
 public:
  denyLog(std::shared_ptr<logx::Logger> logger, std::string node)
      : logger_(std::move(logger)), node_(std::move(node)) {}
  void note(std::string_view scope, const Addr& a, bool would, base::Time t);
  void tick(base::Time t);

 private:
  using lineKey = std::tuple<std::string, Addr, bool>;  // scope, address, would
  void roll(base::Time t);  // under mu_

  std::mutex mu_;
  const std::shared_ptr<logx::Logger> logger_;
  const std::string node_;
  base::Time window_ = base::kZeroTime;    // guarded by mu_
  int lines_ = 0;                          // guarded by mu_
  std::set<Addr> more_;                    // guarded by mu_
  std::map<lineKey, base::Time> last_;     // guarded by mu_
  std::map<lineKey, int64_t> pending_;     // guarded by mu_
};

}  // namespace orvanel::firewall
