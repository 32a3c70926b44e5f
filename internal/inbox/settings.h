// The inbox settings, "inbox/settings.json": how long closed items and cases
// stay, the ceiling on open items that filing keeps to, and how notices reach
// people beyond the bell.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::inbox {

inline constexpr std::array<std::string_view, 6> NoticeKinds = {"assigned", "mention", "comment",
                                                                "status",   "case",    "support"};

struct Settings {
  int64_t RetentionDays = 90;
  int64_t CaseRetentionDays = 365;
  int64_t MaxOpen = 5000;
  bool Email = true;
  std::string Destination;
  std::vector<std::string> DestinationKinds;
  base::Time UpdatedAt = base::kZeroTime;
  std::string UpdatedBy;
};
ORV_JSON(Settings, F("retention_days", &Settings::RetentionDays),
         F("case_retention_days", &Settings::CaseRetentionDays),
         F("max_open", &Settings::MaxOpen), F("email", &Settings::Email),
         F("destination", &Settings::Destination, kOmitEmpty),
         F("destination_kinds", &Settings::DestinationKinds, kOmitEmpty),
         F("updated_at", &Settings::UpdatedAt, kOmitEmpty),
         F("updated_by", &Settings::UpdatedBy, kOmitEmpty))

inline constexpr std::string_view kSettingsDoc = "inbox/settings.json";

}  // namespace orvanel::inbox
