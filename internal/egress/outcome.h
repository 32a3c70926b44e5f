// How the last outbound call per purpose and target went, and the copy of
// the settings without the proxy password that ClickHouse's own outbound
// configuration is rendered from ("egress-cache.json").
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/egress/settings.h"
#include "internal/egress/urls/urls.h"
#include "internal/json/json.h"

namespace orvanel::egress {

inline constexpr size_t kMaxOutcomes = 512;
inline constexpr size_t kMaxErrText = 300;
inline constexpr std::string_view kCacheFile = "egress-cache.json";

struct Outcome {
  std::string Purpose;
  std::string Host;
  absl::Time At = base::kZeroTime;
  std::string Via;
  int Status = 0;
  std::string Error;

  bool OK() const { return Error.empty() && Status >= 1 && Status <= 499; }
};
ORV_JSON(Outcome, F("purpose", &Outcome::Purpose), F("host", &Outcome::Host), F("at", &Outcome::At),
         F("via", &Outcome::Via), F("status", &Outcome::Status, kOmitEmpty), F("error", &Outcome::Error, kOmitEmpty))

// "host:port" of a URL, the host lower case and bracketed when IPv6.
std::string HostKey(const URL& u);
std::string HostKey(std::string_view url);

// An error as recorded: the cause inside a client's URL wrapper, passwords
// hidden, at most 300 bytes and "...".
std::string errText(const base::Error& err);

// The wrapper a client puts around a transport failure ("GET https://x: cause"):
// errText records the cause alone.
struct URLError : base::Detail {
  std::string op;
  std::string url;
  std::string cause;
};
base::Error WrapURLError(std::string_view op, std::string_view url, const base::Error& cause);

class recorder {
 public:
  void record(std::string_view purpose, const URL* u, std::string_view via, int status, const base::Error* err,
              absl::Time at);
  std::vector<Outcome> Outcomes() const;
  std::optional<Outcome> Last(std::string_view purpose, std::string_view host) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Outcome> m_;  // guarded by mu_; purpose, NUL, host key
};

// Writes the settings without password and author, 0640, only when changed.
base::Status WriteCache(const std::string& path, const Settings& s);

}  // namespace orvanel::egress
