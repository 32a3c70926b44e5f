// Exports of expiring days: for each index the retention policy lists for
// export, every day past its retention that the table still holds is written
// as one Parquet file to the backup target (sealed with the backup passphrase
// when one is set), read back and checked, and only then recorded in the
// export ledger, which is what lets the retention engine drop the day.
//
//   auto [ran, status] = RunExport(ctx, log, "/", sys, nullptr, target);
//   auto got = ORV_TRY(FetchExport(ctx, target, "web", "2026-11-08", "web.parquet"));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "internal/backup/backup_store.h"
#include "internal/backup/backup_target.h"
#include "internal/backup/seal.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/json/json.h"
#include "internal/retention/policy.h"
#include "internal/state/store.h"
#include "internal/storage/export_ready.h"

namespace orvanel::storage {

// Days exported in one run at most; the next run goes on with the rest.
inline constexpr int kExportDaysPerRun = 30;

struct ExportedDay {
  std::string Index;
  std::string Day;
  int64_t Rows = 0;
  int64_t Bytes = 0;
  std::string Key;
};
ORV_JSON(ExportedDay, F("index", &ExportedDay::Index), F("day", &ExportedDay::Day), F("rows", &ExportedDay::Rows),
         F("bytes", &ExportedDay::Bytes), F("key", &ExportedDay::Key))

struct ExportStatus {
  absl::Time Time = base::kZeroTime;
  std::string Location;
  std::vector<ExportedDay> Exported;
  std::vector<std::string> Missed;
  std::string Error;
};
ORV_JSON(ExportStatus, F("time", &ExportStatus::Time), F("location", &ExportStatus::Location, kOmitEmpty),
         F("exported", &ExportStatus::Exported, kOmitEmpty), F("missed", &ExportStatus::Missed, kOmitEmpty),
         F("error", &ExportStatus::Error, kOmitEmpty))

struct ExportInfo {
  std::string Index;
  std::string Day;
  int64_t Shard = 0;
  std::string Key;
  int64_t Size = 0;
};

// The last run's outcome; a missing file is the read error as it is.
base::Result<ExportStatus> ReadExportStatus(std::string_view root);
base::Status writeExportStatus(std::string_view root, install::Sys& sys, const ExportStatus& s);

// The run of the backup and of `retention export`: never fails its caller.
// Ran is false only when the policy exports no index.
std::pair<bool, ExportStatus> RunExport(const base::Context& ctx, install::Log& log, const std::string& root,
                                        install::Sys& sys, const ch::Client* client,
                                        const backup::BackupTarget& target);

struct ExportRun {
  const ch::Client* Client = nullptr;
  const backup::BackupTarget* Target = nullptr;
  int64_t Shard = 0;
  const retention::Policy* Policy = nullptr;
  absl::Time Now = base::kZeroTime;  // zero: now
  std::string DB;                    // empty: "orvanel"
  state::Store* Ledger = nullptr;
};
// Exports what is due; *out holds what was done also on an error.
base::Status ExportExpiring(const base::Context& ctx, install::Log& log, const std::string& root, const ExportRun& run,
                            ExportStatus* out);

std::string exportKey(std::string_view index, std::string_view day, int64_t shard);
std::string dayFilter(std::string_view index, absl::Time start);
base::Result<int64_t> dayRows(const base::Context& ctx, const ch::Client& c, std::string_view db,
                              std::string_view index, absl::Time start);

// One day exported and checked at the target: the object read back equals
// the local file, whose footer holds the rows expected.
struct exportedObject {
  int64_t Bytes = 0;
  std::string SHA256;
};
struct dayExport {
  std::string DB;
  std::string Index;
  absl::Time Start;
  std::string Key;
  int64_t Rows = 0;
};
base::Result<exportedObject> exportDay(const base::Context& ctx, const std::string& root, backup::store& s,
                                       const std::shared_ptr<backup::Sealer>& sealer,
                                       const backup::BackupTarget& target, const ch::Client& c, const dayExport& d);
// The Parquet file ClickHouse sent, checked before anything is stored.
base::Status checkParquet(int fd);

base::Result<std::vector<ExportInfo>> ListExports(const base::Context& ctx, const backup::BackupTarget& target,
                                                  std::string_view index);
base::Result<std::vector<std::string>> FetchExport(const base::Context& ctx, const backup::BackupTarget& target,
                                                   std::string_view index, std::string_view day,
                                                   const std::string& out);
// The object into path through a file beside it, renamed once whole: a failed
// download leaves what stood at path.
base::Status fetchTo(const base::Context& ctx, backup::store& s, const backup::BackupTarget& target,
                     const std::string& key, const std::string& path);

}  // namespace orvanel::storage
