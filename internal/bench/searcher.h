// How the benchmark runs a search: one search text with its options through
// a ClickHouse client, giving the rows it found and whether a cap cut them.
// The command hands the engine's search runner in; without one every search
// fails with kNoRunner.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"

namespace orvanel::bench {

inline constexpr std::string_view kNoRunner = "the search runner is not built into this executable yet";

struct SearchRequest {
  std::string Text;
  std::string Database;
  std::string Earliest;  // "-1h"
  std::string Latest;    // "now"
  int64_t Limit = 0;     // events
  std::string QueryID;
  const ch::Client* Killer = nullptr;  // kills the query when a cap is hit
  int64_t TableRows = 0;
  int64_t MaxBytes = 0;
  std::vector<std::string> Indexes;
  ch::Settings Settings;
};

struct SearchAnswer {
  int64_t Rows = 0;
  bool Limited = false;
  std::string LimitedBy;  // "rows", "bytes" or "events"
};

using SearchFunc =
    std::function<base::Result<SearchAnswer>(const base::Context&, const ch::Client&, const SearchRequest&)>;

}  // namespace orvanel::bench
