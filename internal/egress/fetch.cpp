/*
 * Builds HTTP clients for fetching URLs that someone else named. FetchClient puts an address guard
 * into the transport options and a redirect check into the client; the check limits the hops and
 * their schemes and rebuilds the headers for each one.
 */
#include "internal/egress/fetch.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/egress/egress.h"

namespace orvanel::egress {
namespace {

std::string portOf(const URL& u) { return u.port.empty() ? defaultPort(u.scheme) : u.port; }

bool sameOrigin(std::string_view a, std::string_view b) {
  auto x = ParseURL(a);
  auto y = ParseURL(b);
  return x && y && x->scheme == y->scheme && EqualFoldASCII(x->host, y->host) && portOf(*x) == portOf(*y);
}

// What a hop to another origin still carries.
bool plain(std::string_view header) { return EqualFoldASCII(header, "User-Agent") || EqualFoldASCII(header, "Accept"); }

std::string tooMany(int n) {
  static constexpr std::array<std::string_view, 11> words = {"zero", "one", "two",   "three", "four", "five",
                                                             "six",  "seven", "eight", "nine",  "ten"};
  if (n >= 0 && n < static_cast<int>(words.size())) return fmt::format("more than {} redirects", words[n]);
  return fmt::format("more than {} redirects", n);
}

}  // namespace

std::function<base::Status(const IP&)> FetchGuard(std::string what, AddrTest allow) {
  if (!allow) allow = Fetchable;
  return [what = std::move(what), allow = std::move(allow)](const IP& ip) -> base::Status {
    if (allow(ip)) return base::kOk;
    return base::Failf("{} are not fetched from {} (loopback, link-local or multicast)", what, ip.String());
  };
}

std::shared_ptr<HttpClient> FetchClient(std::string purpose, std::string what, std::chrono::milliseconds timeout,
                                        AddrTest allow, int max_redirects) {
  Options o;
  o.Guard = FetchGuard(std::move(what), std::move(allow));
  auto check = [max_redirects](int followed, const Request& first, Request& next) -> base::Status {
    // followed is 0 at the first redirect, so with a limit of 5 the sixth is refused. The client's
    // own cap of ten redirects comes before this check, so a limit of ten or more has no effect
    // here.
    if (followed >= max_redirects) return base::Fail(tooMany(max_redirects));
    auto to = ParseURL(next.url);
    // A target that does not parse leaves the scheme empty and is refused with the others.
    std::string scheme = to ? to->scheme : "";
    if (scheme != "http" && scheme != "https") return base::Failf("a redirect to {} is not followed", scheme);
    // The first request's headers go to its own origin, on any hop that
    // comes back there too; another origin gets none of the custom ones.
    next.headers = first.headers;
    // Starting again from the first request's headers undoes what the client removed on earlier
    // hops, so the filter has to run on each hop to another origin.
    if (!sameOrigin(first.url, next.url)) std::erase_if(next.headers, [](const auto& h) { return !plain(h.first); });
    return base::kOk;
  };
  return NewClient(TransportWith(std::move(purpose), std::move(o)), timeout, check);
}

}  // namespace orvanel::egress
