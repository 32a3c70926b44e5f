// The in-memory table of failed sign-ins: per source address, per IPv6 /64
// network and per account, with growing locks, and the sources where each
// account last signed in successfully. Every engine and command has its own;
// nothing is written.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/text.h"

namespace orvanel::auth {

// The address for IPv4 (and IPv4-mapped IPv6) and for text that is not an
// address; the /64 network ("2001:db8:1:2::/64") for other IPv6 addresses.
std::string SourceKey(std::string_view address);
// "ip:" + the address, and "net:" + SourceKey when that differs; none for "".
std::vector<std::string> sourceKeys(std::string_view address);

class lockouts {
 public:
  explicit lockouts(size_t max) : max_(max) {}
  lockouts(const lockouts&) = delete;
  lockouts& operator=(const lockouts&) = delete;

  // The end of the lock that applies to this attempt, or the zero time.
  base::Time lockedUntil(std::string_view account, std::string_view stamp,
                         std::string_view source, base::Time now);
  bool locked(std::string_view account, std::string_view stamp, std::string_view source,
              base::Time now);
  bool isKnown(std::string_view account, std::string_view source, base::Time now);
  void fail(std::string_view account, std::string_view stamp, std::string_view source,
            int maxFailures, absl::Duration lockout, base::Time now);
  // An attempt about to be judged: refused (false) while a lock applies,
  // else counted as a failure at once, so that parallel attempts never have
  // more judged than the limit; succeed or release takes it back.
  bool reserve(std::string_view account, std::string_view stamp, std::string_view source,
               int maxFailures, absl::Duration lockout, base::Time now);
  // Takes back a reserved attempt that was not judged a failure (the hash
  // could not run, or the account is disabled).
  void release(std::string_view account, std::string_view source, int maxFailures);
  void succeed(std::string_view account, std::string_view source, base::Time now);
  void forgetAccount(std::string_view account);
  size_t size();

 private:
  struct failure {
    int count = 0;
    base::Time until = base::ZeroTime();
    base::Time last = base::ZeroTime();
    std::string stamp;
  };

  failure& bump(const std::string& key, base::Time now);
  base::Time lockedUntilLocked(std::string_view account, std::string_view stamp,
                               std::string_view source, base::Time now);
  void failLocked(std::string_view account, std::string_view stamp, std::string_view source,
                  int maxFailures, absl::Duration lockout, base::Time now);
  void evict(base::Time now);
  bool knownLocked(std::string_view account, std::string_view source, base::Time now) const;

  std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, failure> m_;
  std::unordered_map<std::string, std::unordered_map<std::string, base::Time>> known_;
  const size_t max_;
};

inline constexpr size_t kMaxLockoutKeys = 100000;
inline constexpr size_t kMaxKnownSources = 16;

}  // namespace orvanel::auth
