// Clients for fetching what someone named by URL (lookups, feeds, rule
// files): the addresses of this host and its link are refused, redirects are
// walked one hop at a time under the same guard, and custom headers and
// credentials stay with the first request's origin.
//
//   auto c = egress::FetchClient("lookups", "lookups", std::chrono::seconds(60));
//   auto r = c->Do(ctx, {.method = "GET", .url = url});
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/egress/manager.h"
#include "internal/egress/urls/urls.h"

namespace orvanel::egress {

using AddrTest = std::function<bool(const IP&)>;

// A dial guard refusing every address allow (Fetchable when null) refuses,
// with "<what> are not fetched from <addr> (loopback, link-local or
// multicast)".
std::function<base::Status(const IP&)> FetchGuard(std::string what, AddrTest allow = nullptr);

// A client of purpose under FetchGuard(what, allow), timeout overall. It
// follows at most max_redirects redirects, refusing the next with "more
// than five redirects" (the count of requests for rule files, of redirects
// for lookups), each to http or https; a hop to another origin carries only
// User-Agent and Accept of the first request's headers, a hop back gets
// them all again.
std::shared_ptr<HttpClient> FetchClient(std::string purpose, std::string what, std::chrono::milliseconds timeout,
                                        AddrTest allow = nullptr, int max_redirects = 5);

}  // namespace orvanel::egress
