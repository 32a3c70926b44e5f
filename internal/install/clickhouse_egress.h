// ClickHouse's own outbound configuration (the cold tier's bucket calls), as
// the outbound settings see it: whether it applies and is current, and the
// root helper's action that rewrites it. Until the storage area renders the
// configuration, no tier exists that ClickHouse calls out to, and the status
// says it does not apply.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/egress/settings.h"
#include "internal/install/helper.h"
#include "internal/install/sys.h"
#include "internal/json/json.h"

namespace orvanel::install {

struct ClickHouseEgressStatus {
  bool Applies = false;
  bool Current = false;
  std::string Reason;
  std::vector<std::string> Notes;
  std::vector<std::string> Endpoints;
  absl::Time Applied = base::kZeroTime;
  int64_t RestartMillis = 0;
  std::string Error;
};
ORV_JSON(ClickHouseEgressStatus, F("applies", &ClickHouseEgressStatus::Applies),
         F("current", &ClickHouseEgressStatus::Current), F("reason", &ClickHouseEgressStatus::Reason, kOmitEmpty),
         F("notes", &ClickHouseEgressStatus::Notes, kOmitEmpty),
         F("endpoints", &ClickHouseEgressStatus::Endpoints, kOmitEmpty),
         F("applied", &ClickHouseEgressStatus::Applied, kOmitEmpty),
         F("restart_ms", &ClickHouseEgressStatus::RestartMillis, kOmitEmpty),
         F("error", &ClickHouseEgressStatus::Error, kOmitEmpty))

using EnvLookup = std::function<std::string(std::string_view)>;

// Never fails: a rendering failure is the status's Error.
ClickHouseEgressStatus ClickHouseEgressState(std::string_view root, const EnvLookup& env,
                                             const egress::Settings& s);

// Renders ClickHouse's outbound files from the settings and the storage
// record and writes them; true when ClickHouse must restart to use them.
base::Result<bool> writeClickHouseEgressFor(std::string_view root, Sys& sys);

// The helper's "clickhouse-egress" action: its sentence, or why not.
base::Result<std::string> ApplyClickHouseEgress(const HelperClient& h, const base::Context& ctx);
// The same on this host, as root.
base::Result<std::string> ApplyClickHouseEgress(std::string_view root);

}  // namespace orvanel::install
