// A snapshot of configuration files and putting it back: the storage changes
// and cluster init take one before a restart that ClickHouse may not come
// back from.
//
//   auto snap = ORV_TRY(saveFiles({{.Path = p.ClickHouseConfig(), .Mode = 0640, .Group = "orvanel-clickhouse"}}));
//   ...
//   ORV_CHECK(restoreFiles(sys, snap));
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/install/sys.h"

namespace orvanel::install {

// One configuration file as it stood: its bytes, mode and group (the owner
// is root), or absent.
struct savedFile {
  std::string Path;
  std::string Data;
  mode_t Mode = 0644;
  std::string Group;
  bool Existed = false;
};

// Reads each file of the list; an absent file is recorded as absent.
base::Result<std::vector<savedFile>> saveFiles(std::vector<savedFile> files);
// Writes back what existed and removes what did not; stops at the first failure.
base::Status restoreFiles(Sys& sys, const std::vector<savedFile>& snapshot);

}  // namespace orvanel::install
