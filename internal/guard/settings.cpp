/*
 * Fills in, checks, describes and stores the guard's settings. Reading decodes the stored document
 * over the defaults and normalises it, without validating; saving normalises first and validates
 * after, so gaps are filled before the rules are applied. The version from a read is handed back
 * on saving, which ties the write to the document the caller saw. Normalising leaves values that
 * are wrong rather than missing, so that validation can refuse them.
 */
#include "internal/guard/settings.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "internal/state/json_helpers.h"

namespace orvanel::guard {
namespace {

// In the order warn, critical, resume: 80, 90, 85 warns at 80%, is critical at 90% and resumes at
// 85%.
constexpr Thresholds kDiskDefaults{80, 90, 85};
constexpr Thresholds kMemoryDefaults{85, 95, 90};

bool AllZero(const Thresholds& t) { return t.Warn == 0 && t.Critical == 0 && t.Resume == 0; }

std::string G(double v) { return base::FormatFloat(v, 'g'); }

// Written "not (10 <= v <= 99)" so that NaN fails too.
bool Percentage(double v) { return v >= 10 && v <= 99; }

// The range check comes first and also stops NaN, which would slip through the comparisons below.
// 80/90/85 passes; 80/90/89 fails, its gap being 1 point; warn may equal critical.
base::Status CheckThresholds(std::string_view name, const Thresholds& t) {
  for (double v : {t.Warn, t.Critical, t.Resume}) {
    if (!Percentage(v)) return base::Failf("{}: every threshold is a percentage from 10 to 99", name);
  }
  if (t.Warn > t.Critical) {
    return base::Failf("{}: the warning ({}%) must not be above critical ({}%)", name, G(t.Warn),
                       G(t.Critical));
  }
  if (t.Resume >= t.Critical) {
    return base::Failf("{}: the resume point ({}%) must be below critical ({}%), or ingestion would flap",
                       name, G(t.Resume), G(t.Critical));
  }
  if (t.Critical - t.Resume < 2) {
    return base::Failf("{}: the resume point must be at least 2 points below critical, or ingestion would flap",
                       name);
  }
  return base::kOk;
}

}  // namespace

Settings Defaults() {
  Settings s;
  s.Disk = kDiskDefaults;
  s.Memory = kMemoryDefaults;
  s.DiskAction = "halt";
  s.MemoryAction = "halt";
  s.EarlyMinutes = 10;
  s.MinDays = 1;
  s.Protected = std::vector<std::string>{"_audit"};
  return s;
}

bool ValidIndex(std::string_view text) {
  static const RE2 pattern("^[a-z0-9_-]{1,63}$");
  return RE2::FullMatch(text, pattern);
}

// Thresholds are replaced only when all three are 0. A partly filled set such as 75/0/0 stays as
// it is and fails Validate.
Settings Settings::Normalized() const {
  Settings n = *this;
  if (AllZero(n.Disk)) n.Disk = kDiskDefaults;
  if (AllZero(n.Memory)) n.Memory = kMemoryDefaults;
  if (n.DiskAction.empty()) n.DiskAction = "halt";
  if (n.MemoryAction.empty()) n.MemoryAction = "halt";
  // Only 0 counts as unset; a negative value is left for Validate to refuse. EarlyMinutes gets no
  // such default, because 0 there means off.
  if (n.MinDays == 0) n.MinDays = 1;
  if (!n.Protected) n.Protected = std::vector<std::string>{"_audit"};
  // std::unique drops only neighbouring duplicates, so the sort must come first: b, a, b becomes
  // a, b.
  std::sort(n.Protected->begin(), n.Protected->end());
  n.Protected->erase(std::unique(n.Protected->begin(), n.Protected->end()), n.Protected->end());
  if (n.UpdatedAt && base::IsZeroTime(*n.UpdatedAt)) n.UpdatedAt.reset();
  return n;
}

// Judges the settings as they stand, so a zero record fails on its thresholds; call Normalized
// first to have gaps filled.
base::Status Settings::Validate() const {
  ORV_CHECK(CheckThresholds("disk", Disk));
  ORV_CHECK(CheckThresholds("memory", Memory));
  if (DiskAction != "halt" && DiskAction != "rolloff") {
    return base::Failf("disk_action: {} is not halt or rolloff", base::Quote(DiskAction));
  }
  if (MemoryAction != "halt" && MemoryAction != "shed") {
    return base::Failf("memory_action: {} is not halt or shed", base::Quote(MemoryAction));
  }
  if (EarlyMinutes < 0 || EarlyMinutes > 1440) return base::Fail("early_minutes: from 0 (off) to 1440");
  if (MinDays < 1 || MinDays > 3650) return base::Fail("min_days: from 1 to 3650 (today is never rolled off)");
  for (const auto& [index, days] : IndexMinDays) {
    if (!ValidIndex(index)) return base::Failf("index_min_days: {} is not an index name", base::Quote(index));
    if (days < 1 || days > 3650) return base::Failf("index_min_days {}: from 1 to 3650", index);
  }
  if (IndexMinDays.size() > 500) return base::Fail("index_min_days: at most 500 indexes");
  if (Protected) {
    if (Protected->size() > 100) return base::Fail("protected: at most 100 indexes");
    for (const auto& name : *Protected) {
      if (!ValidIndex(name)) return base::Failf("protected: {} is not an index name", base::Quote(name));
    }
  }
  return base::kOk;
}

// Works on a normalised copy, which is why n.Protected can be dereferenced below without a test.
std::string Settings::Describe() const {
  const Settings n = Normalized();
  std::string out;
  if (n.Off) out += "off (measured, nothing acted on); ";
  out += fmt::format("disk {}/{}/{}% (warn/critical/resume), {}; memory {}/{}/{}%, {}", G(n.Disk.Warn),
                     G(n.Disk.Critical), G(n.Disk.Resume), n.DiskAction, G(n.Memory.Warn),
                     G(n.Memory.Critical), G(n.Memory.Resume), n.MemoryAction);
  if (n.EarlyMinutes > 0) out += fmt::format("; critical early when full within {} min", n.EarlyMinutes);
  out += fmt::format("; roll-off keeps {} day(s)", n.MinDays);
  if (!n.IndexMinDays.empty()) {
    out += " (";
    bool first = true;
    for (const auto& [index, days] : n.IndexMinDays) {
      if (!first) out += ", ";
      first = false;
      out += fmt::format("{} {}", index, days);
    }
    out += ")";
  }
  if (!n.Protected->empty()) out += ", never " + fmt::format("{}", fmt::join(*n.Protected, ", "));
  return out;
}

// An index's own value wins even when it is lower: with MinDays 7 and 2 for an index, the answer
// is 2. Values below 1 are passed over, so even settings that were never validated keep at least
// one day.
int64_t Settings::MinDaysOf(std::string_view index) const {
  if (auto it = IndexMinDays.find(std::string(index)); it != IndexMinDays.end() && it->second >= 1) {
    return it->second;
  }
  return MinDays >= 1 ? MinDays : 1;
}

// An absent list protects nothing here; "_audit" is filled in by Normalized, so ask this of
// normalised settings.
bool Settings::IsProtected(std::string_view index) const {
  return Protected && std::find(Protected->begin(), Protected->end(), index) != Protected->end();
}

SettingsRead ReadSettings(state::Store& store) {
  Settings s = Defaults();
  auto version = state::ReadJSON(store, kSettingsDocument, &s);
  // Returns fresh defaults rather than s, which a failed decode may have partly filled.
  if (!version) return {Defaults(), "", base::Fail(std::move(version).error())};
  return {s.Normalized(), std::move(*version), base::kOk};
}

// Checks and writes the normalised copy; the caller's s stays unchanged and may differ from what
// is stored.
base::Status SaveSettings(state::Store& store, std::string_view version, const Settings& s) {
  const Settings n = s.Normalized();
  ORV_CHECK(n.Validate());
  auto written = state::WriteJSON(store, kSettingsDocument, n, version);
  if (!written) return base::Fail(std::move(written).error());
  return base::kOk;
}

}  // namespace orvanel::guard
