// Reading host files for a support bundle: never through a link out of the
// engine data directory (or, for a file outside it, out of the file's own
// folder), only regular files, at most 64 MiB.
//
//   auto bytes = support::readPart(p.EngineData(), p.EngineEnv());
//   if (!bytes && base::Is(bytes.error(), fsutil::kErrNotExist)) ...  // skipped
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvanel::support {

inline constexpr int64_t kPartMaxMiB = 64;
inline constexpr int64_t kPartMax = kPartMaxMiB << 20;

// True when path lies strictly inside root, compared lexically: root itself,
// "..", a path climbing out and an empty root are not.
bool within(std::string_view root, std::string_view path);

// One file, read under confinement: "not a regular file" for a link, folder,
// device, pipe or socket, or one swapped between examination and opening;
// "larger than 64 MiB" past the cap; else the platform's error (with
// fsutil::kErrNotExist when absent).
base::Result<std::string> readPart(const std::string& root, const std::string& path);

}  // namespace orvanel::support
