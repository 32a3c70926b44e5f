// The TTL never deletes an exported index, so its days leave here: a day
// older than the index's days goes only once an export of it is found whose
// row count equals the table's. A day past its kept days with no such export
// stays, and is named (logged once a day, listed in the status).
//
//   auto dropped = retention::DropExported(ctx, client, "orvanel", policy, exports, *logger);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/logx/logx.h"
#include "internal/retention/policy.h"

namespace orvanel::retention {

// What the exports know of one index-day ("2026-11-08", UTC).
struct DayExport {
  bool found = false;
  int64_t rows = 0;
};

// The exports' record; the storage subsystem implements it.
class ExportRecord {
 public:
  virtual ~ExportRecord() = default;
  virtual base::Result<DayExport> ExportedDay(const base::Context& ctx, std::string_view index,
                                             std::string_view day) const = 0;
};

// Until exports exist: nothing is ever exported.
class NoExports : public ExportRecord {
 public:
  base::Result<DayExport> ExportedDay(const base::Context&, std::string_view, std::string_view) const override {
    return DayExport{};
  }
};

struct Dropped {
  std::vector<std::string> days;        // "web 2026-11-08", removed
  std::vector<std::string> unexported;  // past their kept days, kept
};

// Runs on the leader after every apply pass.
base::Result<Dropped> DropExported(const base::Context& ctx, const ch::Client& client, std::string_view db,
                                   const Policy& policy, const ExportRecord& exports, const logx::Logger& logger);
// Only the days past their kept days with no verified export; deletes nothing.
base::Result<std::vector<std::string>> Unexported(const base::Context& ctx, const ch::Client& client,
                                                  std::string_view db, const Policy& policy,
                                                  const ExportRecord& exports);

}  // namespace orvanel::retention
