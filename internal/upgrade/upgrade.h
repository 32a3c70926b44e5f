// A host's upgrades as they are recorded: upgrade.json, the record of the
// last upgrade or rollback, and upgrade-history.jsonl, one line for each run
// ever; the version order of engine, ClickHouse and Vector releases; the
// version rows of the compatibility reports; the probe that asks an installed
// executable for its version; the options of an upgrade or rollback.
//
//   auto [order, ok] = CompareVersions("1.9.0", "1.10.0");   // -1, true
//   ORV_CHECK(writeUpgradeRecord(root, sys, rec));
//   appendHistory(root, log, "upgrade", rec, opts);          // never fails
//   auto last = ReadUpgradeHistory(root, 20);                // newest first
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

namespace orvanel::upgrade {

inline constexpr std::string_view kOutcomeRunning = "running";
inline constexpr std::string_view kOutcomeOK = "ok";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeRolledBack = "rolled-back";
// A rollback under way: from its first change to the host until the kept
// executable's install has run, so that the record never says "ok" over an
// engine of before.
inline constexpr std::string_view kOutcomeRollingBack = "rolling-back";

struct UpgradeRecord {
  base::Time At = base::kZeroTime;
  std::string FromEngine;
  std::string FromEngineRecorded;  // the install record's, when the executable said another
  std::string ToEngine;
  std::string FromClickHouse;
  std::string ToClickHouse;
  std::string FromVector;
  std::string ToVector;
  std::string PreviousBinary;
  std::string Backup;
  std::string Outcome;
  std::string Error;
};
ORV_JSON(UpgradeRecord, F("at", &UpgradeRecord::At), F("from_engine", &UpgradeRecord::FromEngine),
         F("from_engine_recorded", &UpgradeRecord::FromEngineRecorded, kOmitEmpty),
         F("to_engine", &UpgradeRecord::ToEngine), F("from_clickhouse", &UpgradeRecord::FromClickHouse),
         F("to_clickhouse", &UpgradeRecord::ToClickHouse), F("from_vector", &UpgradeRecord::FromVector),
         F("to_vector", &UpgradeRecord::ToVector), F("previous_binary", &UpgradeRecord::PreviousBinary),
         F("backup", &UpgradeRecord::Backup, kOmitEmpty), F("outcome", &UpgradeRecord::Outcome),
         F("error", &UpgradeRecord::Error, kOmitEmpty))

// One history line: the record's keys first, then these.
struct HistoryEntry : UpgradeRecord {
  std::string Kind;  // "upgrade" or "rollback"
  base::Time Ended = base::kZeroTime;
  std::string Actor;
  std::string Via;
};
base::Result<json::Value> ToJSON(const HistoryEntry& e);
base::Status FromJSON(const json::Value& v, HistoryEntry* e);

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
// A missing file is the file system's not-exist error.
base::Result<UpgradeRecord> ReadUpgradeRecord(const std::string& root);
// One line in one append; a failure is a warning on log, never an error.
void appendHistory(const std::string& root, install::Log& log, std::string_view kind, const UpgradeRecord& rec,
                   const UpgradeOptions& opts);
// Newest first, at most n when n > 0. Read in blocks from the end, so a long
// history costs what the last lines cost; damaged lines are skipped.
base::Result<std::vector<HistoryEntry>> ReadUpgradeHistory(const std::string& root, int n);

struct InstalledVersions {
  std::string Engine;
  std::string ClickHouse;
  std::string Vector;
};
// install.json's versions, ClickHouse and Vector from versions.json first.
base::Result<InstalledVersions> installedVersions(const std::string& root);

// (context, path, rehearsal) -> the version the executable reports, or "".
using VersionProbeFunc = std::function<std::string(const base::Context&, const std::string&, bool)>;
// Runs "<path> version" under 10 seconds; replaceable for tests.
VersionProbeFunc& versionProbe();
std::string BinaryVersion(const base::Context& ctx, const std::string& path);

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
