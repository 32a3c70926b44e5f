// How the doctor's area checks read the status documents that background
// jobs leave: confined to their directory (a link out of it is refused),
// capped, and decoded, with a missing document told apart by
// fsutil::kErrNotExist.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/fsutil/fsutil.h"
#include "internal/json/json.h"

namespace orvanel::doctor {

// No status document a job writes comes near this.
inline constexpr int64_t kStatusDocCap = 4 << 20;

template <typename T>
base::Status readStatusDoc(const std::string& dir, std::string_view name, T* out) {
  auto data = fsutil::ReadInside(dir, name, kStatusDocCap);
  if (!data) return base::Fail(data.error());
  return json::Unmarshal(*data, out);
}

// This host is a cluster member that only ingests, so holds no events and
// takes no backups of its own (retention_check.cpp).
bool ingestNode(const std::string& root);

}  // namespace orvanel::doctor
