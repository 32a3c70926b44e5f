// The rows this area adds to the outbound destinations list (the Outbound page and its checks).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/egress/api/api.h"

namespace orvanel::backup::api {

// What the list shows of the backup target's document: its kind, an SFTP
// target's host and port, and an S3 target's endpoint.
struct Target {
  std::string Type;
  std::string Host;
  int64_t Port = 0;
  std::string Endpoint;
};
// Reads the document under root without opening any secret; none when it
// does not read. The backup room's reader, which sits on the installer.
using TargetReader = std::function<std::optional<Target>(const std::string& root)>;

// The backup room's parts the routes read, handed in by the serve command
// (internal/routes/host); unset: the list has no backup row.
struct Deps {
  TargetReader ReadTarget;
};

// The backup target's endpoint or host; a document that does not read
// gives no row.
egress::api::DestinationSource backupDestinations(std::string root, TargetReader read);

}  // namespace orvanel::backup::api
