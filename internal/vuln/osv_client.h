// A client of the OSV API: batch queries of which advisories concern which
// package versions (following page tokens), and the full records, four at a
// time. Calls go through the egress manager under the purpose "vulns".
//
//   vuln::Client c{.Base = settings.osv_url, .Agent = "orvanel/1.9.0"};
//   auto hits = c.QueryBatch(ctx, queries);            // hits per query, in order
//   auto all = c.GetAll(ctx, ids, [](int done) {...}); // all.records, all.err
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/egress/manager.h"
#include "internal/json/json.h"
#include "internal/vuln/osv.h"

namespace orvanel::vuln {

inline constexpr std::string_view kOSVDefault = "https://api.osv.dev";
inline constexpr size_t kOSVAnswerLimit = size_t{64} << 20;
inline constexpr size_t kOSVBatch = 500;
inline constexpr int kOSVPasses = 20;
inline constexpr int kOSVInFlight = 4;

// What one query asks about: the ecosystem, name and version of a component.
struct PackageVersion {
  std::string Ecosystem;
  std::string Name;
  std::string Version;
};

// One advisory an answer names.
struct Hit {
  std::string ID;
  OSVTime Modified;
};
ORV_JSON(Hit, F("id", &Hit::ID), F("modified", &Hit::Modified))

struct Fetched {
  std::map<std::string, OSV> records;
  std::optional<base::Error> err;  // the first failure, with the rest fetched
};

struct Client {
  std::string Base;                         // empty: the public API
  std::shared_ptr<egress::HttpClient> HTTP;  // null: egress "vulns", 60 s
  std::string Agent;

  // One API call: body (when given) sent as JSON, a 200 answer decoded into
  // *out (at most 64 MiB), any other status "<host> answered <n>: <text>".
  base::Status Do(const base::Context& ctx, std::string_view method, std::string_view path,
                  const json::Value* body, json::Value* out) const;
  // The hits of each component, in the order given.
  base::Result<std::vector<std::vector<Hit>>> QueryBatch(const base::Context& ctx,
                                                         const std::vector<PackageVersion>& components) const;
  base::Result<OSV> Get(const base::Context& ctx, std::string_view id) const;
  // Every id fetched, four at a time; progress (when given) gets the number
  // of fetches finished after each success, never two calls at once.
  Fetched GetAll(const base::Context& ctx, const std::vector<std::string>& ids,
                 const std::function<void(int)>& progress = nullptr) const;
};

// id escaped as one URL path segment.
std::string pathSegment(std::string_view id);

}  // namespace orvanel::vuln
