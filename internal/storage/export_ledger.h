// The record of verified exports, the state document "retention/exports.json":
// one entry per index, day and shard, written only after the object at the
// backup target was read back and matched the local file and the rows
// counted. The retention engine drops an exported day from the events table
// only when an entry's rows equal the table's count (ExportRecord).
//
//   ORV_CHECK(RecordExport(store, {.Index = "web", .Day = "2026-11-08", .Rows = n, ...}));
//   LedgerRecord exports(store, shard);   // a retention::ExportRecord
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/retention/dropexported.h"
#include "internal/state/store.h"

namespace orvanel::storage {

inline constexpr std::string_view kExportLedger = "retention/exports.json";

struct LedgerEntry {
  std::string Index;
  std::string Day;  // YYYY-MM-DD, UTC
  int64_t Shard = 0;
  std::string Key;
  int64_t Rows = 0;
  int64_t Bytes = 0;     // stored (sealed size when sealed)
  std::string SHA256;    // of the Parquet file, lower-case hex
  bool Sealed = false;
  absl::Time Time = base::kZeroTime;
};
ORV_JSON(LedgerEntry, F("index", &LedgerEntry::Index), F("day", &LedgerEntry::Day),
         F("shard", &LedgerEntry::Shard, kOmitEmpty), F("key", &LedgerEntry::Key), F("rows", &LedgerEntry::Rows),
         F("bytes", &LedgerEntry::Bytes), F("sha256", &LedgerEntry::SHA256), F("sealed", &LedgerEntry::Sealed),
         F("time", &LedgerEntry::Time))

struct exportLedger {
  std::vector<LedgerEntry> Entries;
};
ORV_JSON(exportLedger, F("entries", &exportLedger::Entries))

// Every entry; none for a missing document.
base::Result<std::vector<LedgerEntry>> ReadLedger(state::Store& store);
// Puts e in place of the entry of the same index, day and shard.
base::Status RecordExport(state::Store& store, const LedgerEntry& e);
const LedgerEntry* findEntry(const std::vector<LedgerEntry>& entries, std::string_view index, std::string_view day,
                             int64_t shard);

// The ledger as the retention engine asks it, for this node's shard.
class LedgerRecord : public retention::ExportRecord {
 public:
  LedgerRecord(state::Store& store, int64_t shard) : store_(store), shard_(shard) {}
  base::Result<retention::DayExport> ExportedDay(const base::Context& ctx, std::string_view index,
                                                 std::string_view day) const override;

 private:
  state::Store& store_;
  int64_t shard_;
};

}  // namespace orvanel::storage
