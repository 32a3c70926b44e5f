// Rule files out of a zip archive held in memory: the .yml and .yaml
// entries, each at most 1 MiB, at most 64 MiB of them in 5000 entries.
//
//   auto files = detections::readRuleZip(bytes, "rules.zip");   // "rules.zip: a/b.yml"
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/detections/review.h"

namespace orvanel::detections {

inline constexpr size_t kMaxZipEntries = 5000;
inline constexpr int64_t kMaxZipEntryBytes = 1 << 20;
inline constexpr int64_t kMaxZipBytes = 64 << 20;

// Whether the name's extension (after its last "." past its last "/") is
// .yml or .yaml in any case.
bool isRuleFile(std::string_view name);

// The archive's rule files, each named "<name>: <entry>". An entry larger
// than 1 MiB is listed with no text; an entry that gives more bytes than it
// declares, or fails its checksum, fails the archive.
base::Result<std::vector<previewFile>> readRuleZip(std::string_view bytes, std::string_view name);

}  // namespace orvanel::detections
