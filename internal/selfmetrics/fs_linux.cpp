#include "internal/selfmetrics/fs_linux.h"

#include "internal/guard/probe.h"

namespace orvanel::selfmetrics {

base::Result<fsInfo> filesystem(const std::string& path) {
  auto st = guard::statFS(path);
  if (!st) return std::unexpected(std::move(st).error());
  fsInfo out{.Free = st->avail, .Total = st->total};
  // The guard keys a path whose status it could not read by the path.
  if (std::string_view key = st->key; key.starts_with("dev:")) out.Device = std::string(key.substr(4));
  return out;
}

}  // namespace orvanel::selfmetrics
