// Which proxy ClickHouse's own outbound calls (S3 disks, backups) should use,
// worked out from the same outbound setting as the engine's calls, and what
// ClickHouse cannot honour of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/egress/route.h"
#include "internal/egress/settings.h"

namespace orvanel::egress {

struct Plan {
  std::string HTTPS;  // proxy URI for https calls, no credentials; empty: direct
  std::string HTTP;   // proxy URI for http calls, no credentials; empty: direct
  std::vector<std::string> NoProxy;  // ClickHouse's form, without repeats
  bool Credentials = false;          // the setting carries credentials ClickHouse will not send
  std::string Unsupported;           // a proxy scheme ClickHouse cannot use
  bool Proxied() const { return !HTTPS.empty() || !HTTP.empty(); }
  bool operator==(const Plan&) const = default;
};

Plan PlanFor(const Getenv& lookup, const Settings& s);

}  // namespace orvanel::egress
