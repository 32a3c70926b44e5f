// Rule files fetched from a URL someone gave: a raw rule file or a zip of
// rules, through the egress client of purpose "rules" (the outbound policy,
// the address guard and the redirect rule applied to every hop). A file page
// of the code-hosting service is fetched from its raw-file host instead.
//
//   auto files = detections::fetchRules(ctx, url, {.Version = "1.4.0"});
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/detections/review.h"

namespace orvanel::detections {

inline constexpr std::chrono::seconds kFetchTimeout{30};
inline constexpr size_t kMaxFetchBytes = 16 << 20;

struct FetchOptions {
  std::string Version;  // the engine's, for the User-Agent
  // The code-hosting service's file-page host and its raw-file host.
  std::string PageHost = "github.com";
  std::string RawHost = "raw.githubusercontent.com";
};

base::Result<std::vector<previewFile>> fetchRules(const base::Context& ctx, std::string_view url,
                                                  const FetchOptions& o);

// The URL to fetch for the one given: a file page
// "https://<page>/<owner>/<repo>/blob/<rest>" becomes
// "https://<raw>/<owner>/<repo>/<rest>"; anything else stays.
std::string rawURL(std::string_view url, const FetchOptions& o);

// Scheme, "://", host and path of a URL (no user, password, query or
// fragment); "the URL" when it does not parse or has no host.
std::string redactURL(std::string_view url);

}  // namespace orvanel::detections
