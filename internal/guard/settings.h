// The resource guard's settings: one state document, resource-guard.json,
// that every engine of a cluster judges its filesystems and memory by.
//
//   auto got = guard::ReadSettings(store);      // defaults plus the error on failure
//   guard::Settings s = got.settings;
//   s.Disk.Warn = 75;
//   if (auto st = guard::SaveSettings(store, got.version, s); !st) ...  // the first broken rule
//
// Everything here is a function of its arguments: no state, no locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::state {
class Store;
}

namespace orvanel::guard {

inline constexpr std::string_view kSettingsDocument = "resource-guard.json";

// Percentages of a resource's use.
struct Thresholds {
  double Warn = 0;
  double Critical = 0;
  double Resume = 0;
  bool operator==(const Thresholds&) const = default;
};
ORV_JSON_NAMED(Thresholds, "guard.Thresholds", F("warn", &Thresholds::Warn),
               F("critical", &Thresholds::Critical), F("resume", &Thresholds::Resume))

// The content of resource-guard.json. A value-initialised Settings is the
// zero record; Defaults gives the defaults.
struct Settings {
  bool Off = false;
  Thresholds Disk;
  Thresholds Memory;
  std::string DiskAction;    // "halt" or "rolloff"
  std::string MemoryAction;  // "halt" or "shed"
  int64_t EarlyMinutes = 0;  // 0: no forecast rule
  int64_t MinDays = 0;
  std::map<std::string, int64_t> IndexMinDays;
  // Absent (or null) and empty differ: only absent protects "_audit".
  std::optional<std::vector<std::string>> Protected;
  std::optional<base::Time> UpdatedAt;
  std::string UpdatedBy;

  Settings Normalized() const;
  // The first broken rule as one sentence.
  base::Status Validate() const;
  std::string Describe() const;
  int64_t MinDaysOf(std::string_view index) const;
  bool IsProtected(std::string_view index) const;
  bool operator==(const Settings&) const = default;
};
ORV_JSON_NAMED(Settings, "guard.Settings", F("off", &Settings::Off, kOmitEmpty),
               F("disk", &Settings::Disk), F("memory", &Settings::Memory),
               F("disk_action", &Settings::DiskAction), F("memory_action", &Settings::MemoryAction),
               F("early_minutes", &Settings::EarlyMinutes), F("min_days", &Settings::MinDays),
               F("index_min_days", &Settings::IndexMinDays, kOmitEmpty),
               F("protected", &Settings::Protected), F("updated_at", &Settings::UpdatedAt, kOmitEmpty),
               F("updated_by", &Settings::UpdatedBy, kOmitEmpty))

Settings Defaults();
// Whether text is an index name: ^[a-z0-9_-]{1,63}$.
bool ValidIndex(std::string_view text);

struct SettingsRead {
  Settings settings;
  std::string version;  // "" when there is no document
  base::Status status;  // on failure settings are the defaults
};
// Decodes the document over the defaults and normalises; does not validate.
SettingsRead ReadSettings(state::Store& store);
// Normalises, validates and writes under the version the caller read.
base::Status SaveSettings(state::Store& store, std::string_view version, const Settings& s);

}  // namespace orvanel::guard
