// What the feed wizard asks before anything is saved: a sample read of a feed
// (Preview), the API roots and collections of a TAXII server (Discover), a
// forced build the page can follow (BuildTracked, progress "_build"), and how
// many active indicators only one feed lists (OnlyFrom, what its removal
// would take away). None of them writes a feed, a batch or a document; only
// BuildTracked builds.
//
//   intel::Feed f;
//   f.Kind = "url", f.URL = "https://feed.example/ips.txt", f.Types = {"ip"};
//   auto p = m.Preview(ctx, "", f);      // p->Count, p->Kept, p->Sample
//   auto n = m.OnlyFrom(ctx, "feodo-c2");
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/intel/indicator.h"
#include "internal/intel/manager.h"
#include "internal/intel/parse.h"
#include "internal/intel/taxii.h"
#include "internal/json/json.h"

namespace orvanel::intel {

// A preview reads at most this much of a source or of pasted text, and one
// TAXII page of this many objects; it sends back this many indicators.
inline constexpr size_t kPreviewLimit = size_t{200} << 20;
inline constexpr int kPreviewPage = 200;
inline constexpr size_t kPreviewSample = 25;

// The answer of Manager::Preview. The parse result's members stand at the
// top level of its JSON (format, read, skipped, columns, header, mapping,
// rows, notes); its indicators and cursor are not sent.
struct Preview {
  intel::Parsed Parsed;
  int64_t Bytes = 0;                    // "bytes"
  int64_t Count = 0;                    // "count": indicators parsed
  std::map<std::string, int64_t> ByType;  // "by_type": every parsed one
  std::vector<Indicator> Sample;        // "sample": the first 25 kept; [] when none
  int64_t Kept = 0;                     // "kept": indicators of the chosen types
};
json::Value ToJSON(const Preview& p);

}  // namespace orvanel::intel
