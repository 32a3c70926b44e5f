// The writing of a host's upgrade record and history (their format and
// readers, with the probe that asks an installed executable for its
// version, are below the installer in internal/upgrade/record); the version
// order of engine, ClickHouse and Vector releases; the version rows of the
// compatibility reports; the options of an upgrade or rollback.
//
//   auto [order, ok] = CompareVersions("1.9.0", "1.10.0");   // -1, true
//   ORV_CHECK(writeUpgradeRecord(root, sys, rec));
//   appendHistory(root, log, "upgrade", rec, opts);          // never fails
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/cluster/versions.h"
#include "internal/health/report.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/json/json.h"
#include "internal/upgrade/record/record.h"

namespace orvanel::upgrade {

struct UpgradeOptions {
  std::string Root = "/";
  std::string CacheDir;
  bool NoBackup = false;
  bool Force = false;
  bool Yes = false;
  std::string Expect;
  std::string Actor;
  std::string Via;  // empty is written as "cli"
  std::ostream* Out = nullptr;  // none: standard error
  std::istream* In = nullptr;   // none: standard input
  std::function<base::Time()> Now;  // none: the system clock
};

// Indented, one newline, 0644 through the runner's atomic write.
base::Status writeUpgradeRecord(const std::string& root, install::Sys& sys, const UpgradeRecord& rec);
// One line in one append; a failure is a warning on log, never an error.
void appendHistory(const std::string& root, install::Log& log, std::string_view kind, const UpgradeRecord& rec,
                   const UpgradeOptions& opts);

struct InstalledVersions {
  std::string Engine;
  std::string ClickHouse;
  std::string Vector;
};
// install.json's versions, ClickHouse and Vector from versions.json first.
base::Result<InstalledVersions> installedVersions(const std::string& root);

// The release order lives with the cluster's version records.
using cluster::CompareVersions;
using cluster::versionParts;
// Appends the version row of an installed and a target version.
void compareVersions(health::Report& report, std::string_view name, std::string_view installed,
                     std::string_view target, std::string_view fix, bool force);
// True only for an answer of "y" or "yes", in any case.
bool confirmFrom(std::istream& in);

// "-" for an empty version.
std::string dashIfEmpty(std::string_view v);

}  // namespace orvanel::upgrade
