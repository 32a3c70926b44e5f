// A host's upgrades as they are recorded: upgrade.json, the record of the
// last upgrade or rollback, and upgrade-history.jsonl, one line for each run
// ever; and the probe that asks an installed executable for its version.
// The upgrade (internal/upgrade) writes them; the upgrade page reads them.
//
//   auto rec = ReadUpgradeRecord(root);                      // not-exist: none ran
//   auto last = ReadUpgradeHistory(root, 20);                // newest first
//   std::string v = BinaryVersion(ctx, rec->PreviousBinary); // "": it did not say
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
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

// A missing file is the file system's not-exist error.
base::Result<UpgradeRecord> ReadUpgradeRecord(const std::string& root);
// Newest first, at most n when n > 0. Read in blocks from the end, so a long
// history costs what the last lines cost; damaged lines are skipped.
base::Result<std::vector<HistoryEntry>> ReadUpgradeHistory(const std::string& root, int n);

// (context, path, rehearsal) -> the version the executable reports, or "".
using VersionProbeFunc = std::function<std::string(const base::Context&, const std::string&, bool)>;
// Runs "<path> version" under 10 seconds; replaceable for tests.
VersionProbeFunc& versionProbe();
std::string BinaryVersion(const base::Context& ctx, const std::string& path);

}  // namespace orvanel::upgrade
